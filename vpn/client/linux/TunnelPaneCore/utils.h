// Helpers the window classes share: the administrator authorisation and the splitting of a
// server text with an optional port.
#pragma once

#include <string>

namespace tunnelpane {
class AdminAuthorization;
}

class Utils {
public:
    Utils();
    ~Utils();
    Utils(const Utils&) = delete;
    Utils& operator=(const Utils&) = delete;

    // True when the authorisation is in force now; logs "YES" or "NO".
    bool isAuthorized(tunnelpane::AdminAuthorization& view);
    // True at once when authorised; otherwise asks the user and gives the answer.
    bool authorize(tunnelpane::AdminAuthorization& view);

    // Splits "host[:port]": the host trimmed, the port 4090 unless a second part holds a
    // decimal number other than 0 and the two saturated 32-bit values. Nothing for a null text;
    // server and port may be null.
    static void decodeServerAndPort(const char* text, std::string* server, int* port);
};
