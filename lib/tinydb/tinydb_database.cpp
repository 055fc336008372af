/*
 * Derives the password scramble key, holds the default cipher name, frees query results, and
 * finds, cuts, adds and reads the change counters of units by name, with C entry points that work
 * on the database from tinydb_get_database. Unit lookups take structMutex_ for reading and cutting
 * or adding takes it for writing, while counter reads also hold each unit's own read lock around
 * the field. A unit passed to addUnit is deleted by the destructor unless cutUnit has handed it
 * back first, after which the caller owns it.
 */
#include "tinydb/tinydb_database.h"

#include "tinydb/password_ciphers.h"
#include "tinydb/result_set.h"
#include "tinydb/tinydb_global.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Scramble-key layout: within each 8-byte group of the seed, key byte i takes seed byte
// kKeyOrder[i]; in the first group, key byte kZeroedByte is 0. Stored passwords depend on
// this order: never change it.
constexpr size_t kGroupSize = 8;
constexpr size_t kKeyOrder[kGroupSize] = {3, 6, 0, 5, 2, 7, 1, 4};
constexpr size_t kZeroedByte = 5;

// A null name on either side never matches, so every lookup by a null name finds nothing.
bool sameName(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

} // namespace

TinydbDatabase::TinydbDatabase() = default;

TinydbDatabase::~TinydbDatabase()
{
    // Only units still in the vector are deleted; a unit taken out by cutUnit belongs to its
    // caller by then.
    for (TinydbUnit* unit : units_)
        delete unit;
    deleteTriggers();
}

void TinydbDatabase::setScrambleKey(const char* seed)
{
    // Zero-filled, so a short or null seed leaves the remaining bytes 0 and seed bytes past the
    // 24th are dropped. With seed "ab", padded[0]='a' and padded[1]='b'; since kKeyOrder[2]=0 and
    // kKeyOrder[6]=1, they land in key bytes 2 and 6, and every other byte is 0.
    unsigned char padded[kScrambleKeySize] = {};
    if (seed)
        std::memcpy(padded, seed, std::min(std::strlen(seed), kScrambleKeySize));
    // Three groups of 8 (24 / 8), each permuted by the same order and reading only its own 8 seed
    // bytes.
    for (size_t group = 0; group < kScrambleKeySize; group += kGroupSize) {
        for (size_t i = 0; i < kGroupSize; ++i)
            scrambleKey_[group + i] = padded[group + kKeyOrder[i]];
    }
    // Runs after the permutation, so key byte 5 is 0 whatever seed byte 7 (kKeyOrder[5]) held;
    // later groups keep their byte 5.
    scrambleKey_[kZeroedByte] = 0;
}

bool TinydbDatabase::setDefaultPasswordCipher(const char* cipher)
{
    // Null is refused before the name check; on any refusal the previous default stays.
    if (!cipher || !zanto::tinydb::isValidPasswordCipher(cipher))
        return false;
    // Keeps the caller's pointer, so that text must live as long as it is the default.
    defaultCipher_ = cipher;
    return true;
}

const char* TinydbDatabase::getDefaultPasswordCipher() { return defaultCipher_; }

tinydb_result* TinydbDatabase::createQueryResult(uint32_t flags) { return new tinydb_result(flags); }

void TinydbDatabase::freeQueryResult(tinydb_result* result) { releaseQueryResult(result); }

void TinydbDatabase::releaseQueryResult(tinydb_result* result)
{
    if (!result)
        return;
    // next is read before freeRow so the walk does not touch a freed row.
    for (tinydb_result_row* row = result->firstRow; row;) {
        tinydb_result_row* next = row->next;
        result->freeRow(row);
        row = next;
    }
    // columnCount bounds the header array; each name and the array go to std::free, so they must
    // come from malloc-family allocation.
    for (int i = 0; i < result->columnCount; ++i)
        std::free(result->headers[i].name);
    std::free(result->headers);
    delete result;
}

TinydbUnit* TinydbDatabase::findUnit(const char* name)
{
    FakeStructMutexGuard guard(structMutex_, "TinydbDatabase::findUnit", &FakeStructMutex::readLock);
    // The first match in vector order wins, so of two units with the same name the one added
    // earlier is returned.
    for (TinydbUnit* unit : units_) {
        if (sameName(unit->name, name))
            return unit;
    }
    return nullptr;
}

TinydbUnit* TinydbDatabase::findUnit(const char* name, int kind)
{
    FakeStructMutexGuard guard(structMutex_, "TinydbDatabase::findUnit", &FakeStructMutex::readLock);
    for (TinydbUnit* unit : units_) {
        // A table and a list may share a name; the kind picks between them.
        if (unit->kind == kind && sameName(unit->name, name))
            return unit;
    }
    return nullptr;
}

TinydbUnit* TinydbDatabase::findList(const char* name) { return findUnit(name, TinydbUnit::LIST); }

TinydbUnit* TinydbDatabase::findTable(const char* name) { return findUnit(name, TinydbUnit::TABLE); }

TinydbUnit* TinydbDatabase::cutUnit(const char* name, int kind)
{
    FakeStructMutexGuard guard(structMutex_, "TinydbDatabase::cutUnit", &FakeStructMutex::writeLock);
    auto found = std::find_if(units_.begin(), units_.end(),
                              [&](const TinydbUnit* unit) { return unit->kind == kind && sameName(unit->name, name); });
    if (found == units_.end())
        return nullptr;
    TinydbUnit* unit = *found;
    // Only the pointer leaves the vector; the unit is not deleted, and a later unit of the same
    // name is found next.
    units_.erase(found);
    return unit;
}

TinydbUnit* TinydbDatabase::cutTable(const char* name) { return cutUnit(name, TinydbUnit::TABLE); }

TinydbUnit* TinydbDatabase::cutList(const char* name) { return cutUnit(name, TinydbUnit::LIST); }

void TinydbDatabase::addUnit(TinydbUnit* unit)
{
    FakeStructMutexGuard guard(structMutex_, "TinydbDatabase::addUnit", &FakeStructMutex::writeLock);
    units_.push_back(unit);
}

uint32_t TinydbDatabase::getTimestamp(const char* name)
{
    FakeStructMutexGuard guard(structMutex_, "TinydbDatabase::getTimestamp", &FakeStructMutex::readLock);
    // findUnit ignores kind, so the first unit of that name in vector order supplies the counter.
    TinydbUnit* unit = findUnit(name);
    if (!unit)
        return 0;
    // The unit's read lock is held only around the read of its counter.
    unit->readLock("TinydbDatabase::getTimestamp");
    const uint32_t timestamp = unit->timestamp;
    unit->unlock("TinydbDatabase::getTimestamp");
    return timestamp;
}

uint32_t TinydbDatabase::getDatasetTimestamp(const char* dataset)
{
    // A null dataset gives 0 before any lock is taken.
    if (!dataset)
        return 0;
    FakeStructMutexGuard guard(structMutex_, "TinydbDatabase::getDatasetTimestamp", &FakeStructMutex::readLock);
    uint32_t sum = 0;
    for (TinydbUnit* unit : units_) {
        if (strcasecmp(unit->dataset, dataset) != 0)
            continue;
        unit->readLock("TinydbDatabase::getDatasetTimestamp");
        // Wraps modulo 2^32: counters 3 and 0xFFFFFFFF sum to 2.
        sum += unit->timestamp;
        unit->unlock("TinydbDatabase::getDatasetTimestamp");
    }
    return sum;
}

int tinydb_find_unit(const char* name)
{
    TinydbDatabase* database = tinydb_get_database();
    // Tables are tried before lists; with no database installed the not-found code is returned as
    // well.
    if (database && (database->findTable(name) || database->findList(name)))
        return 0;
    return zanto::tinydb::TINYDB_ERR_TABLE_NOT_FOUND;
}

uint32_t tinydb_get_timestamp(const char* name)
{
    TinydbDatabase* database = tinydb_get_database();
    // 0 stands both for no database and for no unit of that name.
    return database ? database->getTimestamp(name) : 0;
}

uint32_t tinydb_get_dataset_timestamp(const char* dataset)
{
    TinydbDatabase* database = tinydb_get_database();
    return database ? database->getDatasetTimestamp(dataset) : 0;
}
