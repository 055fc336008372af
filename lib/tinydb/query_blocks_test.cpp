/*
 * Checks the query_blocks builders through the lists they produce: identifier lists keep the first
 * spelling and drop empty, null and duplicate ids; conditions accept only the four operators and
 * replace by column; typed setters yield the expected texts and values; controls answer with the
 * first match; and a query tree frees its subtrees but not its keys. Small holder structs free
 * lists at scope exit, also after a failed assertion, and the tests that free by hand rely on
 * AddressSanitizer to report what is left.
 */
#include "tinydb/query_blocks.h"

#include "test_support.h"
#include "tinydb_test_util.h"
#include "utils/net/ip6addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zanto::tinydb;
using zt::test::ids;

namespace {

// Renders each condition as "column op value" in list order, so a whole list compares against one
// vector.
std::vector<std::string> keyTexts(const tinydb_key* keys)
{
    std::vector<std::string> out;
    for (; keys; keys = keys->next)
        out.push_back(std::string(keys->column) + " " + keys->op + " " + keys->value);
    return out;
}

// Frees the list when the test leaves scope, even after a failed ASSERT.
struct IdList {
    var_idlist* list = nullptr;
    ~IdList() { tinydb_idlist_free(list); }
};

struct Keys {
    tinydb_key* keys = nullptr;
    ~Keys() { tinydb_key_free(keys); }
};

} // namespace

TEST(QueryBlocks, IdListAddDeleteReplace)
{
    IdList l;
    tinydb_idlist_add(&l.list, "A");
    // Same id in another case, an empty id, a null id and a null list: none adds anything, and the
    // first spelling "A" stays.
    tinydb_idlist_add(&l.list, "a");
    tinydb_idlist_add(&l.list, "");
    tinydb_idlist_add(&l.list, nullptr);
    tinydb_idlist_add(nullptr, "x");
    EXPECT_EQ(ids(l.list), (std::vector<std::string>{"A"}));

    // Reset to null after the manual free so the holder does not free the list again.
    tinydb_idlist_free(l.list);
    l.list = nullptr;
    for (const char* id : {"x", "y", "X2", "z"})
        tinydb_idlist_add(&l.list, id);
    tinydb_idlist_replace(&l.list, "x2", "X"); // may make equal entries: they are not merged
    EXPECT_EQ(ids(l.list), (std::vector<std::string>{"x", "y", "X", "z"}));
    // Both "x" and the "X" made by the replace go, since deletion drops every case-insensitive
    // match.
    EXPECT_TRUE(tinydb_idlist_del(&l.list, "x"));
    EXPECT_EQ(ids(l.list), (std::vector<std::string>{"y", "z"}));
    EXPECT_FALSE(tinydb_idlist_del(&l.list, "q"));
    EXPECT_FALSE(tinydb_idlist_del(&l.list, nullptr));
    EXPECT_FALSE(tinydb_idlist_replace(&l.list, "q", "r"));
    // Deleting by another case still removes the entry; after both deletions the head is null.
    EXPECT_TRUE(tinydb_idlist_del(&l.list, "Z"));
    EXPECT_TRUE(tinydb_idlist_del(&l.list, "Y"));
    EXPECT_EQ(l.list, nullptr);
    EXPECT_FALSE(tinydb_idlist_replace(&l.list, "y", "r"));

    IdList source, copy;
    for (const char* id : {"p", "q"})
        tinydb_idlist_add(&source.list, id);
    // The copy is independent: removing "p" from the source leaves the copy's two entries.
    copy.list = tinydb_idlist_copy(source.list);
    tinydb_idlist_del(&source.list, "p");
    EXPECT_EQ(ids(copy.list), (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(tinydb_idlist_count(copy.list), 2);
    EXPECT_EQ(tinydb_idlist_copy(nullptr), nullptr);
}

TEST(QueryBlocks, ConditionsCheckTheOperatorAndReplaceByColumn)
{
    // Each operator is tried on a fresh list; a refusal returns 401 from both setters and leaves
    // the list null.
    const struct {
        const char* op;
        bool accepted;
    } operators[] = {{"=", true},  {"!=", true}, {"LIKE", true}, {"like", true}, {"not Like", true},
                     {"<", false}, {"==", false}, {"NOTLIKE", false}, {"", false}, {nullptr, false}};
    for (const auto& c : operators) {
        Keys k;
        EXPECT_EQ(checkCmpOperator(c.op), c.accepted);
        EXPECT_EQ(tinydb_key_set_string(&k.keys, "c", "v", c.op, false), c.accepted ? 0 : 401);
        EXPECT_EQ(tinydb_key_set_int(&k.keys, "c", 1, c.op, false), c.accepted ? 0 : 401);
        EXPECT_EQ(k.keys != nullptr, c.accepted);
    }

    Keys k;
    ASSERT_EQ(tinydb_key_set_string(&k.keys, "NAME", "old", "!=", false), 0);
    ASSERT_EQ(tinydb_key_set_string(&k.keys, "Other", "o", "=", false), 0);
    // "Name" finds "NAME" ignoring case and changes only its value, keeping "NAME" and "!=";
    // "Third" has no match and is appended, and the non-replacing "Name" call appends a second
    // condition.
    ASSERT_EQ(tinydb_key_set_string(&k.keys, "Name", "new", "=", true), 0);
    ASSERT_EQ(tinydb_key_set_string(&k.keys, "Third", "t", "=", true), 0);
    ASSERT_EQ(tinydb_key_set_string(&k.keys, "Name", "again", "LIKE", false), 0);
    EXPECT_EQ(keyTexts(k.keys),
              (std::vector<std::string>{"NAME != new", "Other = o", "Third = t", "Name LIKE again"}));
}

TEST(QueryBlocks, TypedConditionsWriteTheirTexts)
{
    Keys k;
    const unsigned char bytes[] = {0x0a, 0xff};
    zanto::utils::ip6addr address;
    ASSERT_TRUE(address.fromString("2001:db8::1"));
    // The largest uint32_t checks that the full ten-digit text is written.
    ASSERT_EQ(tinydb_key_set_int(&k.keys, "i", 4294967295u, "=", false), 0);
    ASSERT_EQ(tinydb_key_set_ipaddr(&k.keys, "a", zt::test::ipv4("10.0.0.1"), "=", false), 0);
    ASSERT_EQ(tinydb_key_set_binary(&k.keys, "b", bytes, 2, "=", false), 0);
    // A negative length yields an empty value rather than an error.
    ASSERT_EQ(tinydb_key_set_binary(&k.keys, "e", bytes, -1, "=", false), 0);
    ASSERT_EQ(tinydb_key_set_ip6addr(&k.keys, "s", address, "!=", false), 0);
    EXPECT_EQ(keyTexts(k.keys), (std::vector<std::string>{"i = 4294967295", "a = 10.0.0.1", "b = 0AFF", "e = ",
                                                         "s != 2001:db8::1"}));
}

TEST(QueryBlocks, ChangesKeepTypeOperationAndValue)
{
    tinydb_var* vars = nullptr;
    const unsigned char bytes[] = {1, 2, 3};
    // "A" repeats "a" ignoring case and "" is empty, so the stored list becomes [a, b].
    const char* list[] = {"a", "A", "b", ""};
    zanto::utils::ip6addr address;
    ASSERT_TRUE(address.fromString("::9"));
    tinydb_var_set_void(&vars, "v", "12");
    tinydb_var_set_string(&vars, "s", "a text of more than fifteen characters");
    tinydb_var_set_pwd(&vars, "p", "NUL:pw");
    tinydb_var_set_binary(&vars, "b", bytes, 3);
    tinydb_var_set_port(&vars, "port", htons(443));
    tinydb_var_set_ipaddr(&vars, "ip", zt::test::ipv4("1.2.3.4"));
    tinydb_var_set_int(&vars, "i", 7);
    tinydb_var_set_int64(&vars, "i64", 1ull << 40);
    tinydb_var_set_ip6addr(&vars, "ip6", address);
    tinydb_var_set_idlist(&vars, "ids", list, 4, tinydb_var::ADD);
    tinydb_var_set_id(&vars, "one", "x", tinydb_var::REMOVE);
    // An empty id gives a change whose list is null, checked below.
    tinydb_var_set_id(&vars, "none", "", tinydb_var::REPLACE);
    ASSERT_EQ(tinydb_var_count(vars), 12);

    const tinydb_var* v = vars;
    // Checks the current change's name, type and operation, steps on, and returns the checked node
    // so its value can be read.
    auto next = [&v](const char* name, int type, int operation) {
        EXPECT_STREQ(v->name, name);
        EXPECT_EQ(v->type, type) << name;
        EXPECT_EQ(v->operation, operation) << name;
        const tinydb_var* at = v;
        v = v->next;
        return at;
    };
    EXPECT_STREQ(next("v", TINYDB_VOID, 0)->value.getString(), "12");
    EXPECT_STREQ(next("s", TINYDB_STRING, 0)->value.getString(), "a text of more than fifteen characters");
    EXPECT_STREQ(next("p", TINYDB_PWD, 0)->value.getString(), "NUL:pw");
    const tinydb_var* b = next("b", TINYDB_BINARY, 0);
    EXPECT_EQ(zt::test::toHex(b->value.binary.data, b->value.binary.length), "010203");
    EXPECT_EQ(next("port", TINYDB_PORT, 0)->value.portValue, htons(443));
    EXPECT_EQ(next("ip", TINYDB_IPADDR, 0)->value.intValue, zt::test::ipv4("1.2.3.4"));
    EXPECT_EQ(next("i", TINYDB_INT, 0)->value.intValue, 7u);
    EXPECT_EQ(next("i64", TINYDB_INT64, 0)->value.int64Value, 1ull << 40);
    EXPECT_EQ(zt::test::toHex(&next("ip6", TINYDB_IP6ADDR, 0)->value.ip6Value, 16),
              "00000000000000000000000000000009");
    EXPECT_EQ(ids(next("ids", TINYDB_IDLIST, 1)->value.idList), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ids(next("one", TINYDB_IDLIST, 2)->value.idList), (std::vector<std::string>{"x"}));
    EXPECT_EQ(next("none", TINYDB_IDLIST, 0)->value.idList, nullptr);
    tinydb_var_free(vars); // AddressSanitizer checks that every heap part goes
}

TEST(QueryBlocks, ColumnsAndControls)
{
    tinydb_column* columns = nullptr;
    tinydb_column_add(&columns, "first", 1);
    tinydb_column_add(&columns, "second", -2);
    ASSERT_NE(columns, nullptr);
    EXPECT_STREQ(columns->next->name, "second");
    EXPECT_EQ(columns->next->value, -2);
    tinydb_column_free(columns);

    tinydb_control* controls = nullptr;
    // Two controls differ only in case; lookup returns the first, "abc", which atoi reads as 0.
    tinydb_control_add(&controls, "ProviderID", "abc");
    tinydb_control_add(&controls, "providerid", "7");
    tinydb_control_add(&controls, "Depth", "12");
    EXPECT_EQ(tinydb_control_get_int(controls, "PROVIDERID"), 0); // the first match wins
    EXPECT_EQ(tinydb_control_get_int(controls, "depth"), 12);
    // A missing name, a null name and a null list all give -1.
    EXPECT_EQ(tinydb_control_get_int(controls, "ForceLDAP"), -1);
    EXPECT_EQ(tinydb_control_get_int(controls, nullptr), -1);
    EXPECT_EQ(tinydb_control_get_int(nullptr, "Depth"), -1);
    EXPECT_STREQ(tinydb_control_get_string(controls, "DEPTH"), "12");
    EXPECT_EQ(tinydb_control_get_string(controls, "none"), nullptr);
    tinydb_control_free(controls);
    EXPECT_STREQ(TINYDB_ESCAPE_CHARACTERS, "\\*");
}

TEST(QueryBlocks, QueryTreeOwnsSubtreesNotKeys)
{
    Keys k;
    ASSERT_EQ(tinydb_key_set_string(&k.keys, "c", "v", "=", false), 0);
    auto* root = new tinydb_search_query;
    root->logicalOperator = tinydb_search_query::OR;
    root->left = new tinydb_search_query;
    root->right = new tinydb_search_query;
    // One key list goes into two nodes; that is sound only because the tree never frees keys, and
    // Keys frees the list once at the end.
    root->left->keys = k.keys;
    root->right->left = new tinydb_search_query;
    root->right->left->keys = k.keys;
    delete root; // the subtrees go with it (AddressSanitizer reports leaks), the keys stay
    EXPECT_STREQ(k.keys->value, "v");
}
