// IPv4 addresses of interfaces: listed with getifaddrs, added and removed over rtnetlink.
// An interface's first address is the first one the listing shows for it.
#include "core/iph/iph.h"
#include "core/iph/linux/ipv4.h"
#include "core/iph/linux/netlink_session.h"
#include "core/iph/linux/system_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <netlink/msg.h>

namespace iph {
namespace {

std::uint32_t ipv4Of(const sockaddr* address)
{
    if (address == nullptr || address->sa_family != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
}

// The interface index of a getifaddrs name; an address label ("eth0:1") names its interface.
std::uint32_t indexOfLabel(const char* label)
{
    std::string name(label);
    name = name.substr(0, name.find(':'));
    return if_nametoindex(name.c_str());
}

// The first IPv4 address of the interface; false when it has none.
bool firstAddress(std::uint32_t ifIndex, std::uint32_t& address)
{
    std::vector<IpEntry> entries;
    if (ipList(entries) != kOk) return false;
    for (const IpEntry& entry : entries) {
        if (entry.ifIndex == ifIndex) {
            address = entry.address;
            return true;
        }
    }
    return false;
}

// RTM_NEWADDR or RTM_DELADDR for address/prefix on the interface.
int addressRequest(int type, int flags, std::uint32_t ifIndex, std::uint32_t address, int prefix)
{
    nl::NetlinkSession session;
    if (!session.ok()) return kNoSocket;
    nl_msg* message = nlmsg_alloc_simple(type, flags);
    ifaddrmsg header{};
    header.ifa_family = AF_INET;
    header.ifa_prefixlen = static_cast<unsigned char>(prefix);
    header.ifa_scope = RT_SCOPE_UNIVERSE;
    header.ifa_index = ifIndex;
    // Deletion names the address by IFA_LOCAL alone, so its prefix length need not be known.
    if (message == nullptr || nlmsg_append(message, &header, sizeof header, NLMSG_ALIGNTO) < 0 ||
        nla_put(message, IFA_LOCAL, 4, &address) < 0 ||
        (type == RTM_NEWADDR && nla_put(message, IFA_ADDRESS, 4, &address) < 0)) {
        nlmsg_free(message);
        return ipv4::failWith(ENOMEM, kNoMemory);
    }
    return session.request(message) == 0 ? kOk : kSyscallFailed;
}

} // namespace

int ipList(std::vector<IpEntry>& entries)
{
    entries.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return errno == ENOMEM ? kNoMemory : kSyscallFailed;
    std::uint32_t previous = 0;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
        const std::uint32_t ifIndex = indexOfLabel(item->ifa_name);
        // An address without a netmask gets mask 0, as absent mask bytes are 0.
        entries.push_back(
            IpEntry{ipv4Of(item->ifa_addr), ipv4Of(item->ifa_netmask), ifIndex, ifIndex != previous});
        previous = ifIndex;
    }
    freeifaddrs(list);
    return kOk;
}

int ipAdd(std::uint32_t ifIndex, std::uint32_t address, std::uint32_t mask)
{
    char name[IF_NAMESIZE];
    if (if_indextoname(ifIndex, name) == nullptr) return kNoInterface;
    const int prefix = ipv4::prefixLength(mask);
    if (prefix < 0) return ipv4::failWith(EINVAL, kSyscallFailed);
    // Replace, so that setting an address the interface already has succeeds.
    return addressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, ifIndex, address, prefix);
}

int ipDelete(std::uint32_t ifIndex, std::uint32_t address)
{
    char name[IF_NAMESIZE];
    if (if_indextoname(ifIndex, name) == nullptr) return kNoInterface;
    if (address == 0 && !firstAddress(ifIndex, address)) return ipv4::failWith(EADDRNOTAVAIL, kSyscallFailed);
    return addressRequest(RTM_DELADDR, 0, ifIndex, address, 0);
}

int ipDeletePrimary(std::uint32_t ifIndex)
{
    return ipDelete(ifIndex, 0);
}

int ipSetPrimary(std::uint32_t ifIndex, std::uint32_t address, std::uint32_t mask)
{
    ipDelete(ifIndex, 0); // an interface without an address is fine
    int result = ipAdd(ifIndex, address, mask);
    if (result != kOk) return result;
    return createServiceIpv4Settings(ifIndex, address, mask);
}

// The address on the interface is already visible to every program on Linux; what remains
// is the record of it in the system log.
int createServiceIpv4Settings(std::uint32_t ifIndex, std::uint32_t address, std::uint32_t mask)
{
    char name[IF_NAMESIZE];
    std::string interfaceName;
    if (if_indextoname(ifIndex, name) != nullptr) {
        interfaceName = name;
    } else {
        syslog::line("Cannot convert interface index to name. Trying with default.");
        interfaceName = "vifnet0";
    }
    syslog::labelled("vifnet0Str", interfaceName);
    char addressText[INET_ADDRSTRLEN];
    char maskText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, addressText, sizeof addressText);
    inet_ntop(AF_INET, &mask, maskText, sizeof maskText);
    syslog::labelled("IPv4", std::string(addressText) + " " + maskText + " on " + interfaceName);
    return kOk;
}

} // namespace iph
