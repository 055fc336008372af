// What the registration thread keeps between its readings to bound what a flood of the update
// port costs: the ports whose registrations were refused lately, and each slot's proofs.
#pragma once

#include "utils/sys/socket_owner.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace zanto::tinydb {

using ProofClock = std::chrono::steady_clock;

// How long a refusal stands for its port after the look-up that refused: less than a program's
// repeat of its registration (a second at least), so that a socket that binds the port next
// waits at most one repeat, unless a flood's ports whose refusal ran out are looked up first.
constexpr auto kRefusalMemory = std::chrono::milliseconds(900);

// The kernel's answer about the socket that holds a registration's source port.
struct PortHolder {
    int error = 0; // of the look-up: 0, ENOENT for no socket, else the look-up failed
    zanto::utils::UdpReceiver receiver{};
    // Whether it shares its port with other sockets; asked only once its uid was a slot's.
    std::optional<bool> shared;
};

// Answers that refused a registration, one a source port, each until kRefusalMemory after its
// look-up. However many ports a flood comes from, each stays refused for its time: nothing is
// emptied to make room.
class RefusedPorts {
public:
    // The holder remembered for a registration from `source` and `port` as seen from our address
    // `ours` (addresses and port in network order), or null.
    const PortHolder* find(uint32_t ours, uint32_t source, uint16_t port, ProofClock::time_point now) const;
    void remember(uint32_t ours, uint32_t source, uint16_t port, const PortHolder& holder,
                  ProofClock::time_point now);
    // Whether a registration from there was refused before, however long ago (this run).
    bool refusedBefore(uint32_t ours, uint32_t source, uint16_t port) const;
    void clear() { byPort_.clear(); }

private:
    struct Entry {
        ProofClock::time_point until{};
        uint32_t ours = 0;
        uint32_t source = 0;
        PortHolder holder;
    };
    std::vector<Entry> byPort_; // one entry for each port, made at the first refusal
};

// The look-ups that proved a registration for one slot's session, at most kMostProofs a second:
// a user who moves the slot's registration between its own sockets costs the service that much
// and no more; what comes beyond is dropped unproven (a program repeats its registration).
class ProofBudget {
public:
    static constexpr int kMostProofs = 16;

    // Whether a look-up may still prove a registration for the session `slotUse` now.
    bool allows(uint64_t slotUse, ProofClock::time_point now);
    // Counts a look-up that proved one (after allows()).
    void spend() { ++proofs_; }

private:
    uint64_t slotUse_ = 0;
    ProofClock::time_point since_{};
    int proofs_ = 0;
};

} // namespace zanto::tinydb
