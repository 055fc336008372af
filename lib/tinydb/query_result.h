// tinydb_query_result: a reply of the database server as the client holds it after decoding.
// The body stays in one buffer, converted in place: every cell is its u32 length L in host
// order followed by L value bytes (INT and INT64 values in host order, IDLIST entry lengths in
// host order, everything else as received). Two pointer tables lead into it: per row the start
// of its first cell, per column the start of its column header (marker 3, type, flags byte,
// u32 name length as received, name and NUL).
#pragma once

#include <cstdint>
#include <vector>

struct tinydb_query_result {
    uint32_t kind = 0;   // 's', 'i', 'u' or 'd'
    int columnCount = 0; // row extras included
    uint32_t rowCount = 0;
    uint32_t resultFlags = 0;
    int valid = 0;               // nonzero while the decoded reply may be read
    uint8_t** rows = nullptr;    // rowCount entries into rawReply
    uint8_t** columns = nullptr; // columnCount entries into rawReply
    std::vector<uint8_t> rawReply;
    std::vector<uint8_t*> pointerTables; // rows, then columns
};
