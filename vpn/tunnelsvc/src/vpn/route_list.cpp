/*
 * Keeps a set of routes keyed by network and mask, each with flags for the current maintenance
 * cycle and for its state in the engine. In a cycle, maintenanceStart clears every touched flag.
 * touch calls then mark existing entries or insert new ones, asking the engine to add them while
 * driverRoutes_ is set. maintenanceDone then sweeps entries that are neither touched nor
 * permanent, deleting only accepted mirrored system routes from the engine.
 * generateMessageRoutesStart and generateMessageRoutes page entries out eight bytes each, and the
 * query methods match addresses and networks against the set under the reader lock.
 */
#include "tunnelsvc/src/vpn/route_list.h"

#include "core/engine/engine_locks.h"
#include "tunnelsvc/src/common/callbacks.h"
#include "tunnelsvc/src/common/result_codes.h"
#include "tunnelsvc/src/common/status_texts.h"
#include "tunnelsvc/src/vpn/engine_api.h"
#include "tunnelsvc/src/vpn/ip_text.h"
#include "utils/thread/singleton.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace vpn {

namespace {

using vpncore::ReadGuard;
using vpncore::WriteGuard;

// Counts getLocalRoutes calls including the first, sizing one: if the table stays too small,
// touchSystemRoutes gives up after the fifth.
constexpr int kMaxLocalRouteAsks = 5;
// Returned by generateMessageRoutes when an unsent entry did not fit, so the caller sends another
// batch.
constexpr int kMoreToSend = 3;

const char* kind(bool system)
{
    return system ? "sys" : "loc";
}

} // namespace

RouteList::RouteList() = default;

RouteList::~RouteList() = default; // entries dropped without touching the engine

// Formats into 255 bytes, cutting longer messages, then prepends logPrefix_; it reads logPrefix_
// without taking lock_.
void RouteList::logDbg(const char* fmt, ...)
{
    char message[255];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    Callbacks::getInstance()->logZRIPLDbg("%s - %s", logPrefix_, message);
}

// The first argument is ignored; code is passed on as the log entry's error code.
void RouteList::logErr(int, int code, const char* fmt, ...)
{
    char message[255];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    Callbacks::getInstance()->logZRIPLErr(static_cast<std::uint32_t>(code), "%s - %s", logPrefix_, message);
}

void RouteList::setLogPrefix(const char* fmt, ...)
{
    WriteGuard guard(lock_);
    va_list args;
    va_start(args, fmt);
    // At most 254 characters plus the terminator land in the 256-byte prefix.
    std::vsnprintf(logPrefix_, 255, fmt, args);
    va_end(args);
}

void RouteList::setRouteParameters(std::uint32_t peerAddress, std::uint16_t peerPort, std::uint32_t gateway)
{
    WriteGuard guard(lock_);
    peerAddress_ = peerAddress;
    peerPort_ = peerPort;
    gateway_ = gateway;
}

void RouteList::setDriverRoutes(bool mirror)
{
    WriteGuard guard(lock_);
    driverRoutes_ = mirror;
}

void RouteList::setExtraLink(std::uint32_t ifIndex)
{
    WriteGuard guard(lock_);
    extraLink_ = ifIndex;
}

void RouteList::maintenanceStart()
{
    WriteGuard guard(lock_);
    logDbg("maintenance started");
    for (const auto& entry : entries_)
        entry->touched = false;
}

void RouteList::maintenanceDone()
{
    WriteGuard guard(lock_);
    // deleteAllUntouched takes no lock itself and relies on this writer lock.
    deleteAllUntouched();
    logDbg("maintenance done");
}

int RouteList::touch(std::uint32_t network, std::uint32_t mask, bool permanent, bool system)
{
    WriteGuard guard(lock_);
    // The probe is the lookup key and, when nothing matches, the new entry; the comparator reads
    // only network and mask, so the flags do not affect the search.
    auto probe = std::make_shared<RtNetworkWithMask>();
    probe->network = network;
    probe->mask = mask;
    if (auto found = entries_.find(probe); found != entries_.end()) {
        (*found)->touched = true;
        logDbg("route %s/%s (%s) touched", dotted(network).c_str(), dotted(mask).c_str(),
               kind((*found)->system));
        return result::kSuccess;
    }
    // Only system routes are checked against the system table; such a route is neither listed nor
    // added, and the call still returns success.
    if (system && engineApi().exactRouteExists(network, mask)) {
        logDbg("system route %s/%s not added into list (already exists in system routing table)",
               dotted(network).c_str(), dotted(mask).c_str());
        return result::kSuccess;
    }
    probe->touched = true;
    probe->permanent = permanent;
    probe->system = system;
    // The sequence id stays with the entry so routeDelete can name the same route later.
    probe->seqId = g_vpnRouteSeqId().id();
    // Inserted before the engine call, so a refused add stays listed with added false, and the
    // sweep later drops it without calling routeDelete.
    entries_.insert(probe);
    if (!driverRoutes_) {
        logDbg("route %s/%s added into list", dotted(network).c_str(), dotted(mask).c_str());
        return result::kSuccess;
    }
    // The system flag reaches the engine as 1 or 0, together with the peer and gateway from
    // setRouteParameters.
    const int status =
        engineApi().routeAdd(probe->seqId, network, mask, peerAddress_, peerPort_, system ? 1 : 0, gateway_);
    probe->added = status == 0;
    logDbg("route %s/%s (%s/%s) added into list", dotted(network).c_str(), dotted(mask).c_str(), kind(system),
           probe->added ? "added" : "not_added");
    return result::kSuccess;
}

void RouteList::touch(RouteList* target, bool system)
{
    // Holds this list's reader lock while each target->touch takes the target's writer lock.
    ReadGuard guard(lock_);
    for (const auto& entry : entries_)
        target->touch(entry->network, entry->mask, false, system);
}

int RouteList::touchSystemRoutes()
{
    WriteGuard guard(lock_);
    std::set<std::uint32_t> links;
    InternetConnectivity::getInstance()->getInternetLinks(links);
    // getInternetLinks replaces the set's contents, so the extra link is added after the copy; 0
    // means no extra link.
    if (extraLink_ != 0) links.insert(extraLink_);

    std::vector<ROUTING_TABLE_STRUCT> rows;
    std::uint32_t count = 0;
    // The first ask passes no buffer and only learns the row count.
    int status = engineApi().getLocalRoutes(nullptr, &count, links);
    // Each too-small answer resizes rows to the count just reported and asks again. If the fifth
    // call still answers too small, asks reaches 5 and the method returns.
    for (int asks = 1; status == ZVPN_STATUS_BUFFER_TOO_SMALL; ++asks) {
        if (asks == kMaxLocalRouteAsks) {
            logDbg("unable to read routing table, buffer too small");
            return result::kUnknownError;
        }
        try {
            rows.assign(count, ROUTING_TABLE_STRUCT{});
        } catch (const std::bad_alloc&) {
            return result::kOutOfMemory;
        }
        status = engineApi().getLocalRoutes(rows.data(), &count, links);
    }
    if (status != 0) return result::kUnknownError;
    // Bounded by both count and rows.size(), so rows is never read past its end. Imported rows
    // become local, non-permanent entries, and none are touched when the sizing call already
    // succeeded.
    for (std::uint32_t i = 0; i < count && i < rows.size(); ++i)
        touch(rows[i].network, rows[i].mask, false, false);
    return result::kSuccess;
}

void RouteList::untouchAll()
{
    for (const auto& entry : entries_)
        entry->touched = false;
}

void RouteList::deleteAllUntouched()
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        const RtNetworkWithMask& entry = **it;
        if (entry.touched || entry.permanent) {
            ++it;
            continue;
        }
        logDbg("route %s/%s (%s/%s) removed from list", dotted(entry.network).c_str(),
               dotted(entry.mask).c_str(), kind(entry.system), entry.added ? "added" : "not_added");
        // Only mirrored system routes that the engine accepted are deleted there; local entries
        // and refused adds are just dropped from the list.
        if (driverRoutes_ && entry.system && entry.added)
            engineApi().routeDelete(entry.seqId, entry.network, entry.mask);
        // erase returns the next iterator, so the loop continues without skipping an entry.
        it = entries_.erase(it);
    }
}

void RouteList::clear()
{
    WriteGuard guard(lock_);
    // Drops permanent entries too and makes no engine calls, even for added routes.
    entries_.clear();
}

void RouteList::generateMessageRoutesStart()
{
    WriteGuard guard(lock_);
    for (const auto& entry : entries_)
        entry->sent = false;
}

int RouteList::generateMessageRoutes(std::uint8_t* message, std::uint8_t* count)
{
    ReadGuard guard(lock_);
    // On entry *count is the capacity; on return it holds the number written.
    const std::uint8_t capacity = *count;
    std::uint8_t written = 0;
    int rc = result::kSuccess;
    for (const auto& entry : entries_) {
        if (entry->sent) continue;
        // This check runs only when one more unsent entry turns up, so an exact fit returns 0, not
        // 3. With three unsent entries and capacity 2, the first call writes two and returns 3,
        // and the next writes one and returns 0.
        if (written == capacity) {
            rc = kMoreToSend;
            break;
        }
        // Bytes 0 and 1 are left for the caller. Entry n takes bytes 2 + 8n to 9 + 8n, network
        // then mask, both in network order.
        std::uint8_t* at = message + 2 + 8 * written;
        std::memcpy(at, &entry->network, 4);
        std::memcpy(at + 4, &entry->mask, 4);
        entry->sent = true;
        ++written;
    }
    *count = written;
    return rc;
}

bool RouteList::networkIsBehindTunnel(std::uint32_t network, std::uint32_t mask, int matchType) const
{
    ReadGuard guard(lock_);
    // ntohl turns contiguous masks into values that grow with prefix length, so own > queried
    // means the listed entry is more specific.
    const std::uint32_t queried = ntohl(mask); // first octet most significant
    for (const auto& entry : entries_) {
        const std::uint32_t own = ntohl(entry->mask);
        if (entry->network == network && entry->mask == mask) return true;
        if ((matchType & RouteMatchSubnet) && own > queried && (entry->network & mask) == (network & mask))
            return true;
        if ((matchType & RouteMatchSupernet) && own < queried &&
            (network & entry->mask) == (entry->network & entry->mask))
            return true;
    }
    return false;
}

bool RouteList::findBestRoute(std::uint32_t address, std::uint32_t* network, std::uint32_t* mask) const
{
    ReadGuard guard(lock_);
    bool found = false;
    std::uint32_t best = 0;
    for (const auto& entry : entries_) {
        if (entry->mask >= best && (address & entry->mask) == entry->network) {
            // Outputs may be null and are written only on a match; on a miss they keep the
            // caller's values.
            if (network) *network = entry->network;
            if (mask) *mask = entry->mask;
            best = entry->mask;
            found = true;
        }
    }
    return found;
}

std::vector<RtNetworkWithMask> RouteList::entries() const
{
    ReadGuard guard(lock_);
    std::vector<RtNetworkWithMask> out;
    // Copies each entry, so the caller's vector does not follow later changes to the list.
    for (const auto& entry : entries_)
        out.push_back(*entry);
    return out;
}

InternetConnectivity* InternetConnectivity::getInstance()
{
    return zanto::utils::SingletonFactory<InternetConnectivity, zanto::utils::DestroyAtExit>::getInstance();
}

void InternetConnectivity::getInternetLinks(std::set<std::uint32_t>& links) const
{
    ReadGuard guard(lock_);
    // Replaces the caller's set rather than merging into it.
    links = links_;
}

} // namespace vpn
