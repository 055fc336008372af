/*
 * Runs one parsed statement for one client session. processQuery parses the text with the member
 * parser and rejects shapes the statement kind does not allow. It then dispatches to a function
 * call, a count, a catalog listing, or a search, add, modify or remove. Each data path first turns
 * the parser's lists into owned key, column, control, order or change lists. It then takes the
 * database's structure read lock, finds the unit, checks the session's rights and hands the lists
 * to the unit, while the owner and lock helpers release everything on each return.
 */
#include "tinydb/sql_handler.h"

#include "tinydb/result_set.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_unit.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <new>

namespace zanto::tinydb {

namespace {

// The database's structure lock in the name of a handler step; it excludes nothing, the
// unit's own lock serialises its contents.
class StructureGuard {
public:
    // Locks at construction and unlocks in the destructor with the same caller name, so the lock
    // lasts exactly as long as the enclosing scope, including every early return.
    StructureGuard(TinydbDatabase* database, const char* caller) : database_(database), caller_(caller)
    {
        database_->structReadLock(caller_);
    }
    ~StructureGuard() { database_->structUnlock(caller_); }
    // Copying is deleted because a copy would unlock a second time when it too is destroyed.
    StructureGuard(const StructureGuard&) = delete;
    StructureGuard& operator=(const StructureGuard&) = delete;

private:
    TinydbDatabase* database_;
    const char* caller_;
};

// Owners of the building blocks, released on every way out.
struct KeysFree {
    void operator()(tinydb_key* keys) const { tinydb_key_free(keys); }
};
struct ColumnsFree {
    void operator()(tinydb_column* columns) const { tinydb_column_free(columns); }
};
struct ControlsFree {
    void operator()(tinydb_control* controls) const { tinydb_control_free(controls); }
};
struct VarsFree {
    void operator()(tinydb_var* vars) const { tinydb_var_free(vars); }
};

// A list built into a raw pointer and owned from then on.
template <class T, class Free> class Owned {
public:
    Owned() = default;
    ~Owned() { Free()(list); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* list = nullptr;
};

} // namespace

// Keeps both pointers without owning them; the parser is a member, so a handler holds the state of
// the last statement it parsed until the next parse resets it.
TinydbSqlHandler::TinydbSqlHandler(TinydbDatabase* database, tinydb_client_session* session)
    : database_(database), session_(session)
{
}

uint32_t TinydbSqlHandler::rights() const
{
    // Without a session the handler asks with rights 0.
    return session_ != nullptr ? session_->rights : 0;
}

int TinydbSqlHandler::processQuery(char* text, char& kind, tinydb_result*& result)
{
    // Both outputs are cleared first, so every error return leaves a null result unless a later
    // step sets one.
    result = nullptr;
    kind = 0;
    if (!parser_.parse(text)) return TINYDB_ERR_PARSE;
    // Kind is copied only after a successful parse, which is why a statement that does not parse
    // reports kind 0.
    kind = parser_.kind;
    try {
        // Function calls are dispatched before the kind switch; the parser marks them only when no
        // unquoted "from" appears.
        if (parser_.functionCall) return callFunction(result);
        const auto& columns = parser_.columns;
        switch (parser_.kind) {
        case 's':
            // count() and count64() are recognised only when the columns are exactly the name, "("
            // and ")", as in "select COUNT ( ) from Items".
            if (columns.size() == 3 && parser_.columnIsKeyword(1, "(") && parser_.columnIsKeyword(2, ")")) {
                if (parser_.columnIsKeyword(0, "count")) return getItemCount(result);
                if (parser_.columnIsKeyword(0, "count64")) return getItemCountX64(result);
            }
            // The pseudo unit "@" lists the tables and accepts only "select * from @".
            if (std::strcmp(parser_.unitName, "@") == 0) {
                if (columns.size() != 1 || std::strcmp(columns[0], "*") != 0) return TINYDB_ERR_ILLEGAL;
                return showTableList(result);
            }
            // A single column "@" lists the unit's columns and "#" its providers; neither takes
            // conditions.
            if (columns.size() == 1 &&
                (std::strcmp(columns[0], "@") == 0 || std::strcmp(columns[0], "#") == 0)) {
                if (!parser_.conditions.empty()) return TINYDB_ERR_ILLEGAL;
                return columns[0][0] == '@' ? showListColumns(result) : showListProviders(result);
            }
            if (columns.empty()) return TINYDB_ERR_ILLEGAL;
            return selectQuery(result);
        case 'd':
            // A delete names no columns, so "delete a from Items" is refused.
            if (!columns.empty()) return TINYDB_ERR_ILLEGAL;
            return deleteQuery();
        case 'i':
            // An insert needs at least one assignment and takes no conditions.
            if (parser_.assignments.empty() || !parser_.conditions.empty()) return TINYDB_ERR_ILLEGAL;
            return insertQuery();
        case 'u':
            // An update gets no further shape check here; the parser already required a set, where
            // or controls part.
            return updateQuery();
        default:
            return TINYDB_ERR_ILLEGAL;
        }
    } catch (const std::bad_alloc&) {
        // A result already created when memory ran out is freed so the caller never receives a
        // half-built set.
        if (result != nullptr) database_->freeQueryResult(result);
        result = nullptr;
        return TINYDB_ERR_MEMORY;
    }
}

// ---- function calls and counts ---------------------------------------------------------------

int TinydbSqlHandler::callFunction(tinydb_result*& result)
{
    // The function name, argument count and arguments come from the parser; the database looks the
    // function up and fills result.
    return database_->callFunction(parser_.functionName(), parser_.argumentCount, parser_.arguments(),
                                   session_, &result);
}

int TinydbSqlHandler::getItemCount(tinydb_result*& result)
{
    return countItems(result, false);
}

int TinydbSqlHandler::getItemCountX64(tinydb_result*& result)
{
    return countItems(result, true);
}

// Builds the keys before locking, so an illegal operator fails without touching the database. The
// count is read under the structure lock, and the one-row result is built after the lock is
// released.
int TinydbSqlHandler::countItems(tinydb_result*& result, bool x64)
{
    Owned<tinydb_key, KeysFree> keys;
    if (const int code = buildSqlKey(keys.list)) return code;
    uint64_t count = 0;
    {
        StructureGuard guard(database_, "TinydbSqlHandler::getItemCount");
        TinydbUnit* unit = database_->findUnit(parser_.unitName);
        if (unit == nullptr) return TINYDB_ERR_TABLE_NOT_FOUND;
        count = unit->getItemCount(keys.list);
    }
    result = database_->createQueryResult(2);
    if (result == nullptr) return TINYDB_ERR_MEMORY;
    result->addHeader("Count", x64 ? TINYDB_INT64 : TINYDB_INT, 0);
    tinydb_result_row_start(result, TINYDB_ROW_END);
    // The int column receives the count truncated to 32 bits: a count of 0x100000007 reports 7,
    // while count64() reports the full value.
    if (x64)
        result->addInt64(count);
    else
        result->addInt(static_cast<uint32_t>(count));
    return TINYDB_OK;
}

// ---- catalog ---------------------------------------------------------------------------------

int TinydbSqlHandler::showTableList(tinydb_result*& result)
{
    return database_->showTableList(&result);
}

int TinydbSqlHandler::showListColumns(tinydb_result*& result)
{
    return database_->showListColumns(parser_.unitName, &result);
}

int TinydbSqlHandler::showListProviders(tinydb_result*& result)
{
    return database_->showListProviders(parser_.unitName, &result);
}

// ---- data statements -------------------------------------------------------------------------

int TinydbSqlHandler::findUnitWithRights(TinydbUnit*& unit, bool write) const
{
    unit = database_->findUnit(parser_.unitName);
    if (unit == nullptr) return TINYDB_ERR_TABLE_NOT_FOUND;
    // Write statements ask checkWrite and selects checkRead, each with the session's rights.
    const bool allowed = write ? unit->checkWrite(rights()) : unit->checkRead(rights());
    return allowed ? TINYDB_OK : TINYDB_ERR_ACCESS_DENIED;
}

// Keys come first since they alone can fail; the column, control and order lists are built
// unconditionally. The lock then covers the lookup, the rights check and the search. List units
// get a result created with 4, other units with 2, which the unit's search sees as result->flags.
int TinydbSqlHandler::selectQuery(tinydb_result*& result)
{
    Owned<tinydb_key, KeysFree> keys;
    if (const int code = buildSqlKey(keys.list)) return code;
    Owned<tinydb_column, ColumnsFree> columns;
    Owned<tinydb_control, ControlsFree> controls;
    Owned<tinydb_column, ColumnsFree> order;
    buildSqlColumns(columns.list);
    buildSqlControls(controls.list);
    buildSqlOrderBy(order.list);

    StructureGuard guard(database_, "TinydbSqlHandler::selectQuery");
    TinydbUnit* unit = nullptr;
    if (const int code = findUnitWithRights(unit, false)) return code;
    result = database_->createQueryResult(unit->kind == TinydbUnit::LIST ? 4 : 2);
    if (result == nullptr) return TINYDB_ERR_MEMORY;
    const int code =
        unit->search(result, keys.list, columns.list, controls.list, static_cast<uint64_t>(parser_.limit),
                     static_cast<uint64_t>(parser_.offset), order.list);
    // On failure the partial result is freed and nulled, keeping the rule that an error hands back
    // no result.
    if (code != TINYDB_OK) {
        database_->freeQueryResult(result);
        result = nullptr;
    }
    return code;
}

int TinydbSqlHandler::insertQuery()
{
    // Insert takes no keys, and its list changes are always additions.
    Owned<tinydb_var, VarsFree> vars;
    Owned<tinydb_control, ControlsFree> controls;
    buildSqlVars(vars.list, false);
    buildSqlControls(controls.list);

    StructureGuard guard(database_, "TinydbSqlHandler::insertQuery");
    TinydbUnit* unit = nullptr;
    if (const int code = findUnitWithRights(unit, true)) return code;
    return unit->add(vars.list, controls.list);
}

int TinydbSqlHandler::updateQuery()
{
    // Update combines keys from its where part with changes whose list operation follows each
    // assignment's operator.
    Owned<tinydb_key, KeysFree> keys;
    if (const int code = buildSqlKey(keys.list)) return code;
    Owned<tinydb_var, VarsFree> vars;
    Owned<tinydb_control, ControlsFree> controls;
    buildSqlVars(vars.list, true);
    buildSqlControls(controls.list);

    StructureGuard guard(database_, "TinydbSqlHandler::updateQuery");
    TinydbUnit* unit = nullptr;
    if (const int code = findUnitWithRights(unit, true)) return code;
    return unit->modify(keys.list, vars.list, controls.list);
}

int TinydbSqlHandler::deleteQuery()
{
    // Delete hands the unit only the keys and controls; its statement carries no columns or
    // changes.
    Owned<tinydb_key, KeysFree> keys;
    if (const int code = buildSqlKey(keys.list)) return code;
    Owned<tinydb_control, ControlsFree> controls;
    buildSqlControls(controls.list);

    StructureGuard guard(database_, "TinydbSqlHandler::deleteQuery");
    TinydbUnit* unit = nullptr;
    if (const int code = findUnitWithRights(unit, true)) return code;
    return unit->remove(keys.list, controls.list);
}

// ---- builders --------------------------------------------------------------------------------

int TinydbSqlHandler::buildSqlKey(tinydb_key*& keys) const
{
    // Each condition becomes one key, in order. An operator refused by checkCmpOperator fails the
    // whole statement with TINYDB_ERR_ILLEGAL, and keys already appended are freed by the caller's
    // owner.
    for (const auto& condition : parser_.conditions) {
        if (!checkCmpOperator(condition.op)) return TINYDB_ERR_ILLEGAL;
        if (const int code =
                tinydb_key_set_string(&keys, condition.column, condition.value, condition.op, false))
            return code;
    }
    return TINYDB_OK;
}

void TinydbSqlHandler::buildSqlColumns(tinydb_column*& columns) const
{
    // "*" alone selects every column: no list.
    if (parser_.columns.size() == 1 && std::strcmp(parser_.columns[0], "*") == 0) return;
    // Otherwise each named column is appended in statement order with value 0; the order list uses
    // that value for direction.
    for (const char* name : parser_.columns)
        tinydb_column_add(&columns, name, 0);
}

void TinydbSqlHandler::buildSqlControls(tinydb_control*& controls) const
{
    // Every control keeps its name and value; the token between them is never examined by the
    // parser.
    for (const auto& control : parser_.controls)
        tinydb_control_add(&controls, control.name, control.value);
}

void TinydbSqlHandler::buildSqlOrderBy(tinydb_column*& order) const
{
    // At most one order column is built: value 1 for ascending, -1 for descending, so "order by a
    // desc" gives [a:-1].
    if (parser_.orderBy)
        tinydb_column_add(&order, parser_.orderBy->column, parser_.orderBy->ascending ? 1 : -1);
}

void TinydbSqlHandler::buildSqlVars(tinydb_var*& vars, bool forUpdate) const
{
    for (const auto& assignment : parser_.assignments) {
        // A single plain value becomes a text change; everything else becomes an id list.
        const bool single = !assignment.isList && assignment.values.size() == 1;
        // For an insert, the operator of a single value is not looked at. For an update, only "="
        // keeps a single value plain, so "m += 6" becomes a one-id list.
        if (single && (!forUpdate || assignment.op == TinydbSqlParser::SET)) {
            tinydb_var_set_void(&vars, assignment.column, assignment.values[0]);
            continue;
        }
        // Insert lists always add. Update lists pass the parser operator as the list operation,
        // which the test shows as 0 for "=", 1 for "+=" and 2 for "-=", so "l = {}" gives an empty
        // list with operation 0.
        const int operation = forUpdate ? assignment.op : static_cast<int>(tinydb_var::ADD);
        tinydb_var_set_idlist(&vars, assignment.column, const_cast<const char**>(assignment.values.data()),
                              static_cast<int>(assignment.values.size()), operation);
    }
}

} // namespace zanto::tinydb
