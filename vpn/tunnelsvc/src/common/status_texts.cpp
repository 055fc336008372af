/*
 * Maps numeric status codes to fixed English texts and hands out two process-wide counters. The
 * table is built once, on the first lookup, and is never changed afterwards. getStatusString
 * reports through its return value whether the code was known, and gives a fallback text when it
 * was not. Each counter accessor returns its own function-local static, so every caller shares one
 * connection counter and one route counter.
 */
#include "status_texts.h"

#include <map>

namespace vpn {

namespace {

// The function-local static is built on the first call, and C++11 makes that construction
// thread-safe. Later calls return the same map, so lookups never copy it.
const std::map<int, const char*>& statusTexts()
{
    static const std::map<int, const char*> texts{
        {10, "Connection established successfully"},
        {104, "Unable to register VPN connection"},
        {105, "Unable to add route"},
        {106, "Call to ZVpnSecretStartSending() failed"},
        {107, "Call to ZVpnSecretStopSending() failed"},
        {120, "SSL error"},
        {127, "SSL certificate fingerprint error"},
        {137, "Protocol version of the VPN client is too low"},
        {138, "Protocol version of the VPN server is too low"},
        {139, "Unable to negotiate VPN protocol version"},
        {140, "Operation aborted"},
        {142, "Connection closed by a remote peer"},
        {144, "The response received is not 'OK'"},
        {145, "Operation timeout"},
        {146, "An unexpected network error. Try to reconnect."},
        {149, "Incorrect length of the message"},
        {152, "Invalid order of the old cipher"},
        {154, "The VPN server refused the connection (reason 154)"},
        {155, "The VPN server refused the connection (reason 155)"},
        {156, "The VPN server refused the connection"},
        {161, "Authentication failed"},
        {165, "The VPN server is not responding"},
        {166, "Connection refused by server"},
        {167, "Unable to establish data tunnel (UDP traffic is probably blocked)"},
        {191, "Unable to resolve server name"},
        {192, "Call to socket() failed"},
        {193, "Unable to connect to VPN server"},
        {194, "The message buffer is too small"},
        {199, "Connection to peer with specified certificate was denied"},
        {215, "Out of memory"},
        {226, "Connection from your IP address already exists on the VPN server"},
        {255, "Unknown error"},
    };
    return texts;
}

} // namespace

// An unknown code sets the text to "Unknown error" and returns false. Code 255 has the same text
// but returns true, so callers must use the return value, not the text, to tell the two apart.
bool getStatusString(std::string& text, int code)
{
    const auto& texts = statusTexts();
    const auto found = texts.find(code);
    if (found == texts.end()) {
        text = "Unknown error";
        return false;
    }
    text = found->second;
    return true;
}

// The counter is created on the first call and lives for the rest of the process. It is a separate
// object from the route counter.
SeqId& g_vpnConnectionSeqId()
{
    static SeqId counter;
    return counter;
}

// This is the route counterpart of the connection counter, a distinct static object, so advancing
// one never affects the other.
SeqId& g_vpnRouteSeqId()
{
    static SeqId counter;
    return counter;
}

} // namespace vpn
