// The pair of logs every program of the client writes: "debug", whose lines name the part of
// the program they come from (twelve events, all on), and "error", whose lines name a module.
// Both are rotated files in one directory. A process has one Logs object; the two logs are
// reached through the process-wide pointers below, null until logsInit creates them.
#pragma once

#include "log/log.h"
#include "log/log_manager.h"

#include <cstdarg>
#include <string>

namespace vpncmgr {

extern zanto::log::Log* fl_debug;
extern zanto::log::Log* fl_error;

class Logs {
public:
    struct LogEvent {
        unsigned id;
        const char* name;
        const char* description;
        unsigned parent; // 0 = none
    };
    static const LogEvent logEvents[12];

    // Stream flags of both logs: create directories, newline, time stamp, append.
    static constexpr unsigned streamFlags = 0x47000000;

    Logs();
    // Deletes both logs, writes what is still buffered and closes the manager.
    ~Logs();
    Logs(const Logs&) = delete;
    Logs& operator=(const Logs&) = delete;

    // Creates the directory (mode 0700) when missing, opens "debug.log" and "error.log" in it
    // rotated at sizeLimit bytes with one older copy, and registers and enables the events.
    bool logsInit(const std::string& directory, unsigned long long sizeLimit);

    // Lines before logsInit are dropped. Every message, debug or error, is one line of at most
    // 1023 bytes: its arguments carry texts of other programs (user names, servers, hosts), so
    // its control characters are written as escapes (\n, \r, \t, \xHH); a closing line end
    // stays.
    void logdbg(unsigned event, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void log_debug_v(unsigned event, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));
    // A debug line under the event "warning".
    void logwarn(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // An error line "module: message".
    void logerr(const char* module, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void log_error_v(const char* module, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));

    // Empty until opening a log fails.
    const char* errorText() const { return error; }
    zanto::log::LogMan& manager() { return logManager; }

private:
    void deleteLogs();

    zanto::log::LogMan logManager;
    char error[1024] = {};
};

} // namespace vpncmgr
