// Instance locks: a program takes a named lock file for its whole life so that a second
// copy can refuse to start, and probes the lock files of other programs.
// Our own locks live in a directory only root can write when we run as root ("/run/"),
// else in "/tmp/"; other programs' locks are probed in "/tmp/" and never created.
#pragma once

#include <string>

namespace zanto::utils {

// Takes the lock "<own directory><lockName>" for the rest of the process's life.
// False when it cannot be opened (a symbolic link is never followed) or another holder has it.
bool setInstanceIsRunning(const std::string& lockName);

// True when a process holds lockName in our own directory or in the shared "/tmp/".
// A missing file means not running; a file that cannot be opened means running.
bool isInstanceRunning(const std::string& lockName);

// Replaces both directories (each ending with "/"), for tests and hosts with their own run directory.
void setInstanceLockDirectories(const std::string& ownDirectory, const std::string& sharedDirectory);

} // namespace zanto::utils
