// Conditions on typed values: equality by the value's type, the pattern operator (LIKE with
// "*" as the only wildcard and a backslash escaping the next character), the narrowing of a
// query to what a list provider can serve, and escaping user text for the pattern operator.
#pragma once

#include "tinydb/query_blocks.h"
#include "tinydb/tinydb_value.h"

#include <string>

struct TinydbProviderEntry;

// The characters the pattern operator treats specially: backslash and asterisk.
#define TINYDB_ESCAPE_CHARACTERS "\\*"

// Whether `value` of `type` satisfies the condition `op valueText`.
bool matchCondition(const char* op, int type, const char* valueText, const tinydb_value& value);
// The pattern test, negated for "NOT LIKE"; false under both operators for a null pattern or
// text and for a pattern ending in a lone backslash.
bool likeTest(const char* pattern, const char* text, const char* op);
// strcasecmp, or the largest int when either text is null (a null never compares equal).
int stricmp(const char* a, const char* b);

// The part of `query` that the provider `entry` can serve, as a new tree in `subquery` (or
// null). The new nodes share the key lists of `query`: free them with
// tinydb_free_provider_subquery, never with the query's own freeing.
bool provider_match_rec(const TinydbProviderEntry* entry, const tinydb_search_query* query,
                        tinydb_search_query*& subquery);
void tinydb_free_provider_subquery(tinydb_search_query* subquery);

// Appends `source` to `out` with the n-th character of `characters` replaced by the n-th text
// of `replacements`. With keepEscapes, a backslash escapes the next character and an
// unescaped "*" is kept as it is.
void tinydbEscapeString(const std::string& source, const char* characters, const char* const* replacements,
                        std::string& out, bool keepEscapes);
// Rewrites `text` so that the pattern operator reads it literally.
void tinydb_escape_user_data(std::string& text);
