/*
 * Keeps the preferences file's [General] key-value pairs in memory in file order, and every line
 * outside [General] verbatim. The constructor parses the file once; getters and setters work only
 * on the in-memory pairs through find and set; save rebuilds the whole text, [General] first and
 * then the kept lines, and hands it to replaceFileContent. fileName is worked out anew on each
 * call from the environment.
 */
#include "client/linux/TunnelPaneCore/config.h"

#include "client/linux/TunnelPaneCore/trace.h"
#include "tunnelsvc/src/store/config_file_write.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kShowVpnStatus = "showVpnStatus";
constexpr const char* kLastSelectedItemIndex = "lastSelectedItemIndex";
constexpr const char* kGeneralSection = "[General]";

// HOME wins when set and non-empty; otherwise the password entry of the real user id; otherwise
// empty, which makes fileName start at "/.config".
std::string homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    // An entry that does not fit this buffer makes getpwuid_r fail, giving the empty result.
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// Carriage returns are trimmed too, so files with CRLF endings parse; an all-blank line gives an
// empty string.
std::string trim(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Creates each missing directory of path (not its last component) with mode 0700.
bool makeParentDirectories(const std::string& path)
{
    // The search starts at index 1 so that a leading '/' yields no empty name; for "/a/b/c.conf"
    // this makes "/a" and then "/a/b". An existing non-directory also reports EEXIST, so the
    // failure comes at the next component.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(0, slash);
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

} // namespace

std::string Config::fileName()
{
    std::string base;
    // Only an absolute XDG_CONFIG_HOME is used; a relative or empty value falls back to the home
    // directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        base = xdg;
    else
        base = homeDirectory() + "/.config";
    return base + "/zanto/com.zanto.vpn.TunnelPane.conf";
}

Config::Config()
{
    tunnelpane::trace("Config(): init()");
    std::ifstream in(fileName());
    bool inGeneral = false;
    // Headers are compared after trimming, and a second [General] section merges into the first.
    // Lines before any header count as outside [General] and are kept; lines inside [General]
    // without '=' (blank or comment lines) are dropped.
    for (std::string line; std::getline(in, line);) {
        const std::string text = trim(line);
        if (!text.empty() && text.front() == '[') {
            inGeneral = text == kGeneralSection;
            if (!inGeneral) otherLines_.push_back(line);
            continue;
        }
        const size_t equals = text.find('=');
        if (inGeneral && equals != std::string::npos)
            general_.emplace_back(trim(text.substr(0, equals)), trim(text.substr(equals + 1)));
        else if (!inGeneral)
            otherLines_.push_back(line);
    }
}

Config::~Config()
{
    tunnelpane::trace("Config(): dealloc()");
}

// A linear search; when a key appears twice, the first one wins.
const std::string* Config::find(const std::string& key) const
{
    for (const auto& [name, value] : general_)
        if (name == key) return &value;
    return nullptr;
}

// An existing key keeps its place in the file; a new key is appended after those read, as the test
// with keep=me shows.
void Config::set(const std::string& key, std::string value)
{
    for (auto& entry : general_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    general_.emplace_back(key, std::move(value));
}

void Config::setShowVpnStatus(bool flag)
{
    set(kShowVpnStatus, flag ? "true" : "false");
}

bool Config::getShowVpnStatus() const
{
    // As QSettings reads a boolean: any text but an empty one, "0" and "false".
    const std::string* value = find(kShowVpnStatus);
    // strcasecmp makes "FALSE" false as well; "1" or "yes" reads as true.
    return value && !value->empty() && *value != "0" && strcasecmp(value->c_str(), "false") != 0;
}

void Config::setLastSelectedItemIndex(int32_t index)
{
    set(kLastSelectedItemIndex, std::to_string(index));
}

int32_t Config::getLastSelectedItemIndex() const
{
    const std::string* value = find(kLastSelectedItemIndex);
    if (!value || value->empty()) return -1;
    // errno is cleared first so that an ERANGE from strtol can be told apart from a leftover
    // value.
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(value->c_str(), &end, 10);
    // For example "abc" leaves end at 'a', and "99999999999" fits in a 64-bit long but exceeds
    // INT32_MAX, so both give -1.
    if (errno != 0 || *end != '\0' || number < INT32_MIN || number > INT32_MAX) return -1;
    return static_cast<int32_t>(number);
}

bool Config::save()
{
    const std::string name = fileName();
    // If the directories cannot be made, nothing is written.
    if (!makeParentDirectories(name)) return false;

    // [General] always comes first, even with no keys, so lines that stood before any header are
    // written after it. A blank separator is added only when other lines follow.
    std::string text = std::string(kGeneralSection) + "\n";
    for (const auto& [key, value] : general_)
        text += key + "=" + value + "\n";
    if (!otherLines_.empty()) text += "\n";
    for (const std::string& line : otherLines_)
        text += line + "\n";

    return vpn::replaceFileContent(name, text.data(), text.size());
}
