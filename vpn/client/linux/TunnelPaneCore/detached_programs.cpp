#include "client/linux/TunnelPaneCore/detached_programs.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tunnelpane {

namespace {

// Reaps the program, waiting for it when `block`; true when it is gone (reaped now, or by
// someone else before: ECHILD).
bool reap(pid_t pid, bool block)
{
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    return result == pid || (result < 0 && errno == ECHILD);
}

} // namespace

bool DetachedPrograms::startWaiterThread(std::function<void()> wait)
{
    try {
        std::thread(std::move(wait)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

DetachedPrograms::DetachedPrograms(WaiterStarter startWaiter)
    : startWaiter_(std::move(startWaiter)), running_(std::make_shared<Running>())
{
}

// Programs still running without a thread are left to the system when ours ends.
DetachedPrograms::~DetachedPrograms()
{
    reapEnded();
}

int DetachedPrograms::start(std::vector<std::string> arguments)
{
    reapEnded();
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
    auto wait = [running = running_, pid] {
        reap(pid, true);
        std::lock_guard<std::mutex> guard(running->lock);
        --running->count;
        running->ended.notify_all();
    };
    if (!startWaiter_(wait)) {
        // No thread to spare: never wait here (the caller may be the window's thread, and the
        // program may run for hours); a later start or waitForAll reaps it.
        std::lock_guard<std::mutex> guard(running_->lock);
        running_->unwaited.push_back(pid);
        // A waitForAll asleep since before this start reaps it: nothing else may wake it (the
        // programs with a thread may all have ended meanwhile).
        running_->ended.notify_all();
    }
    return 0;
}

void DetachedPrograms::reapEnded()
{
    std::lock_guard<std::mutex> guard(running_->lock);
    std::vector<pid_t>& unwaited = running_->unwaited;
    const size_t before = unwaited.size();
    unwaited.erase(std::remove_if(unwaited.begin(), unwaited.end(), [](pid_t pid) { return reap(pid, false); }),
                   unwaited.end());
    if (unwaited.size() == before) return;
    running_->count -= before - unwaited.size();
    running_->ended.notify_all();
}

void DetachedPrograms::waitForAll()
{
    std::unique_lock<std::mutex> guard(running_->lock);
    for (;;) {
        // The programs without a thread are waited for here, outside the lock.
        std::vector<pid_t> unwaited;
        unwaited.swap(running_->unwaited);
        if (!unwaited.empty()) {
            guard.unlock();
            for (pid_t pid : unwaited)
                reap(pid, true);
            guard.lock();
            running_->count -= unwaited.size();
            running_->ended.notify_all();
        }
        running_->ended.wait(guard, [this] { return running_->count == 0 || !running_->unwaited.empty(); });
        if (running_->count == 0) return;
    }
}

} // namespace tunnelpane
