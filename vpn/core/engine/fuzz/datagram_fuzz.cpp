// libFuzzer target over the tunnel datagram decoder. Built only with clang; run by hand:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZT_SANITIZE=asan
//         -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link   (on the same line)
//   cmake --build build-fuzz --target vpncore_datagram_fuzz
//   build-fuzz/vpn/core/engine/vpncore_datagram_fuzz -max_len=8224 -max_total_time=600 CORPUS_DIR
// The first input byte picks the cipher (bit 0: AES-GCM or Blowfish) and the peer version
// (bit 1: 1 or 2); the rest is the datagram.
#include "core/cipher/cipher.h"
#include "core/engine/tunnel_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

vpncore::Cipher& cipher(bool aes)
{
    static vpncore::Cipher* ciphers[2] = {nullptr, nullptr};
    vpncore::Cipher*& c = ciphers[aes ? 1 : 0];
    if (!c) {
        c = new vpncore::Cipher;
        const uint8_t aesBlob[19] = {16, 12, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const uint8_t bfBlob[26] = {16, 8,  1,  2,  3,  4, 5, 6, 7, 8, 9, 10, 11,
                                    12, 13, 14, 15, 16, 8, 7, 6, 5, 4, 3, 2,  1};
        if (aes)
            c->configure(0, vpncore::kCipherAesGcm, true, aesBlob, sizeof aesBlob);
        else
            c->configure(0, vpncore::kCipherBlowfish, true, bfBlob, sizeof bfBlob);
    }
    return *c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > vpncore::kReceiveBufferSize + 1) return 0;
    const bool aes = data[0] & 1;
    const uint8_t version = (data[0] & 2) ? 2 : 1;
    // An exact-size copy, so that any read past the datagram is caught.
    uint8_t* datagram = new uint8_t[size - 1];
    std::memcpy(datagram, data + 1, size - 1);
    static vpncore::DriverPacket packet;
    packet.length = vpncore::kFrameSpace;
    vpncore::decodeDataPacket(cipher(aes), version, datagram, static_cast<uint32_t>(size - 1), &packet, {});
    delete[] datagram;
    return 0;
}
