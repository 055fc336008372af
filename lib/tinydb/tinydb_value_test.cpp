/*
 * Checks the tinydb value layer: type and error description lookups, inline or heap text storage,
 * text conversion by setVoid for each type, id lists, hex binaries, deep copies, typed comparison,
 * password prefixes, comparison operator predicates and password scrambling. Most tests are
 * table-driven and stream the case's text into each failure message. TypedValue ties a value to
 * its type so free(type) runs when the test scope ends. The file-level vector collects log lines
 * while a test has recordLogText installed through tinydb_setlog.
 */
#include "tinydb/tinydb_value.h"

#include "test_support.h"
#include "tinydb_test_util.h"
#include "tinydb/query_blocks.h"
#include "tinydb/tinydb_global.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zanto::tinydb;
using zt::test::ids;
using zt::test::toHex;

namespace {

// Releases a value by its type at the end of a test.
struct TypedValue {
    // The type code the destructor hands to free(), so it must name the type the test actually
    // stores in value.
    int type;
    tinydb_value value;
    // Explicit, so a bare int never converts to a TypedValue; value is left to its default
    // construction, which reads back as an empty text.
    explicit TypedValue(int t) : type(t) {}
    ~TypedValue() { value.free(type); }
};

// Shared by the whole file, so a test clears it before installing the callback.
std::vector<std::string> logged;
// Log callback in the shape tinydb_setlog takes; the first two arguments are ignored and only the
// message text is kept.
void recordLogText(int, const char*, const char* text) { logged.emplace_back(text); }

} // namespace

// The type table and the error table are looked up independently, so a code can name a type and
// have no error text (7, 9) or the reverse (206, 402, 703); codes outside both, such as -1, 10 and
// 999, give UNKNOWN twice.
TEST(TinydbCodes, NamesAndTexts)
{
    const struct {
        int code;
        const char* type;
        const char* error;
    } cases[] = {
        {0, "VOID", "operation completed successfully"},
        {7, "PORT", "UNKNOWN"},
        {9, "IP6ADDR", "UNKNOWN"},
        {10, "UNKNOWN", "UNKNOWN"},
        {-1, "UNKNOWN", "UNKNOWN"},
        {206, "UNKNOWN", "database invalid password format"},
        {402, "UNKNOWN", "SQL buffer is small or inproper size"},
        {703, "UNKNOWN", "client timed out while opening \"known_hosts.cfg\""},
        {999, "UNKNOWN", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(tinydb_type_desc(c.code), c.type) << c.code;
        EXPECT_STREQ(tinydb_error_desc(c.code), c.error) << c.code;
    }
}

// The inline buffer holds 15 characters plus the terminator: 15 characters leave text.heap null,
// while 16 force a heap copy.
TEST(TinydbValue, ShortTextsInlineLongOnesOnTheHeap)
{
    TypedValue v(TINYDB_STRING);
    EXPECT_STREQ(v.value.getString(), "");
    v.value.setString("fifteen chars!!");
    EXPECT_EQ(v.value.text.heap, nullptr);
    EXPECT_STREQ(v.value.getString(), "fifteen chars!!");
    v.value.setString("sixteen chars!!!");
    ASSERT_NE(v.value.text.heap, nullptr);
    EXPECT_STREQ(v.value.getString(), "sixteen chars!!!");
    // Back to a short text: the heap copy is released and the inline text has no leftovers.
    v.value.setString("ab");
    EXPECT_EQ(v.value.text.heap, nullptr);
    EXPECT_STREQ(v.value.getString(), "ab");
}

// The expected hex is the storage's bytes in memory order on the test host: INT and INT64 come out
// little-endian (256 gives 00 01 00 ...), while IPADDR, PORT and IP6ADDR come out in network order
// (8080 gives 1f 90).
TEST(TinydbValue, SetVoidConvertsEachFixedWidthType)
{
    const struct {
        int type;
        const char* text;
        std::string bytes; // hex of the storage's leading bytes
    } cases[] = {
        {TINYDB_INT, "4294967295", "ffffffff"},
        {TINYDB_INT, "12abc", "0c000000"},
        {TINYDB_INT, "junk", "00000000"},
        {TINYDB_INT64, "18446744073709551615", "ffffffffffffffff"},
        {TINYDB_INT64, "256", "0001000000000000"},
        {TINYDB_IPADDR, "10.0.0.1", "0a000001"},
        {TINYDB_IPADDR, "255.255.255.255", "ffffffff"},
        {TINYDB_PORT, "8080", "1f90"},
        {TINYDB_PORT, "65537", "0001"},
        {TINYDB_IP6ADDR, "fe80::1", "fe800000000000000000000000000001"},
        {TINYDB_IP6ADDR, "::", "00000000000000000000000000000000"},
    };
    // Every conversion here must succeed, even loose input: INT keeps the leading digits of
    // "12abc" (12 = 0x0c), "junk" gives 0, and PORT 65537 wraps to 1, stored as 00 01.
    for (const auto& c : cases) {
        tinydb_value value;
        EXPECT_TRUE(value.setVoid(c.type, c.text)) << c.text;
        // Reading every type from int64Value's address relies on these members sharing one
        // storage.
        EXPECT_EQ(toHex(&value.int64Value, c.bytes.size() / 2), c.bytes) << c.text;
    }
}

// Address parsing is strict, unlike the integer parsing above: an octet over 255, a leading zero,
// three parts, an empty text, a double "::", an IPv4 text for IP6ADDR and the unknown type 42 are
// all refused.
TEST(TinydbValue, RefusedAddressTextsLeaveTheValueAndFail)
{
    const struct {
        int type;
        const char* text;
    } cases[] = {
        {TINYDB_IPADDR, "256.1.1.1"}, {TINYDB_IPADDR, "010.0.0.1"}, {TINYDB_IPADDR, "1.2.3"},
        {TINYDB_IPADDR, ""},          {TINYDB_IP6ADDR, "fe80::1::2"}, {TINYDB_IP6ADDR, "1.2.3.4"},
        {42, "1"},
    };
    logged.clear();
    tinydb_setlog(recordLogText, 64);
    for (const auto& c : cases) {
        tinydb_value value;
        // Filling all 16 bytes with 0x5A lets the check below show that a refused conversion
        // writes nothing, not even part of an address.
        std::memset(&value.ip6Value, 0x5A, sizeof value.ip6Value);
        EXPECT_FALSE(value.setVoid(c.type, c.text)) << c.text;
        EXPECT_EQ(toHex(&value.ip6Value, 16), "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a") << c.text;
    }
    // Removes the callback before checking, so later tests do not write into logged.
    tinydb_setlog(nullptr, 0);
    // Seven refusals give only two log lines, and the first is the IPv6 failure, so the four IPv4
    // refusals that came earlier log nothing.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].rfind("Conversion from string to IPv6 address failed: (", 0), 0u) << logged[0];
}

// setVoid replaces the list and addVoid appends to it; both split on commas, drop empty parts and
// skip ids already present ignoring case ("b" after "B", "A" after "a"), but keep spaces, so " d"
// is a new id.
TEST(TinydbValue, IdListTextSkipsEmptyAndRepeatedIdentifiers)
{
    TypedValue v(TINYDB_IDLIST);
    ASSERT_TRUE(v.value.setVoid(TINYDB_IDLIST, "a,B,,b"));
    EXPECT_EQ(ids(v.value.idList), (std::vector<std::string>{"a", "B"}));
    ASSERT_TRUE(v.value.addVoid(TINYDB_IDLIST, "c, d,A"));
    EXPECT_EQ(ids(v.value.idList), (std::vector<std::string>{"a", "B", "c", " d"}));
    ASSERT_TRUE(v.value.setVoid(TINYDB_IDLIST, "x,"));
    EXPECT_EQ(ids(v.value.idList), (std::vector<std::string>{"x"}));
    // An empty text leaves a null list pointer rather than an empty list.
    ASSERT_TRUE(v.value.setVoid(TINYDB_IDLIST, ""));
    EXPECT_EQ(v.value.idList, nullptr);
}

// Hex decoding takes whole pairs only, in either case: "abc" keeps ab and drops the odd c, "a"
// gives no bytes, and no bytes means a null data pointer.
TEST(TinydbValue, BinaryFromHexAndBytes)
{
    const struct {
        const char* hex;
        std::string bytes;
    } cases[] = {{"abc", "ab"}, {"00FF10", "00ff10"}, {"", ""}, {"a", ""}};
    for (const auto& c : cases) {
        TypedValue v(TINYDB_BINARY);
        v.value.setVoid(TINYDB_BINARY, c.hex);
        EXPECT_EQ(v.value.binary.length, c.bytes.size() / 2) << c.hex;
        EXPECT_EQ(toHex(v.value.binary.data, v.value.binary.length), c.bytes) << c.hex;
        EXPECT_EQ(v.value.binary.data == nullptr, c.bytes.empty()) << c.hex;
    }
    TypedValue v(TINYDB_BINARY);
    const unsigned char bytes[] = {1, 2, 3};
    v.value.setBinary(bytes, 3);
    // Setting length 0 over a real block releases it, so data goes back to null.
    v.value.setBinary(bytes, 0);
    EXPECT_EQ(v.value.binary.data, nullptr);
    EXPECT_EQ(v.value.binary.length, 0u);
}

// copy_value writes into targets that may already hold data, and the heap text, id list and binary
// block must each stay independent of their source afterwards.
TEST(TinydbValue, CopyByTypeIsDeep)
{
    TypedValue text(TINYDB_STRING), textCopy(TINYDB_STRING);
    text.value.setString("a text longer than fifteen");
    // At over 15 characters the source text lives on the heap, so the copy must own its own buffer
    // to survive the change below.
    copy_value(TINYDB_STRING, &textCopy.value, &text.value);
    text.value.setString("changed");
    EXPECT_STREQ(textCopy.value.getString(), "a text longer than fifteen");

    TypedValue list(TINYDB_IDLIST), listCopy(TINYDB_IDLIST);
    list.value.setVoid(TINYDB_IDLIST, "x,y");
    // The target already holds "old"; copy_value replaces it rather than merging, giving x,y.
    listCopy.value.setVoid(TINYDB_IDLIST, "old");
    copy_value(TINYDB_IDLIST, &listCopy.value, &list.value);
    tinydb_idlist_del(&list.value.idList, "x");
    EXPECT_EQ(ids(listCopy.value.idList), (std::vector<std::string>{"x", "y"}));

    TypedValue block(TINYDB_BINARY), blockCopy(TINYDB_BINARY), empty(TINYDB_BINARY);
    const unsigned char bytes[] = {9, 8};
    block.value.setBinary(bytes, 2);
    copy_value(TINYDB_BINARY, &blockCopy.value, &block.value);
    // Distinct data pointers show the block was duplicated rather than shared.
    EXPECT_NE(blockCopy.value.binary.data, block.value.binary.data);
    EXPECT_EQ(toHex(blockCopy.value.binary.data, blockCopy.value.binary.length), "0908");
    // Copying an empty block over a filled one leaves length 0.
    copy_value(TINYDB_BINARY, &blockCopy.value, &empty.value);
    EXPECT_EQ(blockCopy.value.binary.length, 0u);

    // IP6ADDR has no heap part, so plain values without TypedValue need no release.
    tinydb_value address, addressCopy;
    address.setVoid(TINYDB_IP6ADDR, "2001:db8::7");
    copy_value(TINYDB_IP6ADDR, &addressCopy, &address);
    EXPECT_EQ(std::memcmp(&address.ip6Value, &addressCopy.ip6Value, 16), 0);

    // A null source frees the target.
    copy_value(TINYDB_STRING, &textCopy.value, nullptr);
    EXPECT_STREQ(textCopy.value.getString(), "");
}

TEST(TinydbValue, CompareByType)
{
    const struct {
        int type;
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {TINYDB_STRING, "abc", "ABC", 0},
        {TINYDB_STRING, "abc", "abd", -1},
        {TINYDB_INT, "4294967295", "1", 1}, // unsigned
        {TINYDB_INT64, "5", "18446744073709551615", -1},
        {TINYDB_IPADDR, "10.0.0.2", "9.255.255.255", 1}, // host order, not memory order
        {TINYDB_PORT, "256", "1", 1},
        {TINYDB_BINARY, "ff", "0000", -1}, // the shorter block first
        {TINYDB_BINARY, "0102", "0103", -1},
        {TINYDB_BINARY, "", "", 0},
        {TINYDB_IP6ADDR, "::2", "::10", -1},
        {TINYDB_IP6ADDR, "::1", "::1", 0},
        {TINYDB_PWD, "NUL:a", "NUL:b", 0},
        {TINYDB_IDLIST, "a", "b", 0},
        {TINYDB_VOID, "a", "b", 0},
    };
    for (const auto& c : cases) {
        TypedValue a(c.type), b(c.type);
        a.value.setVoid(c.type, c.a);
        b.value.setVoid(c.type, c.b);
        const int result = tinydb_compare_values(c.type, &a.value, &b.value);
        // (x > 0) - (x < 0) reduces any result to -1, 0 or 1, and the reverse call must give the
        // opposite sign.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.type << " " << c.a << " " << c.b;
        const int reverse = tinydb_compare_values(c.type, &b.value, &a.value);
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << c.type << " " << c.a << " " << c.b;
    }
}

// Only the "NUL:" prefix yields a plain password; another prefix, no colon or null gives an empty
// text, and the string overload clears its output when it fails.
TEST(TinydbValue, ExtractPassword)
{
    EXPECT_STREQ(tinydb_extract_password("NUL:secret"), "secret");
    EXPECT_STREQ(tinydb_extract_password("NUL:"), "");
    EXPECT_STREQ(tinydb_extract_password("M7Q:abcd"), "");
    EXPECT_STREQ(tinydb_extract_password("NUL"), "");
    EXPECT_STREQ(tinydb_extract_password(nullptr), "");
    std::string plain = "left over";
    // Only the first colon ends the prefix, so later colons stay in the password.
    EXPECT_TRUE(tinydb_extract_password(std::string("NUL:pw:x"), plain));
    EXPECT_EQ(plain, "pw:x");
    EXPECT_FALSE(tinydb_extract_password(std::string("DE3:00"), plain));
    EXPECT_EQ(plain, "");
}

// != is the only not-equal text and NOT LIKE in either case the only not-like; both are negative,
// = and like are positive, and == and <> are neither. isMatch inverts its flag only for !=,
// passing it through for every other text here, null included.
TEST(TinydbValue, ComparisonOperatorTexts)
{
    const struct {
        const char* op;
        bool notEqual, notLike, negative, positive, matchOfTrue;
    } cases[] = {
        {"!=", true, false, true, false, false},
        {"NOT LIKE", false, true, true, false, true},
        {"not like", false, true, true, false, true},
        {"=", false, false, false, true, true},
        {"like", false, false, false, true, true},
        {"==", false, false, false, false, true},
        {"<>", false, false, false, false, true},
        {nullptr, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is undefined, so failures show the label instead.
        const std::string name = c.op ? c.op : "(null)";
        EXPECT_EQ(isNotEqual(c.op), c.notEqual) << name;
        EXPECT_EQ(isNotLike(c.op), c.notLike) << name;
        EXPECT_EQ(isCmpNegative(c.op), c.negative) << name;
        EXPECT_EQ(isCmpPositive(c.op), c.positive) << name;
        EXPECT_EQ(isMatch(true, c.op), c.matchOfTrue) << name;
        EXPECT_EQ(isMatch(false, c.op), !c.matchOfTrue) << name;
    }
}

// The value hands its text to the password ciphers; a refusal leaves the value as it was.
TEST(TinydbValue, ScramblePasswordReplacesTheTextOnlyOnSuccess)
{
    // Initialises the library with a 24-character text and no database before any scrambling;
    // tinydb_free_database ends the test.
    tinydb_init("0123456789abcdefghijklmn", nullptr);
    TypedValue pwd(TINYDB_PWD);
    pwd.value.setPwd("NUL:abc");
    // Scrambling to M7Q replaces "NUL:abc" with the M7Q: prefix and 32 characters, 36 in all.
    ASSERT_TRUE(pwd.value.scramblePassword("", "M7Q"));
    const std::string stored = pwd.value.getString();
    EXPECT_EQ(stored.rfind("M7Q:", 0), 0u) << stored;
    EXPECT_EQ(stored.size(), 4u + 32u) << stored;

    pwd.value.setPwd("NUL:abc");
    // An unknown cipher name fails and the stored text stays "NUL:abc".
    EXPECT_FALSE(pwd.value.scramblePassword("", "XXX"));
    EXPECT_STREQ(pwd.value.getString(), "NUL:abc");
    tinydb_free_database();
}
