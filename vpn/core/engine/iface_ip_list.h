// The tunnels' local IPv4 addresses on the virtual adapter, shared by reference count. The
// first address is the adapter's primary address: it brings the link up with the tunnel's DNS
// and WINS settings, and its last release takes the link down, restores them and takes the
// address off the adapter (a link that is down keeps its addresses and their local routes).
// The address is set statically, or in DHCP mode through the adapter's own DHCP client,
// answered by the engine's DHCP server. Owned by the engine; its recursive mutex is taken
// inside the engine lock.
#pragma once

#include "core/cmn/records.h"
#include "core/engine/engine_locks.h"
#include "core/engine/own_address_set.h"

#include <cstdint>
#include <map>
#include <optional>

namespace vpncore {

class DhcpServer;
class VpnDriver;

// Thread function of "vpncore::dhcpRenew": asks the system's DHCP client on the adapter whose
// interface index the argument carries to renew its lease.
void dhcpRenew(void* ifIndex);

class IfaceIpList {
public:
    struct IpMaskRef {
        uint32_t ip = 0;
        uint32_t mask = 0;
        uint32_t refCount = 0;
        bool primary = false;
    };

    IfaceIpList(VpnDriver& device, DhcpServer& dhcpServer);
    virtual void interfaceChanged(bool, bool) {}
    virtual ~IfaceIpList() = default;

    // Puts the tunnel's address on the adapter, or adds a reference to it. abort may be null.
    bool add(const VpnInterfaceConfig& settings, const volatile bool* abort);
    // Sets an address on an empty list and allows further addresses beside it.
    bool setPrimary(uint32_t ip, uint32_t mask, const volatile bool* abort);
    // Releases the primary address and allows no further addresses.
    bool removePrimary();
    // Drops one reference; the last one takes the address off the adapter. False when that
    // failed: an address beside the primary one keeps its reference for another try; the primary
    // one is released all the same when only the link would not go down.
    bool release(uint32_t ip);

    bool empty();
    // References of an address, 0 when absent; for tests.
    uint32_t referenceCount(uint32_t ip);

    // The addresses in the list, for the receiver's check of decrypted frames.
    const OwnAddressSet& ownAddresses() const { return own_; }

    bool ifaceUp() { return adapterCableUp(); }
    bool adapterCableUp();
    bool adapterCableDown();

protected:
    virtual bool ifaceDown();
    virtual bool sysSetIp(const VpnInterfaceConfig& settings, const volatile bool* abort);
    virtual bool sysAddIp(uint32_t ip, uint32_t mask);
    virtual bool sysDeleteIp(uint32_t ip);

    bool sysSetIpStatic(const VpnInterfaceConfig& settings);
    bool sysSetIpDhcp(const VpnInterfaceConfig& settings, const volatile bool* abort);
    bool waitForAddress(uint32_t ip, uint32_t mask, const volatile bool* abort);
    // Takes the primary address set or awaited on the adapter off it again.
    void removeAdapterAddress();
    // Whether the system's list shows ip on the adapter (with that mask, unless 0); empty when
    // the list cannot be read.
    std::optional<bool> adapterShows(uint32_t ip, uint32_t mask = 0);

private:
    uint32_t ifIndex() const { return ifIndex_; }

    const bool dhcpMode_;
    DhcpServer& dhcpServer_;
    RVMutex mutex_;
    VpnDriver& device_;
    bool multipleAllowed_ = false;
    bool dnsSet_ = false;
    bool winsSet_ = false;
    std::map<uint32_t, IpMaskRef> addresses_; // ordered by the address value as stored
    OwnAddressSet own_;                       // the keys of addresses_
    uint32_t ifIndex_ = 0;                    // the adapter in every system call
    uint32_t adapterAddress_ = 0;             // the primary address set or awaited; 0 when none
};

} // namespace vpncore
