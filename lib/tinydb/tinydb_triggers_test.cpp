// Triggers: unit levels and order, late resolving, removal, refused cycles, and the
// reference updates of tables and lists.
#include "units_test_fixture.h"

#include <cstring>

using namespace zanto::tinydb;
using namespace zt::test::units;

namespace {

// Each unit as "name:level", in the database's current order.
std::vector<std::string> unitOrder(TinydbDatabase& database)
{
    std::vector<std::string> names;
    for (const TinydbUnit* unit : database.units())
        names.push_back(std::string(unit->name) + ":" + std::to_string(unit->level));
    return names;
}

// Appends "!" to every target text that starts with the old value's text; asks for a
// restart once, after its first change.
int suffixCallback(const tinydb_value* oldValue, const tinydb_value*, tinydb_value* target, bool& restart)
{
    static bool restarted = false;
    const std::string text = target->getString();
    // The check for a trailing "!" keeps a repeated pass from changing the same row twice.
    if (text.rfind(oldValue->getString(), 0) != 0 || text.back() == '!')
        return 0;
    target->setString((text + "!").c_str());
    // A restart is asked for only on the first change ever, since the flag is static.
    restart = !restarted;
    restarted = true;
    return 1;
}

} // namespace

TEST_F(UnitsTest, TriggerLevelsOrderTheUnits)
{
    ASSERT_EQ(database->createList("B", "", 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createList("A", "", 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("A", "k", TINYDB_STRING, 0, 0, 64, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("B", "r", TINYDB_STRING, 0, 0, 5, "A", "k", nullptr, 0), TINYDB_OK);
    // A starts at level 1, so B, the target of A's trigger, becomes 2 and is sorted after A.
    EXPECT_EQ(unitOrder(*database), (std::vector<std::string>{"A:1", "B:2"}));

    // A trigger from a unit that does not exist yet stays pending until it declares a
    // triggers column.
    ASSERT_EQ(database->createTable("C", "", 0), TINYDB_OK);
    // Tag 6 adds a trigger from D.w; D does not exist yet, so the trigger is pending.
    ASSERT_EQ(database->createTableVariable("C", "v", TINYDB_STRING, 6, "D", "w", nullptr, 0), TINYDB_OK);
    ASSERT_EQ(database->createTable("D", "", 0), TINYDB_OK);
    // Units created after the last sort stay at the end.
    EXPECT_EQ(unitOrder(*database), (std::vector<std::string>{"A:1", "B:2", "C:1", "D:1"}));
    ASSERT_EQ(database->createTableVariable("D", "w", TINYDB_STRING, 64, 0), TINYDB_OK);
    // D's triggers column resolves the pending trigger, C becomes D's level plus one, 2, and the
    // new sort puts both level-1 units first.
    EXPECT_EQ(unitOrder(*database), (std::vector<std::string>{"A:1", "D:1", "B:2", "C:2"}));

    // B -> C raises C above B, and a chain A -> B -> C -> E carries on.
    ASSERT_EQ(database->createTableVariable("C", "x", TINYDB_STRING, 5, "B", "r", nullptr, 0), TINYDB_OK);
    ASSERT_EQ(database->createTable("E", "", 0), TINYDB_OK);
    ASSERT_EQ(database->createTableVariable("E", "y", TINYDB_STRING, 5, "C", "x", nullptr, 0), TINYDB_OK);
    // C at 2 reached from B at 2 becomes 3, and E, reached from C, becomes 4.
    EXPECT_EQ(unitOrder(*database), (std::vector<std::string>{"A:1", "D:1", "B:2", "C:3", "E:4"}));
}

TEST_F(UnitsTest, TriggerCyclesAreRefused)
{
    for (const char* name : {"A", "B", "C"})
        ASSERT_EQ(database->createTable(name, "", 0), TINYDB_OK);
    ASSERT_EQ(database->createTableVariable("B", "b", TINYDB_STRING, 5, "A", "a", nullptr, 0), TINYDB_OK);
    // The source unit name "b" matches B regardless of case, so this is the trigger B->C.
    ASSERT_EQ(database->createTableVariable("C", "c", TINYDB_STRING, 5, "b", "b", nullptr, 0), TINYDB_OK);
    struct Case {
        const char* target;
        const char* source;
        int code;
    };
    // Each row adds a trigger from source to target; only the last leaves no way back to its
    // source.
    const Case cases[] = {
        {"A", "C", TINYDB_ERR_WRONG_REQUEST}, // A -> B -> C -> A
        {"A", "b", TINYDB_ERR_WRONG_REQUEST}, // A -> B -> A
        {"A", "a", TINYDB_ERR_WRONG_REQUEST}, // itself
        {"C", "A", TINYDB_OK},                // a second path A -> C is no cycle
    };
    for (const Case& c : cases)
        EXPECT_EQ(database->createTableVariable(c.target, "t", TINYDB_STRING, 5, c.source, "x", nullptr, 0), c.code)
            << c.source << " -> " << c.target;
    // A pending trigger (its source unit unknown) still counts: Z -> A, then A -> Z is a cycle.
    ASSERT_EQ(database->createTableVariable("A", "z", TINYDB_STRING, 5, "Z", "z", nullptr, 0), TINYDB_OK);
    // The trigger Z->A made before Z existed is already in the list, and with A->C, Z->A->C
    // exists, so C->Z closes a loop.
    ASSERT_EQ(database->createTable("Z", "", 0), TINYDB_OK);
    EXPECT_EQ(database->createTableVariable("Z", "z", TINYDB_STRING, 5, "C", "c", nullptr, 0),
              TINYDB_ERR_WRONG_REQUEST);
}

TEST_F(UnitsTest, ReferencesFollowTheSource)
{
    ASSERT_EQ(database->createList("Groups", "", 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("Groups", "name", TINYDB_STRING, 0, 0, 60, 64, 0), TINYDB_OK);
    ASSERT_EQ(database->createList("Users", "", 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("Users", "user", TINYDB_STRING, 0, 0, 60, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("Users", "group", TINYDB_STRING, 0, 0, 60, 5, "Groups", "name", nullptr, 0),
              TINYDB_OK);
    ASSERT_EQ(database->createTable("Conf", "", 0), TINYDB_OK);
    // Tag 1 gives "x" as the initial value, and tag 5 names the source in other cases, which still
    // match.
    ASSERT_EQ(database->createTableVariable("Conf", "defaultGroup", TINYDB_STRING, 1, "x", 5, "groups", "NAME", nullptr, 0),
              TINYDB_OK);
    for (const char* g : {"x", "z"}) {
        Vars vars;
        vars.text("name", g);
        ASSERT_EQ(list("Groups")->add(vars.list, nullptr), TINYDB_OK);
    }
    // u1 holds "X", which the test expects to follow the renaming of "x" too.
    for (const auto& [user, group] : {std::pair{"u1", "X"}, std::pair{"u2", "z"}, std::pair{"u3", "x"}}) {
        Vars vars;
        vars.text("user", user).text("group", group);
        ASSERT_EQ(list("Users")->add(vars.list, nullptr), TINYDB_OK);
    }
    const uint32_t usersBefore = list("Users")->timestamp;

    Keys x;
    x.where("name", "x");
    Vars rename;
    rename.text("name", "y");
    ASSERT_EQ(list("Groups")->modify(x.list, rename.list, nullptr), TINYDB_OK);
    EXPECT_EQ(listRows(*list("Users")), (std::vector<std::string>{"0|u1|y", "0|u2|z", "0|u3|y"}));
    // Two rows changed, yet the test expects a single timestamp step.
    EXPECT_EQ(list("Users")->timestamp, usersBefore + 1);
    EXPECT_STREQ(table("Conf")->findVariable("defaultGroup")->value.getString(), "y");

    // The unique index of the target followed: "y" is now held twice, and is found twice.
    tinydb_value probe;
    probe.setString("Y");
    // The probe in upper case is expected to find both rows now holding "y".
    EXPECT_EQ(list("Users")->findByUnique(1, probe).size(), 2u);
    probe.free(TINYDB_STRING);

    Keys y;
    y.where("name", "y");
    ASSERT_EQ(list("Groups")->remove(y.list, nullptr), TINYDB_OK);
    // Removing the source row sends no new value, so the targets are cleared rather than replaced.
    EXPECT_EQ(listRows(*list("Users")), (std::vector<std::string>{"0|u1|", "0|u2|z", "0|u3|"}));
    EXPECT_STREQ(table("Conf")->findVariable("defaultGroup")->value.getString(), "");
    EXPECT_EQ(list("Users")->timestamp, usersBefore + 2);
}

TEST_F(UnitsTest, ReferenceCallbacksDecideAndMayRestart)
{
    ASSERT_EQ(database->createTable("Src", "", 0), TINYDB_OK);
    // Src.v starts as "ab" and has the triggers flag, so changing it sends "ab" as the old value.
    ASSERT_EQ(database->createTableVariable("Src", "v", TINYDB_STRING, 1, "ab", 64, 0), TINYDB_OK);
    ASSERT_EQ(database->createList("Dst", "", 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("Dst", "r", TINYDB_STRING, 0, 0, 5, "Src", "v", suffixCallback, 0),
              TINYDB_OK);
    for (const char* text : {"abc", "zz", "abd"}) {
        Vars vars;
        vars.text("r", text);
        ASSERT_EQ(list("Dst")->add(vars.list, nullptr), TINYDB_OK);
    }
    const uint32_t before = list("Dst")->timestamp;
    Vars change;
    change.text("v", "new");
    ASSERT_EQ(table("Src")->modify(nullptr, change.list, nullptr), TINYDB_OK);
    // Only targets starting with "ab" get the suffix; the callback decides, so "new" is never
    // copied in.
    EXPECT_EQ(listRows(*list("Dst")), (std::vector<std::string>{"0|abc!", "0|zz", "0|abd!"}));
    EXPECT_EQ(list("Dst")->timestamp, before + 1);
}

TEST_F(UnitsTest, IdentityCounterReset)
{
    std::vector<std::string> lines;
    // A lambda without captures becomes a plain function pointer, so it reaches the lines through
    // this static.
    static std::vector<std::string>* sink = nullptr;
    sink = &lines;
    tinydb_setlog([](int, const char*, const char* text) { sink->push_back(text); }, 64);
    ASSERT_EQ(database->createList("L", "", 0, 0), TINYDB_OK);
    TinydbList* l = list("L");
    l->identityCounter = 7;
    // Raising the counter from 7 to 10 succeeds; lowering it to 5 is refused and leaves 10.
    EXPECT_TRUE(l->resetIdentityCounter(10));
    EXPECT_EQ(l->identityCounter.load(), 10u);
    EXPECT_FALSE(l->resetIdentityCounter(5));
    EXPECT_EQ(l->identityCounter.load(), 10u);
    tinydb_setlog(nullptr, 0);
    ASSERT_EQ(lines.size(), 2u);
    // rfind at position 0 returning 0 checks that the line starts with the text, before the thread
    // id.
    EXPECT_EQ(lines[0].rfind("bool TinydbList::resetIdentityCounter(int): successfully set identity counter to 10. "
                             "Previous identity was 7. threadID = ",
                             0),
              0u);
    EXPECT_EQ(lines[1].rfind("bool TinydbList::resetIdentityCounter(int): cannot set identity counter to 5. Current "
                             "identity is 10. threadID = ",
                             0),
              0u);
}
