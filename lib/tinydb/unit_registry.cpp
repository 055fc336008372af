// Creating and removing units, their variables and columns, and the whole-database
// operations over units.
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_table.h"
#include "tinydb/tinydb_triggers.h"
#include "tinydb/unit_guard.h"

#include <strings.h>

#include <memory>

using namespace zanto::tinydb;

namespace {

// Reads the unit tags shared by tables and lists; false for an unknown tag.
bool readUnitTag(TinydbUnit& unit, int tag, va_list& args)
{
    // Each case consumes exactly the arguments its tag carries. RIGHTS reads two ints, read rights
    // then write rights. Values are read as int because variadic arguments are promoted.
    switch (tag) {
    case TINYDB_TAG_NOTIFY:
        unit.changeNotification = va_arg(args, tinydb_change_notification);
        return true;
    case TINYDB_TAG_RIGHTS:
        unit.readRights = static_cast<uint32_t>(va_arg(args, int));
        unit.writeRights = static_cast<uint32_t>(va_arg(args, int));
        return true;
    case TINYDB_TAG_ITEM_HOOK:
        unit.itemHook = va_arg(args, tinydb_item_hook);
        return true;
    default:
        return false;
    }
}

// Reads a unit's tags from tag up to TINYDB_TAG_END. readOwnTag is asked first and takes
// the tags only this kind of unit has; false for an unknown tag.
template <typename OwnTagReader>
bool readUnitTags(TinydbUnit& unit, int tag, va_list args, const OwnTagReader& readOwnTag)
{
    va_list tags;
    // Works on a copy, so the caller's va_list is not advanced and stays valid for its own va_end.
    va_copy(tags, args);
    bool known = true;
    // Each pass handles one tag and its arguments, then reads the next tag. The first unknown tag
    // stops the walk and leaves later arguments unread.
    for (; tag != TINYDB_TAG_END; tag = va_arg(tags, int)) {
        // readOwnTag is tried first, so a tag it accepts never reaches readUnitTag.
        if (!readOwnTag(tag, tags) && !readUnitTag(unit, tag, tags)) {
            known = false;
            break;
        }
    }
    va_end(tags);
    return known;
}

// Flag tags 60 to 64 shared by variables and columns; 0 when the tag is none of them.
uint32_t flagOfTag(int tag)
{
    // A nonzero result marks a flag tag with no argument; callers OR it into the item's flags and
    // go on to the next tag.
    switch (tag) {
    case TINYDB_TAG_UNIQUE:
        return TINYDB_FLAG_UNIQUE;
    case TINYDB_TAG_FLAG1:
        return TINYDB_FLAG_1;
    case TINYDB_TAG_NOSAVE:
        return TINYDB_FLAG_NOSAVE;
    case TINYDB_TAG_QUIET:
        return TINYDB_FLAG_QUIET;
    case TINYDB_TAG_TRIGGERS:
        return TINYDB_FLAG_TRIGGERS;
    default:
        return 0;
    }
}

} // namespace

int TinydbDatabase::createTable(const char* name, const char* dataset, int tag, ...)
{
    va_list args;
    va_start(args, tag);
    const int code = createTableV(name, dataset, tag, args);
    va_end(args);
    return code;
}

int TinydbDatabase::createTableV(const char* name, const char* dataset, int tag, va_list args)
{
    // The table is owned by unique_ptr until addUnit, so an unknown tag returns with it freed and
    // nothing registered.
    auto table = std::make_unique<TinydbTable>(this, name, dataset);
    // Tables have no tags of their own, so the own-tag reader refuses every tag.
    if (!readUnitTags(*table, tag, args, [](int, va_list&) { return false; }))
        return TINYDB_ERR_WRONG_REQUEST;
    // Tags are read before the structure write lock, while the new table is reachable only through
    // this function. The lock covers only adding the table.
    StructWriteGuard guard(this, "TinydbDatabase::createTableV");
    addUnit(table.release());
    return TINYDB_OK;
}

int TinydbDatabase::createList(const char* name, const char* dataset, int recordSize, int tag, ...)
{
    va_list args;
    va_start(args, tag);
    const int code = createListV(name, dataset, recordSize, tag, args);
    va_end(args);
    return code;
}

int TinydbDatabase::createListV(const char* name, const char* dataset, int recordSize, int tag, va_list args)
{
    auto list = std::make_unique<TinydbList>(this, name, dataset, recordSize);
    // ITEM_LIMIT is the only list-specific tag and consumes one int.
    const auto readListTag = [&list](int tag, va_list& tags) {
        if (tag != TINYDB_TAG_ITEM_LIMIT)
            return false;
        list->itemLimit = static_cast<uint32_t>(va_arg(tags, int));
        return true;
    };
    if (!readUnitTags(*list, tag, args, readListTag))
        return TINYDB_ERR_WRONG_REQUEST;
    StructWriteGuard guard(this, "TinydbDatabase::createListV");
    addUnit(list.release());
    return TINYDB_OK;
}

int TinydbDatabase::createTableVariable(const char* table, const char* variable, int type, int tag, ...)
{
    va_list args;
    va_start(args, tag);
    const int code = createTableVariableV(table, variable, type, tag, args);
    va_end(args);
    return code;
}

int TinydbDatabase::createTableVariableV(const char* tableName, const char* variable, int type, int tag,
                                         va_list args)
{
    // VOID is refused before any lock or lookup.
    if (type == TINYDB_VOID)
        return TINYDB_ERR_WRONG_REQUEST;
    // The structure write lock is held from the lookup to the end, so unregisterTable cannot
    // delete the table while its tags are applied.
    StructWriteGuard guard(this, "TinydbDatabase::createTableVariableV");
    auto* table = dynamic_cast<TinydbTable*>(findTable(tableName));
    if (!table)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    auto item = std::make_unique<TableItem>(variable, type);
    va_list tags;
    va_copy(tags, args);
    int code = TINYDB_OK;
    // Tag reading stops after the first failure. The item is then freed by unique_ptr and the
    // table's variables are unchanged.
    for (; tag != TINYDB_TAG_END && code == TINYDB_OK; tag = va_arg(tags, int)) {
        if (const uint32_t flag = flagOfTag(tag)) {
            item->flags |= flag;
            if (tag == TINYDB_TAG_TRIGGERS)
                finishTriggers(table);
            continue;
        }
        switch (tag) {
        case TINYDB_TAG_VALUE: {
            const char* text = va_arg(tags, const char*);
            // The same text seeds both the current value and the default value.
            if (!item->value.setVoid(type, text) || !item->defaultValue.setVoid(type, text))
                code = TINYDB_ERR_WRONG_REQUEST; // a text the type refuses
            break;
        }
        case TINYDB_TAG_HOOK:
            item->hook = va_arg(tags, tinydb_variable_hook);
            break;
        case TINYDB_TAG_STORAGE:
            item->boundStorage = va_arg(tags, void*);
            break;
        case TINYDB_TAG_TRIGGER:
        // Both trigger tags consume three arguments (source unit, source variable, callback) and
        // register the same way, against this table and variable name.
        case TINYDB_TAG_TRIGGER2: {
            const char* sourceUnit = va_arg(tags, const char*);
            const char* sourceVariable = va_arg(tags, const char*);
            auto callback = va_arg(tags, tinydb_reference_callback);
            code = registerTrigger(sourceUnit, sourceVariable, table->name, variable, callback);
            break;
        }
        case TINYDB_TAG_LIMITED:
            // For tables, LIMITED carries an int limit stored in stringLimit and also sets the
            // flag.
            item->stringLimit = static_cast<uint64_t>(va_arg(tags, int));
            item->flags |= TINYDB_FLAG_LIMITED;
            break;
        default:
            code = TINYDB_ERR_WRONG_REQUEST;
            break;
        }
    }
    va_end(tags);
    if (code != TINYDB_OK)
        return code;
    // Inside the structure lock, the table's own write lock is held only for the push_back, so
    // table readers see the variable either absent or complete.
    table->writeLock("TinydbDatabase::createTableVariableV");
    table->variables.push_back(item.release());
    table->unlock("TinydbDatabase::createTableVariableV");
    return TINYDB_OK;
}

int TinydbDatabase::createListVariable(const char* list, const char* column, int type, uint32_t offset,
                                       uint64_t size, int tag, ...)
{
    va_list args;
    va_start(args, tag);
    const int code = createListVariableV(list, column, type, offset, size, tag, args);
    va_end(args);
    return code;
}

int TinydbDatabase::createListVariableV(const char* listName, const char* column, int type, uint32_t offset,
                                        uint64_t size, int tag, va_list args)
{
    if (type == TINYDB_VOID)
        return TINYDB_ERR_WRONG_REQUEST;
    StructWriteGuard guard(this, "TinydbDatabase::createListVariableV");
    auto* list = dynamic_cast<TinydbList*>(findList(listName));
    if (!list)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    // A column can only be added to an empty list. setColumns below empties the unique index,
    // which stays consistent only when there are no items to lose from it.
    if (list->itemCount != 0)
        return TINYDB_ERR_SYSTEM;
    auto header = std::make_unique<ListHeaderItem>(column, type, offset, size);
    va_list tags;
    va_copy(tags, args);
    int code = TINYDB_OK;
    for (; tag != TINYDB_TAG_END && code == TINYDB_OK; tag = va_arg(tags, int)) {
        if (const uint32_t flag = flagOfTag(tag)) {
            header->flags |= flag;
            if (tag == TINYDB_TAG_TRIGGERS)
                finishTriggers(list);
            continue;
        }
        switch (tag) {
        // Lists keep only a default value; there is no current value to seed here.
        case TINYDB_TAG_VALUE:
            if (!header->defaultValue.setVoid(type, va_arg(tags, const char*)))
                code = TINYDB_ERR_WRONG_REQUEST; // a text the type refuses
            break;
        case TINYDB_TAG_HOOK:
            header->hook = va_arg(tags, tinydb_variable_hook);
            break;
        case TINYDB_TAG_TRIGGER:
        case TINYDB_TAG_TRIGGER2: {
            const char* sourceUnit = va_arg(tags, const char*);
            const char* sourceVariable = va_arg(tags, const char*);
            auto callback = va_arg(tags, tinydb_reference_callback);
            code = registerTrigger(sourceUnit, sourceVariable, list->name, column, callback);
            break;
        }
        // IDENTITY and LIMITED are flags without arguments here; unlike the table case, LIMITED
        // reads no limit.
        case TINYDB_TAG_IDENTITY:
            header->flags |= TINYDB_FLAG_IDENTITY;
            break;
        case TINYDB_TAG_LIMITED:
            header->flags |= TINYDB_FLAG_LIMITED;
            break;
        default:
            code = TINYDB_ERR_WRONG_REQUEST;
            break;
        }
    }
    va_end(tags);
    if (code != TINYDB_OK)
        return code;
    // The column is added and the unique column set rebuilt under the list's write lock, so the
    // index never names a column the list lacks.
    list->writeLock("TinydbDatabase::createListVariableV");
    list->columns.push_back(header.release());
    std::vector<int> positions, types;
    // Positions are indices into columns, which also index item values. For example, columns A
    // (unique), B and C (unique) give positions {0, 2}.
    for (size_t i = 0; i < list->columns.size(); ++i) {
        if (list->columns[i]->flags & TINYDB_FLAG_UNIQUE) {
            positions.push_back(static_cast<int>(i));
            types.push_back(list->columns[i]->type);
        }
    }
    list->uniqueIndex.setColumns(std::move(positions), std::move(types));
    list->unlock("TinydbDatabase::createListVariableV");
    return TINYDB_OK;
}

void TinydbDatabase::unregisterTable(const char* name)
{
    StructWriteGuard guard(this, "TinydbDatabase::unregisterTable");
    // The unit is cut from the registry and deleted under the structure write lock. Triggers
    // naming it are then removed while the lock is still held.
    delete cutTable(name);
    removeUnitTriggers(name);
}

void TinydbDatabase::unregisterList(const char* name)
{
    StructWriteGuard guard(this, "TinydbDatabase::unregisterList");
    delete cutList(name);
    removeUnitTriggers(name);
}

int TinydbDatabase::lock(const char* caller)
{
    // Takes the structure read lock, then each unit's lock in units_ order. All of them stay held
    // until unlock, which must be given the same caller.
    structReadLock(caller);
    for (TinydbUnit* unit : units_)
        unit->lock(caller);
    return TINYDB_OK;
}

int TinydbDatabase::unlock(const char* caller)
{
    // Releases in reverse order: every unit, then the structure lock.
    for (TinydbUnit* unit : units_)
        unit->unlock(caller);
    structUnlock(caller);
    return TINYDB_OK;
}

int TinydbDatabase::clearData()
{
    // Only the structure read lock is held here. Each unit in turn is cleared and then reloaded
    // with its defaults.
    StructReadGuard guard(this, "TinydbDatabase::clearData");
    for (TinydbUnit* unit : units_) {
        unit->clearAllData();
        unit->loadDefaults();
    }
    return TINYDB_OK;
}

TinydbList* TinydbDatabase::findListLocked(const char* name)
{
    StructReadGuard guard(this, "findListLocked");
    return dynamic_cast<TinydbList*>(findList(name));
}

int tinydb_create_table(const char* name, const char* dataset, int tag, ...)
{
    // These C entry points return TINYDB_ERR_TABLE_NOT_FOUND when there is no database; otherwise
    // they pass their own va_list to the V method.
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    va_list args;
    va_start(args, tag);
    const int code = database->createTableV(name, dataset, tag, args);
    va_end(args);
    return code;
}

int tinydb_create_table_var(const char* table, const char* variable, int type, int tag, ...)
{
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    va_list args;
    va_start(args, tag);
    const int code = database->createTableVariableV(table, variable, type, tag, args);
    va_end(args);
    return code;
}

int tinydb_create_list(const char* name, const char* dataset, int recordSize, int tag, ...)
{
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    va_list args;
    va_start(args, tag);
    const int code = database->createListV(name, dataset, recordSize, tag, args);
    va_end(args);
    return code;
}

int tinydb_create_list_var(const char* list, const char* column, int type, uint32_t offset, uint64_t size, int tag,
                           ...)
{
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    va_list args;
    va_start(args, tag);
    const int code = database->createListVariableV(list, column, type, offset, size, tag, args);
    va_end(args);
    return code;
}

void tinydb_unregister_table(const char* name)
{
    // Without a database, unregistering does nothing.
    if (TinydbDatabase* database = tinydb_get_database())
        database->unregisterTable(name);
}

void tinydb_unregister_list(const char* name)
{
    if (TinydbDatabase* database = tinydb_get_database())
        database->unregisterList(name);
}
