/*
 * Turns result cells into text, and IDLIST text back into cells. tinydb_val2str dispatches on the
 * cell type. With outSize 0 it only reports the buffer size needed; otherwise it formats through
 * printCut, hex encoding, inet_ntop or a plain copy. An IDLIST cell is a run of host-order u32
 * length words, each counting its identifier plus that identifier's NUL, ended by a 0 word.
 * tinydb_val2idlist walks this layout to join the identifiers, and tinydb_idlist2val builds it
 * from separated text. Both use readWord/writeWord and idListTextSize.
 */
#include "tinydb/cell_text.h"

#include "tinydb/tinydb_codes.h"
#include "utils/base/hex.h"
#include "utils/base/str_number.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

using namespace zanto::tinydb;

namespace {

constexpr size_t kLengthWord = sizeof(uint32_t);

uint32_t readWord(const unsigned char* at)
{
    uint32_t word;
    // memcpy reads the word in host order from any alignment, because cell bytes need not be
    // aligned for uint32_t.
    std::memcpy(&word, at, sizeof word);
    return word;
}

void writeWord(unsigned char* at, uint32_t word) { std::memcpy(at, &word, sizeof word); }

// snprintf cut to the buffer: the characters kept plus the NUL.
template <class... Args> size_t printCut(char* out, size_t outSize, const char* format, Args... args)
{
    const int wanted = std::snprintf(out, outSize, format, args...);
    if (wanted < 0) {
        out[0] = '\0';
        return 0;
    }
    // In the cut case snprintf kept outSize - 1 characters. For example, "4294967295" in 4 bytes:
    // snprintf wants 10, 3 are kept ("429"), and 4 is returned.
    const size_t kept = static_cast<size_t>(wanted) < outSize ? static_cast<size_t>(wanted) : outSize - 1;
    return kept + 1;
}

// Sum of the entry lengths: the joined text with its NUL (1 for an empty list).
size_t idListTextSize(const unsigned char* cell)
{
    size_t total = 0;
    // Each length already counts its NUL, and the joined text swaps those NULs for separators one
    // for one. For {"a","bc"}: 2 + 3 = 5, which is "a,bc" plus the final NUL.
    for (uint32_t length; (length = readWord(cell)) != 0; cell += kLengthWord + length)
        total += length;
    // An empty list still needs 1 byte for the NUL.
    return total == 0 ? 1 : total;
}

} // namespace

size_t tinydb_val2str(int type, char* out, size_t outSize, const unsigned char* cell, size_t cellLength)
{
    if (outSize == 0) {
        switch (type) {
        case TINYDB_INT:
            return 12;
        case TINYDB_INT64:
            return 21;
        case TINYDB_IPADDR:
            return 16;
        case TINYDB_BINARY:
            return 2 * cellLength + 1;
        case TINYDB_PORT:
            return 6;
        case TINYDB_IDLIST:
            return idListTextSize(cell);
        case TINYDB_IP6ADDR:
            return INET6_ADDRSTRLEN;
        case TINYDB_STRING:
        case TINYDB_PWD:
            // Strings are measured up to their NUL; cellLength is not consulted for them.
            return std::strlen(reinterpret_cast<const char*>(cell)) + 1;
        default:
            return 0;
        }
    }

    // Out is emptied first so that every failure path below leaves "".
    out[0] = '\0';
    switch (type) {
    case TINYDB_INT:
        return printCut(out, outSize, "%u", readWord(cell));
    case TINYDB_INT64: {
        uint64_t value;
        std::memcpy(&value, cell, sizeof value);
        const int digits = zanto::utils::i64toan(value, out, outSize, 10);
        // The count returned adds the NUL on top of the digit count the helper reports.
        return static_cast<size_t>(digits) + 1;
    }
    case TINYDB_IPADDR:
        // The four bytes are in network order, so the first stored byte is the first octet.
        return printCut(out, outSize, "%hhu.%hhu.%hhu.%hhu", cell[0], cell[1], cell[2], cell[3]);
    case TINYDB_PORT:
        // The port is stored big-endian, so 0x1f 0x90 gives 8080.
        return printCut(out, outSize, "%hu", static_cast<unsigned short>((cell[0] << 8) | cell[1]));
    case TINYDB_BINARY:
        // Unlike the number types, hex is all or nothing: a buffer one byte short gets nothing.
        if (outSize < 2 * cellLength + 1)
            return 0;
        zanto::utils::bytesToHexesUnsafe(out, cell, cellLength);
        out[2 * cellLength] = '\0';
        return 2 * cellLength + 1;
    case TINYDB_IDLIST:
        return tinydb_val2idlist(out, outSize, cell, ',');
    case TINYDB_IP6ADDR: {
        in6_addr address;
        std::memcpy(&address, cell, sizeof address);
        // inet_ntop fails when the text does not fit. For example, "::1" needs 4 bytes, so 3 gives
        // 0 and "".
        if (!inet_ntop(AF_INET6, &address, out, outSize)) {
            out[0] = '\0';
            return 0;
        }
        return std::strlen(out) + 1;
    }
    case TINYDB_STRING:
    case TINYDB_PWD: {
        const size_t size = std::strlen(reinterpret_cast<const char*>(cell)) + 1;
        if (size > outSize)
            return 0;
        std::memcpy(out, cell, size);
        return size;
    }
    default:
        return 0;
    }
}

size_t tinydb_val2idlist(char* out, size_t outSize, const unsigned char* cell, char separator)
{
    if (outSize == 0)
        return idListTextSize(cell);
    size_t used = 0; // characters written, without the NUL
    bool first = true;
    for (uint32_t length; (length = readWord(cell)) != 0; cell += kLengthWord + length, first = false) {
        // length counts the NUL, so it is at least 1 here; a 0 word ends the loop.
        const size_t idLength = length - 1;
        const size_t separatorLength = first ? 0 : 1;
        // The check includes room for the final NUL. For "a,bc" in 4 bytes: after "a", used = 1,
        // and "bc" needs 1 + 1 + 2 + 1 = 5 > 4, so the whole result is emptied.
        if (used + separatorLength + idLength + 1 > outSize) {
            out[0] = '\0';
            return 0;
        }
        if (separatorLength)
            out[used++] = separator;
        std::memcpy(out + used, cell + kLengthWord, idLength);
        used += idLength;
    }
    out[used] = '\0';
    return used + 1;
}

size_t tinydb_idlist2val(const char* text, unsigned char* out, size_t outSize, char separator)
{
    const size_t textLength = std::strlen(text);
    if (outSize == 0) {
        size_t separators = 0;
        for (const char* p = text; *p; ++p)
            separators += *p == separator;
        // Each of the separators + 1 segments costs a word and a NUL, and a closing word is added.
        // That gives (textLength - s) + 5(s + 1) + 4 = textLength + 4s + 9; for "a,bc", 17.
        return textLength + 4 * separators + 9;
    }
    // Without room for the closing word nothing is written and 0 is returned.
    if (outSize < kLengthWord)
        return 0;

    size_t used = 0;
    const char* segment = text;
    for (;;) {
        const char* end = std::strchr(segment, separator);
        if (!end)
            end = text + textLength;
        const size_t length = static_cast<size_t>(end - segment);
        if (length > UINT32_MAX - 1)
            return 0;
        const size_t entry = kLengthWord + length + 1;
        // Room for the closing word is always kept. For "a,bc" in 16 bytes: "a" uses 6, and "bc"
        // needs 7 + 4, making 17 > 16, so it is dropped and 10 is returned.
        if (used + entry + kLengthWord > outSize)
            break; // this segment and the ones after it are dropped
        writeWord(out + used, static_cast<uint32_t>(length + 1));
        std::memcpy(out + used + kLengthWord, segment, length);
        out[used + kLengthWord + length] = '\0';
        used += entry;
        // A trailing separator yields one final empty entry; "a," gives "a" and "".
        if (*end == '\0')
            break;
        segment = end + 1;
    }
    writeWord(out + used, 0);
    return used + kLengthWord;
}
