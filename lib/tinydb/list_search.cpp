// Searches of tables and lists into result sets.
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_table.h"

using namespace zanto::tinydb;

int TinydbList::search(tinydb_result*, const tinydb_key*, const tinydb_column*, const tinydb_control*, uint64_t,
                       uint64_t, const tinydb_column*)
{
    return TINYDB_ERR_SYSTEM;
}

int TinydbList::search(tinydb_result*, const tinydb_search_query*, const tinydb_column*, const tinydb_control*,
                       uint64_t, uint64_t, const tinydb_column*)
{
    return TINYDB_ERR_SYSTEM;
}

int TinydbTable::search(tinydb_result*, const tinydb_key*, const tinydb_column*, const tinydb_control*, uint64_t,
                        uint64_t, const tinydb_column*)
{
    return TINYDB_ERR_SYSTEM;
}

int TinydbTable::search(tinydb_result*, const tinydb_search_query*, const tinydb_column*, const tinydb_control*,
                        uint64_t, uint64_t, const tinydb_column*)
{
    return TINYDB_ERR_SYSTEM;
}
