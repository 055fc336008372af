/*
 * Tests the reply decoder on bodies written as hex strings. A select body with one STRING, INT,
 * IDLIST and BINARY column must decode, with its cells converted to host order. Header-only
 * bodies, crafted bad bodies and every truncation of the valid body must be refused with 102 and
 * an empty, invalid result. The last test wraps the valid body in a 16-byte reply header to check
 * how decodeReply handles the body length and the status. Every multi-byte field is written
 * big-endian, the order the decoder converts from.
 */
#include "tinydb/reply_decoder.h"

#include "test_support.h"
#include "tinydb/tinydb_codes.h"
#include "wire_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zanto::tinydb;
using namespace zanto::tinydb::wire;
using zt::test::fromHex;
using zt::test::toHex;
using zt::test::wire::Bytes;
using zt::test::wire::wireString;

namespace {

// Builds a 16-byte select result header: marker 04, kind 73 (the 's' the first test expects), a
// 16-bit column count, a 32-bit row count, the flags and a final zero u32.
std::string resultHeader(const std::string& columns, const std::string& rows, const std::string& flags = "00000003")
{
    return "04" "73" + columns + rows + flags + "00000000";
}

// The length 7 covers the six letters plus the NUL that wireString appends, because the name must
// end with its NUL inside its length.
const std::string kName = "00000007" + wireString("Result");

// One column of each type with fixed or checked lengths, and a row of valid cells.
const std::string kColumns = "030100" "00000002" + wireString("s") +  // STRING
                             "030200" "00000002" + wireString("i") +  // INT
                             "030800" "00000002" + wireString("l") +  // IDLIST
                             "030600" "00000002" + wireString("b");   // BINARY
// Cells in column order: a 3-byte STRING ("ab" and NUL), the INT 01020304, a 10-byte IDLIST (entry
// length 2, "x" and NUL, closing 0) and a BINARY cell of length 0.
const std::string kRow = "00000003" + wireString("ab") + "00000004" "01020304" +
                         "0000000a" "00000002" + wireString("x") + "00000000" + "00000000";
const std::string kValidBody = resultHeader("0004", "00000001") + kName + kColumns + kRow;

int decodeHex(const std::string& hex, tinydb_query_result& out)
{
    return decodeReplyBody(fromHex(hex), out);
}

} // namespace

TEST(ReplyDecoder, ValidBodyConvertsCellsToHostOrder)
{
    tinydb_query_result result;
    ASSERT_EQ(decodeHex(kValidBody, result), TINYDB_OK);
    EXPECT_EQ(result.valid, 1);
    EXPECT_EQ(result.kind, uint32_t('s'));
    EXPECT_EQ(result.columnCount, 4);
    EXPECT_EQ(result.rowCount, 1u);
    EXPECT_EQ(result.resultFlags, 3u);
    EXPECT_EQ(result.columns[2][1], TINYDB_IDLIST);
    // A column header has three fixed bytes (marker, type, one more) and a four-byte name length,
    // so the name text starts at offset 7.
    EXPECT_STREQ(reinterpret_cast<const char*>(result.columns[3] + 7), "b");

    // The wire bytes are 01 02 03 04; memcpy reads 0x01020304 on any host only because the decoder
    // rewrote the cell in host order.
    uint32_t number = 0;
    const Bytes intCell = zt::test::wire::decodedCell(result, 0, 1);
    ASSERT_EQ(intCell.size(), 4u);
    std::memcpy(&number, intCell.data(), 4);
    EXPECT_EQ(number, 0x01020304u);
    // IDLIST: entry length in host order, the identifier, the closing 0.
    const uint32_t two = 2;
    Bytes expected(4);
    std::memcpy(expected.data(), &two, 4);
    expected.insert(expected.end(), {'x', 0, 0, 0, 0, 0});
    EXPECT_EQ(zt::test::wire::decodedCell(result, 0, 2), expected);
    EXPECT_EQ(zt::test::wire::decodedCell(result, 0, 3), Bytes{});
}

TEST(ReplyDecoder, HeaderOnlyBodies)
{
    // The second case shows that a kind other than select is accepted on its header alone, even
    // with nonzero counts and trailing bytes. A select with a nonzero count must carry data.
    const struct {
        std::string hex;
        int code;
    } cases[] = {
        {"04" "69" "0000" "00000000" "00000000" "00000000", TINYDB_OK},                 // insert
        {"04" "75" "0003" "00000002" "00000003" "00000000" "ffff", TINYDB_OK},         // other kinds: header only
        {resultHeader("0000", "00000000"), TINYDB_OK},                                  // empty select
        {resultHeader("0001", "00000000"), TINYDB_ERR_SYSTEM},                          // counts, no data
        {resultHeader("0000", "00000001"), TINYDB_ERR_SYSTEM},
        {"05" "73" "0000" "00000000" "00000000" "00000000", TINYDB_ERR_SYSTEM},         // marker
        {"04" "73" "0000" "00000000" "00000000" "000000", TINYDB_ERR_SYSTEM},           // short header
        {"", TINYDB_ERR_SYSTEM},
    };
    for (const auto& c : cases) {
        tinydb_query_result result;
        EXPECT_EQ(decodeHex(c.hex, result), c.code) << c.hex;
        EXPECT_EQ(result.valid, c.code == TINYDB_OK ? 1 : 0) << c.hex;
    }
}

// Every crafted body answers 102 with an invalid, empty result; under ASan the exact-size
// body buffers also show that no byte outside them is read.
TEST(ReplyDecoder, CraftedBodiesAnswer102)
{
    // h1 declares one column and one row. After kName and one INT column the smallest row is 4 + 4
    // = 8 bytes, and 8 bytes are left, so the row limit is 1; that is why "two rows, one present"
    // fails before any cell is read.
    const std::string h1 = resultHeader("0001", "00000001");
    const std::string intColumn = "030200" "00000002" + wireString("i");
    const std::string idColumn = "030800" "00000002" + wireString("l");
    const std::string textColumn = "030100" "00000002" + wireString("s");
    // The huge counts are refused by the count checks before any table is allocated, and the
    // length fffffffe by the cursor's n > left test. The cap on rows without columns lies between
    // 0x10001, refused here, and 0x10000, accepted at the end.
    const struct {
        const char* what;
        std::string hex;
    } cases[] = {
        {"result name longer than the body", resultHeader("0000", "00000001") + "000000ff" + toHex(std::string("Result"))},
        {"result name without NUL", resultHeader("0001", "00000000") + "00000006" + toHex(std::string("Result")) + intColumn},
        {"result name of length 0", resultHeader("0000", "00000000") + "00000000"},
        {"column marker", h1 + kName + "040200" "00000002" + wireString("i") + "00000004" "00000001"},
        {"column name without NUL", h1 + kName + "030200" "00000001" "69" "00000004" "00000001"},
        {"column name of length 0", h1 + kName + "030200" "00000000" "00000004" "00000001"},
        {"column name past the end", h1 + kName + "030200" "7fffffff" + wireString("i")},
        {"INT of 3 bytes", h1 + kName + intColumn + "00000003" "010203"},
        {"INT of 5 bytes", h1 + kName + intColumn + "00000005" "0102030405"},
        {"INT64 of 4 bytes", h1 + kName + "030300" "00000002" + wireString("i") + "00000004" "01020304"},
        {"IPADDR of 5 bytes", h1 + kName + "030400" "00000002" + wireString("i") + "00000005" "0102030405"},
        {"PORT of 3 bytes", h1 + kName + "030700" "00000002" + wireString("i") + "00000003" "010203"},
        {"IP6ADDR of 15 bytes", h1 + kName + "030900" "00000002" + wireString("i") + "0000000f" + std::string(30, '1')},
        {"text cell without NUL", h1 + kName + textColumn + "00000002" "6162"},
        {"text cell of length 0", h1 + kName + textColumn + "00000000"},
        {"PWD cell without NUL", h1 + kName + "030500" "00000002" + wireString("p") + "00000001" "61"},
        {"cell length past the end", h1 + kName + textColumn + "00000010" + wireString("ab")},
        {"cell length near 2^32", h1 + kName + textColumn + "fffffffe" + wireString("ab")},
        {"IDLIST without its 0", h1 + kName + idColumn + "00000006" "00000002" + wireString("x")},
        {"IDLIST 0 before the end", h1 + kName + idColumn + "00000008" "00000000" "00000000"},
        {"IDLIST entry past L", h1 + kName + idColumn + "00000008" "00000009" + wireString("abc")},
        {"IDLIST entry without NUL", h1 + kName + idColumn + "0000000a" "00000002" "7879" "00000000"},
        {"IDLIST cell shorter than 4", h1 + kName + idColumn + "00000002" "0000"},
        {"row count beyond the bytes", resultHeader("0001", "ffffffff") + kName + intColumn + "00000004" "00000001"},
        {"two rows, one present", resultHeader("0001", "00000002") + kName + intColumn + "00000004" "00000001"},
        {"column count beyond the bytes", resultHeader("ffff", "00000000") + kName + intColumn},
        {"rows without columns beyond the cap", resultHeader("0000", "00010001") + kName},
        {"bytes after the last row", h1 + kName + intColumn + "00000004" "00000001" "00"},
    };
    // A failure must also leave no rows and an empty raw buffer, not only an invalid flag.
    for (const auto& c : cases) {
        tinydb_query_result result;
        EXPECT_EQ(decodeHex(c.hex, result), TINYDB_ERR_SYSTEM) << c.what;
        EXPECT_EQ(result.valid, 0) << c.what;
        EXPECT_EQ(result.rows, nullptr) << c.what;
        EXPECT_TRUE(result.rawReply.empty()) << c.what;
    }
    // Rows without columns are allowed up to the cap.
    tinydb_query_result result;
    EXPECT_EQ(decodeHex(resultHeader("0000", "00010000") + kName, result), TINYDB_OK);
}

// Tries every prefix from 0 bytes up to one byte short of the whole body. The 16-byte cut is the
// bare header, refused because it still declares 4 columns and 1 row.
TEST(ReplyDecoder, EveryCutOfAValidBodyIsRefused)
{
    const Bytes body = fromHex(kValidBody);
    for (size_t length = 0; length < body.size(); ++length) {
        tinydb_query_result result;
        const int code = decodeReplyBody(Bytes(body.begin(), body.begin() + length), result);
        // Only the bare result header of a select without counts would be whole: not this one.
        EXPECT_EQ(code, TINYDB_ERR_SYSTEM) << "cut at " << length;
    }
}

TEST(ReplyDecoder, WholeReplies)
{
    const Bytes body = fromHex(kValidBody);
    // A reply header is 01000000 followed by the body length, the status and a zero, each written
    // big-endian: 16 bytes in all.
    const auto header = [&](uint32_t length, uint32_t status) {
        Bytes out = fromHex("01000000");
        for (uint32_t v : {length, status, 0u})
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<uint8_t>(v >> shift));
        return out;
    };
    // A nonzero status is returned as it stands, even with no body. Status 0 with length 0 leaves
    // an empty body, which is shorter than a result header and gives 102.
    const struct {
        const char* what;
        Bytes bytes;
        int code;
    } cases[] = {
        {"whole", [&] { Bytes b = header(body.size(), 0); b.insert(b.end(), body.begin(), body.end()); return b; }(),
         TINYDB_OK},
        {"status", header(0, 207), 207},
        {"body shorter than told", [&] { Bytes b = header(body.size() + 1, 0); b.insert(b.end(), body.begin(), body.end()); return b; }(),
         TINYDB_ERR_SYSTEM},
        {"no body", header(0, 0), TINYDB_ERR_SYSTEM},
        {"short header", Bytes(15, 0), TINYDB_ERR_SYSTEM},
    };
    for (const auto& c : cases) {
        tinydb_query_result result;
        EXPECT_EQ(decodeReply(c.bytes.data(), c.bytes.size(), result), c.code) << c.what;
    }
}
