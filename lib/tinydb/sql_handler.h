// TinydbSqlHandler: runs one statement of the query dialect for one client. It parses the
// statement, checks its shape, turns it into keys, columns, controls, order and changes, and
// calls the database: registered functions, item counts, searches, adds, modifications and
// removals. One handler per request, on the client's thread; the session decides the rights.
#pragma once

#include "tinydb/client_session.h"
#include "tinydb/query_blocks.h"
#include "tinydb/sql_parser.h"

class TinydbDatabase;
class TinydbUnit;
class tinydb_result;

namespace zanto::tinydb {

class TinydbSqlHandler {
public:
    // session may be null for a caller without one (no rights).
    TinydbSqlHandler(TinydbDatabase* database, tinydb_client_session* session);

    // Parses and runs the statement in text (modified in place). Returns 0 or a database code;
    // kind is the statement's letter (0 when it did not parse); result receives the result set
    // of statements that produce rows (null otherwise), which the caller frees.
    int processQuery(char* text, char& kind, tinydb_result*& result);

private:
    int callFunction(tinydb_result*& result);
    int getItemCount(tinydb_result*& result);
    int getItemCountX64(tinydb_result*& result);
    int showTableList(tinydb_result*& result);
    int showListColumns(tinydb_result*& result);
    int showListProviders(tinydb_result*& result);
    int selectQuery(tinydb_result*& result);
    int insertQuery();
    int updateQuery();
    int deleteQuery();

    int buildSqlKey(tinydb_key*& keys) const;
    void buildSqlColumns(tinydb_column*& columns) const;
    void buildSqlControls(tinydb_control*& controls) const;
    void buildSqlOrderBy(tinydb_column*& order) const;
    // The changes of an insert (lists add their ids) or an update (lists by their operator).
    void buildSqlVars(tinydb_var*& vars, bool forUpdate) const;

    int countItems(tinydb_result*& result, bool x64);
    // The unit of the statement with the session's read or write rights checked: 0, 201 or 200.
    int findUnitWithRights(TinydbUnit*& unit, bool write) const;
    uint32_t rights() const;

    TinydbDatabase* database_;
    tinydb_client_session* session_;
    TinydbSqlParser parser_;
};

} // namespace zanto::tinydb
