// TinydbDatabase: the in-memory configuration database. It owns the units (tables and
// lists), the registered functions, the default cipher of new stored passwords and the
// scramble key from which the password obfuscation keys derive. One database is installed
// process-wide (tinydb_global.h) and the C entry points work on it.
#pragma once

#include "tinydb/fake_struct_mutex.h"
#include "tinydb/tinydb_functions.h"
#include "tinydb/tinydb_unit.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

class tinydb_result;
class TinydbList;
class TinydbTable;
struct TinydbTrigger;

class TinydbDatabase {
public:
    static constexpr size_t kScrambleKeySize = 24;

    TinydbDatabase();
    virtual ~TinydbDatabase();
    TinydbDatabase(const TinydbDatabase&) = delete;
    TinydbDatabase& operator=(const TinydbDatabase&) = delete;

    // Units (tags in tinydb_triggers.h). 0, 201 (no such unit), 102 (a list with items) or
    // 207 (VOID type, unknown tag, a trigger on itself or closing a cycle).
    virtual int createTable(const char* name, const char* dataset, int tag, ...);
    virtual int createTableV(const char* name, const char* dataset, int tag, va_list args);
    virtual int createTableVariable(const char* table, const char* variable, int type, int tag, ...);
    virtual int createTableVariableV(const char* table, const char* variable, int type, int tag, va_list args);
    virtual void unregisterTable(const char* name);
    virtual int createList(const char* name, const char* dataset, int recordSize, int tag, ...);
    virtual int createListV(const char* name, const char* dataset, int recordSize, int tag, va_list args);
    virtual int createListVariable(const char* list, const char* column, int type, uint32_t offset, uint64_t size,
                                   int tag, ...);
    virtual int createListVariableV(const char* list, const char* column, int type, uint32_t offset,
                                    uint64_t size, int tag, va_list args);
    virtual void unregisterList(const char* name);

    // Catalog: 0, or 201 (the result is then not set).
    virtual int showTableList(tinydb_result** result);
    virtual int showListColumns(const char* name, tinydb_result** result);
    virtual int showListProviders(const char* name, tinydb_result** result);

    // Triggers (tinydb_triggers.h). Hooks and reference callbacks run under unit locks and
    // the structure read lock: they must not create or remove units or triggers.
    virtual void processTriggers(TinydbUnit* unit, const char* variable, int type, const tinydb_value* oldValue,
                                 const tinydb_value* newValue);
    // 0, or 207 when the trigger would close a cycle between units.
    int registerTrigger(const char* sourceUnit, const char* sourceVariable, const char* targetUnit,
                        const char* targetVariable, tinydb_reference_callback callback);
    void finishTriggers(TinydbUnit* unit);
    void removeUnitTriggers(const char* name);
    const TinydbTrigger* triggers() const { return triggers_; }
    static bool cmpFn(const TinydbUnit* a, const TinydbUnit* b) { return a->level < b->level; }

    // Every unit's exclusive lock in vector order (under the structure read lock).
    int lock(const char* caller);
    int unlock(const char* caller);
    // clearAllData then loadDefaults on every unit.
    int clearData();
    // A list found under the structure read lock, released before returning.
    TinydbList* findListLocked(const char* name);

    // Registered functions (tinydb_functions.h for the tags).
    virtual void createFunction(const char* name, tinydb_function_callback callback, uint32_t rights, int tag, ...);
    virtual void createFunctionV(const char* name, tinydb_function_callback callback, uint32_t rights, int tag,
                                 va_list args);
    // As createFunction, unless a function of that name with that callback is registered
    // already; the look and the append are one step under the function lock, so registrations
    // on several threads add it once. True when it was added.
    bool createFunctionOnce(const char* name, tinydb_function_callback callback, uint32_t rights, int tag, ...);
    // 0 and *result from the function, or 301, 302, 300, or the function's own code (its
    // partial result freed). "FuncList" in any case lists every function without a check.
    int callFunction(const char* name, int argc, char** argv, tinydb_client_session* session,
                     tinydb_result** result);

    // Derives the 24-byte scramble key from the first 24 bytes of the seed (zero-padded).
    // The key obfuscates stored passwords; it is no secret against a reader of this code.
    virtual void setScrambleKey(const char* seed);
    const unsigned char* getScrambleKey() const { return scrambleKey_; }

    // Accepts a cipher name that isValidPasswordCipher knows; the text is kept, not copied.
    virtual bool setDefaultPasswordCipher(const char* cipher);
    virtual const char* getDefaultPasswordCipher();

    virtual tinydb_result* createQueryResult(uint32_t flags);
    // Frees the rows, the headers and the result; null is ignored.
    virtual void freeQueryResult(tinydb_result* result);
    // The same without a database (freeing needs none of its state).
    static void releaseQueryResult(tinydb_result* result);

    // Units, first match in vector order, names compared ignoring case.
    virtual TinydbUnit* findUnit(const char* name);
    virtual TinydbUnit* findUnit(const char* name, int kind);
    virtual TinydbUnit* findList(const char* name);
    virtual TinydbUnit* findTable(const char* name);
    // Removes the first matching unit from the vector and hands it over (not deleted).
    virtual TinydbUnit* cutUnit(const char* name, int kind);
    virtual TinydbUnit* cutTable(const char* name);
    virtual TinydbUnit* cutList(const char* name);
    // Appends a unit the database then owns.
    void addUnit(TinydbUnit* unit);

    // The change counter of the unit found by name; 0 when there is none.
    virtual uint32_t getTimestamp(const char* name);
    // The sum (32-bit, wrapping) of the counters of the units of a dataset (any case).
    virtual uint32_t getDatasetTimestamp(const char* dataset);

    // Structure guards: they take the caller's name and exclude nothing.
    void structReadLock(const char* caller) { structMutex_.readLock(caller); }
    void structWriteLock(const char* caller) { structMutex_.writeLock(caller); }
    void structUnlock(const char* caller) { structMutex_.unlock(caller); }

    const std::vector<TinydbUnit*>& units() const { return units_; }
    // Read without the function lock: only while no other thread registers.
    const std::list<TinydbFunction>& functions() const { return functions_; }

private:
    int listFunctions(tinydb_result** result);
    bool wouldCloseCycle(const char* sourceUnit, const char* targetUnit) const;
    void sortUnits();
    void deleteTriggers();

    unsigned char scrambleKey_[kScrambleKeySize] = {};
    std::vector<TinydbUnit*> units_;
    std::list<TinydbFunction> functions_;
    TinydbTrigger* triggers_ = nullptr;
    const char* defaultCipher_ = "M7Q";
    FakeStructMutex structMutex_{"structMutex"};
    FakeStructMutex funcMutex_{"funcMutex"};
};

// C forms on the process-wide database.
// 0 when a table or a list of that name exists, else 201.
int tinydb_find_unit(const char* name);
uint32_t tinydb_get_timestamp(const char* name);
uint32_t tinydb_get_dataset_timestamp(const char* dataset);
int tinydb_create_table(const char* name, const char* dataset, int tag, ...);
int tinydb_create_table_var(const char* table, const char* variable, int type, int tag, ...);
int tinydb_create_list(const char* name, const char* dataset, int recordSize, int tag, ...);
int tinydb_create_list_var(const char* list, const char* column, int type, uint32_t offset, uint64_t size, int tag,
                           ...);
void tinydb_unregister_table(const char* name);
void tinydb_unregister_list(const char* name);
int tinydb_show_list_columns(const char* name, tinydb_result** result);
int tinydb_show_list_providers(const char* name, tinydb_result** result);
