// TinydbUnit: the abstract base of the database's tables and lists. A unit has a name
// (compared ignoring case), a dataset name, read and write rights masks, a change counter,
// and a reader/writer lock that serialises access to its contents. The database owns it.
#pragma once

#include "tinydb/query_blocks.h"
#include "utils/thread/zrwmutex.h"

#include <cstdint>

class TinydbDatabase;
class tinydb_result;

namespace zanto::utils {
class ZStream;
}

// Called after each counted change with the unit's name.
typedef void (*tinydb_change_notification)(const char* unitName);
// Called by changes with the old and new values of the changed items.
typedef int (*tinydb_item_hook)(const char* unitName, const tinydb_value* oldValues, const tinydb_value* newValues,
                                int count);
// Updates one target value of a reference; nonzero counts as a change of the target.
typedef int (*tinydb_reference_callback)(const tinydb_value* oldValue, const tinydb_value* newValue,
                                         tinydb_value* target, bool& restart);
// Asked per unit (variable null) and per variable or cell; nonzero writes it.
typedef int (*tinydb_save_filter)(const char* unitName, const char* variable, int type, const tinydb_value* value);

class TinydbUnit {
public:
    enum Kind : int { TABLE = 1, LIST = 2 };
    static constexpr size_t kDatasetSize = 32; // 31 characters and the NUL

    TinydbUnit(TinydbDatabase* database, const char* name, int kind, const char* dataset);
    virtual ~TinydbUnit();
    TinydbUnit(const TinydbUnit&) = delete;
    TinydbUnit& operator=(const TinydbUnit&) = delete;

    virtual int search(tinydb_result* result, const tinydb_key* keys, const tinydb_column* columns,
                       const tinydb_control* controls, uint64_t limit, uint64_t offset,
                       const tinydb_column* orderColumns) = 0;
    virtual int search(tinydb_result* result, const tinydb_search_query* query, const tinydb_column* columns,
                       const tinydb_control* controls, uint64_t limit, uint64_t offset,
                       const tinydb_column* orderColumns) = 0;
    virtual int modify(const tinydb_key* keys, tinydb_var* vars, const tinydb_control* controls) = 0;
    virtual int add(tinydb_var* vars, const tinydb_control* controls) = 0;
    virtual int remove(const tinydb_key* keys, const tinydb_control* controls) = 0;
    virtual uint64_t getItemCount(const tinydb_key* keys) = 0;
    virtual uint64_t getItemCount(const tinydb_search_query* query) = 0;
    virtual int clearAllData() = 0;
    virtual int loadDefaults();
    virtual int processReferences(const char* name, int type, const tinydb_value* oldValue,
                                  const tinydb_value* newValue, tinydb_reference_callback callback) = 0;
    virtual int doSaveToXmlStream(zanto::utils::ZStream* stream, tinydb_save_filter filter) = 0;

    // The unit lock; the caller's name is for diagnostics only.
    void lock(const char* caller);
    void readLock(const char* caller);
    void writeLock(const char* caller);
    void unlock(const char* caller);

    // Counts one change and tells the change notification.
    void updateTimestamp();
    // Raises this unit's level above `level` and on along the triggers from it; stops at
    // `origin`, the unit that started the propagation.
    void updateLevel(uint32_t level, TinydbUnit* origin);
    // True when every bit of the unit's read (write) mask is in `rights`.
    bool checkRead(uint32_t rights) const { return (readRights & rights) == readRights; }
    bool checkWrite(uint32_t rights) const { return (writeRights & rights) == writeRights; }

    char* name;                   // owned
    int kind;
    char dataset[kDatasetSize];
    uint32_t unitFlags = 0;       // bit 1: reported read-only by the catalog
    uint32_t readRights = 0xFFFFFFFFu;
    uint32_t writeRights = 0xFFFFFFFFu;
    TinydbDatabase* database;
    tinydb_change_notification changeNotification = nullptr;
    tinydb_item_hook itemHook = nullptr;
    uint32_t timestamp = 1;       // never 0 for an existing unit
    zanto::tiny::ZRepRwMutex unitLock;
    uint32_t level = 1;
};
