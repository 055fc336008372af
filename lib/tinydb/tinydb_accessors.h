// Typed reads and writes of single table variables of the process-wide database. Getters
// copy the value out (bound storage and read hooks included) and answer 0, none or false
// alike for a missing table, a missing variable or another type; texts and blocks they hand
// out are the caller's (tinydb_free_string, tinydb_free_binary, tinydb_idlist_free). Setters
// run the table's modify, so flags, hooks, triggers and counters apply: 0 or a database code.
#pragma once

#include "tinydb/query_blocks.h"
#include "utils/net/ip6addr.h"

#include <cstddef>
#include <cstdint>

// Resets `value` and copies the variable into it by type; false when there is no such
// table or variable (`type` is then unchanged). The caller frees `value` by `type`.
bool tinydb_get_table_value(const char* table, const char* variable, tinydb_value& value, int& type);

uint32_t tinydb_get_int(const char* table, const char* variable);
uint64_t tinydb_get_int64(const char* table, const char* variable);
uint32_t tinydb_get_ipaddr(const char* table, const char* variable); // network order
uint16_t tinydb_get_port(const char* table, const char* variable);   // network order
zanto::utils::ip6addr tinydb_get_ip6addr(const char* table, const char* variable);
// STRING or PWD; a password in its stored form.
char* tinydb_get_raw_string(const char* table, const char* variable);
// STRING, or a PWD read back: "NUL:" and the plain text when the cipher can be reversed.
char* tinydb_get_string(const char* table, const char* variable);
unsigned char* tinydb_get_binary(const char* table, const char* variable, size_t* size);
var_idlist* tinydb_get_idlist(const char* table, const char* variable);
// The password converted without the "NUL:" mark handling of the store; `decrypted` tells
// whether the plain text was obtained.
char* tinydb_get_plaintext_password(bool* decrypted, const char* table, const char* variable);

// STRING, or a PWD read back as tinydb_get_string, cut to size - 1 and zero-filled.
bool tinydb_copy_string(const char* table, const char* variable, char* buffer, size_t size);
// BINARY: min(bufferSize, length) bytes; *length receives that number.
bool tinydb_copy_binary(const char* table, const char* variable, unsigned char* buffer, size_t bufferSize,
                        size_t* length);
void tinydb_free_string(char* text);
void tinydb_free_binary(unsigned char* bytes);

// A stored password read back into `buffer`, cut to size - 1 characters.
void unscramble_password(const char* stored, char* buffer, size_t size);

int tinydb_set_void(const char* table, const char* variable, const char* text, const tinydb_control* controls);
int tinydb_set_string(const char* table, const char* variable, const char* text, const tinydb_control* controls);
int tinydb_set_pwd(const char* table, const char* variable, const char* text, const tinydb_control* controls);
int tinydb_set_port(const char* table, const char* variable, uint16_t port, const tinydb_control* controls);
int tinydb_set_ipaddr(const char* table, const char* variable, uint32_t address, const tinydb_control* controls);
int tinydb_set_ip6addr(const char* table, const char* variable, const zanto::utils::ip6addr& address,
                       const tinydb_control* controls);
int tinydb_set_int(const char* table, const char* variable, uint32_t value, const tinydb_control* controls);
int tinydb_set_int64(const char* table, const char* variable, uint64_t value, const tinydb_control* controls);
int tinydb_set_binary(const char* table, const char* variable, const unsigned char* bytes, int length,
                      const tinydb_control* controls);
// operation: 0 replace, 1 add, 2 remove (applied with the control "table_idlist_ops" = "expected").
int tinydb_set_idlist(const char* table, const char* variable, const var_idlist* list, int operation,
                      const tinydb_control* controls);
// Runs the caller's change list (which stays the caller's) on the table.
int tinydb_set_voids(const char* table, tinydb_var* vars, const tinydb_control* controls);
