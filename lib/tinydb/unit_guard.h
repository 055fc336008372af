// TinydbUnitGuard: holds a unit's lock for one scope, in the name of the calling function.
#pragma once

#include "tinydb/tinydb_unit.h"

class TinydbUnitGuard {
public:
    enum LockKind : int { LOCK = 0, READ = 1, WRITE = 2 };

    template <size_t N>
    TinydbUnitGuard(TinydbUnit* unit, const char (&caller)[N], int kind) : unit_(unit), caller_(caller)
    {
        if (kind == LOCK)
            unit_->lock(caller_);
        else if (kind == READ)
            unit_->readLock(caller_);
        else
            unit_->writeLock(caller_);
    }
    ~TinydbUnitGuard() { unit_->unlock(caller_); }
    TinydbUnitGuard(const TinydbUnitGuard&) = delete;
    TinydbUnitGuard& operator=(const TinydbUnitGuard&) = delete;

private:
    TinydbUnit* unit_;
    const char* caller_;
};

#include "tinydb/tinydb_database.h"

// Holds the database's structure lock as a reader for one scope.
class StructReadGuard {
public:
    StructReadGuard(TinydbDatabase* database, const char* caller) : database_(database), caller_(caller)
    {
        database_->structReadLock(caller_);
    }
    ~StructReadGuard() { database_->structUnlock(caller_); }
    StructReadGuard(const StructReadGuard&) = delete;
    StructReadGuard& operator=(const StructReadGuard&) = delete;

private:
    TinydbDatabase* database_;
    const char* caller_;
};

// Holds the database's structure lock as the writer for one scope.
class StructWriteGuard {
public:
    StructWriteGuard(TinydbDatabase* database, const char* caller) : database_(database), caller_(caller)
    {
        database_->structWriteLock(caller_);
    }
    ~StructWriteGuard() { database_->structUnlock(caller_); }
    StructWriteGuard(const StructWriteGuard&) = delete;
    StructWriteGuard& operator=(const StructWriteGuard&) = delete;

private:
    TinydbDatabase* database_;
    const char* caller_;
};
