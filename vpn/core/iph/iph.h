// The tunnel engine's interface to the system's network configuration: routes, ARP entries,
// interface addresses and name-server settings. Every function returns one of the result
// codes below and never throws; a failed system call leaves errno set. Addresses and masks are
// in network byte order.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace iph {

enum Result : int {
    kOk = 0,
    kNotAvailable = 1,  // not available on this platform
    kNoSocket = 2,      // a socket cannot be created
    kSyscallFailed = 3, // a system call failed (errno tells why) or the answer did not qualify
    kNoInterface = 6,   // no such interface, or the gateway belongs to another interface
    kNoMemory = 7,      // out of memory, or a settings object cannot be created or stored
    kZeroAddress = 8,   // a required address argument is 0
};

struct RtEntry {
    std::uint32_t network;
    std::uint32_t mask;
    std::uint32_t gateway;
    std::uint32_t ifIndex;
    std::uint32_t reserved; // 0 in every entry rtList makes
};

struct IpEntry {
    std::uint32_t address;
    std::uint32_t mask;
    std::uint32_t ifIndex;
    bool firstOfInterface; // the first address of its interface in listing order
};

struct IpAddressWithInterface {
    std::uint32_t address;
    std::int32_t ifIndex; // -1 when the address belongs to no particular interface
};

// rtList flags.
enum RtListFlags : unsigned {
    kSkipBroadcast = 1, // leave out destinations x.x.x.255 and 224.x.x.x
    kSkipLoopback = 2,  // leave out routes through a loopback interface
};

// Routes.
// A gateway that is an address of an interface makes the route one to that interface, which
// must be ifIndex. flag is not used.
int rtAdd(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway, std::uint32_t ifIndex,
          bool flag = false);
// Deleting a route that does not exist succeeds. Only network and mask are used.
int rtDelete(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway, std::uint32_t ifIndex,
             bool flag = false, bool force = false);
int rtList(std::vector<RtEntry>& entries, unsigned flags);
// Deletes the neighbour entry of a directly reachable address.
int arpDelete(std::uint32_t ifIndex, std::uint32_t address);

// Interface addresses.
int ipList(std::vector<IpEntry>& entries);
int ipAdd(std::uint32_t ifIndex, std::uint32_t address, std::uint32_t mask);
// address 0: the interface's first address.
int ipDelete(std::uint32_t ifIndex, std::uint32_t address);
// Replaces the interface's first address and publishes it.
int ipSetPrimary(std::uint32_t ifIndex, std::uint32_t address, std::uint32_t mask);
int ipDeletePrimary(std::uint32_t ifIndex);
int createServiceIpv4Settings(std::uint32_t ifIndex, std::uint32_t address, std::uint32_t mask);

// Name servers. dns1 and wins1 must not be 0.
int dnsSet(std::uint32_t ifIndex, std::uint32_t dns1, std::uint32_t dns2, const std::string& domain);
int dnsRestore(std::uint32_t ifIndex);
int winsSet(std::uint32_t ifIndex, std::uint32_t wins1, std::uint32_t wins2);
int winsRestore(std::uint32_t ifIndex);
int dnsServers(std::list<IpAddressWithInterface>& servers);
int dnsSearchDomains(std::list<std::string>& domains);
int winsServers(std::list<IpAddressWithInterface>& servers);

// Interface queries and DHCP.
int dhcpRelease(std::uint32_t ifIndex);
int dhcpRenew(std::uint32_t ifIndex);
int loopbackIfIndex(std::uint32_t& ifIndex);
int getIfaceDstAddr(std::uint32_t ifIndex, std::uint32_t& address);
int getIfaceHwAddr(std::uint32_t ifIndex, std::uint8_t mac[6]);
int getIfacePermanentHwAddr(std::uint32_t ifIndex, std::uint8_t mac[6]);
int getIfacePermanentHwAddr(const std::string& ifName, std::uint8_t mac[6]);
int getIfaceMtu(std::uint32_t ifIndex, std::uint32_t& mtu);
int getIfaceIfIndex(const std::string& ifName, std::uint32_t& ifIndex);

} // namespace iph
