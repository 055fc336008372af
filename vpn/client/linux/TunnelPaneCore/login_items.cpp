/*
 * Keeps the user's login items as XDG autostart desktop files. Listing reads each visible regular
 * *.desktop file in sorted name order and takes the program path from Exec and the flag from
 * X-Zanto-Hidden, both only in the [Desktop Entry] group. Adding writes a whole entry to a mkstemp
 * temporary file, then hard-links it under the next free "zanto-NNNN-name.desktop" name. Removing
 * lists again and unlinks by position, so an index only matches a listing taken with no change in
 * between. desktopExecValue and programOfExecValue apply and undo the same three layers of
 * quoting.
 */
#include "client/linux/TunnelPaneCore/login_items.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kFilePrefix = "zanto-";
constexpr const char* kFileSuffix = ".desktop";
constexpr const char* kHiddenKey = "X-Zanto-Hidden";

std::string homeDirectory()
{
    // HOME is used only when it holds an absolute path; otherwise the password database is asked,
    // and the result is empty when neither gives a directory.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    // Storage for the strings getpwuid_r fills in; if it is too small the call fails and the empty
    // result is returned.
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Creates the directory and its missing parents (new ones 0700).
bool makeDirectories(const std::string& path)
{
    // Starting the search at index 1 skips the root slash. Each prefix ending before a slash is
    // created in turn, then the whole path once find returns npos: "/a/b" makes "/a", then "/a/b".
    // EEXIST is accepted for parts already there.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(0, slash);
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    // EEXIST is also returned when a plain file has the name, so the final stat confirms that a
    // directory is what now exists.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A desktop-entry string value: backslash, control characters and a leading blank escaped.
std::string escapeString(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == ' ' && i == 0) out += "\\s";
        else out += c;
    }
    return out;
}

std::string unescapeString(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end is copied literally.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        // An unknown escape keeps both characters, so "\;" stays "\;".
        default: out += '\\'; out += text[i]; break;
        }
    }
    return out;
}

// The [Desktop Entry] group's value of key as written; false when absent.
bool entryValue(const std::string& content, const std::string& key, std::string& value)
{
    std::istringstream in(content);
    bool inEntry = false;
    for (std::string line; std::getline(in, line);) {
        // Lines ending in CRLF are read like LF lines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Any other group header ends the search region, so an Exec under "[Desktop Action x]"
            // is never read.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string name = line.substr(0, equals);
        // Blanks before '=' are trimmed but leading ones are not, and localized keys such as
        // "Exec[de]" never match; the first matching line wins.
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name != key) continue;
        const size_t start = line.find_first_not_of(" \t", equals + 1);
        // Leading blanks of the value are skipped and trailing ones kept; "Exec=" alone gives an
        // empty value and still returns true.
        value = start == std::string::npos ? std::string() : line.substr(start);
        return true;
    }
    return false;
}

// The autostart files in file-name order.
bool desktopFiles(const std::string& directory, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(directory.c_str());
    // A missing directory counts as success with no names; any other failure, such as ENOTDIR when
    // a file has the name, is an error.
    if (!dir) return errno == ENOENT;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Dot names are skipped, which also hides the ".zanto-XXXXXX" temporary files that
        // LIAEAddRefAtEnd creates in this directory.
        if (name.front() == '.' || !endsWith(name, kFileSuffix)) continue;
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is listed while a directory
        // ending in ".desktop" is not.
        if (::stat((directory + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        names.push_back(name);
    }
    ::closedir(dir);
    // std::string ordering is byte-wise, so "aaa.desktop" < "abc.desktop" <
    // "zanto-0001-x.desktop", and upper-case names sort before lower-case ones.
    std::sort(names.begin(), names.end());
    return true;
}

bool readWhole(const std::string& path, std::string& content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
    // An empty file is read successfully as empty content; only a stream error fails.
    return !in.bad();
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program's name reduced to what any file name may hold.
std::string fileNamePart(const std::string& path)
{
    std::string part;
    for (char c : baseName(path)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        // Any byte outside letters, digits, '-', '_' and '.' becomes '_': "Tunnel Watch" gives
        // "Tunnel_Watch", and a path ending in '/' gives "item".
        part += plain ? c : '_';
    }
    return part.empty() ? "item" : part;
}

// Our files are "zanto-NNNN-name.desktop": the number of the next one.
unsigned nextSequence(const std::vector<std::string>& names)
{
    unsigned highest = 0;
    for (const std::string& name : names) {
        unsigned number = 0;
        // %4u reads at most four digits, and sscanf returns 1 once they convert, even if no '-'
        // follows; names of other programs convert nothing and are ignored. With "zanto-0001-a"
        // and "zanto-0003-b" present, the result is 4.
        if (std::sscanf(name.c_str(), "zanto-%4u-", &number) == 1) highest = std::max(highest, number);
    }
    return highest + 1;
}

} // namespace

std::string LIAEDirectory()
{
    // XDG_CONFIG_HOME is used only when it is absolute.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/autostart";
    return homeDirectory() + "/.config/autostart";
}

std::string desktopExecValue(const std::string& path)
{
    // A path containing any of these characters is wrapped in double quotes.
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string argument;
    if (path.find_first_of(reserved) == std::string::npos) {
        argument = path;
    } else {
        argument = "\"";
        for (char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
            argument += c;
        }
        argument += '"';
    }
    std::string withPercent;
    // Applied after quoting so that every '%' is doubled and cannot be read as a field code:
    // "/opt/100%" becomes "/opt/100%%".
    for (char c : argument) {
        withPercent += c;
        if (c == '%') withPercent += '%';
    }
    return escapeString(withPercent);
}

std::string programOfExecValue(const std::string& written)
{
    // The layers are undone in reverse order: string escapes first, then the argument quoting,
    // then "%%" back to "%".
    const std::string value = unescapeString(written);
    std::string argument;
    size_t i = value.find_first_not_of(" \t");
    if (i == std::string::npos) return {};
    if (value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
            // Only the four characters that desktopExecValue escapes lose their backslash; a
            // backslash before anything else is kept.
            if (value[i] == '\\' && i + 1 < value.size() && std::strchr("\"`$\\", value[i + 1])) ++i;
            argument += value[i];
        }
        // A quote that is never closed gives an empty program path.
        if (i == value.size()) return {}; // no closing quote
    } else {
        // An unquoted argument ends at the first blank or tab: "/usr/bin/aaa --flag %U" gives
        // "/usr/bin/aaa".
        for (; i < value.size() && value[i] != ' ' && value[i] != '\t'; ++i)
            argument += value[i];
    }
    std::string program;
    for (size_t k = 0; k < argument.size(); ++k) {
        program += argument[k];
        // A single '%' is kept; only a pair collapses to one.
        if (argument[k] == '%' && k + 1 < argument.size() && argument[k + 1] == '%') ++k;
    }
    return program;
}

int LIAECopyLoginItems(std::vector<LoginItem>& itemsOut)
{
    // A non-empty vector is refused so that results are never appended to old entries.
    if (!itemsOut.empty()) return kLIAEUnknownError;
    const std::string directory = LIAEDirectory();
    std::vector<std::string> names;
    // A missing directory gives zero items and status 0.
    if (!desktopFiles(directory, names)) return kLIAEIOError;
    std::vector<LoginItem> items;
    for (const std::string& name : names) {
        std::string content;
        // One unreadable file fails the whole listing; itemsOut is left untouched because the
        // results are built in a local vector and moved in only at the end.
        if (!readWhole(directory + "/" + name, content)) return kLIAEIOError;
        LoginItem item;
        item.file = directory + "/" + name;
        std::string value;
        // URL stays empty when the entry has no Exec key.
        if (entryValue(content, "Exec", value)) item.URL = programOfExecValue(value);
        // Only the exact value "true" sets the flag; "True" or "1" do not.
        item.Hidden = entryValue(content, kHiddenKey, value) && value == "true";
        items.push_back(std::move(item));
    }
    itemsOut = std::move(items);
    return 0;
}

int LIAEAddURLAtEnd(const std::string& url, bool hidden)
{
    struct stat st {};
    // The program must be an absolute path that stat can reach (links followed); its file type is
    // not checked.
    if (url.empty() || url.front() != '/' || ::stat(url.c_str(), &st) != 0) return kLIAEFileNotFound;
    return LIAEAddRefAtEnd(url, hidden);
}

int LIAEAddRefAtEnd(const std::string& itemRef, bool hidden)
{
    // Only checks that the path is absolute, so LIAEAddURLAtEnd's existence check is skipped.
    if (itemRef.empty() || itemRef.front() != '/') return kLIAEFileNotFound;
    const std::string directory = LIAEDirectory();
    if (!makeDirectories(directory)) return kLIAEIOError;
    std::vector<std::string> names;
    if (!desktopFiles(directory, names)) return kLIAEIOError;

    // The Name is the escaped base name of the program, and the flag is written explicitly either
    // way.
    const std::string content = "[Desktop Entry]\nType=Application\nName=" + escapeString(baseName(itemRef)) +
                                "\nExec=" + desktopExecValue(itemRef) + "\n" + kHiddenKey + "=" +
                                (hidden ? "true" : "false") + "\n";
    // The leading dot keeps the temporary file out of desktopFiles; mkstemp replaces the Xs in
    // place, so temporary then holds the real name used below.
    std::string temporary = directory + "/.zanto-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return kLIAEIOError;
    // mkstemp creates the file 0600, so it is widened to 0644. A short write counts as failure,
    // and fsync puts the content on disk before any name points to it.
    bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, content.data(), content.size()) == ssize_t(content.size()) &&
                   ::fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is always released.
    written = ::close(fd) == 0 && written;

    // A new name each time: a repeated add makes another item, never replaces one.
    int status = kLIAEIOError;
    // link refuses an existing target with EEXIST, so no file is ever overwritten: the loop moves
    // on to the next number. If 0001 and 0002 exist it tries 0003, up to 9999. Any other link
    // error stops with kLIAEIOError.
    for (unsigned sequence = nextSequence(names); written && sequence < 10000; ++sequence) {
        char number[8];
        std::snprintf(number, sizeof number, "%04u", sequence);
        const std::string target = directory + "/" + kFilePrefix + number + "-" + fileNamePart(itemRef) + kFileSuffix;
        if (::link(temporary.c_str(), target.c_str()) == 0) {
            status = 0;
            break;
        }
        if (errno != EEXIST) break;
    }
    ::unlink(temporary.c_str());
    return status;
}

int LIAERemove(int index)
{
    std::vector<LoginItem> items;
    if (const int status = LIAECopyLoginItems(items); status != 0) return status;
    // The position is checked against a fresh listing, so negative or past-the-end indexes are
    // refused before any unlink.
    if (index < 0 || static_cast<size_t>(index) >= items.size()) return kLIAENoSuchObject;
    return ::unlink(items[index].file.c_str()) == 0 ? 0 : kLIAEIOError;
}
