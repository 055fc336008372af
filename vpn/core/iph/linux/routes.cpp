// Routes and neighbour (ARP) entries over rtnetlink. Only IPv4 unicast routes of the main table
// are listed and changed: the local and broadcast tables hold the kernel's own host routes,
// which callers must never see as routes of the machine.
#include "core/iph/iph.h"
#include "core/iph/linux/ipv4.h"
#include "core/iph/linux/netlink_session.h"

// glibc's net/if.h first: it makes the kernel's linux/if.h (through libnl) skip its copies.
#include <net/if.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <memory>

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/msg.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>

namespace iph {
namespace {

struct CacheFree {
    void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};
using CachePtr = std::unique_ptr<nl_cache, CacheFree>;

// The first 4 bytes of an IPv4 netlink address, 0 for an absent or empty one (a default route).
std::uint32_t ipv4Of(nl_addr* address)
{
    std::uint32_t value = 0;
    if (address != nullptr && nl_addr_get_family(address) == AF_INET && nl_addr_get_len(address) >= 4)
        std::memcpy(&value, nl_addr_get_binary_addr(address), 4);
    return value;
}

// A route request for dst/prefix in the main table: RTM_NEWROUTE or RTM_DELROUTE.
nl_msg* routeMessage(int type, int flags, std::uint32_t network, int prefix, unsigned char scope,
                     unsigned char protocol, unsigned char routeType)
{
    nl_msg* message = nlmsg_alloc_simple(type, flags);
    if (message == nullptr) return nullptr;
    rtmsg header{};
    header.rtm_family = AF_INET;
    header.rtm_dst_len = static_cast<unsigned char>(prefix);
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = protocol;
    header.rtm_scope = scope;
    header.rtm_type = routeType;
    if (nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO) < 0 ||
        nla_put_u32(message, RTA_TABLE, RT_TABLE_MAIN) < 0 ||
        (prefix > 0 && nla_put(message, RTA_DST, 4, &network) < 0)) {
        nlmsg_free(message);
        return nullptr;
    }
    return message;
}

bool isEthernetLike(unsigned int arpType)
{
    return arpType == ARPHRD_ETHER || arpType == ARPHRD_EETHER || arpType == ARPHRD_IEEE802;
}

} // namespace

int rtList(std::vector<RtEntry>& entries, unsigned flags)
{
    entries.clear();
    nl::NetlinkSession session;
    if (!session.ok()) return kNoSocket;
    nl_cache* raw = nullptr;
    int result = rtnl_route_alloc_cache(session.sock(), AF_INET, 0, &raw);
    if (result < 0) {
        int error = nl::errnoOfNlError(result);
        return ipv4::failWith(error, error == ENOMEM ? kNoMemory : kSyscallFailed);
    }
    CachePtr cache(raw);

    std::uint32_t loopback = 0;
    const bool skipLoopback = (flags & kSkipLoopback) && loopbackIfIndex(loopback) == kOk;

    for (nl_object* object = nl_cache_get_first(cache.get()); object != nullptr;
         object = nl_cache_get_next(object)) {
        auto* route = reinterpret_cast<rtnl_route*>(object);
        if (rtnl_route_get_family(route) != AF_INET || rtnl_route_get_table(route) != RT_TABLE_MAIN ||
            rtnl_route_get_type(route) != RTN_UNICAST)
            continue;
        // A route without a next hop (one that uses a nexthop object) has no interface to report.
        rtnl_nexthop* hop = rtnl_route_get_nnexthops(route) > 0 ? rtnl_route_nexthop_n(route, 0) : nullptr;
        if (hop == nullptr) continue;
        const std::uint32_t ifIndex = static_cast<std::uint32_t>(rtnl_route_nh_get_ifindex(hop));
        if (skipLoopback && ifIndex == loopback) continue;

        nl_addr* dst = rtnl_route_get_dst(route);
        const unsigned prefix = dst != nullptr ? nl_addr_get_prefixlen(dst) : 0;
        const std::uint32_t network = ipv4Of(dst);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&network);
        if ((flags & kSkipBroadcast) && (bytes[3] == 255 || bytes[0] == 224)) continue;

        const std::uint32_t mask = prefix == 0 ? 0 : htonl(~0u << (32 - prefix));
        entries.push_back(RtEntry{network, mask, ipv4Of(rtnl_route_nh_get_gateway(hop)), ifIndex, 0});
    }
    return kOk;
}

int rtAdd(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway, std::uint32_t ifIndex, bool)
{
    const int prefix = ipv4::prefixLength(mask);
    if (prefix < 0) return ipv4::failWith(EINVAL, kSyscallFailed);
    // The kernel refuses a destination with host bits set; the engine's table masks it the same way.
    network &= mask;

    // A gateway that is an interface's own address (the tunnel's address on the adapter) makes
    // the route one to that interface.
    if (gateway != 0) {
        std::vector<IpEntry> addresses;
        if (ipList(addresses) == kOk) {
            for (const IpEntry& entry : addresses) {
                if (entry.address != gateway) continue;
                if (entry.ifIndex != ifIndex) return ipv4::failWith(EADDRINUSE, kNoInterface);
                gateway = 0;
                break;
            }
        }
    }
    char name[IF_NAMESIZE];
    if (if_indextoname(ifIndex, name) == nullptr) return kNoInterface;

    nl::NetlinkSession session;
    if (!session.ok()) return kNoSocket;
    nl_msg* message =
        routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, network, prefix,
                     gateway != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK, RTPROT_STATIC, RTN_UNICAST);
    if (message == nullptr || nla_put_u32(message, RTA_OIF, ifIndex) < 0 ||
        (gateway != 0 && nla_put(message, RTA_GATEWAY, 4, &gateway) < 0)) {
        nlmsg_free(message);
        return ipv4::failWith(ENOMEM, kNoMemory);
    }
    return session.request(message) == 0 ? kOk : kSyscallFailed;
}

int rtDelete(std::uint32_t network, std::uint32_t mask, std::uint32_t, std::uint32_t, bool, bool)
{
    const int prefix = ipv4::prefixLength(mask);
    if (prefix < 0) return ipv4::failWith(EINVAL, kSyscallFailed);
    network &= mask;

    nl::NetlinkSession session;
    if (!session.ok()) return kNoSocket;
    // Scope "nowhere", protocol and type unset: the kernel deletes the first route of that
    // destination whatever its gateway, as the route's destination alone names it.
    nl_msg* message =
        routeMessage(RTM_DELROUTE, 0, network, prefix, RT_SCOPE_NOWHERE, RTPROT_UNSPEC, RTN_UNSPEC);
    if (message == nullptr) return ipv4::failWith(ENOMEM, kNoMemory);
    int error = session.request(message);
    if (error == 0 || error == ESRCH) return kOk; // a route that is gone is deleted
    return kSyscallFailed;
}

int arpDelete(std::uint32_t, std::uint32_t address)
{
    nl::NetlinkSession session;
    if (!session.ok()) return kNoSocket;
    nl_cache* raw = nullptr;
    int result = rtnl_neigh_alloc_cache(session.sock(), &raw);
    if (result < 0) return ipv4::failWith(nl::errnoOfNlError(result), kSyscallFailed);
    CachePtr cache(raw);

    // Only resolved or resolving neighbours of Ethernet-like interfaces are ARP entries; a host
    // reached through a gateway has none.
    bool deleted = false;
    for (nl_object* object = nl_cache_get_first(cache.get()); object != nullptr;
         object = nl_cache_get_next(object)) {
        auto* neighbour = reinterpret_cast<rtnl_neigh*>(object);
        if (rtnl_neigh_get_family(neighbour) != AF_INET || ipv4Of(rtnl_neigh_get_dst(neighbour)) != address ||
            (rtnl_neigh_get_state(neighbour) & NUD_NOARP))
            continue;
        const int ifIndex = rtnl_neigh_get_ifindex(neighbour);
        rtnl_link* link = nullptr;
        if (rtnl_link_get_kernel(session.sock(), ifIndex, nullptr, &link) < 0) continue;
        const bool ethernet = isEthernetLike(rtnl_link_get_arptype(link));
        rtnl_link_put(link);
        if (!ethernet) continue;

        nl_msg* message = nlmsg_alloc_simple(RTM_DELNEIGH, 0);
        ndmsg header{};
        header.ndm_family = AF_INET;
        header.ndm_ifindex = ifIndex;
        if (message == nullptr || nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO) < 0 ||
            nla_put(message, NDA_DST, 4, &address) < 0) {
            nlmsg_free(message);
            return ipv4::failWith(ENOMEM, kNoMemory);
        }
        if (session.request(message) != 0) return kSyscallFailed;
        deleted = true;
    }
    return deleted ? kOk : ipv4::failWith(ENOENT, kSyscallFailed);
}

} // namespace iph
