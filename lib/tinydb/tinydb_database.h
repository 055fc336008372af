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

class TinydbDatabase {
public:
    static constexpr size_t kScrambleKeySize = 24;

    TinydbDatabase();
    virtual ~TinydbDatabase();
    TinydbDatabase(const TinydbDatabase&) = delete;
    TinydbDatabase& operator=(const TinydbDatabase&) = delete;

    // Registered functions (tinydb_functions.h for the tags).
    virtual void createFunction(const char* name, tinydb_function_callback callback, uint32_t rights, int tag, ...);
    virtual void createFunctionV(const char* name, tinydb_function_callback callback, uint32_t rights, int tag,
                                 va_list args);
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
    const std::list<TinydbFunction>& functions() const { return functions_; }

private:
    int listFunctions(tinydb_result** result);

    unsigned char scrambleKey_[kScrambleKeySize] = {};
    std::vector<TinydbUnit*> units_;
    std::list<TinydbFunction> functions_;
    const char* defaultCipher_ = "M7Q";
    FakeStructMutex structMutex_{"structMutex"};
    FakeStructMutex funcMutex_{"funcMutex"};
};

// C forms on the process-wide database.
// 0 when a table or a list of that name exists, else 201.
int tinydb_find_unit(const char* name);
uint32_t tinydb_get_timestamp(const char* name);
uint32_t tinydb_get_dataset_timestamp(const char* dataset);
