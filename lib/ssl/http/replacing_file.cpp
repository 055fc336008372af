/*
 * Writes new contents to a uniquely named temporary file beside the target and renames it over the
 * target only when everything was written. open creates the file; commit flushes, fsyncs, closes
 * and renames it. discard, also run by the destructor, closes and deletes the temporary.
 * errorText_ holds the message of the last failure.
 */
#include "ssl/http/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zanto::znetio {

namespace {
// Shared by all instances in the process. Together with the pid it gives each try a fresh name; it
// is atomic for concurrent opens.
std::atomic<unsigned> temporaryCounter{0};
}

ReplacingFile::~ReplacingFile()
{
    discard();
}

void ReplacingFile::fail(const char* what, int error)
{
    // For example "Cannot write /d/f: No space left on device".
    errorText_ = std::string(what) + " " + target_ + ": " + std::strerror(error);
}

bool ReplacingFile::open()
{
    // Only a name clash (EEXIST) leads to another try, up to 100 names; any other error stops at
    // once.
    for (int tries = 0; tries < 100; ++tries) {
        std::string candidate = target_ + ".part" + std::to_string(getpid()) + "-" +
                                std::to_string(temporaryCounter.fetch_add(1));
        // O_EXCL never reuses an existing file, and O_NOFOLLOW refuses a symlink at the candidate
        // name.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            fail("Cannot create a file beside", errno);
            return false;
        }
        // A replaced file keeps its permissions, as it would when overwritten in place.
        struct stat existing {};
        if (stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
            fchmod(fd, existing.st_mode & 07777);
        temporaryPath_ = candidate;
        buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::binary);
        stream_ = std::make_unique<std::ostream>(buffer_.get());
        return true;
    }
    fail("Cannot create a file beside", EEXIST);
    return false;
}

bool ReplacingFile::commit()
{
    if (!stream_) return false;
    stream_->flush();
    bool written = stream_->good();
    int fd = buffer_->fd();
    // fsync so that a crash after the rename cannot leave an empty target.
    bool synced = written && fsync(fd) == 0;
    // errno is saved before close can overwrite it. close's errno is used only if writing and
    // syncing succeeded, so the first failure is the one reported.
    int error = errno;
    bool closed = buffer_->close() != nullptr;
    if (!closed && written && synced) error = errno;
    stream_.reset();
    buffer_.reset();
    if (!written || !synced || !closed) {
        // After a failed flush errno means nothing, so EIO is reported.
        fail("Cannot write", written ? error : EIO);
        discard();
        return false;
    }
    if (std::rename(temporaryPath_.c_str(), target_.c_str()) != 0) {
        fail("Cannot replace", errno);
        discard();
        return false;
    }
    // Cleared so the destructor's discard does not unlink a path that is now the target.
    temporaryPath_.clear();
    return true;
}

void ReplacingFile::discard()
{
    stream_.reset();
    buffer_.reset(); // closes the descriptor
    if (!temporaryPath_.empty()) {
        unlink(temporaryPath_.c_str());
        temporaryPath_.clear();
    }
}

} // namespace zanto::znetio
