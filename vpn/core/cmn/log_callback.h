// The tunnel engine's log sink interface. The host (the VPN client service) derives from it,
// overrides the four-argument vlog and installs its sink with vpncore::setLogCallback; every
// other entry point funnels into that one operation.
#pragma once

#include <cstdarg>
#include <ctime>

#include "utils/base/callback_logging.h"

namespace cmn {

class LogCallback : public zanto::utils::CallbackLogging {
public:
    // Level bits of the engine's lines.
    static constexpr int kLevelError = 1;
    static constexpr int kLevelWarning = 2;
    static constexpr int kLevelDebug = 4;

    ~LogCallback() override = default;

    using zanto::utils::CallbackLogging::log;

    // Forwards to the four-argument vlog with value 0.
    void vlog(int level, const char* fmt, va_list args) override __attribute__((format(printf, 3, 0)));
    // The operation a host overrides; value is the system error for errors, the code for
    // warnings and 0 for debug lines. Does nothing here.
    void vlog(int level, int value, const char* fmt, va_list args) override
        __attribute__((format(printf, 4, 0)));
    // Forwards to the four-argument vlog; the time is not used.
    virtual void vlogTime(int level, time_t time, int value, const char* fmt, va_list args)
        __attribute__((format(printf, 5, 0)));
};

} // namespace cmn
