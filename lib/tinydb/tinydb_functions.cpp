/*
 * Registers named callbacks on a database and dispatches client calls to them. Registration reads
 * a tag list (tag/value pairs ended by TINYDB_FUNC_END) into a TinydbFunction record. The record
 * owns heap copies of its name, description and group, and a copy of it is appended to the
 * database's list under the function mutex's write lock. A call sends the built-in list name to
 * listFunctions. Any other name takes the first record whose name matches in any case, checks
 * argument count and rights under the read lock, then runs the callback outside the lock. The C
 * entry points forward to the process-wide database.
 */
#include "tinydb/tinydb_functions.h"

#include "tinydb/result_set.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

using namespace zanto::tinydb;

namespace {

// Returns a malloc'd copy that the owner releases with free, or null for null input. A failed
// allocation becomes std::bad_alloc, so the constructors that use it can unwind.
char* duplicateOrNull(const char* text)
{
    if (!text)
        return nullptr;
    char* copy = strdup(text);
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

// A function record with the options of the tag list (tinydb_functions.h).
TinydbFunction functionFromTags(const char* name, tinydb_function_callback callback, uint32_t rights, int tag,
                                va_list args)
{
    // Starts with an empty group, so a registration without TINYDB_FUNC_GROUP lists "" for its
    // group, while its description stays null until tagged.
    TinydbFunction function(name, callback, rights, "");
    // The first tag arrives as a named parameter and every later one comes from args; each known
    // tag consumes the one value after it. Example: (MIN_ARGS, 3, END) sets minArgs to 3 and then
    // stops.
    for (; tag != TINYDB_FUNC_END; tag = va_arg(args, int)) {
        switch (tag) {
        case TINYDB_FUNC_MIN_ARGS:
            function.minArgs = va_arg(args, int);
            break;
        case TINYDB_FUNC_DESCRIPTION: {
            // The text is copied before the old one is freed, so a repeated tag replaces the
            // earlier value (the last GROUP wins) and a failed copy leaves the old text in place.
            char* copy = duplicateOrNull(va_arg(args, const char*));
            std::free(function.description);
            function.description = copy;
            break;
        }
        case TINYDB_FUNC_GROUP: {
            char* copy = duplicateOrNull(va_arg(args, const char*));
            std::free(function.group);
            function.group = copy;
            break;
        }
        default:
            break; // unknown tags take no value
        }
    }
    return function;
}

} // namespace

// A null name or group becomes "", so name is never null for the strcmp and strcasecmp lookups.
// The name is allocated in the initializer list, and the destructor does not run when the
// constructor throws, so a failed group copy must free the name here.
TinydbFunction::TinydbFunction(const char* functionName, tinydb_function_callback function, uint32_t rightsMask,
                               const char* groupName)
    : name(duplicateOrNull(functionName ? functionName : "")), callback(function), rights(rightsMask)
{
    try {
        group = duplicateOrNull(groupName ? groupName : "");
    } catch (...) {
        std::free(name);
        throw;
    }
}

// The pointers start null (description and group through their member initializers), so a failure
// inside copyFrom frees only what was already copied.
TinydbFunction::TinydbFunction(const TinydbFunction& other) : name(nullptr), callback(nullptr), rights(0)
{
    copyFrom(other);
}

TinydbFunction& TinydbFunction::operator=(const TinydbFunction& other)
{
    // Without this guard, release() would free the source's strings before copyFrom reads them.
    if (this != &other) {
        release();
        copyFrom(other);
    }
    return *this;
}

TinydbFunction::~TinydbFunction() { release(); }

// Expects each pointer to be null or owned by this object. If a copy fails, release frees the
// partial copies and nulls every pointer, leaving an empty but destructible record before the
// exception propagates.
void TinydbFunction::copyFrom(const TinydbFunction& other)
{
    try {
        name = duplicateOrNull(other.name);
        description = duplicateOrNull(other.description);
        group = duplicateOrNull(other.group);
    } catch (...) {
        release();
        throw;
    }
    // The scalars are copied only after all three strings succeed.
    callback = other.callback;
    rights = other.rights;
    minArgs = other.minArgs;
}

void TinydbFunction::release()
{
    std::free(name);
    std::free(description);
    std::free(group);
    // Nulling the pointers means a later release, such as the destructor's after a failed
    // assignment, frees nothing twice.
    name = description = group = nullptr;
}

// The va_list must be ended on every exit, so an exception from createFunctionV is caught only to
// call va_end and rethrow.
void TinydbDatabase::createFunction(const char* name, tinydb_function_callback callback, uint32_t rights, int tag, ...)
{
    va_list args;
    va_start(args, tag);
    try {
        createFunctionV(name, callback, rights, tag, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void TinydbDatabase::createFunctionV(const char* name, tinydb_function_callback callback, uint32_t rights, int tag,
                                     va_list args)
{
    // The record and its string copies are built before the lock is taken, so allocation stays
    // outside the critical section. Duplicate names are accepted; calls reach the earliest one.
    const TinydbFunction function = functionFromTags(name, callback, rights, tag, args);
    FakeStructMutexGuard guard(funcMutex_, "TinydbDatabase::createFunctionV", &FakeStructMutex::writeLock);
    functions_.push_back(function);
}

// Handles tags like createFunctionV, but appends only when no record has both this callback and
// exactly this name (case-sensitive strcmp). Example: "status"/echoCount registered again returns
// false; "status"/secondEcho returns true.
bool TinydbDatabase::createFunctionOnce(const char* name, tinydb_function_callback callback, uint32_t rights, int tag,
                                        ...)
{
    va_list args;
    va_start(args, tag);
    // The optional lets the record be built inside the try block, so va_end still runs before the
    // lock is taken.
    std::optional<TinydbFunction> function;
    try {
        function.emplace(functionFromTags(name, callback, rights, tag, args));
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    FakeStructMutexGuard guard(funcMutex_, "TinydbDatabase::createFunctionOnce", &FakeStructMutex::writeLock);
    // The search and the push_back share one write lock, so two concurrent registrations of the
    // same pair cannot both add it.
    const bool known = std::any_of(functions_.begin(), functions_.end(), [&](const TinydbFunction& registered) {
        return registered.callback == callback && std::strcmp(registered.name, function->name) == 0;
    });
    if (known)
        return false;
    functions_.push_back(*function);
    return true;
}

int TinydbDatabase::callFunction(const char* name, int argc, char** argv, tinydb_client_session* session,
                                 tinydb_result** result)
{
    *result = nullptr;
    // The listing name is checked before any rights test, so every caller gets the list, even one
    // without a session.
    if (name && strcasecmp(name, kFuncListName) == 0)
        return listFunctions(result);

    const TinydbFunction* found = nullptr;
    {
        FakeStructMutexGuard guard(funcMutex_, "callFunction", &FakeStructMutex::readLock);
        // The first match in registration order wins, so "getstatus" reaches "getStatus" rather
        // than a later "GETSTATUS". A null name matches nothing and yields
        // TINYDB_ERR_FUNC_NOT_FOUND.
        for (const TinydbFunction& function : functions_) {
            if (name && strcasecmp(function.name, name) == 0) {
                found = &function;
                break;
            }
        }
        if (!found)
            return TINYDB_ERR_FUNC_NOT_FOUND;
        if (argc < found->minArgs)
            return TINYDB_ERR_FUNC_PARAMS;
        // Every bit in the record's rights must be held. Example: rights 4 with held 3 gives 4 & 3
        // = 0, which is not 4, so the call is denied; held 5 gives 4, which passes. Rights 0
        // always pass.
        const uint32_t held = session ? session->rights : 0; // no session holds no rights
        if ((found->rights & held) != found->rights)
            return TINYDB_ERR_FUNC_ACCESS_DENIED;
    }

    // The callback runs after the read lock is released, so a long callback does not hold up
    // registrations.
    const int code = found->callback(result, argc, argv, session);
    // A non-OK code always comes back with a null *result; whatever the callback built is freed
    // here.
    if (code != TINYDB_OK && *result) {
        freeQueryResult(*result);
        *result = nullptr;
    }
    return code;
}

// Builds three columns (Name, Description, Group) with one row per record in registration order;
// null texts appear as "". Returns TINYDB_ERR_MEMORY when no process database is installed or the
// result cannot be created.
int TinydbDatabase::listFunctions(tinydb_result** result)
{
    TinydbDatabase* database = tinydb_get_database();
    tinydb_result* list = database ? database->createQueryResult(5) : nullptr;
    if (!list)
        return TINYDB_ERR_MEMORY;
    list->addHeader("Name", TINYDB_STRING, 0);
    list->addHeader("Description", TINYDB_STRING, 0);
    list->addHeader("Group", TINYDB_STRING, 0);
    // The rows are read under the read lock, so a concurrent registration cannot change the vector
    // during the walk.
    FakeStructMutexGuard guard(funcMutex_, "callFunction", &FakeStructMutex::readLock);
    for (const TinydbFunction& function : functions_) {
        tinydb_result_row_start(list, TINYDB_ROW_END);
        list->addString(function.name);
        list->addString(function.description ? function.description : "");
        list->addString(function.group ? function.group : "");
    }
    *result = list;
    return TINYDB_OK;
}

void tinydb_create_function(const char* name, tinydb_function_callback callback, uint32_t rights, int tag, ...)
{
    va_list args;
    va_start(args, tag);
    try {
        // The process database is dereferenced directly, so tinydb_init must have installed one
        // first.
        tinydb_get_database()->createFunctionV(name, callback, rights, tag, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

int tinydb_call_function(const char* name, int argc, char** argv, tinydb_client_session* session,
                         tinydb_result** result)
{
    return tinydb_get_database()->callFunction(name, argc, argv, session, result);
}
