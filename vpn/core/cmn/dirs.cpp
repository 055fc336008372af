/*
 * Creates a directory unless one already exists, and empties a tree by listing each directory with
 * ZDir and recursing into subdirectories, which are left in place.
 */
#include "core/cmn/dirs.h"

#include <cstdio>
#include <sys/stat.h>

#include "utils/fs/file_ops.h"
#include "utils/fs/zdir.h"

bool createDir(const std::string& path)
{
    if (path.empty()) return false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return zanto::tiny::createAdminDir(path);
}

bool removeDirContent(const std::string& dir, const std::set<std::string>& keep)
{
    zanto::tiny::ZDir lister;
    if (!lister.open(dir.c_str(), zanto::tiny::ZDir::COLLECT_TYPES)) return false;
    bool ok = true;
    zanto::tiny::ZDir::DirEntry entry;
    // A failed removal makes the result false, but the loop goes on and removes the rest.
    while (lister.readNextEntry(entry)) {
        if (entry.name == "." || entry.name == "..") continue;
        // No second slash is added when dir ends in one, so entries in keep must be spelled the
        // same way.
        const std::string path = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + entry.name;
        if (keep.count(path)) continue;
        // Links are removed, never followed (their type is not a directory).
        if (entry.type == zanto::tiny::ZDir::TYPE_DIR)
            ok = removeDirContent(path, keep) && ok;
        else
            ok = std::remove(path.c_str()) == 0 && ok;
    }
    return ok;
}
