// Decodes a reply body into a tinydb_query_result. The decoder trusts nothing: every length is
// checked against the bytes left before it is used, counts against the smallest thing they
// can count, and texts must end with their NUL inside their length. Whatever does not check
// answers 102 and leaves the result invalid and empty; no byte outside the body is read.
#pragma once

#include "tinydb/query_result.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zanto::tinydb::wire {

// Takes the body (result header and result data) and fills out. 0 or 102.
int decodeReplyBody(std::vector<uint8_t> body, tinydb_query_result& out);

// A whole reply in memory (16-byte header, then the body): the header's status when it is not
// 0, 102 when the header or body does not check (the body length must match the bytes that
// follow), else decodeReplyBody.
int decodeReply(const uint8_t* bytes, size_t length, tinydb_query_result& out);

// Empties the result and marks it invalid.
void clearQueryResult(tinydb_query_result& result);

} // namespace zanto::tinydb::wire
