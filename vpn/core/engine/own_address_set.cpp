/*
 * Keeps the lock-free address set current for its readers. add reuses a freed slot first, then
 * fills a fresh slot, and only past kSlots puts the address in the mutex-guarded overflow set.
 * remove zeroes every slot holding the address and drops it from the overflow set.
 */
#include "core/engine/own_address_set.h"

namespace vpncore {

void OwnAddressSet::add(std::uint32_t ip)
{
    if (ip == 0 || contains(ip)) return;
    // Relaxed is enough here because writers are serialised by the caller, so this thread's own
    // earlier stores are always visible to it.
    const unsigned used = used_.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < used; ++i) {
        // A freed slot holds 0 and lies below used_, so a reader already scanning it sees the
        // address as soon as it is stored.
        if (slots_[i].load(std::memory_order_relaxed) == 0) {
            slots_[i].store(ip, std::memory_order_release);
            return;
        }
    }
    if (used < kSlots) {
        // The address is stored before used_ grows, and the release on used_ pairs with the
        // acquire in contains, so a reader that sees the new count also sees the address.
        slots_[used].store(ip, std::memory_order_relaxed);
        used_.store(used + 1, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> guard(overflowLock_);
    overflow_.insert(ip);
    overflowed_.store(true, std::memory_order_release);
}

void OwnAddressSet::remove(std::uint32_t ip)
{
    if (ip == 0) return;
    const unsigned used = used_.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < used; ++i)
        if (slots_[i].load(std::memory_order_relaxed) == ip) slots_[i].store(0, std::memory_order_release);
    std::lock_guard<std::mutex> guard(overflowLock_);
    overflow_.erase(ip);
    // The flag is cleared once the overflow set is empty, so contains stops taking the mutex.
    overflowed_.store(!overflow_.empty(), std::memory_order_release);
}

bool OwnAddressSet::overflowContains(std::uint32_t ip) const
{
    std::lock_guard<std::mutex> guard(overflowLock_);
    return overflow_.count(ip) != 0;
}

} // namespace vpncore
