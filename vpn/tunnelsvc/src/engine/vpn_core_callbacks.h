// VpnCoreCallbacks: the tunnel engine's log sink in the service. Engine lines go to the service's
// debug log under the event vpnCore and, for errors, to the error log under the module "vpncore".
//
// The engine's adapter reader and UDP receiver threads write a debug line per frame and per
// datagram; at packet rate that fills the debug log and slows the tunnel. Debug lines of those
// two threads therefore pass only while packet tracing is on (off by default); debug lines of
// every other thread always pass.
#pragma once

#include "core/cmn/log_callback.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>

namespace vpncmgr {
class Logs;
}

// The service's packet-tracing setting: off unless the environment holds ZT_PACKET_TRACE=1 or
// the service turns it on.
void setPacketTracing(bool on);
bool packetTracing();

class VpnCoreCallbacks : public cmn::LogCallback {
public:
    // attemptCaller (when not null): whose request the connection is (CallerScope), the charge
    // of the lines of threads outside every scope.
    explicit VpnCoreCallbacks(vpncmgr::Logs* logs, const std::atomic<std::int64_t>* attemptCaller = nullptr)
        : logs_(logs), attemptCaller_(attemptCaller)
    {
    }
    ~VpnCoreCallbacks() override = default;

    // False only on the engine's packet threads while packet tracing is off, so that the engine
    // does not even format their per-frame lines.
    bool dbgEnabled() const override;

    using cmn::LogCallback::log;
    void log(int level, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void vlog(int level, const char* fmt, va_list args) override __attribute__((format(printf, 3, 0)));
    // Bit 4: a debug line under vpnCore; bit 2: another one; bit 1: an error line of "vpncore".
    // Each set bit writes the line once; the value is not used.
    void vlog(int level, int value, const char* fmt, va_list args) override
        __attribute__((format(printf, 4, 0)));
    // The time is dropped.
    void vlogTime(int level, time_t time, int value, const char* fmt, va_list args) override
        __attribute__((format(printf, 5, 0)));

    // Whether the calling thread is one of the engine's packet threads (reader, receiver).
    static bool onPacketThread();

private:
    vpncmgr::Logs* logs_;
    const std::atomic<std::int64_t>* attemptCaller_;
};
