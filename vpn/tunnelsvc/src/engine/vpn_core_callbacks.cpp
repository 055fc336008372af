/*
 * Routes the tunnel engine's log lines into the service's debug and error logs, each charged to a
 * caller scope. A process-wide flag, read once from the environment, decides whether the two
 * packet threads' debug lines pass. Each thread's kind is looked up once from its system name and
 * kept per thread. All variadic entry points funnel into the four-argument vlog.
 */
#include "tunnelsvc/src/engine/vpn_core_callbacks.h"

#include "tunnelsvc/src/engine/log_events.h"
#include "tunnelsvc/src/logs/caller_scope.h"
#include "tunnelsvc/src/logs/logs.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The service's environment setting ZT_PACKET_TRACE=1 turns tracing on from the start.
constexpr const char* kPacketTraceSetting = "ZT_PACKET_TRACE";

std::atomic<bool>& packetTracingOn()
{
    // Set once, at first use: a later change to the environment has no effect, and only the exact
    // value "1" turns tracing on ("yes" leaves it off).
    static std::atomic<bool> on{[] {
        const char* value = std::getenv(kPacketTraceSetting);
        return value != nullptr && std::strcmp(value, "1") == 0;
    }()};
    return on;
}

// The names the engine gives its packet threads, as the system keeps them (15 characters).
constexpr const char* kPacketThreadNames[] = {"vpncore::reader", "vpncore::receiver"};
// Linux keeps a thread name of at most 15 characters, so "vpncore::receiver" is stored as
// "vpncore::receive"; comparing 15 characters still matches it.
constexpr std::size_t kOsNameLength = 15;

enum class ThreadKind { Unknown, Packet, Other };

ThreadKind classifyCallingThread()
{
    char name[16] = {};
    // A thread whose name cannot be read counts as a non-packet thread, so its debug lines keep
    // passing.
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return ThreadKind::Other;
    for (const char* packetName : kPacketThreadNames)
        if (std::strncmp(name, packetName, kOsNameLength) == 0) return ThreadKind::Packet;
    return ThreadKind::Other;
}

} // namespace

void setPacketTracing(bool on)
{
    packetTracingOn().store(on, std::memory_order_relaxed);
}

bool packetTracing()
{
    return packetTracingOn().load(std::memory_order_relaxed);
}

bool VpnCoreCallbacks::onPacketThread()
{
    // A thread's name is set once when it starts: looked up at its first line only.
    thread_local ThreadKind kind = ThreadKind::Unknown;
    if (kind == ThreadKind::Unknown) kind = classifyCallingThread();
    return kind == ThreadKind::Packet;
}

bool VpnCoreCallbacks::dbgEnabled() const
{
    return packetTracing() || !onPacketThread();
}

void VpnCoreCallbacks::log(int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlog(level, fmt, args);
    va_end(args);
}

void VpnCoreCallbacks::vlog(int level, const char* fmt, va_list args)
{
    vlog(level, 0, fmt, args);
}

void VpnCoreCallbacks::vlog(int level, int, const char* fmt, va_list args)
{
    if (logs_ == nullptr) return;
    // A thread outside every scope has its lines charged to the attempt's caller, when one is
    // given.
    const int64_t current = vpncmgr::CallerScope::current();
    const vpncmgr::CallerScope scope(current == vpncmgr::CallerScope::kNoCaller && attemptCaller_ != nullptr
                                         ? attemptCaller_->load(std::memory_order_relaxed)
                                         : current);
    if ((level & kLevelDebug) && dbgEnabled()) {
        // Each write formats from its own copy, because formatting consumes the list; with bits 4
        // and 2 both set, the line is written twice.
        va_list copy;
        va_copy(copy, args);
        logs_->log_debug_v(engine_events::kVpnCore, fmt, copy);
        va_end(copy);
    }
    if (level & kLevelWarning) {
        va_list copy;
        va_copy(copy, args);
        logs_->log_debug_v(engine_events::kVpnCore, fmt, copy);
        va_end(copy);
    }
    if (level & kLevelError) {
        va_list copy;
        va_copy(copy, args);
        logs_->log_error_v("vpncore", fmt, copy);
        va_end(copy);
    }
}

void VpnCoreCallbacks::vlogTime(int level, time_t, int value, const char* fmt, va_list args)
{
    vlog(level, value, fmt, args);
}
