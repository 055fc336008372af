/*
 * Tests the database class and the C entry points on the process-wide database: the scramble key
 * for fixed seeds, installing and freeing the global database, which cipher names are accepted,
 * unit lookup and cutting by name and kind, change counters, unit defaults and rights, the log
 * hook's mask and length limit, and concurrent readers of the global state. EmptyUnit gives a unit
 * with no contents, so only the database's bookkeeping is exercised. Tests that call tinydb_init
 * free the database before ending, and the file-level notified and logLines are cleared by the
 * tests that fill them.
 */
#include "tinydb/tinydb_database.h"

#include "test_support.h"
#include "tinydb/result_set.h"
#include "tinydb/tinydb_global.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace zanto::tinydb;
using zt::test::toHex;

namespace {

// A unit with no contents: enough to find, cut and lock.
class EmptyUnit : public TinydbUnit {
public:
    // dataset defaults to empty; UnitFieldsAtCreation shows the base constructor truncates a long
    // one.
    EmptyUnit(TinydbDatabase* db, const char* name, int kind, const char* dataset = "")
        : TinydbUnit(db, name, kind, dataset)
    {
    }
    // Every override returns 0 and changes nothing, so no unit data takes part.
    int search(tinydb_result*, const tinydb_key*, const tinydb_column*, const tinydb_control*, uint64_t, uint64_t,
               const tinydb_column*) override
    {
        return 0;
    }
    int search(tinydb_result*, const tinydb_search_query*, const tinydb_column*, const tinydb_control*, uint64_t,
               uint64_t, const tinydb_column*) override
    {
        return 0;
    }
    int modify(const tinydb_key*, tinydb_var*, const tinydb_control*) override { return 0; }
    int add(tinydb_var*, const tinydb_control*) override { return 0; }
    int remove(const tinydb_key*, const tinydb_control*) override { return 0; }
    uint64_t getItemCount(const tinydb_key*) override { return 0; }
    uint64_t getItemCount(const tinydb_search_query*) override { return 0; }
    int clearAllData() override { return 0; }
    int processReferences(const char*, int, const tinydb_value*, const tinydb_value*,
                          tinydb_reference_callback) override
    {
        return 0;
    }
    int doSaveToXmlStream(zanto::utils::ZStream*, tinydb_save_filter) override { return 0; }
};

// Unit names passed to the change hook, in call order.
std::vector<std::string> notified;
void recordChange(const char* unit) { notified.emplace_back(unit); }

std::vector<std::string> logLines;
// LogHookAndMask logs once with a null user and expects an empty field here, so the hook is handed
// text for it.
void recordLogLine(int level, const char* user, const char* text)
{
    logLines.push_back(std::to_string(level) + "|" + user + "|" + text);
}

} // namespace

// Stored passwords depend on this derivation: a change here makes every stored M7Q and DE3
// value unreadable.
TEST(TinydbDatabase, ScrambleKeyOfFixedSeeds)
{
    // The first two seeds share their first 24 bytes and give the same key, so later bytes are
    // dropped; "ab" shows seed bytes 0 and 1 moved to key bytes 2 and 6 by kKeyOrder.
    const struct {
        const char* seed;
        std::string key;
    } cases[] = {
        {"0123456789abcdefghijklmnopq", "3336303532003134" "6265386461663963" "6a6d676c696e686b"},
        {"0123456789abcdefghijklmn", "3336303532003134" "6265386461663963" "6a6d676c696e686b"},
        {"ab", "0000610000006200" "0000000000000000" "0000000000000000"},
        {"", std::string(48, '0')},
        {nullptr, std::string(48, '0')},
    };
    // A fresh database per case, so no key is left over from the previous seed.
    for (const auto& c : cases) {
        TinydbDatabase db;
        EXPECT_EQ(toHex(db.getScrambleKey(), TinydbDatabase::kScrambleKeySize), std::string(48, '0'));
        db.setScrambleKey(c.seed);
        EXPECT_EQ(toHex(db.getScrambleKey(), TinydbDatabase::kScrambleKeySize), c.key) << (c.seed ? c.seed : "null");
    }
}

TEST(TinydbDatabase, ProcessWideDatabase)
{
    tinydb_free_database();
    EXPECT_EQ(tinydb_get_database(), nullptr);
    EXPECT_EQ(toHex(tinydb_get_scramble_key(), 24), std::string(48, '0'));
    EXPECT_STREQ(tinydb_get_default_password_cipher(), "M7Q");
    EXPECT_EQ(tinydb_result_new(3), nullptr);

    // With no database passed, tinydb_init builds its own from the seed and returns true; the
    // first 8 key bytes equal the first group of the fixed-seed test.
    EXPECT_TRUE(tinydb_init("0123456789abcdefghijklmn", nullptr));
    TinydbDatabase* own = tinydb_get_database();
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(tinydb_owns_database());
    EXPECT_EQ(toHex(tinydb_get_scramble_key(), 8), "3336303532003134");

    // An installed database of the caller's replaces (and frees) the own one, keeping its key.
    TinydbDatabase* theirs = tinydb_database_new();
    // It returns false and ignores the seed; from then on the process-wide getters read through
    // theirs, as its cipher change shows.
    EXPECT_FALSE(tinydb_init("ignored seed", theirs));
    EXPECT_EQ(tinydb_get_database(), theirs);
    EXPECT_FALSE(tinydb_owns_database());
    EXPECT_EQ(toHex(tinydb_get_scramble_key(), 24), std::string(48, '0'));
    ASSERT_TRUE(theirs->setDefaultPasswordCipher("DE3"));
    EXPECT_STREQ(tinydb_get_default_password_cipher(), "DE3");
    tinydb_free_database();
    EXPECT_EQ(tinydb_get_database(), nullptr);
}

TEST(TinydbDatabase, DefaultPasswordCipher)
{
    TinydbDatabase db;
    EXPECT_STREQ(db.getDefaultPasswordCipher(), "M7Q");
    // The check is exact and case-sensitive: "m7q" and "M7" are refused although "M7Q" is
    // accepted.
    for (const char* refused : {"DES", "XXX", "m7q", "M7", "", static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(db.setDefaultPasswordCipher(refused)) << (refused ? refused : "null");
        EXPECT_STREQ(db.getDefaultPasswordCipher(), "M7Q");
    }
    for (const char* accepted : {"DE3", "NUL", "SHA", "MD5", "XOR", "M7Q"}) {
        EXPECT_TRUE(db.setDefaultPasswordCipher(accepted)) << accepted;
        // Pointer equality: the getter returns the very pointer passed in.
        EXPECT_EQ(db.getDefaultPasswordCipher(), accepted);
    }
}

TEST(TinydbDatabase, UnitsAreFoundAndCutByNameAndKind)
{
    TinydbDatabase db;
    auto* table = new EmptyUnit(&db, "Settings", TinydbUnit::TABLE);
    auto* list = new EmptyUnit(&db, "Users", TinydbUnit::LIST);
    auto* sameNameList = new EmptyUnit(&db, "SETTINGS", TinydbUnit::LIST);
    auto* secondTable = new EmptyUnit(&db, "settings", TinydbUnit::TABLE);
    // Added in the order table, list, sameNameList, secondTable; lookups depend on this order.
    for (TinydbUnit* unit : {static_cast<TinydbUnit*>(table), static_cast<TinydbUnit*>(list),
                             static_cast<TinydbUnit*>(sameNameList), static_cast<TinydbUnit*>(secondTable)})
        db.addUnit(unit);

    // findUnit ignores both kind and case and returns the earliest match, not secondTable.
    EXPECT_EQ(db.findUnit("settings"), table);
    EXPECT_EQ(db.findTable("SETTINGS"), table);
    // The list search skips the table that comes earlier under the same name.
    EXPECT_EQ(db.findList("settings"), sameNameList);
    EXPECT_EQ(db.findTable("users"), nullptr);
    EXPECT_EQ(db.findList("Users"), list);
    EXPECT_EQ(db.findUnit(nullptr), nullptr);
    EXPECT_EQ(db.findUnit("none"), nullptr);

    // Each cut removes only the first match, so two table cuts of "Settings" return table, then
    // secondTable; cut units are deleted here because the database no longer owns them.
    EXPECT_EQ(db.cutList("Settings"), sameNameList);
    delete sameNameList;
    EXPECT_EQ(db.cutTable("Settings"), table);
    delete table;
    EXPECT_EQ(db.cutTable("Settings"), secondTable);
    delete secondTable;
    EXPECT_EQ(db.cutTable("Settings"), nullptr);
    ASSERT_EQ(db.units().size(), 1u);
    EXPECT_EQ(db.units()[0], list); // the database deletes the rest
}

TEST(TinydbDatabase, TimestampsOfUnitsAndDatasets)
{
    tinydb_init("timestamps", nullptr);
    TinydbDatabase* db = tinydb_get_database();
    // Counters are set directly after adding; the units are deleted by tinydb_free_database.
    auto* first = new EmptyUnit(db, "First", TinydbUnit::TABLE, "Shared");
    auto* second = new EmptyUnit(db, "Second", TinydbUnit::LIST, "shared");
    auto* other = new EmptyUnit(db, "Other", TinydbUnit::LIST, "other");
    db->addUnit(first);
    db->addUnit(second);
    db->addUnit(other);
    first->timestamp = 3;
    second->timestamp = 5;
    other->timestamp = 0xFFFFFFFFu;

    EXPECT_EQ(tinydb_get_timestamp("first"), 3u);
    EXPECT_EQ(tinydb_get_timestamp("missing"), 0u);
    // Dataset names match ignoring case: "Shared" and "shared" sum 3 + 5.
    EXPECT_EQ(tinydb_get_dataset_timestamp("SHARED"), 8u);
    EXPECT_EQ(tinydb_get_dataset_timestamp(nullptr), 0u);
    EXPECT_EQ(tinydb_get_dataset_timestamp("none"), 0u);
    second->dataset[0] = 'o'; // "ohared" is no dataset of the others: 3 alone
    EXPECT_EQ(tinydb_get_dataset_timestamp("shared"), 3u);
    std::strcpy(other->dataset, "shared");
    EXPECT_EQ(tinydb_get_dataset_timestamp("shared"), 2u); // 3 + 0xFFFFFFFF wraps

    EXPECT_EQ(tinydb_find_unit("SECOND"), 0);
    EXPECT_EQ(tinydb_find_unit("first"), 0);
    // 201 is TINYDB_ERR_TABLE_NOT_FOUND, also for a null name.
    EXPECT_EQ(tinydb_find_unit("third"), 201);
    EXPECT_EQ(tinydb_find_unit(nullptr), 201);
    tinydb_free_database();
    // With no database installed the C form reports not found.
    EXPECT_EQ(tinydb_find_unit("first"), 201);
}

TEST(TinydbDatabase, UnitFieldsAtCreation)
{
    TinydbDatabase db;
    // A 40-character dataset is kept as its first 31 characters.
    EmptyUnit unit(&db, "Unit", TinydbUnit::TABLE, "a dataset name of forty characters long!");
    EXPECT_STREQ(unit.dataset, "a dataset name of forty charact");
    EXPECT_EQ(std::string(unit.dataset).size(), 31u);
    // Defaults at creation: counter 1, level 1, every read-rights bit set.
    EXPECT_EQ(unit.timestamp, 1u);
    EXPECT_EQ(unit.level, 1u);
    EXPECT_EQ(unit.readRights, 0xFFFFFFFFu);

    // Without tag 12 a unit needs all 32 bits.
    EXPECT_TRUE(unit.checkRead(0xFFFFFFFFu));
    EXPECT_FALSE(unit.checkRead(0x7FFFFFFFu));
    unit.readRights = 0x5;
    unit.writeRights = 0;
    // Read rights must cover every bit of readRights: 0x7 covers 0x5, while 0x3 lacks bit 2.
    EXPECT_TRUE(unit.checkRead(0x7));
    EXPECT_FALSE(unit.checkRead(0x3));
    // With writeRights 0, no rights at all are needed.
    EXPECT_TRUE(unit.checkWrite(0));

    notified.clear();
    // The first update has no hook and only bumps the counter; the second also calls the hook, so
    // the counter goes 1, 2, 3 and one name is recorded.
    unit.updateTimestamp();
    unit.changeNotification = recordChange;
    unit.updateTimestamp();
    EXPECT_EQ(unit.timestamp, 3u);
    EXPECT_EQ(notified, (std::vector<std::string>{"Unit"}));

    // The unit lock lets a reader in again.
    unit.readLock("test");
    // The same thread takes the read lock twice and must release it twice before the write lock is
    // taken.
    unit.readLock("test");
    unit.unlock("test");
    unit.unlock("test");
    unit.writeLock("test");
    unit.unlock("test");
}

TEST(TinydbDatabase, LogHookAndMask)
{
    logLines.clear();
    // With no callback set, the line is simply dropped.
    tinydb_log(4, "u", "no callback yet");
    // A line passes when its level shares any bit with the mask 4|32: 68 includes 4 and passes,
    // while 8 and 64 share none.
    tinydb_setlog(recordLogLine, 4 | 32);
    tinydb_log(4, "bob", "progress");
    tinydb_log(8, "bob", "query text, not in the mask");
    tinydb_log(68, nullptr, "shares bit 4");
    tinydb_logf(32, "", "%s %d", "cert", 7);
    tinydb_logf(64, "", "%s", "not in the mask");
    // A 600-character text arrives as 511 characters.
    tinydb_logf(4, "x", "%s", std::string(600, 'y').c_str());
    // With the callback cleared, no line is delivered whatever the mask.
    tinydb_setlog(nullptr, ~0u);
    tinydb_log(4, "u", "callback removed");
    ASSERT_EQ(logLines.size(), 4u);
    EXPECT_EQ(logLines[0], "4|bob|progress");
    EXPECT_EQ(logLines[1], "68||shares bit 4");
    EXPECT_EQ(logLines[2], "32||cert 7");
    EXPECT_EQ(logLines[3], "4|x|" + std::string(511, 'y'));
}

namespace {
std::atomic<int> concurrentLines{0};
void countLine(int, const char*, const char*) { ++concurrentLines; }
} // namespace

// Readers of the process-wide database and the log hook run on every client thread while the
// host may change the log settings.
TEST(TinydbDatabase, ConcurrentReadersOfProcessWideState)
{
    // Four threads read the key, the cipher and log lines while a fifth switches the hook between
    // countLine and none; only the key's first byte, '3' from this seed, is asserted, since the
    // counted lines depend on timing.
    tinydb_init("0123456789abcdefghijklmn", nullptr);
    concurrentLines = 0;
    std::atomic<bool> keyChanged{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (tinydb_get_scramble_key()[0] != '3')
                    keyChanged = true;
                tinydb_get_default_password_cipher();
                tinydb_logf(4, "t", "line %d", i);
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 100; ++i)
            tinydb_setlog(i % 2 ? countLine : nullptr, 4);
    });
    for (auto& thread : threads)
        thread.join();
    // Clears the hook so later tests do not start with countLine.
    tinydb_setlog(nullptr, 0);
    tinydb_free_database();
    EXPECT_FALSE(keyChanged.load());
}
