/*
 * Exercises the VpnConfig store end to end: its in-memory connection records, the user file under
 * HOME and the persistent file under the administrator directory. The fixture points HOME and the
 * administrator directory at temporary directories. Because the store comes from getInstance
 * rather than being built for each test, the fixture empties it before and after every test.
 * Written files are checked by reading them back through the store and also by an independent XML
 * reader run in Python, so a file that only the store could read would still fail. Other tests
 * cover error codes and texts, file modes, the reader's tolerance rules and the older version-1
 * user file.
 */
#include "tunnelsvc/src/store/config_helpers.h"
#include "tunnelsvc/src/store/encrypter.h"
#include "tunnelsvc/src/store/vpn_config.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zt::test::readFile;
using zt::test::toHex;
using zt::test::writeFile;

// Python's xml.etree reads a written file: per connection its type attribute and its children in
// order as "tag=hex(text)", then the application element's children the same way.
const char* const kReader = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print('root', root.tag)
for part in root:
    if part.tag == 'connections':
        for conn in part:
            print('connection', conn.get('type'))
            for child in conn:
                print(' ', child.tag + '=' + (child.text or '').encode('utf-8').hex())
    else:
        print(part.tag)
        for child in part:
            print(' ', child.tag + '=' + (child.text or '').encode('utf-8').hex())
)";

// Runs the kReader script on the given file and returns everything it prints. Tests compare whole
// lines such as "  server=<hex>" against toHex of the expected text, and the hex keeps spaces,
// line breaks and non-ASCII bytes visible in a comparison.
std::string pythonView(const std::string& path)
{
    return zt::test::runOrFail({"/usr/bin/python3", "-c", kReader, path});
}

// Returns only the permission, setuid, setgid and sticky bits, so a regular file written 0600
// compares equal to 0600u whatever its type bits are. If stat fails, the EXPECT records it and the
// zero-initialised info yields 0.
mode_t modeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Each test gets its own HOME and administrator directory and a store emptied as after start.
class VpnConfigTest : public ::testing::Test {
protected:
    // HOME is redirected before the store builds any user file name from it. The user directory is
    // made here because saving does not create it, while the administrator directory is left for
    // saveAdminConfig to create.
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        // A null pointer records that HOME was unset, so TearDown can unset it again instead of
        // setting it to an empty text.
        savedHome_ = home ? std::make_unique<std::string>(home) : nullptr;
        setenv("HOME", home_.path().c_str(), 1);
        userDir_ = home_.path() + "/.zanto/vpnclient";
        zt::test::runOrFail({"mkdir", "-p", userDir_});
        adminDir_ = admin_.path() + "/config";
        vpn::setAdminDir(adminDir_);
        store_ = VpnConfig::getInstance();
        reset();
    }

    void TearDown() override
    {
        // Undoes the environment and directory changes from SetUp and empties the store again, so
        // the next test starts from the same state whatever this one left behind.
        if (savedHome_)
            setenv("HOME", savedHome_->c_str(), 1);
        else
            unsetenv("HOME");
        vpn::setAdminDir("");
        reset();
    }

    // Back to an empty persistent connection, empty settings and no user connections.
    void reset()
    {
        // Loading a file whose only connection is an empty persistent one resets the persistent
        // connection and the application settings through the normal reader. User connections are
        // freed separately, because a file without user entries leaves the user list as it was.
        const std::string scratch = home_.file("reset.cfg");
        writeFile(scratch, "<config><connections><connection type='persistent'/></connections>"
                           "<application/></config>");
        ASSERT_TRUE(store_->loadXml(scratch));
        store_->parseXml();
        store_->unloadXml();
        store_->freeUserConnections();
        // Earlier calls may have left an error code and text behind; clearing them lets tests
        // check exactly what the next call sets.
        store_->lastErrorCode = 0;
        store_->lastErrorText.clear();
    }

    std::string userFile() const { return userDir_ + "/user.cfg"; }
    std::string adminFile() const { return adminDir_ + "/persistent.cfg"; }

    // The user list as value() texts.
    std::vector<std::string> userValues()
    {
        std::vector<std::string> values;
        // Walks indices upward until getUserConnAt returns null, which it does for any index past
        // the end.
        for (int i = 0; store_->getUserConnAt(i); ++i)
            values.push_back(store_->getUserConnAt(i)->value());
        return values;
    }

    // The returned connection stays owned by the store's user list; tests change its fields
    // through the pointer after adding it.
    VpnConfig::UserConn* addUser(const std::string& description, const std::string& server)
    {
        auto* conn = store_->addNewUserConn();
        conn->description = description;
        conn->server = server;
        return conn;
    }

    zt::test::TempDir home_;
    zt::test::TempDir admin_;
    std::string userDir_;
    std::string adminDir_;
    std::unique_ptr<std::string> savedHome_;
    VpnConfig* store_ = nullptr;
};

// Persistent value() lists description, server, username, password, fingerprint and active in that
// order, and maskedValue differs only by printing the password as ***. User value() ends with
// savePassword and persistent instead of fingerprint and active.
TEST_F(VpnConfigTest, ValueTextsDecideEquality)
{
    VpnConfig::PersistentConn a;
    a.description = "gw";
    a.server = "gw:4091";
    a.username = "bob";
    a.password = "pw";
    a.fingerprint = "AB:CD";
    a.active = true;
    EXPECT_EQ(a.value(), "description='gw',server='gw:4091',username='bob',password='pw',fingerprint='AB:CD',active=true");
    EXPECT_EQ(a.maskedValue(),
              "description='gw',server='gw:4091',username='bob',password='***',fingerprint='AB:CD',active=true");

    VpnConfig::UserConn u;
    u.password = "x";
    u.savePassword = true;
    EXPECT_EQ(u.value(), "description='',server='',username='',password='x',savePassword=true,persistent=false");
    EXPECT_EQ(VpnConfig::UserConn().maskedValue(), VpnConfig::UserConn().value()); // nothing to hide

    // Every field takes part, the plain password included.
    const std::vector<void (*)(VpnConfig::PersistentConn&)> changes = {
        [](VpnConfig::PersistentConn& c) { c.description += "x"; },
        [](VpnConfig::PersistentConn& c) { c.server += "x"; },
        [](VpnConfig::PersistentConn& c) { c.username += "x"; },
        [](VpnConfig::PersistentConn& c) { c.password += "x"; },
        [](VpnConfig::PersistentConn& c) { c.fingerprint += "x"; },
        [](VpnConfig::PersistentConn& c) { c.active = !c.active; },
    };
    // Each pass starts from a fresh copy, so the changes stay independent and a failure names
    // exactly one field through i.
    for (size_t i = 0; i < changes.size(); ++i) {
        VpnConfig::PersistentConn b = a;
        EXPECT_TRUE(a == b);
        changes[i](b);
        EXPECT_TRUE(a != b) << "change " << i;
    }
}

// Four entries are added: index 0 Office/gw, 1 Home/home:4091, 2 office/gw and 3 Office/other.
// Indices -1 and 4 lie outside the list and give null or false without changing it.
TEST_F(VpnConfigTest, UserListOperations)
{
    EXPECT_EQ(store_->getUserConnAt(0), nullptr);
    auto* first = addUser("Office", "gw");
    addUser("Home", "home:4091");
    addUser("office", "gw");
    addUser("Office", "other");
    EXPECT_EQ(store_->getUserConnAt(0), first);
    EXPECT_EQ(store_->getUserConnAt(-1), nullptr);
    EXPECT_EQ(store_->getUserConnAt(4), nullptr);
    EXPECT_FALSE(store_->removeUserConnAt(4));
    EXPECT_FALSE(store_->removeUserConnAt(-1));
    EXPECT_EQ(userValues().size(), 4u);

    // Description lookup returns the first match, index 0 rather than index 3. Server lookup needs
    // the whole server text, so "home" does not find "home:4091".
    EXPECT_EQ(store_->findUserWithDescription("Office"), first);
    EXPECT_EQ(store_->findUserWithDescription("office"), store_->getUserConnAt(2)); // case counts
    EXPECT_EQ(store_->findUserWithDescription("nope"), nullptr);
    EXPECT_EQ(store_->findUserWithServerAndPort("home:4091"), store_->getUserConnAt(1));
    EXPECT_EQ(store_->findUserWithServerAndPort("home"), nullptr);
    EXPECT_TRUE(VpnConfig::isEqualServerAndPort(store_->getUserConnAt(0), store_->getUserConnAt(2)));
    EXPECT_FALSE(VpnConfig::isEqualDescription(store_->getUserConnAt(0), store_->getUserConnAt(2)));

    // The first of equal entries survives; survivors keep their order.
    store_->removeDuplicatesByDescription();
    // Only Office/other goes: it repeats index 0's description exactly, while office differs by
    // case.
    ASSERT_EQ(userValues().size(), 3u);
    EXPECT_EQ(store_->getUserConnAt(0)->server, "gw");
    EXPECT_EQ(store_->getUserConnAt(1)->description, "Home");
    EXPECT_EQ(store_->getUserConnAt(2)->description, "office");
    // office/gw shares the server text gw with index 0 and goes, leaving Office/gw and Home.
    store_->removeDuplicatesByServerAndPort();
    ASSERT_EQ(userValues().size(), 2u);
    EXPECT_EQ(store_->getUserConnAt(1)->description, "Home");

    // Removing index 0 shifts Home down to index 0 and leaves index 1 empty.
    EXPECT_TRUE(store_->removeUserConnAt(0));
    EXPECT_EQ(store_->getUserConnAt(0)->description, "Home");
    EXPECT_EQ(store_->getUserConnAt(1), nullptr);

    // freeUserConn is given a connection that was never added to the list; freeUserConnections
    // then empties the list.
    store_->freeUserConn(new VpnConfig::UserConn());
    store_->freeUserConnections();
    EXPECT_EQ(store_->getUserConnAt(0), nullptr);
}

// Texts that need escaping or are easy to lose come back unchanged, through the store and
// through Python's reader.
TEST_F(VpnConfigTest, UserFileRoundTrip)
{
    // Covers markup characters, an already escaped entity, the CDATA end marker, leading and
    // trailing spaces, tab, LF, CR and CRLF, non-ASCII text and the empty text. Each field gets
    // its own prefix, so even the empty case yields distinct non-empty values.
    const std::vector<std::string> texts = {
        "plain", "a & b", "<tag attr=\"x\">", "]]>", "'quoted'", " spaced ", "tab\there",
        "line\nbreak", "cr\rlf\r\n", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "&amp;", "",
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        auto* conn = addUser("d" + texts[i], "s" + texts[i]);
        conn->username = "u" + texts[i];
        conn->password = "p" + texts[i];
        conn->savePassword = true;
        // Alternating the flag checks both written forms, 1 and 0, in one file.
        conn->persistent = i % 2 == 0;
    }
    store_->getApplicationConfig()->showStatus = true;
    store_->getApplicationConfig()->language = "de & <fr>";
    ASSERT_TRUE(store_->saveUserConfig()) << store_->lastErrorText;
    // The user file is created readable and writable by its owner only.
    EXPECT_EQ(modeOf(userFile()), 0600u);
    // Captured before reset, so the read-back below compares against the exact texts that were
    // saved.
    const std::vector<std::string> written = userValues();

    // Python sees the texts, the flags, the M7Q passwords and the children in the written order.
    std::istringstream lines(pythonView(userFile()));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "root config");
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "connection user");
        const std::vector<std::string> expected = {
            "description=" + toHex("d" + texts[i]), "server=" + toHex("s" + texts[i]),
            "username=" + toHex("u" + texts[i]),   "password=",
            "savePassword=" + toHex(std::string("1")), "persistent=" + toHex(std::string(i % 2 == 0 ? "1" : "0")),
        };
        for (const auto& want : expected) {
            ASSERT_TRUE(std::getline(lines, line));
            // The stored password is not the typed one. It must start with M7Q: followed only by
            // lowercase hex digits, and Encrypter must turn it back into the typed text. substr
            // drops the indent and tag before the hex is decoded.
            if (want == "password=") {
                const auto bytes = zt::test::fromHex(line.substr(std::string("  password=").size()));
                const std::string stored(bytes.begin(), bytes.end());
                EXPECT_EQ(stored.rfind("M7Q:", 0), 0u) << stored;
                EXPECT_EQ(stored.find_first_not_of("0123456789abcdef", 4), std::string::npos) << stored;
                EXPECT_EQ(Encrypter::getInstance()->decryptPassword(stored), "p" + texts[i]);
            } else {
                EXPECT_EQ(line, "  " + want);
            }
        }
    }
    // After all connections comes the application element, with showStatus and then language; the
    // language text checks that & and < are escaped in a settings field too.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "application");
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "  showStatus=" + toHex(std::string("1")));
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "  language=" + toHex(std::string("de & <fr>")));

    // And the store reads back what it wrote.
    reset();
    // reset emptied the store first, so everything in it now comes from the file.
    ASSERT_TRUE(store_->readUserConfig()) << store_->lastErrorText;
    EXPECT_EQ(userValues(), written);
    EXPECT_TRUE(store_->getApplicationConfig()->showStatus);
    EXPECT_EQ(store_->getApplicationConfig()->language, "de & <fr>");
}

// With savePassword false the password element is still written but left empty. The typed text
// appears nowhere in the file, and reading back yields an empty password.
TEST_F(VpnConfigTest, UnsavedPasswordIsWrittenEmpty)
{
    auto* conn = addUser("Office", "gw");
    conn->password = "secret";
    conn->savePassword = false;
    ASSERT_TRUE(store_->saveUserConfig());
    EXPECT_EQ(readFile(userFile()).find("secret"), std::string::npos);
    EXPECT_NE(pythonView(userFile()).find("  password=\n"), std::string::npos);
    reset();
    ASSERT_TRUE(store_->readUserConfig());
    ASSERT_NE(store_->getUserConnAt(0), nullptr);
    EXPECT_EQ(store_->getUserConnAt(0)->password, "");
}

// Checks the persistent file's modes, its element order, that the password is not stored as typed,
// and how each field reads back.
TEST_F(VpnConfigTest, AdminFileRoundTripWithModes)
{
    // The directory and a missing parent are created; the directory ends 0700, the file 0600.
    vpn::setAdminDir(admin_.path() + "/new/config");
    auto* conn = store_->getPersistentConn();
    conn->description = "ignored";
    conn->server = "gw:4091";
    conn->username = "svc";
    conn->password = "pw & <more>";
    conn->fingerprint = "0A:1B";
    conn->active = true;
    ASSERT_TRUE(store_->saveAdminConfig()) << store_->lastErrorText;
    const std::string file = admin_.path() + "/new/config/persistent.cfg";
    EXPECT_EQ(modeOf(admin_.path() + "/new/config"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    // No raw "pw & " in the file: the password is not written as the typed bytes.
    EXPECT_EQ(readFile(file).find("pw & "), std::string::npos);

    // The written order is description, server, username, password, fingerprint, active. The
    // password value is left unchecked here because it is not the typed text.
    const std::string view = pythonView(file);
    EXPECT_NE(view.find("connection persistent\n  description=" + toHex(std::string("ignored")) + "\n  server=" +
                        toHex(std::string("gw:4091")) + "\n  username=" + toHex(std::string("svc")) + "\n  password="),
              std::string::npos)
        << view;
    EXPECT_NE(view.find("  fingerprint=" + toHex(std::string("0A:1B")) + "\n  active=" + toHex(std::string("1")) + "\n"),
              std::string::npos)
        << view;

    // The description is not read back: it becomes the server text.
    reset();
    ASSERT_TRUE(store_->readAdminConfig());
    // Every other field comes back as set, the typed password included; only the description is
    // replaced, by the server text gw:4091.
    EXPECT_EQ(store_->getPersistentConn()->value(),
              "description='gw:4091',server='gw:4091',username='svc',password='pw & <more>',fingerprint='0A:1B',active=true");

    // An existing directory with wider rights is narrowed.
    chmod(adminDir_.c_str(), 0755);
    zt::test::runOrFail({"mkdir", "-p", adminDir_});
    chmod(adminDir_.c_str(), 0755);
    vpn::setAdminDir(adminDir_);
    ASSERT_TRUE(store_->saveAdminConfig());
    EXPECT_EQ(modeOf(adminDir_), 0700u);
}

// A text that an XML 1.0 file cannot carry fails the save; the old file stays byte for byte and
// no temporary file is left.
TEST_F(VpnConfigTest, UnwritableTextFailsSaveAndKeepsOldFile)
{
    // Writable files are saved first, so the test can show that a failed save leaves them exactly
    // as they were.
    addUser("Office", "gw")->savePassword = true;
    ASSERT_TRUE(store_->saveUserConfig());
    store_->getPersistentConn()->server = "gw";
    ASSERT_TRUE(store_->saveAdminConfig());
    const std::string oldUser = readFile(userFile());
    const std::string oldAdmin = readFile(adminFile());

    const std::vector<std::string> bad = {"bell\x07", std::string("nul\0x", 5), "esc\x1b[0m", "\xff\xfe", "\xed\xa0\x80"};
    const std::vector<void (*)(VpnConfig::Connection&, const std::string&)> fields = {
        [](VpnConfig::Connection& c, const std::string& t) { c.description = t; },
        [](VpnConfig::Connection& c, const std::string& t) { c.server = t; },
        [](VpnConfig::Connection& c, const std::string& t) { c.username = t; },
        [](VpnConfig::Connection& c, const std::string& t) { c.password = t; },
    };
    for (const auto& text : bad) {
        for (size_t f = 0; f < fields.size(); ++f) {
            SCOPED_TRACE(toHex(text) + " field " + std::to_string(f));
            // The record is copied before the bad text goes in and restored afterwards. Each pass
            // therefore starts from a writable record, and any failure comes from this one field
            // alone.
            VpnConfig::UserConn savedUser = *store_->getUserConnAt(0);
            fields[f](*store_->getUserConnAt(0), text);
            EXPECT_FALSE(store_->saveUserConfig());
            EXPECT_EQ(store_->lastErrorCode, 7);
            EXPECT_EQ(store_->lastErrorText, "Cannot save user configuration into the file '" + userFile() + "'.");
            *store_->getUserConnAt(0) = savedUser;

            VpnConfig::PersistentConn savedAdmin = *store_->getPersistentConn();
            fields[f](*store_->getPersistentConn(), text);
            EXPECT_FALSE(store_->saveAdminConfig());
            EXPECT_EQ(store_->lastErrorCode, 6);
            EXPECT_EQ(store_->lastErrorText,
                      "Cannot save persistent configuration into the file '" + adminFile() + "'.");
            *store_->getPersistentConn() = savedAdmin;
        }
    }
    // Fingerprint exists only in the persistent file and language only in the user file's
    // application settings, so each is tried against its own file.
    store_->getPersistentConn()->fingerprint = "\x01";
    EXPECT_FALSE(store_->saveAdminConfig());
    store_->getPersistentConn()->fingerprint.clear();
    store_->getApplicationConfig()->language = "\x02";
    EXPECT_FALSE(store_->saveUserConfig());

    EXPECT_EQ(readFile(userFile()), oldUser);
    EXPECT_EQ(readFile(adminFile()), oldAdmin);
    // ls -A lists hidden names too, so a temporary file left by either save would show up here.
    EXPECT_EQ(zt::test::runOrFail({"ls", "-A", userDir_}), "user.cfg\n");
    EXPECT_EQ(zt::test::runOrFail({"ls", "-A", adminDir_}), "persistent.cfg\n");
}

// A missing user directory makes the save fail with 7, the same code that an unwritable text
// gives.
TEST_F(VpnConfigTest, SaveIntoMissingUserDirFails)
{
    zt::test::runOrFail({"rm", "-r", userDir_});
    EXPECT_FALSE(store_->saveUserConfig());
    EXPECT_EQ(store_->lastErrorCode, 7);
    EXPECT_FALSE(zt::test::pathExists(userDir_)) << "the user directory is not created";
}

// With HOME unset no user file name can be formed, so every user-file call returns false. The
// preset code 3 staying in place shows that none of them records an error.
TEST_F(VpnConfigTest, WithoutHomeUserFilesAreLeftAlone)
{
    store_->lastErrorCode = 3;
    unsetenv("HOME");
    std::string name;
    EXPECT_FALSE(store_->getUserFilename(name));
    EXPECT_FALSE(store_->readUserConfig());
    EXPECT_FALSE(store_->readUserConfigVersion1());
    EXPECT_FALSE(store_->saveUserConfig());
    EXPECT_EQ(store_->lastErrorCode, 3);
}

// Each row sets the user file to a content, or removes it when the content is null, and checks the
// code and text of the failed read: 1 missing, 2 empty, 3 unparsable, 5 wrong root element. A lone
// XML declaration counts as unparsable. A failed read leaves the user list and the persistent
// connection untouched.
TEST_F(VpnConfigTest, LoadFailuresKeepRecords)
{
    auto* conn = addUser("keep", "gw");
    conn->password = "pw";
    store_->getPersistentConn()->server = "kept";
    const std::string user = userFile();
    struct Case {
        const char* content; // null: no file
        int code;
        std::string text;
    };
    const Case cases[] = {
        {nullptr, 1, "File '" + user + "' does not exist."},
        {"", 2, "File '" + user + "' is empty."},
        {"<config><connections>", 3, "Configuration '" + user + "' not parsed successfully."},
        {"not xml at all", 3, "Configuration '" + user + "' not parsed successfully."},
        {"<?xml version=\"1.0\"?>\n", 3, "Configuration '" + user + "' not parsed successfully."},
        {"<settings><connections><connection/></connections></settings>", 5,
         "Configuration '" + user + "' of the wrong type, root node is not 'config'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // unlink fails harmlessly when the file is already gone; it only makes sure the
        // missing-file row sees no file.
        unlink(user.c_str());
        if (c.content)
            writeFile(user, c.content);
        EXPECT_FALSE(store_->readUserConfig());
        EXPECT_EQ(store_->lastErrorCode, c.code);
        EXPECT_EQ(store_->lastErrorText, c.text);
        // conn is still valid here because failed reads do not replace the user list.
        EXPECT_EQ(userValues(), std::vector<std::string>{conn->value()});
        EXPECT_EQ(store_->getPersistentConn()->server, "kept");
    }
    // The persistent file was never written in this test, so its read fails with the missing-file
    // code.
    EXPECT_FALSE(store_->readAdminConfig());
    EXPECT_EQ(store_->lastErrorCode, 1);
    EXPECT_EQ(store_->lastErrorText, "File '" + adminFile() + "' does not exist.");
}

// Files written by hand or by older versions: the reader's rules, one file per row.
TEST_F(VpnConfigTest, ReadingRules)
{
    const std::string before = "description='old',server='old',username='',password='',savePassword=false,persistent=false";
    struct Case {
        const char* name;
        std::string content; // inside <config>...</config>
        std::vector<std::string> users;
        std::string persistent; // "" = the empty one
    };
    const std::string emptyPersistent = VpnConfig::PersistentConn().value();
    // Builds a user value() text. Rows pass the server as the description where a missing
    // description element is expected to take the server text.
    const auto user = [](const char* d, const char* s, const char* u = "", const char* p = "", bool save = false,
                         bool pers = false) {
        return std::string("description='") + d + "',server='" + s + "',username='" + u + "',password='" + p +
               "',savePassword=" + (save ? "true" : "false") + ",persistent=" + (pers ? "true" : "false");
    };
    // Repeats the server as the description because the reader sets the persistent description
    // from the server, whatever the file holds.
    const auto persistent = [](const char* s, const char* fp, bool active, const char* u = "", const char* p = "") {
        return std::string("description='") + s + "',server='" + s + "',username='" + u + "',password='" + p +
               "',fingerprint='" + fp + "',active=" + (active ? "true" : "false");
    };
    // Port rule in these rows: 4091 is appended to the server as gw:4091, while 4090, 0, a
    // non-number and an empty port leave the server as gw. Flag rule: false and yes read as true,
    // while 0 and an empty element read as false.
    const std::vector<Case> cases = {
        {"empty connections keep the list", "<connections/>", {before}, ""},
        {"one user connection replaces the list",
         "<connections><connection type='user'><server>a</server></connection></connections>", {user("a", "a")}, ""},
        {"no type is a user connection", "<connections><connection><server>b</server></connection></connections>",
         {user("b", "b")}, ""},
        {"any other type is a user connection",
         "<connections><connection type='odd'><server>b</server></connection></connections>", {user("b", "b")}, ""},
        {"persistent entry leaves the list and replaces the persistent connection",
         "<connections><connection type='persistent'><description>Office</description><server>gw</server>"
         "<fingerprint>F</fingerprint><active>1</active></connection></connections>",
         {before}, persistent("gw", "F", true)},
        {"names and type compare ignoring case",
         "<CONFIGX/><Connections><CONNECTION Type='x' type='PERSISTENT'><SERVER>gw</SERVER><Active>1</Active>"
         "</CONNECTION></Connections>",
         {before}, persistent("gw", "", true)},
        {"port element merges unless it is the default",
         "<connections><connection><server>gw</server><port>4091</port></connection>"
         "<connection><server>gw</server><port>4090</port></connection>"
         "<connection><server>gw</server><port>0</port></connection>"
         "<connection><server>gw</server><port>x</port></connection>"
         "<connection><server>gw</server><port/></connection></connections>",
         {user("gw:4091", "gw:4091"), user("gw", "gw"), user("gw", "gw"), user("gw", "gw"), user("gw", "gw")}, ""},
        {"persistent port merges too",
         "<connections><connection type='persistent'><port>4091</port><server>gw</server></connection></connections>",
         {before}, persistent("gw:4091", "", false)},
        {"flags: anything but 0 is true, empty is false",
         "<connections><connection type='persistent'><active>false</active></connection>"
         "<connection><savePassword>true</savePassword><persistent>0</persistent></connection>"
         "<connection><savePassword/><persistent>yes</persistent></connection></connections>",
         {user("", "", "", "", true, false), user("", "", "", "", false, true)}, persistent("", "", true)},
        {"last of repeated elements wins; unknown elements, comments and text skipped",
         "<!-- c --><connections>text<unknown/><connection><server>1</server><!-- c --><server>2</server>"
         "<username>u</username><extra>e</extra></connection></connections><unknown/>",
         {user("2", "2", "u")}, ""},
        {"each connections element with users starts the list afresh",
         "<connections><connection><server>1</server></connection></connections>"
         "<connections/>"
         "<connections><connection><server>2</server></connection><connection><server>3</server></connection>"
         "</connections>",
         {user("2", "2"), user("3", "3")}, ""},
        {"password forms: plain, M7Q-free stored forms",
         "<connections><connection><password>typed</password></connection>"
         "<connection><password>NUL:x</password></connection>"
         "<connection><password>XOR:c4c7c6</password></connection>"
         "<connection><password>SHA:00</password></connection></connections>",
         {user("", "", "", "typed"), user("", "", "", "x"), user("", "", "", "abc"), user("", "", "", "SHA:00")}, ""},
        {"element text is the first child only",
         "<connections><connection><server><b>x</b>after</server><username>a&amp;b&lt;c</username></connection>"
         "</connections>",
         {user("", "", "a&b<c")}, ""},
    };
    // Resetting before each row keeps one row's persistent connection or settings from leaking
    // into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        addUser("old", "old");
        writeFile(userFile(), "<?xml version=\"1.0\"?><config>" + c.content + "</config>");
        ASSERT_TRUE(store_->readUserConfig()) << store_->lastErrorText;
        EXPECT_EQ(userValues(), c.users);
        EXPECT_EQ(store_->getPersistentConn()->value(), c.persistent.empty() ? emptyPersistent : c.persistent);
    }
}

// The persistent file was saved while the user list held mine. Reading it back leaves the current
// list, other alone, untouched and only sets the persistent connection.
TEST_F(VpnConfigTest, ReadingPersistentFileLeavesUsers)
{
    addUser("mine", "gw");
    store_->getPersistentConn()->server = "gw";
    store_->getPersistentConn()->active = true;
    ASSERT_TRUE(store_->saveAdminConfig());
    store_->freeUserConnections();
    addUser("other", "x");
    reset();
    addUser("other", "x");
    ASSERT_TRUE(store_->readAdminConfig());
    EXPECT_EQ(store_->getUserConnAt(0)->description, "other");
    EXPECT_EQ(store_->getUserConnAt(1), nullptr);
    EXPECT_TRUE(store_->getPersistentConn()->active);
}

TEST_F(VpnConfigTest, ApplicationSettingsAndFreedObjects)
{
    // The second application element has no showStatus, so if the first element's true survived,
    // it would show as a merge instead of a replacement.
    writeFile(userFile(), "<config><application><showStatus>1</showStatus><language>fr</language></application>"
                          "<application><language>de</language></application></config>");
    ASSERT_TRUE(store_->readUserConfig());
    // The second element replaces the settings as a whole.
    EXPECT_FALSE(store_->getApplicationConfig()->showStatus);
    EXPECT_EQ(store_->getApplicationConfig()->language, "de");

    // Once both objects are freed, the getters return null and saving the persistent file fails
    // with 6. Saving the user file still succeeds and writes a bare config root, since the user
    // list is empty too.
    store_->freeApplicationConfig();
    store_->freePersistentConn();
    EXPECT_EQ(store_->getApplicationConfig(), nullptr);
    EXPECT_EQ(store_->getPersistentConn(), nullptr);
    EXPECT_FALSE(store_->saveAdminConfig());
    EXPECT_EQ(store_->lastErrorCode, 6);
    // Without settings the user file has no application element.
    ASSERT_TRUE(store_->saveUserConfig());
    EXPECT_EQ(pythonView(userFile()), "root config\n");
    store_->unloadXml();
}

// The version-1 file is tunclient.cfg in the same user directory. Its table gives one connection
// and each list item another. Variable names match ignoring case, CRLF endings and unknown
// variables are skipped, the table's stored password form is decoded, and reading replaces the
// existing list.
TEST_F(VpnConfigTest, OlderUserFile)
{
    const std::string old = home_.path() + "/.zanto/vpnclient/tunclient.cfg";
    std::string name;
    ASSERT_TRUE(store_->getUserFilenameVersion1(name));
    EXPECT_EQ(name, old);
    writeFile(old, "<config>\r\n"
                   "<table name=\"a\">\r\n"
                   "  <variable name=\"Description\">One &amp; only</variable>\r\n"
                   "  <variable name=\"SERVER\">gw</variable>\r\n"
                   "  <variable name=\"Username\">bob</variable>\r\n"
                   "  <variable name=\"Password\">XOR:c4c7c6</variable>\r\n"
                   "  <variable name=\"SavePassword\">1</variable>\r\n"
                   "  <variable name=\"AutoConnect\">1</variable>\r\n"
                   "  <variable name=\"Other\">x</variable>\r\n"
                   "</table>\r\n\r\n"
                   "<list name=\"conns\">\r\n"
                   "  <listitem>\r\n"
                   "    <variable name=\"Server\">h1</variable>\r\n"
                   "  </listitem>\r\n"
                   "  <listitem>\r\n"
                   "    <variable name=\"Server\">h2</variable>\r\n"
                   "    <variable name=\"Password\">plain</variable>\r\n"
                   "  </listitem>\r\n"
                   "</list>\r\n"
                   "</config>\r\n");
    addUser("replaced", "x");
    ASSERT_TRUE(store_->readUserConfigVersion1());
    // No port merging, no description default.
    EXPECT_EQ(userValues(), (std::vector<std::string>{
                                "description='One & only',server='gw',username='bob',password='abc',savePassword=true,"
                                "persistent=true",
                                "description='',server='h1',username='',password='',savePassword=false,persistent=false",
                                "description='',server='h2',username='',password='plain',savePassword=false,"
                                "persistent=false",
                            }));
}

// getSaveFilename returns the path it is given unchanged, as /x/y shows.
TEST_F(VpnConfigTest, FileNames)
{
    std::string name;
    EXPECT_TRUE(store_->getAdminFilename(name));
    EXPECT_EQ(name, adminDir_ + "/persistent.cfg");
    EXPECT_TRUE(store_->getUserFilename(name));
    EXPECT_EQ(name, userDir_ + "/user.cfg");
    EXPECT_EQ(store_->getSaveFilename("/x/y"), "/x/y");
}

} // namespace

// After a read of persistent.cfg the store holds what the file holds: no persistent connection
// when the file has none, whatever an earlier read left, so nothing removed is saved again.
TEST_F(VpnConfigTest, AdminFileWithoutPersistentConnectionLeavesNoneInTheStore)
{
    store_->getPersistentConn()->server = "gw";
    store_->getPersistentConn()->active = true;
    ASSERT_TRUE(store_->saveAdminConfig()) << store_->lastErrorText;
    ASSERT_TRUE(store_->readAdminConfig());
    ASSERT_NE(store_->getPersistentConn(), nullptr);

    // A connections element with no persistent entry. Reading it must clear the persistent
    // connection, so the save that follows fails and leaves this file byte for byte.
    const std::string emptied = "<config><connections/></config>";
    writeFile(adminFile(), emptied);
    ASSERT_TRUE(store_->readAdminConfig());
    EXPECT_EQ(store_->getPersistentConn(), nullptr);
    EXPECT_FALSE(store_->saveAdminConfig());
    EXPECT_EQ(readFile(adminFile()), emptied);
}
