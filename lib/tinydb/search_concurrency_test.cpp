/*
 * Drives the "hosts" list from several threads at once and checks that it stays consistent. The
 * fixture builds a fresh database in SetUp with one list of three variables: an identity int, a
 * unique string name and an int num. TearDown frees it again. The helpers add one named item, and
 * count the rows a name search returns. A failed search is turned into the negated error code, so
 * a test can tell a missing list from a row count.
 */
#include "tinydb/result_set.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_reads.h"
#include "tinydb/tinydb_triggers.h"
#include "tinydb/tinydb_xml.h"

#include "test_support.h"
#include "tinydb_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace zanto::tinydb;
using zt::test::numbered;

namespace {

class SearchConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        database = tinydb_database_new();
        // The later search and save calls take no database argument, so they work only on what
        // this call sets up.
        tinydb_init(nullptr, database);
        ASSERT_EQ(database->createList("hosts", "main", 0, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "id", TINYDB_INT, 0, 0, TINYDB_TAG_IDENTITY, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "name", TINYDB_STRING, 0, 0, TINYDB_TAG_UNIQUE, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "num", TINYDB_INT, 0, 0, TINYDB_TAG_END), 0);
        list = static_cast<TinydbList*>(database->findList("hosts"));
    }
    void TearDown() override { tinydb_free_database(); }

    // num always starts at 1, so the modifier thread's write of 2 is the only other value it can
    // take. identity may be nullptr when the caller does not need the new number.
    static int add(TinydbList* list, const std::string& name, uint32_t* identity)
    {
        tinydb_var* vars = nullptr;
        tinydb_var_set_string(&vars, "name", name.c_str());
        tinydb_var_set_int(&vars, "num", 1);
        const int code = list->add(vars, identity, nullptr);
        tinydb_var_free(vars);
        return code;
    }

    static int searchCount(const char* pattern, const char* op)
    {
        tinydb_key* keys = nullptr;
        tinydb_key_set_string(&keys, "name", pattern, op, false);
        tinydb_result* result = nullptr;
        const int code = tinydb_search_item("hosts", &result, keys, nullptr, nullptr, 0);
        tinydb_key_free(keys);
        // A success without a result object yields -1, so it can never pass for a real row count.
        const int rows = result ? result->rowCount : -1;
        if (result)
            tinydb_result_free(result);
        // Success gives the row count (0 or more); a failure gives -code. For example, a removed
        // list comes back as -TINYDB_ERR_TABLE_NOT_FOUND, which the second test waits for.
        return code == 0 ? rows : -code;
    }

    TinydbDatabase* database = nullptr;
    TinydbList* list = nullptr;
};

// Searches, modifies, adds and saves at once: every search sees whole items, identity numbers
// stay distinct, and the save reads a consistent list.
TEST_F(SearchConcurrency, SearchesModifiesAddsAndSavesAtOnce)
{
    // Fifty seed items: "seed7" matches exactly one of them, and "seed*" matches all fifty
    // whatever the other threads add, since their names start with "t".
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(add(list, numbered("seed", i), nullptr), 0);
    zt::test::TempDir dir;
    std::atomic<bool> stop{false};
    // Each adder thread pushes only to its own vector, so no lock is needed.
    std::vector<uint32_t> identities[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                uint32_t identity = 0;
                // The per-thread prefix keeps the 2 × 200 names distinct, so the UNIQUE name never
                // refuses an add. An ASSERT here leaves only this lambda.
                ASSERT_EQ(add(list, numbered(numbered("t", static_cast<unsigned>(t)).append("-").c_str(), static_cast<unsigned>(i)), &identity), 0);
                identities[t].push_back(identity);
            }
        });
    }
    std::atomic<int> searches{0};
    threads.emplace_back([&] {
        while (!stop) {
            EXPECT_EQ(searchCount("seed7", "="), 1);
            EXPECT_GE(searchCount("seed*", "LIKE"), 50);
            ++searches;
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            tinydb_key* keys = nullptr;
            tinydb_key_set_string(&keys, "name", "seed*", "LIKE", false);
            tinydb_var* vars = nullptr;
            tinydb_var_set_int(&vars, "num", 2);
            // The result is ignored; the point is to keep rewriting num on the seed items while
            // searches read them.
            list->modify(keys, vars, nullptr);
            tinydb_var_free(vars);
            tinydb_key_free(keys);
        }
    });
    threads.emplace_back([&] {
        while (!stop)
            EXPECT_EQ(tinydb_save(dir.file("db.xml").c_str(), "main", nullptr, false), 0);
    });
    // The adders are joined first and only then is stop set, so the searcher, modifier and saver
    // run during the whole adding phase.
    threads[0].join();
    threads[1].join();
    stop = true;
    for (size_t i = 2; i < threads.size(); ++i)
        threads[i].join();
    std::set<uint32_t> distinct(identities[0].begin(), identities[0].end());
    distinct.insert(identities[1].begin(), identities[1].end());
    // 2 threads × 200 adds = 400; a repeated identity would make the set smaller.
    EXPECT_EQ(distinct.size(), 400u);
    EXPECT_EQ(searchCount("t*", "LIKE"), 400);
}

// A list removed while searches run: each search either finds it whole or answers 201.
TEST_F(SearchConcurrency, UnitUnregisteredDuringSearches)
{
    // With decimal suffixes, "h1*" matches h1, h10–h19 and h100–h199: 1 + 10 + 100 = 111.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(add(list, numbered("h", i), nullptr), 0);
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            ++started;
            for (;;) {
                const int rows = searchCount("h1*", "LIKE");
                // The loop ends only on list-not-found. Any other answer must be the whole 111
                // rows, so a half-removed list fails the test.
                if (rows == -TINYDB_ERR_TABLE_NOT_FOUND)
                    break;
                EXPECT_EQ(rows, 111);
            }
        });
    }
    // Removal waits until all three threads are running, so it overlaps their searches.
    while (started < 3)
        std::this_thread::yield();
    database->unregisterList("hosts");
    for (auto& thread : threads)
        thread.join();
}

} // namespace
