#include "core/engine/vpn_driver.h"

#include "core/engine/log_macros.h"

#include <cstdarg>

namespace vpncore {

void VpnDriver::logDbg(const char* fmt, ...)
{
    if (!logDbgEnabled()) return;
    va_list args;
    va_start(args, fmt);
    vlogDbg(fmt, args);
    va_end(args);
}

// The device's own failures would otherwise be lost: they go to the error log as device error 0.
void VpnDriver::logErr(int error, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlogErr(kErrDeviceBase, error, fmt, args);
    va_end(args);
}

void VpnDriver::logErr(int code, int error, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlogErr(kErrDeviceBase + code, error, fmt, args);
    va_end(args);
}

} // namespace vpncore
