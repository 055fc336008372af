/*
 * Tests list and table searches against a plain in-memory model. A fixture builds a "hosts" list
 * of 48-byte records with a unique name, a number, a port, an id list and a group. Its helpers add
 * items and run keyed searches that return the row names. A seeded random run mixes adds,
 * modifies, removes, counts and windowed searches and checks each step against a brute-force
 * model. Other tests cover headers, limits and offsets, provider narrowing and codes, record
 * copies and counts, long passwords and one-row table searches. SetUp creates the database and
 * TearDown frees it, so no state carries between tests.
 */
#include "tinydb/result_set.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_reads.h"
#include "tinydb/tinydb_table.h"
#include "tinydb/tinydb_triggers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace zanto::tinydb;

namespace {

// The plain meaning of a list of hosts: a unique name, a number, a port, tags and a group.
struct ModelItem {
    uint32_t identity;
    std::string name;
    // Compared as decimal text by the model.
    uint32_t num;
    // Kept in host order here and converted with htons when added.
    uint16_t port;
    // Passed to the list as one comma-joined text; repeats are allowed.
    std::vector<std::string> tags;
    std::string group;
};

// Case-insensitive, matching how the list compares names, groups and tag ids in these rounds.
bool sameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Patterns used by the rounds: "prefix*" or an exact text, so the model stays obvious.
bool modelLike(const std::string& pattern, const std::string& text)
{
    // "prefix*" requires the text to start with the prefix, ignoring case, so "r*" matches "Red"
    // and "red"; a pattern without '*' means case-insensitive equality.
    if (!pattern.empty() && pattern.back() == '*')
        return text.size() >= pattern.size() - 1 && sameText(text.substr(0, pattern.size() - 1), pattern.substr(0, pattern.size() - 1));
    return sameText(pattern, text);
}

struct Condition {
    std::string column, op, value;
};

bool modelMatches(const ModelItem& item, const Condition& c)
{
    // Both LIKE forms contain "LIKE"; only "!=" and "NOT LIKE" negate.
    const bool like = c.op.find("LIKE") != std::string::npos;
    const bool negated = c.op == "!=" || c.op == "NOT LIKE";
    bool matched = false;
    if (c.column == "name")
        matched = like ? modelLike(c.value, item.name) : sameText(c.value, item.name);
    else if (c.column == "group")
        matched = like ? modelLike(c.value, item.group) : sameText(c.value, item.group);
    else if (c.column == "num")
        matched = like ? modelLike(c.value, std::to_string(item.num)) : std::to_string(item.num) == c.value;
    else if (c.column == "port")
        matched = like ? modelLike(c.value, std::to_string(item.port)) : std::to_string(item.port) == c.value;
    else if (c.column == "tags") {
        // any id equal for "=", any id different for "!="; an empty list holds only "!="
        if (item.tags.empty())
            return c.op == "!=";
        for (const auto& tag : item.tags)
            if (c.op == "!=" ? !sameText(tag, c.value) : sameText(tag, c.value))
                return true;
        return false;
    }
    return negated ? !matched : matched;
}

class ListSearch : public ::testing::Test {
protected:
    // The record is 48 bytes: name at 0 (16 bytes), num at 16, port at 20, the tags pointer at 24
    // and group at 32. The UNIQUE name makes a second name in any letter case fail with
    // TINYDB_ERR_DUPLICATE_KEY.
    void SetUp() override
    {
        database = tinydb_database_new();
        tinydb_init(nullptr, database);
        ASSERT_EQ(database->createList("hosts", "main", 48, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "name", TINYDB_STRING, 0, 16, TINYDB_TAG_UNIQUE, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "num", TINYDB_INT, 16, 4, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "port", TINYDB_PORT, 20, 2, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "tags", TINYDB_IDLIST, 24, 8, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "group", TINYDB_STRING, 32, 8, TINYDB_TAG_END), 0);
        list = static_cast<TinydbList*>(database->findList("hosts"));
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override { tinydb_free_database(); }

    // `identity` may be null. The port is stored in network order and the tags go in as comma
    // text.
    int add(const ModelItem& item, uint32_t* identity)
    {
        tinydb_var* vars = nullptr;
        tinydb_var_set_string(&vars, "name", item.name.c_str());
        tinydb_var_set_int(&vars, "num", item.num);
        tinydb_var_set_port(&vars, "port", htons(item.port));
        std::string tags;
        for (const auto& tag : item.tags)
            tags += (tags.empty() ? "" : ",") + tag;
        tinydb_var_set_void(&vars, "tags", tags.c_str());
        tinydb_var_set_string(&vars, "group", item.group.c_str());
        const int code = list->add(vars, identity, nullptr);
        tinydb_var_free(vars);
        return code;
    }

    // Names of the rows, with the search's code.
    int search(const std::vector<Condition>& conditions, uint64_t limit, uint64_t offset, bool orderByName,
               std::vector<std::string>& names, const tinydb_control* controls = nullptr)
    {
        // Every condition becomes a key under the list's AND semantics. Ordering is by name,
        // direction 1. Cell 0 is the name, because without a selection the headers follow the
        // declared columns.
        tinydb_key* keys = nullptr;
        for (const auto& c : conditions)
            EXPECT_EQ(tinydb_key_set_string(&keys, c.column.c_str(), c.value.c_str(), c.op.c_str(), false), 0);
        tinydb_column* order = nullptr;
        if (orderByName)
            tinydb_column_add(&order, "name", 1);
        tinydb_result* result = database->createQueryResult(4);
        const int code = list->search(result, keys, nullptr, controls, limit, offset, order);
        names.clear();
        for (const tinydb_result_row* row = result->firstRow; row; row = row->next)
            names.push_back(row->cells()[0].getString());
        database->freeQueryResult(result);
        tinydb_key_free(keys);
        tinydb_column_free(order);
        return code;
    }

    TinydbDatabase* database = nullptr;
    TinydbList* list = nullptr;
};

// Random adds, modifies, removes, counts and searches compared with the model after each step.
TEST_F(ListSearch, AgreesWithABruteForceModel)
{
    // A fixed seed makes every run repeat the same steps.
    std::mt19937 rng(7);
    auto pick = [&](std::initializer_list<const char*> options) {
        return std::string(options.begin()[rng() % options.size()]);
    };
    std::vector<ModelItem> model;
    for (int step = 0; step < 3000; ++step) {
        // Actions 0–2 add, 3 modifies by num, 4 removes by group and num, 10–11 modify or remove
        // by name, and 5–9 search.
        const int action = static_cast<int>(rng() % 12);
        if (action < 3) {
            ModelItem item{0, pick({"alpha", "beta", "gamma", "delta", "eps"}) + std::to_string(rng() % 12),
                           static_cast<uint32_t>(rng() % 5), static_cast<uint16_t>(8000 + rng() % 3),
                           {}, pick({"red", "green", "Red"})};
            for (unsigned n = rng() % 3; n > 0; --n)
                item.tags.push_back(pick({"a", "b", "C"}));
            if (rng() % 4 == 0) // the same name in other letter case
                for (auto& ch : item.name)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            // A name already in the model under any letter case must be refused.
            const bool duplicate = std::any_of(model.begin(), model.end(),
                                               [&](const ModelItem& m) { return sameText(m.name, item.name); });
            uint32_t identity = 0;
            const int code = add(item, &identity);
            ASSERT_EQ(code, duplicate ? TINYDB_ERR_DUPLICATE_KEY : TINYDB_OK) << item.name;
            if (!duplicate)
                model.push_back(item);
        } else if (action == 3) {
            // modify num and group of the items of one number
            const std::string num = std::to_string(rng() % 5);
            const uint32_t newNum = rng() % 5;
            tinydb_key* keys = nullptr;
            tinydb_key_set_string(&keys, "num", num.c_str(), "=", false);
            tinydb_var* vars = nullptr;
            tinydb_var_set_int(&vars, "num", newNum);
            list->modify(keys, vars, nullptr);
            tinydb_var_free(vars);
            tinydb_key_free(keys);
            for (auto& m : model)
                if (std::to_string(m.num) == num)
                    m.num = newNum;
        } else if (action == 4) {
            const std::string group = pick({"red", "green"});
            tinydb_key* keys = nullptr;
            tinydb_key_set_string(&keys, "group", group.c_str(), "=", false);
            tinydb_key_set_string(&keys, "num", std::to_string(rng() % 5).c_str(), "=", false);
            // The num key sits second, as keys are appended in call order.
            const std::string num = keys->next->value;
            list->remove(keys, nullptr);
            tinydb_key_free(keys);
            std::erase_if(model, [&](const ModelItem& m) { return sameText(m.group, group) && std::to_string(m.num) == num; });
        } else if (action == 10 || action == 11) {
            // modify or remove by the unique name in any letter case, at times with a second
            // key; a modify may rename (203 when another item holds the new name)
            std::string target = model.empty() || rng() % 4 == 0 ? "gamma11" : model[rng() % model.size()].name;
            for (auto& ch : target)
                if (rng() % 2)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            tinydb_key* keys = nullptr;
            std::string group;
            if (rng() % 3 == 0) {
                group = pick({"red", "green"});
                tinydb_key_set_string(&keys, "group", group.c_str(), "=", false);
            }
            tinydb_key_set_string(&keys, "name", target.c_str(), "=", false);
            // The model's match: same name ignoring case and, when a group key is set, the same
            // group.
            const auto hit = std::find_if(model.begin(), model.end(), [&](const ModelItem& m) {
                return sameText(m.name, target) && (group.empty() || sameText(m.group, group));
            });
            // The timestamp must grow by exactly one when an item changed, and stay put otherwise.
            const uint32_t before = list->timestamp;
            if (action == 10) {
                const std::string newName = pick({"alpha", "beta", "gamma"}) + std::to_string(rng() % 12);
                const uint32_t newNum = rng() % 5;
                tinydb_var* vars = nullptr;
                tinydb_var_set_int(&vars, "num", newNum);
                if (rng() % 2)
                    tinydb_var_set_string(&vars, "name", newName.c_str());
                // num is set first, so a second var means the name was set too.
                const bool renamed = vars->next != nullptr;
                // Renaming to a name held by another item clashes; renaming an item to its own
                // name in other letter case does not, because the hit itself is excluded.
                const bool clash = hit != model.end() && renamed &&
                                   std::any_of(model.begin(), model.end(), [&](const ModelItem& m) {
                                       return &m != &*hit && sameText(m.name, newName);
                                   });
                // A modify matching nothing still returns TINYDB_OK.
                ASSERT_EQ(list->modify(keys, vars, nullptr), clash ? TINYDB_ERR_DUPLICATE_KEY : TINYDB_OK)
                    << "step " << step << " " << target << " to " << newName;
                tinydb_var_free(vars);
                if (hit != model.end() && !clash) {
                    hit->num = newNum;
                    if (renamed)
                        hit->name = newName;
                }
                ASSERT_EQ(list->timestamp, before + (hit != model.end() && !clash ? 1u : 0u)) << "step " << step;
            } else {
                ASSERT_EQ(list->remove(keys, nullptr), TINYDB_OK);
                ASSERT_EQ(list->timestamp, before + (hit != model.end() ? 1u : 0u)) << "step " << step;
                if (hit != model.end())
                    model.erase(hit);
            }
            tinydb_key_free(keys);
        } else {
            std::vector<Condition> conditions;
            // One or two conditions, combined by AND both in the model (`all_of`) and in the list.
            for (unsigned n = 1 + rng() % 2; n > 0; --n) {
                const std::string column = pick({"name", "num", "port", "tags", "group"});
                std::string op = pick({"=", "!=", "LIKE", "NOT LIKE"});
                std::string value;
                if (column == "name")
                    value = model.empty() || rng() % 3 == 0 ? "beta3" : model[rng() % model.size()].name;
                else if (column == "num")
                    value = std::to_string(rng() % 5);
                else if (column == "port")
                    value = std::to_string(8000 + rng() % 3);
                else if (column == "tags") {
                    // Tags take only "=" and "!=", and "B" checks that tag ids are compared
                    // regardless of case.
                    value = pick({"a", "B", "c"});
                    op = pick({"=", "!="});
                } else
                    value = pick({"red", "GREEN", "r*"});
                // Half of the LIKE conditions without '*' become prefixes. Example: "beta3" cut to
                // 1 + rng % 5 characters gives e.g. "bet*".
                if (op.find("LIKE") != std::string::npos && value.find('*') == std::string::npos && rng() % 2)
                    value = value.substr(0, 1 + rng() % value.size()) + "*";
                conditions.push_back({column, op, value});
            }
            std::vector<std::string> expected;
            for (const auto& m : model)
                if (std::all_of(conditions.begin(), conditions.end(), [&](const Condition& c) { return modelMatches(m, c); }))
                    expected.push_back(m.name);
            // A count with the same keys must equal the model's match count.
            const uint64_t count = [&] {
                tinydb_key* keys = nullptr;
                for (const auto& c : conditions)
                    tinydb_key_set_string(&keys, c.column.c_str(), c.value.c_str(), c.op.c_str(), false);
                const uint64_t n = list->getItemCount(keys);
                tinydb_key_free(keys);
                return n;
            }();
            ASSERT_EQ(count, expected.size()) << "step " << step << " first " << conditions[0].column << " "
                                              << conditions[0].op << " " << conditions[0].value;
            const bool ordered = rng() % 2;
            // Sorted case-insensitively, to match ascending order by name.
            if (ordered)
                std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
                    return strcasecmp(a.c_str(), b.c_str()) < 0;
                });
            // Limit 0 (no limit) comes a third of the time, and rng() % 6 can also give 0; the
            // offset runs from 0 to 3.
            const uint64_t limit = rng() % 3 == 0 ? 0 : rng() % 6;
            const uint64_t offset = rng() % 4;
            std::vector<std::string> window;
            // The expected window: start at the offset and take at most `limit` names when a limit
            // is set.
            for (size_t i = offset; i < expected.size() && (limit == 0 || window.size() < limit); ++i)
                window.push_back(expected[i]);
            std::vector<std::string> got;
            ASSERT_EQ(search(conditions, limit, offset, ordered, got), 0);
            ASSERT_EQ(got, window) << "step " << step << " first " << conditions[0].column << " "
                                   << conditions[0].op << " " << conditions[0].value;
        }
    }
    // Checks that the run built a model worth comparing against.
    EXPECT_GT(model.size(), 10u);
}

TEST_F(ListSearch, ColumnsLimitsAndOffsets)
{
    // host0 to host4 with num 4 down to 0.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(add({0, std::string("host") + std::to_string(i), static_cast<uint32_t>(4 - i), 80, {}, "g"}, nullptr), 0);
    std::vector<std::string> rows;
    // With no order, rows come in insertion order: offset 1 and limit 2 give host1 and host2.
    ASSERT_EQ(search({}, 2, 1, false, rows), 0);
    EXPECT_EQ(rows, (std::vector<std::string>{"host1", "host2"}));

    // ordered by num descending: all collected, ordered, then trimmed
    tinydb_column* order = nullptr;
    // Direction -1 is descending. The nums 4..0 sort to 4,3,2,1,0, and offset 1 with limit 2 keeps
    // 3 and 2; cell 1 is num.
    tinydb_column_add(&order, "num", -1);
    tinydb_result* result = database->createQueryResult(4);
    ASSERT_EQ(list->search(result, static_cast<const tinydb_key*>(nullptr), nullptr, nullptr, 2, 1, order), 0);
    std::vector<uint32_t> nums;
    for (const tinydb_result_row* row = result->firstRow; row; row = row->next)
        nums.push_back(row->cells()[1].intValue);
    EXPECT_EQ(nums, (std::vector<uint32_t>{3, 2}));
    database->freeQueryResult(result);
    tinydb_column_free(order);

    // a selection of unknown names gives rows without cells; "ProviderID" 5 skips own items
    tinydb_column* unknown = nullptr;
    tinydb_column_add(&unknown, "nothing", 0);
    result = database->createQueryResult(4);
    ASSERT_EQ(list->search(result, static_cast<const tinydb_key*>(nullptr), unknown, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(result->columnCount, 0);
    EXPECT_EQ(result->rowCount, 5);
    database->freeQueryResult(result);
    tinydb_column_free(unknown);
    tinydb_control* controls = nullptr;
    // Id 5 matches no provider, and own items are skipped because it is neither -1 nor 0.
    tinydb_control_add(&controls, "ProviderID", "5");
    ASSERT_EQ(search({}, 0, 0, false, rows, controls), 0);
    EXPECT_TRUE(rows.empty());
    tinydb_control_free(controls);
}

// A provider of the test's own: a fixed set of rows, with the flags and code it is given.
class FixedProvider : public TinydbProvider {
public:
    // Writes succeed without effect.
    int add(tinydb_var*, const tinydb_control*) override { return 0; }
    int remove(const tinydb_key*, const tinydb_control*) override { return 0; }
    int modify(const tinydb_key*, tinydb_var*, const tinydb_control*) override { return 0; }
    int search(tinydb_result* result, const tinydb_search_query* query, const tinydb_control*, uint64_t& offset,
               uint64_t limit, const tinydb_column*, bool& sorted, bool& trimmed) override
    {
        // `calls` counts searches; `sawKeys` records whether the query reached the provider with
        // keys.
        ++calls;
        sawKeys = query && query->keys;
        // Always reports sorted; trimming is reported exactly as `trim` is set.
        sorted = true;
        trimmed = trim;
        if (code != 0)
            return code;
        for (uint32_t i = 0; i < rows; ++i) {
            // With trimming, leading rows use up the shared offset, and rows stop once the index
            // reaches the limit.
            if (trim && offset > 0) {
                --offset;
                continue;
            }
            if (trim && i >= limit)
                break;
            // The source is 7, the id the provider is attached with.
            result->addRow(tinydb_result_row_new(result, TINYDB_ROW_SOURCE, 7, TINYDB_ROW_END));
            result->addString((std::string("dir") + std::to_string(i)).c_str());
        }
        return 0;
    }
    int code = 0;
    uint32_t rows = 2;
    bool trim = true;
    int calls = 0;
    bool sawKeys = false;
};

TEST_F(ListSearch, ProvidersNarrowedAndTheirCodes)
{
    ASSERT_EQ(add({0, "own", 1, 80, {}, "local"}, nullptr), 0);
    FixedProvider provider;
    // Attached on column "group" with value "ldap" and id 7.
    ASSERT_TRUE(list->attachProvider("group", "ldap", 7, &provider));
    std::vector<std::string> rows;

    // a key that contradicts the provider's column value keeps it out
    ASSERT_EQ(search({{"group", "=", "local"}}, 0, 0, false, rows), 0);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(provider.calls, 0);
    // The own row's "local" fails the key, so the provider's two rows are the result, and the
    // provider receives the keys.
    ASSERT_EQ(search({{"group", "=", "ldap"}}, 0, 0, false, rows), 0);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(provider.sawKeys);

    // rows that the provider did not trim, without an order: 102
    provider.trim = false;
    EXPECT_EQ(search({}, 0, 0, false, rows), TINYDB_ERR_SYSTEM);
    EXPECT_EQ(search({}, 0, 0, true, rows), 0);
    EXPECT_EQ(rows.size(), 3u);

    // 800 only when nothing was found or "ForceLDAP" is present
    provider.code = TINYDB_ERR_LDAP_UNAVAILABLE;
    // With the own row found, unavailability is tolerated. With group = ldap nothing is found, so
    // the code comes back, as it does whenever "ForceLDAP" is present.
    EXPECT_EQ(search({}, 0, 0, false, rows), 0);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(search({{"group", "=", "ldap"}}, 0, 0, false, rows), TINYDB_ERR_LDAP_UNAVAILABLE);
    tinydb_control* force = nullptr;
    tinydb_control_add(&force, "ForceLDAP", "");
    EXPECT_EQ(search({}, 0, 0, false, rows, force), TINYDB_ERR_LDAP_UNAVAILABLE);
    tinydb_control_free(force);
}

TEST_F(ListSearch, RecordsCopiesAndCounts)
{
    // The name is cut to 15 characters plus the NUL in its 16-byte field.
    ASSERT_EQ(add({0, "a-very-long-host-name", 7, 443, {"x", "y"}, "grp"}, nullptr), 0);
    ASSERT_EQ(add({0, "b", 8, 80, {}, "grp"}, nullptr), 0);
    void* items = nullptr;
    int count = -1;
    // Records are laid out back to back, 48 bytes each.
    ASSERT_EQ(tinydb_get_item("hosts", nullptr, nullptr, 0, &items, &count), 0);
    ASSERT_EQ(count, 2);
    const auto* record = static_cast<const unsigned char*>(items);
    EXPECT_STREQ(reinterpret_cast<const char*>(record), "a-very-long-hos"); // 15 and the NUL
    uint32_t num = 0;
    std::memcpy(&num, record + 16, 4);
    EXPECT_EQ(num, 7u);
    uint16_t port = 0;
    std::memcpy(&port, record + 20, 2);
    // The port comes back in network order.
    EXPECT_EQ(ntohs(port), 443);
    var_idlist* tags = nullptr;
    // The tags field holds a pointer to an id list.
    std::memcpy(&tags, record + 24, sizeof tags);
    EXPECT_EQ(tinydb_idlist_count(tags), 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 48 + 32), "grp");
    tinydb_free_item(items); // the id lists go with it (ASan reports a leak otherwise)

    tinydb_key* none = nullptr;
    tinydb_key_set_string(&none, "name", "zzz", "=", false);
    // No match gives a null buffer and a count of 0.
    ASSERT_EQ(tinydb_get_item("hosts", none, nullptr, 0, &items, &count), 0);
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(count, 0);
    tinydb_key_free(none);

    // One byte short of two records, so only one record is copied; its id list then belongs to the
    // caller.
    unsigned char buffer[48 * 2 - 1];
    ASSERT_EQ(tinydb_copy_item("hosts", nullptr, nullptr, 0, buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(count, 1);
    std::memcpy(&tags, buffer + 24, sizeof tags);
    tinydb_idlist_free(tags); // the caller's

    int small = -1;
    // A null out pointer still succeeds, and a table is not found as a list.
    EXPECT_EQ(tinydb_item_count("hosts", nullptr, &small), 0);
    EXPECT_EQ(small, 2);
    EXPECT_EQ(tinydb_item_count("hosts", nullptr, nullptr), 0);
    ASSERT_EQ(database->createTable("settings", "main", TINYDB_TAG_END), 0);
    EXPECT_EQ(tinydb_item_count("settings", nullptr, &small), TINYDB_ERR_TABLE_NOT_FOUND);
    EXPECT_EQ(tinydb_get_item("nothing", nullptr, nullptr, 0, &items, &count), TINYDB_ERR_TABLE_NOT_FOUND);
}

TEST_F(ListSearch, PlainPasswordsAreNotCutAt127)
{
    // A 300-byte record, with a 200-byte and an 8-byte password field.
    ASSERT_EQ(database->createList("secrets", "main", 300, TINYDB_TAG_END), 0);
    ASSERT_EQ(database->createListVariable("secrets", "pwd", TINYDB_PWD, 0, 200, TINYDB_TAG_END), 0);
    ASSERT_EQ(database->createListVariable("secrets", "short", TINYDB_PWD, 200, 8, TINYDB_TAG_END), 0);
    auto* secrets = static_cast<TinydbList*>(database->findList("secrets"));
    const std::string plain(150, 'p');
    tinydb_var* vars = nullptr;
    // A value given with the "NUL:" prefix reads back as the text after it: 150 characters whole,
    // while 9 characters do not fit in 8 bytes.
    tinydb_var_set_pwd(&vars, "pwd", ("NUL:" + plain).c_str());
    tinydb_var_set_pwd(&vars, "short", "NUL:123456789");
    ASSERT_EQ(secrets->add(vars, nullptr, nullptr), 0);
    tinydb_var_free(vars);
    void* items = nullptr;
    int count = 0;
    ASSERT_EQ(tinydb_get_item("secrets", nullptr, nullptr, 0, &items, &count), 0);
    ASSERT_EQ(count, 1);
    const char* record = static_cast<const char*>(items);
    EXPECT_EQ(std::string(record), plain);
    EXPECT_STREQ(record + 200, ""); // does not fit: empty, never cut
    tinydb_free_item(items);
    // The raw read returns the stored form, which differs from the plain text.
    ASSERT_EQ(tinydb_get_raw_item("secrets", nullptr, nullptr, 0, &items, &count), 0);
    EXPECT_NE(std::string(static_cast<const char*>(items)), plain); // the stored form
    tinydb_free_item(items);
}

int readHookCalls = 0;
// Counts its calls and adds 1000 when called with change 0.
int readHook(const char*, const char*, int, const tinydb_value*, tinydb_value* value, int change)
{
    ++readHookCalls;
    if (change == 0)
        value->intValue += 1000;
    return 0;
}

TEST_F(ListSearch, TableSearchGivesOneRow)
{
    // Static, so the bound storage stays valid for as long as the table may read it.
    static char bound[16] = "from-host";
    ASSERT_EQ(database->createTable("settings", "main", TINYDB_TAG_END), 0);
    // "stored" is the kept value, but the bound storage overrides it, so "from-host" is expected.
    ASSERT_EQ(database->createTableVariable("settings", "title", TINYDB_STRING, TINYDB_TAG_VALUE, "stored",
                                            TINYDB_TAG_STORAGE, bound, TINYDB_TAG_END), 0);
    // The hook turns the kept 5 into 1005 and is called once.
    ASSERT_EQ(database->createTableVariable("settings", "level", TINYDB_INT, TINYDB_TAG_VALUE, "5", TINYDB_TAG_HOOK,
                                            readHook, TINYDB_TAG_END), 0);
    tinydb_result* result = nullptr;
    ASSERT_EQ(tinydb_search_item("settings", &result, static_cast<const tinydb_key*>(nullptr), nullptr, nullptr, 1), 0);
    ASSERT_EQ(result->rowCount, 1);
    EXPECT_STREQ(result->firstRow->cells()[0].getString(), "from-host");
    EXPECT_EQ(result->firstRow->cells()[1].intValue, 1005u);
    EXPECT_EQ(readHookCalls, 1);
    tinydb_result_free(result);

    TinydbUnit* table = database->findTable("settings");
    result = database->createQueryResult(2);
    // Offset 1 gives both headers but no row.
    ASSERT_EQ(table->search(result, static_cast<const tinydb_key*>(nullptr), nullptr, nullptr, 0, 1, nullptr), 0);
    EXPECT_EQ(result->columnCount, 2);
    EXPECT_EQ(result->rowCount, 0);
    database->freeQueryResult(result);

    tinydb_key* keys = nullptr;
    tinydb_key_set_string(&keys, "level", "5", "=", false);
    // Keys on a table are refused with TINYDB_ERR_ILLEGAL, and no result is handed out.
    EXPECT_EQ(tinydb_search_item("settings", &result, keys, nullptr, nullptr, 0), TINYDB_ERR_ILLEGAL);
    EXPECT_EQ(result, nullptr);
    tinydb_key_free(keys);
    EXPECT_EQ(tinydb_search_item("nothing", &result, static_cast<const tinydb_key*>(nullptr), nullptr, nullptr, 0),
              TINYDB_ERR_TABLE_NOT_FOUND);
}

} // namespace
