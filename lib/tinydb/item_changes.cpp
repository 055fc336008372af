// C entry points that find a unit by name and run its change operations.
#include "tinydb/tinydb_changes.h"

#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/unit_guard.h"

using namespace zanto::tinydb;

// Holds the structure lock as a reader from the lookup until modify returns, so the unit found
// stays alive during the change; a missing database and an unknown name both give
// TINYDB_ERR_TABLE_NOT_FOUND.
int tinydb_modify_item(const char* unitName, const tinydb_key* keys, tinydb_var* vars,
                       const tinydb_control* controls)
{
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    StructReadGuard guard(database, "tinydb_modify_item");
    TinydbUnit* unit = database->findUnit(unitName);
    if (!unit)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    return unit->modify(keys, vars, controls);
}

// Takes no StructReadGuard of its own: the lookup goes through findListLocked, and the identity
// pointer is handed on to add unchanged.
int tinydb_add_item(const char* listName, tinydb_var* vars, uint32_t* identity, const tinydb_control* controls)
{
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    TinydbList* list = database->findListLocked(listName);
    if (!list)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    return list->add(vars, identity, controls);
}

// The same lookup as the overload above, without the identity out parameter.
int tinydb_add_item(const char* listName, tinydb_var* vars, const tinydb_control* controls)
{
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    TinydbList* list = database->findListLocked(listName);
    if (!list)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    return list->add(vars, controls);
}

int tinydb_delete_item(const char* listName, const tinydb_key* keys, const tinydb_control* controls)
{
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    StructReadGuard guard(database, "tinydb_delete_item");
    // Only lists are looked up here, through findList, while modify accepts any unit via findUnit;
    // the removal runs under the read guard.
    TinydbUnit* list = database->findList(listName);
    if (!list)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    return list->remove(keys, controls);
}
