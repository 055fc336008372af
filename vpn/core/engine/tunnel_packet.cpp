/*
 * Turns adapter frames into tunnel datagrams and back, with helpers that look inside frames.
 * encodeDataPacket appends the packet id and, for Blowfish, a checksum behind the frame in the
 * caller's buffer, has the cipher encrypt it and writes the 4-byte header. decodeDataPacket has
 * the cipher open the payload, then checks the checksum, strips the trailer, refuses frames sent
 * from our own addresses and only then moves the replay window. frameSenderAddress serves that
 * own-address test.
 */
#include "core/engine/tunnel_packet.h"

#include "core/cipher/cipher.h"
#include "core/cmn/byte_order.h"
#include "core/cmn/checksum.h"
#include "core/engine/log_macros.h"
#include "core/engine/tunnel_protocol.h"

#include <arpa/inet.h>

#include <cstring>

namespace vpncore {
namespace {

// The smallest frame worth handing to the adapter: its Ethernet header.
constexpr uint32_t kMinFrame = kEthHeaderSize;

} // namespace

bool frameSenderAddress(const uint8_t* frame, uint32_t frameLength, uint32_t& ip)
{
    // The ethertype needs 14 bytes, and each branch then checks that its own field fits: an IPv4
    // source at 26 needs 30 bytes. The address is copied raw, so it stays in network order.
    if (frameLength < kEthHeaderSize) return false;
    const uint16_t etherType = cmn::readBe16(frame + kEtherTypeOffset);
    if (frameLength >= kIpv4SourceOffset + 4 && etherType == kEtherTypeIpv4) {
        std::memcpy(&ip, frame + kIpv4SourceOffset, sizeof ip);
        return true;
    }
    if (frameLength >= kArpSenderIpOffset + 4 && etherType == kEtherTypeArp) {
        std::memcpy(&ip, frame + kArpSenderIpOffset, sizeof ip);
        return true;
    }
    return false;
}

bool isIcmpRedirect(const uint8_t* frame, uint32_t frameLength)
{
    if (frameLength < kMinIpv4Frame) return false;
    if (cmn::readBe16(frame + kEtherTypeOffset) != kEtherTypeIpv4) return false;
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes, so the ICMP type sits at 34 and the
    // frame needs 35 bytes; 0x4F gives 60 and needs 75.
    const uint32_t ipLength = 4u * (frame[kEthHeaderSize] & 0x0F);
    if (frameLength < kEthHeaderSize + ipLength + 1) return false; // through the ICMP type
    if (frame[kIpv4ProtocolOffset] != kIpProtoIcmp) return false;
    if (frame[kEthHeaderSize + ipLength] != kIcmpRedirect) return false;
    ENGINE_DBG("dropping ICMP redirect");
    return true;
}

bool encodeDataPacket(Cipher& cipher, uint8_t version, uint8_t* frame, uint32_t frameLength,
                      uint8_t* datagram, uint32_t& datagramLength)
{
    const uint32_t primary = cipher.primarySlot();
    // A primary slot out of range counts as not AES-GCM, so the larger Blowfish trailer is
    // reserved.
    const bool aes = primary < Cipher::kSlots && cipher.slotType(primary) == kCipherAesGcm;
    const uint32_t trailer = aes ? kPacketIdSize : kPacketIdSize + kBlowfishChecksumSize;
    if (frameLength < kEthAddrsSize) return false; // the reader never passes such a frame
    // The trailer's room is kept whatever the version: AES-GCM takes frames up to 8188 bytes (8188
    // + 4 = 8192), Blowfish up to 8186 (8186 + 6).
    if (frameLength + trailer > kFrameSpace) {
        logErr(kErrPacketTooLong, 0, "Unable to process packet from VPN driver - packet too long (%d)",
               (int)frameLength);
        return false;
    }

    uint32_t length = frameLength;
    if (version >= kPacketIdMinVersion) {
        // The id and checksum go past frameLength in the caller's buffer; the check above keeps
        // them inside kFrameSpace.
        cmn::writeBe32(frame + length, cipher.sendPacketId());
        length += kPacketIdSize;
        if (!aes) {
            // The checksum covers the ethertype through the packet id and is stored in the byte
            // order calcCSumIp returns it in.
            const uint16_t sum = calcCSumIp(frame + kEthAddrsSize, length - kEthAddrsSize);
            std::memcpy(frame + length, &sum, sizeof sum);
            length += kBlowfishChecksumSize;
        }
    }

    uint8_t slot = 0;
    // The real room behind the header: an AES-GCM payload of a full frame needs more than 8191.
    uint32_t outLength = kMaxDatagramSize - kPacketHeaderSize;
    // slot is handed to encode and then written as the header's slot byte.
    if (!cipher.encode(slot, frame, length, kFrameSpace, datagram + kPacketHeaderSize, outLength))
        return false;
    datagram[0] = kPacketMarker;
    datagram[1] = 0;
    datagram[2] = kPacketData;
    datagram[3] = slot;
    datagramLength = kPacketHeaderSize + outLength;
    return true;
}

namespace {

DropReason decodeOrRefuse(Cipher& cipher, uint8_t version, const uint8_t* datagram, uint32_t length,
                          DriverPacket* packet, const PeerLabel& peer, const OwnSourceTest* own)
{
    // A datagram of only a header, or less, carries nothing to decrypt.
    if (length <= kPacketHeaderSize) return DropReason::kTooShort;
    const uint32_t slot = datagram[3];
    uint32_t decoded = kFrameSpace;
    const DropReason opened =
        cipher.decode(slot, datagram + kPacketHeaderSize, length - kPacketHeaderSize, packet->frame, decoded);
    if (opened != DropReason::kNone) return opened;
    const bool aes = cipher.slotType(slot) == kCipherAesGcm;
    // AES-GCM reports the plaintext placed at offset 12, Blowfish the frame length.
    uint32_t frameLength = aes ? decoded + kEthAddrsSize : decoded;
    if (frameLength > kFrameSpace) return DropReason::kTooLong;

    uint8_t* frame = packet->frame;
    uint32_t id = 0;
    if (version >= kPacketIdMinVersion) {
        if (!aes) {
            if (frameLength < kEthAddrsSize + kPacketIdSize + kBlowfishChecksumSize)
                return DropReason::kTooShort;
            uint16_t received;
            // Read with the same raw copy the encoder used to write it, so both sides compare in
            // one byte order.
            std::memcpy(&received, frame + frameLength - kBlowfishChecksumSize, sizeof received);
            const uint16_t computed =
                calcCSumIp(frame + kEthAddrsSize, frameLength - kBlowfishChecksumSize - kEthAddrsSize);
            if (received != computed) {
                LOG_DBG_LIMITED("VPN[%d.%d.%d.%d:%d]: packet checksum 0x%04X is incorrect, should be 0x%04X",
                                IP_ARGS(peer.ip), ntohs(peer.port), ntohs(received), ntohs(computed));
                return DropReason::kBadChecksum;
            }
            frameLength -= kBlowfishChecksumSize;
        }
        if (frameLength < kEthAddrsSize + kPacketIdSize) return DropReason::kTooShort;
        id = cmn::readBe32(frame + frameLength - kPacketIdSize);
        frameLength -= kPacketIdSize;
    }
    uint32_t sender = 0;
    // This test runs before recvPacketId, so our own frames sent back never move the replay
    // window.
    if (own && frameSenderAddress(frame, frameLength, sender) && own->isOwnSource(sender)) {
        LOG_DBG_LIMITED("VPN[%d.%d.%d.%d:%d]: dropping our own frame sent back (sender %d.%d.%d.%d)",
                        IP_ARGS(peer.ip), ntohs(peer.port), IP_ARGS(sender));
        return DropReason::kOwnFrame;
    }
    if (version >= kPacketIdMinVersion) {
        const DropReason replay = cipher.recvPacketId(slot, id);
        if (replay != DropReason::kNone) {
            LOG_DBG_LIMITED("VPN[%d.%d.%d.%d:%d]: dropping duplicate packet with id 0x%08X", IP_ARGS(peer.ip),
                            ntohs(peer.port), id);
            return replay;
        }
    }
    // Checked after the trailer is stripped, so an accepted frame holds at least a full Ethernet
    // header.
    if (frameLength < kMinFrame) return DropReason::kTooShort;
    packet->length = frameLength;
    return DropReason::kNone;
}

} // namespace

bool decodeDataPacket(Cipher& cipher, uint8_t version, const uint8_t* datagram, uint32_t length,
                      DriverPacket* packet, const PeerLabel& peer, const OwnSourceTest* own, DropReason* why)
{
    // The reason is written on every path, kNone included.
    const DropReason reason = decodeOrRefuse(cipher, version, datagram, length, packet, peer, own);
    if (why) *why = reason;
    return reason == DropReason::kNone;
}

} // namespace vpncore
