// The process-wide database and the database's log hook. tinydb_init installs the
// database that every C entry point works on; the host installs a log callback that
// receives the lines whose level shares a bit with its mask.
#pragma once

#include <cstdint>

class TinydbDatabase;

typedef void (*tinydb_log_callback_fn)(int level, const char* user, const char* text);

// A new database, not installed.
TinydbDatabase* tinydb_database_new();
// With a database: installs it and returns false. Without: makes one, installs it, sets its
// scramble key from the seed and returns true (the database is then freed by
// tinydb_free_database).
bool tinydb_init(const char* seed, TinydbDatabase* database);
// The installed database, null before tinydb_init.
TinydbDatabase* tinydb_get_database();
// Deletes the installed database, when there is one, and forgets it.
void tinydb_free_database();
// True when the installed database was made by tinydb_init.
bool tinydb_owns_database();

// Installs the callback and the level mask; without a callback nothing is logged.
int tinydb_setlog(tinydb_log_callback_fn callback, uint32_t mask);
void tinydb_log(int level, const char* user, const char* text);
// Formats into 511 characters at most, then tinydb_log.
void tinydb_logf(int level, const char* user, const char* format, ...) __attribute__((format(printf, 3, 4)));

namespace zanto::tinydb {

// The installed database's 24-byte scramble key, or 24 zero bytes without a database.
const unsigned char* tinydb_get_scramble_key();
// The installed database's default cipher, or "M7Q" without a database.
const char* tinydb_get_default_password_cipher();

} // namespace zanto::tinydb
