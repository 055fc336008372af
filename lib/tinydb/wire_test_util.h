// Test helpers for the wire codec: random result sets of every value type together with the
// bytes each cell must carry, and reading cells out of a decoded reply.
#pragma once

#include "test_support.h"
#include "tinydb/query_result.h"
#include "tinydb/result_set.h"
#include "tinydb/tinydb_database.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zt::test::wire {

using Bytes = std::vector<uint8_t>;

struct ColumnModel {
    int type;
    uint8_t flags; // as sent: the low 8 bits
    std::string name;
};

// What a reply must carry: columns (the three row-extra columns included) and, per row, the
// value bytes of each cell as they travel (big-endian numbers).
struct ResultModel {
    uint8_t kind = 's';
    uint32_t flags = 0;
    std::vector<ColumnModel> columns;
    std::vector<std::vector<Bytes>> rows;
};

// A string as the wire carries it, in hexadecimal: its bytes and the terminating NUL.
inline std::string wireString(const std::string& s)
{
    return toHex(s) + "00";
}

// The value bytes of a decoded cell: INT and INT64 and IDLIST entry lengths in host order.
Bytes toHostCell(int type, const Bytes& wire);

// A result with 0 to 6 columns of random types (1 to 9, sometimes one outside), 0 to 5 rows
// of random values, with or without the row extras. The model says what the wire carries.
tinydb_result* randomResult(TinydbDatabase& database, std::mt19937& rng, ResultModel& model);

// Cell (row, column) of a decoded reply, walked from the row's start.
Bytes decodedCell(const tinydb_query_result& result, uint32_t row, int column);

// The line form that the Python peer reads and writes:
//   kind C / flags N / column TYPE FLAGS NAMEHEX / row / cell VALUEHEX
std::string modelLines(const ResultModel& model);

} // namespace zt::test::wire
