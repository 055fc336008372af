/*
 * Validates and writes configuration files. fitsXmlText decodes UTF-8 by hand and checks each code
 * point it finds. replaceFileContent writes through a temporary sibling file that is renamed over
 * the target. makePrivateDirectory creates a path one component at a time. The helpers in the
 * unnamed namespace are used only here.
 */
#include "tunnelsvc/src/store/config_file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vpn {

namespace {

bool allowedCodePoint(unsigned long c)
{
    // Below 0x20 only tab, LF and CR pass; 0x0B, for example, is refused.
    if (c < 0x20)
        return c == '\t' || c == '\n' || c == '\r';
    if (c >= 0xD800 && c <= 0xDFFF)
        return false;
    return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// mkdir with the final mode: the umask can only take bits away, and chmod gives them back.
bool makeDirectoryWithMode(const std::string& path, mode_t mode)
{
    // chmod after mkdir restores bits the umask removed: with umask 077, mkdir with 0755 gives
    // 0700 until chmod. An existing directory (EEXIST) counts as success and keeps its current
    // mode.
    if (::mkdir(path.c_str(), mode) == 0)
        return ::chmod(path.c_str(), mode) == 0;
    return errno == EEXIST;
}

bool writeAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        // write may store fewer bytes than asked, so the loop advances past what was written and
        // retries after EINTR.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

bool fitsXmlText(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned long c = *p;
        size_t extra = 0;
        unsigned long minimum = 0;
        // The lead byte sets how many continuation bytes follow and the smallest value that form
        // may encode. A two-byte form that yields a value below 0x80 is refused as overlong.
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, c &= 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, c &= 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, c &= 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // The lead byte needs `extra` bytes after it; if fewer remain, the sequence is cut off.
        if (static_cast<size_t>(end - p) <= extra)
            return false;
        for (size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        if (c < minimum || !allowedCodePoint(c))
            return false;
        p += extra + 1;
    }
    return true;
}

bool replaceFileContent(const std::string& path, const void* data, size_t size)
{
    // The temporary file sits in the same directory, so the rename stays on one file system and
    // replaces path in a single step.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data()); // mode 0600
    if (fd < 0)
        return false;
    // fsync runs before the rename, so the name never points to a file whose content has not yet
    // reached the disk.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, static_cast<const unsigned char*>(data), size) &&
              ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    // On any failure the temporary file is unlinked and path keeps its old content.
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

bool makePrivateDirectory(const std::string& directory)
{
    std::string path = directory;
    // Trailing slashes are stripped, but a lone "/" is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return false;
    // The search starts at 1 so that the leading "/" of an absolute path gives no empty prefix.
    // For "/a/b/c" it makes "/a" and "/a/b" with mode 0755, then "/a/b/c" with 0700.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (!makeDirectoryWithMode(path.substr(0, slash), 0755))
            return false;
    // chmod runs again so that an existing final directory is also narrowed to 0700.
    return makeDirectoryWithMode(path, S_IRWXU) && ::chmod(path.c_str(), S_IRWXU) == 0;
}

} // namespace vpn
