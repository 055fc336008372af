/*
 * Keeps the database's triggers, a singly linked list with the newest first, and the unit levels
 * they imply. registerTrigger refuses a null unit name or a cycle, stores copies of the names, and
 * when the source unit exists marks the trigger resolved, raises the target's level and sorts the
 * units again. A trigger whose source is not there yet stays pending until finishTriggers runs for
 * that unit. processTriggers forwards a change to processReferences on each matching target, and
 * removal unlinks triggers by unit name.
 */
#include "tinydb/tinydb_triggers.h"

#include "tinydb/tinydb_database.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace zanto::tinydb;

namespace {

// Names match regardless of case; a null name never matches, not even another null.
bool sameName(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

char* duplicateName(const char* name)
{
    char* copy = strdup(name ? name : "");
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

void freeTrigger(TinydbTrigger* trigger)
{
    std::free(trigger->sourceUnit);
    std::free(trigger->sourceVariable);
    std::free(trigger->targetUnit);
    std::free(trigger->targetVariable);
    delete trigger;
}

} // namespace

// Levels only rise: a unit already above newLevel is left alone, otherwise it becomes newLevel+1
// and its targets are raised in turn. E.g. C at 2 reached from B at 2 becomes 3, and each target
// of C is then checked against 3. Reaching origin again stops the walk.
void TinydbUnit::updateLevel(uint32_t newLevel, TinydbUnit* origin)
{
    if (this == origin || !database || level > newLevel)
        return;
    level = newLevel + 1;
    // Triggers never form a cycle (registerTrigger refuses them), so this ends.
    for (const TinydbTrigger* trigger = database->triggers(); trigger; trigger = trigger->next) {
        if (!sameName(trigger->sourceUnit, name))
            continue;
        if (TinydbUnit* target = database->findUnit(trigger->targetUnit))
            target->updateLevel(level, origin);
    }
}

// Searches depth first by name, so pending triggers whose units do not exist yet count too. With
// A->B and B->C, asking for C->A starts at A, reaches B and then C, the source, so it is a cycle;
// a source equal to the target is a cycle at once.
bool TinydbDatabase::wouldCloseCycle(const char* sourceUnit, const char* targetUnit) const
{
    // A path from the target back to the source along the triggers, by name.
    std::vector<std::string> pending{targetUnit ? targetUnit : ""};
    std::vector<std::string> seen;
    while (!pending.empty()) {
        const std::string unit = pending.back();
        pending.pop_back();
        if (sameName(unit.c_str(), sourceUnit))
            return true;
        // Units already expanded are skipped, so diamond shapes are not walked twice.
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return sameName(s.c_str(), unit.c_str()); }))
            continue;
        seen.push_back(unit);
        for (const TinydbTrigger* trigger = triggers_; trigger; trigger = trigger->next) {
            if (sameName(trigger->sourceUnit, unit.c_str()))
                pending.emplace_back(trigger->targetUnit);
        }
    }
    return false;
}

// A stable sort keeps units that compare equal in their current order.
void TinydbDatabase::sortUnits() { std::stable_sort(units_.begin(), units_.end(), cmpFn); }

int TinydbDatabase::registerTrigger(const char* sourceUnit, const char* sourceVariable, const char* targetUnit,
                                    const char* targetVariable, tinydb_reference_callback callback)
{
    FakeStructMutexGuard guard(structMutex_, "TinydbDatabase::registerTrigger", &FakeStructMutex::writeLock);
    if (!sourceUnit || !targetUnit || wouldCloseCycle(sourceUnit, targetUnit))
        return TINYDB_ERR_WRONG_REQUEST;
    auto* trigger = new TinydbTrigger{};
    trigger->sourceUnit = duplicateName(sourceUnit);
    trigger->sourceVariable = duplicateName(sourceVariable);
    trigger->targetUnit = duplicateName(targetUnit);
    trigger->targetVariable = duplicateName(targetVariable);
    trigger->callback = callback;
    TinydbUnit* source = findUnit(sourceUnit);
    // Without its source unit the trigger stays pending; finishTriggers resolves it later.
    trigger->resolved = source != nullptr;
    trigger->next = triggers_;
    triggers_ = trigger;
    if (source) {
        if (TinydbUnit* target = findUnit(targetUnit))
            target->updateLevel(source->level, source);
        sortUnits();
    }
    return TINYDB_OK;
}

// Resolves the pending triggers whose source is this unit; a trigger is marked resolved even when
// its target unit is missing, and then no level changes. The units are sorted once, only if
// something was resolved.
void TinydbDatabase::finishTriggers(TinydbUnit* unit)
{
    FakeStructMutexGuard guard(structMutex_, "TinydbDatabase::finishTriggers", &FakeStructMutex::writeLock);
    bool resolved = false;
    for (TinydbTrigger* trigger = triggers_; trigger; trigger = trigger->next) {
        if (trigger->resolved || !sameName(trigger->sourceUnit, unit->name))
            continue;
        if (TinydbUnit* target = findUnit(trigger->targetUnit))
            target->updateLevel(unit->level, unit);
        trigger->resolved = true;
        resolved = true;
    }
    if (resolved)
        sortUnits();
}

void TinydbDatabase::removeUnitTriggers(const char* name)
{
    FakeStructMutexGuard guard(structMutex_, "TinydbDatabase::removeUnitTriggers", &FakeStructMutex::writeLock);
    // Walking by link pointer lets the head and inner nodes be unlinked the same way; triggers
    // naming the unit as source or target are removed, and levels are not recomputed.
    for (TinydbTrigger** link = &triggers_; *link;) {
        TinydbTrigger* trigger = *link;
        if (sameName(trigger->sourceUnit, name) || sameName(trigger->targetUnit, name)) {
            *link = trigger->next;
            freeTrigger(trigger);
        } else {
            link = &trigger->next;
        }
    }
}

void TinydbDatabase::deleteTriggers()
{
    // Takes no lock, and frees every trigger.
    while (triggers_) {
        TinydbTrigger* next = triggers_->next;
        freeTrigger(triggers_);
        triggers_ = next;
    }
}

void TinydbDatabase::processTriggers(TinydbUnit* unit, const char* variable, int type, const tinydb_value* oldValue,
                                     const tinydb_value* newValue)
{
    FakeStructMutexGuard guard(structMutex_, "TinydbDatabase::processTriggers", &FakeStructMutex::readLock);
    // Each trigger whose source unit and variable both match is followed; a missing target unit is
    // skipped, and the trigger's callback is passed on.
    for (const TinydbTrigger* trigger = triggers_; trigger; trigger = trigger->next) {
        if (!sameName(trigger->sourceUnit, unit->name) || !sameName(trigger->sourceVariable, variable))
            continue;
        if (TinydbUnit* target = findUnit(trigger->targetUnit))
            target->processReferences(trigger->targetVariable, type, oldValue, newValue, trigger->callback);
    }
}
