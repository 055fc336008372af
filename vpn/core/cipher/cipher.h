// A tunnel's cipher pair: two slots, each with its own algorithm, send counter and replay
// window, and the choice of the slot that encrypts. A new key goes into the other slot while
// packets under the old one are still arriving; incoming packets name their slot.
// Configuration runs under the engine's write lock; encode and the send ids (reader thread) and
// decode and the replay check (receiver thread) run under its read lock.
#pragma once

#include <cstdint>
#include <memory>

#include "core/cipher/cipher_algorithm.h"
#include "core/cipher/packet_id.h"
#include "core/cmn/drop_reason.h"

namespace vpncore {

class Cipher {
public:
    static constexpr std::uint32_t kSlots = 2;
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

    Cipher();
    ~Cipher();
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;

    // Replaces the slot's algorithm with a fresh one of the type, resets its send counter and
    // replay window; the slot becomes primary, or the other slot does when primary is false.
    // Returns the algorithm's configure result; false for a slot or type out of range.
    bool configure(std::uint32_t slot, std::uint32_t type, bool primary, const std::uint8_t* blob,
                   std::uint16_t length);
    bool setPrimary(std::uint32_t slot);

    // See ICipherAlgorithm::decode; length is in: frame space, out: frame/plaintext length.
    // kNone, or why the payload was refused (kNoSlot, kEmptySlot, kTooShort, kBadTag).
    DropReason decode(std::uint32_t slot, const std::uint8_t* data, std::uint32_t dataLength,
                      EthernetFrame* frame, std::uint32_t& length);
    // Encrypts with the primary slot and reports its number in slot.
    bool encode(std::uint8_t& slot, EthernetFrame* frame, std::uint32_t length, std::uint32_t frameSpace,
                std::uint8_t* out, std::uint32_t& outLength);

    // The slot's replay check (see PacketId::checkId); kNoSlot for a slot out of range.
    DropReason recvPacketId(std::uint32_t slot, std::uint32_t id);
    // The next id of the primary slot (1 for the first packet after a configure).
    std::uint32_t sendPacketId();
    void packetIdStatus(std::uint8_t& primaryIsSlot1, std::uint32_t& lastSentId,
                        std::uint32_t& highestReceivedId) const;

    // The type of the slot, or kNoSlot when it is empty; primarySlot() likewise.
    std::uint32_t slotType(std::uint32_t slot) const;
    std::uint32_t primarySlot() const { return primary_; }

private:
    struct Slot {
        std::unique_ptr<ICipherAlgorithm> algorithm;
        PacketId replay;
        std::uint32_t sendCounter = 0;
        std::uint32_t type = 0;
    };

    Slot slots_[kSlots];
    std::uint32_t primary_ = kNoSlot;
};

} // namespace vpncore
