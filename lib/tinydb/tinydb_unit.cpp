/*
 * Gives every unit its shared behaviour: an owned copy of the name, the dataset text cut to fit
 * its fixed buffer, lock calls passed straight to the reader/writer mutex, and change counting.
 */
#include "tinydb/tinydb_unit.h"

#include "utils/base/str_edit.h"

#include <cstdlib>
#include <cstring>
#include <new>

TinydbUnit::TinydbUnit(TinydbDatabase* owner, const char* unitName, int unitKind, const char* datasetName)
    : name(strdup(unitName ? unitName : "")), kind(unitKind), dataset{}, database(owner)
{
    // A failed strdup becomes bad_alloc, so no unit is ever built with a null name; a null
    // argument gives an empty name instead.
    if (!name)
        throw std::bad_alloc();
    zanto::utils::strncpys(dataset, datasetName ? datasetName : "", sizeof dataset);
}

TinydbUnit::~TinydbUnit() { std::free(name); }

int TinydbUnit::loadDefaults() { return 0; }

void TinydbUnit::lock(const char* /*caller*/) { unitLock.lock(); }

void TinydbUnit::readLock(const char* /*caller*/) { unitLock.readLock(); }

void TinydbUnit::writeLock(const char* /*caller*/) { unitLock.writeLock(); }

void TinydbUnit::unlock(const char* /*caller*/) { unitLock.unlock(); }

void TinydbUnit::updateTimestamp()
{
    ++timestamp;
    if (changeNotification)
        changeNotification(name);
}
