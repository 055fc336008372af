// libFuzzer target over the value conversions: text to value (setVoid), value to cell text
// (tinydb_val2str, tinydb_val2idlist) and text to identifier-list cell (tinydb_idlist2val).
// Buffers are heap blocks of exactly the size handed to the function, so AddressSanitizer
// stops any byte written past outSize; each accepted value must also survive its round trip
// through the text form.
//
// Input: byte 0 picks the type (low 4 bits), byte 1 a separator, byte 2 a buffer size for
// the cut-buffer checks; the rest is the text (up to its first NUL) or raw cell bytes.
#include "tinydb/cell_text.h"
#include "tinydb/query_blocks.h"
#include "tinydb/tinydb_value.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zanto::tinydb;

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// The reply-cell bytes of a value of `type`.
std::vector<unsigned char> cellOf(int type, const tinydb_value& value)
{
    auto bytes = [](const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        return std::vector<unsigned char>(b, b + n);
    };
    switch (type) {
    case TINYDB_INT:
    case TINYDB_IPADDR:
        return bytes(&value.intValue, 4);
    case TINYDB_INT64:
        return bytes(&value.int64Value, 8);
    case TINYDB_PORT:
        return bytes(&value.portValue, 2);
    case TINYDB_IP6ADDR:
        return bytes(&value.ip6Value, 16);
    case TINYDB_STRING:
    case TINYDB_PWD: {
        const char* text = value.getString();
        return bytes(text, std::strlen(text) + 1);
    }
    case TINYDB_BINARY:
        return bytes(value.binary.data, value.binary.length);
    case TINYDB_IDLIST: {
        std::vector<unsigned char> cell;
        for (const var_idlist* id = value.idList; id; id = id->next) {
            const uint32_t length = static_cast<uint32_t>(std::strlen(id->str) + 1);
            const auto word = bytes(&length, 4);
            cell.insert(cell.end(), word.begin(), word.end());
            cell.insert(cell.end(), id->str, id->str + length);
        }
        cell.insert(cell.end(), 4, 0);
        return cell;
    }
    default:
        return {};
    }
}

// The cell text in an exact buffer of the size that size mode asks for.
std::string textOf(int type, const std::vector<unsigned char>& cell)
{
    const size_t needed = tinydb_val2str(type, nullptr, 0, cell.data(), cell.size());
    if (needed == 0)
        return {};
    auto out = std::make_unique<char[]>(needed);
    const size_t written = tinydb_val2str(type, out.get(), needed, cell.data(), cell.size());
    check(written <= needed, "val2str wrote more than asked for");
    check(written == 0 || std::strlen(out.get()) + 1 == written, "val2str result is not the text length");
    return std::string(out.get());
}

// Every type's text in a buffer cut to `size`: never more than size bytes, always terminated.
void cutBuffers(int type, const std::vector<unsigned char>& cell, size_t size)
{
    if (size == 0)
        return;
    auto out = std::make_unique<char[]>(size);
    const size_t written = tinydb_val2str(type, out.get(), size, cell.data(), cell.size());
    check(written <= size, "cut val2str wrote more than the buffer");
    check(written == 0 ? out[0] == '\0' : std::strlen(out.get()) + 1 == written, "cut val2str result");
}

void roundTrip(int type, const char* text)
{
    tinydb_value value;
    if (!value.setVoid(type, text))
        return;
    const std::vector<unsigned char> cell = cellOf(type, value);
    const std::string shown = textOf(type, cell);

    tinydb_value again;
    check(again.setVoid(type, shown.c_str()), "a value's own text is refused");
    check(tinydb_compare_values(type, &value, &again) == 0, "text round trip changed the value");
    check(cellOf(type, again) == cell, "text round trip changed the cell");
    value.free(type);
    again.free(type);
}

void idListRoundTrip(const char* text, char separator, size_t cutSize)
{
    const size_t needed = tinydb_idlist2val(text, nullptr, 0, separator);
    auto cell = std::make_unique<unsigned char[]>(needed);
    check(tinydb_idlist2val(text, cell.get(), needed, separator) == needed, "idlist2val size mode");

    const size_t textSize = tinydb_val2idlist(nullptr, 0, cell.get(), separator);
    auto back = std::make_unique<char[]>(textSize);
    check(tinydb_val2idlist(back.get(), textSize, cell.get(), separator) == textSize, "val2idlist size mode");
    if (separator != '\0') {
        check(std::strcmp(back.get(), text) == 0, "identifier list round trip");
    }

    // A cut cell: a valid prefix of the list.
    if (cutSize > 0 && cutSize < needed) {
        auto small = std::make_unique<unsigned char[]>(cutSize);
        const size_t written = tinydb_idlist2val(text, small.get(), cutSize, separator);
        check(written <= cutSize, "cut idlist2val wrote more than the buffer");
        if (written > 0) {
            std::vector<unsigned char> prefix(small.get(), small.get() + written);
            textOf(TINYDB_IDLIST, prefix);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int type = data[0] & 0x0F;
    const char separator = static_cast<char>(data[1]);
    const size_t cutSize = data[2];
    const std::string text(reinterpret_cast<const char*>(data + 3), size - 3); // stops at a NUL below

    roundTrip(type, text.c_str());
    idListRoundTrip(text.c_str(), separator, cutSize);

    // Raw bytes as fixed-width cells of every type that reads a fixed width.
    std::vector<unsigned char> raw(data + 3, data + size);
    raw.resize(std::max<size_t>(raw.size(), 16), 0);
    for (int fixed : {TINYDB_INT, TINYDB_INT64, TINYDB_IPADDR, TINYDB_PORT, TINYDB_IP6ADDR}) {
        textOf(fixed, raw);
        cutBuffers(fixed, raw, cutSize);
    }
    std::vector<unsigned char> binary(data + 3, data + size);
    cutBuffers(TINYDB_BINARY, binary, cutSize);
    textOf(TINYDB_BINARY, binary);
    return 0;
}
