// Changes of tables and lists: modify, add, remove, against the flags, hooks, limits and
// identity numbers, and random rounds against a plain model of the list.
#include "units_test_fixture.h"

#include "tinydb/tinydb_changes.h"

#include <algorithm>
#include <random>

using namespace zanto::tinydb;
using namespace zt::test::units;

namespace {

// Shared by both recording hooks and cleared in SetUp, so each test sees only its own calls, in
// order.
std::vector<std::string> hookCalls;

int recordColumnHook(const char*, const char* column, int type, const tinydb_value* oldValue, tinydb_value* value,
                     int change)
{
    // Records "column:old>new/change", with "-" for a null value, e.g. "k:a>b/1".
    hookCalls.push_back(std::string(column) + ":" + (oldValue ? valueText(type, *oldValue) : "-") + ">" +
                        (value ? valueText(type, *value) : "-") + "/" + std::to_string(change));
    return 0;
}

int recordItemHook(const char* unit, const tinydb_value* oldValues, const tinydb_value* newValues, int count)
{
    // Records "item unit old new count", with "-" for a null array.
    hookCalls.push_back(std::string("item ") + unit + " " + (oldValues ? "old" : "-") + " " +
                        (newValues ? "new" : "-") + " " + std::to_string(count));
    return 0;
}

class ListChangesTest : public UnitsTest {
protected:
    void SetUp() override
    {
        UnitsTest::SetUp();
        hookCalls.clear();
        notifications = 0;
        // Users: identity id, unique name (size-limited to 8 bytes), quiet seen, plain group.
        ASSERT_EQ(database->createList("Users", "", 0, 10, countNotification, 0), TINYDB_OK);
        ASSERT_EQ(database->createListVariable("Users", "id", TINYDB_INT, 0, 4, 65, 0), TINYDB_OK);
        ASSERT_EQ(database->createListVariable("Users", "name", TINYDB_STRING, 4, 8, 60, 66, 0), TINYDB_OK);
        ASSERT_EQ(database->createListVariable("Users", "seen", TINYDB_INT, 0, 0, 63, 0), TINYDB_OK);
        ASSERT_EQ(database->createListVariable("Users", "group", TINYDB_STRING, 0, 0, 1, "staff", 0), TINYDB_OK);
        ASSERT_EQ(database->createListVariable("Users", "addr", TINYDB_IPADDR, 0, 0, 0), TINYDB_OK);
        users = list("Users");
    }

    // Sets only name and, if given, group; everything else comes from the column defaults and
    // identity drawing.
    int addUser(const char* name, const char* group = nullptr)
    {
        Vars vars;
        vars.text("name", name);
        if (group)
            vars.text("group", group);
        return users->add(vars.list, nullptr);
    }

    TinydbList* users = nullptr;
};

} // namespace

TEST_F(ListChangesTest, AddsTakeDefaultsIdentitiesAndUniqueNames)
{
    uint32_t identity = 0;
    Vars first;
    first.text("name", "ann");
    ASSERT_EQ(users->add(first.list, &identity, nullptr), TINYDB_OK);
    // The counter starts at 0, so the first add draws 1.
    EXPECT_EQ(identity, 1u);
    EXPECT_EQ(addUser("bob", "admin"), TINYDB_OK);
    EXPECT_EQ(addUser("ANN"), TINYDB_ERR_DUPLICATE_KEY); // texts ignore case
    // "toolongname" needs 12 bytes against a limit of 8.
    EXPECT_EQ(addUser("toolongname"), TINYDB_ERR_STRING_SIZE_LIMIT);
    EXPECT_EQ(addUser("1234567"), TINYDB_OK); // 7 characters and the NUL fit 8 bytes
    Vars badAddress;
    badAddress.text("name", "dan").text("addr", "10.0.0.01");
    // The address is refused while the vars are applied, before the write lock, yet its identity
    // number was already drawn.
    EXPECT_EQ(users->add(badAddress.list, nullptr), TINYDB_ERR_WRONG_REQUEST);
    // Refused adds consumed identities 3, 4 and 6.
    EXPECT_EQ(listRows(*users),
              (std::vector<std::string>{"1|1|ann|0|staff|0.0.0.0", "2|2|bob|0|admin|0.0.0.0", "5|5|1234567|0|staff|0.0.0.0"}));
    EXPECT_EQ(users->timestamp, 4u);
    // One notification per successful add; the three refused adds send none.
    EXPECT_EQ(notifications, 3);
}

TEST_F(ListChangesTest, ItemLimitAndListsWithoutUniqueColumns)
{
    ASSERT_EQ(database->createList("Log", "", 0, 11, 3, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("Log", "line", TINYDB_STRING, 0, 0, 0), TINYDB_OK);
    Vars same;
    same.text("line", "same");
    // A list without a unique column accepts identical items, until the item limit refuses the
    // fourth add.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list("Log")->add(same.list, nullptr), TINYDB_OK) << i; // no unique column: any number
    EXPECT_EQ(list("Log")->add(same.list, nullptr), TINYDB_ERR_SIZE_LIMIT);
    EXPECT_EQ(list("Log")->itemCount, 3u);
}

TEST_F(ListChangesTest, ModifyCodesCountsAndIdentities)
{
    ASSERT_EQ(addUser("ann"), TINYDB_OK);
    ASSERT_EQ(addUser("bob"), TINYDB_OK);
    ASSERT_EQ(addUser("cat"), TINYDB_OK);
    const uint32_t start = users->timestamp;
    struct Case {
        const char* what;
        const char* keyColumn;
        const char* keyValue;
        const char* column;
        const char* value;
        int code;
        uint32_t timestampStep;
    };
    // The cases run in order on the same list, so each one sees the results of those before it.
    // "no match" and "quiet column alone" leave the timestamp alone. Null keys in "all groups"
    // match all three items but still count one step.
    const Case cases[] = {
        {"no match", "name", "zed", "group", "x", TINYDB_OK, 0},
        {"quiet column alone", "name", "ann", "seen", "7", TINYDB_OK, 0},
        {"duplicate name", "name", "bob", "name", "ANN", TINYDB_ERR_DUPLICATE_KEY, 0},
        {"too long", "name", "bob", "name", "waytoolong", TINYDB_ERR_STRING_SIZE_LIMIT, 0},
        {"refused address", "name", "bob", "addr", "1.2.3.004", TINYDB_ERR_WRONG_REQUEST, 0},
        {"rename", "name", "bob", "name", "bea", TINYDB_OK, 1},
        {"same name again (own item)", "name", "bea", "name", "BEA", TINYDB_OK, 1},
        {"all groups", nullptr, nullptr, "group", "all", TINYDB_OK, 1},
        {"identity raised", "name", "cat", "id", "40", TINYDB_OK, 1},
    };
    uint32_t expected = start;
    for (const Case& c : cases) {
        Keys keys;
        if (c.keyColumn)
            keys.where(c.keyColumn, c.keyValue);
        Vars vars;
        vars.text(c.column, c.value);
        EXPECT_EQ(users->modify(keys.list, vars.list, nullptr), c.code) << c.what;
        expected += c.timestampStep;
        EXPECT_EQ(users->timestamp, expected) << c.what;
    }
    EXPECT_EQ(listRows(*users), (std::vector<std::string>{"1|1|ann|7|all|0.0.0.0", "2|2|BEA|0|all|0.0.0.0",
                                                          "3|40|cat|0|all|0.0.0.0"}));
    // Setting cat's id to 40 raised the counter through `raiseCounter`.
    EXPECT_EQ(users->identityCounter.load(), 40u);
    uint32_t identity = 0;
    Vars next;
    next.text("name", "dan");
    ASSERT_EQ(users->add(next.list, &identity, nullptr), TINYDB_OK);
    EXPECT_EQ(identity, 41u);
}

TEST_F(ListChangesTest, PartialModifyStillCountsWhatItChanged)
{
    ASSERT_EQ(addUser("ann"), TINYDB_OK);
    ASSERT_EQ(addUser("bob"), TINYDB_OK);
    ASSERT_EQ(addUser("cat"), TINYDB_OK);
    const uint32_t start = users->timestamp;
    const int before = notifications;
    // Every item is renamed to "x": the first succeeds, the second collides with it.
    Vars vars;
    vars.text("name", "x");
    // Null keys match every item. Ann becomes "x", then bob's rename collides with it and the loop
    // breaks, so cat is never reached.
    EXPECT_EQ(users->modify(nullptr, vars.list, nullptr), TINYDB_ERR_DUPLICATE_KEY);
    EXPECT_EQ(listRows(*users)[0], "1|1|x|0|staff|0.0.0.0");
    EXPECT_EQ(listRows(*users)[1], "2|2|bob|0|staff|0.0.0.0");
    // The one completed change still counts once, even though the call returns an error.
    EXPECT_EQ(users->timestamp, start + 1);
    EXPECT_EQ(notifications, before + 1);
    // The index follows: "ann" is free again, "x" is taken.
    EXPECT_EQ(addUser("ann"), TINYDB_OK);
    EXPECT_EQ(addUser("X"), TINYDB_ERR_DUPLICATE_KEY);
}

TEST_F(ListChangesTest, HooksSeeOldAndNewValues)
{
    // The list has one column, so every item hook reports a count of 1.
    ASSERT_EQ(database->createList("H", "", 0, 13, recordItemHook, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("H", "k", TINYDB_STRING, 0, 0, 2, recordColumnHook, 0), TINYDB_OK);
    Vars add, change;
    add.text("k", "a");
    change.text("k", "b");
    ASSERT_EQ(list("H")->add(add.list, nullptr), TINYDB_OK);
    ASSERT_EQ(list("H")->modify(nullptr, change.list, nullptr), TINYDB_OK);
    ASSERT_EQ(list("H")->remove(nullptr, nullptr), TINYDB_OK);
    // For add, modify and remove alike, the column hook runs before the item hook. The old side is
    // null on add, and the new side is null on remove.
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"k:->a/1", "item H - new 1", "k:a>b/1", "item H old new 1",
                                                   "k:b>-/1", "item H old - 1"}));
}

TEST_F(ListChangesTest, RemoveAndTableOnlyCodes)
{
    ASSERT_EQ(addUser("ann"), TINYDB_OK);
    ASSERT_EQ(addUser("bob"), TINYDB_OK);
    const uint32_t start = users->timestamp;
    Keys none, bob;
    none.where("name", "zed");
    // Both the column name and the key value match regardless of case.
    bob.where("NAME", "BOB");
    EXPECT_EQ(users->remove(none.list, nullptr), TINYDB_OK);
    EXPECT_EQ(users->timestamp, start);
    EXPECT_EQ(users->remove(bob.list, nullptr), TINYDB_OK);
    EXPECT_EQ(users->timestamp, start + 1);
    EXPECT_EQ(users->itemCount, 1u);
    EXPECT_EQ(addUser("bob"), TINYDB_OK); // the index forgot the removed item

    ASSERT_EQ(database->createTable("T", "", 0), TINYDB_OK);
    Vars vars;
    vars.text("v", "1");
    // A table refuses all three list operations with `TINYDB_ERR_ILLEGAL` when called on the
    // object.
    EXPECT_EQ(table("T")->remove(nullptr, nullptr), TINYDB_ERR_ILLEGAL);
    EXPECT_EQ(table("T")->add(vars.list, nullptr), TINYDB_ERR_ILLEGAL);
    EXPECT_EQ(table("T")->modify(bob.list, vars.list, nullptr), TINYDB_ERR_ILLEGAL);
}

// The C entry points find the unit by name (any case) and answer what its operation answers.
TEST_F(ListChangesTest, CEntryPointsFindUnitsByName)
{
    ASSERT_EQ(database->createTable("Settings", "", 0), TINYDB_OK);
    ASSERT_EQ(database->createTableVariable("Settings", "mode", TINYDB_STRING, 1, "off", 0), TINYDB_OK);
    Vars ann, bob, annAgain, toOps, toBob, mode;
    ann.text("name", "ann");
    bob.text("name", "bob");
    annAgain.text("name", "ANN");
    toOps.text("group", "ops");
    toBob.text("name", "bob");
    mode.text("mode", "on");
    Keys isAnn, isZed;
    isAnn.where("name", "ann");
    isZed.where("name", "zed");

    uint32_t identity = 0;
    // The C entry points match the unit name regardless of case, as "users" and "USERS" show.
    EXPECT_EQ(tinydb_add_item("users", ann.list, &identity, nullptr), TINYDB_OK);
    EXPECT_EQ(identity, 1u);
    EXPECT_EQ(tinydb_add_item("USERS", bob.list, nullptr), TINYDB_OK);
    const uint32_t added = users->timestamp;
    struct Case {
        const char* what;
        int code;
        int got;
    };
    // Every call runs while the array is initialized, in this order, before the loop compares the
    // codes. Through the C entry points, adding to or deleting from a table answers
    // `TINYDB_ERR_TABLE_NOT_FOUND`, not ILLEGAL.
    const Case cases[] = {
        {"add, duplicate", TINYDB_ERR_DUPLICATE_KEY, tinydb_add_item("Users", annAgain.list, &identity, nullptr)},
        {"add, duplicate, no identity", TINYDB_ERR_DUPLICATE_KEY, tinydb_add_item("Users", annAgain.list, nullptr)},
        {"add, missing", TINYDB_ERR_TABLE_NOT_FOUND, tinydb_add_item("Nobody", ann.list, &identity, nullptr)},
        {"add, missing, no identity", TINYDB_ERR_TABLE_NOT_FOUND, tinydb_add_item("Nobody", ann.list, nullptr)},
        {"add, a table", TINYDB_ERR_TABLE_NOT_FOUND, tinydb_add_item("Settings", mode.list, nullptr)},
        {"modify, no match", TINYDB_OK, tinydb_modify_item("Users", isZed.list, toOps.list, nullptr)},
        {"modify, duplicate", TINYDB_ERR_DUPLICATE_KEY, tinydb_modify_item("Users", isAnn.list, toBob.list, nullptr)},
        {"modify, missing", TINYDB_ERR_TABLE_NOT_FOUND, tinydb_modify_item("Nobody", nullptr, toOps.list, nullptr)},
        {"modify, table with keys", TINYDB_ERR_ILLEGAL, tinydb_modify_item("Settings", isAnn.list, mode.list, nullptr)},
        {"delete, no match", TINYDB_OK, tinydb_delete_item("Users", isZed.list, nullptr)},
        {"delete, missing", TINYDB_ERR_TABLE_NOT_FOUND, tinydb_delete_item("Nobody", nullptr, nullptr)},
        {"delete, a table", TINYDB_ERR_TABLE_NOT_FOUND, tinydb_delete_item("Settings", nullptr, nullptr)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.code) << c.what;
    // No refused or missed call moved the timestamp.
    EXPECT_EQ(users->timestamp, added) << "refusals and misses change nothing";
    EXPECT_EQ(users->itemCount, 2u);

    EXPECT_EQ(tinydb_modify_item("users", isAnn.list, toOps.list, nullptr), TINYDB_OK);
    EXPECT_EQ(users->timestamp, added + 1);
    // With null keys the C modify entry point changes a table variable.
    EXPECT_EQ(tinydb_modify_item("settings", nullptr, mode.list, nullptr), TINYDB_OK);
    EXPECT_STREQ(table("Settings")->findVariable("mode")->value.getString(), "on");
    EXPECT_EQ(tinydb_delete_item("Users", isAnn.list, nullptr), TINYDB_OK);
    EXPECT_EQ(users->timestamp, added + 2);
    EXPECT_EQ(users->itemCount, 1u);
    EXPECT_EQ(listRows(*users), (std::vector<std::string>{"2|2|bob|0|staff|0.0.0.0"}));

    // After the database is freed, every entry point answers `TINYDB_ERR_TABLE_NOT_FOUND`.
    tinydb_free_database();
    database = nullptr;
    EXPECT_EQ(tinydb_add_item("Users", ann.list, nullptr), TINYDB_ERR_TABLE_NOT_FOUND);
    EXPECT_EQ(tinydb_modify_item("Users", nullptr, toOps.list, nullptr), TINYDB_ERR_TABLE_NOT_FOUND);
    EXPECT_EQ(tinydb_delete_item("Users", nullptr, nullptr), TINYDB_ERR_TABLE_NOT_FOUND);
}

TEST_F(ListChangesTest, ProvidersReceiveChangesTheyServe)
{
    struct Recorder : TinydbProvider {
        // Returning 55 makes it visible that `add` passes the provider's own code through.
        int add(tinydb_var*, const tinydb_control*) override { return calls.push_back("add"), 55; }
        int remove(const tinydb_key*, const tinydb_control*) override { return calls.push_back("remove"), 0; }
        int modify(const tinydb_key*, tinydb_var*, const tinydb_control*) override { return calls.push_back("modify"), 0; }
        int search(tinydb_result*, const tinydb_search_query*, const tinydb_control*, uint64_t&, uint64_t,
                   const tinydb_column*, bool&, bool&) override
        {
            return 0;
        }
        std::vector<std::string> calls;
    } directory;
    ASSERT_TRUE(users->attachProvider("group", "ldap", 5, &directory));
    // A second provider with the same id 5 is refused.
    EXPECT_FALSE(users->attachProvider("group", "other", 5, &directory));
    tinydb_control* toDirectory = nullptr;
    tinydb_control_add(&toDirectory, "ProviderID", "5");
    tinydb_control* toOther = nullptr;
    tinydb_control_add(&toOther, "ProviderID", "6");
    Vars vars;
    vars.text("name", "eve");
    Keys local, remote;
    local.where("group", "staff");
    remote.where("group", "LDAP");

    // ProviderID 5 skips the own items and reaches the provider, which answers 55.
    EXPECT_EQ(users->add(vars.list, toDirectory), 55);
    // No provider has id 6, so the add fails and no local item is created either.
    EXPECT_EQ(users->add(vars.list, toOther), TINYDB_ERR_TABLE_NOT_FOUND);
    EXPECT_EQ(users->itemCount, 0u);
    EXPECT_EQ(users->modify(local.list, vars.list, nullptr), TINYDB_OK);  // the group excludes it
    // "LDAP" matches the provider's "ldap" value on the group key, so the modify is forwarded.
    EXPECT_EQ(users->modify(remote.list, vars.list, nullptr), TINYDB_OK); // fits
    EXPECT_EQ(users->remove(nullptr, toOther), TINYDB_OK);                // another id
    EXPECT_EQ(users->remove(nullptr, nullptr), TINYDB_OK);
    // Exactly one call of each kind arrived: the id-6 add and remove and the "staff" modify were
    // not forwarded.
    EXPECT_EQ(directory.calls, (std::vector<std::string>{"add", "modify", "remove"}));
    tinydb_control_free(toDirectory);
    tinydb_control_free(toOther);
}

// Random rounds of adds, modifies and removes on a list with a unique STRING name, an INT,
// a PORT and an IDLIST column, compared after every step with a vector of plain items.
TEST_F(ListChangesTest, RandomRoundsMatchAPlainModel)
{
    ASSERT_EQ(database->createList("M", "", 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("M", "id", TINYDB_INT, 0, 0, 65, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("M", "name", TINYDB_STRING, 0, 0, 60, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("M", "n", TINYDB_INT, 0, 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("M", "port", TINYDB_PORT, 0, 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("M", "ids", TINYDB_IDLIST, 0, 0, 0), TINYDB_OK);
    TinydbList* m = list("M");

    struct Item {
        uint32_t id;
        std::string name;
        uint32_t n;
        uint16_t port;
        std::string ids;
    };
    std::vector<Item> model;
    // Mirrors the identity counter, which rises on every add attempt, refused or not, because the
    // number is drawn before the duplicate check.
    uint32_t counter = 0;
    uint32_t timestamp = m->timestamp;
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    auto modelRows = [&] {
        std::vector<std::string> rows;
        for (const Item& item : model)
            rows.push_back(std::to_string(item.id) + "|" + std::to_string(item.id) + "|" + item.name + "|" +
                           std::to_string(item.n) + "|" + std::to_string(item.port) + "|" + item.ids);
        return rows;
    };
    // A fixed seed makes every step, and the step number reported on failure, repeatable.
    std::mt19937 rng(20261213);
    const char* names[] = {"a", "A", "b", "B", "c", "dd", "Dd", "e", "ff", "g"};
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

    for (int step = 0; step < 3000; ++step) {
        // Ops 0–3 add, 4–6 modify (6 with a negated key), 7–8 remove, and 9 counts.
        const int op = pick(10);
        const std::string name = names[pick(10)];
        const std::string number = std::to_string(pick(4));
        if (op < 4) { // add
            Vars vars;
            vars.text("name", name.c_str()).text("n", number.c_str()).text("port", "8080").text("ids", "x,y");
            uint32_t identity = 0;
            const int code = m->add(vars.list, &identity, nullptr);
            ++counter;
            // Names collide regardless of case: "dd" blocks "Dd".
            const bool taken = std::any_of(model.begin(), model.end(), [&](const Item& i) { return lower(i.name) == lower(name); });
            ASSERT_EQ(code, taken ? TINYDB_ERR_DUPLICATE_KEY : TINYDB_OK) << step;
            if (!taken) {
                model.push_back({counter, name, static_cast<uint32_t>(std::stoul(number)), 8080, "x,y"});
                EXPECT_EQ(identity, counter);
                ++timestamp;
            }
        } else if (op < 7) { // modify the items with n = number (or != number)
            const bool negate = op == 6;
            Keys keys;
            keys.where("n", number.c_str(), negate ? "!=" : "=");
            const bool rename = pick(2) == 0;
            const std::string newPort = std::to_string(1000 + pick(3));
            Vars vars;
            if (rename)
                vars.text("name", name.c_str());
            vars.text("port", newPort.c_str());
            const int code = m->modify(keys.list, vars.list, nullptr);
            int expectedCode = TINYDB_OK;
            bool changed = false;
            // The model walks in list order and stops at the first clash, as `modify` does,
            // leaving earlier items changed.
            for (size_t i = 0; i < model.size(); ++i) {
                Item& item = model[i];
                if ((std::to_string(item.n) == number) == negate)
                    continue;
                if (rename) {
                    bool clash = false;
                    for (size_t j = 0; j < model.size(); ++j)
                        clash = clash || (j != i && lower(model[j].name) == lower(name));
                    if (clash) {
                        expectedCode = TINYDB_ERR_DUPLICATE_KEY;
                        break;
                    }
                    item.name = name;
                }
                item.port = static_cast<uint16_t>(std::stoul(newPort));
                changed = true;
            }
            ASSERT_EQ(code, expectedCode) << step;
            // Any matched item changes the non-quiet port column, so one step is counted.
            timestamp += changed ? 1 : 0;
        } else if (op < 9) { // remove by name
            Keys keys;
            keys.where("name", name.c_str());
            // Removing never fails, even when no item has the name.
            ASSERT_EQ(m->remove(keys.list, nullptr), TINYDB_OK);
            const size_t before = model.size();
            model.erase(std::remove_if(model.begin(), model.end(), [&](const Item& i) { return lower(i.name) == lower(name); }),
                        model.end());
            timestamp += model.size() != before ? 1 : 0;
        } else { // count
            Keys keys;
            keys.where("n", number.c_str());
            const auto expected = std::count_if(model.begin(), model.end(), [&](const Item& i) { return std::to_string(i.n) == number; });
            ASSERT_EQ(m->getItemCount(keys.list), static_cast<uint64_t>(expected)) << step;
        }
        ASSERT_EQ(listRows(*m), modelRows()) << step;
        ASSERT_EQ(m->timestamp, timestamp) << step;
        ASSERT_EQ(m->itemCount, model.size()) << step;
        // The index answers every name like a walk would.
        tinydb_value probe;
        probe.setString(name.c_str());
        // Column 1 is "name", the unique column; the index must find exactly the items a
        // case-insensitive walk finds.
        const auto found = m->findByUnique(1, probe);
        probe.free(TINYDB_STRING);
        const auto expected = std::count_if(model.begin(), model.end(), [&](const Item& i) { return lower(i.name) == lower(name); });
        ASSERT_EQ(found.size(), static_cast<size_t>(expected)) << step;
    }
}

TEST_F(UnitsTest, TableModifyFlagsLimitsAndIdLists)
{
    ASSERT_EQ(database->createTable("T", "", 10, countNotification, 0), TINYDB_OK);
    // Size 5 with the NUL included: "abcd" fits and "abcde" does not.
    ASSERT_EQ(database->createTableVariable("T", "name", TINYDB_STRING, 66, 5, 0), TINYDB_OK);
    ASSERT_EQ(database->createTableVariable("T", "seen", TINYDB_INT, 63, 0), TINYDB_OK);
    ASSERT_EQ(database->createTableVariable("T", "ids", TINYDB_IDLIST, 1, "a", 0), TINYDB_OK);
    ASSERT_EQ(database->createTableVariable("T", "addr", TINYDB_IPADDR, 0), TINYDB_OK);
    TinydbTable* t = table("T");
    notifications = 0;
    struct Case {
        const char* what;
        const char* variable;
        const char* value;
        const char* idOps; // "table_idlist_ops"
        int operation;
        int code;
        uint32_t timestampStep;
    };
    const Case cases[] = {
        {"fits its limit", "name", "abcd", nullptr, 0, TINYDB_OK, 1},
        {"over its limit", "name", "abcde", nullptr, 0, TINYDB_ERR_STRING_SIZE_LIMIT, 0},
        {"quiet", "seen", "3", nullptr, 0, TINYDB_OK, 0},
        {"unknown variable", "nope", "3", nullptr, 0, TINYDB_OK, 0},
        {"ids are added", "ids", "b,c", nullptr, 2, TINYDB_OK, 1},
        {"ids replaced", "ids", "x", "EXPECTED", 0, TINYDB_OK, 1},
        {"one id removed", "ids", "x", "expected", 2, TINYDB_OK, 1},
        {"refused address", "addr", "192.168.001.1", nullptr, 0, TINYDB_ERR_WRONG_REQUEST, 0},
    };
    uint32_t expected = t->timestamp;
    for (const Case& c : cases) {
        Vars vars;
        vars.text(c.variable, c.value);
        // The operation travels on the var; together with the "table_idlist_ops" control it
        // decides how "ids" changes.
        vars.list->operation = c.operation;
        tinydb_control* controls = nullptr;
        if (c.idOps)
            tinydb_control_add(&controls, "table_idlist_ops", c.idOps);
        EXPECT_EQ(t->modify(nullptr, vars.list, controls), c.code) << c.what;
        tinydb_control_free(controls);
        expected += c.timestampStep;
        EXPECT_EQ(t->timestamp, expected) << c.what;
    }
    EXPECT_STREQ(t->findVariable("name")->value.getString(), "abcd");
    EXPECT_EQ(t->findVariable("seen")->value.intValue, 3u);
    // Replacing the ids with "x" and then removing "x" leaves the id list empty, stored as null.
    EXPECT_EQ(t->findVariable("ids")->value.idList, nullptr);

    // A refusal after an earlier variable changed still counts the change.
    Vars both;
    // The same variable twice: the first value is applied, the second refused, and the first
    // stays.
    both.text("name", "ok").text("name", "far too long");
    EXPECT_EQ(t->modify(nullptr, both.list, nullptr), TINYDB_ERR_STRING_SIZE_LIMIT);
    EXPECT_STREQ(t->findVariable("name")->value.getString(), "ok");
    // The earlier change counts one step despite the error code.
    EXPECT_EQ(t->timestamp, expected + 1);
}
