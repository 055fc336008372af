/*
 * Reads the command line. Callers register options that take a value and a handler for plain
 * arguments, then parse walks argv once. --help, -h and --version print their text and end the
 * parse with 0. A bad or unknown argument prints the reason and usage to stderr and gives 2. A
 * full pass returns no value, so the caller goes on. With Others::Leave, arguments that are not
 * registered options, help or version are skipped.
 */
#include "tunnelsvc/src/common/program_options.h"

#include "tunnelsvc/src/common/product_version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vpn {

ProgramOptions::ProgramOptions(std::string name, std::string arguments, std::string details)
    : name_(std::move(name)), arguments_(std::move(arguments)), details_(std::move(details))
{
}

void ProgramOptions::valueOption(std::string option, std::function<bool(const char*)> read)
{
    valueOptions_.push_back({std::move(option), std::move(read)});
}

void ProgramOptions::portOption(std::string option, uint16_t& port)
{
    // The value must parse completely as decimal within 1..65535: "0", "65536", "80x" and "" are
    // refused, while "443" stores 443. port is captured by reference, so it must outlive parse.
    valueOption(std::move(option), [&port](const char* value) {
        char* end = nullptr;
        // errno is cleared first so that an ERANGE seen afterwards comes from this strtol call
        // alone.
        errno = 0;
        const long number = std::strtol(value, &end, 10);
        if (*value == '\0' || *end != '\0' || errno != 0 || number <= 0 || number > 65535) return false;
        port = static_cast<uint16_t>(number);
        return true;
    });
}

void ProgramOptions::positional(std::function<void(const char*)> take)
{
    positional_ = std::move(take);
}

std::string ProgramOptions::usage() const
{
    std::string text = "usage: " + name_;
    if (!arguments_.empty()) text += " " + arguments_;
    // For the name "x" with no arguments, the text is "usage: x\n       x --help | --version\n".
    text += "\n       " + name_ + " --help | --version\n";
    if (!details_.empty()) text += "\n" + details_;
    return text;
}

std::string ProgramOptions::versionLine() const
{
    return name_ + " (" + getProductName() + ") " + getProductVersion() + "\n";
}

int ProgramOptions::refuse(const std::string& why) const
{
    // Prints, for example, "prog: unknown option -z" followed by the usage text. It returns 2 for
    // the caller to use as the exit status.
    std::fprintf(stderr, "%s: %s\n%s", name_.c_str(), why.c_str(), usage().c_str());
    return 2;
}

std::optional<int> ProgramOptions::parse(int argc, char** argv, Others others) const
{
    bool optionsEnded = false;
    for (int index = 1; index < argc; ++index) {
        const char* argument = argv[index];
        // Only the first "--" ends the options; a later "--" is handled as a plain argument.
        if (!optionsEnded && std::strcmp(argument, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded) {
            // After "--", Leave skips plain arguments as well.
            if (others == Others::Leave) continue;
            if (!positional_) return refuse(std::string("unexpected argument ") + argument);
            positional_(argument);
            continue;
        }
        if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (std::strcmp(argument, "--version") == 0) {
            std::fputs(versionLine().c_str(), stdout);
            return 0;
        }
        const ValueOption* own = nullptr;
        // The loop does not stop at a match, so when a name is registered twice the last
        // registration wins.
        for (const ValueOption& option : valueOptions_)
            if (option.option == argument) own = &option;
        if (own != nullptr) {
            // The value is the next argv entry, taken even if it starts with a dash, and index
            // moves past it.
            if (index + 1 >= argc) return refuse(std::string("option ") + argument + " needs a value");
            const char* value = argv[++index];
            if (!own->read(value)) return refuse(std::string("bad value for ") + argument + ": " + value);
            continue;
        }
        if (others == Others::Leave) continue;
        // Any other argument that starts with a dash, including a lone "-", counts as an unknown
        // option.
        if (argument[0] == '-') return refuse(std::string("unknown option ") + argument);
        if (!positional_) return refuse(std::string("unexpected argument ") + argument);
        positional_(argument);
    }
    // Reaching here means every argument was consumed without help, version or an error.
    return std::nullopt;
}

} // namespace vpn
