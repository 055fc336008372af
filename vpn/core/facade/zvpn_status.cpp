// The status texts of the old interface, including the numbers this engine never returns.
#include "core/facade/zvpn.h"

#include "core/cmn/engine_log.h"

#include <algorithm>
#include <cstring>

namespace {

// Looks up the fixed text of a status number. Numbers without a case fall to "Unknown error",
// including 0 and 99 (success and engine failure) and 27 to 29. The texts are string literals with
// static storage, so the pointer stays valid after the call.
const char* statusText(int status)
{
    switch (status) {
    case 1:
        return "Unable to read VPN driver configuration from registry - unable to open registry.";
    case 2:
        return "Unable to read VPN driver configuration from registry - call to RegEnumKeyEx() failed.";
    case 3:
        return "VPN driver is not properly installed.";
    case 4:
        return "Unable to detect Windows version.";
    case 5:
        return "This Windows version is not supported.";
    case 6:
        return "Out of memory.";
    case 7:
        return "Unable to create synchronization event.";
    case 8:
        return "Unable to create named event";
    case 9:
        return "Unable to open VPN driver. Call to CreateDosDeviceName() failed.";
    case 10:
        return "Unable to open VPN driver. Driver probably disabled.";
    case 11:
        return "Unable to open VPN driver. Unable to register event";
    case 12:
        return "API already opened.";
    case 13:
        return "API closed.";
    case 14:
        return "Operation timeout";
    case 15:
        return "Invalid parameters passed to the function.";
    case 16:
        return "Driver call failed.";
    case 17:
        return "Item already exists.";
    case 18:
        return "VPN connection not found.";
    case 19:
        return "Invalid network (routing).";
    case 20:
        return "Invalid network mask (routing).";
    case 21:
        return "Route not found.";
    case 22:
        return "Unable to get routing table size.";
    case 23:
        return "Unable to get routing table.";
    case 24:
        return "Unable to allocate memory for routing table.";
    case 25:
        return "Unable to detect network.";
    case 26:
        return "Buffer too small.";
    case 30:
        return "Incorrect VPN driver version.";
    default:
        return "Unknown error";
    }
}

} // namespace

// Copies the status text into the caller's buffer, cutting it to fit, and gives back the same
// pointer so the call can be used inline.
char* ZVpnStatusString(int status, char* buffer, std::size_t length)
{
    vpncore::logDbg("oldapi: ZVpnStatusString()");
    if (buffer == nullptr || length == 0) return buffer; // no room even for the terminator
    const char* text = statusText(status);
    // length is at least 1 here, so length - 1 cannot wrap. For example, status 13 with length 5
    // gives min(11, 4) = 4, and the buffer holds "API ".
    const std::size_t copied = std::min(std::strlen(text), length - 1);
    std::memcpy(buffer, text, copied);
    // The terminator goes right after the copied characters, whether or not the text was cut. This
    // holds even when copied is 0.
    buffer[copied] = '\0';
    return buffer;
}
