/*
 * Reads the service's paths and log size limit from the environment over their defaults, and
 * prepares the state and base directories. Each refusal comes back as text, in the settings'
 * invalid field or in the error argument, for the caller to show.
 */
#include "tunnelsvc/src/service/service_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tunnelsvc {

namespace {

// Only called with a non-empty value, as back() needs.
std::string withSlash(std::string directory)
{
    if (directory.back() != '/') directory += '/';
    return directory;
}

void takeSetting(const char* name, std::string& target, bool directoryText)
{
    const char* value = std::getenv(name);
    // An unset or empty variable keeps the default; directoryText adds a trailing slash so that
    // file names can be appended directly.
    if (value != nullptr && *value != '\0') target = directoryText ? withSlash(value) : value;
}

// A count of bytes: decimal digits alone, at least 1 (0 would mean a log that is never rotated).
void takeByteCount(const char* name, unsigned long long& target, std::string& invalid)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return;
    // Values such as "+5", " 5" or "1e6" fail here and become 0, which is refused like 0 itself.
    const bool digits = std::strspn(value, "0123456789") == std::strlen(value);
    errno = 0;
    const unsigned long long count = digits ? std::strtoull(value, nullptr, 10) : 0;
    // errno is cleared above so ERANGE can only come from this strtoull: 18446744073709551616
    // overflows and is refused, and the target keeps its default.
    if (count == 0 || errno == ERANGE) {
        invalid = std::string(name) + " must be a whole number of bytes above 0";
        return;
    }
    target = count;
}

} // namespace

ServiceSettings ServiceSettings::fromEnvironment()
{
    ServiceSettings settings;
    takeSetting("ZT_CONFIG_DIR", settings.configDir, false);
    takeSetting("ZT_STATE_DIR", settings.stateDir, true);
    takeSetting("ZT_LOCK_PROBE_DIR", settings.lockProbeDir, true);
    takeByteCount("ZT_LOG_SIZE_LIMIT", settings.logSizeLimit, settings.invalid);
    return settings;
}

bool prepareStateDirectory(const std::string& directory, std::string& error)
{
    std::string path = directory;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // Opened without following a link, so the checks and the mode apply to what we will use.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = path + " is not a directory we can use: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        error = "cannot read " + path + ": " + std::strerror(errno);
    } else if (st.st_uid != ::geteuid()) {
        error = path + " belongs to another user";
        ok = false;
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        error = "cannot set the mode of " + path + ": " + std::strerror(errno);
        ok = false;
    }
    ::close(fd);
    return ok;
}

bool prepareBaseDirectory(const std::string& directory, std::string& error)
{
    struct stat st {};
    // stat follows links, so a link to a directory is used; mkdir makes only the last component,
    // so a missing parent is refused with ENOENT's text.
    if (::stat(directory.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(directory.c_str(), 0700) != 0) {
            error = "cannot create the base directory " + directory + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "the base directory " + directory + " is not a directory";
        return false;
    }
    return true;
}

} // namespace tunnelsvc
