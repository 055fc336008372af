// Units under concurrent use (also run under ThreadSanitizer): adds, trigger-firing
// modifies, counts and catalog reads at once, and a unit unregistered during reads.
#include "tinydb/result_set.h"
#include "tinydb/sql_handler.h"
#include "units_test_fixture.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>

using namespace zanto::tinydb;
using namespace zt::test::units;

namespace {

// Runs a select through the dialect; the number of rows it found.
int selectThrough(TinydbDatabase* database, const char* statementText, int& rows)
{
    // The session starts zeroed and then gets every rights bit, so the select runs with all the
    // rights a session can hold.
    tinydb_client_session session{};
    session.rights = 0xFFFFFFFFu;
    std::string statement = statementText;
    TinydbSqlHandler handler(database, &session);
    char kind = 0;
    tinydb_result* result = nullptr;
    const int code = handler.processQuery(statement.data(), kind, result);
    // When the handler returns no result, the row count is reported as zero.
    rows = result ? result->rowCount : 0;
    database->freeQueryResult(result);
    return code;
}

// Builds "select count64() from <unit>" and runs it through the handler. The count is read from
// the first cell of the first row as an int64, and the handler's code is returned.
int countThrough(TinydbDatabase* database, const char* unit, uint64_t& count)
{
    tinydb_client_session session{};
    session.rights = 0xFFFFFFFFu;
    std::string statement = std::string("select count64() from ") + unit;
    TinydbSqlHandler handler(database, &session);
    char kind = 0;
    tinydb_result* result = nullptr;
    const int code = handler.processQuery(statement.data(), kind, result);
    // Count is reset before the result is checked. A failed statement, such as the table-not-found
    // case while Tmp is unregistered, or an empty result, therefore reports zero.
    count = 0;
    if (result && result->firstRow)
        count = result->firstRow->cells()[0].int64Value;
    database->freeQueryResult(result);
    return code;
}

} // namespace

// Four adders each add 150 Users items. A fifth thread renames the only group 100 times, and a
// sixth keeps reading counts, the catalog and selects until the others are joined.
TEST_F(UnitsTest, ConcurrentAddsModifiesTriggersAndCounts)
{
    ASSERT_EQ(database->createList("Groups", "", 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("Groups", "name", TINYDB_STRING, 0, 0, 60, 64, 0), TINYDB_OK);
    ASSERT_EQ(database->createList("Users", "", 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("Users", "id", TINYDB_INT, 0, 0, 65, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("Users", "name", TINYDB_STRING, 0, 0, 60, 0), TINYDB_OK);
    // The adds below set only a name, so each user's group comes from this column definition,
    // which names Groups and name.
    ASSERT_EQ(database->createListVariable("Users", "group", TINYDB_STRING, 0, 0, 1, "g0", 5, "Groups", "name", nullptr, 0),
              TINYDB_OK);
    {
        Vars g;
        g.text("name", "g0");
        // The group must exist before the renamer starts, because its first modify (i = 0) looks
        // for name "g0".
        ASSERT_EQ(list("Groups")->add(g.list, nullptr), TINYDB_OK);
    }
    constexpr int kAdders = 4, kAddsEach = 150, kRenames = 100;
    // Each adder pushes only to its own vector, so no lock is needed; the vectors are read only
    // after the joins.
    std::vector<std::vector<uint32_t>> identities(kAdders);
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    for (int t = 0; t < kAdders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAddsEach; ++i) {
                Vars vars;
                std::string name = std::to_string(t);
                name.append("_").append(std::to_string(i));
                vars.text("name", name.c_str());
                uint32_t identity = 0;
                // A failed ASSERT here returns only from the lambda, which ends that adder's loop;
                // the failure is still recorded for the test.
                ASSERT_EQ(list("Users")->add(vars.list, &identity, nullptr), TINYDB_OK);
                identities[t].push_back(identity);
            }
        });
    }
    // Renames the group back and forth; every rename rewrites the users' references.
    threads.emplace_back([&] {
        // Even i renames "g0" to "g1" and odd i renames it back. For example, i = 0 gives g1 and i
        // = 1 gives g0, so after 100 renames the group is "g0".
        for (int i = 0; i < kRenames; ++i) {
            Keys keys;
            keys.where("name", i % 2 ? "g1" : "g0");
            Vars vars;
            vars.text("name", i % 2 ? "g0" : "g1");
            ASSERT_EQ(list("Groups")->modify(keys.list, vars.list, nullptr), TINYDB_OK);
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            uint64_t count = 0;
            ASSERT_EQ(countThrough(database, "Users", count), TINYDB_OK);
            // Adds are still running, so only an upper bound holds: 4 × 150 = 600.
            ASSERT_LE(count, static_cast<uint64_t>(kAdders * kAddsEach));
            tinydb_result* catalog = nullptr;
            ASSERT_EQ(database->showTableList(&catalog), TINYDB_OK);
            database->freeQueryResult(catalog);
            int rows = 0;
            ASSERT_EQ(selectThrough(database, "select id name group from Users where name LIKE '0_*'", rows),
                      TINYDB_OK);
            // Names are "<adder>_<i>" with adder 0 to 3, so only adder 0's names "0_0" to "0_149"
            // can match, which is at most 150 rows.
            ASSERT_LE(rows, kAddsEach);
            // Names are unique across all adders, so at most one row can match.
            ASSERT_EQ(selectThrough(database, "select name from Users where name = 1_0", rows), TINYDB_OK);
            ASSERT_LE(rows, 1);
        }
    });
    // Every thread but the last (the reader) is joined first. Only then is stop set, because the
    // reader loops until stop and could otherwise end before the writers finish.
    for (size_t i = 0; i + 1 < threads.size(); ++i)
        threads[i].join();
    stop = true;
    threads.back().join();

    std::set<uint32_t> distinct;
    for (const auto& each : identities)
        distinct.insert(each.begin(), each.end());
    // 600 distinct identities show that no two concurrent adds received the same identity.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kAdders * kAddsEach));
    EXPECT_EQ(list("Users")->itemCount, static_cast<uint32_t>(kAdders * kAddsEach));
    // After an even number of renames the group is "g0" again, and so is every reference.
    Keys stale;
    // After the even number of renames, any user whose group is not "g0" still holds a stale
    // reference.
    stale.where("group", "g0", "!=");
    EXPECT_EQ(list("Users")->getItemCount(stale.list), 0u);
}

// Three readers count Tmp while this thread repeatedly creates it, adds five items and unregisters
// it. Each read must either succeed or report table not found.
TEST_F(UnitsTest, UnitUnregisteredDuringReads)
{
    std::atomic<bool> stop{false};
    std::atomic<int> found{0}, missing{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                uint64_t count = 0;
                const int code = countThrough(database, "Tmp", count);
                ASSERT_TRUE(code == TINYDB_OK || code == TINYDB_ERR_TABLE_NOT_FOUND) << code;
                (code == TINYDB_OK ? found : missing)++;
            }
        });
    }
    // Runs until the readers have met the unit's coming and going often enough.
    for (int round = 0; round < 200 || found + missing < 100; ++round) {
        // This bound ends the test if the readers never reach 100 reads between them.
        ASSERT_LT(round, 1000000);
        ASSERT_EQ(database->createList("Tmp", "", 0, 0), TINYDB_OK);
        ASSERT_EQ(database->createListVariable("Tmp", "v", TINYDB_INT, 0, 0, 0), TINYDB_OK);
        for (int i = 0; i < 5; ++i) {
            Vars vars;
            vars.text("v", "1");
            ASSERT_EQ(list("Tmp")->add(vars.list, nullptr), TINYDB_OK);
        }
        // Unregistering each round frees the name, so the next round's createList("Tmp") can
        // succeed.
        database->unregisterList("Tmp");
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();
    // The loop only ends early at the round cap, and that case is already reported by the
    // ASSERT_LT above.
    EXPECT_GE(found + missing, 100);
}
