// Applying one change (a tinydb_var) to a stored value, as tables and lists both do it.
#pragma once

#include "tinydb/query_blocks.h"

namespace zanto::tinydb {

enum class IdListText {
    REPLACE, // a text replaces the id list (list modify)
    ADD,     // a text's ids are added (adding an item, table variables)
};

// Applies `var` to `value` of `type`. Answers 0 with `applied` set, 0 with `applied` clear
// when the var's type does not fit, 207 for a text the type refuses (an IPv4 or IPv6
// address). The value is unchanged unless it answers 0 with `applied` set.
int applyVarToValue(const tinydb_var& var, int type, tinydb_value& value, IdListText textMode, bool& applied);

// Re-encodes a PWD value into the stored form with the default cipher; `storedOld` is the
// previous stored form. 0 or 206.
int storePassword(tinydb_value& value, const char* storedOld);

// Applies the id-list operation of `var` (replace, add, remove) with the ids of `source`.
void applyIdListOperation(int operation, var_idlist*& target, const var_idlist* source);

} // namespace zanto::tinydb
