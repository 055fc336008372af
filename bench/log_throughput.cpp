// Lines per second through Log::log into a file stream with its line index, against spdlog's
// basic_file_sink_mt on the same file system, flushed after every line (the guarantee our
// stream gives) and buffered (a reference only). One thread, then eight.
//
//   log_throughput [DIR] [LINES]   (default: $TMPDIR or /tmp, 200000 lines per run)
#include "log/log.h"
#include "log/log_manager.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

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
    std::snprintf(text, sizeof text, "benchmark message %d from thread %d with some payload", i,
                  thread);
    return text;
}

double ours(const std::string& dir, int threads, int lines)
{
    using namespace zanto::log;
    std::filesystem::remove(dir + "/ours.log");
    std::filesystem::remove(dir + "/ours.log.idx");
    LogMan manager(LogManParams(dir + "/"));
    auto* log = new Log(&manager, "bench", DefaultLogParam(),
                        StreamParam(zanto::utils::Url("file:///ours.log"), 0x4F000000, 0,
                                    RotateNone, 0, NEVER_ROTATE, 0, 0, 1));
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
    std::printf("%-8s %14s %14s %14s %10s\n", "threads", "Log::log", "spdlog flush", "spdlog buf",
                "ratio");
    for (int threads : {1, 8}) {
        const double our = ours(dir, threads, lines);
        const double flushed = theirs(dir, threads, lines, true);
        const double buffered = theirs(dir, threads, lines, false);
        std::printf("%-8d %14.0f %14.0f %14.0f %10.2f\n", threads, our, flushed, buffered,
                    our / flushed);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
