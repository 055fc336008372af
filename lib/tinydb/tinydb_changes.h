// C entry points that change the units of the process-wide database, found by name (any
// case). They check no rights: the caller decides who may change what. Each answers the code
// of the unit operation it calls, or 201 when there is no database or no such unit.
#pragma once

#include "tinydb/query_blocks.h"

#include <cstdint>

// Runs the table's or list's modify: a table refuses keys with 401.
int tinydb_modify_item(const char* unitName, const tinydb_key* keys, tinydb_var* vars,
                       const tinydb_control* controls);
// Adds an item to a list (or passes it to the provider named by "ProviderID"); the new
// item's identity number goes to *identity when the list has an identity column.
int tinydb_add_item(const char* listName, tinydb_var* vars, uint32_t* identity, const tinydb_control* controls);
int tinydb_add_item(const char* listName, tinydb_var* vars, const tinydb_control* controls);
// Removes the matching items of a list; a table is not found (201).
int tinydb_delete_item(const char* listName, const tinydb_key* keys, const tinydb_control* controls);
