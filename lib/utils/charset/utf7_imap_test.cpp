/*
 * Exercises the UTF-7-IMAP codec directly and through charsetRecode. Covered are a mailbox-path
 * round trip, escaping of "&", closing runs before ASCII and by flushTable, and odd byte counts.
 * Also covered are decoding with a held-back tail, how malformed input is replaced, counted or
 * thrown, and the alphabet and charset names.
 */
#include "utils/charset/charset_converter.h"
#include "utils/charset/utf7_imap.h"

#include "utils/base/exception.h"

#include <gtest/gtest.h>

namespace zanto::utils {
namespace {

std::string ucs2be(std::initializer_list<uint16_t> units)
{
    std::string out;
    for (uint16_t u : units) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
    }
    return out;
}

// A fresh table per call; flush = false leaves the run open to show what flushTable adds.
std::string encode(const std::string& ucs2, bool flush = true)
{
    Utf7ImapConverter codec(false, false);
    Utf7ImapConverter::utf7imap_table table;
    std::string out;
    codec.toUtf7Imap(ucs2.data(), ucs2.size(), out, table);
    if (flush) Utf7ImapConverter::flushTable(table, out);
    return out;
}

TEST(Utf7Imap, RfcMailboxExampleBothWays)
{
    const std::string utf8 = "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    const std::string imap = "~peter/mail/&U,BTFw-/&ZeVnLIqe-";
    std::string out;
    EXPECT_TRUE(charsetRecode("utf-8", "utf-7-imap", utf8, out, false));
    EXPECT_EQ(out, imap);
    // The name is matched regardless of case, so "UTF-7M" selects the decoder.
    EXPECT_TRUE(charsetRecode("UTF-7M", "utf-8", imap, out, false));
    EXPECT_EQ(out, utf8);
}

TEST(Utf7Imap, Encoding)
{
    EXPECT_EQ(encode(ucs2be({'a', '&', 'b'})), "a&-b");
    // a run closes before an ASCII character, the "-" itself follows
    EXPECT_EQ(encode(ucs2be({0xE4, '-'})), "&AOQ--");
    // Three units are 48 bits, exactly eight characters, so no padding character is pending and
    // only the "-" is missing.
    const std::string three = encode(ucs2be({0x65E5, 0x672C, 0x8A9E}), false);
    EXPECT_EQ(three, "&ZeVnLIqe");
    EXPECT_EQ(encode(ucs2be({0x65E5, 0x672C, 0x8A9E})), "&ZeVnLIqe-");
    // control characters are written directly
    EXPECT_EQ(encode(ucs2be({0xE4, 0x09})), "&AOQ-\t");
}

TEST(Utf7Imap, OddByteCount)
{
    Utf7ImapConverter throwing(false, true);
    Utf7ImapConverter lenient(false, false);
    Utf7ImapConverter::utf7imap_table table;
    std::string out;
    EXPECT_THROW(
        {
            try {
                // Bytes 0 and 1 form 'a'; the third byte has no partner.
                throwing.toUtf7Imap("\0a\0", 3, out, table);
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), "Internal error when converting to UTF-7-IMAP");
                throw;
            }
        },
        Exception);
    lenient.toUtf7Imap("\0a\0", 3, out, table);
    // Without the throw flag, the unit before the odd byte is still written.
    EXPECT_EQ(out, "a");
}

TEST(Utf7Imap, Decoding)
{
    struct Case {
        std::string input;
        std::string units;
        int malformed;
    };
    // In "a\xC3z" the byte at or above 0x80 counts as malformed and gives unit 0, even though
    // neither flag is set.
    const Case cases[] = {
        {"&-", ucs2be({'&'}), 0},
        {"&AOQ-", ucs2be({0xE4}), 0},
        {"a\xC3z", ucs2be({'a', 0, 'z'}), 1},
        {"&ZeVnLIqe-x", ucs2be({0x65E5, 0x672C, 0x8A9E, 'x'}), 0},
    };
    for (const auto& c : cases) {
        Utf7ImapConverter codec(false, false);
        Utf7ImapConverter::utf7imap_table table;
        std::string input = c.input, out;
        EXPECT_EQ(codec.fromUtf7Imap(input, out, table, true), c.malformed) << c.input;
        EXPECT_EQ(out, c.units) << c.input;
        EXPECT_TRUE(input.empty());
    }
}

TEST(Utf7Imap, DecodingHoldsBackSixBytesUntilFinal)
{
    Utf7ImapConverter codec(false, false);
    Utf7ImapConverter::utf7imap_table table;
    std::string input = "ab&ZeVnLI", out;
    // Nine bytes arrive and six are held back. 'a', 'b' and the "&" with "ZeV" are read as one
    // unit, leaving bits 2. Then only three bytes remain, so the call stops.
    codec.fromUtf7Imap(input, out, table, false);
    EXPECT_EQ(out, ucs2be({'a', 'b', 0x65E5}));
    EXPECT_EQ(input, "nLI") << "the run stays open in the table";
    input += "qe-";
    // "nLI" completes the second unit from bits 2 and leaves bits 4. "qe" completes the third with
    // nothing left over, and "-" closes the run.
    codec.fromUtf7Imap(input, out, table, true);
    EXPECT_EQ(out, ucs2be({0x672C, 0x8A9E}));
    EXPECT_TRUE(input.empty());
}

TEST(Utf7Imap, MalformedInput)
{
    struct Case {
        std::string input;
        std::string ignoredUnits; // with the ignore-invalid flag: "&" stands for the bad place
        const char* message;      // with only the throw flag
    };
    // "&A" has fewer than three characters after "&", so only the "&" is malformed and "A" is read
    // as ASCII. In "&AO!Q-" the "!" ends the run, the bits of "AO" are lost, and "Q-" is read as
    // plain text.
    const Case cases[] = {
        {"&A", ucs2be({'&', 'A'}), "The conversion failed - malformed UTF7-IMAP ('&')."},
        {"&AO!Q-", ucs2be({'&', 'Q', '-'}), "The conversion failed - malformed UTF7-IMAP."},
    };
    for (const auto& c : cases) {
        // Both flags are set, yet the ignore flag wins and nothing is thrown.
        Utf7ImapConverter ignoring(true, true);
        Utf7ImapConverter::utf7imap_table table;
        std::string input = c.input, out;
        EXPECT_EQ(ignoring.fromUtf7Imap(input, out, table, true), 1) << c.input;
        EXPECT_EQ(out, c.ignoredUnits) << c.input;

        Utf7ImapConverter throwing(false, true);
        table = {};
        input = c.input;
        try {
            throwing.fromUtf7Imap(input, out, table, true);
            ADD_FAILURE() << "no exception for " << c.input;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Utf7Imap, NamesAndAlphabet)
{
    EXPECT_TRUE(Utf7ImapConverter::isUtf7Imap("UTF-7-IMAP"));
    EXPECT_TRUE(Utf7ImapConverter::isUtf7Imap("Utf-7m"));
    EXPECT_FALSE(Utf7ImapConverter::isUtf7Imap("utf-7"));
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(Utf7ImapConverter::getBase64Index(Utf7ImapConverter::getBase64Char(i)), i);
    // In this alphabet ',' holds 63, so '/' is not a base64 character here.
    EXPECT_EQ(Utf7ImapConverter::getBase64Index('/'), -1);
    EXPECT_EQ(Utf7ImapConverter::getBase64Char(64), 0);
}

} // namespace
} // namespace zanto::utils
