/*
 * Keeps two key slots and sends each operation to one of them: configure replaces a slot's
 * algorithm and picks the primary, encode and the send ids use the primary slot, and decode and
 * the replay check use the slot the datagram names. primary_ starts as kNoSlot, so until the first
 * configure encode refuses, and the send counter and status fall back to slot 0.
 */
#include "core/cipher/cipher.h"

#include "core/cmn/engine_log.h"
#include "core/cmn/error_codes.h"
#include "core/cmn/log_rate_limit.h"

namespace vpncore {

Cipher::Cipher() = default;
Cipher::~Cipher() = default;

bool Cipher::configure(std::uint32_t slot, std::uint32_t type, bool primary, const std::uint8_t* blob,
                       std::uint16_t length)
{
    if (slot >= kSlots || (type != kCipherBlowfish && type != kCipherAesGcm)) return false;
    Slot& s = slots_[slot];
    // The old algorithm is released before the new one is built, and the slot's replay window and
    // send counter restart with it.
    s.algorithm.reset();
    if (type == kCipherAesGcm)
        s.algorithm = std::make_unique<CipherAes128Gcm>();
    else
        s.algorithm = std::make_unique<CipherBlowfishCtr>();
    s.replay.reset();
    s.sendCounter = 0;
    s.type = type;
    // For example, configure(1, ..., false) makes slot 0 primary, so a new key can be staged in
    // slot 1 while slot 0 keeps encrypting.
    primary_ = primary ? slot : 1 - slot;
    // The slot and the primary choice are already changed when the algorithm's configure runs, so
    // they stay changed even when it returns false.
    return s.algorithm->configure(blob, length);
}

bool Cipher::setPrimary(std::uint32_t slot)
{
    if (slot >= kSlots) return false;
    if (!slots_[slot].algorithm) {
        logErr(kErrCipherNotConfigured, 0, "Unable to set cipher %d as primary: cipher not configured", slot);
        return false;
    }
    primary_ = slot;
    return true;
}

DropReason Cipher::decode(std::uint32_t slot, const std::uint8_t* data, std::uint32_t dataLength,
                          EthernetFrame* frame, std::uint32_t& length)
{
    if (slot >= kSlots) return DropReason::kNoSlot;
    if (!slots_[slot].algorithm) {
        // The slot comes from the datagram, before anything authenticated it.
        LOG_ERR_LIMITED(kErrCipherNotConfigured, 0, "Unable to decode input data, cipher %d not configured", slot);
        return DropReason::kEmptySlot;
    }
    // The per-type minimum is checked here so a short payload reports kTooShort; a false from the
    // algorithm always maps to kBadTag.
    const std::uint32_t shortest =
        slots_[slot].type == kCipherAesGcm ? CipherAes128Gcm::kMinPayload : CipherBlowfishCtr::kMinPayload;
    if (dataLength < shortest) return DropReason::kTooShort;
    return slots_[slot].algorithm->decode(data, dataLength, frame, length) ? DropReason::kNone
                                                                           : DropReason::kBadTag;
}

bool Cipher::encode(std::uint8_t& slot, EthernetFrame* frame, std::uint32_t length, std::uint32_t frameSpace,
                    std::uint8_t* out, std::uint32_t& outLength)
{
    // slot is written before the check, so after a failure it reads 0.
    slot = primary_ == 1 ? 1 : 0;
    if (primary_ >= kSlots || !slots_[primary_].algorithm) {
        logErr(kErrCipherNotConfigured, 0, "Unable to encode input data, primary cipher not configured");
        return false;
    }
    return slots_[primary_].algorithm->encode(frame, length, frameSpace, out, outLength);
}

DropReason Cipher::recvPacketId(std::uint32_t slot, std::uint32_t id)
{
    if (slot >= kSlots) return DropReason::kNoSlot;
    return slots_[slot].replay.checkId(id);
}

std::uint32_t Cipher::sendPacketId()
{
    // Before any configure there is no primary slot; slot 0's counter serves.
    Slot& s = slots_[primary_ < kSlots ? primary_ : 0];
    return ++s.sendCounter;
}

void Cipher::packetIdStatus(std::uint8_t& primaryIsSlot1, std::uint32_t& lastSentId,
                            std::uint32_t& highestReceivedId) const
{
    const Slot& s = slots_[primary_ < kSlots ? primary_ : 0];
    // The id values come from the same slot the send counter uses, so they describe slot 0 while
    // no primary is set.
    primaryIsSlot1 = primary_ == 1 ? 1 : 0;
    lastSentId = s.sendCounter;
    highestReceivedId = s.replay.highestId();
}

std::uint32_t Cipher::slotType(std::uint32_t slot) const
{
    // An empty slot and one out of range both answer kNoSlot.
    if (slot >= kSlots || !slots_[slot].algorithm) return kNoSlot;
    return slots_[slot].type;
}

} // namespace vpncore
