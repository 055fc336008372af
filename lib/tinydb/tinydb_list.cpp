/*
 * Implements the storage side of TinydbList. Column definitions own their name and default value.
 * Items form a doubly linked list, and every append and unlink also updates the unique index.
 * Counting and reference rewriting run under the unit guard, alongside the identity counter reset
 * and provider attachment. Each item gets an order number on append that is never reused, so items
 * found through the index can be sorted back into list order. Item values are freed by their
 * column's type, so the columns vector must match every item's value array.
 */
#include "tinydb/tinydb_list.h"

#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_triggers.h"
#include "tinydb/unit_guard.h"
#include "utils/thread/zthread.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace zanto::tinydb;

namespace {

// A null name becomes "", so every column name is non-null for strcasecmp in findColumn.
char* duplicateName(const char* name)
{
    char* copy = strdup(name ? name : "");
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

} // namespace

ListHeaderItem::ListHeaderItem(const char* columnName, int columnType, uint32_t recordOffset, uint64_t recordSize)
    : name(duplicateName(columnName)), type(columnType), offset(recordOffset), size(recordSize)
{
}

ListHeaderItem::ListHeaderItem(const ListHeaderItem& other)
    : name(duplicateName(other.name)), type(other.type), flags(other.flags), hook(other.hook), offset(other.offset),
      size(other.size)
{
    // The default value is copied with copy_value for the column type, matching how the destructor
    // frees it by type.
    copy_value(type, &defaultValue, &other.defaultValue);
}

ListHeaderItem& ListHeaderItem::operator=(const ListHeaderItem& other)
{
    if (this == &other)
        return *this;
    // The name is duplicated first, so a bad_alloc leaves this column unchanged. The old default
    // is freed with the old type before type is overwritten.
    char* newName = duplicateName(other.name);
    defaultValue.free(type);
    std::free(name);
    name = newName;
    type = other.type;
    flags = other.flags;
    hook = other.hook;
    offset = other.offset;
    size = other.size;
    copy_value(type, &defaultValue, &other.defaultValue);
    return *this;
}

ListHeaderItem::~ListHeaderItem()
{
    defaultValue.free(type);
    std::free(name);
}

TinydbList::TinydbList(TinydbDatabase* owner, const char* unitName, const char* datasetName, int size)
    : TinydbUnit(owner, unitName, LIST, datasetName), recordSize(size)
{
}

TinydbList::~TinydbList()
{
    // Items are freed before the columns because freeItem reads each column's type. The provider
    // entries are deleted, but not the providers they point to.
    for (TinydbListItem* item = firstItem; item;) {
        TinydbListItem* next = item->next;
        freeItem(item);
        item = next;
    }
    for (ListHeaderItem* column : columns)
        delete column;
    for (TinydbProviderEntry* entry = providers; entry;) {
        TinydbProviderEntry* next = entry->next;
        delete entry;
        entry = next;
    }
}

int TinydbList::findColumn(const char* column) const
{
    // A null name, like an unknown one, gives -1; among matches the first column wins.
    if (!column)
        return -1;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (strcasecmp(columns[i]->name, column) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

std::vector<TinydbListItem*> TinydbList::findByUnique(int column, const tinydb_value& probe) const
{
    std::vector<TinydbListItem*> found = uniqueIndex.find(column, probe);
    // Sorting by order returns the index's matches in list order, since order grows with each
    // append.
    std::sort(found.begin(), found.end(),
              [](const TinydbListItem* a, const TinydbListItem* b) { return a->order < b->order; });
    return found;
}

void TinydbList::appendItem(TinydbListItem* item)
{
    // nextOrder_ only grows, so order stays consistent with link order even after removals.
    item->order = nextOrder_++;
    item->prev = lastItem;
    item->next = nullptr;
    if (lastItem)
        lastItem->next = item;
    else
        firstItem = item;
    lastItem = item;
    ++itemCount;
    uniqueIndex.insert(item);
}

void TinydbList::unlinkItem(TinydbListItem* item)
{
    // The item is taken out of the index before unlinking; the caller still owns it afterwards and
    // must free it.
    uniqueIndex.erase(item);
    if (item->prev)
        item->prev->next = item->next;
    else
        firstItem = item->next;
    if (item->next)
        item->next->prev = item->prev;
    else
        lastItem = item->prev;
    item->prev = item->next = nullptr;
    --itemCount;
}

void TinydbList::freeItem(TinydbListItem* item)
{
    // Each value is freed by its column's type, so values must hold columns.size() entries.
    for (size_t i = 0; i < columns.size(); ++i)
        item->values[i].free(columns[i]->type);
    delete item;
}

int TinydbList::clearAllData()
{
    TinydbUnitGuard guard(this, "TinydbList::clearAllData", TinydbUnitGuard::WRITE);
    for (TinydbListItem* item = firstItem; item;) {
        TinydbListItem* next = item->next;
        freeItem(item);
        item = next;
    }
    // The identity counter and nextOrder_ are left untouched, so new items continue their
    // numbering.
    firstItem = lastItem = nullptr;
    itemCount = 0;
    uniqueIndex.clear();
    return TINYDB_OK;
}

uint64_t TinydbList::getItemCount(const tinydb_search_query* query)
{
    TinydbUnitGuard guard(this, "TinydbList::getItemCount", TinydbUnitGuard::READ);
    // Without a query the stored count is returned without a walk; otherwise every item is tested.
    if (!query)
        return itemCount;
    uint64_t count = 0;
    for (const TinydbListItem* item = firstItem; item; item = item->next) {
        if (testQuery(query, item))
            ++count;
    }
    return count;
}

uint64_t TinydbList::getItemCount(const tinydb_key* keys)
{
    tinydb_search_query query;
    query.keys = const_cast<tinydb_key*>(keys);
    const uint64_t count = getItemCount(&query);
    // The caller's keys are only borrowed, so the pointer is cleared before query goes out of
    // scope.
    query.keys = nullptr;
    return count;
}

int TinydbList::processReferences(const char* columnName, int type, const tinydb_value* oldValue,
                                  const tinydb_value* newValue, tinydb_reference_callback callback)
{
    const int column = findColumn(columnName);
    // An unknown column needs no rewriting and still counts as success.
    if (column < 0)
        return TINYDB_OK;
    const int columnType = columns[column]->type;
    const bool indexed = uniqueIndex.hasColumn(column);
    TinydbUnitGuard guard(this, "TinydbList::processReferences", TinydbUnitGuard::WRITE);
    bool changed = false;
    for (TinydbListItem* item = firstItem; item;) {
        tinydb_value& value = item->values[column];
        bool touched = false;
        bool restart = false;
        // The item leaves the index while its value may change, and comes back after.
        if (indexed)
            uniqueIndex.erase(item);
        // With a callback, it decides whether the value changed and may request a restart. Without
        // one, a value of the same type equal to oldValue is replaced by newValue, or freed when
        // newValue is null; for example 5 becomes 7 for old 5 and new 7.
        if (callback) {
            touched = callback(oldValue, newValue, &value, restart) != 0;
        } else if (columnType == type && tinydb_compare_values(type, oldValue, &value) == 0) {
            if (newValue)
                copy_value(type, &value, newValue);
            else
                value.free(type);
            touched = true;
        }
        if (indexed)
            uniqueIndex.insert(item);
        changed = changed || touched;
        // A touched item that requests a restart sends the walk back to the first item, so such a
        // callback must stop touching items it already changed.
        item = (touched && restart) ? firstItem : item->next;
    }
    // The timestamp moves only when some value actually changed.
    if (changed)
        updateTimestamp();
    return TINYDB_OK;
}

bool TinydbList::resetIdentityCounter(int value)
{
    // The counter is raised by the difference. Example: at 10, value 15 adds 5; value 8 returns
    // false and leaves it unchanged; a value equal to the current count adds 0 and returns true.
    const int current = static_cast<int>(identityCounter.load());
    const bool raised = value >= current;
    if (raised)
        identityCounter.fetch_add(static_cast<uint32_t>(value - current));
    // Both outcomes log at level 64, which reaches the host only when its mask has that bit.
    if (raised)
        tinydb_logf(64, nullptr,
                    "%s: successfully set identity counter to %d. Previous identity was %d. threadID = %zu\n",
                    "bool TinydbList::resetIdentityCounter(int)", value, current,
                    static_cast<size_t>(zanto::tiny::threadID()));
    else
        tinydb_logf(64, nullptr, "%s: cannot set identity counter to %d. Current identity is %d. threadID = %zu\n",
                    "bool TinydbList::resetIdentityCounter(int)", value, current,
                    static_cast<size_t>(zanto::tiny::threadID()));
    return raised;
}

bool TinydbList::attachProvider(const char* column, const char* value, int id, TinydbProvider* provider)
{
    zanto::tiny::ZRepRwMutex& lockRef = providerLock;
    lockRef.writeLock();
    bool taken = false;
    // The walk reaches the tail while checking ids, so a new entry goes last. A duplicate id
    // leaves the chain unchanged.
    TinydbProviderEntry** tail = &providers;
    for (; *tail; tail = &(*tail)->next)
        taken = taken || (*tail)->id == id;
    if (!taken) {
        auto* entry = new TinydbProviderEntry{};
        // snprintf cuts a column or value longer than 127 characters to fit its field.
        std::snprintf(entry->column, sizeof entry->column, "%s", column ? column : "");
        std::snprintf(entry->value, sizeof entry->value, "%s", value ? value : "");
        entry->id = id;
        entry->provider = provider;
        *tail = entry;
    }
    lockRef.unlock();
    return !taken;
}
