// TinydbList: a unit of records with typed columns. Items keep their insertion order and
// receive identity numbers from the list's counter. When columns are flagged unique, the
// list keeps an index of them (UniqueIndex) so that the unique check and "=" lookups on a
// unique column do not walk every item; every path that changes a value keeps it right.
#pragma once

#include "tinydb/tinydb_table.h"
#include "tinydb/tinydb_unit.h"
#include "tinydb/unique_index.h"
#include "utils/thread/zrwmutex.h"

#include <atomic>
#include <cstdint>
#include <vector>

// One column of a list. Copies duplicate the name and copy the default value by type.
struct ListHeaderItem {
    ListHeaderItem(const char* columnName, int columnType, uint32_t recordOffset, uint64_t recordSize);
    ListHeaderItem(const ListHeaderItem& other);
    ListHeaderItem& operator=(const ListHeaderItem& other);
    ~ListHeaderItem();

    char* name; // owned
    int type;
    uint32_t flags = 0;
    tinydb_variable_hook hook = nullptr;
    uint32_t offset; // place in the host's C record
    uint64_t size;   // size in that record; 0 = not in it. Also the limit for flag 0x40
    tinydb_value defaultValue;
};

// One item: one value per column, in column order. `order` grows with every insertion and
// gives the list order of items found through the index.
struct TinydbListItem {
    explicit TinydbListItem(size_t columnCount) : values(new tinydb_value[columnCount]) {}
    ~TinydbListItem() { delete[] values; } // the owner frees the values by type first
    TinydbListItem(const TinydbListItem&) = delete;
    TinydbListItem& operator=(const TinydbListItem&) = delete;

    TinydbListItem* prev = nullptr;
    TinydbListItem* next = nullptr;
    uint32_t identity = 0;
    uint64_t order = 0;
    tinydb_value* values;
};

// An outside source of rows attached to a list (a directory, say). Searches and changes
// that name its id (control "ProviderID") or that fit its column value go to it.
class TinydbProvider {
public:
    virtual ~TinydbProvider() = default;
    virtual int add(tinydb_var* vars, const tinydb_control* controls) = 0;
    virtual int remove(const tinydb_key* keys, const tinydb_control* controls) = 0;
    virtual int modify(const tinydb_key* keys, tinydb_var* vars, const tinydb_control* controls) = 0;
    virtual int reserved() { return 0; }
    // Appends rows to `result`; offset (in and out) and limit are what remains of the
    // search's; `sorted` and `trimmed` tell whether it applied the order or offset and limit.
    virtual int search(tinydb_result* result, const tinydb_search_query* query, const tinydb_control* controls,
                       uint64_t& offset, uint64_t limit, const tinydb_column* orderColumns, bool& sorted,
                       bool& trimmed) = 0;
};

struct TinydbProviderEntry {
    char column[128];
    char value[128];
    int id;
    TinydbProvider* provider; // not owned
    TinydbProviderEntry* next;
};

class TinydbList : public TinydbUnit {
public:
    TinydbList(TinydbDatabase* database, const char* name, const char* dataset, int recordSize);
    ~TinydbList() override;

    int search(tinydb_result* result, const tinydb_key* keys, const tinydb_column* columns,
               const tinydb_control* controls, uint64_t limit, uint64_t offset,
               const tinydb_column* orderColumns) override;
    int search(tinydb_result* result, const tinydb_search_query* query, const tinydb_column* columns,
               const tinydb_control* controls, uint64_t limit, uint64_t offset,
               const tinydb_column* orderColumns) override;
    int modify(const tinydb_key* keys, tinydb_var* vars, const tinydb_control* controls) override;
    int add(tinydb_var* vars, const tinydb_control* controls) override;
    int remove(const tinydb_key* keys, const tinydb_control* controls) override;
    uint64_t getItemCount(const tinydb_key* keys) override;
    uint64_t getItemCount(const tinydb_search_query* query) override;
    int clearAllData() override;
    int processReferences(const char* name, int type, const tinydb_value* oldValue, const tinydb_value* newValue,
                          tinydb_reference_callback callback) override;
    int doSaveToXmlStream(zanto::utils::ZStream* stream, tinydb_save_filter filter) override;

    // Adds an item, or passes it to the provider named by "ProviderID".
    virtual int add(tinydb_var* vars, uint32_t* identity, const tinydb_control* controls);
    // Adds an item to the list itself: 0, 203, 204, 205, 206 or 207.
    virtual int addLocal(tinydb_var* vars, uint32_t* identity, const tinydb_control* controls);
    // Condition tests on one item (called under the unit lock).
    virtual bool testKey(const tinydb_key* keys, const TinydbListItem* item, int logicalOperator);
    virtual bool testQuery(const tinydb_search_query* query, const TinydbListItem* item);

    // Raises the identity counter to `value`; false when it is already higher.
    bool resetIdentityCounter(int value);
    // Attaches a provider entry (the list does not own the provider); false when the id is
    // already attached. Called before clients run.
    bool attachProvider(const char* column, const char* value, int id, TinydbProvider* provider);

    // Index of the first column of that name (any case); -1 when none.
    int findColumn(const char* column) const;
    // The items whose value in a unique column equals `probe` (tinydb_compare_values
    // equality), in list order; `column` must be unique (UniqueIndex::hasColumn).
    std::vector<TinydbListItem*> findByUnique(int column, const tinydb_value& probe) const;

    int recordSize;
    std::vector<ListHeaderItem*> columns; // owned
    TinydbProviderEntry* providers = nullptr;
    std::atomic<uint32_t> identityCounter{0};
    uint32_t itemLimit = 0; // 0 = none
    uint32_t itemCount = 0;
    TinydbListItem* firstItem = nullptr;
    TinydbListItem* lastItem = nullptr;
    zanto::tiny::ZRepRwMutex providerLock;
    UniqueIndex uniqueIndex;

    // Item storage, under the unit's writer lock. Appending and replacing keep the index.
    void appendItem(TinydbListItem* item);
    void unlinkItem(TinydbListItem* item);
    void freeItem(TinydbListItem* item);

private:
    uint64_t nextOrder_ = 0;
};

// The items of a list that may match AND keys, in list order: only those the unique index
// finds when a key holds "=" on a unique column, else every item. Callers still test each
// item, under the unit's lock; the item just returned may be unlinked before the next call.
class CandidateItems {
public:
    CandidateItems(const TinydbList& list, const tinydb_key* andKeys);
    // The next candidate; nullptr after the last.
    TinydbListItem* next();

private:
    bool all_ = true;
    std::vector<TinydbListItem*> found_;
    size_t position_ = 0;
    TinydbListItem* walk_ = nullptr;
};

// Whether a keyed change goes to a provider entry: the id fits (-1 takes any) and no
// condition contradicts the entry's column value or its "$RowSource" id.
bool provider_match(const TinydbProviderEntry* entry, int providerId, const tinydb_key* keys);
