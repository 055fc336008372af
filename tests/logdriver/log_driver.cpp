// Test driver of the logging library: one manager, one log with one stream per --url, and the
// messages given on the command line (or standard input, one per line). Exits 0 when done, 2
// when a stream could not be added (after printing "addStream N"), 1 on a bad command line.
//
//   log_driver --root DIR --url URL [--url URL...] [--flags N] [--rotate-count N] [--max-size N] [--time T]
//              [--event NAME] [--app-name S] [--smtp-host URL] [--smtp-from ADDR] [TEXT...]
#include "log/log.h"
#include "log/log_manager.h"
#include "log/log_timer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zanto::log;

struct Options {
    std::string root;
    std::vector<std::string> urls;
    unsigned flags = 0x47000000;
    unsigned rotateCount = 0;
    unsigned long long maxSize = 0;
    long time = 0;
    std::string event;
    std::string appName;
    std::string smtpHost;
    std::string smtpFrom;
    std::vector<std::string> texts;
};

int usage(const std::string& why)
{
    std::cerr << "log_driver: " << why << "\n"
              << "usage: log_driver --root DIR --url URL [--url URL...] [--flags N] [--rotate-count N] "
                 "[--max-size N] [--time T] [--event NAME] [--app-name S] [--smtp-host URL] "
                 "[--smtp-from ADDR] [TEXT...]\n";
    return 1;
}

bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& out)
{
    if (text.empty() || text[0] == '-')
        return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && out <= max;
}

// Fills options; an error text when the command line is bad.
std::string parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            options.texts.push_back(arg);
            continue;
        }
        if (i + 1 >= argc)
            return arg + " needs a value";
        const std::string value = argv[++i];
        unsigned long long number = 0;
        if (arg == "--root") {
            options.root = value;
        } else if (arg == "--url") {
            options.urls.push_back(value);
        } else if (arg == "--event") {
            options.event = value;
        } else if (arg == "--app-name") {
            options.appName = value;
        } else if (arg == "--smtp-host") {
            options.smtpHost = value;
        } else if (arg == "--smtp-from") {
            options.smtpFrom = value;
        } else if (arg == "--flags" && parseNumber(value, 0xFFFFFFFFu, number)) {
            options.flags = static_cast<unsigned>(number);
        } else if (arg == "--rotate-count" && parseNumber(value, 0xFFFFFFFFu, number)) {
            options.rotateCount = static_cast<unsigned>(number);
        } else if (arg == "--max-size" && parseNumber(value, ~0ULL, number)) {
            options.maxSize = number;
        } else if (arg == "--time" && parseNumber(value, 0x7FFFFFFFu, number)) {
            options.time = static_cast<long>(number);
        } else {
            return "bad option or value: " + arg + " " + value;
        }
    }
    if (options.root.empty() || options.urls.empty())
        return "--root and --url are needed";
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    const std::string error = parse(argc, argv, options);
    if (!error.empty())
        return usage(error);

    LogManParams params(options.root);
    params.appName = options.appName;
    LogMan manager(params);
    if (!options.smtpHost.empty())
        manager.setSmtpHost(zanto::utils::Url(options.smtpHost));
    if (!options.smtpFrom.empty())
        manager.setSmtpFrom(options.smtpFrom);

    auto* log = new Log(&manager, "debug", DefaultLogParam());
    manager.setDefaultConfig();
    for (const std::string& url : options.urls) {
        const unsigned added = log->addStream(StreamParam(zanto::utils::Url(url), options.flags,
                                                          options.rotateCount, RotateNone,
                                                          options.maxSize, NEVER_ROTATE, 0, 0, 1));
        if (added != 0) {
            std::printf("addStream %u\n", added);
            delete log;
            return 2;
        }
    }

    // Held-back repetitions are written while the driver waits for its next line.
    auto timer = std::make_unique<LogTimer>(manager);

    unsigned event = Log::noEvent;
    if (!options.event.empty()) {
        event = 1;
        log->registerEvent(EventParam(options.event, options.event, event, 0));
        log->setEvent(event, true, true);
    }
    if (!options.texts.empty()) {
        for (const std::string& text : options.texts)
            log->log(event, options.time, text);
    } else {
        std::string line;
        while (std::getline(std::cin, line))
            log->log(event, options.time, line);
    }
    timer.reset(); // before the log and the manager go
    delete log;
    manager.close();
    return 0;
}
