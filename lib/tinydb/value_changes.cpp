/*
 * Applies one change to a stored value. A text change is parsed into the value's type on a scratch
 * copy, a change of the same type replaces the value, or, for id lists, adds, removes or replaces
 * ids. Passwords are re-encoded into their stored form with the default cipher.
 */
#include "tinydb/value_changes.h"

#include "tinydb/password_ciphers.h"
#include "tinydb/tinydb_global.h"

#include <cstring>
#include <string>

namespace zanto::tinydb {

void applyIdListOperation(int operation, var_idlist*& target, const var_idlist* source)
{
    switch (operation) {
    case tinydb_var::ADD:
        for (const var_idlist* id = source; id; id = id->next)
            tinydb_idlist_add(&target, id->str);
        break;
    case tinydb_var::REMOVE:
        for (const var_idlist* id = source; id; id = id->next)
            tinydb_idlist_del(&target, id->str);
        break;
    // Any operation other than ADD or REMOVE replaces the whole list.
    default: {
        // The copy is taken before the target is freed, so a source that is the target's own list
        // is still readable while it is copied.
        var_idlist* copy = tinydb_idlist_copy(source);
        tinydb_idlist_free(target);
        target = copy;
        break;
    }
    }
}

int applyVarToValue(const tinydb_var& var, int type, tinydb_value& value, IdListText textMode, bool& applied)
{
    applied = false;
    if (var.type == TINYDB_VOID) {
        // The text is parsed into a copy, so a refused text leaves `value` untouched and `applied`
        // clear.
        tinydb_value converted;
        copy_value(type, &converted, &value);
        const bool add = type == TINYDB_IDLIST && textMode == IdListText::ADD;
        if (!converted.setVoid(type, var.value.getString(), add)) {
            converted.free(type);
            return TINYDB_ERR_WRONG_REQUEST;
        }
        value.free(type);
        copy_value(type, &value, &converted);
        converted.free(type);
        applied = true;
        return TINYDB_OK;
    }
    // A typed change of another type is not an error: it answers 0 with `applied` clear and the
    // value unchanged.
    if (var.type != type)
        return TINYDB_OK;
    if (type == TINYDB_IDLIST)
        applyIdListOperation(var.operation, value.idList, var.value.idList);
    else
        copy_value(type, &value, &var.value);
    applied = true;
    return TINYDB_OK;
}

int storePassword(tinydb_value& value, const char* storedOld)
{
    const char* cipher = tinydb_get_default_password_cipher();
    // A missing previous stored form is passed on as empty text, and a missing default cipher
    // falls back to the fixed name shown.
    if (!value.scramblePassword(storedOld ? storedOld : "", cipher ? cipher : "M7Q"))
        return TINYDB_ERR_PASSWORD_FORMAT;
    return TINYDB_OK;
}

} // namespace zanto::tinydb
