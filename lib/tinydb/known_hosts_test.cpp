/*
 * Exercises KnownHostsFile against a temporary HOME. Table-driven lookups and updates check line
 * matching and whole-file rewrites. Further tests cover a missing HOME or key parts, lock timeouts
 * against another process, concurrent writers across processes and threads, and migration of the
 * old directory. The fixture shortens the LockedFile lock period so lock waits end quickly, and
 * restores HOME afterwards.
 */
#include "tinydb/known_hosts.h"
#include "tinydb/locked_file.h"
#include "tinydb/tinydb_codes.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

using namespace zanto::tinydb;
using zt::test::ChildProcess;
using zt::test::TempDir;

namespace {

// Both are 20 lowercase hex pairs joined by colons, 59 characters, the shape isFingerprint
// accepts.
const std::string kFingerprintA = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:01:02:03:04";
const std::string kFingerprintB = "ff:ee:dd:cc:bb:aa:99:88:77:66:55:44:33:22:11:00:0f:0e:0d:0c";

// A temporary HOME for the test; the previous value comes back afterwards.
class KnownHostsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* previous = std::getenv("HOME");
        if (previous != nullptr) previousHome_ = previous;
        ::setenv("HOME", home_.path().c_str(), 1);
        // The path is taken after the temporary HOME is set, so every test works on a file inside
        // it.
        ASSERT_TRUE(KnownHostsFile::getKnownHostsCfg(path_));
        // 400 ms keeps the 703 test short; TearDown sets the period back to 30 seconds.
        LockedFile::setLockPeriod(std::chrono::milliseconds(400));
    }

    void TearDown() override
    {
        LockedFile::setLockPeriod(std::chrono::seconds(30));
        if (previousHome_)
            ::setenv("HOME", previousHome_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    void writeKnownHosts(const std::string& content)
    {
        // createIfNotExist makes the directories and an empty file first; writeFile then puts the
        // content in.
        ASSERT_TRUE(KnownHostsFile::createIfNotExist(path_));
        zt::test::writeFile(path_, content);
    }

    std::string adminDir() const { return home_.path() + "/.zanto/admin"; }

    TempDir home_;
    std::string path_;
    std::optional<std::string> previousHome_;
};

// A fingerprint as pinned: 20 lowercase hex pairs joined by ":".
bool isFingerprint(const std::string& text)
{
    if (text.size() != 59) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Positions 2, 5, 8 and so on (i % 3 == 2) must be colons; all others must be lowercase
        // hex digits.
        const bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok) return false;
    }
    return true;
}

int modeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Masking with 07777 drops the file type bits and keeps the permission, setuid, setgid and
    // sticky bits, so 0600 compares directly.
    return static_cast<int>(info.st_mode & 07777);
}

TEST_F(KnownHostsTest, LookupsAsATable)
{
    struct Case {
        const char* name;
        std::optional<std::string> file; // none: no file at all
        const char* host;
        int code;
        std::string fingerprint;
    };
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "localhost", 0, ""},
        {"empty file", "", "localhost", 0, ""},
        {"plain match", "localhost:43434: " + kFingerprintA + "\n", "localhost", 0, kFingerprintA},
        {"key ignores case", "localhost:43434: " + kFingerprintA + "\n", "LocalHost", 0, kFingerprintA},
        {"carriage return trimmed", "localhost:43434: " + kFingerprintA + "\r\n", "localhost", 0, kFingerprintA},
        {"last line without newline", "a:1: x\nlocalhost:43434: " + kFingerprintB, "localhost", 0, kFingerprintB},
        {"first match wins",
         "localhost:43434: " + kFingerprintA + "\nlocalhost:43434: " + kFingerprintB + "\n", "localhost", 0,
         kFingerprintA},
        {"other port is another key", "localhost:43435: " + kFingerprintA + "\n", "localhost", 0, ""},
        {"longer host is another key", "localhost2:43434: " + kFingerprintA + "\n", "localhost", 0, ""},
        {"nothing after the separator", "localhost:43434: \n", "localhost", TINYDB_ERR_SERVER_MITM, ""},
        {"no separator is no match", "localhost:43434:" + kFingerprintA + "\n", "localhost", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file at all; a nullopt file leaves it that way.
        std::filesystem::remove(path_);
        if (c.file) writeKnownHosts(*c.file);
        // Starting from "stale" shows that every lookup clears its output, also on no match and on
        // error.
        std::string fingerprint = "stale";
        EXPECT_EQ(KnownHostsFile::getSetFingerprint(true, c.host, "43434", fingerprint), c.code);
        EXPECT_EQ(fingerprint, c.fingerprint);
    }
}

TEST_F(KnownHostsTest, UpdatesRewriteTheWholeFileAsATable)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        const char* host;
        std::string fingerprint;
        std::string expected;
    };
    const std::string a = "alpha:1: " + kFingerprintA + "\n";
    const std::string c = "gamma:3: " + kFingerprintA + "\n";
    const std::vector<Case> cases = {
        {"new file with its directories", std::nullopt, "beta", kFingerprintB, "beta:2: " + kFingerprintB + "\n"},
        {"appended", a, "beta", kFingerprintB, a + "beta:2: " + kFingerprintB + "\n"},
        {"replaced in place, neighbours kept", a + "beta:2: " + kFingerprintA + "\n" + c, "beta", kFingerprintB,
         a + "beta:2: " + kFingerprintB + "\n" + c},
        // A fingerprint of another length must not run into the next line.
        {"longer fingerprint", a + "beta:2: 00:11\n" + c, "beta", kFingerprintB,
         a + "beta:2: " + kFingerprintB + "\n" + c},
        {"shorter fingerprint", a + "beta:2: " + kFingerprintA + "\n" + c, "beta", "ab:cd",
         a + "beta:2: ab:cd\n" + c},
        {"stored spelling of the key kept", "BETA:2: " + kFingerprintA + "\n", "beta", kFingerprintB,
         "BETA:2: " + kFingerprintB + "\n"},
        {"last line without newline", "alpha:1: x", "beta", kFingerprintB,
         "alpha:1: x\nbeta:2: " + kFingerprintB + "\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Removing the whole .zanto tree makes the first case create the directories again.
        std::filesystem::remove_all(home_.path() + "/.zanto");
        if (test.file) writeKnownHosts(*test.file);
        // Every case uses beta, so the port is "2" throughout, which the expected lines rely on.
        const std::string port = std::string(test.host) == "beta" ? "2" : "1";
        std::string fingerprint = test.fingerprint;
        EXPECT_EQ(KnownHostsFile::getSetFingerprint(false, test.host, port.c_str(), fingerprint), 0);
        EXPECT_EQ(zt::test::readFile(path_), test.expected);
        EXPECT_EQ(modeOf(path_), 0600);
        // Exactly one entry in the admin directory shows that the rewrite left no temporary file
        // behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(adminDir()), {}), 1) << "a temporary file stayed";
    }
    // Checked once after the loop, on the directory made by the last case.
    EXPECT_EQ(modeOf(adminDir()), 0700);
}

TEST_F(KnownHostsTest, RefusesWithoutHomeOrKeyParts)
{
    std::string fingerprint;
    EXPECT_EQ(KnownHostsFile::getSetFingerprint(true, nullptr, "1", fingerprint), TINYDB_ERR_SERVER_MITM);
    EXPECT_EQ(KnownHostsFile::getSetFingerprint(false, "host", nullptr, fingerprint), TINYDB_ERR_SERVER_MITM);
    ::unsetenv("HOME");
    // With HOME gone, both the path lookup and the migration fail before touching the disk.
    EXPECT_EQ(KnownHostsFile::getSetFingerprint(true, "host", "1", fingerprint), TINYDB_ERR_SERVER_MITM);
    EXPECT_EQ(KnownHostsFile::linkAdminToadmin(), TINYDB_ERR_SERVER_MITM);
}

// Another process holding a POSIX lock on the file: both a lookup and an update give up with
// 703 once the (shortened) period is over, and succeed once the holder lets go.
TEST_F(KnownHostsTest, LockHeldByAnotherProcessGives703)
{
    writeKnownHosts("localhost:43434: " + kFingerprintA + "\n");
    // The python3 child takes an exclusive lockf lock, prints "locked", and holds the lock until
    // its standard input reaches end of file.
    ChildProcess holder({"/usr/bin/python3", "-c",
                         "import fcntl, sys\n"
                         "f = open(sys.argv[1], 'r+')\n"
                         "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                         "print('locked', flush=True)\n"
                         "sys.stdin.read()\n",
                         path_});
    ASSERT_TRUE(holder.waitForOutput("locked"));
    std::string fingerprint;
    // Both calls wait out the 400 ms period and give up with TINYDB_ERR_CLIENT_KNOWN_HOSTS while
    // the child holds the lock.
    EXPECT_EQ(KnownHostsFile::getSetFingerprint(true, "localhost", "43434", fingerprint),
              TINYDB_ERR_CLIENT_KNOWN_HOSTS);
    std::string changed = kFingerprintB;
    EXPECT_EQ(KnownHostsFile::getSetFingerprint(false, "localhost", "43434", changed),
              TINYDB_ERR_CLIENT_KNOWN_HOSTS);
    // Closing the child's input ends its read, so the script exits and its lock goes away.
    holder.closeInput();
    EXPECT_EQ(holder.stop(0), 0);
    EXPECT_EQ(KnownHostsFile::getSetFingerprint(true, "localhost", "43434", fingerprint), 0);
    EXPECT_EQ(fingerprint, kFingerprintA);
}

// Two threads of one process exclude each other as two processes do (open-file-description
// locks), and a locker that waited on a file since renamed over takes the new one.
TEST_F(KnownHostsTest, ConcurrentWritersLeaveAWellFormedFile)
{
    // The long period lets queued writers wait for one another instead of timing out.
    LockedFile::setLockPeriod(std::chrono::seconds(30));
    writeKnownHosts("");
    constexpr int kKeysPerWriter = 15;
    auto writer = [](const std::string& prefix) {
        bool ok = true;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < kKeysPerWriter; ++i) {
                std::string fingerprint = round == 0 ? kFingerprintA : kFingerprintB;
                // The call stands before "&& ok", so every write is still attempted after an
                // earlier one failed.
                ok = KnownHostsFile::getSetFingerprint(false, (prefix + std::to_string(i)).c_str(), "7",
                                                       fingerprint) == 0 &&
                     ok;
            }
        }
        return ok;
    };
    auto twoThreads = [&](const std::string& prefix) {
        bool first = false;
        bool second = false;
        std::thread a([&] { first = writer(prefix + "a"); });
        std::thread b([&] { second = writer(prefix + "b"); });
        a.join();
        b.join();
        return first && second;
    };
    std::vector<pid_t> children;
    for (const char* prefix : {"p", "q"}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child runs its two threads and leaves through _exit, skipping atexit handlers and
        // gtest's teardown in the forked copy; its exit status tells the parent whether all writes
        // succeeded.
        if (child == 0) ::_exit(twoThreads(prefix) ? 0 : 1);
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::istringstream lines(zt::test::readFile(path_));
    std::map<std::string, std::string> seen;
    std::string line;
    while (std::getline(lines, line)) {
        // Each line must read "<key>:7: <fingerprint>". Keys are p or q, then thread a or b, then
        // 0 to 14, e.g. "qb14".
        const size_t separator = line.find(":7: ");
        ASSERT_NE(separator, std::string::npos) << line;
        const std::string key = line.substr(0, separator);
        const std::string fingerprint = line.substr(separator + 4);
        ASSERT_TRUE(key.size() >= 3 && (key[0] == 'p' || key[0] == 'q') && (key[1] == 'a' || key[1] == 'b')) << line;
        ASSERT_TRUE(isFingerprint(fingerprint)) << line;
        // A key appearing on two lines fails here; each key must appear exactly once.
        EXPECT_TRUE(seen.emplace(key, fingerprint).second) << "duplicate " << line;
    }
    // 2 processes times 2 threads times 15 keys gives 60 lines.
    EXPECT_EQ(seen.size(), 4u * kKeysPerWriter);
    // Each writer's second round replaces its first, so only kFingerprintB may remain; a lost
    // update would leave kFingerprintA.
    for (const auto& [key, fingerprint] : seen)
        EXPECT_EQ(fingerprint, kFingerprintB) << key;
}

TEST_F(KnownHostsTest, MigratesTheOldDirectory)
{
    const std::string zanto = home_.path() + "/.zanto";
    const std::string oldDir = zanto + "/Admin";
    ASSERT_TRUE(std::filesystem::create_directories(oldDir));
    zt::test::writeFile(oldDir + "/known_hosts.cfg", "localhost:43434: " + kFingerprintA + "\n");
    // A second file in the old directory, to show it is deleted with the directory rather than
    // moved.
    zt::test::writeFile(oldDir + "/other", "left behind");

    EXPECT_EQ(KnownHostsFile::linkAdminToadmin(), 0);
    // The old name is now a link whose target is the relative name admin.
    EXPECT_EQ(std::filesystem::read_symlink(oldDir), "admin");
    EXPECT_EQ(modeOf(adminDir()), 0700);
    std::string fingerprint;
    EXPECT_EQ(KnownHostsFile::getSetFingerprint(true, "localhost", "43434", fingerprint), 0);
    EXPECT_EQ(fingerprint, kFingerprintA);
    EXPECT_FALSE(zt::test::pathExists(adminDir() + "/other"));

    // A second run finds the link and changes nothing.
    EXPECT_EQ(KnownHostsFile::linkAdminToadmin(), 0);
    EXPECT_EQ(std::filesystem::read_symlink(oldDir), "admin");
}

TEST_F(KnownHostsTest, MigrationCasesAsATable)
{
    const std::string zanto = home_.path() + "/.zanto";
    struct Case {
        const char* name;
        bool adminDirectory; // else a plain file named admin, or nothing when oldIsFile
        bool adminIsFile;
        bool oldIsFile;
        int code;
        bool linkAfter;
    };
    // Case 1: no Admin beside the admin directory, so only a link is added. Case 2: admin is a
    // file and is refused before Admin is examined. Case 3: Admin is a plain file. Case 4: nothing
    // to migrate, and without admin no link is made.
    const std::vector<Case> cases = {
        {"only the new directory: a link is added", true, false, false, 0, true},
        {"admin is a file", false, true, false, TINYDB_ERR_SERVER_MITM, false},
        {"Admin is a file", true, false, true, TINYDB_ERR_SERVER_MITM, false},
        {"neither exists", false, false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(zanto);
        std::filesystem::create_directories(zanto);
        if (c.adminDirectory) std::filesystem::create_directories(zanto + "/admin");
        if (c.adminIsFile) zt::test::writeFile(zanto + "/admin", "");
        if (c.oldIsFile) zt::test::writeFile(zanto + "/Admin", "");
        EXPECT_EQ(KnownHostsFile::linkAdminToadmin(), c.code);
        EXPECT_EQ(std::filesystem::is_symlink(zanto + "/Admin"), c.linkAfter);
    }
}

} // namespace
