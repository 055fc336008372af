// The query dialect on real units: insert, update, delete, counts and catalog statements,
// with results written and decoded by the wire codec.
#include "test_support.h"
#include "tinydb/reply_decoder.h"
#include "tinydb/result_writer.h"
#include "tinydb/sql_handler.h"
#include "tinydb/result_set.h"
#include "tinydb/wire_protocol.h"
#include "units_test_fixture.h"
#include "wire_test_util.h"

#include <algorithm>
#include <cstring>

using namespace zanto::tinydb;
using namespace zanto::tinydb::wire;
using namespace zt::test::units;

namespace {

// Adds a Users list (id, name, groups) and a Conf table (port) to the fixture. run() sends a
// statement through the handler and keeps its result; decodedRows() writes that result as a wire
// reply and decodes it as the client would.
class DialectUnitsTest : public UnitsTest {
protected:
    void SetUp() override
    {
        UnitsTest::SetUp();
        // Tests lower these rights later to check that access is refused.
        session.rights = 0xFFFFFFFFu;
        ASSERT_EQ(database->createList("Users", "usr", 40, 12, 1, 2, 0), TINYDB_OK);
        ASSERT_EQ(database->createListVariable("Users", "id", TINYDB_INT, 0, 4, 65, 0), TINYDB_OK);
        ASSERT_EQ(database->createListVariable("Users", "name", TINYDB_STRING, 4, 16, 60, 66, 0), TINYDB_OK);
        ASSERT_EQ(database->createListVariable("Users", "groups", TINYDB_IDLIST, 24, 8, 1, "all", 0), TINYDB_OK);
        ASSERT_EQ(database->createTable("Conf", "cfg", 0), TINYDB_OK);
        ASSERT_EQ(database->createTableVariable("Conf", "port", TINYDB_PORT, 1, "443", 0), TINYDB_OK);
    }
    void TearDown() override
    {
        // Frees the result left by the last run().
        database->freeQueryResult(result);
        result = nullptr;
        UnitsTest::TearDown();
    }

    int run(const std::string& statement)
    {
        // The previous result is freed first, so result always belongs to the latest statement and
        // stays null when the handler sets none.
        database->freeQueryResult(result);
        result = nullptr;
        // processQuery receives a writable, NUL-terminated copy of the statement.
        std::vector<char> text(statement.begin(), statement.end());
        text.push_back('\0');
        TinydbSqlHandler handler(database, &session);
        char kind = 0;
        return handler.processQuery(text.data(), kind, result);
    }

    // The result as the client sees it: written as a reply and decoded.
    std::vector<std::vector<std::string>> decodedRows()
    {
        BufferSink sink;
        // The result is written as a query reply of kind 's', with password cells sent.
        EXPECT_EQ(writeReply(sink, kRequestTypeQuery, TINYDB_OK, 0, 's', result, PasswordCells::Send), TINYDB_OK);
        tinydb_query_result decoded;
        EXPECT_EQ(decodeReply(sink.bytes().data(), sink.bytes().size(), decoded), TINYDB_OK);
        std::vector<std::vector<std::string>> rows;
        for (uint32_t r = 0; r < decoded.rowCount; ++r) {
            std::vector<std::string> cells;
            for (int c = 0; c < decoded.columnCount; ++c) {
                const auto bytes = zt::test::wire::decodedCell(decoded, r, c);
                // Cells within the result's own columns take the header's type. The cell just past
                // them is read as a string and any later cells as integers. For example, "select
                // id name" has columnCount 2 but decodes to {"2","bob","","0","1"}: the empty
                // string, then two integers.
                const int type = c < result->columnCount ? result->headers[c].type : (c == result->columnCount ? TINYDB_STRING : TINYDB_INT);
                if (type == TINYDB_STRING) {
                    // A string cell ends at its first NUL byte.
                    cells.emplace_back(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
                } else if (bytes.size() == 4) {
                    uint32_t value;
                    std::memcpy(&value, bytes.data(), 4);
                    cells.push_back(std::to_string(value));
                } else if (bytes.size() == 8) {
                    uint64_t value;
                    std::memcpy(&value, bytes.data(), 8);
                    cells.push_back(std::to_string(value));
                } else {
                    // Cells of any other size, such as a two-byte port, are shown as hex.
                    cells.push_back(zt::test::toHex(bytes));
                }
            }
            rows.push_back(cells);
        }
        // The decoded reply holds its own memory, which is released before returning.
        clearQueryResult(decoded);
        return rows;
    }

    tinydb_client_session session{};
    tinydb_result* result = nullptr;
};

using Rows = std::vector<std::vector<std::string>>;

} // namespace

// Each statement is checked against its expected code, and then the units' contents are read
// directly. "ANN" is refused as a duplicate of "ann", so name matching ignores case.
TEST_F(DialectUnitsTest, DataStatementsChangeRealUnits)
{
    struct Case {
        const char* statement;
        int code;
    };
    const Case cases[] = {
        {"insert into Users set name = 'ann'", TINYDB_OK},
        {"insert Users set name = bob groups = {admin staff}", TINYDB_OK},
        {"insert Users set name = ANN", TINYDB_ERR_DUPLICATE_KEY},
        {"insert Users set name = 'a name far too long'", TINYDB_ERR_STRING_SIZE_LIMIT},
        {"update Users set groups += {ops} where name = bob", TINYDB_OK},
        {"update Users set groups -= {admin} where name = bob", TINYDB_OK},
        {"update Users set name = carl where name = ann", TINYDB_OK},
        {"update Users set name = bob where name = carl", TINYDB_ERR_DUPLICATE_KEY},
        {"update Conf set port = 8443", TINYDB_OK},
        {"update Conf set port = 1 where port = 2", TINYDB_ERR_ILLEGAL},
        {"insert Conf set port = 1", TINYDB_ERR_ILLEGAL},
        {"insert Missing set a = 1", TINYDB_ERR_TABLE_NOT_FOUND},
        {"delete from Users where name = nobody", TINYDB_OK},
    };
    // EXPECT lets every case run even after a wrong code.
    for (const Case& c : cases)
        EXPECT_EQ(run(c.statement), c.code) << c.statement;
    // Bob's groups: all (the column default) admin staff, then + ops, - admin.
    EXPECT_EQ(listRows(*list("Users")), (std::vector<std::string>{"1|1|carl|all", "2|2|bob|all,staff,ops"}));
    // The port is held in network byte order.
    EXPECT_EQ(ntohs(table("Conf")->findVariable("port")->value.portValue), 8443);

    // Only bob differs from carl, so the count is 1; the spaced form "count ( )" is accepted.
    ASSERT_EQ(run("select count ( ) from Users where name != carl"), TINYDB_OK);
    EXPECT_EQ(decodedRows(), (Rows{{"1"}}));
    ASSERT_EQ(run("select count64() from Conf"), TINYDB_OK);
    EXPECT_EQ(decodedRows(), (Rows{{"1"}}));
    // Deleting carl leaves bob as the only user.
    EXPECT_EQ(run("delete from Users where name = carl"), TINYDB_OK);
    ASSERT_EQ(run("select count() from Users"), TINYDB_OK);
    EXPECT_EQ(decodedRows(), (Rows{{"1"}}));

    // Rights: the list wants read bit 1 and write bit 2.
    session.rights = 1;
    // Rights 1 lacks write bit 2, so the delete is refused and bob remains.
    EXPECT_EQ(run("delete from Users"), TINYDB_ERR_ACCESS_DENIED);
    EXPECT_EQ(list("Users")->itemCount, 1u);
}

TEST_F(DialectUnitsTest, CatalogStatements)
{
    // Units are listed in creation order. The last three cells of each row are the same trailing
    // cells that decodedRows types past the result's own columns.
    ASSERT_EQ(run("select * from @"), TINYDB_OK);
    EXPECT_EQ(decodedRows(), (Rows{{"Users", "2", "usr", "0", "", "0", "1"}, {"Conf", "1", "cfg", "0", "", "0", "1"}}));
    // Lower-case "users" and "conf" still find the units.
    ASSERT_EQ(run("select @ from users"), TINYDB_OK);
    EXPECT_EQ(decodedRows(), (Rows{{"id", "2", "4", "32", "", "0", "1"},
                                   {"name", "1", "16", "66", "", "0", "1"},
                                   {"groups", "8", "8", "0", "", "0", "1"}}));
    ASSERT_EQ(run("select @ from conf"), TINYDB_OK);
    EXPECT_EQ(decodedRows(), (Rows{{"port", "7", "0", "0", "", "0", "1"}}));
    // "#" on a list gives an empty result. On the table Conf it reports not found and leaves no
    // result.
    ASSERT_EQ(run("select # from Users"), TINYDB_OK);
    EXPECT_EQ(decodedRows(), Rows{});
    EXPECT_EQ(run("select # from Conf"), TINYDB_ERR_TABLE_NOT_FOUND);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(run("select @ from Missing"), TINYDB_ERR_TABLE_NOT_FOUND);
    EXPECT_EQ(run("select @ from Users where a = 1"), TINYDB_ERR_ILLEGAL);
}

TEST_F(DialectUnitsTest, SelectsOnRealUnits)
{
    // The inserts give ann, bob, bert and carl identities 1 to 4 in insertion order, as the "id =
    // 4" case relies on.
    for (const char* name : {"ann", "bob", "bert", "carl"})
        ASSERT_EQ(run(std::string("insert Users set name = ") + name), TINYDB_OK) << name;
    struct Case {
        const char* statement;
        int code;
        Rows rows;
    };
    // Every expected row ends with the three cells the reply appends after the selected columns.
    const Case cases[] = {
        {"select id name from Users where name = BOB", TINYDB_OK, {{"2", "bob", "", "0", "1"}}},
        {"select name from Users where name LIKE 'b*' order by name desc", TINYDB_OK,
         {{"bob", "", "0", "1"}, {"bert", "", "0", "1"}}},
        {"select name from Users where name 'NOT LIKE' 'b*' limit 1 offset 1", TINYDB_OK, {{"carl", "", "0", "1"}}},
        {"select name from Users where name != ann and id = 4", TINYDB_OK, {{"carl", "", "0", "1"}}},
        {"select port from Conf", TINYDB_OK, {{"01bb"}}}, // 443 as two bytes, network order
        {"select port from Conf where port = 443", TINYDB_ERR_ILLEGAL, {}},
        {"select name from Missing", TINYDB_ERR_TABLE_NOT_FOUND, {}},
    };
    for (const Case& c : cases) {
        // ASSERT stops the test at the first wrong code, so decodedRows() never reads a result
        // from an unexpected path.
        ASSERT_EQ(run(c.statement), c.code) << c.statement;
        if (c.code == TINYDB_OK)
            EXPECT_EQ(decodedRows(), c.rows) << c.statement;
        else
            EXPECT_EQ(result, nullptr) << c.statement;
    }
    // Rights 2 lacks read bit 1, so even a plain select is refused.
    session.rights = 2; // the list wants read bit 1
    EXPECT_EQ(run("select name from Users"), TINYDB_ERR_ACCESS_DENIED);
}
