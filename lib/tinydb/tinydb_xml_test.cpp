/*
 * Exercises the XML save and load of tinydb through real files in a temporary directory. The
 * XmlFiles fixture builds a fresh installed database before each test, and again whenever a test
 * calls makeDatabase, with a table settings and a list hosts in dataset main; its helpers set
 * table variables, add hosts, and save the dataset and read the file back. Tests compare exact
 * document text, round-trip by loading into a fresh database and saving again, and check size
 * limits that fail a save while keeping the old file, file modes, parse failures, selections, and
 * Blowfish CFB encipherment checked against openssl. Some tests also run xmllint, python3, sh and
 * openssl as outside programs.
 */
#include "tinydb/tinydb_xml.h"

#include "test_support.h"
#include "tinydb_test_util.h"
#include "tinydb/tinydb_accessors.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_triggers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

using namespace zanto::tinydb;
using zt::test::numbered;
using zt::test::readFile;
using zt::test::runCommand;
using zt::test::TempDir;
using zt::test::writeFile;

namespace {

// A database with a table "settings" and a list "hosts" (identity column) in dataset "main".
class XmlFiles : public ::testing::Test {
protected:
    // Every test starts from a fresh database and TearDown releases it, so nothing a test installs
    // is carried into the next.
    void SetUp() override { makeDatabase(); }
    void TearDown() override { tinydb_free_database(); }

    // Frees the installed database first, so a test can call this again to get an empty one to
    // load into; the free functions used below, such as tinydb_set_voids and tinydb_save, act on
    // the database tinydb_init installs here.
    void makeDatabase()
    {
        tinydb_free_database();
        database = tinydb_database_new();
        tinydb_init(nullptr, database);
        ASSERT_EQ(database->createTable("settings", "main", TINYDB_TAG_END), 0);
        // title defaults to "none", which later shows that a selection left settings untouched.
        ASSERT_EQ(database->createTableVariable("settings", "title", TINYDB_STRING, TINYDB_TAG_VALUE, "none",
                                                TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createTableVariable("settings", "count", TINYDB_INT, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createTableVariable("settings", "big", TINYDB_INT64, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createTableVariable("settings", "gateway", TINYDB_IPADDR, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createTableVariable("settings", "blob", TINYDB_BINARY, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createTableVariable("settings", "pw", TINYDB_PWD, TINYDB_TAG_END), 0);
        // secret is NOSAVE, so a save must never write it.
        ASSERT_EQ(database->createTableVariable("settings", "secret", TINYDB_STRING, TINYDB_TAG_NOSAVE,
                                                TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createList("hosts", "main", 0, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "id", TINYDB_INT, 0, 0, TINYDB_TAG_IDENTITY, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "name", TINYDB_STRING, 0, 0, TINYDB_TAG_UNIQUE, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "port", TINYDB_PORT, 0, 0, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "ids", TINYDB_IDLIST, 0, 0, TINYDB_TAG_END), 0);
        ASSERT_EQ(database->createListVariable("hosts", "addr6", TINYDB_IP6ADDR, 0, 0, TINYDB_TAG_END), 0);
        // Domain is the sixth column, index 5 in an item's values, and takes the hack domain text
        // when it is loaded empty.
        ASSERT_EQ(database->createListVariable("hosts", "Domain", TINYDB_STRING, 0, 0, TINYDB_TAG_END), 0);
        // The list is kept to read its item count and identity counter directly; findList's result
        // is cast to the concrete list type.
        list = static_cast<TinydbList*>(database->findList("hosts"));
    }

    // Sets one variable through a one-entry variable chain that starts null and is freed after the
    // call.
    void setTable(const char* variable, const char* text)
    {
        tinydb_var* vars = nullptr;
        tinydb_var_set_void(&vars, variable, text);
        // A fatal failure here ends only this helper, not the calling test.
        ASSERT_EQ(tinydb_set_voids("settings", vars, nullptr), 0) << variable;
        tinydb_var_free(vars);
    }

    // Returns list->add's code so callers can assert on it; every host gets addr6 fe80::1 and a
    // Domain of "d" unless one is given.
    int addHost(const std::string& name, const char* port, const char* ids, const char* domain = "d")
    {
        tinydb_var* vars = nullptr;
        tinydb_var_set_void(&vars, "name", name.c_str());
        tinydb_var_set_void(&vars, "port", port);
        tinydb_var_set_void(&vars, "ids", ids);
        tinydb_var_set_void(&vars, "addr6", "fe80::1");
        tinydb_var_set_void(&vars, "Domain", domain);
        const int code = list->add(vars, nullptr, nullptr);
        tinydb_var_free(vars);
        return code;
    }

    // Saves dataset main with no filter and returns the file's bytes, so tests can compare whole
    // documents.
    std::string save(const std::string& path, bool encrypted = false)
    {
        EXPECT_EQ(tinydb_save(path.c_str(), "main", nullptr, encrypted), 0);
        return readFile(path);
    }

    TempDir dir;
    TinydbDatabase* database = nullptr;
    TinydbList* list = nullptr;
};

// The expected text shows the format: CRLF line ends, two spaces of indent per level, a blank line
// between units, escaped texts, BINARY in upper-case hex, an unset PWD as an empty element, the
// NOSAVE variable left out, and the list's identity counter as an attribute.
TEST_F(XmlFiles, DocumentFormatAndRoundTrip)
{
    setTable("title", "a<b&c \"q\"");
    setTable("count", "4294967295");
    setTable("big", "-9000000000");
    setTable("gateway", "10.1.2.3");
    setTable("blob", "00ff10");
    setTable("secret", "never written");
    ASSERT_EQ(addHost("alpha", "8080", "1,2"), 0);
    ASSERT_EQ(addHost("beta", "22", ""), 0);
    const std::string first = save(dir.file("db.xml"));
    EXPECT_NE(first.find("<config>\r\n<table name=\"settings\">\r\n"
                         "  <variable name=\"title\">a&lt;b&amp;c &quot;q&quot;</variable>\r\n"
                         "  <variable name=\"count\">4294967295</variable>\r\n"
                         "  <variable name=\"big\">-9000000000</variable>\r\n"
                         "  <variable name=\"gateway\">10.1.2.3</variable>\r\n"
                         "  <variable name=\"blob\">00FF10</variable>\r\n"
                         "  <variable name=\"pw\"></variable>\r\n"
                         "</table>\r\n\r\n<list name=\"hosts\" identityCounter=\"2\">\r\n  <listitem>\r\n"),
              std::string::npos)
        << first;
    // An IDLIST is written as one variable element per id, in order.
    EXPECT_NE(first.find("    <variable name=\"ids\">1</variable>\r\n    <variable name=\"ids\">2</variable>\r\n"),
              std::string::npos);
    EXPECT_EQ(first.find("secret"), std::string::npos);
    EXPECT_TRUE(first.ends_with("</list>\r\n\r\n</config>\r\n"));
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("db.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A fresh database reads it back to the same document.
    makeDatabase();
    ASSERT_EQ(tinydb_load(dir.file("db.xml").c_str(), false, nullptr), 0);
    EXPECT_EQ(save(dir.file("again.xml")), first);
    // Loading restores the identity counter from its attribute: 2, after the two hosts added
    // before saving.
    EXPECT_EQ(list->identityCounter.load(), 2u);
}

// Builds 60 host names from markup characters, quotes, backslashes and a two-byte UTF-8 sequence,
// then checks that xmllint accepts the file and that Python's ElementTree decodes every name
// exactly.
TEST_F(XmlFiles, SavedDocumentsAreXmlForOtherReaders)
{
    if (!zt::test::haveProgram("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    // A fixed seed gives the same names on every run.
    std::mt19937 rng(3);
    const std::string alphabet = "abcXYZ<>&\"' =;/\\*\xc3\xa4";
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        std::string name(1 + rng() % 20, 'x');
        for (char& c : name)
            c = alphabet[rng() % alphabet.size()];
        // A lone lead byte at the end would be invalid UTF-8, so it is replaced.
        if (name.back() == '\xc3')
            name.back() = 'q';
        for (size_t k = 0; k + 1 < name.size(); ++k) // keep UTF-8 pairs whole
            if (name[k] == '\xc3' && name[k + 1] != '\xa4')
                name[k] = 'q';
        // The "n" and index prefix makes every name unique, which the UNIQUE name column needs for
        // all 60 adds to succeed.
        name = std::string("n") + std::to_string(i) + name;
        // When a continuation byte remains with no lead byte anywhere in the name, every
        // continuation byte is removed.
        if (name.find('\xa4') != std::string::npos && name.find('\xc3') == std::string::npos)
            name.erase(std::remove(name.begin(), name.end(), '\xa4'), name.end());
        names.push_back(name);
        ASSERT_EQ(addHost(name, "1", "a"), 0) << name;
    }
    const std::string path = dir.file("db.xml");
    const std::string document = save(path);
    const auto lint = runCommand({"xmllint", "--noout", path});
    EXPECT_EQ(lint.exitCode, 0) << lint.err;
    // The script prints the decoded text of each variable named name, one per line, as raw UTF-8,
    // in document order.
    const auto python = runCommand({"/usr/bin/python3", "-c",
                                    "import sys, xml.etree.ElementTree as E\n"
                                    "r = E.parse(sys.argv[1]).getroot()\n"
                                    "for v in r.iter('variable'):\n"
                                    "    if v.get('name') == 'name': sys.stdout.buffer.write(v.text.encode() + b'\\n')\n",
                                    path});
    ASSERT_EQ(python.exitCode, 0) << python.err;
    std::string expected;
    for (const auto& n : names)
        expected += n + "\n";
    // Python must read back exactly the names added, in the order they were added.
    EXPECT_EQ(python.out, expected);
    // and our own loader agrees
    makeDatabase();
    ASSERT_EQ(tinydb_load(path.c_str(), false, nullptr), 0);
    EXPECT_EQ(save(dir.file("again.xml")), document);
}

// Twenty seeded rounds fill random printable titles of up to 300 characters, counts, hex blobs,
// NUL passwords holding markup characters and up to 19 hosts, then reload the saved file into a
// fresh database and require the second save to match byte for byte.
TEST_F(XmlFiles, RandomDatabasesRoundTrip)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        makeDatabase();
        std::string title(1 + rng() % 300, ' ');
        for (char& c : title)
            c = static_cast<char>(0x20 + rng() % 0x5f);
        title[0] = 't'; // not white space only
        setTable("title", title.c_str());
        setTable("count", std::to_string(rng()).c_str());
        std::string blob;
        for (unsigned n = rng() % 40; n > 0; --n)
            blob += "0123456789ABCDEF"[rng() % 16];
        // An odd digit count is trimmed, since hex decoding keeps whole pairs only.
        if (blob.size() % 2)
            blob.pop_back();
        setTable("blob", blob.c_str());
        setTable("pw", (std::string("NUL:p<&") + std::to_string(rng())).c_str());
        // Names drawn from 1000 numbers can repeat; the UNIQUE name column then refuses the item,
        // and the ignored return code lets the round go on.
        for (unsigned n = rng() % 20; n > 0; --n)
            addHost(numbered("h", rng() % 1000) + "<&>", std::to_string(rng() % 65536).c_str(),
                    rng() % 2 ? "x,y" : "");
        const std::string first = save(dir.file("r.xml"));
        EXPECT_EQ(first.find("p&lt;&amp;"), std::string::npos); // passwords only in their stored form
        makeDatabase();
        ASSERT_EQ(tinydb_reload(dir.file("r.xml").c_str(), false, nullptr), 0);
        ASSERT_EQ(save(dir.file("r2.xml")), first) << "round " << round;
    }
}

// Each case sets one variable in a fresh database and saves over the old file: 4095 title
// characters and 2047 blob bytes are the largest that fit, and one more fails with
// TINYDB_ERR_XML_WRITE and leaves the old bytes.
TEST_F(XmlFiles, WhatCannotBeReadBackWholeFailsTheSaveAndKeepsTheOldFile)
{
    const std::string path = dir.file("db.xml");
    const std::string old = save(path);
    struct {
        const char* variable;
        std::string text;
        bool fits;
    } cases[] = {
        {"title", std::string(4095, 'a'), true},
        {"title", std::string(4096, 'a'), false},
        {"title", std::string(4000, '&'), false}, // escaped it grows, decoded it fits: written whole
        {"blob", std::string(2047 * 2, 'A'), true},
        {"blob", std::string(2048 * 2, 'A'), false},
    };
    // The ampersand case is marked as fitting: 4000 ampersands escape to 20000 characters but
    // decode to 4000, under the 4095 limit.
    cases[2].fits = true;
    for (const auto& c : cases) {
        makeDatabase();
        setTable(c.variable, c.text.c_str());
        // Restoring the old bytes before each save lets a failed save show up as an unchanged
        // file.
        writeFile(path, old);
        const int code = tinydb_save(path.c_str(), "main", nullptr, false);
        if (c.fits) {
            EXPECT_EQ(code, 0) << c.variable << " " << c.text.size();
            makeDatabase();
            ASSERT_EQ(tinydb_load(path.c_str(), false, nullptr), 0);
            char* back = tinydb_get_string("settings", c.variable);
            // Only the title's text is compared after reloading; the blob case is checked by the
            // save's code alone.
            if (std::string(c.variable) == "title") {
                EXPECT_EQ(std::string(back), c.text);
            }
            // tinydb_get_string hands back a text the caller releases with free.
            std::free(back);
        } else {
            EXPECT_EQ(code, TINYDB_ERR_XML_WRITE) << c.variable << " " << c.text.size();
            EXPECT_EQ(readFile(path), old);
        }
    }
    // a list name whose escaped form is over 127 characters
    const std::string longName(30, '&');
    // 30 ampersands escape to 150 characters, over the 127 allowed for a name; the list joins the
    // database of the last case.
    ASSERT_EQ(database->createList(longName.c_str(), "main", 0, TINYDB_TAG_END), 0);
    EXPECT_EQ(tinydb_save(path.c_str(), "main", nullptr, false), TINYDB_ERR_XML_WRITE);
    EXPECT_EQ(readFile(path), old);
    // A missing directory makes the temporary file impossible to create, which gives
    // TINYDB_ERR_XML_OPEN rather than the write error.
    EXPECT_EQ(tinydb_save(dir.file("missing/db.xml").c_str(), "main", nullptr, false), TINYDB_ERR_XML_OPEN);
}

// 200 hosts make a document far larger than 3000 bytes, so a 3000-byte file-size limit set in a
// child process cuts the save short partway through writing.
TEST_F(XmlFiles, ASaveCutShortByTheFileSizeLimitKeepsTheOldFile)
{
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(addHost(std::string("host") + std::to_string(i), "1", "a,b,c"), 0);
    const std::string path = dir.file("db.xml");
    writeFile(path, "old contents");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{3000, 3000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // _exit skips exit handlers and gtest's own shutdown in the child; the exit status carries
        // whether the save reported TINYDB_ERR_XML_WRITE.
        _exit(tinydb_save(path.c_str(), "main", nullptr, false) == TINYDB_ERR_XML_WRITE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child's failed save must leave the original contents in place.
    EXPECT_EQ(readFile(path), "old contents");
    EXPECT_EQ(runCommand({"sh", "-c", "ls " + dir.path() + " | wc -l"}).out, "1\n"); // no temporary left
}

// 0277 would strip even owner write from a plain create, so a 0600 result under every mask shows
// the mode is set whatever the process umask is.
TEST_F(XmlFiles, FilesAreOwnerOnlyWhateverTheUmask)
{
    for (mode_t mask : {0000, 0022, 0277}) {
        // The previous umask is restored before any assertion can end the test, so later tests are
        // unaffected.
        const mode_t previous = ::umask(mask);
        const std::string path = dir.file(std::string("m") + std::to_string(mask));
        const int code = tinydb_save(path.c_str(), "main", nullptr, false);
        ::umask(previous);
        ASSERT_EQ(code, 0);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << mask;
    }
}

TEST_F(XmlFiles, LoadingDocuments)
{
    ASSERT_EQ(addHost("keep", "1", ""), 0);
    struct {
        const char* document;
        int code;
        uint64_t items; // hosts afterwards (reload)
    } cases[] = {
        {"", TINYDB_ERR_XML_EMPTY, 1},
        {"<config>stray</config>", TINYDB_ERR_XML_PARSE, 1},
        {"<other/>", TINYDB_ERR_XML_PARSE, 1},
        {"<config><list name=\"hosts\"></list><bad/></config>", TINYDB_ERR_XML_PARSE, 1}, // nothing emptied
        {"<config><list name=\"hosts\"><listitem><variable name=\"name\"><x/></variable></listitem></list></config>",
         TINYDB_ERR_XML_PARSE, 1},
        {"<tinydb><list name=\"hosts\"><listitem><variable name=\"name\">n</variable></listitem></list></tinydb>", 0, 1},
        {"<config><table name=\"absent\"><variable name=\"x\">1</variable></table></config>", 0, 1},
        {"<config><list name=\"hosts\"></list></config>", 0, 0},
    };
    // Each document is reloaded into a fresh database holding one host, keep: an <other/> root is
    // refused while a tinydb root is accepted, a table the database lacks is skipped with success,
    // and an empty list element empties hosts to 0 items. The valid list before <bad/> is not
    // emptied, because the document fails to parse before any unit changes.
    for (const auto& c : cases) {
        makeDatabase();
        ASSERT_EQ(addHost("keep", "1", ""), 0);
        writeFile(dir.file("in.xml"), c.document);
        EXPECT_EQ(tinydb_reload(dir.file("in.xml").c_str(), false, nullptr), c.code) << c.document;
        // The cast picks the tinydb_key overload; a null key counts every item.
        EXPECT_EQ(list->getItemCount(static_cast<const tinydb_key*>(nullptr)), c.items) << c.document;
    }
    EXPECT_EQ(tinydb_load(dir.file("none.xml").c_str(), false, nullptr), TINYDB_ERR_XML_OPEN);
}

// identityCounter values that are negative, 2^31 or above, not all digits, or empty load as 0
// without an error, while 40 is taken.
TEST_F(XmlFiles, IdentityCountersNamesRefusalsAndSelections)
{
    struct {
        const char* attribute;
        uint32_t counter;
    } counters[] = {{"-1", 0}, {"2147483648", 0}, {"12x", 0}, {"", 0}, {"40", 40}};
    for (const auto& c : counters) {
        makeDatabase();
        writeFile(dir.file("in.xml"), std::string("<config><list name=\"hosts\" identityCounter=\"") + c.attribute +
                                          "\"></list></config>");
        ASSERT_EQ(tinydb_load(dir.file("in.xml").c_str(), false, nullptr), 0);
        EXPECT_EQ(list->identityCounter.load(), c.counter) << c.attribute;
    }

    // A duplicate is refused with 203, and the items after it are still added.
    makeDatabase();
    // The hack domain fills the empty Domain of the first item; it is cleared right after the load
    // so other tests see none.
    tinydb_load_hack_domain("example.org");
    writeFile(dir.file("in.xml"),
              "<config><list name=\"hosts\">"
              "<listitem><variable name=\"name\">a</variable><variable name=\"Domain\"></variable></listitem>"
              "<listitem><variable name=\"name\">A</variable></listitem>"
              "<listitem><variable name=\"name\">b&amp;c</variable></listitem>"
              "<listitem><variable name=\"port\">99999999</variable><variable name=\"name\">d</variable></listitem>"
              "</list></config>");
    // "A" is refused as a duplicate of "a", so the unique name check ignores case; the load still
    // goes on to add "b&c" and "d", whose out-of-range port does not stop the item, and answers
    // with that first refusal.
    EXPECT_EQ(tinydb_load(dir.file("in.xml").c_str(), false, nullptr), TINYDB_ERR_DUPLICATE_KEY);
    tinydb_load_hack_domain(nullptr);
    EXPECT_EQ(list->getItemCount(static_cast<const tinydb_key*>(nullptr)), 3u);
    // firstItem is "a", whose empty Domain (index 5) was filled from the hack text.
    EXPECT_STREQ(list->firstItem->values[5].getString(), "example.org");

    // Names are decoded; a selection takes only the units named in it.
    makeDatabase();
    ASSERT_EQ(database->createTable("a&b", "main", TINYDB_TAG_END), 0);
    ASSERT_EQ(database->createTableVariable("a&b", "v\"1", TINYDB_STRING, TINYDB_TAG_END), 0);
    writeFile(dir.file("in.xml"), "<config><table name=\"a&amp;b\"><variable name=\"v&quot;1\">x</variable></table>"
                                  "<table name=\"settings\"><variable name=\"title\">t</variable></table></config>");
    // The selection names a&b in decoded form, so the settings table in the same document is
    // skipped and keeps its default title "none".
    const std::set<std::string> only{"a&b"};
    ASSERT_EQ(tinydb_load(dir.file("in.xml").c_str(), false, &only), 0);
    char* value = tinydb_get_string("a&b", "v\"1");
    EXPECT_STREQ(value, "x");
    std::free(value);
    value = tinydb_get_string("settings", "title");
    EXPECT_STREQ(value, "none");
    std::free(value);
    // Saving escapes the names again inside their attributes.
    EXPECT_NE(save(dir.file("out.xml")).find("<table name=\"a&amp;b\">\r\n  <variable name=\"v&quot;1\">x</variable>"),
              std::string::npos);
    // No dataset: the root alone.
    ASSERT_EQ(tinydb_save(dir.file("empty.xml").c_str(), nullptr, nullptr, false), 0);
    // Even the root-only document uses CRLF line ends.
    EXPECT_EQ(readFile(dir.file("empty.xml")), "<config>\r\n</config>\r\n");
}

TEST_F(XmlFiles, EncipheredFilesDecryptSegmentBySegmentWithOpenssl)
{
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(addHost(std::string("host-number-") + std::to_string(i), "443", "a,b"), 0);
    // No store key is set yet, so an enciphered save or load cannot proceed and both give
    // TINYDB_ERR_XML_OPEN.
    EXPECT_EQ(tinydb_save(dir.file("x.enc").c_str(), "main", nullptr, true), TINYDB_ERR_XML_OPEN);
    EXPECT_EQ(tinydb_load(dir.file("x.enc").c_str(), true, nullptr), TINYDB_ERR_XML_OPEN);

    const std::string key = "0123456789abcdef0123456789abcdef"; // 16 bytes in hex
    const std::vector<uint8_t> keyBytes = zt::test::fromHex(key);
    tinydb_set_store_key(keyBytes.data(), keyBytes.size());
    const std::string plain = save(dir.file("plain.xml"));
    // Over 8192 bytes means at least three 4096-byte segments, so the cipher restart at a segment
    // boundary is checked more than once.
    ASSERT_GT(plain.size(), 8192u);
    const std::string enciphered = save(dir.file("db.enc"), true);
    // The enciphered file is exactly as long as the plain one, as expected of a stream mode like
    // CFB with no padding.
    ASSERT_EQ(enciphered.size(), plain.size());
    EXPECT_NE(enciphered, plain);
    std::string deciphered;
    // Each 4096-byte slice deciphers on its own with the same key and IV, so the cipher restarts
    // at every 4096-byte boundary of the file.
    for (size_t at = 0; at < enciphered.size(); at += 4096) {
        // Blowfish sits in OpenSSL's legacy provider, so both the legacy and default providers are
        // loaded; -K and -iv take their values in hex.
        const auto result = runCommand({"openssl", "enc", "-d", "-bf-cfb", "-provider", "legacy", "-provider",
                                        "default", "-K", key, "-iv", "717a6d7774726b76"},
                                       enciphered.substr(at, 4096));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        deciphered += result.out;
    }
    EXPECT_EQ(deciphered, plain);

    // A fresh database loads the enciphered file and must save the same plain document as before.
    makeDatabase();
    ASSERT_EQ(tinydb_load(dir.file("db.enc").c_str(), true, nullptr), 0);
    EXPECT_EQ(save(dir.file("back.xml")), plain);
    // Removing the key keeps later tests from enciphering their files.
    tinydb_set_store_key(nullptr, 0);
}

} // namespace
