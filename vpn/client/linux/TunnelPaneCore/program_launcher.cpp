#include "client/linux/TunnelPaneCore/program_launcher.h"

#include "client/linux/TunnelPaneCore/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tunnelpane {

SpawnLauncher::SpawnLauncher(std::string directory) : directory_(std::move(directory)) {}

SpawnLauncher::~SpawnLauncher()
{
    reapFinished();
}

bool SpawnLauncher::launch(const std::string& program)
{
    reapFinished();
    // Only a plain name: the program must come from the installation directory.
    if (program.empty() || program.find('/') != std::string::npos || program == "." || program == "..") {
        trace("launch(): refused to start \"%s\": not a program name.", program.c_str());
        return false;
    }
    std::string path = directory_ + "/" + program;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return false;
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        trace("launch(): cannot start %s: %s", path.c_str(), std::strerror(error));
        return false;
    }
    started_.push_back(pid);
    return true;
}

void SpawnLauncher::waitForStarted()
{
    for (pid_t pid : started_) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    started_.clear();
}

void SpawnLauncher::reapFinished()
{
    started_.erase(std::remove_if(started_.begin(), started_.end(),
                                  [](pid_t pid) {
                                      int status = 0;
                                      return ::waitpid(pid, &status, WNOHANG) != 0;
                                  }),
                   started_.end());
}

} // namespace tunnelpane
