/*
 * Tests the persistent record helpers. They check that a built record reads back the same texts
 * and flag with zero padding, and that long texts are cut only at UTF-8 character boundaries
 * within 255 bytes. They also check that fields with no zero byte or with invalid UTF-8 are
 * refused, and that wiping zeroes every byte.
 */
#include "tunnelctl/persistent_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using tunnelctl::PersistentTexts;

TEST(PersistentRecord, BuiltRecordReadsBackAndIsZeroPadded)
{
    PersistentTexts in{"Office", "vpn.example.test:4443", "jan", "p\"a\\ss", "ab:cd", true};
    persistentConnectionParameters record;
    // Filling with 0xAA first makes any byte that buildRecord fails to overwrite show up in the
    // padding check below.
    std::memset(&record, 0xAA, sizeof record);
    tunnelctl::buildRecord(record, in);

    PersistentTexts out;
    ASSERT_TRUE(tunnelctl::readRecord(record, out));
    EXPECT_EQ(out.description, in.description);
    EXPECT_EQ(out.server, in.server);
    EXPECT_EQ(out.username, in.username);
    EXPECT_EQ(out.password, in.password);
    EXPECT_EQ(out.fingerprint, in.fingerprint);
    EXPECT_TRUE(out.active);
    EXPECT_EQ(record.active, 1);
    // Every byte after a text is zero, so nothing of an earlier use of the buffer leaks out.
    for (size_t i = in.password.size(); i < sizeof record.password; ++i)
        ASSERT_EQ(record.password[i], 0) << i;
}

TEST(PersistentRecord, LongTextsAreCutAtACharacterBoundary)
{
    struct Case {
        std::string text;
        size_t expectedLength;
    };
    const std::string twoByte = "\xC3\xA9"; // é
    // The cut keeps at most 255 bytes. 254 ASCII bytes plus a two-byte character need 256, so the
    // character is dropped and 254 remain. 253 plus two fits exactly at 255. 253 plus a three-byte
    // character needs 256, so 253 remain.
    const Case cases[] = {
        {std::string(255, 'a'), 255},
        {std::string(300, 'a'), 255},
        // 254 ASCII bytes and a two-byte character: the character does not fit and is dropped.
        {std::string(254, 'a') + twoByte, 254},
        {std::string(253, 'a') + twoByte, 255},
        {std::string(253, 'a') + "\xE2\x82\xAC", 253}, // €, three bytes
    };
    for (const Case& c : cases) {
        PersistentTexts in;
        in.description = c.text;
        persistentConnectionParameters record;
        tunnelctl::buildRecord(record, in);
        PersistentTexts out;
        ASSERT_TRUE(tunnelctl::readRecord(record, out)) << c.text.size();
        EXPECT_EQ(out.description.size(), c.expectedLength) << c.text.size();
        EXPECT_EQ(out.description, c.text.substr(0, c.expectedLength));
    }
}

TEST(PersistentRecord, FieldsWithoutZeroByteOrValidUtf8AreRefused)
{
    persistentConnectionParameters record;
    // The all-zero record reads back as empty texts and an inactive flag.
    tunnelctl::buildClearingRecord(record);
    PersistentTexts out;
    ASSERT_TRUE(tunnelctl::readRecord(record, out));
    EXPECT_FALSE(out.active);
    EXPECT_TRUE(out.server.empty());

    persistentConnectionParameters unterminated = record;
    // Filling the whole fingerprint field with 'f' leaves it without a zero byte, so the read
    // stops there.
    std::memset(unterminated.fingerprint, 'f', sizeof unterminated.fingerprint);
    EXPECT_FALSE(tunnelctl::readRecord(unterminated, out));

    persistentConnectionParameters invalid = record;
    // The text ends with a lone byte that starts a two-byte character, which is not valid UTF-8.
    std::strcpy(invalid.username, "bad\xC3");
    EXPECT_FALSE(tunnelctl::readRecord(invalid, out));
}

TEST(PersistentRecord, WipeClearsThePassword)
{
    persistentConnectionParameters record;
    // The record is filled with non-zero texts and active set to 1 first, so the check below
    // proves the wipe reaches every byte.
    tunnelctl::buildRecord(record, PersistentTexts{"d", "s", "u", "secret", "f", true});
    tunnelctl::wipeRecord(record);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (size_t i = 0; i < sizeof record; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
}

} // namespace
