/*
 * Keeps the registration thread's memory of refused source ports, one entry per port number made
 * on the first refusal, and a per-session proof count that restarts each second.
 */
#include "tinydb/registration_proof.h"

namespace zanto::tinydb {
namespace {

constexpr size_t kPorts = 65536;

} // namespace

const PortHolder* RefusedPorts::find(uint32_t ours, uint32_t source, uint16_t port,
                                     ProofClock::time_point now) const
{
    if (byPort_.empty())
        return nullptr;
    const Entry& entry = byPort_[port];
    // An entry counts only for the same address pair and before its expiry.
    if (now >= entry.until || entry.ours != ours || entry.source != source)
        return nullptr;
    return &entry.holder;
}

bool RefusedPorts::refusedBefore(uint32_t ours, uint32_t source, uint16_t port) const
{
    if (byPort_.empty())
        return false;
    const Entry& entry = byPort_[port];
    // A default until marks a port never written, so any refusal counts however old.
    return entry.until != ProofClock::time_point{} && entry.ours == ours && entry.source == source;
}

void RefusedPorts::remember(uint32_t ours, uint32_t source, uint16_t port, const PortHolder& holder,
                            ProofClock::time_point now)
{
    if (byPort_.empty())
        byPort_.resize(kPorts);
    byPort_[port] = Entry{now + kRefusalMemory, ours, source, holder};
}

bool ProofBudget::allows(uint64_t slotUse, ProofClock::time_point now)
{
    // A new session or a window a second old restarts the count; spend() calls raise it until
    // kMostProofs.
    if (slotUse != slotUse_ || now - since_ >= std::chrono::seconds(1)) {
        slotUse_ = slotUse;
        since_ = now;
        proofs_ = 0;
    }
    return proofs_ < kMostProofs;
}

} // namespace zanto::tinydb
