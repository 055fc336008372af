// libFuzzer target: the XML loader on a fixture database with a table and a list.
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_triggers.h"
#include "tinydb/tinydb_xml.h"
#include "utils/stream/zstream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using namespace zanto::tinydb;

namespace {

class InputStream : public zanto::utils::ZStream {
public:
    // Serves the fuzzer's bytes as a read-only stream; reads past the end return 0.
    InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int i_read(char* buf, unsigned size) override
    {
        const size_t n = std::min<size_t>(size, size_ - pos_);
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    int i_write(const char*, unsigned) override { return -1; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Builds a table and a list that cover string, address, id-list, binary, password and IPv6
// variables, an identity column, a unique column and an item limit of 50, so that loaded documents
// reach many value checks.
void makeFixture()
{
    TinydbDatabase* database = tinydb_database_new();
    tinydb_init(nullptr, database);
    database->createTable("settings", "main", TINYDB_TAG_END);
    database->createTableVariable("settings", "title", TINYDB_STRING, TINYDB_TAG_END);
    database->createTableVariable("settings", "addr", TINYDB_IPADDR, TINYDB_TAG_END);
    database->createTableVariable("settings", "ids", TINYDB_IDLIST, TINYDB_TAG_END);
    database->createList("hosts", "main", 0, TINYDB_TAG_ITEM_LIMIT, 50, TINYDB_TAG_END);
    database->createListVariable("hosts", "id", TINYDB_INT, 0, 0, TINYDB_TAG_IDENTITY, TINYDB_TAG_END);
    database->createListVariable("hosts", "name", TINYDB_STRING, 0, 0, TINYDB_TAG_UNIQUE, TINYDB_TAG_END);
    database->createListVariable("hosts", "blob", TINYDB_BINARY, 0, 0, TINYDB_TAG_END);
    database->createListVariable("hosts", "pwd", TINYDB_PWD, 0, 0, TINYDB_TAG_END);
    database->createListVariable("hosts", "addr6", TINYDB_IP6ADDR, 0, 0, TINYDB_TAG_END);
}

class NullStream : public zanto::utils::ZStream {
public:
    // Reads nothing and accepts every write, so a save can run without storing output.
    int i_read(char*, unsigned) override { return 0; }
    int i_write(const char*, unsigned len) override { return static_cast<int>(len); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initializer builds the fixture once per process, before the first input.
    static const bool ready = (makeFixture(), true);
    (void)ready;
    InputStream input(data, size);
    // The low bit of the first byte picks reload over load, so the fuzzer reaches both paths.
    if (size > 0 && data[0] & 1)
        tinydb_reload(&input, nullptr);
    else
        tinydb_load(&input, nullptr);
    NullStream out; // whatever was loaded must save
    // Saving under the same second argument that createTable and createList were given runs the
    // saver over whatever the input loaded.
    tinydb_save(&out, "main", nullptr);
    // Clearing the data after each input keeps one input from affecting the next.
    tinydb_clear();
    return 0;
}
