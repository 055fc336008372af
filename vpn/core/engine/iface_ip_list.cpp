/*
 * Keeps the tunnels' IPv4 addresses on the virtual adapter under a recursive mutex, counting
 * references so that adding the same address and mask again only raises its count. The first
 * address goes through sysSetIp, static or DHCP; later ones go through sysAddIp, and only after
 * setPrimary has allowed them. release drops references and takes an address off through
 * sysDeleteIp, or through ifaceDown for the primary one. ifaceDown restores DNS and WINS, gives up
 * a DHCP lease, removes the recorded adapter address and drops the cable. In DHCP mode the address
 * is awaited by polling the system's address list.
 */
#include "core/engine/iface_ip_list.h"

#include "core/engine/dhcp_server.h"
#include "core/engine/log_macros.h"
#include "core/engine/vpn_driver.h"
#include "core/iph/iph.h"
#include "utils/sys/format_error.h"
#include "utils/thread/zclock.h"
#include "utils/thread/zthread.h"

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace vpncore {
namespace {

// With 300 passes of 100 ms, waitForAddress gives up after about 30 seconds of sleeping, plus the
// time spent reading the address list.
constexpr int kAddressWaitPasses = 300;
constexpr int kAddressWaitStepMs = 100;

} // namespace

// The interface index travels inside the pointer value itself, so no memory has to outlive the
// thread; it is cast back to 32 bits here.
void dhcpRenew(void* ifIndex)
{
    iph::dhcpRenew(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ifIndex)));
}

IfaceIpList::IfaceIpList(VpnDriver& device, DhcpServer& dhcpServer)
    : dhcpMode_(device.shouldBeIpSetByDhcp()), dhcpServer_(dhcpServer), device_(device)
{
    device_.get_if_index(&ifIndex_);
}

bool IfaceIpList::add(const VpnInterfaceConfig& settings, const volatile bool* abort)
{
    // The mutex is recursive because setPrimary calls add, and removePrimary calls release, while
    // already holding it.
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(mutex_);
    const uint32_t ip = settings.ip;
    const uint32_t mask = settings.mask;

    auto it = addresses_.find(ip);
    if (it != addresses_.end()) {
        if (it->second.mask == mask) {
            ++it->second.refCount;
            logDbg("Refcount for IP address %d.%d.%d.%d/%d.%d.%d.%d incremented to %d", IP_ARGS(ip),
                   IP_ARGS(mask), (int)it->second.refCount);
            return true;
        }
        logErr(kErrAdapterIp, 0,
               "Unable to add IP %d.%d.%d.%d/%d.%d.%d.%d on VPN adapter: the same address with mask "
               "%d.%d.%d.%d already exists",
               IP_ARGS(ip), IP_ARGS(mask), IP_ARGS(it->second.mask));
        return false;
    }

    // Only the first address sets up the link. Later ones need multipleAllowed_, which only
    // setPrimary turns on.
    const bool first = addresses_.empty();
    bool ok;
    if (first) {
        ok = sysSetIp(settings, abort);
    } else if (multipleAllowed_) {
        ok = sysAddIp(ip, mask);
    } else {
        logErr(kErrAdapterIp, 0,
               "Unable to add IP %d.%d.%d.%d/%d.%d.%d.%d on VPN adapter: primary IP is already set and "
               "multiple IPs are not allowed",
               IP_ARGS(ip), IP_ARGS(mask));
        return false;
    }
    if (!ok) return false;

    // The entry is recorded only after the system call succeeded, so a failed add leaves nothing
    // to release. The first entry is the one marked primary.
    addresses_[ip] = IpMaskRef{ip, mask, 1, first};
    own_.add(ip);
    logDbg("%sIP address %d.%d.%d.%d/%d.%d.%d.%d added on VPN adapter", first ? "Primary " : "", IP_ARGS(ip),
           IP_ARGS(mask));
    return true;
}

bool IfaceIpList::setPrimary(uint32_t ip, uint32_t mask, const volatile bool* abort)
{
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(mutex_);
    // Refusing a non-empty list means the add below always takes the first-address path and marks
    // its entry primary.
    if (!addresses_.empty()) {
        logErr(kErrPrimaryIpSet, 0, "Unable to set primary IP on VPN adapter: other address already set");
        return false;
    }
    VpnInterfaceConfig settings;
    settings.ip = ip;
    settings.mask = mask;
    if (!add(settings, abort)) return false;
    multipleAllowed_ = true;
    return true;
}

bool IfaceIpList::removePrimary()
{
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(mutex_);
    // Cleared first, so no further address is accepted beside the primary one, whether or not the
    // release succeeds. release drops only one reference, so a primary added more than once stays
    // on the adapter.
    multipleAllowed_ = false;
    // The entry that carries the primary flag, which need not be the smallest address.
    for (const auto& entry : addresses_)
        if (entry.second.primary) return release(entry.first);
    logDbg("Unable to release primary IP on VPN adapter: no primary address");
    return false;
}

bool IfaceIpList::release(uint32_t ip)
{
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(mutex_);
    auto it = addresses_.find(ip);
    if (it == addresses_.end()) {
        logDbg("Unable to release IP %d.%d.%d.%d on VPN adapter: the address does not exist", IP_ARGS(ip));
        return false;
    }
    IpMaskRef& entry = it->second;
    // Stored entries always hold at least one reference, so the unsigned count reaches 0 at the
    // last release and never wraps.
    if (--entry.refCount > 0) {
        logDbg("Refcount for IP address %d.%d.%d.%d decremented to %d", IP_ARGS(ip), (int)entry.refCount);
        return true;
    }
    const bool primary = entry.primary;
    const bool removed = primary ? ifaceDown() : sysDeleteIp(ip);
    // A secondary address whose delete failed gets its count back at 1, so the caller can try
    // again. A primary address is not rolled back here.
    if (!removed && !primary) {
        entry.refCount = 1;
        logErr(kErrIpListRollback, 0, "IfaceIpList::release() - ROLLBACK");
        return false;
    }
    // The link goes down last: when it will not, the address and the DNS and WINS settings are
    // gone already. The entry goes with them, so that the next tunnel sets them again; kept, it
    // would hand that tunnel the link without an address, and refuse any other address.
    addresses_.erase(it);
    own_.remove(ip);
    if (!removed) {
        logErr(kErrDeviceBase, 0, "Unable to take the VPN adapter's link down");
        return false;
    }
    logDbg("Refcount for IP address %d.%d.%d.%d decremented to 0, address deleted", IP_ARGS(ip));
    return true;
}

bool IfaceIpList::empty()
{
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(mutex_);
    return addresses_.empty();
}

uint32_t IfaceIpList::referenceCount(uint32_t ip)
{
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(mutex_);
    auto it = addresses_.find(ip);
    return it == addresses_.end() ? 0 : it->second.refCount;
}

bool IfaceIpList::adapterCableUp()
{
    return device_.set_cable_status(1) == 0;
}

bool IfaceIpList::adapterCableDown()
{
    return device_.set_cable_status(0) == 0;
}

bool IfaceIpList::ifaceDown()
{
    // Only settings this list made are restored. Clearing the flags keeps a second ifaceDown from
    // restoring them again.
    if (dnsSet_) {
        iph::dnsRestore(ifIndex());
        dnsSet_ = false;
    }
    if (winsSet_) {
        iph::winsRestore(ifIndex());
        winsSet_ = false;
    }
    // A failed lease release is only logged; the teardown goes on.
    if (dhcpMode_ && iph::dhcpRelease(ifIndex()) != 0)
        logDbg("DHCP RELEASE failed on VPN adapter: %s",
               zanto::tiny::FormatError::formatErrorAsString(zanto::tiny::FormatError::SocketError).c_str());
    // Neither giving up the lease nor the link going down takes the address off on Linux: the
    // machine would keep the tunnel's address and its local route with no tunnel behind them.
    removeAdapterAddress();
    // The result reports only whether the cable went down; the DNS, WINS and address steps above
    // are not reflected in it.
    return adapterCableDown();
}

void IfaceIpList::removeAdapterAddress()
{
    // The recorded address is cleared before the attempt, so it is removed at most once and a
    // later call returns here at once.
    const uint32_t ip = std::exchange(adapterAddress_, 0);
    if (ip == 0) return;
    const int result = iph::ipDelete(ifIndex(), ip);
    // An address that never came (DHCP) or that went with the adapter is off it too.
    if (result == iph::kOk || !adapterShows(ip).value_or(true)) return;
    // The release goes on all the same: rolled back, the entry would hand the next tunnel with
    // this address a link that is down, and the next primary address replaces this one.
    logErr(kErrAdapterIp, result, "Unable to remove IP %d.%d.%d.%d from VPN adapter", IP_ARGS(ip));
}

// Returns empty when the list cannot be read, and each caller decides: waitForAddress treats that
// as not there yet, while removeAdapterAddress treats it as still present, so the failure gets
// logged.
std::optional<bool> IfaceIpList::adapterShows(uint32_t ip, uint32_t mask)
{
    std::vector<iph::IpEntry> entries;
    if (iph::ipList(entries) != 0) return std::nullopt;
    for (const iph::IpEntry& e : entries)
        if (e.address == ip && e.ifIndex == ifIndex() && (mask == 0 || e.mask == mask)) return true;
    return false;
}

bool IfaceIpList::sysSetIp(const VpnInterfaceConfig& settings, const volatile bool* abort)
{
    return dhcpMode_ ? sysSetIpDhcp(settings, abort) : sysSetIpStatic(settings);
}

bool IfaceIpList::sysSetIpStatic(const VpnInterfaceConfig& settings)
{
    int result = iph::ipSetPrimary(ifIndex(), settings.ip, settings.mask);
    if (result != 0) {
        logErr(kErrAdapterIp, result, "Unable to set static IP %d.%d.%d.%d/%d.%d.%d.%d on VPN adapter",
               IP_ARGS(settings.ip), IP_ARGS(settings.mask));
        return false;
    }
    // Recorded as soon as it is set, so removeAdapterAddress finds it even when the link then
    // fails to come up.
    adapterAddress_ = settings.ip;
    if (!ifaceUp()) return false;
    // DNS and WINS are configured only when their first server address is non-zero.
    if (settings.dns1 != 0) {
        result = iph::dnsSet(ifIndex(), settings.dns1, settings.dns2, settings.dnsSuffix);
        if (result != 0) logErr(kErrDnsWins, result, "Unable to configure DNS on VPN adapter");
        dnsSet_ = true; // restore even a partial setting
    }
    if (settings.wins1 != 0) {
        result = iph::winsSet(ifIndex(), settings.wins1, settings.wins2);
        if (result != 0) logErr(kErrDnsWins, result, "Unable to configure WINS on VPN adapter");
        winsSet_ = true;
    }
    return true;
}

bool IfaceIpList::sysSetIpDhcp(const VpnInterfaceConfig& settings, const volatile bool* abort)
{
    dhcpServer_.enable(settings);
    adapterAddress_ = settings.ip; // the adapter's DHCP client puts it there
    if (!ifaceUp()) return false;
    // On timeout or abort, ifaceDown takes the link down again before add reports the failure.
    if (waitForAddress(settings.ip, settings.mask, abort)) return true;
    ifaceDown();
    return false;
}

bool IfaceIpList::waitForAddress(uint32_t ip, uint32_t mask, const volatile bool* abort)
{
    bool renewStarted = false;
    for (int pass = 0; pass < kAddressWaitPasses; ++pass) {
        // The address check comes before the abort test, so an address that has already arrived
        // wins over a pending abort.
        if (adapterShows(ip, mask).value_or(false)) return true;
        if (abort && *abort) return false;
        zanto::tiny::msleep(kAddressWaitStepMs, true);
        // A renew is forced only while the DHCP server has handled no packet, and at most one
        // thread is started. If thread creation fails, later passes try again, the first after 100
        // ms.
        if (!renewStarted && dhcpServer_.handledPacketsCount() == 0) {
            logDbg("Forcing DHCP RENEW on VPN adapter");
            renewStarted =
                zanto::tiny::createThread(&dhcpRenew, reinterpret_cast<void*>(uintptr_t{ifIndex()}), nullptr,
                                          zanto::tiny::threadNameAttr("vpncore::dhcpRenew"));
        }
    }
    return false;
}

bool IfaceIpList::sysAddIp(uint32_t ip, uint32_t mask)
{
    return iph::ipAdd(ifIndex(), ip, mask) == 0;
}

bool IfaceIpList::sysDeleteIp(uint32_t ip)
{
    return iph::ipDelete(ifIndex(), ip) == 0;
}

} // namespace vpncore
