/*
 * Tests the cell text conversions. The cases cover size mode, texts written into heap buffers of
 * exactly the given size, IDLIST joins with another separator, IDLIST cells built from text with
 * dropped segments, and random round trips from text to cell and back. The helpers build cells in
 * the layout the converters read: host-order words, texts with their NUL, and IDLIST entries
 * closed by a 0 word. Each table case is checked both for the returned count and for the text left
 * in the buffer.
 */
#include "tinydb/cell_text.h"

#include "test_support.h"
#include "tinydb/tinydb_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace zanto::tinydb;
using zt::test::fromHex;
using zt::test::toHex;

namespace {

// A heap buffer of exactly `size` bytes, so that AddressSanitizer reports any byte written
// past it; filled with a marker to show what was touched.
struct ExactBuffer {
    std::unique_ptr<char[]> bytes;
    size_t size;
    // A request for 0 bytes still allocates one, so data() points at real memory holding the
    // marker.
    explicit ExactBuffer(size_t n) : bytes(new char[n ? n : 1]), size(n) { std::memset(bytes.get(), '#', n ? n : 1); }
    char* data() { return bytes.get(); }
    std::string text() const { return std::string(bytes.get()); }
};

std::vector<uint8_t> idListCell(const std::vector<std::string>& entries)
{
    std::vector<uint8_t> cell;
    for (const std::string& id : entries) {
        const uint32_t length = static_cast<uint32_t>(id.size() + 1);
        // The length word is copied in host order, the same order readWord uses.
        cell.insert(cell.end(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 4);
        cell.insert(cell.end(), id.begin(), id.end());
        cell.push_back(0);
    }
    // The 0 word that ends every IDLIST cell.
    cell.insert(cell.end(), 4, 0);
    return cell;
}

std::vector<uint8_t> hostWord(uint32_t value)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

std::vector<uint8_t> hostWord64(uint64_t value)
{
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

std::vector<uint8_t> textCell(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text) + 1); }

} // namespace

TEST(CellText, SizeModeWritesNothing)
{
    // All-ff bytes: the size for IP6ADDR is fixed and does not depend on the address.
    const std::vector<uint8_t> ip6(16, 0xff);
    const struct {
        int type;
        std::vector<uint8_t> cell;
        size_t cellLength;
        size_t size;
    } cases[] = {
        {TINYDB_INT, hostWord(1), 4, 12},
        {TINYDB_INT64, hostWord64(1), 8, 21},
        {TINYDB_IPADDR, {1, 2, 3, 4}, 4, 16},
        {TINYDB_PORT, {0, 1}, 2, 6},
        {TINYDB_IP6ADDR, ip6, 16, 46},
        {TINYDB_BINARY, {1, 2, 3}, 3, 7},
        {TINYDB_BINARY, {}, 0, 1},
        {TINYDB_STRING, textCell("hello"), 6, 6},
        {TINYDB_PWD, textCell(""), 1, 1},
        {TINYDB_IDLIST, idListCell({"a", "bc"}), 0, 5},
        {TINYDB_IDLIST, idListCell({}), 0, 1},
        {TINYDB_VOID, textCell("x"), 2, 0},
        {10, textCell("x"), 2, 0},
    };
    for (const auto& c : cases) {
        // A single marker byte stands in for out; size mode must leave it as '#'.
        char untouched = '#';
        EXPECT_EQ(tinydb_val2str(c.type, &untouched, 0, c.cell.data(), c.cellLength), c.size) << c.type;
        EXPECT_EQ(untouched, '#') << c.type;
    }
}

TEST(CellText, TextsInExactBuffers)
{
    const std::vector<uint8_t> loopback6 = fromHex("00000000000000000000000000000001");
    const std::vector<uint8_t> full6 = fromHex("20010db8000100020003000400050006");
    const struct {
        int type;
        std::vector<uint8_t> cell;
        size_t cellLength;
        size_t outSize;
        size_t result;
        std::string text;
    } cases[] = {
        {TINYDB_INT, hostWord(4294967295u), 4, 12, 11, "4294967295"},
        {TINYDB_INT, hostWord(4294967295u), 4, 11, 11, "4294967295"},
        {TINYDB_INT, hostWord(4294967295u), 4, 4, 4, "429"}, // cut to the buffer
        {TINYDB_INT, hostWord(0), 4, 1, 1, ""},
        {TINYDB_INT64, hostWord64(18446744073709551615ull), 8, 21, 21, "18446744073709551615"},
        {TINYDB_INT64, hostWord64(123456), 8, 4, 4, "456"}, // keeps the lowest digits
        {TINYDB_IPADDR, {192, 168, 0, 255}, 4, 16, 14, "192.168.0.255"},
        {TINYDB_IPADDR, {192, 168, 0, 255}, 4, 8, 8, "192.168"},
        {TINYDB_PORT, {0x1f, 0x90}, 2, 6, 5, "8080"},
        {TINYDB_PORT, {0xff, 0xff}, 2, 3, 3, "65"},
        {TINYDB_BINARY, {0x00, 0xab, 0xff}, 3, 7, 7, "00abff"},
        {TINYDB_BINARY, {0x00, 0xab, 0xff}, 3, 6, 0, ""}, // does not fit: nothing
        {TINYDB_BINARY, {}, 0, 1, 1, ""},
        {TINYDB_STRING, textCell("hello"), 6, 6, 6, "hello"},
        {TINYDB_STRING, textCell("hello"), 6, 5, 0, ""},
        {TINYDB_PWD, textCell("NUL:x"), 6, 6, 6, "NUL:x"},
        {TINYDB_IP6ADDR, loopback6, 16, 4, 4, "::1"},
        {TINYDB_IP6ADDR, loopback6, 16, 3, 0, ""},
        {TINYDB_IP6ADDR, full6, 16, 46, 21, "2001:db8:1:2:3:4:5:6"},
        {TINYDB_IDLIST, idListCell({"a", "bc"}), 0, 5, 5, "a,bc"},
        {TINYDB_IDLIST, idListCell({"a", "bc"}), 0, 4, 0, ""}, // the second does not fit
        {TINYDB_IDLIST, idListCell({}), 0, 1, 1, ""},
        {TINYDB_VOID, textCell("x"), 2, 8, 0, ""},
        {-3, textCell("x"), 2, 8, 0, ""},
    };
    for (const auto& c : cases) {
        // The buffer is exactly outSize bytes, so a write even one byte past it is reported by
        // AddressSanitizer.
        ExactBuffer out(c.outSize);
        EXPECT_EQ(tinydb_val2str(c.type, out.data(), c.outSize, c.cell.data(), c.cellLength), c.result)
            << c.type << " " << c.text << " in " << c.outSize;
        // text() reads up to the first NUL, so a failed call must have left out emptied.
        EXPECT_EQ(out.text(), c.text) << c.type << " in " << c.outSize;
    }
}

TEST(CellText, IdListWithAnySeparator)
{
    const auto cell = idListCell({"one", "two", "three"});
    ExactBuffer out(14);
    // 14 is the 13 characters of "one;two;three" plus the NUL; 13 bytes is one short and yields 0.
    EXPECT_EQ(tinydb_val2idlist(out.data(), 14, cell.data(), ';'), 14u);
    EXPECT_EQ(out.text(), "one;two;three");
    ExactBuffer small(13);
    EXPECT_EQ(tinydb_val2idlist(small.data(), 13, cell.data(), ';'), 0u);
    EXPECT_EQ(small.text(), "");
    // Size mode works with a null out.
    EXPECT_EQ(tinydb_val2idlist(nullptr, 0, cell.data(), ';'), 14u);
}

TEST(CellText, IdListCellFromText)
{
    const struct {
        const char* text;
        size_t outSize;
        std::vector<std::string> entries; // what the cell holds
    } cases[] = {
        {"", 9, {""}},
        {"a,bc", 17, {"a", "bc"}},
        {"a,", 15, {"a", ""}},
        {"a,", 14, {"a"}},
        {"a,bc", 16, {"a"}}, // "bc" needs 7 bytes and the closing word 4
        {"abc", 12, {"abc"}},
        {"abc", 11, {}}, // nothing fits before the closing word
        {"abc", 4, {}},
    };
    for (const auto& c : cases) {
        // The size from size mode counts every segment, so it is compared only when no segment was
        // dropped.
        const size_t needed = tinydb_idlist2val(c.text, nullptr, 0, ',');
        std::vector<uint8_t> expected = idListCell(c.entries);
        auto out = std::make_unique<unsigned char[]>(c.outSize);
        EXPECT_EQ(tinydb_idlist2val(c.text, out.get(), c.outSize, ','), expected.size()) << c.text;
        // Only the bytes the cell should hold are compared, because the rest of out is
        // uninitialised.
        EXPECT_EQ(toHex(out.get(), expected.size()), toHex(expected)) << c.text;
        const size_t segments = static_cast<size_t>(std::count(c.text, c.text + std::strlen(c.text), ',')) + 1;
        if (c.entries.size() == segments) {
            EXPECT_EQ(needed, expected.size()) << c.text;
        }
    }
    // Not even the closing word fits.
    unsigned char tiny[3] = {7, 7, 7};
    // Three bytes cannot hold the closing word, so nothing is written and the 7s stay.
    EXPECT_EQ(tinydb_idlist2val("a", tiny, 3, ','), 0u);
    EXPECT_EQ(toHex(tiny, 3), "070707");
}

TEST(CellText, IdListRoundTripsThroughRandomTexts)
{
    // The fixed seed makes the 500 rounds the same on every run.
    std::mt19937 rng(12);
    // The alphabet holds both separators and a space, so the texts contain empty segments and the
    // other separator as a plain character.
    const char alphabet[] = "ab,;x ";
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const size_t length = rng() % 24;
        for (size_t i = 0; i < length; ++i)
            text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        const char separator = round % 2 ? ',' : ';';

        const size_t needed = tinydb_idlist2val(text.c_str(), nullptr, 0, separator);
        auto cell = std::make_unique<unsigned char[]>(needed);
        // A buffer of exactly the size-mode result fits every segment, so the call returns that
        // same count.
        ASSERT_EQ(tinydb_idlist2val(text.c_str(), cell.get(), needed, separator), needed) << text;

        const size_t textSize = tinydb_val2idlist(nullptr, 0, cell.get(), separator);
        ExactBuffer back(textSize);
        // Joining with the same separator gives back the original text, so the count is its length
        // plus the NUL.
        ASSERT_EQ(tinydb_val2idlist(back.data(), textSize, cell.get(), separator), text.size() + 1) << text;
        EXPECT_EQ(back.text(), text);
    }
}
