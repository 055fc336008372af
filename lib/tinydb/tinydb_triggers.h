// Triggers: a source variable or column of one unit tied to a target variable or column of
// another, like a foreign key. A change of the source replaces (or clears) every equal target
// value, or lets a reference callback decide. Triggers also order the units by level, so a
// source unit comes before its targets. A trigger that would close a cycle between units is
// refused (207), so levels stay finite and units are always locked in one direction.
#pragma once

#include "tinydb/tinydb_unit.h"

struct TinydbTrigger {
    char* sourceUnit;     // owned
    char* sourceVariable; // owned
    char* targetUnit;     // owned
    char* targetVariable; // owned
    tinydb_reference_callback callback;
    bool resolved;
    TinydbTrigger* next;
};

// Creation tags of variables and columns (after tag 0, the end of a list).
enum TinydbCreateTag : int {
    TINYDB_TAG_END = 0,
    TINYDB_TAG_VALUE = 1,       // const char*: value (default) text
    TINYDB_TAG_HOOK = 2,        // tinydb_variable_hook
    TINYDB_TAG_STORAGE = 3,     // void*: bound storage (tables)
    TINYDB_TAG_TRIGGER = 5,     // source unit, source variable, tinydb_reference_callback
    TINYDB_TAG_TRIGGER2 = 6,    // the same
    TINYDB_TAG_NOTIFY = 10,     // tinydb_change_notification (units)
    TINYDB_TAG_ITEM_LIMIT = 11, // int (lists)
    TINYDB_TAG_RIGHTS = 12,     // two ints: read rights, write rights (units)
    TINYDB_TAG_ITEM_HOOK = 13,  // tinydb_item_hook (units)
    TINYDB_TAG_UNIQUE = 60,     // flag 0x02
    TINYDB_TAG_FLAG1 = 61,      // flag 0x01
    TINYDB_TAG_NOSAVE = 62,     // flag 0x04
    TINYDB_TAG_QUIET = 63,      // flag 0x08
    TINYDB_TAG_TRIGGERS = 64,   // flag 0x10, resolves pending triggers
    TINYDB_TAG_IDENTITY = 65,   // flag 0x20 (lists)
    TINYDB_TAG_LIMITED = 66,    // flag 0x40; tables take an int limit
};

enum TinydbItemFlag : uint32_t {
    TINYDB_FLAG_1 = 0x01,
    TINYDB_FLAG_UNIQUE = 0x02,
    TINYDB_FLAG_NOSAVE = 0x04,
    TINYDB_FLAG_QUIET = 0x08,
    TINYDB_FLAG_TRIGGERS = 0x10,
    TINYDB_FLAG_IDENTITY = 0x20,
    TINYDB_FLAG_LIMITED = 0x40,
};
