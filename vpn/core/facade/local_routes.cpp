/*
 * Answers questions about the IPv4 routing table for the facade, with addresses and masks kept in
 * network byte order. Each public function reads the table through iph::rtList, or takes it from
 * the caller, and scans it; nothing is kept between calls. Every longer-or-shorter mask comparison
 * goes through maskOrder, which turns a stored mask into a number that grows with prefix length.
 * detectNetworkAndMask either checks a given network with networkIsLocal or passes network 0 to
 * detectNonLocalNetwork, which reads the table once and probes /24 candidates against it.
 */
#include "core/facade/local_routes.h"

#include <openssl/rand.h>

#include <algorithm>
#include <bit>

namespace vpncore {
namespace {

// Every reader but getLocalRoutes leaves out broadcast and 224.x destinations.
constexpr unsigned kReadFlags = iph::kSkipBroadcast;
constexpr unsigned kLocalRoutesFlags = iph::kSkipBroadcast | iph::kSkipLoopback;
// All 32 bits set reads the same in either byte order, so this needs no quad.
constexpr std::uint32_t kHostMask = 0xffffffffu;

bool readRoutes(std::vector<iph::RtEntry>& routes, unsigned flags)
{
    return iph::rtList(routes, flags) == iph::kOk;
}

bool sameRoute(const iph::RtEntry& a, const iph::RtEntry& b)
{
    return a.network == b.network && a.mask == b.mask && a.gateway == b.gateway && a.ifIndex == b.ifIndex;
}

// The address with its third byte (in network order) replaced.
std::uint32_t withThirdByte(std::uint32_t base, unsigned value)
{
    auto* bytes = reinterpret_cast<unsigned char*>(&base);
    bytes[2] = static_cast<unsigned char>(value);
    return base;
}

// The network-order value of a.b.c.d.
constexpr std::uint32_t quad(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    // The bytes land in memory as a, b, c, d; quad(10, 189, 0, 0) is 0x0000bd0a on a little-endian
    // host.
    if constexpr (std::endian::native == std::endian::little)
        return a | b << 8 | c << 16 | d << 24;
    else
        return a << 24 | b << 16 | c << 8 | d;
}

} // namespace

constinit const std::uint32_t VpnNetworks[4] = {quad(10, 189, 0, 0), quad(10, 253, 0, 0), quad(172, 26, 0, 0),
                                                quad(172, 27, 0, 0)};

std::uint32_t maskOrder(std::uint32_t mask)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&mask);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

bool findExactRoute(std::uint32_t network, std::uint32_t mask, iph::RtEntry& route)
{
    std::vector<iph::RtEntry> routes;
    if (!readRoutes(routes, kReadFlags)) return false;
    for (const iph::RtEntry& r : routes) {
        if (r.network == network && r.mask == mask) {
            route = r;
            return true;
        }
    }
    return false;
}

bool findBestRoute(std::uint32_t address, iph::RtEntry& route, const iph::RtEntry* skip)
{
    std::vector<iph::RtEntry> routes;
    if (!readRoutes(routes, kReadFlags)) return false;
    const iph::RtEntry* best = nullptr;
    for (const iph::RtEntry& r : routes) {
        // A default route (network 0, mask 0) matches every address, so it is returned when
        // nothing narrower matches.
        if (r.network != (address & r.mask)) continue;
        if (skip != nullptr && sameRoute(r, *skip)) continue;
        // Strictly greater keeps the earlier of two routes with equal masks.
        if (best == nullptr || maskOrder(r.mask) > maskOrder(best->mask)) best = &r;
    }
    if (best == nullptr) return false;
    route = *best;
    return true;
}

bool routesSortByMaskAsc(const iph::RtEntry& a, const iph::RtEntry& b)
{
    return maskOrder(a.mask) < maskOrder(b.mask);
}

bool routeIsSubnet(iph::RtEntry a, iph::RtEntry b)
{
    return routesSortByMaskAsc(a, b) && ((a.network ^ b.network) & a.mask) == 0;
}

bool getLocalRoutes(std::vector<iph::RtEntry>& out, const std::set<std::uint32_t>& skipInterfaces)
{
    out.clear();
    std::vector<iph::RtEntry> routes;
    if (!readRoutes(routes, kLocalRoutesFlags)) return false;
    std::set<std::uint32_t> skip = skipInterfaces;

    // The stable ascending sort puts mask-0 routes first, so an interface with a default route is
    // excluded before any of its other routes is reached. It also lists a covering network before
    // the ones inside it, and routes with equal masks keep the table's order.
    std::stable_sort(routes.begin(), routes.end(), routesSortByMaskAsc);
    for (const iph::RtEntry& r : routes) {
        if (skip.count(r.ifIndex)) continue;
        if (r.mask == 0) {
            // An interface with a default route reaches everything: none of its routes is local.
            skip.insert(r.ifIndex);
            continue;
        }
        const bool covered = std::any_of(out.begin(), out.end(), [&](const iph::RtEntry& o) {
            // Only a strictly shorter mask covers, so two routes with equal masks are both kept.
            return routesSortByMaskAsc(o, r) && ((r.network ^ o.network) & o.mask) == 0;
        });
        if (!covered) out.push_back(r);
    }
    return true;
}

bool networkIsLocal(const std::vector<iph::RtEntry>& routes, std::uint32_t network, std::uint32_t mask,
                    std::uint32_t skipInterface, unsigned match, iph::RtEntry& route)
{
    // If the loopback index cannot be read, no host route is left out.
    std::set<std::uint32_t> loopback;
    std::uint32_t index = 0;
    if (iph::loopbackIfIndex(index) == iph::kOk) loopback.insert(index);

    for (const iph::RtEntry& r : routes) {
        // Network 0 is the default route, which would otherwise contain every network.
        if (r.network == 0 || r.ifIndex == skipInterface) continue;
        if (r.mask == kHostMask && loopback.count(r.ifIndex)) continue;
        const bool matches = (r.network == network && r.mask == mask) ||
                             ((match & kMatchInside) && maskOrder(r.mask) > maskOrder(mask) &&
                              ((network ^ r.network) & mask) == 0) ||
                             ((match & kMatchContains) && maskOrder(r.mask) < maskOrder(mask) &&
                              ((network ^ r.network) & r.mask) == 0);
        if (matches) {
            route = r;
            return true;
        }
    }
    return false;
}

bool networkIsLocal(std::uint32_t network, std::uint32_t mask, std::uint32_t skipInterface, unsigned match,
                    iph::RtEntry& route)
{
    std::vector<iph::RtEntry> routes;
    if (!readRoutes(routes, kReadFlags)) return false;
    return networkIsLocal(routes, network, mask, skipInterface, match, route);
}

bool detectNonLocalNetwork(std::uint32_t& network, std::uint32_t& mask, std::uint32_t skipInterface,
                           const std::uint32_t* candidates, std::uint8_t count)
{
    std::vector<iph::RtEntry> routes;
    if (!readRoutes(routes, kReadFlags)) return false;
    unsigned char random = 0;
    if (RAND_bytes(&random, 1) != 1) return false;
    if (count == 0) return false;

    const std::uint32_t mask24 = quad(255, 255, 255, 0);
    for (unsigned n = 0; n < count; ++n) {
        const std::uint32_t base = candidates[(random + n) % count];
        for (unsigned i = 0; i < 256; ++i) {
            const std::uint32_t candidate = withThirdByte(base, (i + random + 1) % 256);
            iph::RtEntry clash{};
            // Both match kinds apply: a local route inside the /24, or a wider one containing it,
            // makes the candidate unusable.
            if (!networkIsLocal(routes, candidate, mask24, skipInterface, kMatchInside | kMatchContains,
                                clash)) {
                network = candidate;
                mask = mask24;
                return true;
            }
        }
    }
    return false;
}

bool detectNetworkAndMask(std::uint32_t& network, std::uint32_t& mask, std::uint32_t skipInterface,
                          iph::RtEntry& route)
{
    if (network == 0) return detectNonLocalNetwork(network, mask, skipInterface, VpnNetworks, 4);
    std::vector<iph::RtEntry> routes;
    // An unreadable table accepts the given network instead of failing.
    if (!readRoutes(routes, kReadFlags)) return true;
    // Only kMatchInside is used, so a given network lying inside a wider local route is accepted,
    // while one that equals or contains a local route is not.
    return !networkIsLocal(routes, network, mask, skipInterface, kMatchInside, route);
}

} // namespace vpncore
