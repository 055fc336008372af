// Files shared by several processes and threads of one user (the known-hosts file): the file is
// locked as a whole while it is open, with an open-file-description lock, so that two threads of
// one process exclude each other as two processes do, and closing some other descriptor of the
// same file drops nothing. A busy file is retried every 100 ms for a settable period (30 s).
// Whole contents are replaced through a 0600 temporary file and a rename, so a crash never leaves
// a half-written file; a locker whose path was renamed over in the meantime reopens it.
#pragma once

#include "utils/stream/zfile.h"

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>

namespace zanto::tinydb {

// A ZFile whose every open takes an exclusive (writable access) or shared (read-only) lock on the
// whole file without waiting; an open whose lock is refused fails and leaves the file closed.
// The lock interface is an in-process recursive mutex around the file's use.
class ZInterLockedFile : public zanto::utils::ZFile {
public:
    ZInterLockedFile() = default;
    ~ZInterLockedFile() override;

    bool lock() override;
    bool tryLock() override;
    void unlock() override;
    bool readLock() override { return lock(); }
    bool writeLock() override { return lock(); }
    bool tryReadLock() override { return tryLock(); }
    bool tryWriteLock() override { return tryLock(); }
    bool postOpenOp(int fd, const char* mode) override;

    int descriptor() const { return fd_; }
    // Whether the last open failed because another holder had the lock (not for want of the file).
    bool lockRefused() const { return lockRefused_; }
    void clearLockRefused() { lockRefused_ = false; }
    // Closes the current file and continues on fd, which the caller has locked already.
    void adoptDescriptor(int fd);

    // The lock that postOpenOp takes, on any descriptor: true when taken.
    static bool lockDescriptor(int fd, bool exclusive);

private:
    std::recursive_mutex mutex_;
    bool lockRefused_ = false;
};

class LockedFile {
public:
    enum Mode { Read = 0, Write = 1 };

    // Read opens an existing file read-only under a shared lock; Write opens it read-write,
    // creating it (0600) when missing, under an exclusive lock.
    LockedFile(const std::string& path, Mode mode);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool isOpened() const { return opened_; }
    // Whether the open gave up because another holder kept the lock for the whole period.
    bool isTimedOut() const { return timedOut_; }

    // The whole content (a NUL byte ends the text of the chunk it is in). A file that is not
    // open answers true with nothing read.
    bool readFileContent(std::stringstream& content);
    // Replaces the whole content; false when the file is not open or was left unchanged.
    bool writeFileContent(const std::stringstream& content);
    // Writes text over the content at offset from the start or the end (the rest is kept);
    // true when anything was written.
    bool seekAndWrite(long offset, bool fromEnd, const std::string& text);

    // The period for which a busy file is retried; 30 s unless a test shortens it.
    static void setLockPeriod(std::chrono::milliseconds period);
    static std::chrono::milliseconds lockPeriod();

private:
    bool replaceContent(const std::string& text);

    std::string path_;
    bool opened_ = false;
    bool timedOut_ = false;
    ZInterLockedFile file_;
};

} // namespace zanto::tinydb
