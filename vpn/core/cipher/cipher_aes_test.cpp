// AES-128-GCM payloads checked against Python's cryptography package (AESGCM), which takes the
// ciphertext followed by the tag.
#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/cipher/cipher_algorithm.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zt::test::fromHex;
using zt::test::randomBytes;
using zt::test::toHex;

// Builds the 19-byte AES key blob the header describes: key length 16, IV length 12, tag length
// 16, then the 16 key bytes.
Bytes makeBlob(const Bytes& key)
{
    // Built at its final size: gcc 12 takes vector::insert after a short list for an
    // out-of-bounds copy (-Warray-bounds).
    Bytes blob(3 + key.size());
    blob[0] = 16;
    blob[1] = 12;
    blob[2] = 16;
    std::copy(key.begin(), key.end(), blob.begin() + 3);
    return blob;
}

// Each input line: "enc KEY IV PLAIN" or "dec KEY IV CIPHERTEXT+TAG" (hex; "-" for empty);
// each output line the result in hex, "-" for empty, or "FAIL".
const char* kPythonGcm = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
for line in sys.stdin:
    op, key, iv, data = line.split()
    data = b'' if data == '-' else bytes.fromhex(data)
    g = AESGCM(bytes.fromhex(key))
    try:
        out = g.encrypt(bytes.fromhex(iv), data, None) if op == 'enc' else g.decrypt(bytes.fromhex(iv), data, None)
        print(out.hex() or '-')
    except Exception:
        print('FAIL')
)";

// Runs the script once for all queued lines and returns one string per output line. A "-" becomes
// an empty string, so an empty result compares equal to the hex of an empty buffer.
std::vector<std::string> runPython(const std::string& input)
{
    std::string out = zt::test::runOrFail({"/usr/bin/python3", "-c", kPythonGcm}, input);
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line == "-" ? "" : line);
    return lines;
}

// The script splits each line on whitespace into exactly four fields. An empty hex field would
// vanish and break that split, so "-" marks an empty value.
std::string orDash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

TEST(CipherAES, EncodedPayloadsDecryptWithPython)
{
    std::mt19937 rng(21);
    const Bytes key = randomBytes(16, rng);
    const Bytes blob = makeBlob(key);
    vpncore::CipherAes128Gcm cipher;
    ASSERT_TRUE(cipher.configure(blob.data(), blob.size()));

    // Length 12 leaves an empty plaintext, because encryption starts at offset 12. 1514 is a full
    // Ethernet frame; 8188 is a large one.
    const std::uint32_t lengths[] = {12, 13, 60, 1514, 8188};
    std::string input;
    std::vector<Bytes> plains;
    for (std::uint32_t length : lengths) {
        Bytes frame = randomBytes(length, rng);
        const Bytes original = frame;
        // The payload is the plaintext from offset 12 plus 28 bytes of IV and tag. For length 60
        // that is 48 + 28 = 76.
        Bytes out(length - 12 + 28);
        std::uint32_t outLength = out.size();
        ASSERT_TRUE(cipher.encode(frame.data(), length, length, out.data(), outLength));
        ASSERT_EQ(outLength, length - 12 + 28) << "plaintext + 28 bytes";
        // Encoding must leave the caller's frame unchanged.
        EXPECT_EQ(frame, original);
        // The wire order is IV (bytes 0-11), tag (12-27), then ciphertext. AESGCM expects the
        // ciphertext followed by the tag, so the parts are reordered here.
        const Bytes iv(out.begin(), out.begin() + 12), tag(out.begin() + 12, out.begin() + 28);
        Bytes sealed(out.begin() + 28, out.end());
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        input += "dec " + toHex(key) + " " + toHex(iv) + " " + toHex(sealed) + "\n";
        // Python should return only the frame bytes from offset 12 on.
        plains.emplace_back(original.begin() + 12, original.end());
    }
    const auto lines = runPython(input);
    // The script prints one line per input line, so the counts must match before the lines are
    // compared by index.
    ASSERT_EQ(lines.size(), plains.size());
    for (std::size_t i = 0; i < plains.size(); ++i)
        EXPECT_EQ(lines[i], toHex(plains[i])) << "length " << lengths[i];
}

TEST(CipherAES, PythonPayloadsDecodeAndTamperingIsRefused)
{
    std::mt19937 rng(22);
    const Bytes key = randomBytes(16, rng);
    const Bytes blob = makeBlob(key);
    vpncore::CipherAes128Gcm cipher;
    ASSERT_TRUE(cipher.configure(blob.data(), blob.size()));

    // The plaintexts are empty, 2 bytes and 1502 bytes. 1502 plus the 12 MAC bytes gives a
    // 1514-byte frame.
    std::vector<Bytes> plains = {Bytes{}, randomBytes(2, rng), randomBytes(1502, rng)};
    std::vector<Bytes> ivs;
    std::string input;
    for (const Bytes& plain : plains) {
        ivs.push_back(randomBytes(12, rng));
        input += "enc " + toHex(key) + " " + toHex(ivs.back()) + " " + orDash(toHex(plain)) + "\n";
    }
    const auto lines = runPython(input);
    ASSERT_EQ(lines.size(), plains.size());
    for (std::size_t i = 0; i < plains.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes sealed = fromHex(lines[i]);
        // AESGCM appends its 16-byte tag to a ciphertext as long as the plaintext.
        ASSERT_EQ(sealed.size(), plains[i].size() + 16);
        // Wire order: IV, tag, ciphertext.
        Bytes payload = ivs[i];
        payload.insert(payload.end(), sealed.end() - 16, sealed.end());
        payload.insert(payload.end(), sealed.begin(), sealed.end() - 16);

        // The frame is prefilled with 0x5A so that any write into bytes 0-11 shows in the check
        // below.
        Bytes frame(12 + plains[i].size(), 0x5A);
        std::uint32_t length = frame.size();
        ASSERT_TRUE(cipher.decode(payload.data(), payload.size(), frame.data(), length));
        // decode reports the plaintext length, not the frame length.
        EXPECT_EQ(length, plains[i].size());
        EXPECT_TRUE(std::equal(plains[i].begin(), plains[i].end(), frame.begin() + 12));
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 12), Bytes(12, 0x5A)) << "MAC bytes untouched";

        // Any flipped bit in IV, tag or ciphertext fails authentication.
        for (std::size_t pos : {std::size_t(0), std::size_t(12), payload.size() - 1}) {
            Bytes bad = payload;
            bad[pos] ^= 0x10;
            // decode writes through its length argument, so each attempt starts again from the
            // full frame size.
            std::uint32_t badLength = frame.size();
            EXPECT_FALSE(cipher.decode(bad.data(), bad.size(), frame.data(), badLength)) << "pos " << pos;
        }
        // The frame must have room for the plaintext at offset 12.
        if (!plains[i].empty()) {
            // This is one byte less than 12 plus the plaintext length.
            std::uint32_t small = frame.size() - 1;
            EXPECT_FALSE(cipher.decode(payload.data(), payload.size(), frame.data(), small));
        }
    }
    // Shorter than IV and tag.
    Bytes tiny(27);
    // Tiny is 27 bytes, one under the 28 bytes of IV and tag.
    Bytes frame(64);
    std::uint32_t length = frame.size();
    EXPECT_FALSE(cipher.decode(tiny.data(), tiny.size(), frame.data(), length));
}

TEST(CipherAES, AcceptsOnlyTheExactKeyBlobLayout)
{
    std::mt19937 rng(23);
    const Bytes key = randomBytes(16, rng);
    const Bytes good = makeBlob(key);
    struct Case {
        const char* name;
        Bytes blob;
        bool accepted;
    };
    // Copies the good blob with one header byte replaced.
    auto with = [&](std::size_t index, std::uint8_t value) {
        Bytes b = good;
        b[index] = value;
        return b;
    };
    Bytes longer = good;
    longer.push_back(0);
    const Case cases[] = {
        {"exact layout", good, true},
        {"one byte short", Bytes(good.begin(), good.end() - 1), false},
        {"one byte long", longer, false},
        {"key length 32", with(0, 32), false},
        {"key length 255", with(0, 255), false},
        {"IV length 16", with(1, 16), false},
        {"tag length 12", with(2, 12), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vpncore::CipherAes128Gcm cipher;
        // encode succeeds exactly when configure did, because a cipher left without a key refuses
        // to encrypt.
        EXPECT_EQ(cipher.configure(c.blob.data(), c.blob.size()), c.accepted);
        // A 60-byte frame needs 60 - 12 + 28 = 76 bytes of output.
        Bytes frame(60), out(60 - 12 + 28);
        std::uint32_t outLength = out.size();
        EXPECT_EQ(cipher.encode(frame.data(), 60, 60, out.data(), outLength), c.accepted);
    }
}

TEST(CipherAES, RefusesTooSmallOutput)
{
    std::mt19937 rng(24);
    const Bytes blob = makeBlob(randomBytes(16, rng));
    vpncore::CipherAes128Gcm cipher;
    ASSERT_TRUE(cipher.configure(blob.data(), blob.size()));
    Bytes frame(100), out(100 - 12 + 28);
    // 115 is one byte under the 116 that a 100-byte frame needs.
    std::uint32_t outLength = out.size() - 1;
    EXPECT_FALSE(cipher.encode(frame.data(), 100, 100, out.data(), outLength));
    outLength = out.size();
    EXPECT_TRUE(cipher.encode(frame.data(), 100, 100, out.data(), outLength));
    outLength = out.size();
    // An 11-byte frame is shorter than the 12 MAC bytes, so it is refused even with enough output
    // space.
    EXPECT_FALSE(cipher.encode(frame.data(), 11, 100, out.data(), outLength));
}

} // namespace

namespace {

// Encrypts a zero frame and returns the first 12 payload bytes, which are its IV.
Bytes encodeIv(vpncore::CipherAes128Gcm& cipher)
{
    Bytes frame(60), out(60 - 12 + 28);
    std::uint32_t outLength = out.size();
    EXPECT_TRUE(cipher.encode(frame.data(), 60, 60, out.data(), outLength));
    return Bytes(out.begin(), out.begin() + 12);
}

// IVs come from a per-thread pool; a forked child must not repeat the parent's next IVs.
TEST(CipherAES, IvsDifferAcrossFork)
{
    std::mt19937 rng(25);
    const Bytes blob = makeBlob(randomBytes(16, rng));
    vpncore::CipherAes128Gcm cipher;
    ASSERT_TRUE(cipher.configure(blob.data(), blob.size()));
    const Bytes first = encodeIv(cipher);
    // Two successive encodes in one process must not reuse an IV.
    EXPECT_NE(encodeIv(cipher), first);

    int fds[2];
    // The pipe carries the child's IV back to the parent.
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Bytes iv = encodeIv(cipher);
        // _exit skips atexit handlers and static destructors in the child. The exit status is 0
        // only if all 12 bytes were written.
        _exit(write(fds[1], iv.data(), iv.size()) == 12 ? 0 : 1);
    }
    // The parent closes its write end. If the child dies without writing, read then sees end of
    // file and does not block forever.
    close(fds[1]);
    // After the fork, parent and child each draw their next IV, starting from the same copied
    // state.
    const Bytes parentIv = encodeIv(cipher);
    Bytes childIv(12);
    ASSERT_EQ(read(fds[0], childIv.data(), childIv.size()), 12);
    close(fds[0]);
    int status = 0;
    // Reaps the child so that it does not linger as a zombie.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_NE(childIv, parentIv);
}

} // namespace
