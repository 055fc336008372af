/*
 * Rewrites path text. normalizePath unifies and collapses separators one character at a time; its
 * four-argument form can then hand the result to resolveDots, and normalizeFileName and the string
 * form of fullPath build on it. getParentDirectory and extractFileName search from the right for
 * either separator. Only the two fullPath forms look at the file system: one through getcwd and
 * lstat, the other through realpath.
 */
#include "utils/fs/path_text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zanto::utils {

namespace {

// Size of the buffer used for the current directory, and the longest result fullPath accepts.
constexpr std::size_t kMaxPath = 1024;

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Resolves "." and ".." in a separator-normalised path. Reading from the right, each
// ".." consumes the nearest earlier component still present; the first component
// is never consumed, and a ".." left over cuts the path back to its first "/".
std::string resolveDots(const std::string& path)
{
    const bool leading = !path.empty() && path.front() == '/';
    // Requiring more than one character keeps "/" alone from counting as both leading and
    // trailing.
    const bool trailing = path.size() > 1 && path.back() == '/';

    std::vector<std::string> components;
    // The loop stops once pos reaches the end, so a trailing "/" yields no empty last component:
    // "/a/b/" gives a and b.
    std::size_t pos = leading ? 1 : 0;
    while (pos < path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        components.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    // The first component is never changed, so a single component has nothing to resolve.
    if (components.size() < 2) return path;

    std::vector<bool> keep(components.size(), true);
    std::size_t pendingParents = 0;
    // The loop stops before index 0, which keeps the first component. For "/a/b/c/../..", the two
    // ".." make two pending parents, which consume c and b, and the result is "/a".
    for (std::size_t i = components.size() - 1; i >= 1; --i) {
        const std::string& c = components[i];
        if (c == ".") {
            keep[i] = false;
        } else if (c == "..") {
            keep[i] = false;
            ++pendingParents;
        } else if (pendingParents > 0) {
            keep[i] = false;
            --pendingParents;
        }
    }
    // Parents are still pending after reaching the first component. For "a/../b", b was kept
    // before the ".." was seen, yet the result is "a/".
    if (pendingParents > 0) {
        // Climbing out of the first component: keep the text up to its first "/".
        return leading ? std::string("/") : components[0] + "/";
    }

    std::string out = leading ? "/" : "";
    bool first = true;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (!keep[i]) continue;
        if (!first) out += '/';
        out += components[i];
        first = false;
    }
    if (trailing && out.back() != '/') out += '/';
    return out;
}

} // namespace

// Each run of "/" and backslashes becomes one "/": "a\\\\b//c" gives "a/b/c". An empty path with
// trailingSeparator gives "/".
std::string normalizePath(const std::string& path, bool trailingSeparator, bool)
{
    std::string out;
    out.reserve(path.size() + 1);
    for (char c : path) {
        if (isSeparator(c)) {
            if (out.empty() || out.back() != '/') out += '/';
        } else {
            out += c;
        }
    }
    if (trailingSeparator && (out.empty() || out.back() != '/')) out += '/';
    return out;
}

std::string normalizePath(const std::string& path, bool trailingSeparator, bool unused, bool dots)
{
    std::string out = normalizePath(path, trailingSeparator, unused);
    return dots ? resolveDots(out) : out;
}

std::string normalizeFileName(std::string& path, bool trailingSeparator)
{
    path = normalizePath(path, trailingSeparator, false);
    return path;
}

std::string normalizePathName(const std::string& path)
{
    std::string out = path;
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    if (!out.empty() && out.back() != '/') out += '/';
    return out;
}

std::string getParentDirectory(const std::string& path)
{
    if (path.empty()) return {};

    std::size_t sep = std::string::npos;
    // A trailing separator is skipped, so "/var/log/" searches from index 7 and finds the "/" at
    // index 4, giving "/var/".
    const std::size_t skip = isSeparator(path.back()) ? 2 : 1;
    // For "/" the skip exceeds the length, so no separator is found and the result is empty.
    if (path.size() >= skip) {
        const std::size_t start = path.size() - skip;
        sep = path.rfind('/', start);
        // Backslashes are searched only when no "/" precedes the start.
        if (sep == std::string::npos) sep = path.rfind('\\', start);
    }

    const bool drive = (path.size() == 2 || path.size() == 3) && path[1] == ':';
    if (sep == 1 || drive) return path;
    if (sep == std::string::npos) return {};
    return path.substr(0, sep + 1);
}

std::string extractFileName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t backslash = path.rfind('\\');
    std::size_t sep = slash;
    // Whichever separator occurs later wins.
    if (sep == std::string::npos || (backslash != std::string::npos && backslash > sep)) sep = backslash;
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

bool fullPath(std::string& out, const std::string& path, bool mustExist)
{
    // A relative or empty path is taken from the current directory; an empty path yields the
    // directory itself.
    if (path.empty() || !isSeparator(path.front())) {
        char cwd[kMaxPath];
        if (getcwd(cwd, sizeof cwd) == nullptr) return false;
        out = cwd;
        if (!path.empty()) {
            if (out.empty() || out.back() != '/') out += '/';
            out += path;
        }
    } else {
        out = path;
    }
    // For current directory /t and "sub/./x/../file", this gives "/t/sub/file".
    out = normalizePath(out, false, false, true);

    // The limit is checked after normalisation: 1024 bytes pass and 1025 are refused.
    if (out.size() > kMaxPath) return false;
    if (!mustExist) return true;
    struct stat st;
    // lstat does not follow a final link, so a dangling link counts as existing.
    return lstat(out.c_str(), &st) == 0;
}

bool fullPath(char* out, const char* path, int size)
{
    if (out == nullptr || path == nullptr || size <= 0) {
        errno = EINVAL;
        return false;
    }
    // realpath may produce up to PATH_MAX bytes: resolve into our own buffer and copy
    // only what fits the caller's.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
    if (!resolved) return false;
    const std::size_t length = std::strlen(resolved.get());
    // The terminator needs one byte, so a length equal to size does not fit.
    if (length >= static_cast<std::size_t>(size)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(out, resolved.get(), length + 1);
    return true;
}

} // namespace zanto::utils
