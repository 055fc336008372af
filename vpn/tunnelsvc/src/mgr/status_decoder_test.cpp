/*
 * Tests the StatusSafe encoding against records built byte by byte from offsets, independent of
 * toNetwork. The cases cover the placement of every field, which flag words read true, a
 * decode-then-encode round trip that keeps every byte, cutting of unterminated texts, and the
 * status names. Results are compared as hex strings, so a failure shows the offending byte.
 */
#include "tunnelsvc/src/mgr/ivpn_client_ctrl.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace {

using vpncmgr::IVpnClientCtrl;
using Status = IVpnClientCtrl::Status;
using Decoder = IVpnClientCtrl::StatusDecoder;
using Safe = Decoder::StatusSafe;

// Zeroes the whole Status, padding included, so the hex comparisons see no leftover bytes.
Status cleared()
{
    Status s;
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    return s;
}

// A 456-byte record written from the layout table, independent of the encoder.
class HandMadeRecord {
public:
    // Bytes that are never set stay zero, which is what the encoder writes for empty fields.
    HandMadeRecord() : bytes(456, 0) {}
    // bytes.at throws on an offset past the end, so a wrong offset fails the test rather than
    // writing out of bounds.
    HandMadeRecord& at(std::size_t offset, std::initializer_list<uint8_t> values)
    {
        std::size_t i = offset;
        for (uint8_t v : values)
            bytes.at(i++) = v;
        return *this;
    }
    // Copies no terminator: the zero bytes that follow supply one unless the text fills its whole
    // field.
    HandMadeRecord& text(std::size_t offset, const std::string& value)
    {
        std::memcpy(bytes.data() + offset, value.data(), value.size());
        return *this;
    }
    std::string hex() const { return zt::test::toHex(bytes); }

    std::vector<uint8_t> bytes;
};

std::string encodedHex(const Status& s)
{
    Safe safe;
    // With 0xAA everywhere, any byte toNetwork leaves unwritten shows as AA instead of matching an
    // expected zero.
    std::memset(&safe, 0xAA, sizeof safe); // every byte must be written
    Decoder::toNetwork(&safe, &s);
    return zt::test::toHex(safe.bytes, sizeof safe.bytes);
}

TEST(StatusDecoder, ExampleRecordMatchesTheLayoutByteForByte)
{
    Status s = cleared();
    s.vpnId = 1;
    s.status = Status::ES_Connected;
    // htons(4090) holds 0x0FFA in network order, which the raw copy places at offset 16 as 0F FA.
    // ES_Connected appears as 3 at offset 4, and 256 as 00 00 01 00 at offset 32.
    s.port = htons(4090);
    std::strcpy(s.server, "gw");
    std::strcpy(s.user, "joe");
    s.connectedSince = 256;

    HandMadeRecord expected;
    expected.at(0, {0x00, 0x00, 0x00, 0x01})
        .at(4, {0x00, 0x00, 0x00, 0x03})
        .at(16, {0x0F, 0xFA, 0x00, 0x00})
        .at(32, {0x00, 0x00, 0x01, 0x00})
        .text(40, "gw")
        .text(296, "joe");
    EXPECT_EQ(encodedHex(s), expected.hex());
}

// Server and user are at their maximum lengths of 255 and 127, leaving only each field's last byte
// zero. Flags are expected as 01 00 00 00, the host-order word 1 on a little-endian host.
// ES_ErrorReconnect is 6, and port 443 is 01 BB.
TEST(StatusDecoder, EveryFieldSetLandsAtItsOffset)
{
    Status s = cleared();
    s.vpnId = 0x01020304;
    s.status = Status::ES_ErrorReconnect;
    s.persistent = true;
    s.errorCode = 0x0A0B0C0D;
    s.port = htons(443);
    s.isOwner = true;
    s.sameUserAsOwner = true;
    s.safeLan = true;
    s.connectedSince = 0xF1F2F3F4;
    s.totpRequired = true;
    const std::string server(255, 's');
    const std::string user(127, 'u');
    std::memcpy(s.server, server.data(), server.size());
    std::memcpy(s.user, user.data(), user.size());

    HandMadeRecord expected;
    expected.at(0, {0x01, 0x02, 0x03, 0x04})
        .at(4, {0x00, 0x00, 0x00, 0x06})
        .at(8, {0x01, 0x00, 0x00, 0x00})
        .at(12, {0x0A, 0x0B, 0x0C, 0x0D})
        .at(16, {0x01, 0xBB, 0x00, 0x00})
        .at(20, {0x01, 0x00, 0x00, 0x00})
        .at(24, {0x01, 0x00, 0x00, 0x00})
        .at(28, {0x01, 0x00, 0x00, 0x00})
        .at(32, {0xF1, 0xF2, 0xF3, 0xF4})
        .at(36, {0x01, 0x00, 0x00, 0x00})
        .text(40, server)
        .text(296, user);
    EXPECT_EQ(encodedHex(s), expected.hex());
    // The cipher field is empty from the service: byte 424 is its terminator, the rest zero.
    Safe safe;
    Decoder::toNetwork(&safe, &s);
    // A fresh encode without the 0xAA fill, checking that the empty cipher field comes out as
    // zeros.
    for (std::size_t i = 424; i < 456; ++i)
        EXPECT_EQ(safe.bytes[i], 0) << "byte " << i;
}

// Each word is placed at one flag offset at a time in an otherwise zero record. Only the flag at
// that offset may read the case's value, and all the others must read false, which also catches a
// flag read from the wrong offset.
TEST(StatusDecoder, AnyNonZeroFlagWordReadsTrue)
{
    struct Case {
        std::initializer_list<uint8_t> word;
        bool expected;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, false},
        {{0x01, 0x00, 0x00, 0x00}, true},
        {{0x02, 0x00, 0x00, 0x00}, true},
        {{0x00, 0x00, 0x00, 0x01}, true},
        {{0x00, 0x80, 0x00, 0x00}, true},
    };
    const std::size_t flagOffsets[] = {Safe::offPersistent, Safe::offIsOwner,
                                       Safe::offSameUserAsOwner, Safe::offSafeLan,
                                       Safe::offTotpRequired};
    for (const Case& c : cases) {
        for (std::size_t offset : flagOffsets) {
            HandMadeRecord record;
            record.at(offset, c.word);
            Safe safe;
            std::memcpy(safe.bytes, record.bytes.data(), sizeof safe.bytes);
            Status s;
            Decoder::fromNetwork(&s, &safe);
            const bool flags[] = {s.persistent, s.isOwner, s.sameUserAsOwner, s.safeLan,
                                  s.totpRequired};
            for (std::size_t f = 0; f < std::size(flagOffsets); ++f) {
                const bool want = flagOffsets[f] == offset ? c.expected : false;
                EXPECT_EQ(flags[f], want) << "word at " << offset << ", flag at " << flagOffsets[f]
                                          << ", " << zt::test::toHex(record.bytes.data() + offset, 4);
            }
        }
    }
}

// The upper port bytes 12 34 are held by no named field other than portUpper, so the final
// equality shows they are carried through. 0xC7 is errorCode 199, status 5 is ES_Error, and the
// flag at offset 20 is left zero, so isOwner reads false.
TEST(StatusDecoder, DecodingThenEncodingKeepsAllBytes)
{
    HandMadeRecord record;
    record.at(0, {0xDE, 0xAD, 0xBE, 0xEF})
        .at(4, {0x00, 0x00, 0x00, 0x05})
        .at(8, {0x01, 0x00, 0x00, 0x00})
        .at(12, {0x00, 0x00, 0x00, 0xC7})
        .at(16, {0x0F, 0xFA, 0x12, 0x34}) // upper half of the port slot set by a foreign sender
        .at(24, {0x01, 0x00, 0x00, 0x00})
        .at(32, {0x5F, 0x00, 0x00, 0x01})
        .at(36, {0x01, 0x00, 0x00, 0x00})
        .text(40, "vpn.example.org")
        .text(296, "alice")
        .text(424, "AES-256");
    Safe in;
    std::memcpy(in.bytes, record.bytes.data(), sizeof in.bytes);

    Status s;
    Decoder::fromNetwork(&s, &in);
    EXPECT_EQ(s.vpnId, 0xDEADBEEFu);
    EXPECT_EQ(s.status, Status::ES_Error);
    EXPECT_EQ(s.errorCode, 199u);
    // ntohs turns the raw 0F FA back into 4090.
    EXPECT_EQ(ntohs(s.port), 4090);
    EXPECT_EQ(s.connectedSince, 0x5F000001u);
    EXPECT_TRUE(s.persistent);
    EXPECT_FALSE(s.isOwner);
    EXPECT_TRUE(s.sameUserAsOwner);
    EXPECT_STREQ(s.server, "vpn.example.org");
    EXPECT_STREQ(s.user, "alice");
    EXPECT_STREQ(s.cipher, "AES-256");

    EXPECT_EQ(encodedHex(s), record.hex());
}

// Each text fills its whole field with no zero (256, 128 and 32 bytes), and each decodes one
// character shorter.
TEST(StatusDecoder, UnterminatedTextsAreCutToTheirField)
{
    HandMadeRecord record;
    record.text(40, std::string(256, 'h')).text(296, std::string(128, 'u')).text(424, std::string(32, 'c'));
    Safe in;
    std::memcpy(in.bytes, record.bytes.data(), sizeof in.bytes);
    Status s;
    Decoder::fromNetwork(&s, &in);
    EXPECT_EQ(std::string(s.server), std::string(255, 'h'));
    EXPECT_EQ(std::string(s.user), std::string(127, 'u'));
    EXPECT_EQ(std::string(s.cipher), std::string(31, 'c'));
}

// Names are looked up by raw value; both 8 and 0xFFFFFFFF must read "unknown".
TEST(StatusDecoder, StatusNames)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "disconnected"},
        {1, "connecting"},
        {2, "checking certificate"},
        {3, "connected"},
        {4, "disconnecting"},
        {5, "error"},
        {6, "error - reconnect"},
        {7, "lost connection with VPN Client Service"},
        {8, "unknown"},
        {0xFFFFFFFF, "unknown"},
    };
    for (const auto& [value, name] : cases)
        EXPECT_STREQ(IVpnClientCtrl::decodeStatus(static_cast<Status::EngineStatus>(value)), name)
            << value;
}

} // namespace
