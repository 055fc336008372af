// libFuzzer target over the datagram decoder past authentication: the input is the plaintext of
// a datagram, sealed here with a fixed key, so the packet id, length, checksum and sender checks
// behind the tag see fuzzed bytes. Built and run like datagram_fuzz.cpp:
//   build-fuzz/vpn/core/engine/vpncore_authenticated_datagram_fuzz -max_len=8224 CORPUS_DIR
// First input byte: bit 0 picks AES-GCM (else Blowfish), bit 1 the peer version (2, else 1),
// bit 2 decodes the datagram a second time (the replay window must refuse it). The rest is the
// plaintext: for AES-GCM from the ethertype on; for Blowfish from its 16-bit length field on.
#include "core/cipher/cipher.h"
#include "core/engine/own_address_set.h"
#include "core/engine/tunnel_packet.h"
#include "core/engine/tunnel_protocol.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace vpncore;

constexpr uint8_t kAesBlob[19] = {16, 12, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint8_t kBlowfishBlob[26] = {16, 8,  1,  2,  3,  4, 5, 6, 7, 8, 9, 10, 11,
                                       12, 13, 14, 15, 16, 8, 7, 6, 5, 4, 3, 2,  1};

bool configure(Cipher& cipher, bool aes)
{
    return aes ? cipher.configure(0, kCipherAesGcm, true, kAesBlob, sizeof kAesBlob)
               : cipher.configure(0, kCipherBlowfish, true, kBlowfishBlob, sizeof kBlowfishBlob);
}

const OwnAddressSet& ownAddresses()
{
    static OwnAddressSet* own = [] {
        auto* set = new OwnAddressSet;
        set->add(htonl(0x0A080002)); // 10.8.0.2
        return set;
    }();
    return *own;
}

// Seals plaintext into datagram (kMaxDatagramSize bytes); false when the cipher refuses its size.
bool seal(bool aes, const uint8_t* plain, size_t plainLength, uint8_t* datagram, uint32_t& datagramLength)
{
    static Cipher sealer[2];
    static bool ready[2] = {false, false};
    Cipher& cipher = sealer[aes ? 1 : 0];
    if (!ready[aes ? 1 : 0]) ready[aes ? 1 : 0] = configure(cipher, aes);
    static uint8_t frame[kFrameSpace];
    uint32_t frameLength;
    if (aes) {
        if (plainLength > kFrameSpace - kEthAddrsSize) return false;
        std::memcpy(frame + kEthAddrsSize, plain, plainLength);
        frameLength = uint32_t(kEthAddrsSize + plainLength);
    } else {
        // Blowfish writes its own length field at offset 10: seal zeros, then turn the
        // ciphertext into that of the input by its key stream (counter mode).
        if (plainLength < 2 || plainLength - 2 > kFrameSpace - 16 - kEthAddrsSize) return false;
        std::memset(frame, 0, sizeof frame);
        frameLength = uint32_t(kEthAddrsSize + plainLength - 2);
    }
    uint8_t slot = 0;
    uint32_t outLength = kMaxDatagramSize - kPacketHeaderSize;
    if (!cipher.encode(slot, frame, frameLength, kFrameSpace, datagram + kPacketHeaderSize, outLength))
        return false;
    if (!aes) {
        uint8_t* cipherText = datagram + kPacketHeaderSize + 9; // behind the IV length and counter
        for (size_t i = 0; i < plainLength; ++i)
            cipherText[i] ^= frame[10 + i] ^ plain[i];
    }
    datagram[0] = kPacketMarker;
    datagram[1] = 0;
    datagram[2] = kPacketData;
    datagram[3] = slot;
    datagramLength = uint32_t(kPacketHeaderSize + outLength);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > kMaxDatagramSize) return 0;
    const bool aes = data[0] & 1;
    const uint8_t version = (data[0] & 2) ? 2 : 1;
    const bool twice = data[0] & 4;
    static uint8_t sealed[kMaxDatagramSize];
    uint32_t length = 0;
    if (!seal(aes, data + 1, size - 1, sealed, length)) return 0;

    // An exact-size copy, so that any read past the datagram is caught.
    std::vector<uint8_t> datagram(sealed, sealed + length);
    Cipher opener; // a fresh replay window for every input
    if (!configure(opener, aes)) return 0;
    static DriverPacket packet;
    const PeerLabel peer{htonl(0x7F000001), htons(4500)};
    const bool first = decodeDataPacket(opener, version, datagram.data(), length, &packet, peer, &ownAddresses());
    if (first && packet.length > kFrameSpace) __builtin_trap();
    if (twice && decodeDataPacket(opener, version, datagram.data(), length, &packet, peer, &ownAddresses()) &&
        version >= kPacketIdMinVersion)
        __builtin_trap(); // a replayed id was accepted
    return 0;
}
