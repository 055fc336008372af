// A list of 100,000 items (unique STRING name, INT, STRING group) against an in-memory SQLite
// table alike (name UNIQUE COLLATE NOCASE).
#include "tinydb/result_set.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_reads.h"
#include "tinydb/tinydb_triggers.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

using namespace zanto::tinydb;

namespace {

constexpr int kItems = 100000;

// 7919 shares no factor with 100000, so i*7919 % kItems visits every number below kItems once and
// the names are unique but inserted out of order. For example, i=13 gives 102947 % 100000, or
// host-2947. The product stays below 2^31 for every i used.
std::string nameOf(int i) { return std::string("host-") + std::to_string(i * 7919 % kItems); }
// Gives 100 groups of 1000 items each.
std::string groupOf(int i) { return std::string("group-") + std::to_string(i % 100); }

TinydbList* makeList()
{
    // Frees any earlier database first, so each call builds hosts from nothing.
    tinydb_free_database();
    TinydbDatabase* database = tinydb_database_new();
    tinydb_init(nullptr, database);
    database->createList("hosts", "main", 0, TINYDB_TAG_END);
    // The UNIQUE tag on name matches the UNIQUE column in the SQLite table.
    database->createListVariable("hosts", "name", TINYDB_STRING, 0, 0, TINYDB_TAG_UNIQUE, TINYDB_TAG_END);
    database->createListVariable("hosts", "num", TINYDB_INT, 0, 0, TINYDB_TAG_END);
    database->createListVariable("hosts", "grp", TINYDB_STRING, 0, 0, TINYDB_TAG_END);
    return static_cast<TinydbList*>(database->findList("hosts"));
}

void addItem(TinydbList* list, int i)
{
    tinydb_var* vars = nullptr;
    tinydb_var_set_string(&vars, "name", nameOf(i).c_str());
    tinydb_var_set_int(&vars, "num", static_cast<uint32_t>(i));
    tinydb_var_set_string(&vars, "grp", groupOf(i).c_str());
    // Aborting stops a failed insert, for example a duplicate name, from producing a timing for a
    // smaller list.
    if (list->add(vars, nullptr, nullptr) != 0)
        std::abort();
    tinydb_var_free(vars);
}

TinydbList* filledList()
{
    TinydbList* list = makeList();
    for (int i = 0; i < kItems; ++i)
        addItem(list, i);
    return list;
}

sqlite3* makeSqlite()
{
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE hosts(name TEXT UNIQUE COLLATE NOCASE, num INTEGER, grp TEXT)", nullptr, nullptr,
                 nullptr);
    return db;
}

void fillSqlite(sqlite3* db)
{
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO hosts VALUES(?,?,?)", -1, &insert, nullptr);
    // One transaction around all inserts, so SQLite does not commit after each row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kItems; ++i) {
        const std::string name = nameOf(i), group = groupOf(i);
        // SQLITE_TRANSIENT makes SQLite copy the text, because name is destroyed at the end of
        // each loop pass.
        sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, i);
        sqlite3_bind_text(insert, 3, group.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE)
            std::abort();
        // The reset lets the same prepared statement run again for the next row.
        sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
}

void BM_Tinydb_Insert(benchmark::State& state)
{
    // makeList frees the previous iteration's database inside the timed loop, so tinydb's teardown
    // is measured.
    for (auto _ : state)
        filledList();
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_Sqlite_Insert(benchmark::State& state)
{
    for (auto _ : state) {
        sqlite3* db = makeSqlite();
        fillSqlite(db);
        // SQLite's close is kept out of the timing.
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_Tinydb_Lookup(benchmark::State& state)
{
    filledList();
    int i = 0;
    for (auto _ : state) {
        tinydb_key* keys = nullptr;
        // i++ % kItems walks through every name in turn, and each lookup must find exactly one
        // row.
        tinydb_key_set_string(&keys, "name", nameOf(i++ % kItems).c_str(), "=", false);
        tinydb_result* result = nullptr;
        tinydb_search_item("hosts", &result, keys, nullptr, nullptr, 0);
        if (!result || result->rowCount != 1)
            std::abort();
        // Index 1 is the num cell; DoNotOptimize keeps the read from being dropped.
        benchmark::DoNotOptimize(result->firstRow->cells()[1].intValue);
        tinydb_result_free(result);
        tinydb_key_free(keys);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sqlite_Lookup(benchmark::State& state)
{
    sqlite3* db = makeSqlite();
    fillSqlite(db);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, num, grp FROM hosts WHERE name = ?", -1, &select, nullptr);
    int i = 0;
    for (auto _ : state) {
        const std::string name = nameOf(i++ % kItems);
        sqlite3_bind_text(select, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(select) != SQLITE_ROW)
            std::abort();
        benchmark::DoNotOptimize(sqlite3_column_int(select, 1));
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

void BM_Tinydb_Scan(benchmark::State& state)
{
    filledList();
    for (auto _ : state) {
        tinydb_key* keys = nullptr;
        // "group-4*" matches group-4 and group-40 to group-49, which is 11 groups of 1000 rows,
        // hence the 11000 checked below.
        tinydb_key_set_string(&keys, "grp", "group-4*", "LIKE", false);
        tinydb_result* result = nullptr;
        tinydb_search_item("hosts", &result, keys, nullptr, nullptr, 0);
        if (!result || result->rowCount != 11000)
            std::abort();
        tinydb_result_free(result);
        tinydb_key_free(keys);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sqlite_Scan(benchmark::State& state)
{
    sqlite3* db = makeSqlite();
    fillSqlite(db);
    sqlite3_stmt* select = nullptr;
    // The same 11000 rows as the tinydb scan, written with SQL's % wildcard.
    sqlite3_prepare_v2(db, "SELECT name, num, grp FROM hosts WHERE grp LIKE 'group-4%'", -1, &select, nullptr);
    for (auto _ : state) {
        int rows = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(select, 0));
            ++rows;
        }
        if (rows != 11000)
            std::abort();
        // The reset rewinds the statement so the next iteration scans from the first row.
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

void BM_Tinydb_Modify(benchmark::State& state)
{
    TinydbList* list = filledList();
    int i = 0;
    for (auto _ : state) {
        tinydb_key* keys = nullptr;
        tinydb_key_set_string(&keys, "name", nameOf(i % kItems).c_str(), "=", false);
        tinydb_var* vars = nullptr;
        // The new num is the running counter, so each pass writes a value the row has not held
        // before.
        tinydb_var_set_int(&vars, "num", static_cast<uint32_t>(i++));
        list->modify(keys, vars, nullptr);
        tinydb_var_free(vars);
        tinydb_key_free(keys);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sqlite_Modify(benchmark::State& state)
{
    sqlite3* db = makeSqlite();
    fillSqlite(db);
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE hosts SET num = ? WHERE name = ?", -1, &update, nullptr);
    int i = 0;
    for (auto _ : state) {
        const std::string name = nameOf(i % kItems);
        // Parameter 1 is num and parameter 2 is the name in the WHERE clause.
        sqlite3_bind_int(update, 1, i++);
        sqlite3_bind_text(update, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(update) != SQLITE_DONE)
            std::abort();
        sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Benchmarks that fill or scan the whole table report in milliseconds; per-row lookups and updates
// keep the default unit.
BENCHMARK(BM_Tinydb_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tinydb_Lookup);
BENCHMARK(BM_Sqlite_Lookup);
BENCHMARK(BM_Tinydb_Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tinydb_Modify);
BENCHMARK(BM_Sqlite_Modify);

BENCHMARK_MAIN();
