/*
 * Lists one directory through fts. open starts a traversal rooted at the path, checks the root
 * entry, and fetches its list of children. readNextEntry walks that linked list through next_,
 * rewind fetches it again, and close ends the traversal. opened_, fts_, root_ and next_ are shared
 * by every call and cleared together whenever the lister closes.
 */
#include "utils/fs/zdir.h"

#include <cerrno>
#include <fts.h>
#include <sys/stat.h>

namespace zanto::tiny {

namespace {

// Maps the file-type bits of st_mode to an EntryType.
int typeOfMode(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return ZDir::TYPE_FILE;
    case S_IFDIR:
        return ZDir::TYPE_DIR;
    case S_IFCHR:
        return ZDir::TYPE_CHAR_DEVICE;
    case S_IFBLK:
        return ZDir::TYPE_BLOCK_DEVICE;
    case S_IFIFO:
        return ZDir::TYPE_FIFO;
    case S_IFLNK:
        return ZDir::TYPE_LINK;
    case S_IFSOCK:
        return ZDir::TYPE_SOCKET;
    default:
        return ZDir::TYPE_UNKNOWN;
    }
}

} // namespace

ZDir::~ZDir()
{
    if (opened_) close();
}

bool ZDir::open(const char* path, unsigned mode)
{
    if (opened_ || path == nullptr) return false;

    // Links below the root are reported as links; a root given as a link to a
    // directory is listed (FTS_COMFOLLOW).
    int options = FTS_NOCHDIR | FTS_PHYSICAL | FTS_COMFOLLOW | FTS_SEEDOT;
    // Without COLLECT_TYPES the children are not stat'ed, and readNextEntry reports them as
    // TYPE_UNKNOWN.
    if ((mode & COLLECT_TYPES) == 0) options |= FTS_NOSTAT;
    // fts_open needs a null-terminated array of non-const paths.
    char* paths[] = {const_cast<char*>(path), nullptr};
    fts_ = fts_open(paths, options, nullptr);
    if (fts_ == nullptr) return false;

    root_ = fts_read(fts_);
    // A missing or unreadable root and a non-directory must fail here: the traversal
    // would otherwise report them as an empty directory.
    int error = 0;
    if (root_ == nullptr) {
        // fts_read can return null without setting errno, so ENOENT is used then.
        error = errno != 0 ? errno : ENOENT;
    } else if (root_->fts_info == FTS_NS || root_->fts_info == FTS_ERR || root_->fts_info == FTS_DNR) {
        error = root_->fts_errno;
    } else if (root_->fts_info != FTS_D) {
        error = ENOTDIR;
    }
    mode_ = mode;
    if (error == 0 && readChildren()) {
        opened_ = true;
        return true;
    }
    if (error == 0) error = errno;
    fts_close(fts_);
    fts_ = nullptr;
    root_ = next_ = nullptr;
    // errno is set after fts_close, so closing cannot overwrite the reported error.
    errno = error;
    return false;
}

bool ZDir::readChildren()
{
    // fts_children returns null both for an empty directory and on error; only errno tells the two
    // apart.
    errno = 0;
    next_ = fts_children(fts_, 0);
    return next_ != nullptr || errno == 0;
}

ZDir::DirEntry* ZDir::readNextEntry(DirEntry& e)
{
    if (!opened_ || next_ == nullptr) return nullptr;
    e.name.assign(next_->fts_name, next_->fts_namelen);
    e.type = TYPE_UNKNOWN;
    // FTS_NS and FTS_NSOK entries have no usable stat data.
    if ((mode_ & COLLECT_TYPES) != 0 && next_->fts_info != FTS_NS && next_->fts_info != FTS_NSOK)
        e.type = typeOfMode(next_->fts_statp->st_mode);
    next_ = next_->fts_link;
    return &e;
}

bool ZDir::rewind()
{
    if (!opened_) return false;
    return readChildren();
}

bool ZDir::close()
{
    if (!opened_) return false;
    if (fts_close(fts_) != 0) return false;
    fts_ = nullptr;
    root_ = next_ = nullptr;
    opened_ = false;
    return true;
}

} // namespace zanto::tiny
