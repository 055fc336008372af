// Registered functions: named operations of the host program that clients call with
// "select name(arg, ...)". The database keeps them in registration order; calls take the
// first match by name (any case) after checking the argument count and the caller's rights.
#pragma once

#include "tinydb/client_session.h"

#include <cstdint>

class tinydb_result;

// Stores its answer in *result (or leaves it null) and returns 0, or returns a database
// error code; then a partial *result is freed by the caller. Called concurrently from the
// server's client threads, so it guards the host's state itself.
typedef int (*tinydb_function_callback)(tinydb_result** result, int argc, char** argv,
                                        tinydb_client_session* session);

// Registration tags: each known tag takes one value; unknown tags take none.
enum TinydbFunctionTag : int {
    TINYDB_FUNC_END = 0,
    TINYDB_FUNC_MIN_ARGS = 20,    // int
    TINYDB_FUNC_DESCRIPTION = 21, // const char*, copied
    TINYDB_FUNC_GROUP = 22,       // const char*, copied
};

class TinydbFunction {
public:
    TinydbFunction(const char* name, tinydb_function_callback callback, uint32_t rights, const char* group);
    TinydbFunction(const TinydbFunction& other);
    TinydbFunction& operator=(const TinydbFunction& other);
    ~TinydbFunction();

    char* name;                       // owned
    tinydb_function_callback callback;
    uint32_t rights;                  // the caller must hold every bit; 0 lets all in
    int minArgs = 0;
    char* description = nullptr;      // owned or null
    char* group = nullptr;            // owned or null

private:
    void copyFrom(const TinydbFunction& other);
    void release();
};

// The built-in listing that every client may call.
inline constexpr const char* kFuncListName = "FuncList";

// C forms on the process-wide database.
void tinydb_create_function(const char* name, tinydb_function_callback callback, uint32_t rights, int tag, ...);
int tinydb_call_function(const char* name, int argc, char** argv, tinydb_client_session* session,
                         tinydb_result** result);
