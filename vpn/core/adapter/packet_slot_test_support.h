// A slot for one packet in the adapter tests: room for a frame of the given capacity, 8-byte
// aligned like the packet loop's own slots, the packet's length set to the capacity.
#pragma once

#include "core/adapter/zvpn_api.h"

#include <cstdint>
#include <vector>

namespace vpnapi::test {

struct PacketSlot {
    explicit PacketSlot(std::uint32_t capacity = 8192)
        : storage((sizeof(std::uint32_t) + capacity + 7) / 8), capacity(capacity)
    {
        packet()->length = capacity;
    }
    Packet* packet() { return reinterpret_cast<Packet*>(storage.data()); }
    std::vector<std::uint64_t> storage;
    std::uint32_t capacity;
};

} // namespace vpnapi::test
