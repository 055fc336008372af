/*
 * Validates a path text by splitting it at "/" into components; each drops NUL characters and,
 * under DONT_GO_LOWER, rejects "..". A bad last component is repaired in the safe path, while a
 * bad earlier one empties it. The flags may then require an existing holding directory and
 * normalise the text, and additionalCheck runs last.
 */
#include "utils/fs/file_name.h"

#include "utils/fs/path_text.h"

#include <algorithm>
#include <sys/stat.h>

namespace zanto::utils {

namespace {

// 1024 characters pass; 1025 are rejected.
constexpr std::size_t kMaxPathLength = 1024;
constexpr std::size_t kReservedComponents = 64;

} // namespace

FileName::FileNameComponent::FileNameComponent(const std::string& name, bool dontGoLower)
{
    if (name == PARENT_DIR) {
        valid_ = !dontGoLower;
        // A ".." under DONT_GO_LOWER has no safe form, so a path ending in it gets an empty safe
        // path.
        if (!valid_) return; // the safe name stays empty
        safe_ = name;
        return;
    }
    safe_.reserve(name.size());
    for (char c : name) {
        const bool prohibited =
            std::find(std::begin(PROHIBITED_CHARS_POSIX), std::end(PROHIBITED_CHARS_POSIX), c) !=
            std::end(PROHIBITED_CHARS_POSIX);
        // Prohibited characters are dropped and mark the component invalid: "a\0b" becomes "ab".
        if (prohibited)
            valid_ = false;
        else
            safe_ += c;
    }
}

FileName::FileName(const std::string& path, unsigned long long flags) : path_(path), safe_(path)
{
    components_.reserve(kReservedComponents);

    // A trailing "/" names a directory, and a trailing NUL is rejected before any component is
    // read.
    if (path.size() > kMaxPathLength || path.empty() || path.back() == '/' || path.back() == '\0') {
        valid_ = false;
        safe_.clear();
        return;
    }

    const bool dontGoLower = (flags & DONT_GO_LOWER) != 0;
    for (std::size_t pos = 0; pos < path.size();) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        // Empty pieces from "//" or a leading "/" make no component.
        if (end > pos) components_.emplace_back(path.substr(pos, end - pos), dontGoLower);
        pos = end + 1;
    }

    const auto invalid = std::find_if(components_.begin(), components_.end(),
                                      [](const FileNameComponent& c) { return !c.isValid(); });
    if (invalid != components_.end()) {
        valid_ = false;
        const bool last = invalid + 1 == components_.end();
        // Example: "dir/a\0b" keeps "dir/ab" while invalid; "d\0/x" gets an empty safe path.
        if (last && !invalid->getSafe().empty()) {
            const std::size_t slash = safe_.rfind('/');
            // With no directory part the repaired name is the whole safe path, and the constructor
            // returns before the flag checks and additionalCheck.
            if (slash == std::string::npos) {
                safe_ = invalid->getSafe();
                return;
            }
            safe_ = safe_.substr(0, slash + 1) + invalid->getSafe();
        } else {
            safe_.clear();
        }
    }

    if ((flags & PARENT_DIR_EXISTS) != 0) {
        const std::size_t slash = safe_.rfind('/');
        const std::string parent = slash == std::string::npos ? safe_ : safe_.substr(0, slash);
        struct stat st;
        // lstat does not follow links, so a link to a directory fails; "/x.log" gives an empty
        // parent and fails; without "/" the whole safe path must be a directory.
        if (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            valid_ = false;
            safe_.clear();
            return;
        }
    }

    if ((flags & NORMALIZE) != 0) safe_ = normalizePath(safe_, false, false);

    additionalCheck();
}

FileName::FileName(const FileName& other) : path_(other.path_), valid_(other.valid_), safe_(other.safe_)
{
    components_.reserve(kReservedComponents);
}

FileName& FileName::operator=(const FileName& other)
{
    if (this != &other) {
        path_ = other.path_;
        valid_ = other.valid_;
        safe_ = other.safe_;
    }
    return *this;
}

} // namespace zanto::utils
