// Keeps lines that outside datagrams can cause from flooding the log. Each kind of line (one
// LogRateLimit, usually a static at the call site) is written at most once per second on the
// engine clock; the next line written carries how many were held back, so the counts add up.
// Lines about the engine's own state (configuration, adapter, sockets) do not go through it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/cmn/engine_log.h"

namespace vpncore {

class LogRateLimit {
public:
    static constexpr std::uint64_t kIntervalMs = 1000;

    constexpr LogRateLimit() = default;
    LogRateLimit(const LogRateLimit&) = delete;
    LogRateLimit& operator=(const LogRateLimit&) = delete;

    // True when a line may be written at now (engine clock, ms); suppressed then receives the
    // lines held back since the last one written. False counts the line as held back.
    bool admit(std::uint64_t now, std::uint32_t& suppressed);

private:
    std::atomic<std::uint64_t> nextAllowed_{0};
    std::atomic<std::uint32_t> suppressed_{0};
};

// logErr and logDbg through a limit; a line after held-back ones ends with
// " (N more suppressed)". Debug lines cost nothing while the sink does not want them.
void logErrLimited(LogRateLimit& limit, int code, int sysError, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void logDbgLimited(LogRateLimit& limit, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace vpncore

// One limit per call site.
#define LOG_ERR_LIMITED(code, sysError, ...)                                                                 \
    do {                                                                                                     \
        static ::vpncore::LogRateLimit lineLimit_;                                                           \
        ::vpncore::logErrLimited(lineLimit_, code, sysError, __VA_ARGS__);                                   \
    } while (0)

#define LOG_DBG_LIMITED(...)                                                                                 \
    do {                                                                                                     \
        if (::vpncore::logDbgEnabled()) {                                                                    \
            static ::vpncore::LogRateLimit lineLimit_;                                                       \
            ::vpncore::logDbgLimited(lineLimit_, __VA_ARGS__);                                               \
        }                                                                                                    \
    } while (0)
