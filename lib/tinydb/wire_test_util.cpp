/*
 * Builds random result sets through the database's result API and records in a ResultModel the
 * bytes each cell must carry on the wire. A test can then compare an encoded reply against that
 * model, or hand the model out in the line form of modelLines. The model holds integers
 * big-endian, while IP addresses and ports keep their bytes as stored. toHostCell turns a model
 * cell into the host-order form that decodedCell reads out of a decoded reply. Rows are built in
 * order: each row is started, then every column gets exactly one add call, which moves the
 * result's cursor to the next cell.
 */
#include "wire_test_util.h"

#include "test_support.h"
#include "tinydb/query_blocks.h"
#include "tinydb/tinydb_codes.h"

#include <cstring>
#include <sstream>

using namespace zanto::tinydb;

namespace zt::test::wire {

namespace {

// Writes the most significant byte first. For example, 0x1f becomes 00 00 00 1f.
void putU32(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t getU32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A string as the wire carries it, with its NUL. The empty string gives the single byte 0.
Bytes textBytes(const std::string& text)
{
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Random text of any byte but NUL.
std::string randomText(std::mt19937& rng, size_t maxLength)
{
    // The length runs from 0 to maxLength inclusive, and every byte lies in 1..255.
    std::string text(rng() % (maxLength + 1), ' ');
    for (char& c : text)
        c = static_cast<char>(1 + rng() % 255);
    return text;
}

} // namespace

// Bytes of other types, and cells of the wrong size, come back unchanged. That covers IP addresses
// and ports, which travel as stored.
Bytes toHostCell(int type, const Bytes& wire)
{
    Bytes host = wire;
    if (type == TINYDB_INT && wire.size() == 4) {
        const uint32_t v = getU32(wire.data());
        std::memcpy(host.data(), &v, 4);
    } else if (type == TINYDB_INT64 && wire.size() == 8) {
        const uint64_t v = uint64_t(getU32(wire.data())) << 32 | getU32(wire.data() + 4);
        std::memcpy(host.data(), &v, 8);
    } else if (type == TINYDB_IDLIST) {
        // Each IDLIST entry is a u32 length followed by that many bytes. For example, an entry
        // "0ab" has n = 4, so the walk moves from offset 0 to 8, finds the closing n = 0 there and
        // stops.
        for (size_t at = 0; at + 4 <= host.size();) {
            const uint32_t n = getU32(wire.data() + at);
            std::memcpy(host.data() + at, &n, 4);
            at += 4 + n;
            if (n == 0) break;
        }
    }
    return host;
}

tinydb_result* randomResult(TinydbDatabase& database, std::mt19937& rng, ResultModel& model)
{
    model = ResultModel{};
    // Flag value 4 turns on the row extras, which are the three extra columns and cells per row.
    model.flags = rng() % 2 ? 4 : 3;
    tinydb_result* result = database.createQueryResult(model.flags);
    const int columnCount = static_cast<int>(rng() % 7);
    for (int c = 0; c < columnCount; ++c) {
        int type = 1 + static_cast<int>(rng() % 9);
        // A type outside 1..9 falls to the default case, which leaves the cells of that column
        // empty.
        if (rng() % 12 == 0) type = rng() % 2 ? 0 : 12; // outside 1..9: empty cells
        // Up to 9 bits are drawn, but the model keeps only the low 8 bits, which is what the wire
        // sends.
        const uint32_t flags = rng() % 0x200;
        // The name starts with "c" and the column index, so it is never empty, followed by up to 5
        // random bytes.
        const std::string name = std::string("c").append(std::to_string(c)).append(randomText(rng, 5));
        result->addHeader(name.c_str(), type, flags);
        model.columns.push_back({type, static_cast<uint8_t>(flags), name});
    }
    const bool extras = model.flags & 4;
    if (extras) {
        model.columns.push_back({TINYDB_STRING, 0, "$RowName"});
        model.columns.push_back({TINYDB_INT, 0, "$RowSource"});
        model.columns.push_back({TINYDB_INT, 0, "$RowActive"});
    }

    const int rowCount = static_cast<int>(rng() % 6);
    for (int r = 0; r < rowCount; ++r) {
        const std::string rowName = rng() % 2 ? randomText(rng, 8) : "";
        const uint32_t source = rng();
        const int active = static_cast<int>(rng() % 2);
        // A row without a name omits TINYDB_ROW_NAME, and its $RowName cell still carries a lone
        // NUL.
        if (rowName.empty())
            tinydb_result_row_start(result, TINYDB_ROW_SOURCE, source, TINYDB_ROW_ACTIVE, active, TINYDB_ROW_END);
        else
            tinydb_result_row_start(result, TINYDB_ROW_NAME, rowName.c_str(), TINYDB_ROW_SOURCE, source,
                                    TINYDB_ROW_ACTIVE, active, TINYDB_ROW_END);
        std::vector<Bytes> cells;
        for (int c = 0; c < columnCount; ++c) {
            Bytes wire;
            // The reference names cell c of the row just started. The IPv6 case writes through it
            // after its add call has moved the cursor past that cell.
            tinydb_value& cell = result->lastRow->cells()[c];
            switch (model.columns[c].type) {
            case TINYDB_STRING:
            case TINYDB_PWD: {
                const std::string text = randomText(rng, 40);
                result->addString(text.c_str());
                wire = textBytes(text);
                break;
            }
            case TINYDB_INT: {
                const uint32_t v = rng();
                result->addInt(v);
                putU32(wire, v);
                break;
            }
            case TINYDB_INT64: {
                const uint64_t v = uint64_t(rng()) << 32 | rng();
                result->addInt64(v);
                putU32(wire, static_cast<uint32_t>(v >> 32));
                putU32(wire, static_cast<uint32_t>(v));
                break;
            }
            case TINYDB_IPADDR: {
                const uint32_t v = rng();
                result->addIpAddr(v);
                wire.resize(4);
                std::memcpy(wire.data(), &v, 4);
                break;
            }
            case TINYDB_PORT: {
                const uint16_t v = static_cast<uint16_t>(rng());
                result->addPort(v);
                wire.resize(2);
                std::memcpy(wire.data(), &v, 2);
                break;
            }
            case TINYDB_BINARY: {
                // Sometimes one NUL is appended, so the block's length, not a terminator, must
                // bound the value.
                const std::string block = randomText(rng, 40) + std::string(rng() % 2, '\0');
                result->addBinary(reinterpret_cast<const unsigned char*>(block.data()), block.size());
                wire.assign(block.begin(), block.end());
                break;
            }
            case TINYDB_IDLIST: {
                var_idlist* list = nullptr;
                const int ids = static_cast<int>(rng() % 4);
                for (int i = 0; i < ids; ++i)
                    tinydb_idlist_add(&list, (std::to_string(i) + randomText(rng, 6)).c_str());
                result->addIdList(list);
                // The wire form is each id's length including its NUL, then its text and NUL, and
                // a closing length of 0.
                for (const var_idlist* id = list; id != nullptr; id = id->next) {
                    putU32(wire, static_cast<uint32_t>(std::strlen(id->str) + 1));
                    const Bytes text = textBytes(id->str);
                    wire.insert(wire.end(), text.begin(), text.end());
                }
                putU32(wire, 0);
                tinydb_idlist_free(list);
                break;
            }
            case TINYDB_IP6ADDR: {
                // No typed add for IPv6 cells: the cursor moves on and the value is put in place.
                result->addInt(0);
                wire.resize(16);
                for (auto& b : wire)
                    b = static_cast<uint8_t>(rng());
                std::memcpy(&cell.ip6Value, wire.data(), 16);
                break;
            }
            default:
                result->addInt(0); // moves the cursor; the cell travels empty
                break;
            }
            cells.push_back(wire);
        }
        if (extras) {
            // The extras follow the random columns in the same order as their headers: the name
            // with its NUL, then source and active as big-endian u32 values.
            cells.push_back(textBytes(rowName));
            Bytes sourceBytes, activeBytes;
            putU32(sourceBytes, source);
            putU32(activeBytes, static_cast<uint32_t>(active));
            cells.push_back(sourceBytes);
            cells.push_back(activeBytes);
        }
        model.rows.push_back(cells);
    }
    return result;
}

// Each cell is a u32 length in host order followed by its bytes. The walk skips 4 + length per
// cell, so column must be below the row's cell count, because the loop has no other end.
Bytes decodedCell(const tinydb_query_result& result, uint32_t row, int column)
{
    const uint8_t* at = result.rows[row];
    for (int c = 0;; ++c) {
        uint32_t length;
        std::memcpy(&length, at, 4);
        if (c == column) return Bytes(at + 4, at + 4 + length);
        at += 4 + length;
    }
}

std::string modelLines(const ResultModel& model)
{
    std::ostringstream out;
    out << "kind " << static_cast<char>(model.kind) << "\n";
    out << "flags " << model.flags << "\n";
    for (const auto& column : model.columns)
        out << "column " << column.type << " " << int(column.flags) << " " << toHex(column.name) << "\n";
    for (const auto& row : model.rows) {
        out << "row\n";
        for (const auto& cell : row)
            out << "cell " << toHex(cell) << "\n";
    }
    return out.str();
}

} // namespace zt::test::wire
