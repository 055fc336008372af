// Helpers the window classes share: the administrator authorisation, the login items (autostart
// files), whether one of our programs runs, and the splitting of a server text with an optional
// port.
#pragma once

#include <cstdint>
#include <string>

namespace tunnelpane {
class AdminAuthorization;
class BusNames;
} // namespace tunnelpane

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

    // Login items of the programs at these paths. Failures are only logged.
    void addToAutoLaunchedApplications(const std::string& path, bool hide);
    bool addToAutoLaunchedApplicationsSHL(const std::string& path, bool hide);
    // Removes every item of the path.
    void removeFromAutoLaunchedApplications(const std::string& path);
    void removeFromAutoLaunchedApplicationsSHL(const std::string& path);
    // Position of the path's first item, -1 when absent.
    int32_t isAutoLaunchedApplication(const std::string& path);
    int32_t isAutoLaunchedApplication(const std::string& path, bool fallback);
    int32_t isAutoLaunchedApplicationSHL(const std::string& path);

    // Whether the program that owns this session-bus name runs.
    bool isRunning(tunnelpane::BusNames& bus, const std::string& busName);
    // Only logs: the toolkit needs no switch into a multithreaded mode here.
    void startMultithreaded();
};
