/*
 * Checks the fixed messages of the wire protocol against hand-written big-endian hex and against
 * their limits. Each test encodes into a BufferSink and compares the hex of its bytes, then
 * decodes hex copied into fixed arrays by copyTo. Every cap is probed at the limit and one above
 * it: counted text 1023, query 1<<20, reply body 64<<20 and update payload 507. The tests check
 * the result codes or RequestCheck values that come back, and that a refused encoder leaves the
 * sink empty.
 */
#include "tinydb/wire_messages.h"

#include "test_support.h"
#include "tinydb/tinydb_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zanto::tinydb;
using namespace zanto::tinydb::wire;
using zt::test::fromHex;
using zt::test::toHex;

namespace {

// The hex must decode to exactly N bytes. On a mismatch the ASSERT ends only this helper, so the
// calling test goes on with the field unchanged.
template <size_t N> void copyTo(uint8_t (&field)[N], const std::string& hex)
{
    const auto bytes = fromHex(hex);
    ASSERT_EQ(bytes.size(), N);
    std::memcpy(field, bytes.data(), N);
}

// Gives only the text's bytes, with no NUL; callers append "00" wherever the wire carries the
// terminator.
std::string textHex(const std::string& text)
{
    return toHex(text);
}

} // namespace

// The offsets are rights 0 to 3, version 4, zeros 5 and 6, application id 7, major 9 and minor 11,
// which adds up to the 13 bytes of kLoginAnswerSize.
TEST(WireMessages, LoginAnswer)
{
    BufferSink sink;
    LoginAnswer answer;
    answer.rights = 0x01020304;
    answer.appId = 0x0506;
    answer.major = 7;
    answer.minor = 0x0809;
    ASSERT_TRUE(writeLoginAnswer(sink, answer));
    // rights, version 22, two zero bytes, application id, major, minor
    EXPECT_EQ(toHex(sink.bytes()), "01020304" "16" "0000" "0506" "0007" "0809");

    uint8_t bytes[kLoginAnswerSize];
    copyTo(bytes, "01020304" "16" "0000" "0506" "0007" "0809");
    LoginAnswer decoded;
    EXPECT_EQ(decodeLoginAnswer(bytes, decoded), TINYDB_OK);
    EXPECT_EQ(decoded.rights, 0x01020304u);
    EXPECT_EQ(decoded.appId, 0x0506);
    EXPECT_EQ(decoded.major, 7);
    EXPECT_EQ(decoded.minor, 0x0809);

    // Only the version byte differs from the good answer, here 0x17 instead of 0x16.
    copyTo(bytes, "01020304" "17" "0000" "0506" "0007" "0809");
    EXPECT_EQ(decodeLoginAnswer(bytes, decoded), TINYDB_ERR_CLIENT_INCOMPATIBLE);
}

TEST(WireMessages, Description)
{
    BufferSink sink;
    ASSERT_TRUE(writeDescription(sink, "ownerEligible"));
    // The 13 characters of the text plus 19 zero bytes fill the 32-byte field, and the first of
    // those zeros is the NUL.
    EXPECT_EQ(toHex(sink.bytes()), "05" + textHex("ownerEligible") + std::string(2 * 19, '0'));

    // A text of 40 characters is cut to 31 and still ends with its NUL.
    BufferSink longSink;
    ASSERT_TRUE(writeDescription(longSink, std::string(40, 'd')));
    EXPECT_EQ(toHex(longSink.bytes()), "05" + textHex(std::string(31, 'd')) + "00");

    // Decoded always NUL-terminated: 32 bytes without a NUL give 31 characters.
    uint8_t field[kDescriptionSize];
    std::memset(field, 'x', sizeof field);
    EXPECT_EQ(decodeDescription(field), std::string(31, 'x'));
    // Five bytes are copied over the x's. Decoding stops at the inner NUL, so the bytes after it
    // are ignored.
    std::memcpy(field, "ab\0cd", 5);
    EXPECT_EQ(decodeDescription(field), "ab");
}

TEST(WireMessages, CountedTexts)
{
    BufferSink sink;
    ASSERT_TRUE(sink.putCountedText("user"));
    ASSERT_TRUE(sink.putCountedText(""));
    // The n of "user" is 5 because it counts the NUL. The empty text still travels as n = 1
    // followed by a lone NUL.
    EXPECT_EQ(toHex(sink.bytes()), "00000005" + textHex("user") + "00" "00000001" "00");

    const struct {
        uint32_t n;
        bool ok;
    } lengths[] = {{0, false}, {1, true}, {1023, true}, {1024, false}, {0xFFFFFFFF, false}};
    for (const auto& c : lengths)
        EXPECT_EQ(countedTextLengthOk(c.n, kMaxLoginTextLength), c.ok) << c.n;

    std::string text;
    const uint8_t good[] = {'a', 'b', 0};
    EXPECT_TRUE(decodeCountedText(good, sizeof good, text));
    EXPECT_EQ(text, "ab");
    const uint8_t missingNul[] = {'a', 'b', 'c'};
    EXPECT_FALSE(decodeCountedText(missingNul, sizeof missingNul, text));
    // The last byte is a NUL, so the text is accepted, but it ends at the first NUL.
    const uint8_t innerNul[] = {'a', 0, 'c', 0};
    EXPECT_TRUE(decodeCountedText(innerNul, sizeof innerNul, text));
    EXPECT_EQ(text, "a");
}

TEST(WireMessages, RequestForKeepalive)
{
    BufferSink sink;
    // The 18 characters plus the NUL make 19, which is 0x13 in the length field.
    ASSERT_EQ(writeRequest(sink, "select keepalive()"), TINYDB_OK);
    // type 1, three zero bytes, length 19 (text and NUL), flags 0, text, NUL
    EXPECT_EQ(toHex(sink.bytes()), "01000000" "00000013" "00000000" + textHex("select keepalive()") + "00");

    uint8_t header[kRequestHeaderSize];
    // The first 12 written bytes form the header, and the text starts right after them at
    // kRequestHeaderSize.
    std::memcpy(header, sink.bytes().data(), sizeof header);
    RequestHeader decoded;
    ASSERT_EQ(decodeRequestHeader(header, decoded), RequestCheck::Ok);
    EXPECT_EQ(decoded.textLength, 19u);
    std::string query;
    ASSERT_TRUE(decodeQueryText(sink.bytes().data() + kRequestHeaderSize, decoded.textLength, query));
    EXPECT_EQ(query, "select keepalive()");

    BufferSink tooLong;
    // kMaxQueryTextLength characters plus the NUL come to one byte over the cap, so the request is
    // refused before anything is written.
    EXPECT_EQ(writeRequest(tooLong, std::string(kMaxQueryTextLength, 'q')), TINYDB_ERR_ILLEGAL);
    EXPECT_TRUE(tooLong.bytes().empty());
}

TEST(WireMessages, RequestHeaderChecks)
{
    const struct {
        const char* hex;
        RequestCheck check;
    } cases[] = {
        {"01000000" "00000001" "00000000", RequestCheck::Ok},
        {"01000000" "00100000" "00000000", RequestCheck::Ok}, // exactly the cap
        {"02000000" "00000005" "00000000", RequestCheck::UnknownType},
        {"01000000" "00000000" "00000000", RequestCheck::EmptyText},
        {"01000000" "00100001" "00000000", RequestCheck::TextTooLong},
        {"01000000" "ffffffff" "00000000", RequestCheck::TextTooLong},
    };
    for (const auto& c : cases) {
        uint8_t header[kRequestHeaderSize];
        copyTo(header, c.hex);
        RequestHeader decoded;
        EXPECT_EQ(decodeRequestHeader(header, decoded), c.check) << c.hex;
    }
}

TEST(WireMessages, ReplyHeaders)
{
    BufferSink sink;
    // The fields go in the order request type, body length, status and system error, and 301 is
    // 0x12d.
    ASSERT_TRUE(writeReplyHeader(sink, ReplyHeader{1, 0, 301, 0}));
    EXPECT_EQ(toHex(sink.bytes()), "01000000" "00000000" "0000012d" "00000000");

    const struct {
        const char* hex;
        int result;
    } cases[] = {
        {"01000000" "00000010" "00000000" "00000000", TINYDB_OK},
        {"01000000" "00000000" "0000012d" "00000000", 301},            // status answered, length ignored
        {"01000000" "00000000" "00000064" "0000000c", 100},
        {"01000000" "00000000" "00000000" "00000000", TINYDB_ERR_SYSTEM}, // success without a body
        {"01000000" "04000000" "00000000" "00000000", TINYDB_OK},         // exactly the cap
        {"01000000" "04000001" "00000000" "00000000", TINYDB_ERR_SYSTEM},
        {"01000000" "ffffffff" "00000000" "00000000", TINYDB_ERR_SYSTEM},
    };
    for (const auto& c : cases) {
        uint8_t header[kReplyHeaderSize];
        copyTo(header, c.hex);
        ReplyHeader decoded;
        EXPECT_EQ(decodeReplyHeader(header, decoded), c.result) << c.hex;
    }
    // Even when the decoder returns a nonzero status, it still fills sysError, here with 0x0c.
    uint8_t header[kReplyHeaderSize];
    copyTo(header, "01000000" "00000000" "00000064" "0000000c");
    ReplyHeader decoded;
    decodeReplyHeader(header, decoded);
    EXPECT_EQ(decoded.sysError, 12u);
}

TEST(WireMessages, UdpRegistration)
{
    BufferSink sink;
    ASSERT_TRUE(writeUdpRegistration(sink, 31));
    EXPECT_EQ(toHex(sink.bytes()), "0000001f");

    // The slot is preset to 99 so the test can show that every refused length leaves it untouched.
    uint32_t slot = 99;
    const uint8_t five[] = {0, 0, 0, 7, 0};
    // Of the five-byte array, only a length of exactly 4 passes.
    EXPECT_TRUE(decodeUdpRegistration(five, 4, slot));
    EXPECT_EQ(slot, 7u);
    slot = 99;
    EXPECT_FALSE(decodeUdpRegistration(five, 3, slot));
    EXPECT_FALSE(decodeUdpRegistration(five, 5, slot));
    EXPECT_FALSE(decodeUdpRegistration(five, 0, slot));
    EXPECT_EQ(slot, 99u);
}

TEST(WireMessages, UpdateDatagrams)
{
    BufferSink versionOnly;
    // A null payload of length 0 yields just the version byte, 0x16.
    ASSERT_TRUE(writeUpdateDatagram(versionOnly, nullptr, 0));
    EXPECT_EQ(toHex(versionOnly.bytes()), "16");
    const uint8_t* payload = nullptr;
    size_t payloadLength = 99;
    ASSERT_TRUE(decodeUpdateDatagram(versionOnly.bytes().data(), 1, payload, payloadLength));
    EXPECT_EQ(payloadLength, 0u);

    const std::string full(kMaxUpdatePayload, 'e');
    BufferSink fullSink;
    ASSERT_TRUE(writeUpdateDatagram(fullSink, reinterpret_cast<const uint8_t*>(full.data()), full.size()));
    // 507 payload bytes plus the version byte make 508.
    ASSERT_EQ(fullSink.bytes().size(), 508u);
    ASSERT_TRUE(decodeUpdateDatagram(fullSink.bytes().data(), fullSink.bytes().size(), payload, payloadLength));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload), payloadLength), full);

    BufferSink tooLong;
    const std::string over(kMaxUpdatePayload + 1, 'e');
    EXPECT_FALSE(writeUpdateDatagram(tooLong, reinterpret_cast<const uint8_t*>(over.data()), over.size()));
    EXPECT_TRUE(tooLong.bytes().empty());

    const uint8_t otherVersion[] = {0x17, 'x'};
    EXPECT_FALSE(decodeUpdateDatagram(otherVersion, sizeof otherVersion, payload, payloadLength));
    // A length of 0 lacks even the version byte, so it is refused before any byte is read.
    EXPECT_FALSE(decodeUpdateDatagram(otherVersion, 0, payload, payloadLength));
}
