// The logging interface that library code writes through and the host program
// supplies. The base class discards everything, so a component without a real
// sink can be handed a plain CallbackLogging. Components never own the object.
#pragma once

#include <cstdarg>

namespace zanto::utils {

// Level numbers that library code passes (bit sets that the host interprets).
inline constexpr int kLogLevelWarning = 2; // debug log
inline constexpr int kLogLevelDetail = 4;  // progress and detail: debug log
inline constexpr int kLogLevelFailure = 5; // error and debug logs
inline constexpr int kLogLevelError = 6;   // debug log, once for each bit

class CallbackLogging {
public:
    // Components may ask this before building an expensive debug message.
    virtual bool dbgEnabled() const { return true; }
    virtual ~CallbackLogging() = default;

    // level is a set of bits the host interprets (library code: 4 detail, 5 or 6 failure).
    virtual void log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    virtual void vlog(int level, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));
    // flags are passed through to the host; library code passes 0.
    virtual void vlog(int level, int flags, const char* fmt, va_list args)
        __attribute__((format(printf, 4, 0)));

    void log(int level, int flags, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
};

} // namespace zanto::utils
