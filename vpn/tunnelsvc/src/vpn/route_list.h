// vpn::RouteList: the routes a VPN server announced for one connection, each with its state in
// the tunnel engine's routing table, kept current by mark-and-sweep maintenance cycles
// (maintenanceStart, touch..., maintenanceDone). One per protocol client. Also answers route
// queries. vpn::InternetConnectivity is the process-wide set of interfaces that count as
// Internet links when the system's local routes are imported.
#pragma once

#include "common/rv_mutex.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace vpn {

struct RtNetworkWithMask {
    std::uint32_t network = 0; // network order
    std::uint32_t mask = 0;    // network order
    bool touched = false;      // seen in the current maintenance cycle
    bool permanent = false;    // survives every cycle until clear()
    bool system = false;       // announced by the server and mirrored as a system route
    bool added = false;        // the engine accepted it
    bool sent = false;         // written by generateMessageRoutes since the last start
    long long seqId = 0;
};

// Orders by network, then mask, each as the 32-bit value of its network-order bytes.
struct LtRtNetworkWithMask {
    bool operator()(const std::shared_ptr<RtNetworkWithMask>& a,
                    const std::shared_ptr<RtNetworkWithMask>& b) const
    {
        if (a->network != b->network) return a->network < b->network;
        return a->mask < b->mask;
    }
};

enum RouteMatchType {
    RouteMatchExact = 0,
    RouteMatchSubnet = 1,   // also entries inside the queried network
    RouteMatchSupernet = 2, // also entries that contain it
};

class RouteList {
public:
    RouteList();
    virtual ~RouteList();
    RouteList(const RouteList&) = delete;
    RouteList& operator=(const RouteList&) = delete;

    virtual void logDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual void logErr(int unused, int code, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

    void setLogPrefix(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Route parameters of new entries (network order), set before the first cycle.
    void setRouteParameters(std::uint32_t peerAddress, std::uint16_t peerPort, std::uint32_t gateway);
    void setDriverRoutes(bool mirror);
    void setExtraLink(std::uint32_t ifIndex);

    void maintenanceStart();
    int touch(std::uint32_t network, std::uint32_t mask, bool permanent, bool system);
    void maintenanceDone();
    // Touches every entry of this list into target (not permanent, the given system flag).
    void touch(RouteList* target, bool system);
    // Imports the local interfaces' routes: 0, 215 or 255.
    int touchSystemRoutes();
    void untouchAll();
    void deleteAllUntouched(); // the caller holds the writer lock
    void clear();

    void generateMessageRoutesStart();
    // Writes unsent entries at message + 2 + 8 x n, up to count (capacity on entry, written on
    // return); 3 when entries are left, else 0.
    int generateMessageRoutes(std::uint8_t* message, std::uint8_t* count);

    bool networkIsBehindTunnel(std::uint32_t network, std::uint32_t mask, int matchType) const;
    bool findBestRoute(std::uint32_t address, std::uint32_t* network, std::uint32_t* mask) const;

    // For tests and status: a copy of the entries in set order.
    std::vector<RtNetworkWithMask> entries() const;

private:
    using Entries = std::set<std::shared_ptr<RtNetworkWithMask>, LtRtNetworkWithMask>;

    mutable RVRwMutex lock_;
    Entries entries_;
    bool driverRoutes_ = true;
    std::uint32_t peerAddress_ = 0;
    std::uint16_t peerPort_ = 0;
    std::uint32_t gateway_ = 0;
    char logPrefix_[256] = {};
    std::uint32_t extraLink_ = 0;
};

class InternetConnectivity {
public:
    static InternetConnectivity* getInstance();
    void getInternetLinks(std::set<std::uint32_t>& links) const;

private:
    mutable RVRwMutex lock_;
    std::set<std::uint32_t> links_;
};

} // namespace vpn
