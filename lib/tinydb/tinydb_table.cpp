/*
 * Implements the table unit, a fixed set of named, typed variables, each held in a TableItem that
 * owns its name, current value and default value. modify is the write path: it takes the database
 * structure read lock and then the unit write lock, finds each incoming var by name without regard
 * to case, and applies it to a copy of the stored value. The copy then passes the password step,
 * the variable hook and the string limit before it is stored. Committed changes of flagged
 * variables go to processTriggers, which calls processReferences on the target units. Adding and
 * removing rows is refused.
 */
#include "tinydb/tinydb_table.h"

#include "tinydb/fake_struct_mutex.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_triggers.h"
#include "tinydb/unit_guard.h"
#include "tinydb/value_changes.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

using namespace zanto::tinydb;

namespace {

// A null name becomes an empty string, so a stored name is never null; a failed strdup throws
// instead of leaving a null pointer.
char* duplicateName(const char* name)
{
    char* copy = strdup(name ? name : "");
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

// True only when the "table_idlist_ops" control equals "expected", in any case; with no such
// control, id lists keep the add and replace behaviour in modify.
bool idListOpsExpected(const tinydb_control* controls)
{
    const char* value = tinydb_control_get_string(controls, "table_idlist_ops");
    return value && strcasecmp(value, "expected") == 0;
}

// Copies of every variable's value, for the item hook; PWD copies are re-encoded.
class ValueArray {
public:
    // values_ is indexed in step with variables; the object keeps a reference to the vector, so
    // the vector must outlive it and must not change size meanwhile, or the destructor frees slots
    // by the wrong types.
    explicit ValueArray(const std::vector<TableItem*>& variables) : variables_(variables)
    {
        values_ = new tinydb_value[variables.size()];
        for (size_t i = 0; i < variables.size(); ++i) {
            copy_value(variables[i]->type, &values_[i], &variables[i]->value);
            // PWD copies go through storePassword with the stored text, as modify does for new
            // values, so old and new snapshots hold the same form.
            if (variables[i]->type == TINYDB_PWD)
                storePassword(values_[i], variables[i]->value.getString());
        }
    }
    ~ValueArray()
    {
        // Each slot is freed by the type of the variable at the same index.
        for (size_t i = 0; i < variables_.size(); ++i)
            values_[i].free(variables_[i]->type);
        delete[] values_;
    }
    ValueArray(const ValueArray&) = delete;
    ValueArray& operator=(const ValueArray&) = delete;

    tinydb_value* data() { return values_; }
    void set(size_t index, const tinydb_value& value) { copy_value(variables_[index]->type, &values_[index], &value); }

private:
    const std::vector<TableItem*>& variables_;
    tinydb_value* values_;
};

} // namespace

TableItem::TableItem(const char* variableName, int variableType) : name(duplicateName(variableName)), type(variableType)
{
}

// The copy shares the hook and the bound host memory, but gets its own name and its own copies of
// both values.
TableItem::TableItem(const TableItem& other)
    : name(duplicateName(other.name)), type(other.type), flags(other.flags), hook(other.hook),
      boundStorage(other.boundStorage), stringLimit(other.stringLimit)
{
    copy_value(type, &value, &other.value);
    copy_value(type, &defaultValue, &other.defaultValue);
}

TableItem& TableItem::operator=(const TableItem& other)
{
    if (this == &other)
        return *this;
    // The name is duplicated before anything is freed, so a bad_alloc leaves this item unchanged.
    char* newName = duplicateName(other.name);
    // Values are freed by the old type before type is overwritten, because freeing goes by type.
    value.free(type);
    defaultValue.free(type);
    std::free(name);
    name = newName;
    type = other.type;
    flags = other.flags;
    hook = other.hook;
    boundStorage = other.boundStorage;
    stringLimit = other.stringLimit;
    copy_value(type, &value, &other.value);
    copy_value(type, &defaultValue, &other.defaultValue);
    return *this;
}

TableItem::~TableItem()
{
    value.free(type);
    defaultValue.free(type);
    std::free(name);
}

TinydbTable::TinydbTable(TinydbDatabase* owner, const char* unitName, const char* datasetName)
    : TinydbUnit(owner, unitName, TABLE, datasetName)
{
}

TinydbTable::~TinydbTable()
{
    for (TableItem* variable : variables)
        delete variable;
}

// A linear scan that ignores case; the first match wins, so a later variable with the same name
// cannot be reached by name. A null name gives null.
TableItem* TinydbTable::findVariable(const char* variable)
{
    if (!variable)
        return nullptr;
    for (TableItem* item : variables) {
        if (strcasecmp(item->name, variable) == 0)
            return item;
    }
    return nullptr;
}

// A table has only its declared variables, so rows cannot be added or removed.
int TinydbTable::add(tinydb_var*, const tinydb_control*) { return TINYDB_ERR_ILLEGAL; }

int TinydbTable::remove(const tinydb_key*, const tinydb_control*) { return TINYDB_ERR_ILLEGAL; }

// Keys and queries are ignored: the count is always the number of variables.
uint64_t TinydbTable::getItemCount(const tinydb_key*)
{
    TinydbUnitGuard guard(this, "TinydbTable::getItemCount", TinydbUnitGuard::READ);
    return variables.size();
}

uint64_t TinydbTable::getItemCount(const tinydb_search_query*)
{
    TinydbUnitGuard guard(this, "TinydbTable::getItemCount", TinydbUnitGuard::READ);
    return variables.size();
}

// Only current values are freed; defaults stay, and the timestamp is not changed.
int TinydbTable::clearAllData()
{
    TinydbUnitGuard guard(this, "TinydbTable::clearAllData", TinydbUnitGuard::WRITE);
    for (TableItem* variable : variables)
        variable->value.free(variable->type);
    return TINYDB_OK;
}

// VOID variables are skipped; the timestamp is not changed.
int TinydbTable::loadDefaults()
{
    TinydbUnitGuard guard(this, "TinydbTable::loadDefaults", TinydbUnitGuard::WRITE);
    for (TableItem* variable : variables) {
        if (variable->type != TINYDB_VOID)
            copy_value(variable->type, &variable->value, &variable->defaultValue);
    }
    return TINYDB_OK;
}

// Called through processTriggers on a target unit. Every variable with that name is visited, not
// only the first. With a callback, the callback decides and reports a change by returning nonzero.
// Without one, only a value of the same type that compares equal to oldValue is replaced, or freed
// when newValue is null, as when the source is removed. The timestamp moves once, however many
// variables changed.
int TinydbTable::processReferences(const char* variableName, int type, const tinydb_value* oldValue,
                                   const tinydb_value* newValue, tinydb_reference_callback callback)
{
    TinydbUnitGuard guard(this, "TinydbTable::processReferences", TinydbUnitGuard::WRITE);
    bool changed = false;
    for (TableItem* variable : variables) {
        if (!variableName || strcasecmp(variable->name, variableName) != 0)
            continue;
        if (callback) {
            bool restart = false;
            if (callback(oldValue, newValue, &variable->value, restart))
                changed = true;
            continue;
        }
        if (variable->type != type || tinydb_compare_values(type, oldValue, &variable->value) != 0)
            continue;
        if (newValue)
            copy_value(type, &variable->value, newValue);
        else
            variable->value.free(type);
        changed = true;
    }
    if (changed)
        updateTimestamp();
    return TINYDB_OK;
}

int TinydbTable::modify(const tinydb_key* keys, tinydb_var* vars, const tinydb_control* controls)
{
    if (keys)
        return TINYDB_ERR_ILLEGAL;
    database->structReadLock("TinydbTable::modify");
    writeLock("TinydbTable::modify");
    const bool idListOps = idListOpsExpected(controls);
    int code = TINYDB_OK;
    bool counted = false;
    {
        // The snapshots live in this block, so they are built and freed while both locks are held.
        std::unique_ptr<ValueArray> oldValues, newValues;
        if (itemHook) {
            oldValues = std::make_unique<ValueArray>(variables);
            newValues = std::make_unique<ValueArray>(variables);
        }
        // The loop stops at the first error; vars applied before it stay applied.
        for (const tinydb_var* var = vars; var && code == TINYDB_OK; var = var->next) {
            size_t index = 0;
            TableItem* variable = nullptr;
            // A var matches by name and, unless it is VOID, by type; a var with no match is
            // skipped without error, e.g. a STRING var "Port" for an INT variable "port".
            for (; index < variables.size(); ++index) {
                TableItem* candidate = variables[index];
                if (var->name && strcasecmp(candidate->name, var->name) == 0 &&
                    (var->type == TINYDB_VOID || var->type == candidate->type)) {
                    variable = candidate;
                    break;
                }
            }
            if (!variable)
                continue;
            const int type = variable->type;
            const bool quiet = (variable->flags & TINYDB_FLAG_QUIET) != 0;

            // An untyped var on an id list is parsed as text into ids. Without the control the ids
            // are added; with it, REMOVE deletes the text's ids. This path skips the password
            // step, the hook, the limit and the triggers.
            if (type == TINYDB_IDLIST && var->type == TINYDB_VOID) {
                // Ids of a text: added, or by the var's operation when the caller asks for it.
                tinydb_value ids;
                ids.setVoid(TINYDB_IDLIST, var->value.getString());
                if (idListOps && var->operation == tinydb_var::REMOVE)
                    tinydb_idlist_del(&variable->value.idList, var->value.getString());
                else
                    applyIdListOperation(idListOps ? var->operation : tinydb_var::ADD, variable->value.idList,
                                         ids.idList);
                ids.free(TINYDB_IDLIST);
                if (newValues)
                    newValues->set(index, variable->value);
                counted = counted || !quiet;
                continue;
            }

            // Work goes into a copy, so a refusal leaves the stored value as it was.
            tinydb_value newValue;
            copy_value(type, &newValue, &variable->value);
            bool applied = false;
            code = applyVarToValue(*var, type, newValue, IdListText::ADD, applied);
            if (code == TINYDB_OK && type == TINYDB_PWD)
                code = storePassword(newValue, variable->value.getString());
            if (code == TINYDB_OK && variable->hook)
                variable->hook(name, variable->name, type, nullptr, &newValue, 1);
            // The limit counts the NUL: with limit 5, "abcd" (4+1) passes and "abcde" (5+1=6) is
            // refused; a limit of 0 means no limit.
            if (code == TINYDB_OK && type == TINYDB_STRING && (variable->flags & TINYDB_FLAG_LIMITED) &&
                variable->stringLimit != 0 && std::strlen(newValue.getString()) + 1 > variable->stringLimit)
                code = TINYDB_ERR_STRING_SIZE_LIMIT;
            if (code != TINYDB_OK) {
                newValue.free(type);
                break;
            }
            if (type == TINYDB_IDLIST && !idListOps && var->type == TINYDB_IDLIST) {
                // Without the control a typed list replaces the variable's list.
                applyIdListOperation(tinydb_var::REPLACE, newValue.idList, var->value.idList);
            }
            // The old value is kept only so triggers can match targets that still hold it.
            tinydb_value oldValue;
            copy_value(type, &oldValue, &variable->value);
            copy_value(type, &variable->value, &newValue);
            if (newValues)
                newValues->set(index, variable->value);
            // Only variables with the triggers flag notify other units, and they do so after the
            // new value is stored.
            if (variable->flags & TINYDB_FLAG_TRIGGERS)
                database->processTriggers(this, variable->name, type, &oldValue, &variable->value);
            oldValue.free(type);
            newValue.free(type);
            counted = counted || !quiet;
        }
        // The item hook runs only when every var succeeded, and gets old and new values of all
        // variables, changed or not.
        if (code == TINYDB_OK && itemHook)
            itemHook(name, oldValues->data(), newValues->data(), static_cast<int>(variables.size()));
    }
    // What was changed before a refusal still counts, so savers that go by the counter see it.
    if (counted)
        updateTimestamp();
    // Locks are released in the reverse order of taking them.
    unlock("TinydbTable::modify");
    database->structUnlock("TinydbTable::modify");
    return code;
}
