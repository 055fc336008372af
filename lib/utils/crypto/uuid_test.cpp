/*
 * Tests Uuid against its stored layout: a known text must equal raw bytes given through putData,
 * and malformed texts must leave an invalid all-zero value. Comparisons must follow the stored
 * bytes, and generated values must be valid, distinct and survive a text round trip.
 */
#include "utils/crypto/uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

using zanto::utils::nullUuid;
using zanto::utils::Uuid;

namespace {

// Parsing accepts either letter case, so texts are compared in lowercase.
std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The stored layout of 00112233-4455-6677-8899-AABBCCDDEEFF: first group reversed, next two groups
// swapped, the rest unchanged.
const char kStoredBytes[16] = {'\x33', '\x22', '\x11', '\x00', '\x55', '\x44', '\x77', '\x66',
                               '\x88', '\x99', '\xAA', '\xBB', '\xCC', '\xDD', '\xEE', '\xFF'};

} // namespace

TEST(Uuid, TextAndStoredLayout)
{
    const std::string text = "00112233-4455-6677-8899-AABBCCDDEEFF";
    const Uuid parsed(text);
    EXPECT_TRUE(parsed.isValid());
    EXPECT_EQ(lower(parsed.toString()), lower(text));

    // Copying nullUuid gives a valid value, and putData leaves that flag set.
    Uuid raw(nullUuid);
    raw.putData(kStoredBytes);
    EXPECT_EQ(raw, parsed) << "the text's first three groups are stored little-endian";
    EXPECT_EQ(lower(raw.toString()), lower(text));

    Uuid lowerCase("00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(lowerCase, parsed);
}

TEST(Uuid, RejectsBadText)
{
    // Wrong lengths, wrong hyphen positions, a non-hex digit, and an embedded NUL at the full
    // length of 36.
    const std::string bad[] = {"not-a-uuid",
                               "",
                               "00112233-4455-6677-8899-AABBCCDDEEF",
                               "00112233-4455-6677-8899-AABBCCDDEEFF0",
                               "0011223344556677-8899-AABB-CCDDEEFF",
                               "00112233-4455-6677-8899-AABBCCDDEEGG",
                               std::string("00112233-4455-6677-8899-AABBCCDDEE\0F", 36)};
    for (const auto& text : bad) {
        const Uuid value(text);
        EXPECT_FALSE(value.isValid()) << text;
        EXPECT_EQ(value, nullUuid) << text;
    }
    Uuid value("00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_FALSE(value.fromString("nope"));
    EXPECT_FALSE(value.isValid());
    EXPECT_EQ(value, nullUuid);

    EXPECT_TRUE(nullUuid.isValid());
    EXPECT_EQ(nullUuid.toString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, OrderFollowsStoredBytes)
{
    // The texts differ in their first group only; the stored order starts with its last byte.
    const Uuid a("ff000001-0000-0000-0000-000000000000");
    const Uuid b("00000002-0000-0000-0000-000000000000");
    // Stored, a begins 01 00 00 FF and b begins 02 00 00 00, so a sorts first although its text is
    // greater.
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= b && a <= a && b >= a && b >= b);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(b < a);
}

TEST(Uuid, GeneratedValuesAreValidDistinctAndRoundTrip)
{
    std::set<std::string> texts;
    for (int i = 0; i < 100; ++i) {
        Uuid fresh;
        Uuid generated(nullUuid);
        generated.generate();
        for (const Uuid* value : {&fresh, &generated}) {
            EXPECT_TRUE(value->isValid());
            EXPECT_EQ(Uuid(value->toString()), *value);
            texts.insert(value->toString());
        }
    }
    // 100 rounds of two values each; any repeated text would shrink the set.
    EXPECT_EQ(texts.size(), 200u);
}
