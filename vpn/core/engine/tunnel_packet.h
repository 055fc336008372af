// The data packet codec of the UDP tunnel: a frame from the adapter becomes one datagram for
// the VPN server and back. Shared by the tunnels, the benchmark and the fuzz target.
//
// Datagram: marker 0x5A, 0, type, cipher slot, then the cipher's payload. The plaintext is the
// frame from its ethertype on (the MAC addresses are rebuilt on receipt) followed, for peers of
// version 2 or more, by the packet id (big-endian) and, for Blowfish, a checksum.
#pragma once

#include "core/engine/driver_packet.h"

#include <cstdint>

namespace vpncore {

class Cipher;

// Where a datagram's log lines say it came from (network order).
struct PeerLabel {
    uint32_t ip = 0;
    uint16_t port = 0;
};

// Tells whether an IPv4 address (network order) is one of our own, so that a decrypted frame
// from it is our own datagram sent back to us.
class OwnSourceTest {
public:
    virtual bool isOwnSource(uint32_t ip) const = 0;

protected:
    ~OwnSourceTest() = default;
};

// The sender address of an IPv4 frame (source) or an ARP frame (sender protocol address) in
// network order; false for other or too short frames.
bool frameSenderAddress(const uint8_t* frame, uint32_t frameLength, uint32_t& ip);

// Encrypts a frame (frameLength bytes in a buffer of kFrameSpace) into datagram, which must hold
// kMaxDatagramSize bytes; the frame's bytes beyond frameLength and, for Blowfish, bytes 10-11
// are used as scratch. False, after its log line, when the frame is refused.
bool encodeDataPacket(Cipher& cipher, uint8_t version, uint8_t* frame, uint32_t frameLength,
                      uint8_t* datagram, uint32_t& datagramLength);

// Decrypts a data datagram of length bytes (more than the header) into packet and sets its
// length to the frame's; the MAC addresses are left for the caller. False when the datagram is
// refused (unknown or empty slot, failed authentication, bad checksum, replayed id, too short,
// or a frame whose sender own calls ours). Our own datagrams sent back are refused before
// their packet id reaches the replay window, which they would otherwise move past the peer's.
bool decodeDataPacket(Cipher& cipher, uint8_t version, const uint8_t* datagram, uint32_t length,
                      DriverPacket* packet, const PeerLabel& peer, const OwnSourceTest* own = nullptr);

// True for an ICMP redirect, which a tunnel never carries in either direction.
bool isIcmpRedirect(const uint8_t* frame, uint32_t frameLength);

} // namespace vpncore
