/*
 * Keeps a file-backed list of the system routes the tunnel engine's facade adds, so a later start
 * can remove the ones a crash left behind. attach installs a hook that forwards each facade add or
 * delete to the attached journal. added and deleted build the new list as a copy, write it through
 * save and only then replace routes_, so memory never lists what the file lacks. recover deletes
 * the exact matches and empties the file; every member touching routes_ holds mutex_.
 */
#include "tunnelsvc/src/service/route_journal.h"

#include "core/facade/zvpn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tunnelsvc {

namespace {

// Read by facadeHook on whatever thread the facade reports from; attach stores it before changing
// the hook, so a report arriving while detaching finds nullptr and is dropped.
std::atomic<RouteJournal*> attached{nullptr};

// An add is forwarded with its gateway and interface, a delete by destination alone; the bool
// results are not passed back to the facade.
void facadeHook(bool added, std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                std::uint32_t ifIndex)
{
    RouteJournal* journal = attached.load();
    if (journal == nullptr) return;
    if (added)
        journal->added(network, mask, gateway, ifIndex);
    else
        journal->deleted(network, mask);
}

std::string dotted(std::uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool parseDotted(const std::string& text, std::uint32_t& address)
{
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool sameRoute(const iph::RtEntry& a, const iph::RtEntry& b)
{
    return a.network == b.network && a.mask == b.mask && a.gateway == b.gateway && a.ifIndex == b.ifIndex;
}

} // namespace

RouteJournal::RouteJournal(const std::string& stateDir) : path_(stateDir + "routes")
{
    routes_ = load();
}

void RouteJournal::attach(RouteJournal* journal)
{
    attached.store(journal);
    ZVpnSetSysRouteHook(journal != nullptr ? facadeHook : nullptr);
}

bool RouteJournal::added(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway, std::uint32_t ifIndex)
{
    iph::RtEntry route{network & mask, mask, gateway, ifIndex, 0};
    // The system may show the route otherwise than asked (an own address as gateway becomes
    // a route to the interface): record what it shows, as that is what recovery compares.
    std::vector<iph::RtEntry> system;
    // Listed before taking the lock. When listing fails or no entry has the same network, mask and
    // interface, the gateway stays as given.
    if (iph::rtList(system, 0) == iph::kOk) {
        for (const iph::RtEntry& entry : system) {
            if (entry.network == route.network && entry.mask == mask && entry.ifIndex == ifIndex) {
                route.gateway = entry.gateway;
                break;
            }
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Saved from a copy, so a failed write leaves routes_ as the file still has it.
    std::vector<iph::RtEntry> next = routes_;
    next.push_back(route);
    if (!save(next)) return false;
    routes_ = std::move(next);
    return true;
}

bool RouteJournal::deleted(std::uint32_t network, std::uint32_t mask)
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<iph::RtEntry> next;
    for (const iph::RtEntry& route : routes_)
        if (route.network != (network & mask) || route.mask != mask) next.push_back(route);
    if (next.size() == routes_.size()) return true;
    if (!save(next)) return false;
    routes_ = std::move(next);
    return true;
}

int RouteJournal::recover()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // An empty journal needs no route list, so a start without leftovers never asks the system.
    if (routes_.empty()) return 0;
    std::vector<iph::RtEntry> system;
    if (iph::rtList(system, 0) != iph::kOk) return -1;
    int removed = 0;
    for (const iph::RtEntry& route : routes_) {
        for (const iph::RtEntry& entry : system) {
            if (!sameRoute(entry, route)) continue;
            // Only a successful delete is counted; a route whose delete fails is still dropped
            // from the journal below.
            if (iph::rtDelete(route.network, route.mask, route.gateway, route.ifIndex) == iph::kOk) ++removed;
            break;
        }
    }
    // Emptied even when recorded routes were gone or held differently: those are no longer the
    // service's to remove.
    if (!save({})) return -1;
    routes_.clear();
    return removed;
}

std::vector<iph::RtEntry> RouteJournal::entries() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return routes_;
}

// One line per route: network mask gateway interface-index.
bool RouteJournal::save(const std::vector<iph::RtEntry>& routes) const
{
    std::string text;
    for (const iph::RtEntry& route : routes)
        text += dotted(route.network) + " " + dotted(route.mask) + " " + dotted(route.gateway) + " " +
                std::to_string(route.ifIndex) + "\n";
    // A crash while writing must never leave half a journal: temporary file, sync, rename.
    const std::string temporary = path_ + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The 0600 given to open applies only to a newly made file and passes through the umask;
    // fchmod sets it on a leftover temporary file too.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path_.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

std::vector<iph::RtEntry> RouteJournal::load() const
{
    std::vector<iph::RtEntry> routes;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string network, mask, gateway;
        unsigned long ifIndex = 0;
        iph::RtEntry route{};
        // Only the first four fields are read and anything after them is ignored; the interface
        // index is read wide and refused above 32 bits rather than cut.
        if (!(fields >> network >> mask >> gateway >> ifIndex) || !parseDotted(network, route.network) ||
            !parseDotted(mask, route.mask) || !parseDotted(gateway, route.gateway) || ifIndex > 0xFFFFFFFFul)
            continue; // a line we cannot read names no route we could match
        route.ifIndex = static_cast<std::uint32_t>(ifIndex);
        routes.push_back(route);
    }
    return routes;
}

} // namespace tunnelsvc
