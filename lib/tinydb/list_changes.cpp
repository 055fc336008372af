// Changes of list items: modify, add and remove, with hooks, triggers, the unique check,
// identity numbers and the providers of the list.
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_triggers.h"
#include "tinydb/unit_guard.h"
#include "tinydb/value_changes.h"

#include <cstring>

using namespace zanto::tinydb;

namespace {

// The values of one item under construction, freed by type unless handed over.
class ItemValues {
public:
    // Allocates an item with one value slot per column and keeps only a reference to `columns`, so
    // the vector must outlive this guard.
    explicit ItemValues(const std::vector<ListHeaderItem*>& columns) : columns_(columns), item_(new TinydbListItem(columns.size())) {}
    ~ItemValues()
    {
        // After `release()` the guard owns nothing, so destruction does nothing.
        if (!item_)
            return;
        // Each value is freed with the type of its own column, so the slot order must match the
        // column order.
        for (size_t i = 0; i < columns_.size(); ++i)
            item_->values[i].free(columns_[i]->type);
        delete item_;
    }
    ItemValues(const ItemValues&) = delete;
    ItemValues& operator=(const ItemValues&) = delete;

    TinydbListItem* get() { return item_; }
    tinydb_value* values() { return item_->values; }
    // Hands ownership to the caller; from then on the destructor neither frees the values nor
    // deletes the item.
    TinydbListItem* release()
    {
        TinydbListItem* item = item_;
        item_ = nullptr;
        return item;
    }

private:
    const std::vector<ListHeaderItem*>& columns_;
    TinydbListItem* item_;
};

// A ProviderID of -1 or 0 selects the list's own items; any other id leaves them alone, and only
// providers are asked.
bool ownItemsTargeted(const tinydb_control* controls)
{
    const int providerId = tinydb_control_get_int(controls, "ProviderID");
    return providerId == -1 || providerId == 0;
}

// Raises an atomic counter to at least `value`.
void raiseCounter(std::atomic<uint32_t>& counter, uint32_t value)
{
    // On failure `compare_exchange_weak` reloads `current`, so the loop ends once the counter is
    // at least `value`, whether this thread stored it or another raised it higher. With counter 5
    // and value 3 nothing is written.
    uint32_t current = counter.load();
    while (value > current && !counter.compare_exchange_weak(current, value)) {
    }
}

bool tooLong(const ListHeaderItem& column, const tinydb_value& value)
{
    // Only STRING columns with the limited flag are checked, and `size` includes the terminating
    // NUL. With size 8, "1234567" needs 8 bytes and passes, while "12345678" needs 9 and fails.
    return column.type == TINYDB_STRING && (column.flags & TINYDB_FLAG_LIMITED) &&
           std::strlen(value.getString()) + 1 > column.size;
}

} // namespace

int TinydbList::modify(const tinydb_key* keys, tinydb_var* vars, const tinydb_control* controls)
{
    // The structure read lock is held across both the own items and the provider forwarding, and
    // is released only at the very end.
    database->structReadLock("TinydbList::modify");
    // Starts at the current counter and only grows, to the largest value written into an INT
    // identity column during this call.
    uint32_t identityCandidate = identityCounter.load();
    int code = TINYDB_OK;
    if (ownItemsTargeted(controls)) {
        writeLock("TinydbList::modify");
        bool counted = false;
        CandidateItems items(*this, keys);
        // The loop stops at the first non-OK code, but items already changed keep their new
        // values.
        for (TinydbListItem* item = items.next(); item && code == TINYDB_OK; item = items.next()) {
            // Each candidate must satisfy all keys together (AND) before it is touched.
            if (!testKey(keys, item, tinydb_search_query::AND))
                continue;
            // Changes go into a full copy of the item's values, so a refusal at any later step
            // leaves the item as it was and the guard frees the copy.
            ItemValues changed(columns);
            TinydbListItem* fresh = changed.get();
            fresh->identity = item->identity;
            for (size_t i = 0; i < columns.size(); ++i)
                copy_value(columns[i]->type, &fresh->values[i], &item->values[i]);

            bool itemCounted = false, uniqueCheck = false, triggers = false;
            std::vector<bool> touched(columns.size(), false);
            for (const tinydb_var* var = vars; var && code == TINYDB_OK; var = var->next) {
                const int column = findColumn(var->name);
                if (column < 0)
                    continue;
                const ListHeaderItem& header = *columns[column];
                bool applied = false;
                // REPLACE mode is used here, unlike the ADD mode in `addLocal`. Only vars reported
                // as applied mark the column touched and raise the flags below.
                code = applyVarToValue(*var, header.type, fresh->values[column], IdListText::REPLACE, applied);
                if (code == TINYDB_OK && applied && header.type == TINYDB_PWD)
                    code = storePassword(fresh->values[column], item->values[column].getString());
                if (code != TINYDB_OK || !applied)
                    continue;
                touched[column] = true;
                // A change in a quiet column alone does not count the item, so the timestamp stays
                // unchanged.
                itemCounted = itemCounted || !(header.flags & TINYDB_FLAG_QUIET);
                uniqueCheck = uniqueCheck || (header.flags & TINYDB_FLAG_UNIQUE);
                triggers = triggers || (header.flags & TINYDB_FLAG_TRIGGERS);
                // Setting "id" to 40 raises the candidate to 40; once written back into the
                // counter, the next add draws 41.
                if ((header.flags & TINYDB_FLAG_IDENTITY) && header.type == TINYDB_INT &&
                    fresh->values[column].intValue > identityCandidate)
                    identityCandidate = fresh->values[column].intValue;
            }
            if (code != TINYDB_OK)
                break;
            // Lengths are checked only after all vars are applied, so only the final value of each
            // column matters.
            for (size_t i = 0; i < columns.size() && code == TINYDB_OK; ++i) {
                if (tooLong(*columns[i], fresh->values[i]))
                    code = TINYDB_ERR_STRING_SIZE_LIMIT;
            }
            if (code != TINYDB_OK)
                break;
            // Column hooks run for every column, touched or not, with change 1. They run before
            // the unique check, so they also run for an item the check then refuses.
            for (size_t i = 0; i < columns.size(); ++i) {
                if (columns[i]->hook)
                    columns[i]->hook(name, columns[i]->name, columns[i]->type, &item->values[i], &fresh->values[i], 1);
            }
            // Passing `item` excludes the item's own entry, so renaming "bea" to "BEA" is not a
            // duplicate of itself.
            if (uniqueCheck && uniqueIndex.findDuplicate(fresh->values, item)) {
                code = TINYDB_ERR_DUPLICATE_KEY;
                break;
            }
            // Triggers fire only for trigger columns that a var actually changed, with the old and
            // new value.
            if (triggers) {
                for (size_t i = 0; i < columns.size(); ++i) {
                    if ((columns[i]->flags & TINYDB_FLAG_TRIGGERS) && touched[i])
                        database->processTriggers(this, columns[i]->name, columns[i]->type, &item->values[i],
                                                  &fresh->values[i]);
                }
            }
            if (itemHook)
                itemHook(name, item->values, fresh->values, static_cast<int>(columns.size()));
            // The item keeps its place: its values are exchanged with the new ones, which
            // the guard then frees as the old values.
            uniqueIndex.erase(item);
            std::swap(item->values, fresh->values);
            uniqueIndex.insert(item);
            counted = counted || itemCounted;
        }
        // Items changed before a refusal stay changed and are counted.
        if (counted) {
            // Timestamp and identity counter are updated once per call, even when a later item was
            // refused.
            updateTimestamp();
            raiseCounter(identityCounter, identityCandidate);
        }
        unlock("TinydbList::modify");
    }
    // Providers are asked only after the own items all succeeded. Each matching provider
    // overwrites `code`, so the last one's answer is returned.
    if (code == TINYDB_OK) {
        const int providerId = tinydb_control_get_int(controls, "ProviderID");
        providerLock.readLock();
        for (TinydbProviderEntry* entry = providers; entry; entry = entry->next) {
            if (provider_match(entry, providerId, keys))
                code = entry->provider->modify(keys, vars, controls);
        }
        providerLock.unlock();
    }
    database->structUnlock("TinydbList::modify");
    return code;
}

// Same as the three-argument form, without reporting the identity.
int TinydbList::add(tinydb_var* vars, const tinydb_control* controls) { return add(vars, nullptr, controls); }

int TinydbList::add(tinydb_var* vars, uint32_t* identity, const tinydb_control* controls)
{
    // Own items are added locally. Otherwise the first provider whose id equals ProviderID takes
    // the add and its code is returned; with none, the answer is `TINYDB_ERR_TABLE_NOT_FOUND`.
    if (ownItemsTargeted(controls))
        return addLocal(vars, identity, controls);
    const int providerId = tinydb_control_get_int(controls, "ProviderID");
    int code = TINYDB_ERR_TABLE_NOT_FOUND;
    providerLock.readLock();
    for (TinydbProviderEntry* entry = providers; entry; entry = entry->next) {
        if (entry->id == providerId) {
            code = entry->provider->add(vars, controls);
            break;
        }
    }
    providerLock.unlock();
    return code;
}

int TinydbList::addLocal(tinydb_var* vars, uint32_t* identity, const tinydb_control* /*controls*/)
{
    // Checked once without any lock to avoid building a doomed item, and again under the write
    // lock, since the count can change in between.
    if (itemLimit != 0 && itemCount >= itemLimit)
        return TINYDB_ERR_SIZE_LIMIT;
    ItemValues building(columns);
    TinydbListItem* item = building.get();
    bool hasIdentity = false;
    uint32_t drawn = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        // Only the first identity column draws from the counter; later identity columns reuse that
        // number. The number is consumed even when the add is refused later, which is why refused
        // adds leave gaps.
        if (columns[i]->flags & TINYDB_FLAG_IDENTITY) {
            if (!hasIdentity)
                drawn = identityCounter.fetch_add(1) + 1;
            hasIdentity = true;
            item->values[i].intValue = drawn;
        } else {
            // Every other column starts from its default value.
            copy_value(columns[i]->type, &item->values[i], &columns[i]->defaultValue);
        }
    }

    StructReadGuard structure(database, "TinydbList::addLocal");
    for (const tinydb_var* var = vars; var; var = var->next) {
        const int column = findColumn(var->name);
        if (column < 0)
            continue;
        bool applied = false;
        int code = applyVarToValue(*var, columns[column]->type, item->values[column], IdListText::ADD, applied);
        if (code == TINYDB_OK && applied && columns[column]->type == TINYDB_PWD)
            code = storePassword(item->values[column], columns[column]->defaultValue.getString());
        if (code != TINYDB_OK)
            return code;
    }

    // The write guard releases the lock on every return below.
    TinydbUnitGuard guard(this, "TinydbList::addLocal", TinydbUnitGuard::WRITE);
    if (itemLimit != 0 && itemCount >= itemLimit)
        return TINYDB_ERR_SIZE_LIMIT;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (tooLong(*columns[i], item->values[i]))
            return TINYDB_ERR_STRING_SIZE_LIMIT;
    }
    bool identitySet = false;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i]->hook)
            columns[i]->hook(name, columns[i]->name, columns[i]->type, nullptr, &item->values[i], 1);
        // A var may have overwritten the drawn identity, so the counter is raised to whatever
        // value ended up in the column. `item->identity` takes the first INT identity column, and
        // `*identity` the last one.
        if ((columns[i]->flags & TINYDB_FLAG_IDENTITY) && columns[i]->type == TINYDB_INT) {
            raiseCounter(identityCounter, item->values[i].intValue);
            if (!identitySet) {
                item->identity = item->values[i].intValue;
                identitySet = true;
            }
            if (identity)
                *identity = item->values[i].intValue;
        }
    }
    // Only unique columns make a key: a list without one takes any number of items.
    if (uniqueIndex.findDuplicate(item->values, nullptr))
        return TINYDB_ERR_DUPLICATE_KEY;
    // Ownership passes to the list here; `item` stays valid for the item hook below.
    appendItem(building.release());
    updateTimestamp();
    if (itemHook)
        itemHook(name, nullptr, item->values, static_cast<int>(columns.size()));
    return TINYDB_OK;
}

int TinydbList::remove(const tinydb_key* keys, const tinydb_control* controls)
{
    database->structReadLock("TinydbList::remove");
    // Unlike `modify` and `add`, own items are matched whatever ProviderID says.
    writeLock("TinydbList::remove");
    bool removed = false;
    CandidateItems items(*this, keys);
    while (TinydbListItem* item = items.next()) {
        if (testKey(keys, item, tinydb_search_query::AND)) {
            // The item leaves the list first; the triggers, hooks and item hook then see its old
            // values with a null new value, and only after that is it freed.
            unlinkItem(item);
            for (size_t i = 0; i < columns.size(); ++i) {
                if (columns[i]->flags & TINYDB_FLAG_TRIGGERS)
                    database->processTriggers(this, columns[i]->name, columns[i]->type, &item->values[i], nullptr);
            }
            for (size_t i = 0; i < columns.size(); ++i) {
                if (columns[i]->hook)
                    columns[i]->hook(name, columns[i]->name, columns[i]->type, &item->values[i], nullptr, 1);
            }
            if (itemHook)
                itemHook(name, item->values, nullptr, static_cast<int>(columns.size()));
            freeItem(item);
            removed = true;
        }
    }
    // One timestamp step, however many items were removed.
    if (removed)
        updateTimestamp();
    unlock("TinydbList::remove");

    // Providers are asked even when nothing local matched, and the last matching provider's code
    // is returned.
    int code = TINYDB_OK;
    const int providerId = tinydb_control_get_int(controls, "ProviderID");
    providerLock.readLock();
    for (TinydbProviderEntry* entry = providers; entry; entry = entry->next) {
        if (provider_match(entry, providerId, keys))
            code = entry->provider->remove(keys, controls);
    }
    providerLock.unlock();
    database->structUnlock("TinydbList::remove");
    return code;
}
