#include "client/linux/TunnelPaneCore/detached_programs.h"

#include <algorithm>
#include <cerrno>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tunnelpane {

DetachedPrograms::~DetachedPrograms()
{
    reapFinished();
}

int DetachedPrograms::start(std::vector<std::string> arguments)
{
    reapFinished();
    if (arguments.empty()) return EINVAL;
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (int error = posix_spawnattr_init(&attributes); error != 0) return error;
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error == 0) started_.push_back(pid);
    return error;
}

void DetachedPrograms::waitForAll()
{
    for (pid_t pid : started_) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    started_.clear();
}

void DetachedPrograms::reapFinished()
{
    started_.erase(std::remove_if(started_.begin(), started_.end(),
                                  [](pid_t pid) {
                                      int status = 0;
                                      return ::waitpid(pid, &status, WNOHANG) != 0;
                                  }),
                   started_.end());
}

} // namespace tunnelpane
