/*
 * Holds the process-wide database pointer and the log hook as file-level state. Installing and
 * freeing the database run under one mutex, which also guards the ownership flag; readers load the
 * atomic pointer without that mutex. Logging reads the callback and mask atomically and forwards
 * only levels that share a bit with the mask. The scramble key and default cipher fall back to
 * fixed values when no database is installed.
 */
#include "tinydb/tinydb_global.h"

#include "tinydb/tinydb_database.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<TinydbDatabase*> defaultDb{nullptr};
bool ownDatabase = false;     // defaultDb was made by tinydb_init
std::mutex installMutex;      // serialises installing and freeing

std::atomic<tinydb_log_callback_fn> logCallback{nullptr};
std::atomic<uint32_t> logMask{0};

constexpr size_t kLogLineSize = 512;

const unsigned char kZeroKey[TinydbDatabase::kScrambleKeySize] = {};

} // namespace

TinydbDatabase* tinydb_database_new() { return new TinydbDatabase(); }

bool tinydb_init(const char* seed, TinydbDatabase* database)
{
    // The new database is created and keyed before the lock is taken.
    const bool own = database == nullptr;
    if (own) {
        database = new TinydbDatabase();
        database->setScrambleKey(seed);
    }
    std::lock_guard lock(installMutex);
    TinydbDatabase* previous = defaultDb.exchange(database);
    // The previous database is deleted only when tinydb_init made it and it is not being
    // reinstalled, so a host-supplied database survives being replaced.
    if (ownDatabase && previous != database)
        delete previous;
    ownDatabase = own;
    return own;
}

TinydbDatabase* tinydb_get_database() { return defaultDb.load(); }

void tinydb_free_database()
{
    std::lock_guard lock(installMutex);
    // Deletes whatever is installed, including a database the host passed in, and clears the
    // ownership flag.
    delete defaultDb.exchange(nullptr);
    ownDatabase = false;
}

bool tinydb_owns_database()
{
    std::lock_guard lock(installMutex);
    return ownDatabase;
}

int tinydb_setlog(tinydb_log_callback_fn callback, uint32_t mask)
{
    // The mask is stored first, so a thread that loads the new callback also sees its mask.
    logMask.store(mask);
    logCallback.store(callback);
    return 0;
}

void tinydb_log(int level, const char* user, const char* text)
{
    tinydb_log_callback_fn callback = logCallback.load();
    // Example: level 64 with mask 65 passes (64 & 65 = 64); with mask 1 it is dropped. A null user
    // or text becomes "".
    if (callback && (static_cast<uint32_t>(level) & logMask.load()) != 0)
        callback(level, user ? user : "", text ? text : "");
}

void tinydb_logf(int level, const char* user, const char* format, ...)
{
    // The filter is applied before formatting, so dropped lines cost no vsnprintf. Longer output
    // is cut to fit the buffer.
    if (!logCallback.load() || (static_cast<uint32_t>(level) & logMask.load()) == 0)
        return;
    char line[kLogLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    tinydb_log(level, user, line);
}

namespace zanto::tinydb {

const unsigned char* tinydb_get_scramble_key()
{
    TinydbDatabase* database = defaultDb.load();
    return database ? database->getScrambleKey() : kZeroKey;
}

const char* tinydb_get_default_password_cipher()
{
    TinydbDatabase* database = defaultDb.load();
    return database ? database->getDefaultPasswordCipher() : "M7Q";
}

} // namespace zanto::tinydb
