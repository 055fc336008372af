// The command line every program of ours shares: -h and --help print the usage on standard
// output, --version the product version line ("TunnelMenu (Zanto Tarvel) 2.7.4 patch 1 build
// 3310"), and both end the program with 0 before it does anything else. Any other argument
// that begins with "-" and is not one of the program's own options, a bad option value, or a
// positional argument the program does not take prints the usage on standard error and ends
// the program with 2. After "--" every argument is positional.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vpn {

class ProgramOptions {
public:
    // name: the program's name; arguments: what follows the name on the usage line
    // ("[--service-port N]"); details: the lines below it, each ending with a line end.
    ProgramOptions(std::string name, std::string arguments, std::string details = {});

    // An option followed by one value; read returns false for a value it refuses.
    void valueOption(std::string option, std::function<bool(const char* value)> read);
    // An option followed by a TCP port (1 to 65535), stored in port.
    void portOption(std::string option, uint16_t& port);
    // Positional arguments go to take; without it, one is a usage error.
    void positional(std::function<void(const char* argument)> take);

    enum class Others { Refuse, Leave };
    // Reads argv[1] onwards. Others::Leave passes over options and positional arguments that are
    // not the program's (a toolkit may still take them). The exit status when the program must
    // end now, nothing when it runs.
    std::optional<int> parse(int argc, char** argv, Others others = Others::Refuse) const;

    std::string usage() const;
    std::string versionLine() const;

private:
    struct ValueOption {
        std::string option;
        std::function<bool(const char*)> read;
    };

    int refuse(const std::string& why) const;

    std::string name_;
    std::string arguments_;
    std::string details_;
    std::vector<ValueOption> valueOptions_;
    std::function<void(const char*)> positional_;
};

} // namespace vpn
