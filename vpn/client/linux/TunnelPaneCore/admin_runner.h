// Running tunnelctl with administrator rights. AdminRunner is the role; PkexecRunner runs the
// tool through pkexec (polkit asks for the administrator's password), DirectRunner runs it as
// the caller (a root process, and the tests). Both pass the guard word as the one argument,
// write the record to the tool's standard input, close it, read the answer to its end and
// reap the tool.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tunnelpane {

constexpr const char* kTunnelctlPath = "/usr/local/zanto/vpnclient/tunnelctl";
constexpr const char* kPkexecPath = "/usr/bin/pkexec";

struct AdminRunResult {
    bool started = false;  // false: the program could not be run (error holds errno)
    int error = 0;         // errno of the failed step
    bool inputWritten = false;
    int exitStatus = -1;   // 0..255, or -1 when a signal ended it
    std::string output;    // everything the tool printed, at most 4096 bytes
};

class AdminRunner {
public:
    virtual ~AdminRunner() = default;
    virtual AdminRunResult run(const void* input, size_t length) = 0;
};

// Runs argv (argv[0] an absolute path) as described above.
AdminRunResult runWithInput(const std::vector<std::string>& argv, const void* input, size_t length);

class PkexecRunner : public AdminRunner {
public:
    explicit PkexecRunner(std::string toolPath = kTunnelctlPath, std::string pkexecPath = kPkexecPath);
    AdminRunResult run(const void* input, size_t length) override;

    // pkexec's own exit codes: the prompt was dismissed, or the user is not authorised.
    static constexpr int kDismissed = 126;
    static constexpr int kNotAuthorized = 127;

private:
    std::string toolPath_;
    std::string pkexecPath_;
};

class DirectRunner : public AdminRunner {
public:
    explicit DirectRunner(std::string toolPath = kTunnelctlPath);
    AdminRunResult run(const void* input, size_t length) override;

private:
    std::string toolPath_;
};

} // namespace tunnelpane
