// The pair of logs every program of the client writes: "debug", whose lines name the part of
// the program they come from (twelve events, all on), and "error", whose lines name a module.
// Both are rotated files in one directory. A process has one Logs object; the two logs are
// reached through the process-wide pointers below, null until logsInit creates them.
//
// Lines written for a local user's call (CallerScope) are bounded per user and per log
// (CallerLineBudget), so that no user's calls rotate root's history out of a log; what is held
// back is counted and reported by the housekeeping (timer).
#pragma once

#include "log/log.h"
#include "log/log_manager.h"
#include "tunnelsvc/src/logs/caller_line_budget.h"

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
    // Reports what is still held back, deletes both logs, writes what is still buffered and
    // closes the manager.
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

    // The housekeeping, about once a second: a line for each caller's held-back count that is
    // due, then the manager's (held-back repetitions, rotation by time).
    void timer();

    // Empty until opening a log fails.
    const char* errorText() const { return error; }
    zanto::log::LogMan& manager() { return logManager; }

private:
    void deleteLogs();
    // Whether a line of the calling thread's caller may go to the log of that budget.
    static bool admitted(CallerLineBudget& budget, size_t messageBytes);
    // The lines of the held-back counts that are due; with everything, of every count.
    void reportHeldBack(bool everything);

    zanto::log::LogMan logManager;
    char error[1024] = {};
    CallerLineBudget debugBudget;
    CallerLineBudget errorBudget;
};

} // namespace vpncmgr
