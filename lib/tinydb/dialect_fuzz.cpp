// libFuzzer target over the query dialect against a fixture database with three functions
// (echo, a failing one, and the built-in FuncList) and a list and a table whose contents the
// statements change: any statement parses or is refused, and
// every result it produces is written as a reply and decoded again to the same counts and
// cells. The statement's log text is made too.
#include "tinydb/reply_decoder.h"
#include "tinydb/result_set.h"
#include "tinydb/result_writer.h"
#include "tinydb/sql_handler.h"
#include "tinydb/sql_log_text.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zanto::tinydb;
using namespace zanto::tinydb::wire;

namespace {

// Aborting makes libFuzzer report the input as a crash.
void check(bool condition)
{
    if (!condition) std::abort();
}

// Answers its arguments in cells of several types; an odd count adds the row extras.
int echo(tinydb_result** result, int argc, char** argv, tinydb_client_session*)
{
    *result = tinydb_result_new(argc % 2 ? 4 : 3);
    tinydb_result_header(*result, "text", TINYDB_STRING, 0);
    tinydb_result_header(*result, "number", TINYDB_INT, 0);
    tinydb_result_header(*result, "ids", TINYDB_IDLIST, 0);
    tinydb_result_header(*result, "bytes", TINYDB_BINARY, 0);
    tinydb_result_header(*result, "port", TINYDB_PORT, 0);
    for (int i = 0; i < argc; ++i) {
        // Each argument becomes one row, named after the argument and with its index as the row's
        // source.
        tinydb_result_row_start(*result, TINYDB_ROW_NAME, argv[i], TINYDB_ROW_SOURCE, i, TINYDB_ROW_END);
        tinydb_result_string(*result, argv[i]);
        // Text that is not a number gives 0.
        tinydb_result_int(*result, static_cast<uint32_t>(std::atoi(argv[i])));
        var_idlist* ids = nullptr;
        // Row i's ID list holds arguments 0 through i, so row 2 carries three IDs.
        for (int j = 0; j <= i; ++j)
            tinydb_idlist_add(&ids, argv[j]);
        tinydb_result_idlist(*result, ids);
        tinydb_idlist_free(ids);
        tinydb_result_binary(*result, reinterpret_cast<const unsigned char*>(argv[i]), std::strlen(argv[i]));
        // The row index is cut to 16 bits.
        tinydb_result_port(*result, static_cast<uint16_t>(i));
    }
    return 0;
}

int fail(tinydb_result** result, int, char**, tinydb_client_session*)
{
    *result = tinydb_result_new(3);
    tinydb_result_header(*result, "partial", TINYDB_STRING, 0);
    return TINYDB_ERR_WRONG_REQUEST;
}

TinydbDatabase* fixture()
{
    // The fixture database and its functions, list and table are built only on the first call in
    // the process.
    static TinydbDatabase* database = [] {
        tinydb_init("dialect fuzz seed", nullptr);
        TinydbDatabase* db = tinydb_get_database();
        db->createFunction("echo", echo, 0, 0);
        db->createFunction("fail", fail, 0, TINYDB_FUNC_DESCRIPTION, "fails", 0);
        // A list and a table for the data and catalog statements; the item limit keeps the
        // state that runs leave behind small.
        db->createList("Users", "usr", 32, 11, 64, 0);
        db->createListVariable("Users", "id", TINYDB_INT, 0, 4, 65, 0);
        db->createListVariable("Users", "name", TINYDB_STRING, 4, 16, 60, 66, 0);
        db->createListVariable("Users", "addr", TINYDB_IPADDR, 20, 4, 0);
        db->createListVariable("Users", "port", TINYDB_PORT, 24, 2, 0);
        db->createListVariable("Users", "pwd", TINYDB_PWD, 0, 0, 0);
        db->createListVariable("Users", "group", TINYDB_STRING, 0, 0, 5, "Conf", "group", nullptr, 0);
        db->createTable("Conf", "cfg", 0);
        db->createTableVariable("Conf", "group", TINYDB_STRING, 1, "staff", 64, 0);
        db->createTableVariable("Conf", "limit", TINYDB_INT, 1, "5", 0);
        db->createTableVariable("Conf", "key", TINYDB_BINARY, 1, "00ff", 0);
        return db;
    }();
    return database;
}

std::vector<uint8_t> hostBytes(uint32_t v)
{
    std::vector<uint8_t> out(4);
    // The integer is copied in host byte order.
    std::memcpy(out.data(), &v, 4);
    return out;
}

// The value bytes a decoded cell must hold for a result cell.
std::vector<uint8_t> expectedCell(int type, const tinydb_value& cell)
{
    std::vector<uint8_t> out;
    switch (type) {
    case TINYDB_STRING:
    case TINYDB_PWD: {
        const char* text = cell.getString();
        // The terminating NUL is part of the expected value.
        out.assign(text, text + std::strlen(text) + 1);
        break;
    }
    case TINYDB_INT:
        out = hostBytes(cell.intValue);
        break;
    case TINYDB_INT64:
        out.resize(8);
        std::memcpy(out.data(), &cell.int64Value, 8);
        break;
    case TINYDB_IPADDR: // stays in network order
        out.resize(4);
        std::memcpy(out.data(), &cell.intValue, 4);
        break;
    case TINYDB_IP6ADDR:
        out.resize(16);
        std::memcpy(out.data(), &cell.ip6Value, 16);
        break;
    case TINYDB_PORT:
        out.resize(2);
        std::memcpy(out.data(), &cell.portValue, 2);
        break;
    case TINYDB_BINARY:
        // A binary cell with no data is expected to decode as empty.
        if (cell.binary.data != nullptr) out.assign(cell.binary.data, cell.binary.data + cell.binary.length);
        break;
    case TINYDB_IDLIST:
        // Each ID is a 4-byte length that counts its NUL, then the text and its NUL. A zero length
        // ends the list. For example, IDs "7" and "12" give (4 + 2) + (4 + 3) + 4 = 17 bytes.
        for (const var_idlist* id = cell.idList; id != nullptr; id = id->next) {
            const auto length = hostBytes(static_cast<uint32_t>(std::strlen(id->str) + 1));
            out.insert(out.end(), length.begin(), length.end());
            out.insert(out.end(), id->str, id->str + std::strlen(id->str) + 1);
        }
        out.resize(out.size() + 4, 0);
        break;
    default:
        break;
    }
    return out;
}

void compare(const tinydb_result* result, const tinydb_query_result& decoded)
{
    // With this flag set, the decoder carries three extra columns after the result's own: the row
    // name, the source and the active value.
    const bool extras = (result->flags & 4) != 0;
    check(decoded.columnCount == result->columnCount + (extras ? 3 : 0));
    check(decoded.rowCount == static_cast<uint32_t>(result->rowCount));
    check(decoded.resultFlags == result->flags);
    uint32_t r = 0;
    for (const tinydb_result_row* row = result->firstRow; row != nullptr; row = row->next, ++r) {
        // rows[r] must match the r-th row of the result's linked list.
        const uint8_t* at = decoded.rows[r];
        for (int c = 0; c < decoded.columnCount; ++c) {
            uint32_t length;
            std::memcpy(&length, at, 4);
            std::vector<uint8_t> expected;
            if (c < result->columnCount) {
                expected = expectedCell(result->headers[c].type, row->cells()[c]);
            } else if (c == result->columnCount) {
                // A row without a name is expected to decode as an empty text with its NUL.
                const char* name = row->rowName != nullptr ? row->rowName : "";
                expected.assign(name, name + std::strlen(name) + 1);
            } else {
                expected = hostBytes(c == result->columnCount + 1 ? row->source : row->active);
            }
            // The decoded cell's own length sets how many bytes are compared. The cursor then
            // moves to the next cell.
            check(std::vector<uint8_t>(at + 4, at + 4 + length) == expected);
            at += 4 + length;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TinydbDatabase* database = fixture();
    std::string statement(reinterpret_cast<const char*>(data), size);
    // Cuts the input at its first NUL, so an embedded NUL ends the statement.
    statement = statement.c_str(); // a query is a C text
    // The log text is built and thrown away, so only a crash while building it is caught.
    queryTextForLog(statement);

    tinydb_client_session session{};
    // The session has every rights bit set, so no statement is refused for lack of rights.
    session.rights = 0xFFFFFFFF;
    TinydbSqlHandler handler(database, &session);
    // processQuery gets a writable, NUL-terminated copy of the statement.
    std::vector<char> buffer(statement.begin(), statement.end());
    buffer.push_back('\0');
    char kind = 0;
    tinydb_result* result = nullptr;
    const int code = handler.processQuery(buffer.data(), kind, result);
    // An error must never come with a result.
    check(code == TINYDB_OK || result == nullptr);
    if (result == nullptr) return 0;

    BufferSink sink;
    // Password cells are sent as they are, which matches expectedCell giving TINYDB_PWD its full
    // text.
    check(writeReply(sink, 1, code, 0, static_cast<uint8_t>(kind), result, PasswordCells::Send) == TINYDB_OK);
    tinydb_query_result decoded;
    check(decodeReply(sink.bytes().data(), sink.bytes().size(), decoded) == TINYDB_OK);
    // Only replies of kind 's' are compared cell by cell. Every other reply only has to decode.
    if (kind == 's') compare(result, decoded);
    database->freeQueryResult(result);
    return 0;
}
