// Starting another of our desktop programs (TunnelWatch, TunnelMenu, TunnelPane) from the
// installation directory. ProgramLauncher is the role the window classes hold; SpawnLauncher
// starts the program in a session of its own and does not wait for it; FakeProgramLauncher
// records the requests in tests.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tunnelpane {

constexpr const char* kProgramDirectory = "/usr/local/zanto/vpnclient";

class ProgramLauncher {
public:
    virtual ~ProgramLauncher() = default;
    // Starts the program of that name ("TunnelWatch"); true when it was started.
    virtual bool launch(const std::string& program) = 0;
};

class SpawnLauncher : public ProgramLauncher {
public:
    explicit SpawnLauncher(std::string directory = kProgramDirectory);
    ~SpawnLauncher() override;
    SpawnLauncher(const SpawnLauncher&) = delete;
    SpawnLauncher& operator=(const SpawnLauncher&) = delete;

    bool launch(const std::string& program) override;
    // Waits for every program started so far (tests).
    void waitForStarted();

private:
    void reapFinished();

    std::string directory_;
    std::vector<pid_t> started_;
};

class FakeProgramLauncher : public ProgramLauncher {
public:
    bool launch(const std::string& program) override
    {
        launched.push_back(program);
        return succeed;
    }
    std::vector<std::string> launched;
    bool succeed = true;
};

} // namespace tunnelpane
