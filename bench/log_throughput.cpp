// Lines per second through Log::log into a file stream with its line index, against spdlog's
// basic_file_sink_mt on the same file system, flushed after every line (the guarantee our
// stream gives) and buffered (a reference only). One thread, then eight. A third figure is
// the floor of our design: just the system calls an indexed line shared between processes
// needs (lock, path check with the offset, index write, text write, unlock) and nothing else.
//
//   log_throughput [DIR] [LINES]   (default: $TMPDIR or /tmp, 200000 lines per run)
#include "log/log.h"
#include "log/log_manager.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs writeLine(thread, i) for lines/threads lines on each of threads threads; lines/s.
double measure(int threads, int lines, const std::function<void(int, int)>& writeLine)
{
    const int perThread = lines / threads;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                writeLine(t, i);
        });
    for (auto& worker : workers)
        worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return perThread * threads / seconds;
}

std::string message(int thread, int i)
{
    char text[96];
    std::snprintf(text, sizeof text, "benchmark message %d from thread %d with some payload", i, thread);
    return text;
}

double ours(const std::string& dir, int threads, int lines)
{
    using namespace zanto::log;
    std::filesystem::remove(dir + "/ours.log");
    std::filesystem::remove(dir + "/ours.log.idx");
    LogMan manager(LogManParams(dir + "/"));
    auto* log = new Log(&manager, "bench", DefaultLogParam(),
                        StreamParam(zanto::utils::Url("file:///ours.log"), 0x4F000000, 0, RotateNone, 0,
                                    NEVER_ROTATE, 0, 0, 1));
    manager.setDefaultConfig();
    const double rate = measure(threads, lines, [&](int t, int i) { log->log(message(t, i)); });
    delete log;
    manager.close();
    return rate;
}

double theirs(const std::string& dir, int threads, int lines, bool flushEveryLine)
{
    const std::string path = dir + "/spdlog.log";
    std::filesystem::remove(path);
    auto logger = spdlog::basic_logger_mt("bench", path, true);
    logger->set_pattern("[%d/%b/%Y %H:%M:%S] [%t] %v");
    logger->flush_on(flushEveryLine ? spdlog::level::trace : spdlog::level::off);
    const double rate = measure(threads, lines, [&](int t, int i) { logger->info(message(t, i)); });
    logger->flush();
    spdlog::drop("bench");
    return rate;
}

bool ofdLock(int fd, short type)
{
    struct flock lock {};
    lock.l_type = type;
    return fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock) == 0;
}

// The calls of one appended line and nothing more; threads also share a mutex, as ours do.
double floorCalls(const std::string& dir, int threads, int lines)
{
    const std::string textPath = dir + "/floor.log";
    const int text = ::open(textPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
    const int index =
        ::open((dir + "/floor.log.idx").c_str(), O_RDWR | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
    if (text < 0 || index < 0) {
        std::perror("floor files");
        std::exit(1);
    }
    std::mutex writers;
    bool failed = false;
    const double rate = measure(threads, lines, [&](int t, int i) {
        char line[160];
        const int length =
            std::snprintf(line, sizeof line, "[13/Dec/2026 17:30:00] [%d] %s\n", t, message(t, i).c_str());
        std::lock_guard<std::mutex> hold(writers);
        struct stat named {};
        bool ok = ofdLock(text, F_WRLCK) && ::stat(textPath.c_str(), &named) == 0;
        const uint64_t offset = static_cast<uint64_t>(named.st_size);
        ok = ok && ::write(index, &offset, sizeof offset) == static_cast<ssize_t>(sizeof offset);
        ok = ok && ::write(text, line, static_cast<size_t>(length)) == length;
        failed |= !ofdLock(text, F_UNLCK) || !ok;
    });
    ::close(text);
    ::close(index);
    if (failed) std::fprintf(stderr, "floor: a call failed\n");
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    const int lines = argc > 2 ? std::atoi(argv[2]) : 200000;
    if (lines <= 0) {
        std::fprintf(stderr, "usage: log_throughput [DIR] [LINES]\n");
        return 1;
    }
    const std::string dir = base + "/log_throughput." + std::to_string(::getpid());
    std::filesystem::create_directories(dir);

    std::printf("lines per run: %d, directory: %s\n", lines, dir.c_str());
    std::printf("%-8s %12s %12s %12s %12s %8s %8s %8s\n", "threads", "Log::log", "floor", "spdlog flush",
                "spdlog buf", "ratio", "floor/sp", "ours/fl");
    for (int threads : {1, 8}) {
        const double our = ours(dir, threads, lines);
        const double flushed = theirs(dir, threads, lines, true);
        const double buffered = theirs(dir, threads, lines, false);
        const double floor = floorCalls(dir, threads, lines);
        std::printf("%-8d %12.0f %12.0f %12.0f %12.0f %8.2f %8.2f %8.2f\n", threads, our, floor, flushed,
                    buffered, our / flushed, floor / flushed, our / floor);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
