/*
 * Tests the tinydb client library end to end against a scripted Python TLS server that each test
 * starts, with HOME pointed at a fresh temporary directory so the known-hosts file starts empty.
 * Two certificates are made once by openssl and shared by every test; FakeServer starts the script
 * with one of them and learns its port from the script's ready line. The ClientTest fixture hooks
 * the library's log, builds trust callbacks that record their calls, opens and authenticates a
 * handle, and closes it in TearDown. The tests cover decoding of every column type, sorting,
 * failing replies, opens and logins, polling of UDP updates, and pinning of certificates for
 * loopback and non-loopback servers.
 */
#include "tinydb/tinydb_client.h"

#include "tinydb/known_hosts.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_global.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace zanto::tinydb;
using zt::test::ChildProcess;
using zt::test::TempDir;

namespace {

// Paths of a certificate file and its key file, plus the certificate's SHA-1 fingerprint.
struct CertificatePair {
    std::string cert;
    std::string key;
    std::string fingerprint; // as the openssl program gives it, lowercased
};

// Two self-signed certificates made once by the openssl program.
const std::vector<CertificatePair>& certificates()
{
    // Static so the files outlive every test in the process; it is built before pairs, so it is
    // destroyed after them.
    static TempDir dir;
    // The lambda runs once, on the first call, and the static initialisation makes that first call
    // thread-safe.
    static const std::vector<CertificatePair> pairs = [] {
        std::vector<CertificatePair> made;
        for (const char* name : {"first", "second"}) {
            CertificatePair pair{dir.path() + "/" + name + ".crt", dir.path() + "/" + name + ".key", ""};
            zt::test::runOrFail({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
                                 "-subj", std::string("/CN=") + name, "-keyout", pair.key, "-out", pair.cert});
            // openssl prints a label, '=', and colon-separated hex pairs, followed by a line end.
            std::string text = zt::test::runOrFail({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", pair.cert});
            // Keeps what follows the first '='; if there is no '=', find gives npos, npos + 1
            // wraps to 0, and the whole text is kept.
            text = text.substr(text.find('=') + 1);
            text.erase(text.find_last_not_of("\r\n") + 1);
            // Lowercased so it compares equal to the fingerprint the library reports through
            // tinydb_open.
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
            pair.fingerprint = text;
            made.push_back(pair);
        }
        return made;
    }();
    return pairs;
}

// The scripted server of fake_db_server.py, killed with the object.
class FakeServer {
public:
    // certificate indexes certificates(), so only 0 and 1 are valid and at() throws for any other
    // value; with ns the script runs inside that network namespace.
    FakeServer(const std::string& scenario, int certificate = 0, const std::string& host = "127.0.0.1",
               const zt::test::NetNamespace* ns = nullptr)
    {
        const CertificatePair& pair = certificates().at(static_cast<size_t>(certificate));
        std::vector<std::string> argv = {"/usr/bin/python3", zt::test::sourceDir() + "/lib/tinydb/fake_db_server.py",
                                         pair.cert, pair.key, scenario, host};
        process_ = std::make_unique<ChildProcess>(ns != nullptr ? ns->exec(argv) : argv);
        // Blocks until the script prints a line containing " ready", which carries "port N".
        const std::optional<std::string> ready = process_->waitForLine(" ready");
        EXPECT_TRUE(ready) << process_->output();
        // A missing ready line, or a negative number, gives port "0", so later opens fail instead
        // of using an unrelated port.
        port_ = std::to_string(ready ? std::max(zt::test::numberAfter(*ready, "port "), 0) : 0);
    }
    const std::string& port() const { return port_; }

    // Later connections get another certificate, as from the server restarted with a new one.
    void changeCertificate(int certificate)
    {
        const CertificatePair& pair = certificates().at(static_cast<size_t>(certificate));
        // The script reads commands on stdin; a failed ASSERT here returns only from this
        // function, not from the test.
        ASSERT_TRUE(process_->send("certificate " + pair.cert + " " + pair.key + "\n"));
        EXPECT_TRUE(process_->waitForOutput("certificate changed")) << process_->output();
    }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string port_;
};

// The trust callback's calls.
struct TrustCall {
    // Same values as the trust callback's arguments, with port moved to the end.
    std::string stored, presented, server, product;
    uint16_t port;
};

// A temporary HOME for the known-hosts file; the log hook records what the library logs.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved so TearDown can restore HOME, or unset it if it was unset before.
        const char* previous = std::getenv("HOME");
        if (previous != nullptr) previousHome_ = previous;
        ::setenv("HOME", home_.path().c_str(), 1);
        // HOME is already set when the skip happens, and TearDown still runs after a skip, so HOME
        // is restored either way.
        if (!zt::test::isRoot()) GTEST_SKIP() << "loopback servers must be root's; needs root";
        // Asked after HOME changes, so the path lies inside home_.
        ASSERT_TRUE(KnownHostsFile::getKnownHostsCfg(knownHosts_));
        // The list is static and survives between tests, so it is emptied at the start of each
        // one.
        logLines().clear();
        tinydb_setlog(&ClientTest::recordLog, 0xFFFFFFFF);
    }

    void TearDown() override
    {
        // The hook is removed before the handle is closed, so nothing logged by the close is
        // recorded into the shared list.
        tinydb_setlog(nullptr, 0);
        if (handle_ != nullptr) tinydb_close(handle_);
        if (previousHome_)
            ::setenv("HOME", previousHome_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    // A function-local static, because recordLog is a plain function pointer with no object to
    // hold its state.
    static std::vector<std::pair<int, std::string>>& logLines()
    {
        static std::vector<std::pair<int, std::string>> lines;
        return lines;
    }
    static void recordLog(int level, const char*, const char* text) { logLines().emplace_back(level, text); }

    // Each call is appended to calls_ and then gets the fixed answer; the lambda captures this, so
    // it must not outlive the fixture.
    tinydb_trust_callback trust(bool answer)
    {
        return [this, answer](const std::string& stored, const std::string& presented, const std::string& server,
                              uint16_t port, const std::string& product) {
            calls_.push_back({stored, presented, server, product, port});
            return answer;
        };
    }

    // Any earlier handle is closed first, so a test can reopen freely; fingerprint_ receives the
    // certificate fingerprint the server presented.
    int open(const std::string& host, const std::string& port, const tinydb_trust_callback& callback)
    {
        if (handle_ != nullptr) tinydb_close(handle_);
        handle_ = nullptr;
        sysError_ = 0;
        return tinydb_open(&handle_, host.c_str(), port.c_str(), &sysError_, callback, &fingerprint_, 5);
    }

    // Logs in as root with an empty password; registerUdp becomes 1 or 0, and the results land in
    // the fixture's fields.
    int loginWithSession(bool registerUdp)
    {
        return tinydb_authenticate(handle_, "root", "", &rights_, &version_, &appId_, &major_, &minor_, "ownerEligible",
                                   registerUdp ? 1 : 0);
    }

    TempDir home_;
    std::string knownHosts_;
    std::optional<std::string> previousHome_;
    // Null whenever no connection is open; open and TearDown close it when it is set.
    void* handle_ = nullptr;
    int sysError_ = 0;
    std::string fingerprint_;
    std::vector<TrustCall> calls_;
    uint32_t rights_ = 0;
    int version_ = 0, appId_ = 0, major_ = 0, minor_ = 0;
};

// The first call passes a null buffer only to learn the cell's size, and its return code is
// ignored; the second call reads into a buffer of exactly that size.
std::vector<uint8_t> cellBytes(tinydb_query_result& result, int row, int column)
{
    int length = 0;
    tinydb_read_result(&result, row, column, nullptr, &length);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    EXPECT_EQ(tinydb_read_result(&result, row, column, bytes.data(), &length), 0);
    return bytes;
}

// withNul appends the terminating zero that string and password cells carry.
std::vector<uint8_t> bytesOf(const std::string& text, bool withNul)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (withNul) bytes.push_back(0);
    return bytes;
}

// Copies the value in host byte order, so these expectations hold on either byte order only if the
// library hands integers over in host order.
template <class Number> std::vector<uint8_t> hostBytes(Number value)
{
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

TEST_F(ClientTest, LoopbackServerIsPinnedWithoutAskingAndAnswersEveryType)
{
    FakeServer server("serve");
    ASSERT_EQ(open("127.0.0.1", server.port(), trust(false)), 0) << sysError_;
    // Loopback plus root's listener is trusted without the callback, even though this callback
    // would refuse.
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(fingerprint_, certificates()[0].fingerprint);
    // Host key and address key are one text here: one line.
    EXPECT_EQ(zt::test::readFile(knownHosts_), "127.0.0.1:" + server.port() + ": " + fingerprint_ + "\n");

    ASSERT_EQ(loginWithSession(true), 0);
    // Every rights bit is set for root on this scripted server.
    EXPECT_EQ(rights_, 0xFFFFFFFFu);
    EXPECT_EQ(version_, 22);
    EXPECT_EQ(appId_, 10);
    EXPECT_EQ(minor_, 8);

    tinydb_query_result result;
    ASSERT_EQ(tinydb_send_query(handle_, "select every()", &result), 0);
    ASSERT_TRUE(result.valid);
    EXPECT_EQ(result.kind, uint32_t('s'));
    ASSERT_EQ(result.columnCount, 12);
    ASSERT_EQ(result.rowCount, 1u);
    EXPECT_EQ(result.resultFlags, 4u);

    struct Expected {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> value;
    };
    // Bytes 0 through 15 in order.
    std::vector<uint8_t> address6(16);
    for (int i = 0; i < 16; ++i) address6[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    // Listed in the server's column order; the last three are the row columns whose names begin
    // with '$'.
    const std::vector<Expected> expected = {
        {"name", TINYDB_STRING, bytesOf("Ünïcode text", true)},
        {"count", TINYDB_INT, hostBytes<uint32_t>(0x01020304)},
        {"big", TINYDB_INT64, hostBytes<uint64_t>(0x0102030405060708ull)},
        {"addr", TINYDB_IPADDR, {192, 0, 2, 1}},
        {"pwd", TINYDB_PWD, bytesOf("M7Q:abc", true)},
        {"blob", TINYDB_BINARY, {0, 1, 2, 255}},
        {"port", TINYDB_PORT, {0xA9, 0xAA}},
        {"ids", TINYDB_IDLIST, {0, 0, 0, 0}},
        {"addr6", TINYDB_IP6ADDR, address6},
        {"$RowName", TINYDB_STRING, bytesOf("row one", true)},
        {"$RowSource", TINYDB_INT, hostBytes<uint32_t>(7)},
        {"$RowActive", TINYDB_INT, hostBytes<uint32_t>(1)},
    };
    // For each column, name, type and bytes must match, and the name lookup must give back the
    // same index.
    for (int column = 0; column < result.columnCount; ++column) {
        const Expected& want = expected[static_cast<size_t>(column)];
        SCOPED_TRACE(want.name);
        tinydb_column_desc desc{};
        ASSERT_EQ(tinydb_get_column_desc(&result, column, &desc), 0);
        EXPECT_STREQ(desc.name, want.name);
        EXPECT_EQ(desc.type, want.type);
        EXPECT_EQ(cellBytes(result, 0, column), want.value);
        EXPECT_EQ(tinydb_get_column_index(&result, want.name), column);
    }
    // The lookup ignores case: "$rowname" finds "$RowName" at index 9.
    EXPECT_EQ(tinydb_get_column_index(&result, "$rowname"), 9);
    EXPECT_EQ(tinydb_get_column_index(&result, "missing"), -1);

    // A buffer one byte short: 402 with the cell's size.
    char small[12];
    // length is in and out: the capacity, 12, goes in, and after the failure it holds the size the
    // cell needs.
    int length = static_cast<int>(sizeof small);
    EXPECT_EQ(tinydb_read_result(&result, 0, 0, small, &length), TINYDB_ERR_BUFFER);
    EXPECT_EQ(length, 13 + 1 + 1); // two characters of two bytes each
    struct OutOfRange {
        int row, column;
    };
    // The result has one row and twelve columns, so rows 1 and -1 and columns 12 and -1 each fall
    // just outside.
    for (const OutOfRange& c : {OutOfRange{1, 0}, OutOfRange{-1, 0}, OutOfRange{0, 12}, OutOfRange{0, -1}}) {
        // Reset each time, since a failed call may rewrite it.
        length = 64;
        char buffer[64];
        EXPECT_EQ(tinydb_read_result(&result, c.row, c.column, buffer, &length), TINYDB_ERR_SYSTEM)
            << c.row << "," << c.column;
    }
    tinydb_column_desc desc{};
    EXPECT_EQ(tinydb_get_column_desc(&result, 12, &desc), TINYDB_ERR_SYSTEM);

    // Freeing clears valid, and later reads of the freed result fail rather than succeed.
    EXPECT_EQ(tinydb_free_result(&result), 0);
    EXPECT_FALSE(result.valid);
    length = 64;
    EXPECT_EQ(tinydb_read_result(&result, 0, 0, small, &length), TINYDB_ERR_SYSTEM);
}

TEST_F(ClientTest, SortsByEachColumnType)
{
    FakeServer server("serve");
    ASSERT_EQ(open("127.0.0.1", server.port(), trust(true)), 0) << sysError_;
    ASSERT_EQ(loginWithSession(false), 0);
    tinydb_query_result result;
    ASSERT_EQ(tinydb_send_query(handle_, "select sorted()", &result), 0);

    // Rows: delta 3 port 0x0100 10.0.0.2 | Bravo 70000 0x0002 9.0.0.1 | charlie 1 0x0001 10.0.0.1 |
    // alpha 2 0xFF00 192.168.0.1. PORT and IPADDR compare as numbers in the bytes received.
    struct Case {
        int column;
        std::vector<std::string> names;
    };
    const uint16_t probe = 1;
    // The first byte of a uint16_t holding 1 is 1 only on a little-endian machine.
    const bool little = *reinterpret_cast<const uint8_t*>(&probe) == 1;
    const std::vector<Case> cases = {
        {0, {"alpha", "Bravo", "charlie", "delta"}},
        {1, {"charlie", "alpha", "delta", "Bravo"}},
        {2, little ? std::vector<std::string>{"delta", "alpha", "charlie", "Bravo"}
                   : std::vector<std::string>{"charlie", "Bravo", "delta", "alpha"}},
        {3, little ? std::vector<std::string>{"Bravo", "charlie", "alpha", "delta"}
                   : std::vector<std::string>{"Bravo", "charlie", "delta", "alpha"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        ASSERT_EQ(tinydb_sort_result(&result, c.column, 0), 0);
        std::vector<std::string> names;
        for (int row = 0; row < 4; ++row) {
            // Column 0 is read again after each sort; its cells end in a NUL, so the bytes can be
            // read as a C string.
            const std::vector<uint8_t> bytes = cellBytes(result, row, 0);
            names.emplace_back(reinterpret_cast<const char*>(bytes.data()));
        }
        EXPECT_EQ(names, c.names);
    }
    // Column 4 is one past the four columns.
    EXPECT_EQ(tinydb_sort_result(&result, 4, 0), TINYDB_ERR_SYSTEM);
    tinydb_free_result(&result);
    // Sorting a freed result fails like reading one.
    EXPECT_EQ(tinydb_sort_result(&result, 0, 0), TINYDB_ERR_SYSTEM);
}

// Replies that fail: statuses pass through, malformed bodies give 102 on a connection that
// stays usable, a body over the cap or cut short ends it.
TEST_F(ClientTest, ReplyFailuresAsATable)
{
    FakeServer server("serve");
    ASSERT_EQ(open("127.0.0.1", server.port(), trust(true)), 0) << sysError_;
    ASSERT_EQ(loginWithSession(false), 0);
    struct Case {
        const char* query;
        int code;
        bool valid;
    };
    // The cases share one connection in this order, so each one depends on the stream being left
    // in step by the ones before it.
    const std::vector<Case> cases = {
        {"select fail()", TINYDB_ERR_FUNC_NOT_FOUND, false},
        {"insert into x", 0, true},
        {"select bad()", TINYDB_ERR_SYSTEM, false},
        {"select empty()", TINYDB_ERR_SYSTEM, false},
        {"select fail()", TINYDB_ERR_FUNC_NOT_FOUND, false}, // still in step after both
        {"select huge()", TINYDB_ERR_SYSTEM, false},
        {"select fail()", TINYDB_ERR_NETWORK, false}, // closed by the client after the cap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        tinydb_query_result result;
        EXPECT_EQ(tinydb_send_query(handle_, c.query, &result), c.code);
        // Only a successful reply yields a valid result.
        EXPECT_EQ(result.valid != 0, c.valid);
        if (c.valid) {
            EXPECT_EQ(result.kind, uint32_t('i'));
            EXPECT_EQ(result.rowCount, 0u);
            EXPECT_EQ(result.columnCount, 0);
        }
        tinydb_free_result(&result);
    }

    // The last case left the connection closed, so a new one is opened; open closes the old handle
    // first.
    ASSERT_EQ(open("127.0.0.1", server.port(), trust(true)), 0);
    ASSERT_EQ(loginWithSession(false), 0);
    tinydb_query_result result;
    EXPECT_EQ(tinydb_send_query(handle_, "select eof()", &result), TINYDB_ERR_NETWORK);
    EXPECT_FALSE(result.valid);
}

TEST_F(ClientTest, OpenFailuresAsATable)
{
    // A root listener that closes every connection at once: no TLS.
    zt::test::BoundLoopbackSocket plain;
    // Accepts exactly one connection and closes it at once; only the "no TLS" case connects to
    // this port.
    std::thread closer([&] {
        const int fd = plain.accept();
        if (fd >= 0) ::close(fd);
    });
    // A loopback port on which nothing listens, so the connect is refused.
    const zt::test::ClosedLoopbackPort closed;
    const std::string closedPort = std::to_string(closed.port());
    struct Case {
        const char* name;
        std::string host, port;
        int code;
        int sysError; // -1: any
    };
    const std::vector<Case> cases = {
        {"nobody listening", "127.0.0.1", closedPort, TINYDB_ERR_NETWORK, ECONNREFUSED},
        {"unknown host", "no-such-host.invalid", "1", TINYDB_ERR_NETWORK, -1},
        {"no TLS", "127.0.0.1", std::to_string(plain.port()), TINYDB_ERR_OPENSSL, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to a non-null value to prove that a failing open writes null back.
        void* handle = &sysError_; // must come back null
        EXPECT_EQ(tinydb_open(&handle, c.host.c_str(), c.port.c_str(), &sysError_, trust(true), nullptr, 2), c.code);
        EXPECT_EQ(handle, nullptr);
        // The failures with -1 are checked by code only, since their errno values are not fixed.
        if (c.sysError >= 0) {
            EXPECT_EQ(sysError_, c.sysError);
        }
    }
    closer.join();
}

TEST_F(ClientTest, LoginFailuresAsATable)
{
    struct Case {
        const char* scenario;
        int code;
    };
    // Each scenario gets a fresh server; "version21" must be refused as incompatible.
    for (const Case& c : {Case{"version21", TINYDB_ERR_CLIENT_INCOMPATIBLE}, Case{"nomethod", TINYDB_ERR_CLIENT_AUTH}}) {
        SCOPED_TRACE(c.scenario);
        FakeServer server(c.scenario);
        ASSERT_EQ(open("127.0.0.1", server.port(), trust(true)), 0) << sysError_;
        EXPECT_EQ(loginWithSession(false), c.code);
    }
}

TEST_F(ClientTest, PollsUpdatesFromTheServerOnly)
{
    FakeServer server("serve");
    ASSERT_EQ(open("127.0.0.1", server.port(), trust(true)), 0) << sysError_;
    char buffer[100];
    int length = static_cast<int>(sizeof buffer);
    // Before a login that registers for updates there is no UDP socket: the call succeeds and
    // reports zero bytes.
    EXPECT_EQ(tinydb_getupdatedata(handle_, buffer, &length), 0); // no UDP socket yet
    EXPECT_EQ(length, 0);

    ASSERT_EQ(loginWithSession(true), 0);
    tinydb_query_result result;
    ASSERT_EQ(tinydb_send_query(handle_, "select update()", &result), 0);
    // The datagrams were sent before the reply: a 200-byte one that does not fit, a foreign
    // version, the payload, and one from a foreign socket. Only the payload may come through; on
    // a loaded machine the datagrams can still be in loopback when the reply has been read.
    std::vector<std::string> payloads;
    // Upper bound, in case the payload never arrives.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int pollsAfterPayload = 0;
    // The loop keeps polling until three polls have run, counting the one that returned the
    // payload, to catch late stray datagrams; it sleeps only while waiting for the first.
    while (pollsAfterPayload < 3 && std::chrono::steady_clock::now() < until) {
        length = static_cast<int>(sizeof buffer);
        EXPECT_EQ(tinydb_getupdatedata(handle_, buffer, &length), 0);
        if (length > 0)
            payloads.emplace_back(buffer, static_cast<size_t>(length));
        if (!payloads.empty())
            ++pollsAfterPayload;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Exactly one datagram, the payload, may pass the filters.
    EXPECT_EQ(payloads, (std::vector<std::string>{"hello"}));
}

// A loopback listener that is not root's receives nothing: the open stops after the connect.
TEST_F(ClientTest, LoopbackListenerOfAnotherUserGetsNoBytes)
{
    // The listener runs as nobody, so it is a loopback listener that is not root's; it counts the
    // bytes received until the peer closes or five seconds pass.
    ChildProcess listener({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
                           "import socket\n"
                           "s = socket.socket()\n"
                           "s.bind(('127.0.0.1', 0))\n"
                           "s.listen(1)\n"
                           "print('port', s.getsockname()[1], 'ready', flush=True)\n"
                           "c, _ = s.accept()\n"
                           "c.settimeout(5)\n"
                           "n = 0\n"
                           "while True:\n"
                           "    b = c.recv(4096)\n"
                           "    if not b: break\n"
                           "    n += len(b)\n"
                           "print('received', n, 'bytes', flush=True)\n"});
    const std::optional<std::string> ready = listener.waitForLine(" ready");
    ASSERT_TRUE(ready) << listener.output();
    const std::string port = std::to_string(zt::test::numberAfter(*ready, "port "));
    // The client refuses this listener with SERVER_MITM and reports EPERM as the system error.
    EXPECT_EQ(open("127.0.0.1", port, trust(true)), TINYDB_ERR_SERVER_MITM);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(sysError_, EPERM);
    ASSERT_TRUE(listener.waitForOutput(" bytes"));
    // Zero bytes means no TLS handshake was ever sent to this listener.
    EXPECT_NE(listener.output().find("received 0 bytes"), std::string::npos) << listener.output();
    // The trust callback is not consulted for this refusal.
    EXPECT_TRUE(calls_.empty());
}

// Root's service made a new certificate: accepted and pinned again, with a log line naming both.
TEST_F(ClientTest, ChangedCertificateOfRootsLoopbackServerIsRepinned)
{
    FakeServer server("serve", 0);
    const std::string port = server.port();
    // A host name that resolves to loopback pins two lines, one for the name and one for the
    // address.
    ASSERT_EQ(open("localhost", port, trust(false)), 0) << sysError_;
    // Closed before the change, so the next connection gets the new certificate.
    tinydb_close(handle_);
    handle_ = nullptr;
    server.changeCertificate(1);
    // Emptied so only the reopen's log lines are searched.
    logLines().clear();
    ASSERT_EQ(open("localhost", port, trust(false)), 0) << sysError_;
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(fingerprint_, certificates()[1].fingerprint);
    const std::string old = certificates()[0].fingerprint;
    const std::string now = certificates()[1].fingerprint;
    // Both lines are rewritten with the new fingerprint, the name's line first.
    EXPECT_EQ(zt::test::readFile(knownHosts_),
              "localhost:" + port + ": " + now + "\n127.0.0.1:" + port + ": " + now + "\n");
    // A level-4 line must name both the old fingerprint and the new one.
    const auto line = std::find_if(logLines().begin(), logLines().end(), [&](const auto& entry) {
        return entry.first == 4 && entry.second.find(old) != std::string::npos &&
               entry.second.find(now) != std::string::npos;
    });
    EXPECT_NE(line, logLines().end());

    // Without a trust callback only the pinned certificate is accepted.
    EXPECT_EQ(open("localhost", port, nullptr), 0);
    std::string pinned = old;
    // With false the call writes the pin; with true it reads it. This puts back the old
    // fingerprint for the host name.
    KnownHostsFile::getSetFingerprint(false, "localhost", port.c_str(), pinned);
    // The presented certificate no longer matches the pin, and with no callback the open is
    // refused even for root's loopback server.
    EXPECT_EQ(open("localhost", port, nullptr), TINYDB_ERR_SERVER_MITM);
    EXPECT_EQ(handle_, nullptr);
}

// Other programs may hold most ephemeral ports for UDP (a flood test beside holds thousands): the
// server takes the one free for TCP and UDP alike.
TEST_F(ClientTest, ServerFindsThePortFreeForBothAmongPortsHeldForUdp)
{
    // A namespace where most ephemeral ports are held for UDP; freePort is the one left free for
    // both TCP and UDP.
    const zt::test::UdpCrowdedNamespace crowded;
    const FakeServer server("serve", 0, "127.0.0.1", &crowded.ns());
    // The server must have settled on exactly that port.
    EXPECT_EQ(server.port(), std::to_string(crowded.freePort()));
}

// A server on an address that is not loopback: the callback decides, with both fingerprints.
TEST_F(ClientTest, NonLoopbackServerAsksTheCallback)
{
    zt::test::NetNamespace ns;
    // Gives the namespace a non-loopback address on its lo device.
    zt::test::runOrFail(ns.exec({"ip", "addr", "add", "10.213.0.1/32", "dev", "lo"}));
    FakeServer server("serve", 0, "10.213.0.1", &ns);
    // Moves this thread into the namespace so the client can reach that address.
    zt::test::NetNamespace::Enter inside(ns);

    // Nothing is pinned and the callback refuses, so the open fails.
    EXPECT_EQ(open("10.213.0.1", server.port(), trust(false)), TINYDB_ERR_SERVER_MITM);
    ASSERT_EQ(calls_.size(), 1u);
    // The stored fingerprint is empty because nothing is pinned yet; product arrives empty too.
    EXPECT_EQ(calls_[0].stored, "");
    EXPECT_EQ(calls_[0].presented, certificates()[0].fingerprint);
    EXPECT_EQ(calls_[0].server, "10.213.0.1");
    EXPECT_EQ(calls_[0].port, std::atoi(server.port().c_str()));
    EXPECT_EQ(calls_[0].product, "");
    // The refusal writes no pin: the file is either absent or empty.
    EXPECT_FALSE(zt::test::pathExists(knownHosts_) && !zt::test::readFile(knownHosts_).empty());

    // Accepting calls the callback again, making two calls, and pins the presented certificate.
    ASSERT_EQ(open("10.213.0.1", server.port(), trust(true)), 0);
    ASSERT_EQ(calls_.size(), 2u);
    std::string stored;
    EXPECT_EQ(KnownHostsFile::getSetFingerprint(true, "10.213.0.1", server.port().c_str(), stored), 0);
    EXPECT_EQ(stored, certificates()[0].fingerprint);

    // A pinned certificate that differs is shown beside the presented one.
    std::string other = certificates()[1].fingerprint;
    // Overwrites the pin with the other certificate's fingerprint.
    KnownHostsFile::getSetFingerprint(false, "10.213.0.1", server.port().c_str(), other);
    EXPECT_EQ(open("10.213.0.1", server.port(), trust(false)), TINYDB_ERR_SERVER_MITM);
    ASSERT_EQ(calls_.size(), 3u);
    // The callback receives the mismatched pin as stored and the server's real certificate as
    // presented.
    EXPECT_EQ(calls_[2].stored, certificates()[1].fingerprint);
    EXPECT_EQ(calls_[2].presented, certificates()[0].fingerprint);
}

} // namespace
