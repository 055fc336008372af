// libFuzzer target over the reply decoder: any bytes, as a body and as a whole reply, either
// decode or answer 102; every cell of an accepted reply lies inside the body and holds what
// its column type promises.
#include "tinydb/reply_decoder.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/wire_protocol.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zanto::tinydb;
using namespace zanto::tinydb::wire;

namespace {

// Aborts instead of returning, so libFuzzer records any broken property as a crash, together with
// the input that caused it.
void check(bool condition)
{
    if (!condition) std::abort();
}

// Reads a host-order u32 through memcpy. The decoder has already rewritten the length fields in
// place, and they may sit at any alignment.
uint32_t hostU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Restates, separately from the decoder's code, what each column type promises of a converted
// cell. For an IDLIST of length 10 (entry length 2, "x" and NUL, then 0), at moves through 4, 6
// and 10 and must stop exactly at length.
void checkCell(int type, const uint8_t* value, uint32_t length)
{
    switch (type) {
    case TINYDB_STRING:
    case TINYDB_PWD:
        check(length >= 1 && value[length - 1] == 0);
        break;
    case TINYDB_INT:
    case TINYDB_IPADDR:
        check(length == 4);
        break;
    case TINYDB_INT64:
        check(length == 8);
        break;
    case TINYDB_PORT:
        check(length == 2);
        break;
    case TINYDB_IP6ADDR:
        check(length == 16);
        break;
    case TINYDB_IDLIST: {
        uint32_t at = 0;
        for (;;) {
            check(at + 4 <= length);
            const uint32_t n = hostU32(value + at);
            at += 4;
            if (n == 0) break;
            // The check is written as n <= length - at rather than at + n <= length, so a huge n
            // cannot wrap the sum.
            check(n <= length - at && value[at + n - 1] == 0);
            at += n;
        }
        check(at == length);
        break;
    }
    default:
        break;
    }
}

// Reads every byte of every accepted cell.
void walk(const tinydb_query_result& result)
{
    check(result.valid == 1);
    const uint8_t* begin = result.rawReply.data();
    const uint8_t* end = begin + result.rawReply.size();
    // rows is null for kinds other than select and for zero rows; in both cases there are no cells
    // to walk.
    if (result.rows == nullptr) return;
    volatile uint8_t sink = 0;
    for (int c = 0; c < result.columnCount; ++c) {
        check(result.columns[c] >= begin && result.columns[c] + kColumnHeaderNameOffset < end);
        check(result.columns[c][0] == kColumnHeaderMarker);
    }
    for (uint32_t r = 0; r < result.rowCount; ++r) {
        const uint8_t* at = result.rows[r];
        for (int c = 0; c < result.columnCount; ++c) {
            check(at >= begin && at + 4 <= end);
            const uint32_t length = hostU32(at);
            // Comparing against the bytes left after the length field keeps a bogus length from
            // carrying the loop past end.
            check(length <= static_cast<size_t>(end - at - 4));
            checkCell(result.columns[c][1], at + 4, length);
            for (uint32_t i = 0; i < length; ++i)
                sink = sink + at[4 + i];
            at += 4 + length;
        }
    }
}

} // namespace

// Each input is decoded twice into the same result object: first as a bare body, then as a whole
// reply. The second call therefore always starts from an already filled or failed result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tinydb_query_result result;
    int code = decodeReplyBody(std::vector<uint8_t>(data, data + size), result);
    check(code == TINYDB_OK || code == TINYDB_ERR_SYSTEM);
    if (code == TINYDB_OK)
        walk(result);
    else
        check(result.valid == 0 && result.rawReply.empty());

    code = decodeReply(data, size, result);
    if (code == TINYDB_OK) walk(result);
    return 0;
}
