/*
 * Checks writeReply and its helpers against replies written out in hex, built from wireString
 * pieces. It also checks the downgrade to status 102 for oversized results, and round-trips random
 * results through the local decoder and a Python peer script run as a subprocess. Result ties a
 * created result to its database, which frees it when the test scope ends. reply() writes one OK
 * query reply into a BufferSink and returns it as hex, optionally reporting the status writeReply
 * returned.
 */
#include "tinydb/result_writer.h"

#include "test_support.h"
#include "tinydb/reply_decoder.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/wire_protocol.h"
#include "wire_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>
#include <string>

using namespace zanto::tinydb;
using namespace zanto::tinydb::wire;
using zt::test::fromHex;
using zt::test::runOrFail;
using zt::test::sourceDir;
using zt::test::toHex;
using zt::test::wire::Bytes;
using zt::test::wire::wireString;
using zt::test::wire::ResultModel;

namespace {

// A result set owned by a test.
struct Result {
    TinydbDatabase& database;
    tinydb_result* result;
    // Each test declares the database before its Result objects, so the database is still alive
    // when they free their results.
    ~Result() { database.freeQueryResult(result); }
};

std::string reply(const tinydb_result* result, uint8_t kind = 's', PasswordCells passwords = PasswordCells::Send,
                  int* sent = nullptr)
{
    BufferSink sink;
    const int status = writeReply(sink, kRequestTypeQuery, TINYDB_OK, 0, kind, result, passwords);
    if (sent != nullptr) *sent = status;
    return toHex(sink.bytes());
}

// Length 7 covers "Result" plus its NUL.
const std::string kResultNameHex = "00000007" + wireString("Result");
// The extra columns' headers: marker 03, type 01 for the name and 02 for source and active, flags
// 00, then each name counted with its NUL (9 and 11 bytes).
const std::string kExtraHeadersHex = "030100" "00000009" + wireString("$RowName") +  //
                                     "030200" "0000000b" + wireString("$RowSource") + //
                                     "030200" "0000000b" + wireString("$RowActive");

// Gives a result n INT columns at once (adding them one by one grows the array by 4 each time).
void manyColumns(tinydb_result* result, int n)
{
    // Sets the header fields directly, so tens of thousands of columns cost one allocation.
    auto* headers = static_cast<tinydb_result::Header*>(std::calloc(n, sizeof(tinydb_result::Header)));
    ASSERT_NE(headers, nullptr);
    for (int c = 0; c < n; ++c)
        headers[c] = tinydb_result::Header{strdup("c"), TINYDB_INT, 0};
    result->headers = headers;
    result->headerCapacity = n;
    result->columnCount = n;
}

std::string peerScript()
{
    return sourceDir() + "/lib/tinydb/wire_peer.py";
}

} // namespace

TEST(ResultWriter, FuncListLikeReplyWithRowExtras)
{
    TinydbDatabase database;
    // Flags 5 turn on the row extras here, as the six announced columns show. With flags 3 or 2,
    // other tests announce only the real columns.
    Result r{database, database.createQueryResult(5)};
    r.result->addHeader("Name", TINYDB_STRING, 0);
    r.result->addHeader("Description", TINYDB_STRING, 0);
    r.result->addHeader("Group", TINYDB_STRING, 0);
    // A row started with no tags gets an empty name, source 0 and active 1. These appear at the
    // end of the body as "00000001 00", then 0 and 1.
    tinydb_result_row_start(r.result, TINYDB_ROW_END);
    r.result->addString("f");
    r.result->addString("");
    r.result->addString("g");

    const std::string body = "04" "73" "0006" "00000001" "00000005" "00000000" + kResultNameHex +
                             "030100" "00000005" + wireString("Name") +         //
                             "030100" "0000000c" + wireString("Description") +  //
                             "030100" "00000006" + wireString("Group") + kExtraHeadersHex +
                             "00000002" + wireString("f") + "00000001" "00" "00000002" + wireString("g") +
                             "00000001" "00" "00000004" "00000000" "00000004" "00000001";
    // The 161-byte body is what the reply header announces as 0xa1.
    EXPECT_EQ(body.size() / 2, 161u);
    EXPECT_EQ(reply(r.result), "01000000" "000000a1" "00000000" "00000000" + body);
}

TEST(ResultWriter, RpcReplyWithIntAndStringColumns)
{
    TinydbDatabase database;
    Result r{database, database.createQueryResult(3)};
    // Only the low 8 bits of the flags travel, so 0x1FF goes out as ff.
    r.result->addHeader("resultInt", TINYDB_INT, 0x1FF); // only the low 8 bits of flags travel
    r.result->addHeader("resultString", TINYDB_STRING, 0);
    tinydb_result_row_start(r.result, TINYDB_ROW_END);
    r.result->addInt(0x01020304);
    r.result->addString("ok");

    const std::string body = "04" "73" "0002" "00000001" "00000003" "00000000" + kResultNameHex +
                             "0302ff" "0000000a" + wireString("resultInt") +  //
                             "030100" "0000000d" + wireString("resultString") +
                             "00000004" "01020304" "00000003" + wireString("ok");
    EXPECT_EQ(reply(r.result), "01000000" "0000004f" "00000000" "00000000" + body);
}

TEST(ResultWriter, IdListCellsAndPasswordModes)
{
    TinydbDatabase database;
    Result r{database, database.createQueryResult(2)};
    r.result->addHeader("ids", TINYDB_IDLIST, 0);
    r.result->addHeader("pw", TINYDB_PWD, 0);
    var_idlist* ids = nullptr;
    tinydb_idlist_add(&ids, "a");
    tinydb_idlist_add(&ids, "bc");
    tinydb_result_row_start(r.result, TINYDB_ROW_END);
    // A null id list is sent as an empty list: length 4, covering only the closing zero word.
    r.result->addIdList(nullptr);
    r.result->addString("M7Q:00");
    tinydb_result_row_start(r.result, TINYDB_ROW_END);
    r.result->addIdList(ids);
    r.result->addString("");
    tinydb_idlist_free(ids);

    const std::string head = "04" "73" "0002" "00000002" "00000002" "00000000" + kResultNameHex +
                             "030800" "00000004" + wireString("ids") + "030500" "00000003" + wireString("pw");
    const std::string emptyList = "00000004" "00000000";
    // 17 = 6 bytes for "a" plus 7 for "bc" plus the 4-byte terminator.
    const std::string twoIds = "00000011" "00000002" + wireString("a") + "00000003" + wireString("bc") + "00000000";
    const std::string sendBody = head + emptyList + "00000007" + wireString("M7Q:00") + twoIds + "00000001" "00";
    // The body is shorter than 256 bytes, so its length fits the last byte of the reply header's
    // length field.
    EXPECT_EQ(reply(r.result), "01000000" "000000" + toHex(std::string(1, char(sendBody.size() / 2))) +
                                   "00000000" "00000000" + sendBody);
    // The blank mode sends a lone NUL in every password cell, and counts it so.
    const std::string blankBody = head + emptyList + "00000001" "00" + twoIds + "00000001" "00";
    EXPECT_EQ(reply(r.result, 's', PasswordCells::Blank),
              "01000000" "000000" + toHex(std::string(1, char(blankBody.size() / 2))) + "00000000" "00000000" +
                  blankBody);
}

TEST(ResultWriter, RepliesWithoutResultData)
{
    for (const char kind : {'i', 'u', 'd', 's'}) {
        const std::string kindHex = toHex(std::string(1, kind));
        // Without a result the body is only the 16-byte result header, with zero columns, rows and
        // flags, whatever the kind.
        EXPECT_EQ(reply(nullptr, static_cast<uint8_t>(kind)),
                  "01000000" "00000010" "00000000" "00000000" "04" + kindHex + "0000" "00000000" "00000000" "00000000");
    }
    BufferSink sink;
    // A nonzero status is sent as the header alone, with one flush, and is returned as given.
    EXPECT_EQ(writeReply(sink, 1, TINYDB_ERR_FUNC_NOT_FOUND, 0, 's', nullptr, PasswordCells::Send), 301);
    EXPECT_EQ(toHex(sink.bytes()), "01000000" "00000000" "0000012d" "00000000");
    EXPECT_EQ(sink.flushes(), 1);
}

// The reader expects one cell per column: a column of a type outside 1 to 9 travels as empty
// cells, counted in the body length, and the reply still decodes.
TEST(ResultWriter, ColumnOfUnknownTypeSendsEmptyCells)
{
    TinydbDatabase database;
    Result r{database, database.createQueryResult(3)};
    r.result->addHeader("void", TINYDB_VOID, 0);
    r.result->addHeader("odd", 12, 0);
    r.result->addHeader("n", TINYDB_INT, 0);
    tinydb_result_row_start(r.result, TINYDB_ROW_END);
    // A VOID column accepts a string add, but the writer sends VOID columns as empty cells. The
    // int add into type 12 fills nothing.
    r.result->addString("ignored");
    r.result->addInt(1);
    r.result->addInt(7);

    const std::string body = "04" "73" "0003" "00000001" "00000003" "00000000" + kResultNameHex +
                             "030000" "00000005" + wireString("void") + "030c00" "00000004" + wireString("odd") +
                             "030200" "00000002" + wireString("n") + "00000000" "00000000" "00000004" "00000007";
    const std::string bytes = reply(r.result);
    EXPECT_EQ(bytes, "01000000" "000000" + toHex(std::string(1, char(body.size() / 2))) + "00000000" "00000000" + body);
    const Bytes raw = fromHex(bytes);
    tinydb_query_result decoded;
    ASSERT_EQ(decodeReply(raw.data(), raw.size(), decoded), TINYDB_OK);
    // The decoder gives the unknown-type cell no bytes and still finds the INT cell after it.
    EXPECT_EQ(zt::test::wire::decodedCell(decoded, 0, 1), Bytes{});
    EXPECT_EQ(zt::test::wire::decodedCell(decoded, 0, 2), (Bytes{7, 0, 0, 0}));
}

TEST(ResultWriter, OversizedResultsAnswer102)
{
    TinydbDatabase database;
    // 65533 columns and the three row-extra columns do not fit the u16 count.
    Result wide{database, database.createQueryResult(4)};
    // 65533 columns plus the three extras make 65536, one more than the u16 count holds. The reply
    // is refused with status 0x66, which is 102.
    manyColumns(wide.result, 65533);
    int sent = 0;
    EXPECT_EQ(reply(wide.result, 's', PasswordCells::Send, &sent), "01000000" "00000000" "00000066" "00000000");
    EXPECT_EQ(sent, TINYDB_ERR_SYSTEM);
    // Without the row extras the same count fits.
    Result fits{database, database.createQueryResult(3)};
    manyColumns(fits.result, 65535);
    // 65535 columns without extras is the largest count that fits.
    EXPECT_EQ(announcedColumnCount(fits.result), 65535);

    // A body of more than 4 GiB: the length is told by the cell, no byte of it is read.
    Result huge{database, database.createQueryResult(3)};
    huge.result->addHeader("blob", TINYDB_BINARY, 0);
    tinydb_result_row_start(huge.result, TINYDB_ROW_END);
    const unsigned char one = 1;
    huge.result->addBinary(&one, 1);
    tinydb_value& cell = huge.result->lastRow->cells()[0];
    // Only the length field is raised, to 2^32. cellLength uses the field without reading the
    // data, so the body exceeds u32 and the reply carries 102.
    cell.binary.length = size_t(1) << 32;
    EXPECT_EQ(reply(huge.result, 's', PasswordCells::Send, &sent), "01000000" "00000000" "00000066" "00000000");
    EXPECT_EQ(sent, TINYDB_ERR_SYSTEM);
    // The one-byte length is restored before the result is freed.
    cell.binary.length = 1;
}

// Random results of every type: the body length is the bytes written, our decoder and the
// Python peer read the cells the model holds, and the peer's bodies decode here to the same.
TEST(ResultWriter, RandomResultsRoundTripWithPythonPeer)
{
    // The fixed seed makes the 60 random results reproducible.
    std::mt19937 rng(20261213);
    TinydbDatabase database;
    std::vector<ResultModel> models;
    std::vector<Bytes> replies;
    for (int round = 0; round < 60; ++round) {
        ResultModel model;
        Result r{database, zt::test::wire::randomResult(database, rng, model)};
        BufferSink sink;
        ASSERT_EQ(writeReply(sink, 1, TINYDB_OK, 0, 's', r.result, PasswordCells::Send), TINYDB_OK);
        // The computed body length must equal the bytes actually written after the reply header.
        ASSERT_EQ(resultBodyLength(r.result, PasswordCells::Send), sink.bytes().size() - kReplyHeaderSize);
        // With a result, the writer flushes three times: after the reply header, the result header
        // and the data.
        EXPECT_EQ(sink.flushes(), 3);
        models.push_back(model);
        replies.push_back(sink.bytes());
    }

    // The peer reads our replies, and writes its own from the models.
    std::string ourHex, modelText, expectedReading;
    for (size_t i = 0; i < models.size(); ++i) {
        ourHex += toHex(replies[i]) + "\n";
        modelText += zt::test::wire::modelLines(models[i]) + "end\n";
    }
    // The peer's reading of our replies must equal the models' own text.
    EXPECT_EQ(runOrFail({"/usr/bin/python3", peerScript(), "decode"}, ourHex), modelText);
    std::istringstream peerReplies(runOrFail({"/usr/bin/python3", peerScript(), "encode"}, modelText));

    for (size_t i = 0; i < models.size(); ++i) {
        const ResultModel& model = models[i];
        std::string peerHex;
        std::getline(peerReplies, peerHex);
        const Bytes peerBytes = fromHex(peerHex);
        // The peer, encoding from the models, must produce byte-for-byte the same replies.
        EXPECT_EQ(peerHex, toHex(replies[i])) << "round " << i;
        const Bytes* inputs[] = {&replies[i], &peerBytes};
        // Our replies and the peer's replies must both decode to the model's columns and cells.
        for (const Bytes* input : inputs) {
            tinydb_query_result decoded;
            ASSERT_EQ(decodeReply(input->data(), input->size(), decoded), TINYDB_OK) << "round " << i;
            ASSERT_EQ(decoded.valid, 1);
            ASSERT_EQ(decoded.columnCount, static_cast<int>(model.columns.size()));
            ASSERT_EQ(decoded.rowCount, model.rows.size());
            EXPECT_EQ(decoded.resultFlags, model.flags);
            for (size_t c = 0; c < model.columns.size(); ++c) {
                const uint8_t* header = decoded.columns[c];
                EXPECT_EQ(header[1], model.columns[c].type);
                EXPECT_EQ(header[2], model.columns[c].flags);
                EXPECT_STREQ(reinterpret_cast<const char*>(header + kColumnHeaderNameOffset),
                             model.columns[c].name.c_str());
            }
            for (uint32_t row = 0; row < decoded.rowCount; ++row)
                for (size_t c = 0; c < model.columns.size(); ++c)
                    EXPECT_EQ(zt::test::wire::decodedCell(decoded, row, static_cast<int>(c)),
                              zt::test::wire::toHostCell(model.columns[c].type, model.rows[row][c]))
                        << "round " << i << " row " << row << " column " << c;
        }
    }
}

// The peer refuses what ours refuses: a crafted reply is invalid for both.
TEST(ResultWriter, PythonPeerRefusesACutReply)
{
    TinydbDatabase database;
    Result r{database, database.createQueryResult(3)};
    r.result->addHeader("s", TINYDB_STRING, 0);
    tinydb_result_row_start(r.result, TINYDB_ROW_END);
    r.result->addString("abc");
    BufferSink sink;
    ASSERT_EQ(writeReply(sink, 1, TINYDB_OK, 0, 's', r.result, PasswordCells::Send), TINYDB_OK);
    Bytes cut = sink.bytes();
    // Drops the last byte and lowers the last byte of the big-endian body length by one, so the
    // header agrees with the cut body. The reply is then short only inside the result data.
    cut.pop_back();
    cut[7] = static_cast<uint8_t>(cut[7] - 1); // the body length agrees with the cut
    tinydb_query_result decoded;
    EXPECT_EQ(decodeReply(cut.data(), cut.size(), decoded), TINYDB_ERR_SYSTEM);
    const std::string reading = runOrFail({"/usr/bin/python3", peerScript(), "decode"}, toHex(cut) + "\n");
    // The peer must refuse the reply as well, marking its reading with an "invalid:" prefix.
    EXPECT_EQ(reading.rfind("invalid:", 0), 0u) << reading;
}
