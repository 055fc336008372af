// Typed accessors of table variables: getters by type, bound storage, read hooks, password
// reads, copies into caller buffers, and the setters through modify.
#include "tinydb/tinydb_accessors.h"
#include "units_test_fixture.h"

#include <cstdlib>
#include <cstring>

using namespace zanto::tinydb;
using namespace zt::test::units;

namespace {

// Counts the times doubleOnRead changed a value; BoundStorageAndReadHooks resets it before
// reading.
int readHookCalls = 0;
// Acts only on INT values when change is 0, which is how a getter calls it. It doubles the copy
// handed to the reader, so "hooked", stored as 21, reads as 42 while storage keeps 21.
int doubleOnRead(const char*, const char*, int type, const tinydb_value*, tinydb_value* value, int change)
{
    if (type == TINYDB_INT && change == 0) {
        ++readHookCalls;
        value->intValue *= 2;
    }
    return 0;
}

std::string take(char* text)
{
    std::string copy = text ? text : "<none>";
    tinydb_free_string(text);
    return copy;
}

// Table "T" gets one variable of each type with a known value; "pwd" starts with no value, and
// "hooked" carries the read hook.
class AccessorsTest : public UnitsTest {
protected:
    void SetUp() override
    {
        UnitsTest::SetUp();
        ASSERT_EQ(database->createTable("T", "", 0), TINYDB_OK);
        ASSERT_EQ(database->createTableVariable("T", "s", TINYDB_STRING, 1, "abcdef", 0), TINYDB_OK);
        ASSERT_EQ(database->createTableVariable("T", "i", TINYDB_INT, 1, "42", 0), TINYDB_OK);
        ASSERT_EQ(database->createTableVariable("T", "i64", TINYDB_INT64, 1, "12345678901", 0), TINYDB_OK);
        ASSERT_EQ(database->createTableVariable("T", "ip", TINYDB_IPADDR, 1, "10.1.2.3", 0), TINYDB_OK);
        ASSERT_EQ(database->createTableVariable("T", "port", TINYDB_PORT, 1, "8080", 0), TINYDB_OK);
        ASSERT_EQ(database->createTableVariable("T", "ip6", TINYDB_IP6ADDR, 1, "fe80::1", 0), TINYDB_OK);
        ASSERT_EQ(database->createTableVariable("T", "bin", TINYDB_BINARY, 1, "0a0b0c0d0e", 0), TINYDB_OK);
        ASSERT_EQ(database->createTableVariable("T", "ids", TINYDB_IDLIST, 1, "a,b", 0), TINYDB_OK);
        ASSERT_EQ(database->createTableVariable("T", "pwd", TINYDB_PWD, 0), TINYDB_OK);
        ASSERT_EQ(database->createTableVariable("T", "hooked", TINYDB_INT, 1, "21", 2, doubleOnRead, 0), TINYDB_OK);
    }
};

} // namespace

TEST_F(AccessorsTest, GettersByTypeAndMismatches)
{
    EXPECT_EQ(tinydb_get_int("T", "i"), 42u);
    // Table and variable names match in any case.
    EXPECT_EQ(tinydb_get_int("t", "I"), 42u);
    EXPECT_EQ(tinydb_get_int64("T", "i64"), 12345678901ull);
    // Addresses and ports come back in network order: the address is compared with inet_addr
    // directly and the port goes through ntohs.
    EXPECT_EQ(tinydb_get_ipaddr("T", "ip"), inet_addr("10.1.2.3"));
    EXPECT_EQ(ntohs(tinydb_get_port("T", "port")), 8080);
    std::string text;
    EXPECT_EQ(tinydb_get_ip6addr("T", "ip6").toString(text), "fe80::1");
    EXPECT_EQ(take(tinydb_get_string("T", "s")), "abcdef");
    size_t size = 99;
    unsigned char* bytes = tinydb_get_binary("T", "bin", &size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(bytes[4], 0x0e);
    tinydb_free_binary(bytes);
    var_idlist* ids = tinydb_get_idlist("T", "ids");
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(tinydb_idlist_count(ids), 2);
    tinydb_idlist_free(ids);

    // Another type, a missing variable and a missing table all read as nothing.
    EXPECT_EQ(tinydb_get_int("T", "s"), 0u);
    EXPECT_EQ(tinydb_get_int("T", "nope"), 0u);
    EXPECT_EQ(tinydb_get_int("Nope", "i"), 0u);
    EXPECT_EQ(tinydb_get_int64("T", "i"), 0u);
    EXPECT_EQ(tinydb_get_string("T", "i"), nullptr);
    EXPECT_EQ(tinydb_get_idlist("T", "s"), nullptr);
    // Set to 7 so the test shows that a failed binary read resets the size to 0.
    size = 7;
    EXPECT_EQ(tinydb_get_binary("T", "s", &size), nullptr);
    EXPECT_EQ(size, 0u);
    // An IPADDR variable read as IP6ADDR gives an address that converts to false.
    EXPECT_FALSE(static_cast<bool>(tinydb_get_ip6addr("T", "ip")));
}

TEST_F(AccessorsTest, BoundStorageAndReadHooks)
{
    uint32_t boundInt = 7;
    char boundText[16] = "from host";
    unsigned char boundBytes[3] = {1, 2, 3};
    // Variables bound to host storage read from it, not from their stored texts "1" and "stored".
    ASSERT_EQ(database->createTableVariable("T", "bi", TINYDB_INT, 1, "1", 3, &boundInt, 0), TINYDB_OK);
    ASSERT_EQ(database->createTableVariable("T", "bs", TINYDB_STRING, 1, "stored", 3, boundText, 0), TINYDB_OK);
    ASSERT_EQ(database->createTableVariable("T", "bb", TINYDB_BINARY, 1, "ff", 3, boundBytes, 0), TINYDB_OK);
    EXPECT_EQ(tinydb_get_int("T", "bi"), 7u);
    // Changed after creation: each read takes the host variable's current value.
    boundInt = 9;
    EXPECT_EQ(tinydb_get_int("T", "bi"), 9u);
    EXPECT_EQ(take(tinydb_get_string("T", "bs")), "from host");
    size_t size = 0;
    unsigned char* bytes = tinydb_get_binary("T", "bb", &size);
    ASSERT_EQ(size, 1u); // BINARY keeps its stored value
    EXPECT_EQ(bytes[0], 0xff);
    tinydb_free_binary(bytes);

    // Reset so the count shows exactly one hook run per getter call.
    readHookCalls = 0;
    EXPECT_EQ(tinydb_get_int("T", "hooked"), 42u);
    EXPECT_EQ(readHookCalls, 1);
    // Read straight from storage to show the hook changed only the copy.
    EXPECT_EQ(table("T")->findVariable("hooked")->value.intValue, 21u);
}

TEST_F(AccessorsTest, PasswordReads)
{
    ASSERT_EQ(tinydb_set_pwd("T", "pwd", "NUL:secret", nullptr), TINYDB_OK);
    const std::string stored = take(tinydb_get_raw_string("T", "pwd"));
    // Only the prefix of the stored form is checked; it differs from the text that was set.
    EXPECT_EQ(stored.rfind("M7Q:", 0), 0u) << stored;
    EXPECT_EQ(take(tinydb_get_string("T", "pwd")), "NUL:secret");
    bool decrypted = false;
    EXPECT_EQ(take(tinydb_get_plaintext_password(&decrypted, "T", "pwd")), "NUL:secret");
    EXPECT_TRUE(decrypted);
    // Preset to true, so the failed read on an INT variable shows that the flag is left untouched.
    decrypted = true;
    EXPECT_EQ(tinydb_get_plaintext_password(&decrypted, "T", "i"), nullptr);
    EXPECT_TRUE(decrypted); // untouched

    // Long passwords are read back whole, not cut at 127 characters.
    const std::string longSecret(300, 'p');
    // 300 characters plus the 4-character mark, 304 in all, checked through both the getter and a
    // 400-byte copy.
    ASSERT_EQ(tinydb_set_pwd("T", "pwd", ("NUL:" + longSecret).c_str(), nullptr), TINYDB_OK);
    EXPECT_EQ(take(tinydb_get_string("T", "pwd")), "NUL:" + longSecret);
    std::vector<char> buffer(400, 'x');
    ASSERT_TRUE(tinydb_copy_string("T", "pwd", buffer.data(), buffer.size()));
    EXPECT_EQ(std::string(buffer.data()), "NUL:" + longSecret);
    char small[8];
    unscramble_password(table("T")->findVariable("pwd")->value.getString(), small, sizeof small);
    // A size of 8 keeps 7 characters: the 4-character mark and three 'p'.
    EXPECT_STREQ(small, "NUL:ppp");
}

TEST_F(AccessorsTest, CopiesIntoCallerBuffers)
{
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // A 4-byte buffer keeps 3 of the 6 characters, followed by the terminating zero.
    EXPECT_TRUE(tinydb_copy_string("T", "s", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "abc");
    EXPECT_FALSE(tinydb_copy_string("T", "i", buffer, sizeof buffer));
    // A failed copy leaves the buffer holding an empty string.
    EXPECT_STREQ(buffer, "");

    unsigned char bytes[2] = {};
    size_t length = 99;
    // Only 2 of the 5 stored bytes fit; bytes[1] is the second stored byte, 0x0b.
    EXPECT_TRUE(tinydb_copy_binary("T", "bin", bytes, sizeof bytes, &length));
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(bytes[1], 0x0b);
    EXPECT_FALSE(tinydb_copy_binary("T", "s", bytes, sizeof bytes, &length));
    EXPECT_EQ(length, 0u);
}

TEST_F(AccessorsTest, SettersRunModify)
{
    // Each successful modify adds one to the table's timestamp: of the ten cases, the refused
    // address text and the missing table fail, so the timestamp must end at before + 8.
    const uint32_t before = table("T")->timestamp;
    struct Case {
        const char* what;
        // Captureless lambdas convert to this plain function pointer.
        int (*set)();
        int code;
    };
    const Case cases[] = {
        {"int", [] { return tinydb_set_int("T", "i", 5, nullptr); }, TINYDB_OK},
        {"int64", [] { return tinydb_set_int64("T", "i64", 6, nullptr); }, TINYDB_OK},
        {"ipaddr", [] { return tinydb_set_ipaddr("T", "ip", inet_addr("1.2.3.4"), nullptr); }, TINYDB_OK},
        {"port", [] { return tinydb_set_port("T", "port", htons(22), nullptr); }, TINYDB_OK},
        {"string", [] { return tinydb_set_string("T", "s", "new", nullptr); }, TINYDB_OK},
        {"void to int", [] { return tinydb_set_void("T", "hooked", "17", nullptr); }, TINYDB_OK},
        {"refused address text", [] { return tinydb_set_void("T", "ip", "01.2.3.4", nullptr); }, TINYDB_ERR_WRONG_REQUEST},
        {"binary", [] {
             const unsigned char data[] = {9, 8};
             return tinydb_set_binary("T", "bin", data, 2, nullptr);
         }, TINYDB_OK},
        {"missing table", [] { return tinydb_set_int("Nope", "i", 1, nullptr); }, TINYDB_ERR_TABLE_NOT_FOUND},
        {"ip6", [] {
             zanto::utils::ip6addr address;
             address.fromString("::2");
             return tinydb_set_ip6addr("T", "ip6", address, nullptr);
         }, TINYDB_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.set(), c.code) << c.what;
    EXPECT_EQ(tinydb_get_int("T", "i"), 5u);
    EXPECT_EQ(tinydb_get_int64("T", "i64"), 6u);
    EXPECT_EQ(tinydb_get_ipaddr("T", "ip"), inet_addr("1.2.3.4"));
    EXPECT_EQ(ntohs(tinydb_get_port("T", "port")), 22);
    EXPECT_EQ(take(tinydb_get_string("T", "s")), "new");
    // Read from storage, which bypasses the doubling hook, to check that the text "17" was set as
    // an INT.
    EXPECT_EQ(table("T")->findVariable("hooked")->value.intValue, 17u);
    std::string text;
    EXPECT_EQ(tinydb_get_ip6addr("T", "ip6").toString(text), "::2");
    EXPECT_EQ(table("T")->timestamp, before + 8);

    var_idlist* ids = nullptr;
    tinydb_idlist_add(&ids, "a");
    tinydb_control* expected = nullptr;
    tinydb_control_add(&expected, "table_idlist_ops", "expected");
    // Removing "a" from the list "a,b" leaves exactly one entry, "b".
    EXPECT_EQ(tinydb_set_idlist("T", "ids", ids, tinydb_var::REMOVE, expected), TINYDB_OK);
    var_idlist* left = tinydb_get_idlist("T", "ids");
    ASSERT_NE(left, nullptr);
    EXPECT_STREQ(left->str, "b");
    EXPECT_EQ(left->next, nullptr);
    tinydb_idlist_free(left);
    tinydb_idlist_free(ids);
    tinydb_control_free(expected);

    Vars vars;
    // Both changes are texts; "3" is converted to the INT type of "i".
    vars.text("s", "via voids").text("i", "3");
    EXPECT_EQ(tinydb_set_voids("T", vars.list, nullptr), TINYDB_OK);
    EXPECT_EQ(tinydb_get_int("T", "i"), 3u);
    // The same list, applied to a missing table, gives the not-found code.
    EXPECT_EQ(tinydb_set_voids("Nope", vars.list, nullptr), TINYDB_ERR_TABLE_NOT_FOUND);
}
