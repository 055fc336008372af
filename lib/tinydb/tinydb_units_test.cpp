// Units: creation with tags, lookups, unregistering, clearing, rights and the catalog.
#include "tinydb/result_set.h"
#include "units_test_fixture.h"

#include <cstring>

using namespace zanto::tinydb;
using namespace zt::test::units;

namespace {

// One row of a catalog result as "cell|cell|...".
std::string rowText(const tinydb_result& result, const tinydb_result_row& row)
{
    std::string text;
    // Each cell is formatted by its column header's type code, so the text matches the type the
    // catalog reports.
    for (int i = 0; i < result.columnCount; ++i) {
        if (i)
            text += "|";
        const int type = result.headers[i].type;
        text += valueText(type, row.cells()[i]);
    }
    return text;
}

std::vector<std::string> rowsText(const tinydb_result& result)
{
    std::vector<std::string> rows;
    // Rows form a singly linked list that ends at a null next pointer, and they are read in result
    // order.
    for (const tinydb_result_row* row = result.firstRow; row; row = row->next)
        rows.push_back(rowText(result, *row));
    return rows;
}

std::string headersText(const tinydb_result& result)
{
    std::string text;
    // Produces "name:type" pairs joined by commas, for example "Name:1,Type:2"; an empty result
    // gives an empty string.
    for (int i = 0; i < result.columnCount; ++i)
        text += std::string(i ? "," : "") + result.headers[i].name + ":" + std::to_string(result.headers[i].type);
    return text;
}

} // namespace

TEST_F(UnitsTest, CreationTagsAndCodes)
{
    struct Case {
        const char* what;
        int code;
        int (*create)(TinydbDatabase*);
    };
    // The table and the list exist first, so each refusal below is tested against a unit that is
    // actually there.
    ASSERT_EQ(database->createTable("T", "ds", 0), TINYDB_OK);
    ASSERT_EQ(database->createList("L", "ds", 16, 0), TINYDB_OK);
    // Each case makes one creation call with a bad argument and gives the code it must return.
    const Case cases[] = {
        {"table with an unknown tag", TINYDB_ERR_WRONG_REQUEST, [](TinydbDatabase* d) { return d->createTable("X", "", 99, 0); }},
        {"list with an unknown tag", TINYDB_ERR_WRONG_REQUEST, [](TinydbDatabase* d) { return d->createList("X", "", 0, 1, 0); }},
        {"VOID variable", TINYDB_ERR_WRONG_REQUEST, [](TinydbDatabase* d) { return d->createTableVariable("T", "v", TINYDB_VOID, 0); }},
        {"variable of a missing table", TINYDB_ERR_TABLE_NOT_FOUND, [](TinydbDatabase* d) { return d->createTableVariable("nope", "v", TINYDB_INT, 0); }},
        {"variable of a list name", TINYDB_ERR_TABLE_NOT_FOUND, [](TinydbDatabase* d) { return d->createTableVariable("L", "v", TINYDB_INT, 0); }},
        {"table variable tag 4", TINYDB_ERR_WRONG_REQUEST, [](TinydbDatabase* d) { return d->createTableVariable("T", "v", TINYDB_INT, 4, 0); }},
        {"table variable tag 65", TINYDB_ERR_WRONG_REQUEST, [](TinydbDatabase* d) { return d->createTableVariable("T", "v", TINYDB_INT, 65, 0); }},
        {"refused IPv4 default", TINYDB_ERR_WRONG_REQUEST, [](TinydbDatabase* d) { return d->createTableVariable("T", "v", TINYDB_IPADDR, 1, "010.0.0.1", 0); }},
        {"trigger on itself", TINYDB_ERR_WRONG_REQUEST, [](TinydbDatabase* d) { return d->createTableVariable("T", "v", TINYDB_INT, 5, "t", "w", nullptr, 0); }},
        {"column tag 3", TINYDB_ERR_WRONG_REQUEST, [](TinydbDatabase* d) { return d->createListVariable("L", "c", TINYDB_INT, 0, 4, 3, nullptr, 0); }},
        {"VOID column", TINYDB_ERR_WRONG_REQUEST, [](TinydbDatabase* d) { return d->createListVariable("L", "c", TINYDB_VOID, 0, 4, 0); }},
        {"column of a missing list", TINYDB_ERR_TABLE_NOT_FOUND, [](TinydbDatabase* d) { return d->createListVariable("T", "c", TINYDB_INT, 0, 4, 0); }},
        {"refused IPv4 column default", TINYDB_ERR_WRONG_REQUEST, [](TinydbDatabase* d) { return d->createListVariable("L", "c", TINYDB_IPADDR, 0, 4, 1, "1.2.3.04", 0); }},
    };
    // The case text is streamed into the failure message, so a failing expectation names its case.
    for (const Case& c : cases)
        EXPECT_EQ(c.create(database), c.code) << c.what;
    // Nothing refused was added.
    EXPECT_EQ(database->units().size(), 2u);
    EXPECT_TRUE(table("T")->variables.empty());
    EXPECT_TRUE(list("L")->columns.empty());
}

TEST_F(UnitsTest, UnitFieldsLookupsAndDuplicates)
{
    ASSERT_EQ(database->createTable("Conf", "a-dataset-name-of-forty-characters-long!", 10, countNotification, 12, 3,
                                     5, 0),
              TINYDB_OK);
    ASSERT_EQ(database->createList("Items", "ds", 8, 11, 2, 0), TINYDB_OK);
    // Looking up "CONF" finds "Conf" because unit names are compared ignoring case.
    TinydbTable* conf = table("CONF");
    ASSERT_NE(conf, nullptr);
    // findList does not return a table, even when the name matches one.
    EXPECT_EQ(database->findList("conf"), nullptr);
    EXPECT_EQ(conf->timestamp, 1u);
    EXPECT_STREQ(conf->dataset, "a-dataset-name-of-forty-charact");
    EXPECT_EQ(conf->readRights, 3u);
    EXPECT_EQ(conf->writeRights, 5u);
    // readRights is 3 and 3 & 7 equals 3, so reading is allowed; for writing, 5 & 3 equals 1, not
    // 5, so it is refused.
    EXPECT_TRUE(conf->checkRead(7));
    EXPECT_FALSE(conf->checkWrite(3));
    EXPECT_EQ(list("items")->itemLimit, 2u);
    // The lookup returns 0 for a unit that is found and TABLE_NOT_FOUND for a name that is not.
    EXPECT_EQ(tinydb_find_unit("items"), 0);
    EXPECT_EQ(tinydb_find_unit("none"), TINYDB_ERR_TABLE_NOT_FOUND);

    // A second variable of an existing name goes after the first; lookups find the first.
    ASSERT_EQ(database->createTableVariable("Conf", "v", TINYDB_INT, 1, "1", 0), TINYDB_OK);
    // "V" matches "v" when case is ignored, yet it is still added; findVariable then returns the
    // earlier one, whose value is 1.
    ASSERT_EQ(database->createTableVariable("Conf", "V", TINYDB_INT, 1, "2", 0), TINYDB_OK);
    ASSERT_EQ(conf->variables.size(), 2u);
    EXPECT_EQ(conf->findVariable("v")->value.intValue, 1u);
}

TEST_F(UnitsTest, ColumnsOnlyWhileTheListIsEmpty)
{
    ASSERT_EQ(database->createList("L", "", 8, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("L", "a", TINYDB_INT, 0, 4, 0), TINYDB_OK);
    Vars vars;
    vars.text("a", "1");
    // Once the list holds an item, adding a column is refused with TINYDB_ERR_SYSTEM and the
    // column set stays unchanged.
    ASSERT_EQ(list("L")->add(vars.list, nullptr), TINYDB_OK);
    EXPECT_EQ(database->createListVariable("L", "b", TINYDB_INT, 4, 4, 0), TINYDB_ERR_SYSTEM);
    EXPECT_EQ(list("L")->columns.size(), 1u);
}

TEST_F(UnitsTest, ClearDataKeepsDefaultsAndIdentityCounter)
{
    ASSERT_EQ(database->createTable("T", "", 0), TINYDB_OK);
    ASSERT_EQ(database->createTableVariable("T", "s", TINYDB_STRING, 1, "default", 0), TINYDB_OK);
    ASSERT_EQ(database->createList("L", "", 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("L", "id", TINYDB_INT, 0, 0, 65, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("L", "n", TINYDB_STRING, 0, 0, 60, 0), TINYDB_OK);
    Vars a, b, change;
    a.text("n", "x");
    b.text("n", "y");
    change.text("s", "changed");
    ASSERT_EQ(list("L")->add(a.list, nullptr), TINYDB_OK);
    ASSERT_EQ(list("L")->add(b.list, nullptr), TINYDB_OK);
    ASSERT_EQ(table("T")->modify(nullptr, change.list, nullptr), TINYDB_OK);

    // clearData empties the list and restores the table variable to its default, but keeps the
    // identity counter at 2.
    EXPECT_EQ(database->clearData(), TINYDB_OK);
    EXPECT_EQ(list("L")->itemCount, 0u);
    EXPECT_EQ(list("L")->identityCounter.load(), 2u);
    EXPECT_STREQ(table("T")->findVariable("s")->value.getString(), "default");
    // The cleared index no longer holds "x".
    ASSERT_EQ(list("L")->add(a.list, nullptr), TINYDB_OK);
    // The re-added item gets identity 3, carrying on from the counter that was kept, not starting
    // again.
    EXPECT_EQ(listRows(*list("L")), std::vector<std::string>{"3|3|x"});
}

TEST_F(UnitsTest, UnregisterFreesTheUnitAndItsTriggers)
{
    ASSERT_EQ(database->createList("A", "", 0, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("A", "k", TINYDB_STRING, 0, 0, 64, 0), TINYDB_OK);
    ASSERT_EQ(database->createList("B", "", 0, 0), TINYDB_OK);
    // Column r of B points at A.k, which creates the trigger that unregistering A must release.
    ASSERT_EQ(database->createListVariable("B", "r", TINYDB_STRING, 0, 0, 5, "A", "k", nullptr, 0), TINYDB_OK);
    Vars item;
    item.text("k", "x");
    ASSERT_EQ(list("A")->add(item.list, nullptr), TINYDB_OK);
    tinydb_unregister_table("A"); // a list is not a table
    EXPECT_NE(list("A"), nullptr);
    // The lowercase name still unregisters "A", because list names are matched ignoring case.
    tinydb_unregister_list("a");
    EXPECT_EQ(list("A"), nullptr);
    EXPECT_EQ(database->triggers(), nullptr);
    // A timestamp of 0 is what a missing unit reports; an existing unit starts at 1.
    EXPECT_EQ(tinydb_get_timestamp("A"), 0u);
}

TEST_F(UnitsTest, DatasetTimestampsSumTheUnits)
{
    ASSERT_EQ(database->createTable("T1", "set", 0), TINYDB_OK);
    // "set" and "SET" name the same dataset, so its timestamp is 3 + 5 = 8; T3 belongs to "other"
    // and is left out.
    ASSERT_EQ(database->createTable("T2", "SET", 0), TINYDB_OK);
    ASSERT_EQ(database->createTable("T3", "other", 0), TINYDB_OK);
    table("T1")->timestamp = 3;
    table("T2")->timestamp = 5;
    EXPECT_EQ(tinydb_get_dataset_timestamp("set"), 8u);
    EXPECT_EQ(tinydb_get_timestamp("t3"), 1u);
}

TEST_F(UnitsTest, CatalogResults)
{
    tinydb_result* result = nullptr;
    ASSERT_EQ(database->showTableList(&result), TINYDB_OK);
    // An empty catalog still carries its four headers, with no rows.
    EXPECT_EQ(headersText(*result), "Name:1,Type:2,Dataset:1,ReadOnly:2");
    EXPECT_EQ(result->flags, tinydb_result::kRowExtras);
    EXPECT_EQ(result->rowCount, 0);
    database->freeQueryResult(result);

    ASSERT_EQ(database->createTable("Conf", "cfg", 0), TINYDB_OK);
    ASSERT_EQ(database->createTableVariable("Conf", "port", TINYDB_PORT, 63, 0), TINYDB_OK);
    ASSERT_EQ(database->createTableVariable("Conf", "name", TINYDB_STRING, 66, 20, 0), TINYDB_OK);
    ASSERT_EQ(database->createList("Users", "usr", 48, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("Users", "id", TINYDB_INT, 0, 4, 65, 0), TINYDB_OK);
    ASSERT_EQ(database->createListVariable("Users", "name", TINYDB_STRING, 8, 40, 60, 66, 0), TINYDB_OK);
    // This flag appears as the ReadOnly cell of Users, 1, in the table-list rows checked below.
    list("Users")->unitFlags = 1;

    struct Case {
        const char* name;
        int code;
        const char* headers;
        std::vector<std::string> rows;
    };
    // Lists and tables report the Size column with different header types: 3 for list columns, 2
    // for table variables.
    const Case columnCases[] = {
        {"users", TINYDB_OK, "Name:1,Type:2,Size:3,Flags:2", {"id|2|4|32", "name|1|40|66"}},
        {"CONF", TINYDB_OK, "Name:1,Type:2,Size:2,Flags:2", {"port|7|0|8", "name|1|0|64"}},
        {"missing", TINYDB_ERR_TABLE_NOT_FOUND, "", {}},
    };
    for (const Case& c : columnCases) {
        result = nullptr;
        EXPECT_EQ(tinydb_show_list_columns(c.name, &result), c.code) << c.name;
        // A refused lookup leaves the result pointer null, so there is nothing to free.
        if (c.code != TINYDB_OK) {
            EXPECT_EQ(result, nullptr);
            continue;
        }
        EXPECT_EQ(headersText(*result), c.headers) << c.name;
        EXPECT_EQ(rowsText(*result), c.rows) << c.name;
        EXPECT_EQ(result->flags, tinydb_result::kRowExtras);
        database->freeQueryResult(result);
    }

    ASSERT_EQ(database->showTableList(&result), TINYDB_OK);
    EXPECT_EQ(rowsText(*result), (std::vector<std::string>{"Conf|1|cfg|0", "Users|2|usr|1"}));
    // Every catalog row has source 0, active 1 and no row name.
    for (const tinydb_result_row* row = result->firstRow; row; row = row->next) {
        EXPECT_EQ(row->source, 0u);
        EXPECT_EQ(row->active, 1);
        EXPECT_EQ(row->rowName, nullptr);
    }
    database->freeQueryResult(result);

    result = nullptr;
    // Providers exist only for lists, so a table name is refused; a list with no providers gives
    // just the ID header and zero rows.
    EXPECT_EQ(tinydb_show_list_providers("Conf", &result), TINYDB_ERR_TABLE_NOT_FOUND);
    EXPECT_EQ(result, nullptr);
    ASSERT_EQ(tinydb_show_list_providers("users", &result), TINYDB_OK);
    EXPECT_EQ(headersText(*result), "ID:2");
    EXPECT_EQ(result->rowCount, 0);
    database->freeQueryResult(result);
}
