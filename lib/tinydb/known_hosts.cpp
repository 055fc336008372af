/*
 * Keeps pinned server fingerprints in a per-user text file under HOME, and moves an older admin
 * directory into place. getSetFingerprint builds the path from HOME and the key "host:port". A
 * lookup reads the file under a LockedFile read lock; an update first ensures the file and its
 * directories exist, then rewrites it whole under a write lock. Both scan lines for the prefix
 * "key: ", compared ignoring case, and stop at the first match. A lock that stays held gives
 * TINYDB_ERR_CLIENT_KNOWN_HOSTS; other failures, including a missing HOME, give
 * TINYDB_ERR_SERVER_MITM.
 */
#include "tinydb/known_hosts.h"

#include "tinydb/locked_file.h"
#include "tinydb/tinydb_codes.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

namespace zanto::tinydb {

namespace {

constexpr char kAdminDir[] = "/.zanto/admin";
constexpr char kOldAdminDir[] = "/.zanto/Admin";
constexpr char kFileName[] = "known_hosts.cfg";
constexpr char kSeparator[] = ": ";

const char* home()
{
    const char* value = std::getenv("HOME");
    // An empty HOME counts as unset, so no path relative to the working directory is ever built.
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string trimLineEnd(std::string line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

bool startsWithIgnoringCase(const std::string& line, const std::string& prefix)
{
    return line.size() >= prefix.size() && ::strncasecmp(line.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool makeDirectories(const std::string& directory)
{
    std::string partial;
    size_t at = 0;
    while (at != std::string::npos) {
        // Creates each prefix in turn: "/h/u/.zanto/admin" yields "/h", "/h/u", "/h/u/.zanto" and
        // finally the whole path once find returns npos. Starting the search at 1 skips a leading
        // slash.
        at = directory.find('/', at + 1);
        partial = directory.substr(0, at);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is accepted for every part, so this final stat is what rejects a plain file standing
    // where the directory should be.
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The old name becomes a link to the new directory; a failure only leaves the old name unused.
void makeLink(const std::string& oldAdmin)
{
    // The target is the relative name "admin", so the link resolves inside the same .zanto
    // directory.
    const int result = ::symlink("admin", oldAdmin.c_str());
    static_cast<void>(result);
}

} // namespace

std::ostream& txtEndl(std::ostream& stream)
{
    return stream << "\n";
}

bool KnownHostsFile::prepareKey(std::string& out, const char* host, const char* portText)
{
    if (host == nullptr || portText == nullptr) return false;
    out = std::string(host) + ":" + portText;
    return true;
}

bool KnownHostsFile::getKnownHostsCfg(std::string& out)
{
    const char* dir = home();
    if (dir == nullptr) return false;
    out = std::string(dir) + kAdminDir + "/" + kFileName;
    return true;
}

bool KnownHostsFile::createIfNotExist(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode);
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

int KnownHostsFile::readFingerprint(const std::string& path, const std::string& key, std::string& out)
{
    out.clear();
    LockedFile file(path, LockedFile::Read);
    // Only a timed-out lock ends the lookup here. A file that failed to open for another reason
    // goes on to readFileContent, whose result decides between 604 and an empty answer.
    if (!file.isOpened() && file.isTimedOut()) return TINYDB_ERR_CLIENT_KNOWN_HOSTS;
    std::stringstream content;
    if (!file.readFileContent(content)) return TINYDB_ERR_SERVER_MITM;
    // The separator is part of the prefix, so neither "localhost:43434:" followed directly by text
    // nor "localhost2:43434: " matches the key localhost:43434.
    const std::string prefix = key + kSeparator;
    for (const std::string& raw : splitLines(content.str())) {
        const std::string line = trimLineEnd(raw);
        if (!startsWithIgnoringCase(line, prefix)) continue;
        // A matching line with nothing after the separator counts as a broken entry, not a missing
        // one.
        if (line.size() == prefix.size()) return TINYDB_ERR_SERVER_MITM;
        out = line.substr(prefix.size());
        return TINYDB_OK;
    }
    return TINYDB_OK;
}

int KnownHostsFile::writeFingerprint(const std::string& path, const std::string& key, const std::string& fingerprint)
{
    LockedFile file(path, LockedFile::Write);
    if (!file.isOpened()) return file.isTimedOut() ? TINYDB_ERR_CLIENT_KNOWN_HOSTS : TINYDB_ERR_SERVER_MITM;
    std::stringstream content;
    if (!file.readFileContent(content)) return TINYDB_ERR_SERVER_MITM;
    const std::string prefix = key + kSeparator;
    std::stringstream updated;
    bool replaced = false;
    for (const std::string& line : splitLines(content.str())) {
        if (!replaced && startsWithIgnoringCase(trimLineEnd(line), prefix)) {
            // The line keeps its own spelling of the key.
            updated << line.substr(0, prefix.size()) << fingerprint << txtEndl;
            replaced = true;
        } else {
            // Each line is written back with a newline, so a last line that had none gets one
            // before any appended entry.
            updated << line << txtEndl;
        }
    }
    if (!replaced) updated << prefix << fingerprint << txtEndl;
    return file.writeFileContent(updated) ? TINYDB_OK : TINYDB_ERR_SERVER_MITM;
}

int KnownHostsFile::getSetFingerprint(bool read, const char* host, const char* portText, std::string& fingerprint)
{
    std::string path;
    std::string key;
    if (!getKnownHostsCfg(path) || !prepareKey(key, host, portText)) return TINYDB_ERR_SERVER_MITM;
    if (read) return readFingerprint(path, key, fingerprint);
    // Only updates create the file; a lookup on a missing file creates nothing.
    if (!createIfNotExist(path)) return TINYDB_ERR_SERVER_MITM;
    return writeFingerprint(path, key, fingerprint);
}

int KnownHostsFile::linkAdminToadmin()
{
    const char* dir = home();
    if (dir == nullptr) return TINYDB_ERR_SERVER_MITM;
    const std::string admin = std::string(dir) + kAdminDir;
    const std::string oldAdmin = std::string(dir) + kOldAdminDir;

    struct stat adminInfo {};
    const bool adminPresent = ::stat(admin.c_str(), &adminInfo) == 0;
    if (adminPresent && !S_ISDIR(adminInfo.st_mode)) return TINYDB_ERR_SERVER_MITM;

    struct stat oldInfo {};
    if (::lstat(oldAdmin.c_str(), &oldInfo) != 0) {
        if (adminPresent) makeLink(oldAdmin);
        return TINYDB_OK;
    }
    if (S_ISLNK(oldInfo.st_mode)) return TINYDB_OK;
    if (!S_ISDIR(oldInfo.st_mode)) return TINYDB_ERR_SERVER_MITM;
    // The same device and inode means both names already reach one directory, so there is nothing
    // to move.
    if (adminPresent && oldInfo.st_dev == adminInfo.st_dev && oldInfo.st_ino == adminInfo.st_ino) return TINYDB_OK;

    if (!adminPresent && ::mkdir(admin.c_str(), 0700) != 0) return TINYDB_ERR_SERVER_MITM;
    const std::string from = oldAdmin + "/" + kFileName;
    const std::string to = admin + "/" + kFileName;
    // Only known_hosts.cfg is moved; anything else in the old directory is deleted with it below.
    if (::rename(from.c_str(), to.c_str()) != 0) return TINYDB_ERR_SERVER_MITM;
    std::error_code error;
    std::filesystem::remove_all(oldAdmin, error);
    // The link takes the old name only after the old tree is fully removed; otherwise the remains
    // stay and 0 is still returned.
    if (!error) makeLink(oldAdmin);
    return TINYDB_OK;
}

} // namespace zanto::tinydb
