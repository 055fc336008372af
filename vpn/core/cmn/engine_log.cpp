#include "core/cmn/engine_log.h"

namespace vpncore {
namespace {

// The sink in place until the host installs one: silent, and it says so, so that no
// debug line is even assembled.
class SilentSink : public cmn::LogCallback {
public:
    bool dbgEnabled() const override { return false; }
};

// Never destroyed, so that a thread still logging while the process exits finds a sink.
boost::shared_ptr<cmn::LogCallback>& sinkSlot()
{
    static auto* sink = new boost::shared_ptr<cmn::LogCallback>(new SilentSink);
    return *sink;
}

} // namespace

void setLogCallback(const boost::shared_ptr<cmn::LogCallback>& sink)
{
    if (sink)
        sinkSlot() = sink;
    else
        sinkSlot().reset(new SilentSink);
}

cmn::LogCallback& logSink()
{
    return *sinkSlot();
}

void logDbg(const char* fmt, ...)
{
    cmn::LogCallback& sink = logSink();
    if (!sink.dbgEnabled()) return;
    va_list args;
    va_start(args, fmt);
    sink.vlog(cmn::LogCallback::kLevelDebug, 0, fmt, args);
    va_end(args);
}

void vlogDbg(const char* fmt, va_list args)
{
    cmn::LogCallback& sink = logSink();
    if (sink.dbgEnabled()) sink.vlog(cmn::LogCallback::kLevelDebug, 0, fmt, args);
}

void logWarn(int code, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    logSink().vlog(cmn::LogCallback::kLevelWarning, code, fmt, args);
    va_end(args);
}

void logErr(int code, int sysError, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlogErr(code, sysError, fmt, args);
    va_end(args);
}

void vlogErr(int, int sysError, const char* fmt, va_list args)
{
    logSink().vlog(cmn::LogCallback::kLevelError, sysError, fmt, args);
}

} // namespace vpncore
