/*
 * Tests the result set: rows built from tag lists and a column cursor, typed cell adds, header
 * growth, lookup of columns, trimming by offset and limit, ordering by a column (full and
 * bounded), and freeing a row that was never linked. Each test starts from a freshly initialised
 * library, and TearDown frees the fixture's `result` and then the database. Tests that build
 * several results in a loop free each one themselves and set `result` back to null, so TearDown
 * never sees a pointer that was already freed. The helpers build a numbered two-column set, read
 * its first column back in list order, and check the list links against rowCount and lastRow.
 */
#include "tinydb/result_set.h"

#include "test_support.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace zanto::tinydb;

namespace {

// All 64 bits set. Tests pass it as the limit or sort bound when nothing should be cut, since no
// test builds that many rows.
constexpr uint64_t kNoLimit = ~0ull;

class ResultSet : public ::testing::Test {
protected:
    void SetUp() override { tinydb_init("result set test seed", nullptr); }
    void TearDown() override
    {
        tinydb_result_free(result);
        tinydb_free_database();
    }

    // A result with one column of `type` and one row per value of `values` (INT cells).
    void intRows(int type, const std::vector<int32_t>& values)
    {
        // Column 0 holds each value's decimal text, so names() can report the order of rows.
        // Column 1 holds the value in the tested type.
        result = tinydb_result_new(2);
        tinydb_result_header(result, "Name", TINYDB_STRING, 0);
        tinydb_result_header(result, "Number", type, 0);
        for (size_t i = 0; i < values.size(); ++i) {
            // The row identity is the value's index, which lets BoundedOrderMatchesAFullSort prove
            // that each row survives exactly once.
            tinydb_result_row_start(result, TINYDB_ROW_IDENTITY, static_cast<int>(i), TINYDB_ROW_END);
            tinydb_result_string(result, std::to_string(values[i]).c_str());
            // A PORT cell is stored in network order through htons. An INT64 cell gets the int32
            // converted to uint64_t, so -1 becomes 0xFFFFFFFFFFFFFFFF. That is why it sorts last
            // in OrderByColumnType.
            if (type == TINYDB_PORT)
                tinydb_result_port(result, htons(static_cast<uint16_t>(values[i])));
            else if (type == TINYDB_INT64)
                result->addInt64(static_cast<uint64_t>(values[i]));
            else
                tinydb_result_int(result, static_cast<uint32_t>(values[i]));
        }
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        // Follows the next links from firstRow and takes each row's column 0 text.
        for (const tinydb_result_row* row = result->firstRow; row; row = row->next)
            out.emplace_back(row->cells()[0].getString());
        return out;
    }

    // The rows in list order are also what rowCount and lastRow say.
    void expectConsistentList() const
    {
        int count = 0;
        const tinydb_result_row* last = nullptr;
        // On an empty list the loop never runs, so last stays null and count stays 0. This must
        // match a null lastRow and a rowCount of 0, as after offset 20 in OffsetAndLimit.
        for (const tinydb_result_row* row = result->firstRow; row; row = row->next, ++count)
            last = row;
        EXPECT_EQ(count, result->rowCount);
        EXPECT_EQ(last, result->lastRow);
    }

    tinydb_result* result = nullptr;
};

} // namespace

TEST_F(ResultSet, RowTags)
{
    // The flags passed to tinydb_result_new are kept unchanged in result->flags.
    result = tinydb_result_new(4);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->flags, 4u);
    tinydb_result_header(result, "c", TINYDB_STRING, 1);
    const struct {
        std::vector<int> tags; // up to six tag words, the unused ones are 0
        uint32_t source, identity;
        const char* name;
        uint8_t active;
    } cases[] = {
        {{0}, 0, 0, nullptr, 1},
        {{TINYDB_ROW_NAME, 0}, 0, 0, "x", 0}, // name filled in below
        {{TINYDB_ROW_SOURCE, 7, TINYDB_ROW_IDENTITY, 9, TINYDB_ROW_ACTIVE, 0}, 7, 9, nullptr, 0},
        {{5, TINYDB_ROW_SOURCE, 7}, 0, 0, nullptr, 1}, // an unknown tag ends the list at once
        {{TINYDB_ROW_ACTIVE, 42}, 0, 0, nullptr, 1},
    };
    for (const auto& c : cases) {
        std::vector<int> t = c.tags;
        // Pads the tag words to six with 0 so every case can go through the same variadic call.
        t.resize(6, 0);
        tinydb_result_row* row;
        // The NAME tag takes a string pointer, which an int vector cannot carry, so that case is
        // called on its own.
        if (t[0] == TINYDB_ROW_NAME)
            row = tinydb_result_row_new(result, TINYDB_ROW_NAME, "x", TINYDB_ROW_ACTIVE, 0, TINYDB_ROW_END);
        else
            row = tinydb_result_row_new(result, t[0], t[1], t[2], t[3], t[4], t[5], TINYDB_ROW_END);
        EXPECT_EQ(row->source, c.source);
        EXPECT_EQ(row->identity, c.identity);
        // EXPECT_STREQ accepts null, so rows without a name must have a null rowName rather than
        // an empty one.
        EXPECT_STREQ(row->rowName, c.name);
        EXPECT_EQ(row->active, c.active);
        EXPECT_STREQ(row->cells()[0].getString(), "");
        // tinydb_result_row_new leaves the row out of the list, as
        // RowFreedOutsideTheListReleasesItsCells shows. Only this append makes rowCount reach 5.
        tinydb_result_row_add(result, row);
    }
    EXPECT_EQ(result->rowCount, 5);
    expectConsistentList();
}

TEST_F(ResultSet, CellsFollowTheCursor)
{
    result = tinydb_result_new(3);
    tinydb_result_header(result, "a", TINYDB_STRING, 0);
    tinydb_result_header(result, "b", TINYDB_INT, 0);
    // No row exists yet, so nothing is stored. The adds that follow still land in cells 0 and 1 of
    // the first row.
    tinydb_result_string(result, "before any row"); // only moves the cursor
    tinydb_result_row_start(result, 0);
    tinydb_result_string(result, "a text longer than fifteen");
    tinydb_result_int(result, 5);
    // The cursor is already at 2 with only two columns, so this value is dropped and the first row
    // keeps 5.
    tinydb_result_int(result, 6); // beyond the last column
    tinydb_result_row_start(result, 0);
    tinydb_result_string(result, "second");
    EXPECT_EQ(result->cellCursor, 1);
    EXPECT_STREQ(result->firstRow->cells()[0].getString(), "a text longer than fifteen");
    EXPECT_EQ(result->firstRow->cells()[1].intValue, 5u);
    EXPECT_STREQ(result->lastRow->cells()[0].getString(), "second");
    // A cell the second row never wrote reads as 0.
    EXPECT_EQ(result->lastRow->cells()[1].intValue, 0u);
    // Column names match without regard to case: "B" finds "b". An unknown name, a null name and a
    // null result all give -1.
    EXPECT_EQ(tinydb_result_find_column(result, "B"), 1);
    EXPECT_EQ(tinydb_result_find_column(result, "c"), -1);
    EXPECT_EQ(tinydb_result_find_column(result, nullptr), -1);
    EXPECT_EQ(tinydb_result_find_column(nullptr, "a"), -1);
}

TEST_F(ResultSet, NoColumnsMeansRowsWithoutCells)
{
    result = tinydb_result_new(0);
    // Without columns the row still counts, but every add is dropped and the cursor never moves.
    tinydb_result_row_start(result, 0);
    tinydb_result_string(result, "ignored");
    tinydb_result_int(result, 1);
    EXPECT_EQ(result->rowCount, 1);
    EXPECT_EQ(result->cellCursor, 0);
    EXPECT_EQ(tinydb_result_find_column(result, "x"), -1);
}

TEST_F(ResultSet, HeadersGrowAndKeepTheirOrder)
{
    result = tinydb_result_new(0);
    for (int i = 0; i < 11; ++i)
        tinydb_result_header(result, ("col" + std::to_string(i)).c_str(), TINYDB_INT, static_cast<uint32_t>(i));
    EXPECT_EQ(result->columnCount, 11);
    // The header array grows in steps of four (4, 8, 12), so eleven headers leave a capacity of
    // 12. Each header keeps its own flags, so header 7 has 7.
    EXPECT_EQ(result->headerCapacity, 12);
    EXPECT_EQ(tinydb_result_find_column(result, "COL10"), 10);
    EXPECT_EQ(result->headers[7].flags, 7u);
}

// Every typed add into a column of every type: a matching add fills the cell, any other
// leaves it empty; freeing by the column's type then releases exactly what was stored.
TEST_F(ResultSet, TypedAddsFillOnlyMatchingColumns)
{
    // Every column type, plus 12, a type the writer does not know.
    const int types[] = {TINYDB_VOID,   TINYDB_STRING, TINYDB_INT,  TINYDB_INT64,  TINYDB_IPADDR, TINYDB_PWD,
                         TINYDB_BINARY, TINYDB_PORT,   TINYDB_IDLIST, TINYDB_IP6ADDR, 12};
    enum Add { STRING, BINARY, INT, INT64, PORT, IPADDR, IDLIST, ADD_COUNT };
    // For each add, the column types it fills. A string add also fills PWD and VOID columns.
    const std::vector<int> accepts[ADD_COUNT] = {
        {TINYDB_STRING, TINYDB_PWD, TINYDB_VOID}, {TINYDB_BINARY}, {TINYDB_INT}, {TINYDB_INT64},
        {TINYDB_PORT}, {TINYDB_IPADDR}, {TINYDB_IDLIST},
    };
    const unsigned char bytes[] = {1, 2, 3};
    var_idlist* list = nullptr;
    tinydb_idlist_add(&list, "id");

    for (int add = 0; add < ADD_COUNT; ++add) {
        // A fresh result for each add kind, so every round writes into a new row of empty cells.
        result = tinydb_result_new(3);
        for (int type : types)
            tinydb_result_header(result, tinydb_type_desc(type), type, 0);
        tinydb_result_row_start(result, 0);
        for (size_t column = 0; column < std::size(types); ++column) {
            switch (add) {
            case STRING: result->addString("a text longer than fifteen"); break;
            case BINARY: result->addBinary(bytes, 3); break;
            case INT: result->addInt(0xFFFFFFFF); break;
            case INT64: result->addInt64(~0ull); break;
            case PORT: result->addPort(0xFFFF); break;
            case IPADDR: result->addIpAddr(0xFFFFFFFF); break;
            case IDLIST: result->addIdList(list); break;
            }
            // The cursor advances even when the add leaves the cell empty, so later adds stay
            // aligned with their columns.
            EXPECT_EQ(result->cellCursor, static_cast<int>(column + 1));
        }
        for (size_t column = 0; column < std::size(types); ++column) {
            const tinydb_value& cell = result->firstRow->cells()[column];
            const bool filled = std::count(accepts[add].begin(), accepts[add].end(), types[column]) > 0;
            // A cell counts as empty only if the int64 view, the binary pointer and the first
            // inline text byte are all zero.
            const bool empty = cell.int64Value == 0 && cell.binary.data == nullptr && cell.text.inlined[0] == 0;
            EXPECT_EQ(!empty, filled) << "add " << add << " into " << tinydb_type_desc(types[column]);
        }
        // Freeing goes by each column's type, so this checks that exactly what was stored gets
        // released. The sanitizer reports any leak or bad free.
        tinydb_result_free(result);
        result = nullptr;
    }
    tinydb_idlist_free(list);
}

TEST_F(ResultSet, OffsetAndLimit)
{
    const struct {
        uint64_t offset, limit;
        std::vector<std::string> kept;
    } cases[] = {
        {2, 3, {"2", "3", "4"}},
        {0, kNoLimit, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {20, kNoLimit, {}},
        {0, 0, {}},
        {9, 5, {"9"}},
        {10, 1, {}},
        {0, 10, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {0, 1, {"0"}},
        {3, 0, {}},
    };
    for (const auto& c : cases) {
        // Each case gets ten fresh rows, named "0" to "9".
        intRows(TINYDB_INT, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        // Cases such as {9, 5} keep only the one row that remains. An offset past the end, or a
        // limit of 0, leaves an empty list.
        result->applyOffsetAndLimit(c.offset, c.limit);
        EXPECT_EQ(names(), c.kept) << c.offset << " " << c.limit;
        expectConsistentList();
        // The trimmed set still takes rows at its tail.
        tinydb_result_row_start(result, 0);
        tinydb_result_string(result, "new");
        EXPECT_EQ(names().back(), "new");
        expectConsistentList();
        tinydb_result_free(result);
        result = nullptr;
    }
}

TEST_F(ResultSet, OrderByColumnType)
{
    const struct {
        int type;
        std::vector<int32_t> values;
        int direction;
        std::vector<std::string> order;
    } cases[] = {
        {TINYDB_INT, {5, -1, 3}, 1, {"-1", "3", "5"}},
        {TINYDB_INT, {5, -1, 3}, -2, {"5", "3", "-1"}},
        {TINYDB_PORT, {256, 1, 65535}, 1, {"1", "256", "65535"}},
        {TINYDB_INT64, {-1, 2, 1}, 1, {"1", "2", "-1"}}, // unsigned: -1 is the largest
    };
    for (const auto& c : cases) {
        intRows(c.type, c.values);
        tinydb_column* order = nullptr;
        // "NUMBER" finds the column "Number", because column lookup ignores case.
        tinydb_column_add(&order, "NUMBER", c.direction);
        result->applyOrderBy(order, kNoLimit);
        tinydb_column_free(order);
        EXPECT_EQ(names(), c.order) << tinydb_type_desc(c.type);
        expectConsistentList();
        tinydb_result_free(result);
        result = nullptr;
    }
}

TEST_F(ResultSet, OrderByTextIgnoresCaseAndUnknownColumnsChangeNothing)
{
    intRows(TINYDB_INT, {0, 0, 0});
    const char* texts[] = {"b", "A", "a"};
    int i = 0;
    for (tinydb_result_row* row = result->firstRow; row; row = row->next)
        row->cells()[0].setString(texts[i++]);

    tinydb_column* unknown = nullptr;
    tinydb_column_add(&unknown, "missing", 1);
    // A column that does not exist leaves the rows in their original order.
    result->applyOrderBy(unknown, kNoLimit);
    tinydb_column_free(unknown);
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "A", "a"}));

    tinydb_column* order = nullptr;
    tinydb_column_add(&order, "name", 1);
    result->applyOrderBy(order, kNoLimit);
    tinydb_column_free(order);
    const std::vector<std::string> sorted = names();
    EXPECT_EQ(sorted.back(), "b");
    // Text comparison ignores case, so "A" and "a" tie and may come in either order. Only "b" has
    // a fixed place, at the end.
    EXPECT_TRUE(sorted[0] == "A" || sorted[0] == "a");
    expectConsistentList();
}

// The bounded sort against a full sort of the same random rows: the first `bound` rows
// hold the smallest values in order (equal values in any order), and no row is lost.
TEST_F(ResultSet, BoundedOrderMatchesAFullSort)
{
    // The fixed seed makes every round reproducible.
    std::mt19937 rng(2024);
    for (int round = 0; round < 200; ++round) {
        const size_t rows = rng() % 40;
        std::vector<int32_t> values(rows);
        for (int32_t& v : values)
            v = static_cast<int32_t>(rng() % 15) - 7; // many ties
        const bool ascending = rng() % 2;
        // Bounds from 0 to 44 cover zero, bounds inside the row count and bounds beyond it.
        const uint64_t bound = rng() % 45;
        intRows(TINYDB_INT, values);

        tinydb_column* order = nullptr;
        tinydb_column_add(&order, "number", ascending ? 1 : -1);
        result->applyOrderBy(order, bound);
        tinydb_column_free(order);

        std::vector<int32_t> expected = values;
        if (ascending)
            std::sort(expected.begin(), expected.end());
        else
            std::sort(expected.begin(), expected.end(), std::greater<>());
        std::vector<int32_t> got;
        std::vector<uint32_t> identities;
        for (const tinydb_result_row* row = result->firstRow; row; row = row->next) {
            got.push_back(static_cast<int32_t>(row->cells()[1].intValue));
            identities.push_back(row->identity);
            // Each row's name text must still equal its number, so sorting moved whole rows and
            // never just cells.
            EXPECT_EQ(std::stoi(row->cells()[0].getString()), got.back()); // rows stay whole
        }
        ASSERT_EQ(got.size(), rows);
        // Only the first min(bound, rows) rows must be sorted; the rest only need to be present.
        // For example, a bound of 3 with 10 rows checks three rows.
        const size_t ordered = std::min<uint64_t>(bound, rows);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(ordered), expected.begin()))
            << "round " << round << " bound " << bound;
        // Sorting both lists compares them as multisets: no value was lost or duplicated.
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        // intRows set identities 0 to rows-1, so after sorting each index must appear exactly
        // once.
        std::sort(identities.begin(), identities.end());
        for (size_t i = 0; i < identities.size(); ++i)
            EXPECT_EQ(identities[i], i);
        expectConsistentList();
        tinydb_result_free(result);
        result = nullptr;
    }
}

TEST_F(ResultSet, RowFreedOutsideTheListReleasesItsCells)
{
    result = tinydb_result_new(0);
    tinydb_result_header(result, "s", TINYDB_STRING, 0);
    tinydb_result_header(result, "b", TINYDB_BINARY, 0);
    // The row is made but never added to the list, so tinydb_result_row_free alone must release
    // its cells.
    tinydb_result_row* row = tinydb_result_row_new(result, TINYDB_ROW_NAME, "spare", 0);
    const unsigned char bytes[] = {1};
    row->cells()[0].setString("a text longer than fifteen");
    row->cells()[1].setBinary(bytes, 1);
    tinydb_result_row_free(result, row); // AddressSanitizer reports anything left behind
    EXPECT_EQ(result->rowCount, 0);
}
