/*
 * Tests for the VPN frame and payload helpers. They build frames and payloads and compare them
 * byte by byte with hand-written hex layouts, parse them back, and check the error code for each
 * malformed size. The incremental reader is driven through `feed`, which mimics a caller's receive
 * loop. The IP configuration query and answer are exercised in every protocol version, because
 * their sizes and field offsets change with the version.
 */
#include "tunnelsvc/src/vpn/vpn_message.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace vpn;
using zt::test::fromHex;
using zt::test::ipv4;
using zt::test::toHex;

namespace {

// Feeds bytes one by one; returns the last result and the number of bytes consumed.
struct FeedResult {
    // Starts as "more needed" so an empty input reports an incomplete frame with nothing consumed.
    int result = kFrameIncomplete;
    std::size_t consumed = 0;
};

FeedResult feed(const std::vector<std::uint8_t>& bytes, std::uint8_t* buffer, std::size_t capacity,
                std::size_t& length)
{
    // Each call is a fresh frame: position 0 and length set to the whole capacity, as `recvByte`
    // requires before the header arrives.
    std::size_t position = 0;
    length = capacity;
    FeedResult out;
    for (std::uint8_t byte : bytes) {
        // Counted before the call, so `consumed` includes the byte that ended the frame or raised
        // the error.
        ++out.consumed;
        out.result = recvByte(byte, buffer, position, length);
        // Stops at the first complete frame or error; any bytes after it are left unread.
        if (out.result != kFrameIncomplete) break;
    }
    return out;
}

// Builds a frame head with an arbitrary length field, including values `buildFrame` refuses. The
// body is padded with 0xAB up to that length, never shorter than the 4-byte header.
std::vector<std::uint8_t> frameWithLength(std::size_t length)
{
    std::vector<std::uint8_t> frame(std::max<std::size_t>(length, 4), 0xAB);
    frame[0] = 'Z';
    // Little-endian: for 64001 (0xFA01) this writes 0x01 and then 0xFA, keeping only the low byte
    // in each step.
    frame[1] = static_cast<std::uint8_t>(length);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    // Any type works here; the reader only checks the marker and the length field.
    frame[3] = 11;
    return frame;
}

} // namespace

TEST(VpnFrame, BuildWritesLittleEndianLengthAndRefusesOversizeOrEmpty)
{
    struct Case {
        std::size_t payload;
        int result;
        const char* head; // first four bytes in hex when built
    };
    // Frame length is the payload plus 4. For a 1-byte payload that is 5, written as 05 00, and
    // the last head byte is 0x16, the type 22 (`VPNMESSAGE_VERSION`).
    const Case cases[] = {
        {1, 0, "5a050016"},
        {300, 0, "5a300116"},                    // 304 = 0x0130, low byte first
        {63996, 0, "5a00fa16"},                  // 64000
        {63997, result::kUnknownError, nullptr}, // 64001: refused before building
        {70000, result::kUnknownError, nullptr},
        {0, result::kUnknownError, nullptr}, // a 4-byte frame is never valid
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::vector<std::uint8_t> payload(c.payload, 0x42);
        std::vector<std::uint8_t> frame;
        EXPECT_EQ(buildFrame(VPNMESSAGE_VERSION, payload.data(), payload.size(), frame), c.result);
        if (c.head) {
            ASSERT_EQ(frame.size(), c.payload + 4);
            EXPECT_EQ(toHex(frame.data(), 4), c.head);
            EXPECT_EQ(std::memcmp(frame.data() + 4, payload.data(), payload.size()), 0);
        } else {
            // A refused build must leave the output vector empty.
            EXPECT_TRUE(frame.empty());
        }
    }
}

TEST(VpnFrame, ReadMessageLenClassifiesTheLengthField)
{
    struct Case {
        const char* head;
        int expected;
    };
    // The field is low byte first. 00 01 is 256, 00 FA is 64000 (the maximum), 01 FA is 64001 (too
    // long), and 04 00 is 4 (shorter than a header plus one type byte).
    const Case cases[] = {
        {"5a0500", 5},  {"5a00fa", 64000}, {"5a01fa", -1},  {"5affff", -1},
        {"5a0400", -2}, {"5a0000", -2},    {"5a0001", 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(readMessageLen(fromHex(c.head).data()), c.expected);
    }
}

TEST(VpnFrame, IncrementalReaderTable)
{
    // Four bytes that are not the marker come before a 6-byte frame, so 10 bytes are consumed and
    // the frame is 6 long.
    std::vector<std::uint8_t> junkThenFrame = fromHex("00ff7a5b");
    const std::vector<std::uint8_t> okFrame = fromHex("5a06000b0102");
    junkThenFrame.insert(junkThenFrame.end(), okFrame.begin(), okFrame.end());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t capacity;
        int result;
        std::size_t consumed;
        std::size_t length; // frame length on completion
    };
    // Length errors are reported at the third byte, when the length field is complete. That is why
    // consumed is 3 and the rest of the frame is never read. In the incomplete case the field says
    // 8 but only 5 bytes arrive.
    const Case cases[] = {
        {"minimal frame", fromHex("5a05000b00"), 64000, kFrameComplete, 5, 5},
        {"junk before marker dropped", junkThenFrame, 64000, kFrameComplete, 10, 6},
        {"length 4", fromHex("5a04000b00"), 64000, result::kBadMessageLength, 3, 0},
        {"length 64001", frameWithLength(64001), 64000, result::kBadMessageLength, 3, 0},
        {"length 64000", frameWithLength(64000), 64000, kFrameComplete, 64000, 64000},
        {"longer than capacity", frameWithLength(100), 50, result::kBufferTooSmall, 3, 0},
        {"incomplete", fromHex("5a08000b00"), 64000, kFrameIncomplete, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = std::make_unique<std::uint8_t[]>(c.capacity);
        std::size_t length = 0;
        FeedResult r = feed(c.bytes, buffer.get(), c.capacity, length);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.consumed, c.consumed);
        if (c.result == kFrameComplete) {
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(buffer[0], 'Z');
            // The completed frame is the last `length` bytes consumed. With leading junk it starts
            // at input offset 10 - 6 = 4, which shows the dropped bytes never reach the buffer.
            EXPECT_EQ(std::memcmp(buffer.get(), c.bytes.data() + (c.consumed - c.length), c.length), 0);
        }
    }
}

TEST(VpnFrame, BuiltFramesReadBackThroughTheIncrementalReader)
{
    // 251 + 4 = 255 and 252 + 4 = 256 cross the low-byte boundary of the length field (FF 00 to 00
    // 01). 63996 gives the largest frame allowed.
    for (std::size_t size : {1u, 2u, 251u, 252u, 253u, 63996u}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> payload(size);
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<std::uint8_t>(i * 7);
        std::vector<std::uint8_t> frame;
        ASSERT_EQ(buildFrame(VPNMESSAGE_ROUTES, payload.data(), size, frame), 0);
        std::vector<std::uint8_t> buffer(kMaxFrameLength);
        std::size_t length = 0;
        FeedResult r = feed(frame, buffer.data(), buffer.size(), length);
        ASSERT_EQ(r.result, kFrameComplete);
        EXPECT_EQ(length, frame.size());
        EXPECT_EQ(buffer[3], VPNMESSAGE_ROUTES);
        EXPECT_EQ(std::memcmp(buffer.data() + 4, payload.data(), size), 0);
    }
}

TEST(VpnOkFlags, WriterLayout)
{
    // With no flags, the list is just the 0 end marker.
    EXPECT_EQ(toHex(buildOkFlagList({})), "00");
    const std::uint8_t data[] = {'h', 't', 't', 'p', ':'};
    const std::uint8_t other[] = {9};
    // Type 1, length 5 as big-endian 00 05, the five data bytes, then the end marker.
    EXPECT_EQ(toHex(buildOkFlagList({{1, 5, data}})), "0100056874"
                                                      "74703a00");
    // Flags are written in the order given, and one end marker follows the last.
    EXPECT_EQ(toHex(buildOkFlagList({{7, 1, other}, {1, 5, data}})), "07000109"
                                                                     "0100056874"
                                                                     "74703a00");
}

TEST(VpnOkFlags, ReaderTable)
{
    struct Case {
        const char* name;
        const char* payload; // as received, final 0 included
        bool found;
        const char* url;
    };
    // These cases expect the last byte to be treated as the end marker and left out of the walk.
    // For example, 01 00 00 leaves only two walkable bytes, fewer than the 3-byte head. 01 00 02
    // 61 62 without a terminator leaves four, one short of the data. A length of 9 runs past the
    // payload, and a leading 0 ends the walk before any flag is read.
    const Case cases[] = {
        {"empty list", "00", false, ""},
        {"otp flag",
         "010003616263"
         "00",
         true, "abc"},
        {"other flag skipped",
         "07000209 09"
         "010001 78"
         "00",
         true, "x"},
        {"data running past the list",
         "010009616263"
         "00",
         false, ""},
        {"head that does not fit",
         "0100"
         "00",
         false, ""},
        {"flag with data up to the end marker",
         "010002 6162"
         "00",
         true, "ab"},
        {"missing end marker: last byte not walked", "010002 6162", false, ""},
        {"stops at end marker", "00 010001 78 00", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string hex = c.payload;
        // Spaces in the table only separate fields for the reader and are removed before decoding.
        std::erase(hex, ' ');
        const std::vector<std::uint8_t> bytes = fromHex(hex);
        // An exact-size heap copy, so a read past the payload shows under AddressSanitizer.
        auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), exact.get());
        std::string url;
        EXPECT_EQ(parseOkFlags(exact.get(), bytes.size(), url), c.found);
        EXPECT_EQ(url, c.url);
    }
}

TEST(VpnIpConfigQuery, VersionOneLayout)
{
    IpConfigQuery query;
    query.period = 3600;
    query.slot = 0;
    // A 3-byte block head followed by 16 key bytes, 19 in all, which is `kAesCipherBlockSize`.
    query.cipherBlock = fromHex("100c10"
                                "000102030405060708090a0b0c0d0e0f");
    for (std::uint8_t proto : {1, 2}) {
        const auto payload = buildIpConfigQuery(proto, query);
        // Version 1 head: period 3600 as big-endian 0E 10, cipher type 1, slot 0, then the block
        // unchanged.
        EXPECT_EQ(toHex(payload), "0e100100"
                                  "100c10000102030405060708090a0b0c0d0e0f");
    }
}

TEST(VpnIpConfigQuery, VersionTwoLayoutAndRoundTrip)
{
    IpConfigQuery query;
    query.period = 0x1234;
    query.slot = 1;
    query.version = {2, 7, 4, 3310};
    query.osName = std::string(200, 'L'); // cut to 127 characters
    query.cipherBlock = fromHex("100c10"
                                "ffeeddccbbaa99887766554433221100");
    for (std::uint8_t proto : {3, 4}) {
        SCOPED_TRACE(int(proto));
        const auto payload = buildIpConfigQuery(proto, query);
        ASSERT_EQ(payload.size(), 141u + 19u);
        // Version 2 head: period (2 bytes), cipher type, slot, major/minor/revision (3 bytes),
        // build 3310 as 0C EE, and platform code 3 in 4 bytes. That makes 13 bytes, then a
        // 128-byte OS name field for a total of 141.
        EXPECT_EQ(toHex(payload.data(), 13), "1234"
                                             "01"
                                             "01"
                                             "020704"
                                             "0cee"
                                             "00000003");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data() + 13)), std::string(127, 'L'));
        // The name is cut to 127 characters, so the last byte of the 128-byte field (offset 13 +
        // 127 = 140) is its terminator.
        EXPECT_EQ(payload[140], 0);
        EXPECT_EQ(toHex(payload.data() + 141, 19), "100c10ffeeddccbbaa99887766554433221100");

        IpConfigQuery back;
        ASSERT_EQ(parseIpConfigQuery(proto, payload.data(), payload.size(), back), 0);
        EXPECT_EQ(back.period, 0x1234);
        EXPECT_EQ(back.slot, 1);
        EXPECT_EQ(back.version.build, 3310);
        EXPECT_EQ(back.osName, std::string(127, 'L'));
        EXPECT_EQ(back.cipherBlock, query.cipherBlock);
    }
}

TEST(VpnIpConfigQuery, ParseRefusesBadSizes)
{
    IpConfigQuery query;
    query.period = 3600;
    query.cipherBlock = fromHex("100c10"
                                "00112233445566778899aabbccddeeff");
    const auto good = buildIpConfigQuery(1, query);
    IpConfigQuery q;
    // 6 bytes is below the 4-byte head plus the 3-byte block head (7), so 149 is returned.
    EXPECT_EQ(parseIpConfigQuery(1, good.data(), 6, q), result::kBadMessageLength);
    // One key byte short (15 instead of 16) passes the size check but fails the key length match,
    // so 150 is returned.
    EXPECT_EQ(parseIpConfigQuery(1, good.data(), good.size() - 1, q), result::kMalformedList);
    // The 23-byte version 1 payload is far below the 141-byte version 2 head.
    EXPECT_EQ(parseIpConfigQuery(3, good.data(), good.size(), q), result::kBadMessageLength); // v1 body as v2
}

TEST(VpnIpConfigAnswer, SizeAndVersionFollowProtocolVersion)
{
    struct Case {
        std::uint8_t proto;
        int version;
        std::size_t size;
    };
    for (const Case& c : {Case{1, 1, 146}, Case{2, 1, 146}, Case{3, 2, 410}, Case{4, 3, 411}}) {
        SCOPED_TRACE(int(c.proto));
        EXPECT_EQ(ipConfigAnswerVersion(c.proto), c.version);
        EXPECT_EQ(ipConfigAnswerSize(c.proto), c.size);
        IpConfig cfg;
        // One spare byte lets the size + 1 case be parsed without reading outside the vector. An
        // all-zero answer of the exact size is accepted.
        std::vector<std::uint8_t> payload(c.size + 1, 0);
        EXPECT_EQ(parseIpConfigAnswer(c.proto, payload.data(), c.size, cfg), 0);
        EXPECT_EQ(parseIpConfigAnswer(c.proto, payload.data(), c.size - 1, cfg), result::kBadMessageLength);
        EXPECT_EQ(parseIpConfigAnswer(c.proto, payload.data(), c.size + 1, cfg), result::kBadMessageLength);
    }
}

TEST(VpnIpConfigAnswer, FieldsAtTheirOffsets)
{
    // Version 3: every field marked with distinct bytes at the offsets of the layout.
    std::vector<std::uint8_t> p(411, 0);
    // Copies a hex field into the answer at a given offset.
    const auto put = [&](std::size_t at, const char* hex) {
        const auto b = fromHex(hex);
        std::copy(b.begin(), b.end(), p.begin() + at);
    };
    put(0, "0a010207");
    put(4, "ffffff00");
    put(8, "0e10");
    put(10, "7f000001");
    put(14, "08080808");
    std::memset(p.data() + 18, 'd', 256); // suffix without terminator: byte 255 forced to 0
    put(274, "0a000001");
    put(278, "0a000002");
    put(282, "01");
    // Secret bytes 1..128 fill offsets 283..410, the end of the 411-byte version 3 answer.
    for (std::size_t i = 0; i < 128; ++i)
        p[283 + i] = static_cast<std::uint8_t>(i + 1);

    IpConfig cfg;
    ASSERT_EQ(parseIpConfigAnswer(4, p.data(), p.size(), cfg), 0);
    EXPECT_EQ(cfg.clientAddress, ipv4("10.1.2.7"));
    EXPECT_EQ(cfg.mask, ipv4("255.255.255.0"));
    EXPECT_EQ(cfg.period, 3600);
    EXPECT_EQ(cfg.dns1, ipv4("127.0.0.1"));
    EXPECT_EQ(cfg.dns2, ipv4("8.8.8.8"));
    EXPECT_EQ(std::string(cfg.dnsSuffix), std::string(255, 'd'));
    EXPECT_EQ(cfg.wins1, ipv4("10.0.0.1"));
    EXPECT_EQ(cfg.wins2, ipv4("10.0.0.2"));
    EXPECT_EQ(cfg.serverFlags, 1);
    EXPECT_EQ(cfg.secret[0], 1);
    EXPECT_EQ(cfg.secret[127], 128);

    // Version 2 ends with the secret at 282; version 1 at 18.
    IpConfig v2;
    ASSERT_EQ(parseIpConfigAnswer(3, p.data(), 410, v2), 0);
    EXPECT_EQ(v2.serverFlags, 0);
    EXPECT_EQ(v2.secret[0], 0x01); // byte 282
    EXPECT_EQ(v2.secret[1], 0x01); // byte 283
    IpConfig v1;
    ASSERT_EQ(parseIpConfigAnswer(1, p.data(), 146, v1), 0);
    EXPECT_EQ(v1.secret[0], 'd');
    // The suffix is absent in version 1, so the cleared field stays empty.
    EXPECT_EQ(v1.dnsSuffix[0], 0);
}

TEST(VpnIpConfigAnswer, BuildReadsBackInEveryVersion)
{
    IpConfig cfg;
    cfg.clientAddress = ipv4("10.9.8.7");
    cfg.mask = ipv4("255.255.0.0");
    cfg.period = 120;
    cfg.dns1 = ipv4("10.9.0.1");
    cfg.dns2 = ipv4("1.1.1.1");
    std::strcpy(cfg.dnsSuffix, "corp.example");
    cfg.wins1 = ipv4("10.9.0.2");
    cfg.serverFlags = kServerFlagPreferVpnDns;
    for (std::size_t i = 0; i < kSecretSize; ++i)
        cfg.secret[i] = static_cast<std::uint8_t>(255 - i);
    // `wins2` stays 0. The suffix survives only from protocol 3 (answer version 2), and the flags
    // only in protocol 4.
    for (std::uint8_t proto = 1; proto <= 4; ++proto) {
        SCOPED_TRACE(int(proto));
        const auto payload = buildIpConfigAnswer(proto, cfg);
        ASSERT_EQ(payload.size(), ipConfigAnswerSize(proto));
        IpConfig back;
        ASSERT_EQ(parseIpConfigAnswer(proto, payload.data(), payload.size(), back), 0);
        EXPECT_EQ(back.clientAddress, cfg.clientAddress);
        EXPECT_EQ(back.period, 120);
        EXPECT_EQ(back.dns2, cfg.dns2);
        EXPECT_EQ(std::memcmp(back.secret, cfg.secret, kSecretSize), 0);
        EXPECT_EQ(std::string(back.dnsSuffix), proto >= 3 ? "corp.example" : "");
        EXPECT_EQ(back.serverFlags, proto == 4 ? 1 : 0);
    }
}

TEST(VpnRoutes, ParseTable)
{
    struct Case {
        const char* name;
        const char* payload;
        int result;
        std::size_t entries;
    };
    // The size must be 8 × count + 2. A single flags byte is already a list error (150); only an
    // empty payload gives 149. 0x09 sets the list-start and default-route flags with zero entries.
    const Case cases[] = {
        {"empty payload", "", result::kBadMessageLength, 0},
        {"flags only", "09", result::kMalformedList, 0},
        {"default route flag, no entries", "0900", 0, 0},
        {"two entries",
         "0302"
         "0a000000ff000000"
         "c0a80100ffffff00",
         0, 2},
        {"count says two, one present",
         "0302"
         "0a000000ff000000",
         result::kMalformedList, 0},
        {"one byte too many",
         "0301"
         "0a000000ff00000000",
         result::kMalformedList, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = fromHex(c.payload);
        // The extra byte keeps an allocation behind the pointer even for the empty payload.
        auto exact = std::make_unique<std::uint8_t[]>(bytes.size() + 1);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        RoutesMessage m;
        EXPECT_EQ(parseRoutes(exact.get(), bytes.size(), m), c.result);
        if (c.result == 0) {
            EXPECT_EQ(m.entries.size(), c.entries);
        }
    }
    RoutesMessage m;
    // 0x03 marks both list start and list end, so the whole list is in one message. Entries are in
    // network order, so each address appears in the bytes as written.
    const auto bytes = buildRoutes(
        0x03, {{ipv4("10.0.0.0"), ipv4("255.0.0.0")}, {ipv4("192.168.1.0"), ipv4("255.255.255.0")}});
    EXPECT_EQ(toHex(bytes), "0302"
                            "0a000000ff000000"
                            "c0a80100ffffff00");
    ASSERT_EQ(parseRoutes(bytes.data(), bytes.size(), m), 0);
    EXPECT_EQ(m.flags, 0x03);
    EXPECT_EQ(m.entries[1].network, ipv4("192.168.1.0"));
    EXPECT_EQ(m.entries[1].mask, ipv4("255.255.255.0"));
}

TEST(VpnKeyChange, Layout)
{
    // Cipher type 1 (AES), slot 1, then the 19-byte block copied unchanged.
    EXPECT_EQ(toHex(buildKeyChange(1, fromHex("100c10"
                                              "00112233445566778899aabbccddeeff"))),
              "0101"
              "100c1000112233445566778899aabbccddeeff");
}
