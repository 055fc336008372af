// The tunnel packet codec against an independent AES-GCM (Python's cryptography package), and
// the receive path's refusals of crafted and truncated datagrams.
#include "core/engine/tunnel_packet.h"

#include "core/cipher/cipher.h"
#include "engine_test_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace vpncore {
namespace {

using test::Bytes;
using test::kAesKey;

const Bytes kBfKey = test::fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
const Bytes kBfIv = test::fromHex("0123456789abcdef");

// Decrypts an AES-GCM payload (IV, tag, ciphertext) with the key; prints the plaintext in hex.
const char* kPyDecrypt = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, payload = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
iv, tag, ct = payload[:12], payload[12:28], payload[28:]
print(AESGCM(key).decrypt(iv, ct + tag, None).hex())
)";

// Encrypts a plaintext; prints IV, tag and ciphertext in the tunnel's order.
const char* kPyEncrypt = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, plain = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
iv = os.urandom(12)
out = AESGCM(key).encrypt(iv, plain, None)
print((iv + out[-16:] + out[:-16]).hex())
)";

std::string python(const char* script, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = zt::test::runOrFail(argv);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

Bytes sampleFrame(size_t length)
{
    Bytes frame(length);
    for (size_t i = 0; i < length; ++i)
        frame[i] = uint8_t(i * 7 + 3);
    if (length >= 14) {
        frame[12] = 0x08;
        frame[13] = 0x00;
    }
    return frame;
}

void configure(Cipher& cipher, uint32_t type, const Bytes& blob, uint32_t slot = 0)
{
    ASSERT_TRUE(cipher.configure(slot, type, true, blob.data(), static_cast<uint16_t>(blob.size())));
}

// Encodes a frame with the cipher; the datagram bytes.
Bytes encode(Cipher& cipher, uint8_t version, const Bytes& frame)
{
    static uint8_t buffer[kFrameSpace];
    std::memcpy(buffer, frame.data(), frame.size());
    Bytes datagram(kMaxDatagramSize);
    uint32_t length = 0;
    EXPECT_TRUE(encodeDataPacket(cipher, version, buffer, static_cast<uint32_t>(frame.size()),
                                 datagram.data(), length));
    datagram.resize(length);
    return datagram;
}

// Decodes a datagram: kNone and the frame, or why it was refused.
DropReason decodeWhy(Cipher& cipher, uint8_t version, const Bytes& datagram, Bytes* frame = nullptr)
{
    static DriverPacket packet;
    packet.length = kFrameSpace;
    DropReason why = DropReason::kTooLong; // anything but kNone: decode must set it
    const bool ok = decodeDataPacket(cipher, version, datagram.data(), static_cast<uint32_t>(datagram.size()),
                                     &packet, PeerLabel{}, nullptr, &why);
    EXPECT_EQ(ok, why == DropReason::kNone);
    if (ok && frame) frame->assign(packet.frame, packet.frame + packet.length);
    return why;
}

bool decode(Cipher& cipher, uint8_t version, const Bytes& datagram, Bytes* frame = nullptr)
{
    return decodeWhy(cipher, version, datagram, frame) == DropReason::kNone;
}

TEST(TunnelPacketCodec, AesDatagramDecryptsInPythonToFrameFromOffset12AndPacketId)
{
    for (uint8_t version : {1, 2}) {
        SCOPED_TRACE(int(version));
        Cipher cipher;
        configure(cipher, kCipherAesGcm, test::aesBlob(kAesKey));
        const Bytes frame = sampleFrame(1400);
        for (uint32_t expectedId = 1; expectedId <= 2; ++expectedId) {
            const Bytes datagram = encode(cipher, version, frame);
            ASSERT_EQ(datagram.size(), 4 + (frame.size() - 12) + (version >= 2 ? 4 : 0) + 28);
            EXPECT_EQ(test::toHex(Bytes(datagram.begin(), datagram.begin() + 4)), "5a000000");

            Bytes expected(frame.begin() + 12, frame.end());
            if (version >= 2) expected.insert(expected.end(), {0, 0, 0, uint8_t(expectedId)});
            const std::string payload = test::toHex(datagram.data() + 4, datagram.size() - 4);
            EXPECT_EQ(python(kPyDecrypt, {test::toHex(kAesKey), payload}), test::toHex(expected));
        }
    }
}

TEST(TunnelPacketCodec, PythonAesDatagramDecodesToTheFrame)
{
    Cipher cipher;
    configure(cipher, kCipherAesGcm, test::aesBlob(kAesKey));
    const Bytes frame = sampleFrame(600);
    Bytes plain(frame.begin() + 12, frame.end());
    plain.insert(plain.end(), {0x00, 0x00, 0x01, 0x00}); // packet id 256
    const Bytes payload = test::fromHex(python(kPyEncrypt, {test::toHex(kAesKey), test::toHex(plain)}));
    Bytes datagram = {0x5a, 0, 0, 0};
    datagram.insert(datagram.end(), payload.begin(), payload.end());

    Bytes decoded;
    ASSERT_TRUE(decode(cipher, 2, datagram, &decoded));
    ASSERT_EQ(decoded.size(), frame.size());
    EXPECT_TRUE(std::equal(frame.begin() + 12, frame.end(), decoded.begin() + 12));

    // The same datagram again is a replay.
    EXPECT_EQ(decodeWhy(cipher, 2, datagram), DropReason::kReplayed);
}

TEST(TunnelPacketCodec, BlowfishRoundTripCarriesChecksumAndPacketId)
{
    for (size_t length : {14u, 18u, 61u, 1400u, 8180u}) {
        SCOPED_TRACE(length);
        Cipher sender, receiver;
        configure(sender, kCipherBlowfish, test::blowfishBlob(kBfKey, kBfIv));
        configure(receiver, kCipherBlowfish, test::blowfishBlob(kBfKey, kBfIv));
        const Bytes frame = sampleFrame(length);
        for (int i = 0; i < 2; ++i) {
            const Bytes datagram = encode(sender, 2, frame);
            Bytes decoded;
            ASSERT_TRUE(decode(receiver, 2, datagram, &decoded));
            ASSERT_EQ(decoded.size(), frame.size());
            EXPECT_TRUE(std::equal(frame.begin() + 12, frame.end(), decoded.begin() + 12));
        }
    }
}

TEST(TunnelPacketCodec, BlowfishBitFlipFailsTheChecksum)
{
    Cipher sender, receiver;
    configure(sender, kCipherBlowfish, test::blowfishBlob(kBfKey, kBfIv));
    configure(receiver, kCipherBlowfish, test::blowfishBlob(kBfKey, kBfIv));
    Bytes datagram = encode(sender, 2, sampleFrame(200));
    datagram[4 + 9 + 40] ^= 0x10; // a payload byte inside the IP packet
    EXPECT_EQ(decodeWhy(receiver, 2, datagram), DropReason::kBadChecksum);
}

TEST(TunnelPacketCodec, FramesTooLongForTheirTrailerAreRefused)
{
    struct Case {
        uint32_t type;
        size_t length;
        bool accepted;
    } cases[] = {
        {kCipherAesGcm, 8188, true},
        {kCipherAesGcm, 8189, false},
        {kCipherBlowfish, 8186, true},
        {kCipherBlowfish, 8187, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Cipher cipher;
        configure(cipher, c.type,
                  c.type == kCipherAesGcm ? test::aesBlob(kAesKey) : test::blowfishBlob(kBfKey, kBfIv));
        static uint8_t buffer[kFrameSpace];
        const Bytes frame = sampleFrame(c.length);
        std::memcpy(buffer, frame.data(), frame.size());
        Bytes datagram(kMaxDatagramSize);
        uint32_t length = 0;
        // Whatever the peer's version, the room for the trailer is kept.
        EXPECT_EQ(encodeDataPacket(cipher, 1, buffer, uint32_t(c.length), datagram.data(), length),
                  c.accepted);
    }
}

// Crafted datagrams for a version-2 AES tunnel: each is refused for its own reason without
// reading past its end (AddressSanitizer watches the exact-size copies).
TEST(TunnelPacketCodec, CraftedDatagramsAreRefused)
{
    Cipher sender, receiver;
    configure(sender, kCipherAesGcm, test::aesBlob(kAesKey));
    configure(receiver, kCipherAesGcm, test::aesBlob(kAesKey));
    const Bytes good = encode(sender, 2, sampleFrame(100));
    Cipher version1Sender;
    configure(version1Sender, kCipherAesGcm, test::aesBlob(kAesKey));
    const Bytes emptyPlain = encode(version1Sender, 1, sampleFrame(12)); // no room for a packet id
    const Bytes shortPlain = encode(version1Sender, 1, sampleFrame(15)); // 3 bytes: less than the id

    auto with = [](Bytes d, size_t at, uint8_t value) {
        d[at] = value;
        return d;
    };
    struct Case {
        const char* name;
        Bytes datagram;
        DropReason reason;
    } cases[] = {
        {"header only", Bytes(good.begin(), good.begin() + 4), DropReason::kTooShort},
        {"header and one byte", Bytes(good.begin(), good.begin() + 5), DropReason::kTooShort},
        {"IV without tag", Bytes(good.begin(), good.begin() + 4 + 12), DropReason::kTooShort},
        {"27 payload bytes", Bytes(good.begin(), good.begin() + 4 + 27), DropReason::kTooShort},
        {"truncated ciphertext", Bytes(good.begin(), good.end() - 1), DropReason::kBadTag},
        {"slot 1 not configured", with(good, 3, 1), DropReason::kEmptySlot},
        {"slot 2", with(good, 3, 2), DropReason::kNoSlot},
        {"slot 255", with(good, 3, 255), DropReason::kNoSlot},
        {"tag altered", with(good, 4 + 12, uint8_t(good[4 + 12] ^ 1)), DropReason::kBadTag},
        {"ciphertext altered", with(good, good.size() - 1, uint8_t(good.back() ^ 0x80)), DropReason::kBadTag},
        {"plaintext without packet id", emptyPlain, DropReason::kTooShort},
        {"plaintext shorter than the packet id", shortPlain, DropReason::kTooShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes exact(c.datagram); // its own allocation, so a read past its end is caught
        EXPECT_EQ(decodeWhy(receiver, 2, exact), c.reason);
    }
    EXPECT_TRUE(decode(receiver, 2, good)); // the refusals did not disturb the slot
}

// A lossy wire between two tunnels: datagrams dropped, duplicated and reordered (never by more
// than the replay window), and the key changed halfway through into the other slot while
// datagrams under the old key are still arriving. Every datagram that arrives is delivered
// exactly once; each duplicate is refused as replayed.
TEST(TunnelPacketCodec, LossyWireDeliversEachFrameAtMostOnce)
{
    const Bytes otherKey = test::fromHex("101112131415161718191a1b1c1d1e1f");
    for (uint32_t type : {uint32_t(kCipherAesGcm), uint32_t(kCipherBlowfish)}) {
        SCOPED_TRACE(type == kCipherAesGcm ? "AES-GCM" : "Blowfish");
        auto blob = [&](const Bytes& key) {
            return type == kCipherAesGcm ? test::aesBlob(key) : test::blowfishBlob(key, kBfIv);
        };
        Cipher sender, receiver;
        configure(sender, type, blob(kAesKey));
        configure(receiver, type, blob(kAesKey));
        std::mt19937 rng(7 + type);

        struct OnWire {
            uint32_t index;
            Bytes datagram;
        };
        std::vector<OnWire> wire;
        std::set<uint32_t> sent;
        constexpr uint32_t kFrames = 600;
        for (uint32_t i = 0; i < kFrames; ++i) {
            if (i == kFrames / 2) { // the new key goes into slot 1 on both sides
                configure(receiver, type, blob(otherKey), 1);
                configure(sender, type, blob(otherKey), 1);
            }
            Bytes frame = sampleFrame(60 + rng() % 200);
            std::memcpy(frame.data() + 20, &i, sizeof i);
            const Bytes datagram = encode(sender, 2, frame);
            if (rng() % 10 == 0) continue; // dropped
            wire.push_back({i, datagram});
            sent.insert(i);
            if (rng() % 10 == 0) wire.push_back({i, datagram}); // duplicated
        }
        // Reordered: sorted by place plus up to 20, so nothing moves by more than 20 places.
        std::vector<std::pair<size_t, size_t>> order;
        for (size_t k = 0; k < wire.size(); ++k)
            order.push_back({k + rng() % 21, k});
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<OnWire> reordered;
        for (const auto& entry : order)
            reordered.push_back(wire[entry.second]);
        wire.swap(reordered);

        std::set<uint32_t> delivered;
        for (const OnWire& w : wire) {
            Bytes frame;
            const DropReason why = decodeWhy(receiver, 2, w.datagram, &frame);
            if (delivered.count(w.index)) {
                EXPECT_EQ(why, DropReason::kReplayed) << "datagram " << w.index << " delivered twice";
                continue;
            }
            ASSERT_EQ(why, DropReason::kNone) << "datagram " << w.index;
            uint32_t index;
            std::memcpy(&index, frame.data() + 20, sizeof index);
            ASSERT_EQ(index, w.index);
            delivered.insert(index);
        }
        EXPECT_EQ(delivered, sent);
    }
}

TEST(TunnelPacketCodec, IcmpRedirectIsRecognisedOnlyWhenComplete)
{
    Bytes frame = sampleFrame(14 + 20 + 8);
    frame[14] = 0x45;
    frame[14 + 9] = 1;  // ICMP
    frame[14 + 20] = 5; // redirect
    EXPECT_TRUE(isIcmpRedirect(frame.data(), uint32_t(frame.size())));
    frame[14 + 20] = 8; // echo request
    EXPECT_FALSE(isIcmpRedirect(frame.data(), uint32_t(frame.size())));
    frame[14 + 20] = 5;
    frame[14] = 0x4F; // a header of 60 bytes that the frame does not hold
    EXPECT_FALSE(isIcmpRedirect(frame.data(), uint32_t(frame.size())));
}

} // namespace
} // namespace vpncore
