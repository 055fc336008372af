/*
 * Turns an engine status and a connection error code into the message a user sees, always passing
 * the English text through uiText for the user-interface lookup. Status 7 has its own message
 * regardless of the code. Only statuses 5 and 6 look the error code up in the table, and any other
 * status, or a code missing from the table, gives the unknown-error text.
 */
#include "client/linux/TunnelPaneCore/error_texts.h"

#include "client/linux/TunnelPaneCore/ui_text.h"

namespace tunnelpane {

namespace {

constexpr const char* kUnknown = "Unknown error";
constexpr const char* kServerRefused = "The VPN server refused the connection";

// One table row: an error code and its English text, which also serves as the key handed to
// uiText.
struct CodeText {
    int32_t code;
    const char* text;
};

// Searched front to back and the first matching code wins; codes 154 and 156 share one text
// through kServerRefused.
constexpr CodeText kTexts[] = {
    {10, "Connection established successfully"},
    {104, "Unable to register VPN connection"},
    {105, "Unable to add route"},
    {106, "Call to ZVpnSecretStartSending() failed"},
    {107, "Call to ZVpnSecretStopSending() failed"},
    {120, "Unable to establish SSL connection"},
    {137, "Protocol version of the VPN client is too low"},
    {138, "Protocol version of the VPN server is too low"},
    {139, "Unable to negotiate VPN protocol version"},
    {140, "Operation aborted"},
    {142, "Connection closed"},
    {144, "Received another response than OK"},
    {145, "Operation timeout"},
    {146, "An unexpected network error. Try to reconnect."},
    {149, "Incorrect length of the message"},
    {152, "Invalid order of the old cipher"},
    {154, kServerRefused},
    {155, "VPN connection limit on server reached"},
    {156, kServerRefused},
    {161, "Authentication failed"},
    {165, "The VPN server is not responding"},
    {166, "Connection refused by server"},
    {167, "Unable to establish data tunnel (UDP traffic is probably blocked)"},
    {191, "Unable to resolve server name"},
    {192, "Call to socket() failed"},
    {193, "Unable to connect to VPN server"},
    {194, "The message buffer is too small"},
    {199, "A problem with VPN server's certificate has occured"},
    {215, "Not enough memory"},
    {226, "Connection from your IP address already exists on the VPN server"},
};

} // namespace

const char* vpnGetErrorDesc(uint32_t engineStatus, int32_t errorCode)
{
    if (engineStatus == 7) return uiText("The Zanto Tarvel VPN Client service is not running");
    // Any status other than 5, 6 or 7 ignores errorCode entirely.
    if (engineStatus != 5 && engineStatus != 6) return uiText(kUnknown);
    // For example, status 5 with code 161 returns uiText("Authentication failed"), while status 5
    // with code 0 matches no row and falls through to the unknown text.
    for (const CodeText& entry : kTexts)
        if (entry.code == errorCode) return uiText(entry.text);
    return uiText(kUnknown);
}

} // namespace tunnelpane
