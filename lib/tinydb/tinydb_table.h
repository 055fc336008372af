// TinydbTable: a unit of named, typed variables (one row when read). Variables keep their
// creation order; lookups take the first variable of a name (any case).
#pragma once

#include "tinydb/tinydb_unit.h"

#include <cstdint>
#include <vector>

// Called by reads (change 0) and changes (change 1) of one variable or column. Hooks run
// under the unit's lock and the database's structure lock: they must not create or remove
// units, triggers or functions.
typedef int (*tinydb_variable_hook)(const char* unitName, const char* variable, int type,
                                    const tinydb_value* oldValue, tinydb_value* value, int change);

// One variable of a table. Copies duplicate the name and copy both values by type.
struct TableItem {
    TableItem(const char* variableName, int variableType);
    TableItem(const TableItem& other);
    TableItem& operator=(const TableItem& other);
    ~TableItem();

    char* name; // owned
    int type;
    uint32_t flags = 0;
    tinydb_variable_hook hook = nullptr;
    tinydb_value value;
    tinydb_value defaultValue;
    void* boundStorage = nullptr; // host memory holding the variable in its C form
    uint64_t stringLimit = 0;     // for flag 0x40, including the NUL
};

class TinydbTable : public TinydbUnit {
public:
    TinydbTable(TinydbDatabase* database, const char* name, const char* dataset);
    ~TinydbTable() override;

    int search(tinydb_result* result, const tinydb_key* keys, const tinydb_column* columns,
               const tinydb_control* controls, uint64_t limit, uint64_t offset,
               const tinydb_column* orderColumns) override;
    int search(tinydb_result* result, const tinydb_search_query* query, const tinydb_column* columns,
               const tinydb_control* controls, uint64_t limit, uint64_t offset,
               const tinydb_column* orderColumns) override;
    // Sets variables; keys are refused with 401.
    int modify(const tinydb_key* keys, tinydb_var* vars, const tinydb_control* controls) override;
    int add(tinydb_var* vars, const tinydb_control* controls) override;        // 401
    int remove(const tinydb_key* keys, const tinydb_control* controls) override; // 401
    // The number of variables.
    uint64_t getItemCount(const tinydb_key* keys) override;
    uint64_t getItemCount(const tinydb_search_query* query) override;
    int clearAllData() override;
    int loadDefaults() override;
    int processReferences(const char* name, int type, const tinydb_value* oldValue, const tinydb_value* newValue,
                          tinydb_reference_callback callback) override;
    int doSaveToXmlStream(zanto::utils::ZStream* stream, tinydb_save_filter filter) override;

    // The first variable of that name (any case), or null. Read under the unit lock.
    TableItem* findVariable(const char* variable);

    std::vector<TableItem*> variables; // owned, creation order
};
