// The tunnel routes pushed by VPN servers: each network/mask points at a content value (the
// engine uses its connections). Routes with a gateway are mirrored into the system routing
// table. Lookups go through a bitwise trie kept beside the ordered map; deletions rebuild it.
// The table has no lock: the engine changes it under its write lock and looks up under its
// read lock; a pointer find returns stays valid until the next change.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>

#include "core/cmn/ip_quad.h"
#include "core/iph/iph.h"
#include "core/route/bitwise_trie.h"

namespace iph {

// True when the mask's one bits are contiguous from the top (0 included).
inline bool isContiguousMask(std::uint32_t networkOrderMask)
{
    // The host bits form 0...01...1, so adding one to them carries through all of them.
    std::uint32_t hostBits = ~ntohl(networkOrderMask);
    return (hostBits & (hostBits + 1)) == 0;
}

template <class T> class RoutingTable {
public:
    using NetMask = NetMaskN<unsigned int>;

    struct RouteData {
        std::uint32_t gateway = 0; // network order; 0 for none
        T content{};
        bool systemRoute = false; // also added to the system routing table
    };
    using Trie = BitwiseTrie<RouteData>;

    enum ErrorType { kErrAdd = 0, kErrDelete = 1 };

    explicit RoutingTable(std::uint32_t ifIndex) : trie_(new Trie), ifIndex_(ifIndex) {}

    // error is an iph result code, 0 where there is none. Writes nothing here.
    virtual void logErr(ErrorType, int, const char*, ...) __attribute__((format(printf, 4, 5))) {}
    // Does not remove mirrored system routes.
    virtual ~RoutingTable() = default;

    RoutingTable(const RoutingTable&) = delete;
    RoutingTable& operator=(const RoutingTable&) = delete;

    // Adds a route; a route with a gateway (or with forceSystemRoute) is first mirrored into
    // the system. A network with bits outside its mask is masked. False, with a line, for an
    // existing network/mask, a mask that is not contiguous, or a failed mirror.
    bool add(NetMask netmask, const RouteData& data, bool forceSystemRoute);
    // Removes a route and its system mirror.
    bool del(NetMask netmask);
    // Removes every route of the content (with its mirrors) and rebuilds the trie.
    void deleteByContent(const T& content);

    bool addSystemRoute(const NetMask& netmask, std::uint32_t gateway);
    bool deleteSystemRoute(const NetMask& netmask, std::uint32_t gateway);
    void rebuildTrie();

    // The lookup: trie().find(host-order address, mask).
    const Trie& trie() const { return *trie_; }
    const std::map<NetMask, RouteData>& routes() const { return routes_; }
    std::uint32_t ifIndex() const { return ifIndex_; }

private:
    static NetMask toHostOrder(const NetMask& n) { return NetMask{ntohl(n.network), ntohl(n.mask)}; }

    std::map<NetMask, RouteData> routes_;
    std::unique_ptr<Trie> trie_;
    std::uint32_t ifIndex_;
};


template <class T> bool RoutingTable<T>::add(NetMask netmask, const RouteData& data, bool forceSystemRoute)
{
    netmask.network &= netmask.mask;
    const std::uint32_t gateway = data.gateway;
    if (!isContiguousMask(netmask.mask)) {
        logErr(kErrAdd, 0, "Unable to add VPN route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d - invalid mask",
               IP_ARGS(netmask.network), IP_ARGS(netmask.mask), IP_ARGS(gateway));
        return false;
    }
    if (routes_.count(netmask)) {
        logErr(kErrAdd, 0,
               "Unable to add VPN route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d - route already exists",
               IP_ARGS(netmask.network), IP_ARGS(netmask.mask), IP_ARGS(gateway));
        return false;
    }
    RouteData stored = data;
    stored.systemRoute = false;
    if (gateway != 0 || forceSystemRoute) {
        if (!addSystemRoute(netmask, gateway)) return false;
        stored.systemRoute = true;
    }
    routes_.emplace(netmask, stored);
    trie_->add(toHostOrder(netmask), stored);
    return true;
}

template <class T> bool RoutingTable<T>::del(NetMask netmask)
{
    netmask.network &= netmask.mask;
    auto it = routes_.find(netmask);
    if (it == routes_.end()) {
        logErr(kErrDelete, 0, "Unable to delete VPN route %d.%d.%d.%d/%d.%d.%d.%d - route does not exist",
               IP_ARGS(netmask.network), IP_ARGS(netmask.mask));
        return false;
    }
    if (it->second.systemRoute) deleteSystemRoute(it->first, it->second.gateway);
    routes_.erase(it);
    rebuildTrie();
    return true;
}

template <class T> void RoutingTable<T>::deleteByContent(const T& content)
{
    for (auto it = routes_.begin(); it != routes_.end();) {
        if (it->second.content == content) {
            if (it->second.systemRoute) deleteSystemRoute(it->first, it->second.gateway);
            it = routes_.erase(it);
        } else {
            ++it;
        }
    }
    rebuildTrie();
}

template <class T> bool RoutingTable<T>::addSystemRoute(const NetMask& netmask, std::uint32_t gateway)
{
    int result = rtAdd(netmask.network, netmask.mask, gateway, ifIndex_);
    if (result != kOk) {
        logErr(kErrAdd, result,
               "Unable to add VPN route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d to system (%d)",
               IP_ARGS(netmask.network), IP_ARGS(netmask.mask), IP_ARGS(gateway), errno);
        return false;
    }
    return true;
}

template <class T> bool RoutingTable<T>::deleteSystemRoute(const NetMask& netmask, std::uint32_t gateway)
{
    int result = rtDelete(netmask.network, netmask.mask, gateway, ifIndex_);
    if (result != kOk) {
        logErr(kErrDelete, result,
               "Unable to delete VPN route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d from system (%d)",
               IP_ARGS(netmask.network), IP_ARGS(netmask.mask), IP_ARGS(gateway), errno);
        return false;
    }
    return true;
}

template <class T> void RoutingTable<T>::rebuildTrie()
{
    std::unique_ptr<Trie> fresh(new Trie);
    for (const auto& [netmask, data] : routes_)
        fresh->add(toHostOrder(netmask), data);
    trie_ = std::move(fresh);
}

} // namespace iph
