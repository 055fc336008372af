// Blowfish counter mode against key streams from the openssl command (Blowfish-ECB of the
// counter blocks), and the payload layout around it.
// BF_set_key (deprecated): the test builds its own key schedule. A pragma rather than
// OPENSSL_SUPPRESS_DEPRECATED, which an earlier file of the unity batch could defeat.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include "core/cipher/cipher_algorithm.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zt::test::randomBytes;
using zt::test::toHex;

void stepLittleEndian(std::uint8_t counter[8])
{
    for (int i = 0; i < 8 && ++counter[i] == 0; ++i) {
    }
}

// Key stream of `blocks` blocks from the counter, made by the openssl command.
Bytes opensslKeyStream(const Bytes& key, const std::uint8_t start[8], int blocks)
{
    std::string input;
    std::uint8_t counter[8];
    std::memcpy(counter, start, 8);
    for (int i = 0; i < blocks; ++i) {
        input.append(reinterpret_cast<const char*>(counter), 8);
        stepLittleEndian(counter);
    }
    std::string out = zt::test::runOrFail({"openssl", "enc", "-bf-ecb", "-nopad", "-K", toHex(key), "-provider",
                                           "legacy", "-provider", "default"},
                                          input);
    return Bytes(out.begin(), out.end());
}

Bytes makeBlob(const Bytes& key, const Bytes& iv)
{
    // Built at its final size: gcc 12 takes vector::insert after a short list for an
    // out-of-bounds copy (-Warray-bounds).
    Bytes blob(2 + key.size() + iv.size());
    blob[0] = 16;
    blob[1] = 8;
    std::copy(iv.begin(), iv.end(), std::copy(key.begin(), key.end(), blob.begin() + 2));
    return blob;
}

TEST(BlowfishCounterMode, MatchesOpensslKeyStreamWithCarries)
{
    std::mt19937 rng(7);
    const Bytes key = randomBytes(16, rng);
    BF_KEY schedule;
    BF_set_key(&schedule, 16, key.data());
    const std::uint8_t starts[][8] = {
        {0xFE, 0xFF, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x78}, // carry through three bytes
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, // wraps to zero
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    };
    for (const auto& start : starts) {
        const Bytes stream = opensslKeyStream(key, start, 5);
        ASSERT_EQ(stream.size(), 40u);
        // 37 bytes: four whole blocks and a partial one.
        const Bytes input = randomBytes(37, rng);
        Bytes output(37);
        std::uint8_t counter[8];
        std::memcpy(counter, start, 8);
        ASSERT_TRUE(
            vpncore::bf_ctr_mode_encrypt_or_decrypt(input.data(), 37, output.data(), counter, &schedule));
        for (int i = 0; i < 37; ++i)
            ASSERT_EQ(output[i], input[i] ^ stream[i]) << "byte " << i;
        std::uint8_t expected[8];
        std::memcpy(expected, start, 8);
        for (int i = 0; i < 5; ++i)
            stepLittleEndian(expected);
        EXPECT_EQ(0, std::memcmp(counter, expected, 8));
    }
    std::uint8_t counter[8] = {};
    std::uint8_t byte = 0;
    EXPECT_FALSE(vpncore::bf_ctr_mode_encrypt_or_decrypt(&byte, 0, &byte, counter, &schedule));
    EXPECT_FALSE(vpncore::bf_ctr_mode_encrypt_or_decrypt(nullptr, 1, &byte, counter, &schedule));
}

// An encoded frame decrypted with the openssl key stream: byte 8, counter XOR blob IV, then the
// 16-bit length, the frame from offset 12 and the 0xFF padding; the next frame continues the
// key stream.
TEST(CipherBlowfish, EncodeLayoutMatchesOpensslKeyStream)
{
    std::mt19937 rng(11);
    const Bytes key = randomBytes(16, rng), iv = randomBytes(8, rng);
    const Bytes blob = makeBlob(key, iv);
    vpncore::CipherBlowfishCtr cipher;
    ASSERT_TRUE(cipher.configure(blob.data(), blob.size()));

    struct Case {
        std::uint32_t length;
        std::uint32_t padded;
    };
    std::uint8_t expectedCounter[8] = {};
    bool first = true;
    for (Case c :
         {Case{14, 18}, Case{18, 18}, Case{12, 18}, Case{1514, 1514}, Case{1515, 1522}, Case{19, 26}}) {
        SCOPED_TRACE(c.length);
        Bytes frame = randomBytes(c.length, rng);
        frame.resize(8192);
        const Bytes original = frame;
        Bytes out(8191);
        std::uint32_t outLength = out.size();
        ASSERT_TRUE(cipher.encode(frame.data(), c.length, 8192, out.data(), outLength));
        ASSERT_EQ(outLength, c.padded - 1);
        ASSERT_EQ(out[0], 8);
        std::uint8_t start[8];
        for (int i = 0; i < 8; ++i)
            start[i] = out[1 + i] ^ iv[i];
        if (!first) {
            EXPECT_EQ(0, std::memcmp(start, expectedCounter, 8)) << "key stream continues";
        }
        first = false;

        const std::uint32_t blocks = (c.padded - 10) / 8;
        const Bytes stream = opensslKeyStream(key, start, blocks);
        // Length field, frame from offset 12, 0xFF padding; built at its final size (see makeBlob).
        Bytes plain(c.padded - 10, 0xFF);
        plain[0] = static_cast<std::uint8_t>((c.length - 12) >> 8);
        plain[1] = static_cast<std::uint8_t>(c.length - 12);
        std::copy(original.begin() + 12, original.begin() + c.length, plain.begin() + 2);
        for (std::size_t i = 0; i < plain.size(); ++i)
            ASSERT_EQ(out[9 + i], plain[i] ^ stream[i]) << "byte " << i;
        // Bytes 0 to 9 stay as they were.
        EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 10, original.begin()));

        std::memcpy(expectedCounter, start, 8);
        for (std::uint32_t i = 0; i < blocks; ++i)
            stepLittleEndian(expectedCounter);
    }
}

TEST(CipherBlowfish, RoundTripAndSizeLimits)
{
    std::mt19937 rng(5);
    const Bytes blob = makeBlob(randomBytes(16, rng), randomBytes(8, rng));
    vpncore::CipherBlowfishCtr sender, receiver;
    ASSERT_TRUE(sender.configure(blob.data(), blob.size()));
    ASSERT_TRUE(receiver.configure(blob.data(), blob.size()));

    for (std::uint32_t length : {12u, 13u, 14u, 60u, 1514u, 8186u}) {
        SCOPED_TRACE(length);
        Bytes frame = randomBytes(8192, rng);
        const Bytes original = frame;
        Bytes out(8191);
        std::uint32_t outLength = out.size();
        ASSERT_TRUE(sender.encode(frame.data(), length, 8192, out.data(), outLength));
        Bytes decoded(8192, 0xAA);
        std::uint32_t decodedLength = decoded.size();
        ASSERT_TRUE(receiver.decode(out.data(), outLength, decoded.data(), decodedLength));
        ASSERT_EQ(decodedLength, length);
        EXPECT_TRUE(std::equal(decoded.begin() + 12, decoded.begin() + length, original.begin() + 12));
    }

    // Output and frame space are checked against the padded length.
    Bytes frame(8192);
    Bytes out(8191);
    std::uint32_t outLength = 16; // 14 bytes pad to 18, which needs 17 bytes of output
    EXPECT_FALSE(sender.encode(frame.data(), 14, 8192, out.data(), outLength));
    outLength = 17;
    EXPECT_TRUE(sender.encode(frame.data(), 14, 8192, out.data(), outLength));
    outLength = out.size();
    EXPECT_FALSE(sender.encode(frame.data(), 8187, 8192, out.data(), outLength)); // pads to 8194
    outLength = out.size();
    EXPECT_FALSE(sender.encode(frame.data(), 14, 17, out.data(), outLength));
    outLength = out.size();
    EXPECT_FALSE(sender.encode(frame.data(), 11, 8192, out.data(), outLength));
}

TEST(CipherBlowfish, RefusesMalformedBlobs)
{
    std::mt19937 rng(3);
    const Bytes good = makeBlob(randomBytes(16, rng), randomBytes(8, rng));
    Bytes shortBlob(good.begin(), good.end() - 1);
    Bytes longBlob = good;
    longBlob.push_back(0);
    Bytes badKeyLength = good;
    badKeyLength[0] = 15;
    Bytes badIvLength = good;
    badIvLength[1] = 16;
    for (const Bytes& blob : {shortBlob, longBlob, badKeyLength, badIvLength}) {
        vpncore::CipherBlowfishCtr cipher;
        EXPECT_FALSE(cipher.configure(blob.data(), blob.size()));
        // Without a key nothing is encrypted.
        Bytes frame(8192), out(8191);
        std::uint32_t outLength = out.size();
        EXPECT_FALSE(cipher.encode(frame.data(), 60, 8192, out.data(), outLength));
    }
}

// Crafted payloads are refused without writing outside the frame (the buffers are exact,
// so AddressSanitizer sees any overrun).
TEST(CipherBlowfish, RefusesCraftedPayloads)
{
    std::mt19937 rng(9);
    const Bytes blob = makeBlob(randomBytes(16, rng), randomBytes(8, rng));
    vpncore::CipherBlowfishCtr cipher;
    ASSERT_TRUE(cipher.configure(blob.data(), blob.size()));

    // A valid 17-byte payload of a 14-byte frame to start from.
    Bytes frame(64);
    Bytes valid(63);
    std::uint32_t validLength = valid.size();
    ASSERT_TRUE(cipher.encode(frame.data(), 14, frame.size(), valid.data(), validLength));
    valid.resize(validLength);

    struct Case {
        const char* name;
        Bytes payload;
        std::uint32_t space;
        bool accepted;
    };
    Bytes wrongMarker = valid;
    wrongMarker[0] = 7;
    Bytes truncated(valid.begin(), valid.begin() + 10);
    Bytes tooLongField = valid; // flips the decrypted length field to claim more than present
    tooLongField[9] ^= 0x01;
    const Case cases[] = {
        {"valid", valid, 64, true},
        {"valid, frame space just enough", valid, static_cast<std::uint32_t>(valid.size()) + 1, true},
        {"frame space too small", valid, static_cast<std::uint32_t>(valid.size()), false},
        {"wrong IV length byte", wrongMarker, 64, false},
        {"shorter than 11 bytes", truncated, 64, false},
        {"length field beyond the bytes present", tooLongField, 64, false},
        {"empty", Bytes{}, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.space);
        std::uint32_t length = c.space;
        Bytes payload = c.payload; // exact size
        EXPECT_EQ(cipher.decode(payload.data(), payload.size(), out.data(), length), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(length, 14u);
        }
    }
}

} // namespace

#pragma GCC diagnostic pop
