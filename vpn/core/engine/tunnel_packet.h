// The data packet codec of the UDP tunnel: a frame from the adapter becomes one datagram for
// the VPN server and back. Shared by the tunnels, the benchmark and the fuzz target.
//
// Datagram: marker 0x5A, 0, type, cipher slot, then the cipher's payload. The plaintext is the
// frame from its ethertype on (the MAC addresses are rebuilt on receipt) followed, for peers of
// version 2 or more, by the packet id (big-endian) and, for Blowfish, a checksum.
//
// A data datagram of an AES-GCM tunnel, version 2, carrying a 60-byte frame: 84 bytes (header 4,
// IV and tag 28, the frame without its MAC addresses 48, packet id 4).
//
//   offset  0  5a 00 00 01                          marker, 0, type data, slot 1
//   offset  4  IV ........................ (12)     cipher payload starts here
//   offset 16  tag ........................ (16)
//   offset 32  {08 00 45 00 ...}                    frame from offset 12: ethertype, IPv4 ...
//   offset 80  {00 00 00 2a}                        packet id 42
//
// (braces: encrypted; the plaintext is shown)
//
// Blowfish payloads instead start with the byte 8, the 8-byte counter start and the ciphertext
// of a 2-byte length, the frame from offset 12, the packet id, the checksum and 0xFF padding.
#pragma once

#include "core/cmn/drop_reason.h"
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

// Decrypts a data datagram of length bytes into packet and sets its length to the frame's; the
// MAC addresses are left for the caller. False when the datagram is refused (unknown or empty
// slot, failed authentication, bad checksum, replayed id, too short, or a frame whose sender
// own calls ours); why, when given, receives the reason (kNone when accepted). Our own
// datagrams sent back are refused before their packet id reaches the replay window, which they
// would otherwise move past the peer's.
bool decodeDataPacket(Cipher& cipher, uint8_t version, const uint8_t* datagram, uint32_t length,
                      DriverPacket* packet, const PeerLabel& peer, const OwnSourceTest* own = nullptr,
                      DropReason* why = nullptr);

// True for an ICMP redirect, which a tunnel never carries in either direction.
bool isIcmpRedirect(const uint8_t* frame, uint32_t frameLength);

} // namespace vpncore
