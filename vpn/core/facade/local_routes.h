// Questions about the machine's own IPv4 routing table that the facade passes on to the
// service: the route an address takes, whether a route exists, which networks the local
// interfaces reach, and which private network a VPN can use without clashing with them.
// Free functions without state; each reads the routes through iph::rtList when not given them.
#pragma once

#include "core/iph/iph.h"

#include <cstdint>
#include <set>
#include <vector>

namespace vpncore {

// Which routes networkIsLocal accepts beside the exact network and mask.
enum MatchType : unsigned {
    kMatchInside = 1,   // a route inside the given network (longer mask)
    kMatchContains = 2, // a route that contains the given network (shorter mask)
};

// Candidate bases of a VPN network, in order: 10.189.0.0, 10.253.0.0, 172.26.0.0, 172.27.0.0.
extern const std::uint32_t VpnNetworks[4];

// Masks are compared as stored: the four network-order bytes read as a little-endian number,
// which orders contiguous masks by prefix length.
std::uint32_t maskOrder(std::uint32_t mask);

bool findExactRoute(std::uint32_t network, std::uint32_t mask, iph::RtEntry& route);
// The longest-prefix route of the address, leaving out a route equal to skip (may be null);
// between equal masks the first in the system's order.
bool findBestRoute(std::uint32_t address, iph::RtEntry& route, const iph::RtEntry* skip);
// The first mask is shorter.
bool routesSortByMaskAsc(const iph::RtEntry& a, const iph::RtEntry& b);
// The first mask is shorter and the second network lies inside the first.
bool routeIsSubnet(iph::RtEntry a, iph::RtEntry b);
// The networks reachable through local interfaces other than those given and those that carry
// a default route, with no network listed inside another.
bool getLocalRoutes(std::vector<iph::RtEntry>& routes, const std::set<std::uint32_t>& skipInterfaces);
// The first route (other than through skipInterface) that equals or, as match allows, lies
// inside or contains the network; copied to route.
bool networkIsLocal(const std::vector<iph::RtEntry>& routes, std::uint32_t network, std::uint32_t mask,
                    std::uint32_t skipInterface, unsigned match, iph::RtEntry& route);
bool networkIsLocal(std::uint32_t network, std::uint32_t mask, std::uint32_t skipInterface, unsigned match,
                    iph::RtEntry& route);
// A free /24 inside one of the candidate bases, starting at a random one.
bool detectNonLocalNetwork(std::uint32_t& network, std::uint32_t& mask, std::uint32_t skipInterface,
                           const std::uint32_t* candidates, std::uint8_t count);
// Network 0: a free network chosen from VpnNetworks. Otherwise: whether the given network
// clashes with no local route (the clashing route is copied out); true when the routes cannot
// be read.
bool detectNetworkAndMask(std::uint32_t& network, std::uint32_t& mask, std::uint32_t skipInterface,
                          iph::RtEntry& route);

} // namespace vpncore
