// ZFile: a buffered stream over a POSIX file, with a recursive advisory lock (flock)
// on its own descriptor. Files are opened close-on-exec and created with mode 0600.
// Subclasses hook into every open through postOpenOp and may refuse it.
#pragma once

#include "utils/stream/zflock.h"
#include "utils/stream/zstream.h"

namespace zanto::utils {

class ZFile : public ZFileStream {
public:
    enum AccessFlags { AccessRead = 0, AccessWrite = 1, AccessReadWrite = 2 };
    enum CreationFlags {
        CreateNew = 0,    // fail when the file exists
        CreateAlways = 1, // create, or empty an existing file
        OpenExisting = 2,
        OpenAlways = 3,       // create when missing
        TruncateExisting = 4, // empty an existing file; refused for read-only access
        OpenAppend = 5,       // open or create for appending
    };

    ZFile();
    // Closes an open file.
    ~ZFile() override;

    bool isClosed() const override { return fd_ == -1; }
    int i_read(char* buf, unsigned size) override;
    int i_write(const char* buf, unsigned len) override;
    int i_seek(long offset, int whence) override;
    long i_tell() override;
    int i_seek64(long long offset, int whence) override;
    long long i_tell64() override;

    // The lock operations of ZFLock, on this file's descriptor.
    virtual bool lock() { return flock_.lock(); }
    virtual bool tryLock() { return flock_.tryLock(); }
    virtual void unlock() { flock_.unlock(); }
    virtual bool readLock() { return flock_.readLock(); }
    virtual bool writeLock() { return flock_.writeLock(); }
    virtual bool tryReadLock() { return flock_.tryReadLock(); }
    virtual bool tryWriteLock() { return flock_.tryWriteLock(); }
    // Called after every successful open with "w" (writable) or "r"; its result is the open's.
    virtual bool postOpenOp(int fd, const char* mode);

    // fopen-style mode: "r", "w", "a", each with an optional "+"; 0 on failure.
    // An open object is not opened again (0, EBUSY).
    int open(const char* path, const char* mode);
    // 0 on failure or a refused combination.
    int open(const char* path, AccessFlags access, CreationFlags creation);
    int wOpen(const char* path, const char* mode) { return open(path, mode); }
    int wOpen(const char* path, AccessFlags access, CreationFlags creation)
    {
        return open(path, access, creation);
    }
    // open(2) with the given flags plus close-on-exec, mode 0600.
    int doOpen(const char* path, int flags);
    // Writes pending output, releases the lock and closes; false when output was lost or
    // the close failed. Nothing to do (true) when closed.
    bool close();
    // Cuts the file at the descriptor's position; buffered data is neither written nor dropped.
    bool truncate();

protected:
    int fd_;
    ZFLock flock_;
};

} // namespace zanto::utils
