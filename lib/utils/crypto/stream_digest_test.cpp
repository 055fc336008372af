/*
 * Tests the digest streams against the openssl and md5sum command-line tools run through
 * runCommand. Each algorithm's hex digest must match the tool for random inputs of several lengths
 * written through mixed insertions. Further cases check fresh and repeated digests, formatted
 * numbers, the null digest, and the MD5 folding of UTF-8 input into the expected ISO-8859-1 bytes.
 */
#include "utils/crypto/stream_digest.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

using namespace zanto::crypto;
using zt::test::randomBytes;
using zt::test::runCommand;

namespace {

std::string openSslDigest(const std::string& algorithm, const std::string& input)
{
    const auto result = runCommand({"openssl", "dgst", "-" + algorithm, "-r"}, input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // With -r the tool prints the hex digest, a space and the input name, so the text before the
    // first space is the digest.
    return result.out.substr(0, result.out.find(' '));
}

struct Algorithm {
    const char* opensslName;
    std::function<std::unique_ptr<StreamDigest>()> make;
    // Two hex digits per digest byte: 32 for MD5, 40 for RIPEMD-160 and SHA-1, 128 for SHA-512.
    size_t hexLength;
};

const Algorithm algorithms[] = {
    {"md5", [] { return std::make_unique<StreamDigestMD5>(false); }, 32},
    {"md5", [] { return std::make_unique<StreamDigestMD5>(true); }, 32}, // ASCII and binary input
    {"ripemd160", [] { return std::make_unique<StreamDigestRIPEMD160>(); }, 40},
    {"sha1", [] { return std::make_unique<StreamDigestSHA>(); }, 40},
    {"sha1", [] { return std::make_unique<StreamDigestSHA1>(); }, 40},
    {"sha512", [] { return std::make_unique<StreamDigestSHA512>(); }, 128},
};

} // namespace

TEST(StreamDigest, MatchesOpenSslDgstOnRandomInput)
{
    std::mt19937 rng(4711);
    for (const auto& algorithm : algorithms) {
        // Lengths 63 to 65 straddle the 64-byte block of MD5, RIPEMD-160 and SHA-1, 0 checks the
        // empty digest, and 70000 spans many blocks.
        for (size_t length : {0, 1, 63, 64, 65, 1000, 70000}) {
            // Bytes 0x00-0xBF only for the folding stream, so that folding never applies.
            std::string input = randomBytes<std::string>(length, rng);
            // Index 1 is the folding MD5 stream; reducing every byte below 0x80 makes its digest
            // equal plain MD5.
            if (&algorithm == &algorithms[1])
                for (auto& c : input)
                    c = static_cast<char>(static_cast<unsigned char>(c) % 0x80);
            auto stream = algorithm.make();
            // Mixed insertions: a run, single characters, then the rest.
            const size_t split = length / 3;
            stream->write(input.data(), static_cast<std::streamsize>(split));
            // put reaches BufDigest::overflow one byte at a time, while write and << go through
            // xsputn.
            for (size_t i = split; i < split + 5 && i < length; ++i)
                stream->put(input[i]);
            if (split + 5 < length) *stream << input.substr(split + 5);
            const std::string hex = stream->getAsciiDigest(true);
            EXPECT_EQ(hex.size(), algorithm.hexLength);
            EXPECT_EQ(hex, openSslDigest(algorithm.opensslName, input))
                << algorithm.opensslName << " length " << length;
            // With nothing written since, this returns the stored digest; its byte length is half
            // the hex length.
            EXPECT_EQ(stream->getDigest(false).size(), algorithm.hexLength / 2);
        }
    }
}

TEST(StreamDigest, Md5AgreesWithMd5sum)
{
    StreamDigestMD5 stream(false);
    stream << "abc";
    const auto md5sum = runCommand({"md5sum"}, "abc");
    ASSERT_EQ(md5sum.exitCode, 0);
    EXPECT_EQ(stream.getAsciiDigest(false), md5sum.out.substr(0, 32));
    EXPECT_EQ(stream.getAsciiDigest(false), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(StreamDigest, FreshStreamAndRepeatedDigests)
{
    StreamDigestMD5 stream(false);
    // Nothing written and no start requested, so no digest exists and the result is empty.
    EXPECT_EQ(stream.getAsciiDigest(false), "");
    EXPECT_EQ(stream.getAsciiDigest(true), "d41d8cd98f00b204e9800998ecf8427e"); // MD5 of nothing
    // The stored length is no longer 0, so this call starts nothing and returns the stored digest.
    EXPECT_EQ(stream.getAsciiDigest(true), "d41d8cd98f00b204e9800998ecf8427e");

    // A digest covers only what was written since the previous one.
    stream << "ab";
    const std::string ab = stream.getAsciiDigest(false);
    EXPECT_EQ(ab, stream.getAsciiDigest(false));
    stream << 'c';
    // The previous digest ended the running one, so this covers only c.
    EXPECT_EQ(stream.getAsciiDigest(false), openSslDigest("md5", "c"));
    EXPECT_TRUE(stream.good());
}

TEST(StreamDigest, NumbersAreDigestedAsTheirText)
{
    StreamDigestSHA1 stream;
    // Formatted insertion writes decimal text, so the digest equals that of the spaced string.
    stream << 42 << ' ' << -7 << ' ' << 123456789012345ULL;
    EXPECT_EQ(stream.getAsciiDigest(false), openSslDigest("sha1", "42 -7 123456789012345"));
}

TEST(StreamDigest, NullDigestIsAlwaysEmpty)
{
    StreamDigest stream;
    stream << "anything";
    // The null digest produces 0 bytes, so even startIfEmpty leaves the result empty.
    EXPECT_EQ(stream.getDigest(true), "");
    EXPECT_EQ(stream.getAsciiDigest(true), "");
    EXPECT_TRUE(stream.good());
}

TEST(StreamDigest, Md5FoldingOfUtf8ToLatin1)
{
    struct Case {
        const char* name;
        std::string insertion; // written in one insertion
        std::string digestedAs;
    };
    // Lead bytes C0 and C1 fold as well: C0 80 gives 0x00 and C1 BF gives 0x7F.
    const Case cases[] = {
        {"latin-1 letter folds", "caf\xC3\xA9", "caf\xE9"},
        {"every lead byte folds", "\xC2\xA0\xC3\xBF\xC0\x80\xC1\xBF", std::string("\xA0\xFF\x00\x7F", 4)},
        {"plain ASCII unchanged", "plain text", "plain text"},
        {"beyond U+00FF stays UTF-8", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"lead byte without trail stays", "a\xC3z\xC3\xA9", "a\xC3z\xC3\xA9"},
        {"lone trail byte passes", "\xA9x\xC3\xA9", "\xA9x\xE9"},
        {"lead byte at the end is dropped", "ab\xC3", "ab"},
    };
    for (const auto& c : cases) {
        StreamDigestMD5 folding(true);
        folding << c.insertion;
        EXPECT_EQ(folding.getAsciiDigest(true), openSslDigest("md5", c.digestedAs)) << c.name;
    }

    // Decisions are made per insertion: a split pair is not folded.
    StreamDigestMD5 split(true);
    // Each << is one update: caf with a trailing C3 loses that last lead byte, and A9 alone passes
    // as a lone trail byte.
    split << "caf\xC3"
          << "\xA9";
    EXPECT_EQ(split.getAsciiDigest(false), openSslDigest("md5", "caf\xA9"));

    // Folding belongs to its stream only.
    StreamDigestMD5 plain(false);
    plain << "caf\xC3\xA9";
    EXPECT_EQ(plain.getAsciiDigest(false), openSslDigest("md5", "caf\xC3\xA9"));
}
