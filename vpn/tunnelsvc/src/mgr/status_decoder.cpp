/*
 * Converts a Status to and from the fixed-size StatusSafe byte record. Numbers are written
 * big-endian at fixed offsets, flags as 32-bit words in host order, the port slot as raw bytes and
 * the three texts as whole arrays. fromNetwork zeroes its output first and forces a terminator
 * into each text, so any record decodes to bounded strings. The static_asserts tie the text
 * offsets to the Status array sizes, so a size change that breaks the layout fails to compile.
 */
#include "tunnelsvc/src/mgr/ivpn_client_ctrl.h"

#include <cstring>

namespace vpncmgr {

namespace {

using Safe = IVpnClientCtrl::StatusDecoder::StatusSafe;

// Most significant byte first: 0x01020304 becomes 01 02 03 04 on any host.
void putBigEndian(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint32_t getBigEndian(const uint8_t* at)
{
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Flags travel as 32-bit words in the sender's own byte order.
void putFlag(uint8_t* at, bool flag)
{
    const uint32_t word = flag ? 1 : 0;
    std::memcpy(at, &word, sizeof word);
}

// Any non-zero word reads true, so 1 reads the same whichever byte order the sender used.
bool getFlag(const uint8_t* at)
{
    uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word != 0;
}

// The record is exactly size bytes, and server, user and cipher follow one another up to its end.
static_assert(sizeof(Safe) == Safe::size);
static_assert(Safe::offServer + IVpnClientCtrl::Status::serverSize == Safe::offUser);
static_assert(Safe::offUser + IVpnClientCtrl::Status::userSize == Safe::offCipher);
static_assert(Safe::offCipher + IVpnClientCtrl::Status::cipherSize == Safe::size);

} // namespace

void IVpnClientCtrl::StatusDecoder::toNetwork(StatusSafe* out, const Status* in)
{
    uint8_t* b = out->bytes;
    putBigEndian(b + Safe::offVpnId, in->vpnId);
    putBigEndian(b + Safe::offStatus, static_cast<uint32_t>(in->status));
    putFlag(b + Safe::offPersistent, in->persistent);
    putBigEndian(b + Safe::offErrorCode, in->errorCode);
    // The port keeps the byte order held in the Status (the tests store it with htons). portUpper
    // fills the rest of the slot, so whatever a sender put there survives a decode and re-encode.
    std::memcpy(b + Safe::offPortSlot, &in->port, sizeof in->port);
    std::memcpy(b + Safe::offPortSlot + sizeof in->port, &in->portUpper, sizeof in->portUpper);
    putFlag(b + Safe::offIsOwner, in->isOwner);
    putFlag(b + Safe::offSameUserAsOwner, in->sameUserAsOwner);
    putFlag(b + Safe::offSafeLan, in->safeLan);
    putBigEndian(b + Safe::offConnectedSince, in->connectedSince);
    putFlag(b + Safe::offTotpRequired, in->totpRequired);
    std::memcpy(b + Safe::offServer, in->server, sizeof in->server);
    std::memcpy(b + Safe::offUser, in->user, sizeof in->user);
    std::memcpy(b + Safe::offCipher, in->cipher, sizeof in->cipher);
}

void IVpnClientCtrl::StatusDecoder::fromNetwork(Status* out, const StatusSafe* in)
{
    const uint8_t* b = in->bytes;
    // Zeroing first leaves padding and any member not read below at zero.
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    out->vpnId = getBigEndian(b + Safe::offVpnId);
    // The value is cast without a check, so an out-of-range word such as 0xFFFFFFFF comes through
    // as is.
    out->status = static_cast<Status::EngineStatus>(getBigEndian(b + Safe::offStatus));
    out->persistent = getFlag(b + Safe::offPersistent);
    out->errorCode = getBigEndian(b + Safe::offErrorCode);
    std::memcpy(&out->port, b + Safe::offPortSlot, sizeof out->port);
    std::memcpy(&out->portUpper, b + Safe::offPortSlot + sizeof out->port, sizeof out->portUpper);
    out->isOwner = getFlag(b + Safe::offIsOwner);
    out->sameUserAsOwner = getFlag(b + Safe::offSameUserAsOwner);
    out->safeLan = getFlag(b + Safe::offSafeLan);
    out->connectedSince = getBigEndian(b + Safe::offConnectedSince);
    out->totpRequired = getFlag(b + Safe::offTotpRequired);
    std::memcpy(out->server, b + Safe::offServer, sizeof out->server);
    std::memcpy(out->user, b + Safe::offUser, sizeof out->user);
    std::memcpy(out->cipher, b + Safe::offCipher, sizeof out->cipher);
    // The texts are read as C strings: a record without terminators must not run past them.
    out->server[sizeof out->server - 1] = '\0';
    out->user[sizeof out->user - 1] = '\0';
    out->cipher[sizeof out->cipher - 1] = '\0';
}

} // namespace vpncmgr
