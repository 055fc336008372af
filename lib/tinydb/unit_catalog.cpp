// Catalog queries: the units of the database, the columns or variables of a unit, the
// providers of a list, each as a result set with row extras.
#include "tinydb/result_set.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_table.h"
#include "tinydb/tinydb_triggers.h"
#include "tinydb/unit_guard.h"

using namespace zanto::tinydb;

int TinydbDatabase::showTableList(tinydb_result** result)
{
    // The result and its headers are built before the structure lock is taken. Rows are added
    // under it, one per unit in units_ order, with values in header order.
    tinydb_result* list = createQueryResult(tinydb_result::kRowExtras);
    list->addHeader("Name", TINYDB_STRING, 0);
    list->addHeader("Type", TINYDB_INT, 0);
    list->addHeader("Dataset", TINYDB_STRING, 0);
    list->addHeader("ReadOnly", TINYDB_INT, 0);
    StructReadGuard guard(this, "TinydbDatabase::showTableList()");
    for (const TinydbUnit* unit : units_) {
        tinydb_result_row_start(list, TINYDB_ROW_END);
        list->addString(unit->name);
        list->addInt(static_cast<uint32_t>(unit->kind));
        list->addString(unit->dataset);
        // Only bit 0 of unitFlags is reported, so ReadOnly is 0 or 1.
        list->addInt(unit->unitFlags & 1u);
    }
    *result = list;
    return TINYDB_OK;
}

int TinydbDatabase::showListColumns(const char* name, tinydb_result** result)
{
    StructReadGuard guard(this, "TinydbDatabase::showListColumns");
    // The name is tried as a list first; the table branch runs only when no list matches.
    if (auto* list = dynamic_cast<TinydbList*>(findList(name))) {
        tinydb_result* columns = createQueryResult(tinydb_result::kRowExtras);
        columns->addHeader("Name", TINYDB_STRING, 0);
        columns->addHeader("Type", TINYDB_INT, 0);
        columns->addHeader("Size", TINYDB_INT64, 0);
        columns->addHeader("Flags", TINYDB_INT, 0);
        for (const ListHeaderItem* column : list->columns) {
            tinydb_result_row_start(columns, TINYDB_ROW_END);
            columns->addString(column->name);
            columns->addInt(static_cast<uint32_t>(column->type));
            columns->addInt64(column->size);
            columns->addInt(column->flags);
        }
        *result = columns;
        return TINYDB_OK;
    }
    if (auto* table = dynamic_cast<TinydbTable*>(findTable(name))) {
        tinydb_result* variables = createQueryResult(tinydb_result::kRowExtras);
        variables->addHeader("Name", TINYDB_STRING, 0);
        variables->addHeader("Type", TINYDB_INT, 0);
        // For tables, Size is an INT column that is always 0, unlike the INT64 column size of
        // lists.
        variables->addHeader("Size", TINYDB_INT, 0);
        variables->addHeader("Flags", TINYDB_INT, 0);
        for (const TableItem* variable : table->variables) {
            tinydb_result_row_start(variables, TINYDB_ROW_END);
            variables->addString(variable->name);
            variables->addInt(static_cast<uint32_t>(variable->type));
            variables->addInt(0);
            variables->addInt(variable->flags);
        }
        *result = variables;
        return TINYDB_OK;
    }
    // Neither kind matched, and *result is left untouched.
    return TINYDB_ERR_TABLE_NOT_FOUND;
}

int TinydbDatabase::showListProviders(const char* name, tinydb_result** result)
{
    StructReadGuard guard(this, "TinydbDatabase::showListProviders");
    auto* list = dynamic_cast<TinydbList*>(findList(name));
    if (!list)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    tinydb_result* providers = createQueryResult(tinydb_result::kRowExtras);
    providers->addHeader("ID", TINYDB_INT, 0);
    // The provider chain is walked under the list's own provider read lock. That lock is nested
    // inside the structure read lock, which keeps unregisterList, a structure writer, from
    // deleting the list meanwhile.
    list->providerLock.readLock();
    for (const TinydbProviderEntry* entry = list->providers; entry; entry = entry->next) {
        tinydb_result_row_start(providers, TINYDB_ROW_END);
        providers->addInt(static_cast<uint32_t>(entry->id));
    }
    // The provider lock is released before returning; the structure lock is released when the
    // guard leaves scope.
    list->providerLock.unlock();
    *result = providers;
    return TINYDB_OK;
}

int tinydb_show_list_columns(const char* name, tinydb_result** result)
{
    TinydbDatabase* database = tinydb_get_database();
    // Without a database these wrappers report TINYDB_ERR_TABLE_NOT_FOUND, the same code as an
    // unknown name.
    return database ? database->showListColumns(name, result) : TINYDB_ERR_TABLE_NOT_FOUND;
}

int tinydb_show_list_providers(const char* name, tinydb_result** result)
{
    TinydbDatabase* database = tinydb_get_database();
    return database ? database->showListProviders(name, result) : TINYDB_ERR_TABLE_NOT_FOUND;
}
