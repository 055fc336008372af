// The adapter's own IPv4 addresses, readable without a lock: the receiver thread asks it once
// per decrypted frame whether the frame's source is one of ours, while the address list
// (which writes it under its own mutex) may change. Addresses are in network order; 0 is
// never an address of ours. Beyond kSlots addresses the rest are kept behind a mutex.
#pragma once

#include "core/engine/tunnel_packet.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

namespace vpncore {

class OwnAddressSet final : public OwnSourceTest {
public:
    static constexpr unsigned kSlots = 16;

    bool contains(std::uint32_t ip) const
    {
        if (ip == 0) return false;
        const unsigned used = used_.load(std::memory_order_acquire);
        for (unsigned i = 0; i < used; ++i)
            if (slots_[i].load(std::memory_order_relaxed) == ip) return true;
        return overflowed_.load(std::memory_order_acquire) && overflowContains(ip);
    }

    bool isOwnSource(std::uint32_t ip) const override { return contains(ip); }

    // Writers are serialised by the caller.
    void add(std::uint32_t ip);
    void remove(std::uint32_t ip);

private:
    bool overflowContains(std::uint32_t ip) const;

    std::atomic<std::uint32_t> slots_[kSlots] = {};
    std::atomic<unsigned> used_{0}; // slots ever filled; a freed slot holds 0
    std::atomic<bool> overflowed_{false};
    mutable std::mutex overflowLock_;
    std::set<std::uint32_t> overflow_;
};

} // namespace vpncore
