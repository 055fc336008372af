/*
 * Tests the statement handler against a database holding two recording units, Items as a list and
 * Settings as a table, and two registered functions. Each recording unit stores a text rendering
 * of the last call it received and returns its code field. Cases can therefore compare the exact
 * keys, columns, controls, order, limit, offset and changes the handler built. The fixture's run
 * copies each statement into a writable buffer, frees the previous result and keeps the new one
 * for inspection until TearDown frees it.
 */
#include "tinydb/sql_handler.h"

#include "tinydb/result_set.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace zanto::tinydb;

namespace {

// Renders the key list as "[column op value]" per key in list order, and as an empty string for no
// keys.
std::string keysText(const tinydb_key* keys)
{
    std::string out;
    for (; keys != nullptr; keys = keys->next)
        out += std::string("[") + keys->column + " " + keys->op + " " + keys->value + "]";
    return out;
}

std::string columnsText(const tinydb_column* columns)
{
    std::string out;
    for (; columns != nullptr; columns = columns->next) {
        out += std::string("[") + columns->name;
        // A column value of 0 is left out, so plain selected columns print as "[a]" and order
        // columns as "[a:-1]" or "[v:1]".
        if (columns->value != 0) out.append(":").append(std::to_string(columns->value));
        out += "]";
    }
    return out;
}

std::string controlsText(const tinydb_control* controls)
{
    std::string out;
    for (; controls != nullptr; controls = controls->next)
        out += std::string("[") + controls->name + "=" + controls->value + "]";
    return out;
}

std::string varsText(const tinydb_var* vars)
{
    std::string out;
    for (; vars != nullptr; vars = vars->next) {
        out += std::string("[") + vars->name;
        // Id lists print as " ids" plus the operation number and the ids joined by commas; any
        // other change prints as text.
        if (vars->type == TINYDB_IDLIST) {
            out += " ids" + std::to_string(vars->operation) + ":";
            for (const var_idlist* id = vars->value.idList; id != nullptr; id = id->next)
                out += std::string(id->str) + (id->next ? "," : "");
        } else {
            out += " text:" + std::string(vars->value.getString());
        }
        out += "]";
    }
    return out;
}

// A unit that writes down how it was called and answers with a set code.
class RecordingUnit : public TinydbUnit {
public:
    RecordingUnit(TinydbDatabase* database, const char* name, int kind) : TinydbUnit(database, name, kind, "test") {}

    int search(tinydb_result* result, const tinydb_key* keys, const tinydb_column* columns,
               const tinydb_control* controls, uint64_t limit, uint64_t offset,
               const tinydb_column* orderColumns) override
    {
        // Records every argument plus result->flags, so a case can check which value the handler
        // passed to createQueryResult.
        call = "search keys=" + keysText(keys) + " columns=" + columnsText(columns) + " controls=" +
               controlsText(controls) + " limit=" + std::to_string(limit) + " offset=" + std::to_string(offset) +
               " order=" + columnsText(orderColumns) + " flags=" + std::to_string(result->flags);
        // Adds one header and one row, so the handler receives a non-empty result from a
        // successful search.
        result->addHeader("a", TINYDB_INT, 0);
        tinydb_result_row_start(result, TINYDB_ROW_END);
        result->addInt(1);
        return code;
    }
    int search(tinydb_result*, const tinydb_search_query*, const tinydb_column*, const tinydb_control*, uint64_t,
               uint64_t, const tinydb_column*) override
    {
        call = "search by query";
        return code;
    }
    int modify(const tinydb_key* keys, tinydb_var* vars, const tinydb_control* controls) override
    {
        call = "modify keys=" + keysText(keys) + " vars=" + varsText(vars) + " controls=" + controlsText(controls);
        return code;
    }
    int add(tinydb_var* vars, const tinydb_control* controls) override
    {
        call = "add vars=" + varsText(vars) + " controls=" + controlsText(controls);
        return code;
    }
    int remove(const tinydb_key* keys, const tinydb_control* controls) override
    {
        call = "remove keys=" + keysText(keys) + " controls=" + controlsText(controls);
        return code;
    }
    uint64_t getItemCount(const tinydb_key* keys) override
    {
        call = "count keys=" + keysText(keys);
        // The value needs more than 32 bits, so the counts test can tell the truncated int answer,
        // 7, from the 64-bit one.
        return 0x100000007ull;
    }
    uint64_t getItemCount(const tinydb_search_query*) override { return 0; }
    int clearAllData() override { return 0; }
    int processReferences(const char*, int, const tinydb_value*, const tinydb_value*,
                          tinydb_reference_callback) override
    {
        return 0;
    }
    int doSaveToXmlStream(zanto::utils::ZStream*, tinydb_save_filter) override { return 0; }

    std::string call;
    int code = 0;
};

// Each thread keeps its own record of the last echo arguments.
thread_local std::vector<std::string> echoed;

// Stores the arguments and answers with one string cell holding the first argument, or an empty
// string when there are none.
int echoFunction(tinydb_result** result, int argc, char** argv, tinydb_client_session*)
{
    echoed.assign(argv, argv + argc);
    *result = tinydb_result_new(3);
    tinydb_result_header(*result, "resultString", TINYDB_STRING, 0);
    tinydb_result_row_start(*result, TINYDB_ROW_END);
    tinydb_result_string(*result, argc > 0 ? argv[0] : "");
    return 0;
}

// Returns an error after creating a result with a header only; the codes test still expects the
// handler's caller to see a null result.
int failingFunction(tinydb_result** result, int, char**, tinydb_client_session*)
{
    *result = tinydb_result_new(3);
    tinydb_result_header(*result, "partial", TINYDB_STRING, 0);
    return TINYDB_ERR_WRONG_REQUEST;
}

class SqlHandler : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from a fresh database, which TearDown frees again.
        tinydb_init("handler test seed", nullptr);
        database = tinydb_get_database();
        items = new RecordingUnit(database, "Items", TinydbUnit::LIST);
        settings = new RecordingUnit(database, "Settings", TinydbUnit::TABLE);
        database->addUnit(items);
        database->addUnit(settings);
        database->createFunction("echo", echoFunction, 0, 0);
        database->createFunction("fail", failingFunction, 0, 0);
        session = tinydb_client_session{};
        // All rights bits are set, so rights checks pass unless a test lowers them.
        session.rights = 0xFFFFFFFF;
    }
    void TearDown() override
    {
        database->freeQueryResult(result);
        tinydb_free_database();
    }

    int run(const std::string& statement, char* kind = nullptr)
    {
        // The parser modifies the text in place, so it gets a terminated copy rather than the
        // string's own storage.
        std::vector<char> buffer(statement.begin(), statement.end());
        buffer.push_back('\0');
        TinydbSqlHandler handler(database, &session);
        // The sentinel 'x' shows whether processQuery always writes kind: it must come back as a
        // statement letter or 0.
        char statementKind = 'x';
        // Frees the previous statement's result so that result only ever holds the latest one.
        if (result != nullptr) database->freeQueryResult(result);
        const int code = handler.processQuery(buffer.data(), statementKind, result);
        if (kind != nullptr) *kind = statementKind;
        return code;
    }

    TinydbDatabase* database = nullptr;
    RecordingUnit* items = nullptr;
    RecordingUnit* settings = nullptr;
    tinydb_client_session session{};
    tinydb_result* result = nullptr;
};

} // namespace

// Data statements reach the unit with the keys, columns, controls, order, limit and offset
// they name.
TEST_F(SqlHandler, DataStatementsReachTheUnit)
{
    // Worked values in these cases: a missing limit arrives as 18446744073709551615, the parser's
    // -1 cast to 64 bits, and "offset -3" is clamped to 0. Also, "items" in lower case still finds
    // Items, and the flags are 4 for the list unit and 2 for the table.
    const struct {
        std::string statement;
        bool onItems; // else on Settings
        std::string call;
    } cases[] = {
        {"select a b from Items where id = 3 and name LIKE x% controls ProviderID = 2 order by a desc limit 5 offset -3",
         true,
         "search keys=[id = 3][name LIKE x%] columns=[a][b] controls=[ProviderID=2] limit=5 offset=0 order=[a:-1] "
         "flags=4"},
        {"select * from items", true,
         "search keys= columns= controls= limit=18446744073709551615 offset=0 order= flags=4"},
        {"SELECT v FROM Settings ORDER BY v OFFSET 2", false,
         "search keys= columns=[v] controls= limit=18446744073709551615 offset=2 order=[v:1] flags=2"},
        {"delete from Items where id = 1 controls ProviderID = 9", true,
         "remove keys=[id = 1] controls=[ProviderID=9]"},
        {"insert into Items set name = \"bob b\" ids = {a b} one = {c} controls ProviderID = 1", true,
         "add vars=[name text:bob b][ids ids1:a,b][one ids1:c] controls=[ProviderID=1]"},
        {"update Items set ids -= {a} n = 5 m += 6 l = {} where id = 1", true,
         "modify keys=[id = 1] vars=[ids ids2:a][n text:5][m ids1:6][l ids0:] controls="},
        {"update Settings where v \"NOT LIKE\" x", false, "modify keys=[v NOT LIKE x] vars= controls="},
    };
    // Clears the recorded call first, so a statement that never reaches the unit leaves it empty
    // and fails the comparison.
    for (const auto& c : cases) {
        RecordingUnit* unit = c.onItems ? items : settings;
        unit->call.clear();
        EXPECT_EQ(run(c.statement), TINYDB_OK) << c.statement;
        EXPECT_EQ(unit->call, c.call) << c.statement;
    }
}

TEST_F(SqlHandler, StatementKindsAndCodes)
{
    // Settings needs right 4 to read and 8 to write; session rights 7 cover the first but not the
    // second.
    settings->readRights = 4;
    settings->writeRights = 8;
    session.rights = 7;
    const struct {
        const char* statement;
        int code;
        char kind;
    } cases[] = {
        {"select", TINYDB_ERR_PARSE, 0},
        {"select a from Items order by a order by b", TINYDB_ERR_PARSE, 0},
        {"select a from Missing", TINYDB_ERR_TABLE_NOT_FOUND, 's'},
        {"delete from Missing", TINYDB_ERR_TABLE_NOT_FOUND, 'd'},
        {"select count() from Missing", TINYDB_ERR_TABLE_NOT_FOUND, 's'},
        {"select a from Items where a < 1", TINYDB_ERR_ILLEGAL, 's'},
        {"update Items set a = 1 where a < 1", TINYDB_ERR_ILLEGAL, 'u'},
        {"delete a from Items", TINYDB_ERR_ILLEGAL, 'd'},
        {"insert Items where a = 1", TINYDB_ERR_ILLEGAL, 'i'},
        {"insert Items set a = 1 where a = 1", TINYDB_ERR_ILLEGAL, 'i'},
        {"select from Items", TINYDB_ERR_ILLEGAL, 's'},
        {"select a * from @", TINYDB_ERR_ILLEGAL, 's'},
        {"select # from Items where a = 1", TINYDB_ERR_ILLEGAL, 's'},
        // catalog statements (the recording units are neither tables nor lists)
        {"select * from @", TINYDB_OK, 's'},
        {"select @ from Items", TINYDB_ERR_TABLE_NOT_FOUND, 's'},
        {"select # from Items", TINYDB_ERR_TABLE_NOT_FOUND, 's'},
        // rights: read 4 held, write 8 not
        {"select v from Settings", TINYDB_OK, 's'},
        {"update Settings set v = 1", TINYDB_ERR_ACCESS_DENIED, 'u'},
        {"insert Settings set v = 1", TINYDB_ERR_ACCESS_DENIED, 'i'},
        {"delete from Settings", TINYDB_ERR_ACCESS_DENIED, 'd'},
        // functions
        {"select nothing()", TINYDB_ERR_FUNC_NOT_FOUND, 's'},
        {"select fail(1)", TINYDB_ERR_WRONG_REQUEST, 's'},
    };
    for (const auto& c : cases) {
        char kind = 'x';
        EXPECT_EQ(run(c.statement, &kind), c.code) << c.statement;
        EXPECT_EQ(kind, c.kind) << c.statement;
        // Every failing statement must come back with a null result, including the failing
        // function that created one.
        if (c.code != TINYDB_OK) {
            EXPECT_EQ(result, nullptr) << c.statement;
        }
    }
    // Rights 3 no longer cover the read right 4.
    session.rights = 3;
    EXPECT_EQ(run("select v from Settings"), TINYDB_ERR_ACCESS_DENIED);
}

TEST_F(SqlHandler, CountsAnswerOneCell)
{
    // The name is upper case and the parentheses stand apart, yet the statement still takes the
    // count path.
    ASSERT_EQ(run("select COUNT ( ) from Items where a = 1"), TINYDB_OK);
    EXPECT_EQ(items->call, "count keys=[a = 1]");
    ASSERT_NE(result, nullptr);
    // The count result is created with 2, whatever the unit kind.
    EXPECT_EQ(result->flags, 2u);
    ASSERT_EQ(result->columnCount, 1);
    EXPECT_STREQ(result->headers[0].name, "Count");
    EXPECT_EQ(result->headers[0].type, TINYDB_INT);
    ASSERT_EQ(result->rowCount, 1);
    EXPECT_EQ(result->firstRow->cells()[0].intValue, 7u); // the low 32 bits

    ASSERT_EQ(run("select count64() from Settings"), TINYDB_OK);
    EXPECT_EQ(result->headers[0].type, TINYDB_INT64);
    EXPECT_EQ(result->firstRow->cells()[0].int64Value, 0x100000007ull);
}

TEST_F(SqlHandler, FunctionCalls)
{
    // The backslash-t in the third argument reaches the function as a tab, and the quoted argument
    // keeps its space.
    ASSERT_EQ(run("select echo(word, \"a b\", x\\tz)"), TINYDB_OK);
    EXPECT_EQ(echoed, (std::vector<std::string>{"word", "a b", "x\tz"}));
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result->firstRow->cells()[0].getString(), "word");

    // A quoted "from" is an argument: the statement stays a function call.
    ASSERT_EQ(run("select echo(\"pw\", \"from\", Items)"), TINYDB_OK);
    EXPECT_EQ(echoed, (std::vector<std::string>{"pw", "from", "Items"}));

    // funclist is not registered in SetUp; the test expects it to answer with two rows.
    ASSERT_EQ(run("select funclist()"), TINYDB_OK);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->rowCount, 2);
}

// Any text, escaped as the RPC client escapes it, reaches the function unchanged.
TEST_F(SqlHandler, EscapedTextReachesTheFunctionUnchanged)
{
    // A fixed seed makes every run build the same 400 statements.
    std::mt19937 rng(7);
    const std::vector<std::string> pieces = {"\"", "'", "\\", "\\t", "(", ")", "{", "}", ",", "\r", "\n", "\t",
                                             " ", "=", "!=", "+=", "from", "where", "select", "limit", "x"};
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const int length = static_cast<int>(rng() % 12);
        for (int i = 0; i < length; ++i) {
            // About one character in three is a random byte from 1 to 255; zero is never drawn, so
            // the text holds no terminator inside it.
            if (rng() % 3 == 0)
                text += static_cast<char>(1 + rng() % 255);
            else
                text += pieces[rng() % pieces.size()];
        }
        std::string escaped;
        // Escapes only backslash and double quote. For example, the two characters \t become \\t,
        // which unescape turns back into \t rather than a tab.
        for (char c : text) {
            if (c == '\\' || c == '"') escaped += '\\';
            escaped += c;
        }
        ASSERT_EQ(run("select echo(\"" + escaped + "\")"), TINYDB_OK) << escaped;
        // The whole quoted text must arrive as exactly one argument.
        ASSERT_EQ(echoed.size(), 1u) << escaped;
        EXPECT_EQ(echoed[0], text) << escaped;
    }
}

// Clients run statements at the same time, each with its own handler and session.
TEST_F(SqlHandler, ConcurrentClients)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread has its own session and a new handler per round, and reuses that handler for
        // a second statement, so the parser's reset runs between statements.
        threads.emplace_back([this, t, &failures] {
            tinydb_client_session own{};
            own.rights = 0xFFFFFFFF;
            for (int i = 0; i < 50; ++i) {
                const std::string argument = std::to_string(t) + "-" + std::to_string(i);
                std::string statement = "select echo(\"" + argument + "\")";
                TinydbSqlHandler handler(database, &own);
                char kind = 0;
                tinydb_result* answer = nullptr;
                if (handler.processQuery(statement.data(), kind, answer) != TINYDB_OK || answer == nullptr ||
                    std::string(answer->firstRow->cells()[0].getString()) != argument)
                    ++failures;
                // The answer is freed before the handler's second statement writes into the same
                // pointer.
                database->freeQueryResult(answer);
                std::string missing = "select a from Missing where a = " + argument;
                // The missing unit must fail the same way on every thread while the others run.
                if (handler.processQuery(missing.data(), kind, answer) != TINYDB_ERR_TABLE_NOT_FOUND) ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Failures are counted rather than asserted inside the threads, and checked once after all
    // have joined.
    EXPECT_EQ(failures.load(), 0);
}
