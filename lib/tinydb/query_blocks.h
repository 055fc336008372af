// The plain lists that describe every search, change and count: identifier lists,
// conditions, query trees, changes, column names and controls. Each list belongs to whoever
// built it and is released with its own free function; builders append at the tail, so
// entries keep their order. Names are looked up ignoring ASCII case.
#pragma once

#include "tinydb/tinydb_value.h"

#include <cstdint>

namespace zanto::utils {
struct ip6addr;
}

// Identifier lists (var_idlist is declared with tinydb_value).
// Appends a copy of id unless it is null, empty or already present (any case).
void tinydb_idlist_add(var_idlist** list, const char* id);
// Removes every entry equal to id; true when one was removed.
bool tinydb_idlist_del(var_idlist** list, const char* id);
// Replaces every entry equal to `from` by a copy of `to`; true when one was replaced.
bool tinydb_idlist_replace(var_idlist** list, const char* from, const char* to);
var_idlist* tinydb_idlist_copy(const var_idlist* list);
int tinydb_idlist_count(const var_idlist* list);
void tinydb_idlist_free(var_idlist* list);

// One condition: column, value and operator ("=", "!=", "LIKE" or "NOT LIKE" as given).
struct tinydb_key {
    char* column;
    char* value;
    char* op;
    tinydb_key* next;
};

// True for "=", "!=", "LIKE" and "NOT LIKE" in any case.
bool checkCmpOperator(const char* op);
// 401 for an operator outside the four. With replace, the first condition on the same
// column takes the new value (its operator stays); otherwise a condition is appended.
int tinydb_key_set_string(tinydb_key** keys, const char* column, const char* value, const char* op, bool replace);
int tinydb_key_set_int(tinydb_key** keys, const char* column, uint32_t value, const char* op, bool replace);
// address in network byte order
int tinydb_key_set_ipaddr(tinydb_key** keys, const char* column, uint32_t address, const char* op, bool replace);
int tinydb_key_set_ip6addr(tinydb_key** keys, const char* column, const zanto::utils::ip6addr& address,
                           const char* op, bool replace);
// Upper-case hex digits; "" for a length of 0 or less.
int tinydb_key_set_binary(tinydb_key** keys, const char* column, const unsigned char* bytes, int length,
                          const char* op, bool replace);
void tinydb_key_free(tinydb_key* keys);

// One node of a query tree: both subtrees are owned, the key list is not.
struct tinydb_search_query {
    enum LogicalOperator : int { AND = 0, OR = 1 };

    int logicalOperator = AND;
    tinydb_search_query* left = nullptr;
    tinydb_search_query* right = nullptr;
    tinydb_key* keys = nullptr;

    tinydb_search_query() = default;
    ~tinydb_search_query();
    tinydb_search_query(const tinydb_search_query&) = delete;
    tinydb_search_query& operator=(const tinydb_search_query&) = delete;
};

// One change: type 0 means the value is text to be converted to the target's type;
// operation (IDLIST only): 0 replace, 1 add, 2 remove.
struct tinydb_var {
    enum IdListOperation : int { REPLACE = 0, ADD = 1, REMOVE = 2 };

    char* name = nullptr;
    int type = 0;
    int operation = REPLACE;
    tinydb_value value;
    tinydb_var* next = nullptr;
};

void tinydb_var_set_void(tinydb_var** vars, const char* name, const char* text);
void tinydb_var_set_string(tinydb_var** vars, const char* name, const char* text);
void tinydb_var_set_pwd(tinydb_var** vars, const char* name, const char* text);
void tinydb_var_set_binary(tinydb_var** vars, const char* name, const unsigned char* bytes, size_t length);
void tinydb_var_set_port(tinydb_var** vars, const char* name, uint16_t port);         // network order
void tinydb_var_set_ipaddr(tinydb_var** vars, const char* name, uint32_t address);   // network order
void tinydb_var_set_int(tinydb_var** vars, const char* name, uint32_t value);
void tinydb_var_set_int64(tinydb_var** vars, const char* name, uint64_t value);
void tinydb_var_set_ip6addr(tinydb_var** vars, const char* name, const zanto::utils::ip6addr& address);
void tinydb_var_set_idlist(tinydb_var** vars, const char* name, const var_idlist* list, int operation);
void tinydb_var_set_idlist(tinydb_var** vars, const char* name, const char** ids, int count, int operation);
// A list holding id (empty when id is empty).
void tinydb_var_set_id(tinydb_var** vars, const char* name, const char* id, int operation);
int tinydb_var_count(const tinydb_var* vars);
void tinydb_var_free(tinydb_var* vars);

// Appends one change of a fixed-width type: a zero value whose `member` receives `value`.
template <class T>
void tinydb_var_set_type(tinydb_var** vars, int type, T tinydb_value::*member, int operation, const char* name,
                         const T& value);

// One column name; value is the sort direction in an order-by list (> 0 ascending,
// < 0 descending) and 0 in a column selection.
struct tinydb_column {
    char* name;
    int value;
    tinydb_column* next;
};

void tinydb_column_add(tinydb_column** columns, const char* name, int value);
void tinydb_column_free(tinydb_column* columns);

// One option of an operation ("ProviderID", "ForceLDAP", "table_idlist_ops").
struct tinydb_control {
    char* name = nullptr;
    char* value = nullptr;
    tinydb_control* next = nullptr;
};

void tinydb_control_add(tinydb_control** controls, const char* name, const char* value);
void tinydb_control_free(tinydb_control* controls);
// atoi of the first matching control's value; -1 when there is none.
int tinydb_control_get_int(const tinydb_control* controls, const char* name);
// The first matching control's value (not a copy), or null.
const char* tinydb_control_get_string(const tinydb_control* controls, const char* name);

// The characters that a LIKE pattern treats specially.
extern const char* const TINYDB_ESCAPE_CHARACTERS;
