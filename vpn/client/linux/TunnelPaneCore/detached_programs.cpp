#include "client/linux/TunnelPaneCore/detached_programs.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tunnelpane {

DetachedPrograms::DetachedPrograms() : running_(std::make_shared<Running>()) {}

int DetachedPrograms::start(std::vector<std::string> arguments)
{
    if (arguments.empty()) return EINVAL;
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (int error = posix_spawnattr_init(&attributes); error != 0) return error;
    // Our programs ignore SIGPIPE; what they start gets the default back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return error;

    {
        std::lock_guard<std::mutex> guard(running_->lock);
        ++running_->count;
    }
    auto reap = [running = running_, pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> guard(running->lock);
        --running->count;
        running->ended.notify_all();
    };
    try {
        std::thread(reap).detach();
    } catch (const std::system_error&) {
        // No thread to spare: wait for this one here rather than leave a zombie.
        reap();
    }
    return 0;
}

void DetachedPrograms::waitForAll()
{
    std::unique_lock<std::mutex> guard(running_->lock);
    running_->ended.wait(guard, [this] { return running_->count == 0; });
}

} // namespace tunnelpane
