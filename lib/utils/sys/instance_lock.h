// Instance locks: a program takes a named lock file for its whole life so that a second
// copy can refuse to start, and probes the lock files of other programs.
//
// Our own locks live in a directory only root can write when we run as root ("/run/", or the
// directory the program sets), else in "/tmp/". There any lock on the file counts, and so does
// a file that cannot be opened: nobody but us could have put it there.
//
// Other programs' locks are probed in the shared "/tmp/" and never created. Any local user can
// create, link or lock a file there. A lock there means "running" only when
//   1. the path is a regular file that root owns (a symbolic link is never followed) and has
//      one link or permission bits of exactly 0666: the product makes its lock with the umask
//      cleared, so a user may hard-link it and it stays the product's, whereas a link of
//      another mode names a file that root locks for its own reasons (as dpkg's 0640 lock),
//   2. the process that a record-lock query names as the holder has real, effective and saved
//      uids 0 (the "Uid:" line of /proc/<pid>/status), and
//   3. that process is not this one (nor a thread of it).
// A user keeps a record lock across the exec of a set-user-ID program, but the real uid stays
// the user's (2). A lock taken by a child that shares its parent's descriptor table outlives
// the child and goes on naming its pid, which a process of root (or this one) may get next:
// only a file of root's can be locked that way by someone else, which needs the other program
// to have left its world-writable file behind (1). The holder's open descriptors are not asked:
// a confined root without CAP_SYS_PTRACE cannot read those of a root process.
// Anything else that stands at the path is ignored and says why (LockIgnored); a regular file
// that nobody locks counts for nothing and is not ignored. When the own directory is the
// shared one (not root, no directory set), the shared rule applies to it.
#pragma once

#include <string>
#include <sys/types.h>

namespace zanto::utils {

// Takes the lock "<own directory><lockName>" for the rest of the process's life.
// False when it cannot be opened (a symbolic link is never followed) or another holder has it.
bool setInstanceIsRunning(const std::string& lockName);

constexpr uid_t kUnknownOwner = static_cast<uid_t>(-1);

// Why what stood at a lock path in the shared directory did not count.
enum class LockIgnored {
    None,          // nothing ignored: no file, an unlocked regular file, or a lock that counts
    NotRegular,    // a link, a FIFO, a directory, a socket or a device (kind)
    NotOpened,     // it could not be opened or described (error)
    NotQueried,    // the record-lock query failed (error)
    NotRootsFile,  // a locked regular file of another owner (owner)
    Linked,        // a locked regular file of root's with more than one link, not of mode 0666 (links, mode)
    HolderUnnamed, // an open-file-description lock, or a holder in another pid namespace
    HolderUnread,  // the holder's status could not be read (error): it ended, or is hidden
    HolderNotRoot, // the holder's real, effective or saved uid is not 0 (holderUids)
    HolderIsSelf,  // the holder's pid is this process's or one of its threads'
    HolderChanged, // the holder let go of the lock, or another took it, while it was probed
};

// What probing a lock name found. When something stood in the shared directory that counted
// for nothing, ignored says why and the fields after it say what it was, for a warning.
struct InstanceLockProbe {
    bool running = false;
    LockIgnored ignored = LockIgnored::None;
    std::string path;      // the path that was probed last
    const char* kind = ""; // "regular file", "symbolic link", "FIFO", "directory", "socket", "device"
    uid_t owner = 0;       // the owner of what stood there, kUnknownOwner when it could not be read
    nlink_t links = 0;     // its number of links, 0 when it could not be read
    mode_t mode = 0;       // its permission bits (07777), 0 when they could not be read
    pid_t holder = 0;      // the holder of a conflicting lock: 0 none, -1 one that cannot be named
    uid_t holderUids[3] = {kUnknownOwner, kUnknownOwner, kUnknownOwner}; // real, effective, saved
    int error = 0; // errno of the open, the lock query or the status read that failed, else 0
};

// Probes lockName in our own directory, then in the shared one, by the rules above.
// The probe opens and closes the file: never probe a file this process holds a record lock on,
// closing any descriptor of it would free that lock (our own locks survive it).
InstanceLockProbe probeInstanceLock(const std::string& lockName);

// True when a process holds lockName in our own directory, or when root's file of that name in
// the shared directory, of one link or of mode 0666, is locked by another process whose real,
// effective and saved uids are 0: probeInstanceLock(lockName).running.
bool isInstanceRunning(const std::string& lockName);

// Replaces both directories (each ending with "/"), for tests and hosts with their own run directory.
void setInstanceLockDirectories(const std::string& ownDirectory, const std::string& sharedDirectory);

} // namespace zanto::utils
