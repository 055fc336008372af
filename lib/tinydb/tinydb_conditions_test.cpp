/*
 * Exercises the condition code through its public functions and a small list fixture. It checks
 * the pattern operator against hand-picked cases and against Python's re over 5000 random trials,
 * typed equality for each value type, escaping, key lists and query trees on a list, and narrowing
 * a query to one provider entry. The Python comparison runs python3 as a child process, sending
 * the trials hex-encoded on its input and reading back one answer character per trial. The fixture
 * builds the list and its items in SetUp, and TearDown frees each value with its column's type.
 */
#include "tinydb/tinydb_conditions.h"

#include "test_support.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_triggers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <random>
#include <sstream>

namespace {

using namespace zanto::tinydb;
using zt::test::runOrFail;

struct LikeCase {
    const char* pattern;
    const char* text;
    const char* op;
    bool expected;
};

TEST(LikeTest, PatternCases)
{
    // The "ab\" rows fail under both operators because the pattern ends in a lone backslash. The
    // many "*a" runs must fail on a text of a's with no b without blowing up. For "x*yz" against
    // "xyyz", the star has to take a byte beyond the first y. The last row expects no folding
    // above 0x7F.
    const LikeCase cases[] = {
        {"a*", "Ab", "LIKE", true},
        {"a", "Ab", "LIKE", false},
        {"*", "", "LIKE", true},
        {"*c", "abc", "LIKE", true},
        {"*b", "abc", "LIKE", false},
        {"a\\*b", "a*b", "LIKE", true},
        {"a\\*b", "axb", "LIKE", false},
        {"ab\\", "ab\\", "LIKE", false},
        {"ab\\", "ab\\", "NOT LIKE", false},
        {"ab\\", "xx", "NOT LIKE", false},
        {"a\\\\", "a\\", "LIKE", true},
        {"*b", "ab", "NOT LIKE", false},
        {"ab", "xb", "NOT LIKE", true},
        {"a*", "ab", "not like", false},
        {"a**b", "ab", "LIKE", true},
        {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "LIKE", false},
        {"x*yz", "xyyz", "LIKE", true},
        {"\xC4*", "\xC4x", "LIKE", true},
        {"\xC4", "\xE4", "LIKE", false}, // no case folding above 0x7F
    };
    for (const auto& c : cases)
        EXPECT_EQ(likeTest(c.pattern, c.text, c.op), c.expected) << c.pattern << " " << c.op << " " << c.text;
    // Null input fails under either operator, and stricmp of two nulls is INT_MAX, which is
    // 2147483647 for a 32-bit int.
    EXPECT_FALSE(likeTest(nullptr, "a", "LIKE"));
    EXPECT_FALSE(likeTest("a", nullptr, "NOT LIKE"));
    EXPECT_EQ(stricmp(nullptr, nullptr), 2147483647);
}

// Python's re over bytes is the reference: "*" is ".*", a backslash takes the next byte
// literally, everything else is escaped; ASCII case is ignored; the whole text must match.
TEST(LikeTest, AgreesWithPythonRegularExpressions)
{
    // A fixed seed makes every run draw the same trials, so a mismatch can be reproduced.
    std::mt19937 rng(20261213);
    // Both letter cases, the wildcard, the escape, two bytes above 0x7F, and ".", which re.escape
    // has to keep literal.
    const char alphabet[] = {'a', 'A', 'b', 'B', '*', '\\', 'z', '\xC4', '\xE4', '.'};
    auto randomText = [&](size_t maxLength) {
        std::string text(rng() % (maxLength + 1), ' ');
        for (char& c : text)
            c = alphabet[rng() % sizeof alphabet];
        return text;
    };
    struct Trial {
        std::string pattern, text;
        bool notLike;
    };
    std::vector<Trial> trials;
    std::ostringstream input;
    for (int i = 0; i < 5000; ++i) {
        Trial trial{randomText(8), randomText(10), rng() % 2 == 0};
        // Every third trial appends the pattern's literal bytes to its text, so more trials can
        // match.
        if (i % 3 == 0) // texts that fit the pattern more often than chance
            for (char c : trial.pattern)
                if (c != '*' && c != '\\')
                    trial.text.push_back(c);
        // Hex keeps spaces and high bytes from breaking the line format; the bool prints as 1 or
        // 0, and the script compares it with "1".
        input << zt::test::toHex(trial.pattern) << " " << zt::test::toHex(trial.text) << " " << trial.notLike
              << "\n";
        trials.push_back(std::move(trial));
    }
    // Mirrors likeTest: a pattern ending in an odd run of backslashes answers 0 under both
    // operators. Otherwise "*" becomes ".*" and every other byte, escaped or not, goes through
    // re.escape. IGNORECASE folds only ASCII letters for bytes, and DOTALL lets ".*" span any
    // byte.
    const std::string script = R"(
import re, sys
out = []
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    p, t, neg = line.split(" ")
    p, t = bytes.fromhex(p), bytes.fromhex(t)
    if p.endswith(b"\\") and (len(p) - len(p.rstrip(b"\\"))) % 2 == 1:
        out.append("0"); continue
    rx = b""; i = 0
    while i < len(p):
        c = p[i:i+1]
        if c == b"*": rx += b".*"
        elif c == b"\\": i += 1; rx += re.escape(p[i:i+1])
        else: rx += re.escape(c)
        i += 1
    m = re.fullmatch(rx, t, re.IGNORECASE | re.DOTALL) is not None
    out.append("1" if m != (neg == "1") else "0")
print("".join(out))
)";
    const std::string answers = runOrFail({"/usr/bin/python3", "-c", script}, input.str());
    // Requires at least one answer per trial, since print adds a newline and the output can be
    // longer.
    ASSERT_GE(answers.size(), trials.size());
    int mismatches = 0;
    for (size_t i = 0; i < trials.size(); ++i) {
        const auto& t = trials[i];
        const bool ours = likeTest(t.pattern.c_str(), t.text.c_str(), t.notLike ? "NOT LIKE" : "LIKE");
        // Only the first nine mismatches are reported in detail; the count still covers them all
        // for the final check.
        if (ours != (answers[i] == '1') && ++mismatches < 10)
            ADD_FAILURE() << "pattern " << zt::test::toHex(t.pattern) << " text " << zt::test::toHex(t.text)
                          << (t.notLike ? " NOT LIKE" : " LIKE");
    }
    EXPECT_EQ(mismatches, 0);
}

struct TypedCase {
    int type;
    const char* stored; // text form given to setVoid
    const char* op;
    const char* valueText;
    bool expected;
};

TEST(MatchCondition, ByValueType)
{
    // setVoid turns stored into the typed value. INT70 equality parses with atoi, INT64 LIKE is
    // plain equality, and BINARY needs exactly two hex digits per byte. "a,a" != "A" fails because
    // no identifier differs. A refused IPv4 text fails "=" but passes "!=", while a refused IPv6
    // text fails both. PWD and VOID never match.
    const TypedCase cases[] = {
        {TINYDB_INT, "7", "=", "7", true},
        {TINYDB_INT, "7", "LIKE", "7", true},
        {TINYDB_INT, "7", "LIKE", "*", true},
        {TINYDB_INT, "7", "!=", "8", true},
        {TINYDB_INT, "7", "=", " 7xyz", true}, // atoi
        {TINYDB_INT, "4294967295", "LIKE", "4294967295", true},
        {TINYDB_INT64, "-5", "=", "-5", true},
        {TINYDB_INT64, "9", "LIKE", "9", true}, // no pattern test: equality
        {TINYDB_STRING, "Admin", "=", "admin", true},
        {TINYDB_STRING, "Admin", "!=", "admin", false},
        {TINYDB_STRING, "Admin", "LIKE", "ad*", true},
        {TINYDB_PORT, "8080", "=", "8080", true},
        {TINYDB_PORT, "8080", "LIKE", "80*", true},
        {TINYDB_PORT, "8080", "!=", "8080", false},
        {TINYDB_BINARY, "0AFF", "=", "0aff", true},
        {TINYDB_BINARY, "0AFF", "=", "0AFF", true},
        {TINYDB_BINARY, "0AFF", "=", "0AF", false},
        {TINYDB_BINARY, "0AFF", "=", "0AFF00", false},
        {TINYDB_BINARY, "0AFF", "=", "0AFG", false},
        {TINYDB_BINARY, "", "=", "", true},
        {TINYDB_BINARY, "", "=", "00", false},
        {TINYDB_IDLIST, "a,b", "=", "A", true},
        {TINYDB_IDLIST, "a,b", "!=", "a", true},
        {TINYDB_IDLIST, "a,a", "!=", "A", false},
        {TINYDB_IDLIST, "a,b", "=", "c", false},
        {TINYDB_IPADDR, "10.0.0.1", "=", "10.0.0.1", true},
        {TINYDB_IPADDR, "10.0.0.1", "!=", "10.0.0.2", true},
        {TINYDB_IPADDR, "255.255.255.255", "=", "10.0.0.999", false}, // refused text matches nothing
        {TINYDB_IPADDR, "255.255.255.255", "!=", "10.0.0.999", true},
        {TINYDB_IPADDR, "255.255.255.255", "=", "", false},
        {TINYDB_IP6ADDR, "fe80::1", "=", "FE80:0::1", true},
        {TINYDB_IP6ADDR, "fe80::1", "!=", "fe80::2", true},
        {TINYDB_IP6ADDR, "fe80::1", "=", "not an address", false},
        {TINYDB_IP6ADDR, "fe80::1", "!=", "not an address", false},
        {TINYDB_PWD, "NUL:x", "=", "NUL:x", false},
        {TINYDB_PWD, "NUL:x", "!=", "y", false},
        {TINYDB_PWD, "NUL:x", "LIKE", "*", false},
        {TINYDB_VOID, "", "=", "", false},
    };
    for (const auto& c : cases) {
        tinydb_value value;
        ASSERT_TRUE(value.setVoid(c.type, c.stored)) << c.stored;
        EXPECT_EQ(matchCondition(c.op, c.type, c.valueText, value), c.expected)
            << "type " << c.type << ": " << c.stored << " " << c.op << " " << c.valueText;
        value.free(c.type);
    }
    // A default value has an empty identifier list: "!=" with a text holds, "=" does not, and a
    // null text fails even "!=".
    tinydb_value empty;
    EXPECT_TRUE(matchCondition("!=", TINYDB_IDLIST, "a", empty));
    EXPECT_FALSE(matchCondition("=", TINYDB_IDLIST, "a", empty));
    EXPECT_FALSE(matchCondition("!=", TINYDB_IDLIST, nullptr, empty));
}

TEST(EscapeUserData, EscapedTextMatchesOnlyItself)
{
    // The escaped text doubles the backslash and escapes the star, and it matches only the
    // original: a changed middle byte or an extra trailing byte fails.
    std::string text = "a*b\\c";
    tinydb_escape_user_data(text);
    EXPECT_EQ(text, "a\\*b\\\\c");
    EXPECT_TRUE(likeTest(text.c_str(), "a*b\\c", "LIKE"));
    EXPECT_FALSE(likeTest(text.c_str(), "axb\\c", "LIKE"));
    EXPECT_FALSE(likeTest(text.c_str(), "a*b\\cd", "LIKE"));

    // Keeping escapes: an escaped character is translated, an unescaped "*" stays.
    static const char* const upper[] = {"X", "Y"};
    // With X for backslash and Y for star, an unescaped star stays, "a\*b" gives "aYb", "x\\"
    // gives "xX", and the trailing backslash of "end\" is dropped.
    struct {
        const char* source;
        const char* expected;
    } kept[] = {{"a*b", "a*b"}, {"a\\*b", "aYb"}, {"x\\\\", "xX"}, {"end\\", "end"}, {"", ""}};
    for (const auto& c : kept) {
        std::string out;
        tinydbEscapeString(c.source, TINYDB_ESCAPE_CHARACTERS, upper, out, true);
        EXPECT_EQ(out, c.expected) << c.source;
    }
}

// A list with a STRING, an INT and an IDLIST column and two items.
class ListConditions : public ::testing::Test {
protected:
    // The columns are name, port and ids in that order, matching the value indices that addItem
    // fills.
    void SetUp() override
    {
        list = new TinydbList(nullptr, "hosts", "set", 0);
        list->columns.push_back(new ListHeaderItem("name", TINYDB_STRING, 0, 0));
        list->columns.push_back(new ListHeaderItem("port", TINYDB_INT, 0, 0));
        list->columns.push_back(new ListHeaderItem("ids", TINYDB_IDLIST, 0, 0));
        addItem("alpha", "1", "a,b");
        // An empty ids text leaves beta's third value unset, which gives an item with an empty
        // identifier list.
        addItem("beta", "2", "");
    }
    void TearDown() override
    {
        for (auto* item : items) {
            for (size_t c = 0; c < list->columns.size(); ++c)
                item->values[c].free(list->columns[c]->type);
            delete item;
        }
        delete list;
    }
    void addItem(const char* name, const char* port, const char* ids)
    {
        auto* item = new TinydbListItem(3);
        item->values[0].setVoid(TINYDB_STRING, name);
        item->values[1].setVoid(TINYDB_INT, port);
        if (*ids)
            item->values[2].setVoid(TINYDB_IDLIST, ids);
        items.push_back(item);
    }
    // Rows are column, value, operator, and each insertion must return 0.
    static tinydb_key* keys(std::initializer_list<std::array<const char*, 3>> conditions)
    {
        tinydb_key* list = nullptr;
        for (const auto& c : conditions)
            EXPECT_EQ(tinydb_key_set_string(&list, c[0], c[1], c[2], false), 0);
        return list;
    }

    TinydbList* list = nullptr;
    std::vector<TinydbListItem*> items;
};

// A lone unknown column matches neither item under AND or OR, yet next to NAME it does not stop
// alpha matching. Column names compare case-insensitively. $RowSource 0 matches both items and 3
// matches neither. "ids != a" holds for alpha through b and for beta's empty list.
TEST_F(ListConditions, KeyListsSkipUnknownColumnsAndKnowPseudoColumns)
{
    struct {
        std::initializer_list<std::array<const char*, 3>> conditions;
        int op;
        bool alpha, beta;
    } cases[] = {
        {{{"nothing", "x", "="}}, tinydb_search_query::AND, false, false},
        {{{"nothing", "x", "="}}, tinydb_search_query::OR, false, false},
        {{{"nothing", "x", "="}, {"NAME", "alpha", "="}}, tinydb_search_query::AND, true, false},
        {{{"name", "alpha", "="}, {"port", "2", "="}}, tinydb_search_query::AND, false, false},
        {{{"name", "alpha", "="}, {"port", "2", "="}}, tinydb_search_query::OR, true, true},
        {{{"$RowActive", "1", "="}}, tinydb_search_query::AND, true, true},
        {{{"$rowsource", "0", "="}}, tinydb_search_query::AND, true, true},
        {{{"$RowSource", "3", "="}}, tinydb_search_query::AND, false, false},
        {{{"ids", "a", "!="}}, tinydb_search_query::AND, true, true},
        {{{"ids", "B", "="}}, tinydb_search_query::AND, true, false},
        {{{"name", "*ta", "NOT LIKE"}}, tinydb_search_query::AND, true, false},
    };
    for (const auto& c : cases) {
        tinydb_key* k = keys(c.conditions);
        EXPECT_EQ(list->testKey(k, items[0], c.op), c.alpha) << k->column << " " << k->value;
        EXPECT_EQ(list->testKey(k, items[1], c.op), c.beta) << k->column << " " << k->value;
        tinydb_key_free(k);
    }
    // With no keys, the result is the operator's identity: true for AND and false for OR.
    EXPECT_TRUE(list->testKey(nullptr, items[0], tinydb_search_query::AND));
    EXPECT_FALSE(list->testKey(nullptr, items[0], tinydb_search_query::OR));
}

TEST_F(ListConditions, QueryTreesCombineKeysAndSubtrees)
{
    // (name = alpha OR port = 2) AND NOT(name LIKE b*)
    tinydb_key* alpha = keys({{"name", "alpha", "="}});
    tinydb_key* port2 = keys({{"port", "2", "="}});
    tinydb_key* notB = keys({{"name", "b*", "NOT LIKE"}});
    // The root's own key is the NOT LIKE, and its left child is an OR node testing alpha with a
    // right child testing port 2. Beta passes port 2 but fails the root key, and it passes once
    // root.keys is cleared.
    tinydb_search_query root;
    root.keys = notB;
    root.left = new tinydb_search_query;
    root.left->logicalOperator = tinydb_search_query::OR;
    root.left->keys = alpha;
    root.left->right = new tinydb_search_query;
    root.left->right->keys = port2;
    EXPECT_TRUE(list->testQuery(&root, items[0]));
    EXPECT_FALSE(list->testQuery(&root, items[1]));
    root.keys = nullptr;
    EXPECT_TRUE(list->testQuery(&root, items[1]));
    EXPECT_TRUE(list->testQuery(nullptr, items[1]));
    tinydb_key_free(alpha);
    tinydb_key_free(port2);
    tinydb_key_free(notB);
}

TEST(ProviderNarrowing, KeepsOnlyWhatTheProviderCanServe)
{
    // The entry serves column source with value ldap and id 5; the keys and expectations below
    // depend on this.
    TinydbProviderEntry entry{"source", "ldap", 5, nullptr, nullptr};
    tinydb_key* mine = nullptr;
    tinydb_key_set_string(&mine, "source", "LDAP", "=", false);
    tinydb_key* other = nullptr;
    tinydb_key_set_string(&other, "source", "local", "=", false);
    tinydb_key* rowSource = nullptr;
    tinydb_key_set_string(&rowSource, "$RowSource", "5", "=", false);
    tinydb_key* wrongSource = nullptr;
    tinydb_key_set_string(&wrongSource, "$RowSource", "6", "=", false);

    // OR of a fitting and a contradicting subtree keeps the fitting one only.
    tinydb_search_query orNode;
    orNode.logicalOperator = tinydb_search_query::OR;
    orNode.left = new tinydb_search_query;
    orNode.left->keys = other;
    orNode.right = new tinydb_search_query;
    orNode.right->keys = mine;
    tinydb_search_query* sub = nullptr;
    // The left child's "source = local" contradicts ldap and is dropped, while "source = LDAP"
    // fits case-insensitively, so the keyless OR root survives only through the right child.
    ASSERT_TRUE(provider_match_rec(&entry, &orNode, sub));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->left, nullptr);
    ASSERT_NE(sub->right, nullptr);
    EXPECT_EQ(sub->right->keys, mine); // shared, not copied
    tinydb_free_provider_subquery(sub);

    // AND with a contradicting subtree gives nothing; $RowSource decides in AND nodes.
    tinydb_search_query andNode;
    // "$RowSource = 5" fits id 5, so the AND node depends on its left child: other contradicts and
    // mine fits. "$RowSource = 6" rules the node out at its own keys.
    andNode.keys = rowSource;
    andNode.left = new tinydb_search_query;
    andNode.left->keys = other;
    EXPECT_FALSE(provider_match_rec(&entry, &andNode, sub));
    EXPECT_EQ(sub, nullptr);
    andNode.left->keys = mine;
    EXPECT_TRUE(provider_match_rec(&entry, &andNode, sub));
    tinydb_free_provider_subquery(sub);
    andNode.keys = wrongSource;
    EXPECT_FALSE(provider_match_rec(&entry, &andNode, sub));

    // Expects acceptance for mine with id -1 and rowSource with id 5, and rejection for a
    // different id, a contradicting value, or a $RowSource for another id.
    EXPECT_TRUE(provider_match(&entry, -1, mine));
    EXPECT_FALSE(provider_match(&entry, 4, mine));
    EXPECT_FALSE(provider_match(&entry, 5, other));
    EXPECT_TRUE(provider_match(&entry, 5, rowSource));
    EXPECT_FALSE(provider_match(&entry, -1, wrongSource));

    // The query nodes' key pointers are cleared before the loop frees each list, so no node keeps
    // a freed list.
    orNode.left->keys = orNode.right->keys = nullptr;
    andNode.left->keys = nullptr;
    for (auto* k : {mine, other, rowSource, wrongSource})
        tinydb_key_free(k);
}

} // namespace
