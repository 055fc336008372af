// Instance locks: a program takes a named lock file for its whole life so that a second
// copy can refuse to start, and probes the lock files of other programs.
//
// Our own locks live in a directory only root can write when we run as root ("/run/", or the
// directory the program sets), else in "/tmp/". There any lock on the file counts, and so does
// a file that cannot be opened: nobody but us could have put it there.
//
// Other programs' locks are probed in the shared "/tmp/" and never created. Any local user can
// create, link or lock a file there, and the other program creates its lock file with mode
// 0666 and may find one that a user made first, so neither the owner nor the mode decides:
// a lock there means "running" only when its holder is a process of root. The holder is asked
// with a record-lock query, which names the holder's pid; the pid's /proc entry tells its user.
// A link, a FIFO or any other non-regular file, a file that cannot be opened, a holder that
// cannot be named (an open-file-description lock) and a holder of another user count for
// nothing. When the own directory is the shared one (not root, no directory set), the shared
// rule applies to it.
#pragma once

#include <string>
#include <sys/types.h>

namespace zanto::utils {

// Takes the lock "<own directory><lockName>" for the rest of the process's life.
// False when it cannot be opened (a symbolic link is never followed) or another holder has it.
bool setInstanceIsRunning(const std::string& lockName);

constexpr uid_t kUnknownOwner = static_cast<uid_t>(-1);

// What probing a lock name found. When something stood in the shared directory that counted
// for nothing, ignored is set and the fields after it say what it was, for a warning.
struct InstanceLockProbe {
    bool running = false;
    bool ignored = false;
    std::string path;      // the path that was probed last
    const char* kind = ""; // "regular file", "symbolic link", "FIFO", "directory", "socket", "device"
    uid_t owner = 0;       // the owner of what stood there, kUnknownOwner when it could not be read
    pid_t holder = 0;      // the holder of a conflicting lock: 0 none, -1 one that cannot be named
    int error = 0;         // errno of the open or the lock query that failed, else 0
};

// Probes lockName in our own directory, then in the shared one, by the rules above.
// The probe opens and closes the file: never probe a file this process holds a record lock on,
// closing any descriptor of it would free that lock (our own locks survive it).
InstanceLockProbe probeInstanceLock(const std::string& lockName);

// True when a process holds lockName in our own directory, or a process of root holds it in
// the shared directory: probeInstanceLock(lockName).running.
bool isInstanceRunning(const std::string& lockName);

// Replaces both directories (each ending with "/"), for tests and hosts with their own run directory.
void setInstanceLockDirectories(const std::string& ownDirectory, const std::string& sharedDirectory);

} // namespace zanto::utils
