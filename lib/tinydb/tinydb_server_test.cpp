// The server against real peers: a Python client written from the wire format alone, run as
// root and, through setpriv, as "nobody"; the certificate files checked with openssl.
#include "tinydb/tinydb_server.h"

#include "tinydb/result_set.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_functions.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_server_core.h"
#include "test_support.h"
#include "utils/sys/socket_owner.h"
#include "utils/sys/unique_fd.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace zanto::tinydb;
using zt::test::eventually;
using zt::test::runCommand;

namespace {

std::atomic<int> g_sessionStarts{0};
std::atomic<int> g_sessionEnds{0};
std::mutex g_logMutex;
std::string g_log;

void onStart(tinydb_client_session*) { ++g_sessionStarts; }
void onEnd(tinydb_client_session*) { ++g_sessionEnds; }
// Registration hook runs, and the session starts each of them saw.
std::atomic<int> g_registrations{0};
std::atomic<int> g_startsAtRegistration{0};
void onRegistered(tinydb_client_session*)
{
    g_startsAtRegistration = g_sessionStarts.load();
    ++g_registrations;
}

void collectLog(int, const char*, const char* text)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log += text;
    g_log += '\n';
}

bool logContains(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log.find(text) != std::string::npos;
}

int countInLog(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    int count = 0;
    for (size_t at = g_log.find(text); at != std::string::npos; at = g_log.find(text, at + 1))
        ++count;
    return count;
}

int takenSlots()
{
    int count = 0;
    int position = 0;
    tinydb_client_session session{};
    while (position < 32 && tinydb_enum_client(&position, &session) == 0)
        ++count;
    return count;
}

bool refuseWrongPassword(uint32_t, uint32_t, const char*, const char* password, uint32_t* rights)
{
    *rights = 0x0F;
    return std::strcmp(password, "wrong") != 0;
}

std::mutex g_authMutex;
std::string g_authUser;

bool recordAuthUser(uint32_t, uint32_t, const char* user, const char*, uint32_t* rights)
{
    std::lock_guard<std::mutex> lock(g_authMutex);
    g_authUser = user;
    *rights = 0x0F;
    return true;
}

int echo(tinydb_result** result, int argc, char** argv, tinydb_client_session*)
{
    *result = tinydb_result_new(0);
    tinydb_result_header(*result, "text", TINYDB_STRING, 0);
    tinydb_result_row_start(*result, TINYDB_ROW_END);
    tinydb_result_string(*result, argc > 0 ? argv[0] : "");
    return 0;
}

int whoami(tinydb_result** result, int, char**, tinydb_client_session* session)
{
    *result = tinydb_result_new(0);
    tinydb_result_header(*result, "user", TINYDB_STRING, 0);
    tinydb_result_row_start(*result, TINYDB_ROW_END);
    tinydb_result_string(*result, session->userName);
    return 0;
}

int everyType(tinydb_result** result, int, char**, tinydb_client_session*)
{
    *result = tinydb_result_new(4); // row extras
    tinydb_result_header(*result, "s", TINYDB_STRING, 1);
    tinydb_result_header(*result, "i", TINYDB_INT, 0);
    tinydb_result_header(*result, "l", TINYDB_INT64, 0);
    tinydb_result_header(*result, "a", TINYDB_IPADDR, 0);
    tinydb_result_header(*result, "p", TINYDB_PWD, 0);
    tinydb_result_header(*result, "b", TINYDB_BINARY, 0);
    tinydb_result_header(*result, "o", TINYDB_PORT, 0);
    tinydb_result_header(*result, "d", TINYDB_IDLIST, 0);
    tinydb_result_row_start(*result, TINYDB_ROW_NAME, "first", TINYDB_ROW_SOURCE, 7, TINYDB_ROW_ACTIVE, 1,
                            TINYDB_ROW_END);
    tinydb_result_string(*result, "text");
    tinydb_result_int(*result, 0x01020304);
    (*result)->addInt64(0x0102030405060708ULL);
    tinydb_result_ipaddr(*result, inet_addr("10.1.2.3"));
    tinydb_result_string(*result, "M7Q:abc");
    const unsigned char bytes[] = {0, 1, 0xFF};
    tinydb_result_binary(*result, bytes, sizeof(bytes));
    tinydb_result_port(*result, htons(443));
    tinydb_result_idlist(*result, nullptr);
    return 0;
}

// A reply of 4 MiB: more than the socket buffers hold, so a peer that does not read stalls it.
int big(tinydb_result** result, int, char**, tinydb_client_session*)
{
    static const std::vector<unsigned char> bytes(4u << 20, 0x5A);
    *result = tinydb_result_new(0);
    tinydb_result_header(*result, "b", TINYDB_BINARY, 0);
    tinydb_result_row_start(*result, TINYDB_ROW_END);
    tinydb_result_binary(*result, bytes.data(), bytes.size());
    return 0;
}

int failing(tinydb_result**, int, char**, tinydb_client_session*)
{
    return TINYDB_ERR_FUNC_NOT_FOUND;
}

int notifyMe(tinydb_result**, int, char**, tinydb_client_session* session)
{
    return tinydb_send_update_pkt("hello", 5, session);
}

std::string scriptPath()
{
    return zt::test::sourceDir() + "/lib/tinydb/server_test_client.py";
}

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!tinydb_get_database())
            tinydb_init("server test seed", nullptr);
        tinydb_create_function("echo", echo, 0, TINYDB_FUNC_END);
        tinydb_create_function("whoami", whoami, 0, TINYDB_FUNC_END);
        tinydb_create_function("everyType", everyType, 0, TINYDB_FUNC_END);
        tinydb_create_function("failing", failing, 0, TINYDB_FUNC_END);
        tinydb_create_function("big", big, 0, TINYDB_FUNC_END);
        tinydb_create_function("notifyMe", notifyMe, 0, TINYDB_FUNC_END);
        tinydb_setlog(collectLog, 0xFFFFFFFF);
        // One base directory for the suite, so the key pair is made once.
        base_ = new zt::test::TempDir;
    }

    static void TearDownTestSuite()
    {
        delete base_;
        base_ = nullptr;
    }

    void SetUp() override
    {
        g_sessionStarts = 0;
        g_sessionEnds = 0;
        {
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_log.clear();
        }
        ASSERT_EQ(0, tinydb_set_session_hooks(onStart, onEnd));
        start();
    }

    void TearDown() override
    {
        tinydb_server_stop();
        setServerIoPeriodMs(10000);
        EXPECT_EQ(0, tinydb_set_registration_hook(nullptr));
    }

    void start(tinydb_auth_callback callback = refuseWrongPassword)
    {
        params_ = startupParamsAdv{};
        params_.appId = 7;
        params_.major = 1;
        params_.minor = 2;
        params_.baseDir = base_->path().c_str();
        params_.authCallback = callback;
        params_.handshakeTimeout = 10000;
        params_.loopbackOnly = 1;
        ASSERT_EQ(0, tinydb_server_startup(&params_)) << params_.errorMessage;
        ASSERT_NE(0, params_.port);
    }

    std::string port() const { return std::to_string(params_.port); }

    // The Python client as root (argv passed through).
    zt::test::CommandResult client(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"/usr/bin/python3", scriptPath(), port()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv);
    }

    // The same client as "nobody": the script travels as an argument, so that stdin stays free.
    std::vector<std::string> asNobody(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                      "/usr/bin/python3", "-c", zt::test::readFile(scriptPath()), port()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    static zt::test::TempDir* base_;
    startupParamsAdv params_{};
};

zt::test::TempDir* ServerTest::base_ = nullptr;

// ---- interoperability ----

struct InteropCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expected; // lines that must appear, in this order
    int sessionsStarted;
};

TEST_F(ServerTest, SpeaksTheWireFormatWithAnIndependentClient)
{
    // The version byte of every login answer below.
    EXPECT_EQ(22, theServer().getServerVersion());
    const std::string longUser(100, 'u');
    const std::vector<InteropCase> cases = {
        {"session with registration",
         {"session"},
         {"methods 0100", "method 01", "login 01", "answer rights=0000000f version=22 app=7 major=1 minor=2",
          "description 01", "slot ",
          // echo
          "reply type=1 status=0 syserr=0", "result kind=s columns=1 rows=1 flags=0", "name Result",
          "column STRING 0 text", "row", "cell STRING hello world",
          // whoami
          "cell STRING root",
          // every type, with the row extras
          "result kind=s columns=11 rows=1 flags=4", "column STRING 1 s", "column INT 0 i", "column INT64 0 l",
          "column IPADDR 0 a", "column PWD 0 p", "column BINARY 0 b", "column PORT 0 o", "column IDLIST 0 d",
          "column STRING 0 $RowName", "column INT 0 $RowSource", "column INT 0 $RowActive", "row",
          "cell STRING text", "cell INT 16909060", "cell INT64 72623859790382856", "cell IPADDR 0a010203",
          "cell PWD M7Q:abc", "cell BINARY 0001ff", "cell PORT 01bb", "cell IDLIST []", "cell STRING first",
          "cell INT 7", "cell INT 1",
          // failure, then the update to the caller
          "reply type=1 status=301 syserr=0 length=0", "reply type=1 status=0 syserr=0 length=16",
          "result kind=s columns=0 rows=0", "update 22 hello", "done"},
         1},
        {"user name cut to 63 characters",
         {"session", longUser},
         {"slot", "cell STRING " + longUser.substr(0, 63), "update 22 hello"},
         1},
        {"seven no-operation commands", {"noop7"}, {"answers 000000000000", "eof True", "done"}, 0},
        {"refused method keeps the exchange going",
         {"refused-method"},
         {"method 02", "methods 0100", "method 01", "login 01", "slot", "done"},
         1},
        {"no session", {"no-session"}, {"login 01", "description 01", "eof True", "done"}, 0},
        {"refused login", {"refused-login"}, {"login 02 late", "eof True", "done"}, 0},
        {"1024-byte name", {"long-name"}, {"login 02", "eof True", "done"}, 0},
        {"request type 2", {"type2"}, {"slot", "eof True", "done"}, 1},
        {"2 GiB request", {"huge"}, {"reply type=1 status=100 syserr=90 length=0", "eof True", "done"}, 1},
        {"others still served", {"session"}, {"cell STRING hello world", "update 22 hello", "done"}, 1},
    };
    auto expectLines = [](const std::string& output, const std::vector<std::string>& expected) {
        size_t at = 0;
        for (const auto& line : expected) {
            size_t found = output.find(line, at);
            ASSERT_NE(std::string::npos, found) << "missing \"" << line << "\" in\n" << output.substr(at);
            at = found + line.size();
        }
    };
    // The cases that start no session spend most of their time in the 2 s login pauses: they
    // run beside the others.
    std::vector<std::unique_ptr<zt::test::ChildProcess>> beside;
    for (const auto& c : cases) {
        if (c.sessionsStarted != 0)
            continue;
        std::vector<std::string> argv{"/usr/bin/python3", scriptPath(), port()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        beside.push_back(std::make_unique<zt::test::ChildProcess>(argv));
    }
    for (const auto& c : cases) {
        if (c.sessionsStarted == 0)
            continue;
        SCOPED_TRACE(c.name);
        int startsBefore = g_sessionStarts.load();
        auto run = client(c.args);
        ASSERT_EQ(0, run.exitCode) << run.err;
        expectLines(run.out, c.expected);
        // The handler starts the session after it sent the slot: the client can be gone by then.
        EXPECT_TRUE(eventually([&] { return g_sessionStarts.load() - startsBefore >= c.sessionsStarted; }));
        EXPECT_EQ(c.sessionsStarted, g_sessionStarts.load() - startsBefore);
    }
    size_t next = 0;
    for (const auto& c : cases) {
        if (c.sessionsStarted != 0)
            continue;
        SCOPED_TRACE(c.name);
        auto& child = *beside[next++];
        EXPECT_TRUE(child.waitForOutput("done", 20000)) << child.output();
        expectLines(child.output(), c.expected);
    }
    EXPECT_EQ(static_cast<int>(cases.size() - beside.size()), g_sessionStarts.load());
}

// What the auth callback approves is what the session records: a long name reaches it cut
// to the session's 63 characters too.
TEST_F(ServerTest, AuthCallbackJudgesTheNameTheSessionRecords)
{
    ASSERT_EQ(0, tinydb_server_stop());
    start(recordAuthUser);
    const std::string longUser(100, 'u');
    auto run = client({"session", longUser});
    ASSERT_EQ(0, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("cell STRING " + longUser.substr(0, 63) + "\n")) << run.out;
    std::lock_guard<std::mutex> lock(g_authMutex);
    EXPECT_EQ(longUser.substr(0, 63), g_authUser);
}

// ---- certificate files ----

TEST_F(ServerTest, CertificateFilesAreStrongPrivateAndMatchTheFingerprint)
{
    const std::string dir = base_->file("dbSSL");
    struct stat info {};
    ASSERT_EQ(0, stat(dir.c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);
    for (const char* name : {"/server.crt", "/key.pem"}) {
        ASSERT_EQ(0, stat((dir + name).c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 0777) << name;
    }
    auto text = runCommand({"openssl", "x509", "-in", dir + "/server.crt", "-noout", "-text"});
    EXPECT_NE(std::string::npos, text.out.find("(2048 bit)"));
    EXPECT_NE(std::string::npos, text.out.find("Signature Algorithm: sha256WithRSAEncryption"));
    EXPECT_NE(std::string::npos, text.out.find("Exponent: 65537"));
    auto print = runCommand({"openssl", "x509", "-in", dir + "/server.crt", "-noout", "-fingerprint", "-sha1"});
    std::string expected = print.out.substr(print.out.find('=') + 1);
    expected.erase(expected.find_last_not_of("\n") + 1);
    for (auto& ch : expected)
        ch = static_cast<char>(tolower(ch));
    EXPECT_EQ(expected, tinydb_get_fingerprint());

    // A restart keeps the pair; a missing key makes a new pair; a plain file in place of the
    // directory is replaced by a directory of mode 0700.
    const std::string first = tinydb_get_fingerprint();
    ASSERT_EQ(0, tinydb_server_stop());
    start();
    EXPECT_EQ(first, tinydb_get_fingerprint());
    ASSERT_EQ(0, tinydb_server_stop());
    ASSERT_EQ(0, unlink((dir + "/key.pem").c_str()));
    start();
    EXPECT_NE(first, tinydb_get_fingerprint());
    ASSERT_EQ(0, tinydb_server_stop());
    std::filesystem::remove_all(dir);
    zt::test::writeFile(dir, "not a directory");
    start();
    ASSERT_EQ(0, stat(dir.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 0777);
}

TEST_F(ServerTest, StartAndStopAnswerTheirCodes)
{
    startupParamsAdv again = params_;
    EXPECT_EQ(TINYDB_ERR_SERVER_RUNNING, tinydb_server_startup(&again));
    EXPECT_STREQ("DB server is already running", again.errorMessage);
    EXPECT_EQ(0, tinydb_server_stop());
    EXPECT_EQ(TINYDB_ERR_SERVER_STOPPED, tinydb_server_stop());

    // Every slot kept for root is refused, and the server stays stopped.
    startupParamsAdv allForRoot = params_;
    allForRoot.rootSlots = 32;
    EXPECT_EQ(TINYDB_ERR_NETWORK, tinydb_server_startup(&allForRoot));
    EXPECT_STREQ("too many client slots kept for root", allForRoot.errorMessage);
    EXPECT_EQ(TINYDB_ERR_SERVER_STOPPED, tinydb_server_stop());

    // The UDP socket shares the chosen port number.
    start();
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = zt::test::loopbackAddress(params_.port);
    EXPECT_NE(0, bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    close(udp);

    int position = 32;
    tinydb_client_session session{};
    EXPECT_EQ(TINYDB_ERR_SYSTEM, tinydb_enum_client(&position, &session));
    position = 0;
    EXPECT_EQ(TINYDB_ERR_SYSTEM, tinydb_enum_client(&position, &session));

    const unsigned char payload[508] = {};
    EXPECT_EQ(TINYDB_ERR_MEMORY, tinydb_send_update_pkt(payload, 508, nullptr));
    EXPECT_EQ(0, tinydb_send_update_pkt(payload, 507, nullptr));
}

// Sockets a service manager bound and keeps: the server serves on them at each start, and its
// stop leaves them listening for the next one; no other socket can join the update port.
TEST_F(ServerTest, ServesOnSocketsItIsGivenAndLeavesThemListeningToTheirOwner)
{
    ASSERT_EQ(0, tinydb_server_stop());
    const int on = 1;
    const auto [tcp, udp] = zt::test::tcpAndUdpOnOnePort(true);
    ASSERT_GE(tcp, 0);
    zanto::utils::UniqueFd listening(tcp);
    zanto::utils::UniqueFd updates(udp);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length));
    const uint16_t port = ntohs(address.sin_port);

    // A socket that joined the update port before the first start would take the updates: the
    // start is refused, naming it; once it is gone, the next start serves.
    {
        zanto::utils::UniqueFd early(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        setsockopt(early.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        ASSERT_EQ(0, bind(early.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        struct stat status {};
        ASSERT_EQ(0, fstat(early.get(), &status));
        startupParamsAdv given = params_;
        given.port = 0;
        given.listenSocket = listening.get();
        given.updateSocket = updates.get();
        EXPECT_NE(0, tinydb_server_startup(&given));
        EXPECT_NE(std::string::npos, std::string(given.errorMessage).find(" inode " + std::to_string(status.st_ino)))
            << given.errorMessage;
    }

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        startupParamsAdv given = params_;
        given.port = 0;
        given.listenSocket = listening.get();
        given.updateSocket = updates.get();
        ASSERT_EQ(0, tinydb_server_startup(&given)) << given.errorMessage;
        EXPECT_EQ(port, given.port);
        params_.port = port;
        auto run = client({"session"});
        EXPECT_NE(std::string::npos, run.out.find("update 22 hello")) << run.out << run.err;

        int reuse = -1;
        length = sizeof(reuse);
        ASSERT_EQ(0, getsockopt(updates.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length));
        EXPECT_EQ(0, reuse);
        zanto::utils::UniqueFd joiner(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        setsockopt(joiner.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        EXPECT_NE(0, bind(joiner.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));

        ASSERT_EQ(0, tinydb_server_stop());
        int accepting = 0;
        length = sizeof(accepting);
        ASSERT_EQ(0, getsockopt(listening.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length));
        EXPECT_EQ(1, accepting) << "the stop shut the owner's socket down";
        zanto::utils::UniqueFd waiting(zt::test::connectLoopback(port));
        EXPECT_TRUE(waiting.valid()) << "a connection made while the server is stopped waits for the next start";
        zanto::utils::UniqueFd queued(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        EXPECT_TRUE(queued.valid()) << strerror(errno);
    }
    start();
}

// ---- time-outs ----

// Seconds from the "after N s" of the silent case.
double closedAfter(const std::string& output)
{
    size_t at = output.find("after ");
    return at == std::string::npos ? -1 : std::stod(output.substr(at + 6));
}

TEST_F(ServerTest, SilentPeersAreClosedWhenTheirTimeOutPasses)
{
    ASSERT_EQ(0, tinydb_server_stop());
    params_.handshakeTimeout = 1000;
    params_.idleTimeout = 1000;
    ASSERT_EQ(0, tinydb_server_startup(&params_));

    // The login time-out covers the TLS accept too, and closes without the failure pause.
    for (const char* mode : {"tls", "tcp"}) {
        SCOPED_TRACE(mode);
        auto run = client({"silent", mode});
        EXPECT_NE(std::string::npos, run.out.find("closed True")) << run.out;
        // The peer's clock starts before the accept; a late close would come after 3 s.
        EXPECT_LT(closedAfter(run.out), 2.9) << run.out;
        EXPECT_GE(closedAfter(run.out), 0.9) << run.out;
    }
    EXPECT_TRUE(eventually([] { return countInLog("operation timeout expired") == 2; }));

    // A logged-in peer is closed by the idle time-out alone. The login gets a time-out that a
    // loaded machine's TLS handshake and login meet, and far past the idle one: a login deadline
    // still running after the login would close the session only at twice the bound.
    const auto closeBound = zt::test::scaled(std::chrono::seconds(5));
    ASSERT_EQ(0, tinydb_server_stop());
    params_.handshakeTimeout = static_cast<int>(2 * closeBound.count());
    ASSERT_EQ(0, tinydb_server_startup(&params_));
    auto run = client({"silent", "idle"});
    EXPECT_NE(std::string::npos, run.out.find("closed True")) << run.out << run.err;
    EXPECT_LT(closedAfter(run.out), static_cast<double>(closeBound.count()) / 1000) << run.out;
    EXPECT_GE(closedAfter(run.out), 0.9) << run.out;
    EXPECT_TRUE(eventually([] { return g_sessionEnds.load() == 1; }));
    EXPECT_TRUE(logContains("Disconnecting client, failed to read request"));
}

// ---- sessions, logs and registrations ----

TEST_F(ServerTest, LiveSessionsAreListedAndKeepTheirHooks)
{
    zt::test::ChildProcess holder({"/usr/bin/python3", scriptPath(), port(), "hold"});
    ASSERT_TRUE(holder.waitForOutput("ready")) << holder.output();
    // The client can read its login answer before the handler has recorded the session.
    ASSERT_TRUE(eventually([] { return g_sessionStarts.load() == 1; }));
    EXPECT_EQ(TINYDB_ERR_HOOK, tinydb_set_session_hooks(nullptr, nullptr));
    EXPECT_EQ(TINYDB_ERR_HOOK, tinydb_set_registration_hook(nullptr));

    int position = 0;
    tinydb_client_session session{};
    ASSERT_EQ(0, tinydb_enum_client(&position, &session));
    EXPECT_EQ(1, position);
    EXPECT_STREQ("root", session.userName);
    EXPECT_STREQ("ownerEligible", session.description);
    EXPECT_EQ(0x0Fu, session.rights);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), session.peerAddress);
    EXPECT_EQ(htons(params_.port), session.localPort);
    EXPECT_EQ(TINYDB_ERR_SYSTEM, tinydb_enum_client(&position, &session));

    holder.send("quit\n");
    EXPECT_TRUE(holder.waitForOutput("done"));
    EXPECT_TRUE(eventually([] { return g_sessionEnds.load() == 1; }));
    EXPECT_EQ(0, tinydb_set_session_hooks(onStart, onEnd));
    EXPECT_EQ(0, tinydb_set_registration_hook(nullptr));
}

TEST_F(ServerTest, LoggedQueriesShowNoArgumentsAndNoPassword)
{
    auto run = client({"session"});
    ASSERT_NE(std::string::npos, run.out.find("cell STRING hello world")) << run.out;
    EXPECT_TRUE(logContains("Successfully read query string"));
    EXPECT_FALSE(logContains("hello world"));
    EXPECT_FALSE(logContains("secret"));
}

TEST_F(ServerTest, OnlyExactRegistrationsFromTheSlotsPeerCount)
{
    zt::test::ChildProcess holder({"/usr/bin/python3", scriptPath(), port(), "hold"});
    ASSERT_TRUE(holder.waitForOutput("ready")) << holder.output();
    // The server reads registrations as they arrive and when it sends; the holder's can still be
    // in loopback at the first send, so updates go out until the holder hears one.
    bool heard = false;
    for (int attempt = 0; attempt < 5 && !heard; ++attempt) {
        ASSERT_EQ(0, tinydb_send_update_pkt("first", 5, nullptr));
        holder.send("wait\n");
        auto line = holder.waitForLine("update", 10000); // "update first" or "no update"
        ASSERT_TRUE(line) << holder.output();
        heard = *line == "update first";
    }
    ASSERT_TRUE(heard) << holder.output();
    TinydbClientHandler& slot = theServer().slot(0);
    const uint16_t registered = slot.updatePort.load();
    ASSERT_NE(0, registered);

    // Our own socket: same host, same uid as the holder (both run as this user).
    zt::test::DatagramSocketOnEveryAddress ours;
    const sockaddr_in server = zt::test::loopbackAddress(params_.port);
    auto sendRegistration = [&](const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  sendto(ours.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                         sizeof(server)));
        ASSERT_EQ(0, tinydb_send_update_pkt("x", 1, nullptr));
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool counts;
    };
    const std::vector<Case> cases = {
        {"three bytes", std::string("\0\0\0", 3), false},
        {"five bytes", std::string("\0\0\0\0\0", 5), false},
        {"index 40", std::string("\0\0\0\x28", 4), false},
        {"exactly four bytes", std::string("\0\0\0\0", 4), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sendRegistration(c.bytes);
        if (c.counts) // a datagram still in loopback is read at a later send
            EXPECT_TRUE(eventually([&] {
                EXPECT_EQ(0, tinydb_send_update_pkt("x", 1, nullptr));
                return slot.updatePort.load() == htons(static_cast<uint16_t>(ours.port()));
            })) << slot.updatePort.load();
        else
            EXPECT_EQ(registered, slot.updatePort.load());
    }

    // A receive error naming the registered address ends that registration.
    sockaddr_in dead = server;
    dead.sin_port = slot.updatePort.load();
    theServer().removeDeadSocket(dead);
    EXPECT_EQ(0, slot.updatePort.load());
    holder.send("quit\n");
    EXPECT_TRUE(holder.waitForOutput("done"));
}

// ---- a local user speaks only for itself ----

TEST_F(ServerTest, NobodyCannotPassForAnotherUser)
{
    ZT_REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"session", "root"}, {"login 02", "done"}},
        {{"session", "nobody"}, {"slot", "cell STRING nobody", "update 22 hello", "done"}},
        {{"bind-udp"}, {"bind failed EADDRINUSE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        auto run = runCommand(asNobody(c.args));
        ASSERT_EQ(0, run.exitCode) << run.err;
        for (const auto& line : c.expected)
            EXPECT_NE(std::string::npos, run.out.find(line)) << run.out;
    }
    EXPECT_TRUE(logContains("refused: the peer's socket belongs to uid 65534"));
}

TEST_F(ServerTest, RegistrationForAnotherUsersSlotIsIgnored)
{
    ZT_REQUIRE_ROOT();
    zt::test::ChildProcess owner({"/usr/bin/python3", scriptPath(), port(), "hold"});
    ASSERT_TRUE(owner.waitForOutput("ready")) << owner.output();
    size_t at = owner.output().find("slot ");
    ASSERT_NE(std::string::npos, at);
    const std::string slot = owner.output().substr(at + 5, owner.output().find('\n', at) - at - 5);

    zt::test::ChildProcess spoof(asNobody({"spoof-registration", slot}));
    ASSERT_TRUE(spoof.waitForOutput("registered")) << spoof.output();
    // Both registrations wait on the socket; the send reads them and keeps only the owner's.
    ASSERT_EQ(0, tinydb_send_update_pkt("ping", 4, nullptr));
    owner.send("wait\n");
    spoof.send("\n");
    EXPECT_TRUE(owner.waitForOutput("update ping")) << owner.output();
    EXPECT_TRUE(spoof.waitForOutput("spoof got nothing")) << spoof.output();
    owner.send("quit\n");
    EXPECT_TRUE(owner.waitForOutput("done"));
}

// A client registers for updates and its session ends before the server sent anything, so the
// registration still waits on the server's socket. The next session in that slot is another
// program's: it must not hear nothing because of it, nor the first program hear its updates.
TEST_F(ServerTest, ARegistrationLeftOverFromAnEndedSessionIsNotTheNextSessionsOwn)
{
    zt::test::ChildProcess first({"/usr/bin/python3", scriptPath(), port(), "hold"});
    ASSERT_TRUE(first.waitForOutput("ready")) << first.output();
    ASSERT_TRUE(first.output().find("slot 0\n") != std::string::npos) << first.output();
    first.send("leave\n");
    ASSERT_TRUE(first.waitForOutput("left"));
    ASSERT_TRUE(eventually([] { return g_sessionEnds.load() == 1; }));

    zt::test::ChildProcess second({"/usr/bin/python3", scriptPath(), port(), "unregistered"});
    ASSERT_TRUE(second.waitForOutput("ready")) << second.output();
    ASSERT_TRUE(second.output().find("slot 0\n") != std::string::npos) << second.output();
    ASSERT_EQ(0, tinydb_send_update_pkt("for the second", 14, nullptr));
    first.send("wait\n");
    EXPECT_TRUE(first.waitForOutput("no update")) << first.output();
    EXPECT_EQ(0, theServer().slot(0).updatePort.load());
    second.send("\n");
    first.send("quit\n");
    EXPECT_TRUE(first.waitForOutput("done"));
}

// The slot number a client printed after its login ("slot N"), or -1.
int slotOf(const zt::test::ChildProcess& client)
{
    return zt::test::numberAfter(client.output(), "slot ");
}

// Awaits the taking of the slot's registration (the registration thread takes it a moment after
// it reads it), then sends the one update "x", which reaches the holder.
bool awaitRegistration(int slot)
{
    return eventually([slot] { return theServer().slot(slot).updatePort.load() != 0; }) &&
           tinydb_send_update_pkt("x", 1, nullptr) == 0;
}

// A socket of ours (root, the session's user) on the port on every address, bound beside the
// socket that shares it and then kept for itself; connected elsewhere, it receives nothing from
// the server. While it lives the port has no receiver for the server, and nobody can take it.
int deafSocketOn(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    const sockaddr_in elsewhere = zt::test::loopbackAddress(1);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse));
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any)) << strerror(errno);
    reuse = 0;
    EXPECT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse));
    EXPECT_EQ(0, connect(fd, reinterpret_cast<const sockaddr*>(&elsewhere), sizeof elsewhere));
    return fd;
}

// A program closes its update socket and keeps its session; its port then has no socket for the
// server, or another user's. The session's updates must not reach the new socket: the
// registration ends with the old one. The port is never free in between (the holder shares it
// until the next socket is bound), so no other program takes it meanwhile.
TEST_F(ServerTest, UpdatesStopWhenTheRegisteredPortIsNoLongerTheSessionUsers)
{
    ZT_REQUIRE_ROOT();
    for (const bool takenByNobody : {false, true}) {
        SCOPED_TRACE(takenByNobody ? "bound by nobody" : "no socket for the server");
        zt::test::ChildProcess holder({"/usr/bin/python3", scriptPath(), port(), "hold"});
        ASSERT_TRUE(holder.waitForOutput("ready")) << holder.output();
        const int slot = slotOf(holder);
        ASSERT_GE(slot, 0) << holder.output();
        ASSERT_TRUE(awaitRegistration(slot));
        const uint16_t udpPort = ntohs(theServer().slot(slot).updatePort.load());
        holder.send("share\n");
        ASSERT_TRUE(holder.waitForOutput("shared")) << holder.output();

        std::unique_ptr<zt::test::ChildProcess> taker;
        int deaf = -1;
        if (takenByNobody) {
            taker = std::make_unique<zt::test::ChildProcess>(asNobody({"take-port", std::to_string(udpPort)}));
            ASSERT_TRUE(taker->waitForOutput("bound")) << taker->output();
        } else {
            deaf = deafSocketOn(udpPort);
        }
        holder.send("drop\n");
        ASSERT_TRUE(holder.waitForOutput("dropped")) << holder.output();
        if (!takenByNobody) { // what the server will be told
            const sockaddr_in server = zt::test::loopbackAddress(params_.port);
            const sockaddr_in registered = zt::test::loopbackAddress(udpPort);
            zanto::utils::UdpReceiver receiver{};
            EXPECT_EQ(ENOENT, zanto::utils::udpReceiver(server, registered, &receiver));
        }

        ASSERT_EQ(0, tinydb_send_update_pkt("for the holder", 14, nullptr));
        EXPECT_EQ(0, theServer().slot(slot).updatePort.load());
        if (taker) {
            taker->send("\n");
            EXPECT_TRUE(taker->waitForOutput("heard nothing")) << taker->output();
        }
        if (deaf >= 0)
            close(deaf);
        holder.send("quit\n");
        EXPECT_TRUE(holder.waitForOutput("done"));
    }
}

// The process can open no descriptor while the object lives: the soft limit drops to the lowest
// free descriptor number. The test's server threads open none meanwhile (no client connects).
// UndefinedBehaviorSanitizer checks an object's dynamic type the first time through a pipe of its
// own: code run in this scope must have run once before it, or that check fails.
class NoFreeDescriptor {
public:
    NoFreeDescriptor()
    {
        EXPECT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved_));
        const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(lowest, 0);
        close(lowest);
        rlimit none = saved_;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(-1, probe);
        EXPECT_EQ(EMFILE, errno);
        if (probe >= 0)
            close(probe);
    }
    ~NoFreeDescriptor() { EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved_)); }
    NoFreeDescriptor(const NoFreeDescriptor&) = delete;
    NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

private:
    rlimit saved_{};
};

// An owner look-up that fails (here: no descriptor for its netlink socket) says nothing about the
// port: the update is not sent, the registration stays, and the failure is logged once for each
// spell of failures.
TEST_F(ServerTest, RegistrationOutlivesAFailedOwnerLookUp)
{
    zt::test::ChildProcess holder({"/usr/bin/python3", scriptPath(), port(), "hold"});
    ASSERT_TRUE(holder.waitForOutput("ready")) << holder.output();
    const int slot = slotOf(holder);
    ASSERT_GE(slot, 0) << holder.output();
    ASSERT_TRUE(awaitRegistration(slot));
    const uint16_t registered = theServer().slot(slot).updatePort.load();
    const std::string heldBack = "Client slot " + std::to_string(slot) + ": the owner of UDP port " +
                                 std::to_string(ntohs(registered)) +
                                 " cannot be looked up (Too many open files); until it can, its updates are held "
                                 "back and its registration stays";
    {
        NoFreeDescriptor none;
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(0, tinydb_send_update_pkt("held back", 9, nullptr));
    }
    EXPECT_EQ(registered, theServer().slot(slot).updatePort.load());
    EXPECT_EQ(1, countInLog(heldBack));

    // The look-up answers again: the next update goes out, and nothing went out before it.
    ASSERT_EQ(0, tinydb_send_update_pkt("after", 5, nullptr));
    for (const char* expected : {"update x", "update after"}) {
        holder.send("wait\n");
        auto line = holder.waitForLine("update", 10000);
        ASSERT_TRUE(line) << holder.output();
        EXPECT_EQ(expected, *line);
    }

    // A later spell of failures is logged again.
    {
        NoFreeDescriptor none;
        EXPECT_EQ(0, tinydb_send_update_pkt("held back", 9, nullptr));
    }
    EXPECT_EQ(registered, theServer().slot(slot).updatePort.load());
    EXPECT_EQ(2, countInLog(heldBack));
    holder.send("quit\n");
    EXPECT_TRUE(holder.waitForOutput("done"));
}

// A port taken while the session is still logging in runs the registration hook once, when
// the session starts (after the start hook), not before.
TEST_F(ServerTest, APortTakenBeforeTheSessionStartsRunsTheHookAtItsStart)
{
    g_registrations = 0;
    ASSERT_EQ(0, tinydb_set_registration_hook(onRegistered));
    zt::test::ChildProcess client({"/usr/bin/python3", scriptPath(), port(), "unregistered", "late"});
    ASSERT_TRUE(client.waitForOutput("connected")) << client.output();
    int slot = -1;
    for (int index = 0; index < kSlotCount; ++index) {
        if (theServer().slot(index).inUse.load())
            slot = index;
    }
    ASSERT_GE(slot, 0) << "no slot taken";
    zt::test::DatagramSocketOnEveryAddress ours;
    const sockaddr_in server = zt::test::loopbackAddress(params_.port);
    const uint32_t index = htonl(static_cast<uint32_t>(slot));
    ASSERT_EQ(4, sendto(ours.fd(), &index, 4, 0, reinterpret_cast<const sockaddr*>(&server), sizeof(server)));
    ASSERT_TRUE(eventually(
        [&] { return theServer().slot(slot).updatePort.load() == htons(static_cast<uint16_t>(ours.port())); }))
        << "the registration was not taken";
    EXPECT_EQ(0, g_registrations.load()) << "the hook ran before the session started";

    client.send("\n");
    ASSERT_TRUE(client.waitForOutput("ready")) << client.output();
    EXPECT_TRUE(eventually([] { return g_registrations.load() == 1; })) << g_registrations.load() << " runs";
    EXPECT_EQ(1, g_startsAtRegistration.load()) << "the hook ran before the start hook";
    client.send("\n");
    EXPECT_TRUE(client.waitForOutput("done")) << client.output();
    EXPECT_TRUE(eventually([] { return g_sessionEnds.load() == 1; }));
    EXPECT_EQ(1, g_registrations.load());
}

// A registration whose sender cannot be looked up is refused (and the refusal logged), not taken
// on trust; once the look-up answers, the same registration counts.
TEST_F(ServerTest, ARegistrationWhoseSenderCannotBeLookedUpIsRefused)
{
    zt::test::ChildProcess client({"/usr/bin/python3", scriptPath(), port(), "unregistered"});
    ASSERT_TRUE(client.waitForOutput("ready")) << client.output();
    const int slot = slotOf(client);
    ASSERT_GE(slot, 0) << client.output();

    // Our socket: the session's user (both run as this user), so the look-up alone decides.
    zt::test::DatagramSocketOnEveryAddress ours;
    const sockaddr_in server = zt::test::loopbackAddress(params_.port);
    const uint32_t index = htonl(static_cast<uint32_t>(slot));
    auto registerOurs = [&] {
        ASSERT_EQ(4, sendto(ours.fd(), &index, 4, 0, reinterpret_cast<const sockaddr*>(&server), sizeof(server)));
    };
    const std::string refused = "Client slot " + std::to_string(slot) + ": the owner of UDP port " +
                                std::to_string(ours.port()) +
                                " cannot be looked up (Too many open files); until it can, its registrations are "
                                "refused";
    EXPECT_EQ(0, tinydb_send_update_pkt("x", 1, nullptr)); // once before the scope: see NoFreeDescriptor
    {
        NoFreeDescriptor none;
        registerOurs();
        // The reading that takes the registration (the server's own, or a send's) logs the refusal.
        EXPECT_TRUE(eventually([&] {
            EXPECT_EQ(0, tinydb_send_update_pkt("x", 1, nullptr));
            return logContains(refused);
        }));
    }
    EXPECT_EQ(0, theServer().slot(slot).updatePort.load());

    registerOurs();
    EXPECT_TRUE(eventually([&] {
        EXPECT_EQ(0, tinydb_send_update_pkt("x", 1, nullptr));
        return theServer().slot(slot).updatePort.load() == htons(static_cast<uint16_t>(ours.port()));
    }));
    client.send("\n");
}

// ---- many clients at once ----

TEST_F(ServerTest, ThirtyTwoSessionsCallWhileUpdatesGoOut)
{
    std::atomic<bool> sending{true};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&sending] {
            while (sending.load())
                tinydb_send_update_pkt("tick", 4, nullptr);
        });
    auto run = client({"crowd", "32"});
    sending.store(false);
    for (auto& sender : senders)
        sender.join();
    ASSERT_EQ(0, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("all logged in")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("extra closed True")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("failure")) << run.out;
    EXPECT_TRUE(logContains("closed: no free client slot"));
    EXPECT_TRUE(eventually([] { return g_sessionEnds.load() == 32; }));
    EXPECT_EQ(32, g_sessionStarts.load());
}

// A TCP connection from the given loopback address (network order) to the server, or -1. The
// socket is made with the file-system uid `owner` (this thread's only, restored at once), whom
// the server then finds at the other end.
int connectFrom(uint32_t source, int port, uid_t owner = geteuid())
{
    const uid_t previous = static_cast<uid_t>(setfsuid(owner));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setfsuid(previous);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = source;
    const sockaddr_in server = zt::test::loopbackAddress(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// True when the server closes the connection within 5 s.
bool closedByServer(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    char byte;
    return poll(&entry, 1, 5000) == 1 && recv(fd, &byte, 1, 0) <= 0;
}

// The stop's grace: how long it lets slots end on their own before it wakes them.
constexpr std::chrono::milliseconds kStopGrace(2000);

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(ServerTest, TheLastSlotIsKeptForALoopbackPeer)
{
    // Waking and joining the slots may take seconds on a loaded machine. A stop that woke nobody
    // would wait out the handshake time-out: that is kept far past the bound.
    const auto stopBound = kStopGrace + zt::test::scaled(std::chrono::milliseconds(4000));
    ASSERT_EQ(0, tinydb_server_stop());
    params_.handshakeTimeout = 3 * stopBound.count();
    ASSERT_EQ(0, tinydb_server_startup(&params_)) << params_.errorMessage;

    const uint32_t other = zt::test::ipv4("127.0.0.2");
    std::vector<int> held;
    // One at a time: the listen backlog is 3, and a dropped SYN costs a second.
    for (int i = 1; i <= 31; ++i) {
        held.push_back(connectFrom(other, params_.port));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(eventually([i] { return takenSlots() == i; }));
    }
    int refused = connectFrom(other, params_.port);
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(closedByServer(refused));
    EXPECT_TRUE(logContains("the last client slot is kept for a loopback peer"));
    held.push_back(connectFrom(htonl(INADDR_LOOPBACK), params_.port));
    EXPECT_TRUE(eventually([] { return takenSlots() == 32; }));
    int full = connectFrom(htonl(INADDR_LOOPBACK), params_.port);
    EXPECT_TRUE(closedByServer(full));
    EXPECT_TRUE(logContains("no free client slot"));

    // Thirty-two connections stalled in the TLS handshake still let the stop finish in time.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, tinydb_server_stop());
    const auto took = since(started);
    EXPECT_LT(took, stopBound) << "the stop took " << took.count() << " ms";
    for (int fd : held)
        close(fd);
    close(refused);
    close(full);
}

// What the server's stop does to a slot, done on the slot's thread right before it takes its
// connection's descriptor.
void stopTheSlot(int index)
{
    theServer().slot(index).stopIfUsed();
}

// The hook for the test's length, also when it fails.
class BeforeDescriptorTaken {
public:
    explicit BeforeDescriptorTaken(void (*hook)(int)) { setBeforeDescriptorTakenHook(hook); }
    ~BeforeDescriptorTaken() { setBeforeDescriptorTakenHook(nullptr); }
    BeforeDescriptorTaken(const BeforeDescriptorTaken&) = delete;
    BeforeDescriptorTaken& operator=(const BeforeDescriptorTaken&) = delete;
};

TEST_F(ServerTest, AStopBeforeTheSlotTakesItsDescriptorEndsTheConnectionAtOnce)
{
    // A lost stop leaves the connection to the handshake time-out, kept far past the bound.
    const auto bound = zt::test::scaled(std::chrono::milliseconds(1000));
    ASSERT_EQ(0, tinydb_server_stop());
    params_.handshakeTimeout = 10 * bound.count();
    ASSERT_EQ(0, tinydb_server_startup(&params_)) << params_.errorMessage;

    // The stop was for that connection alone: the next one on the slot is served, in the same
    // run and after a restart.
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "the next start's connection" : "the next connection");
        const int disconnects = countInLog("was disconnected");
        {
            BeforeDescriptorTaken hook(stopTheSlot);
            const auto started = std::chrono::steady_clock::now();
            zanto::utils::UniqueFd fd(zt::test::connectLoopback(params_.port));
            ASSERT_TRUE(fd.valid());
            pollfd entry{fd.get(), POLLIN, 0};
            const int ready = poll(&entry, 1, static_cast<int>(params_.handshakeTimeout + 5000));
            const auto took = since(started);
            char byte;
            ASSERT_EQ(1, ready) << "still open after " << took.count() << " ms";
            EXPECT_EQ(0, recv(fd.get(), &byte, 1, 0));
            EXPECT_LT(took, bound) << "closed after " << took.count() << " ms";
        }
        if (restart) {
            ASSERT_EQ(0, tinydb_server_stop());
            ASSERT_EQ(0, tinydb_server_startup(&params_)) << params_.errorMessage;
        } else {
            // The stopped slot's thread pauses after its failed handshake (the server still runs).
            EXPECT_TRUE(eventually([&] { return countInLog("was disconnected") > disconnects; }));
        }
        // The handler logs the disconnect before it hands its slot back, so a client right after
        // it may still get slot 1.
        std::string last;
        EXPECT_TRUE(eventually([&] {
            last = client({"session"}).out;
            return last.find("slot 0\n") != std::string::npos;
        })) << "no session on slot 0; the last client saw:\n" << last;
        EXPECT_NE(std::string::npos, last.find("update 22 hello")) << last;
    }
}

// Connections of one uid from one address, each awaited until it holds a slot or is closed.
struct SlotStep {
    uid_t owner;
    const char* from;
    int count;
    const char* refusal; // null: each gets a slot; else the reason logged for closing it
};

struct RootSlotCase {
    const char* name;
    uint8_t rootSlots;
    std::vector<SlotStep> steps;
};

constexpr char kKeptForRoot[] = "the remaining client slots are kept for root";
constexpr char kLoopbackKept[] = "the last client slot is kept for a loopback peer";
constexpr char kNoFreeSlot[] = "no free client slot";

TEST_F(ServerTest, SlotsKeptForRootStayFreeForRoot)
{
    ZT_REQUIRE_ROOT();
    const RootSlotCase cases[] = {
        {"four users at their limit leave root its four",
         4,
         {{1, "127.0.0.1", 8, nullptr},
          {2, "127.0.0.1", 8, nullptr},
          {3, "127.0.0.1", 8, nullptr},
          {65534, "127.0.0.1", 4, nullptr},
          {65534, "127.0.0.1", 1, kKeptForRoot},
          {0, "127.0.0.1", 4, nullptr},
          {0, "127.0.0.1", 1, kNoFreeSlot}}},
        {"root's own slots count towards its reserve",
         4,
         {{0, "127.0.0.1", 2, nullptr},
          {1, "127.0.0.1", 8, nullptr},
          {2, "127.0.0.1", 8, nullptr},
          {3, "127.0.0.1", 8, nullptr},
          {65534, "127.0.0.1", 4, nullptr},
          {65534, "127.0.0.1", 1, kKeptForRoot},
          {0, "127.0.0.1", 2, nullptr},
          {0, "127.0.0.1", 1, kNoFreeSlot}}},
        {"the last slot stays a loopback peer's, also against root",
         4,
         {{1, "127.0.0.2", 8, nullptr},
          {2, "127.0.0.2", 8, nullptr},
          {3, "127.0.0.2", 8, nullptr},
          {65534, "127.0.0.2", 4, nullptr},
          {65534, "127.0.0.1", 1, kKeptForRoot},
          {0, "127.0.0.2", 3, nullptr},
          {0, "127.0.0.2", 1, kLoopbackKept},
          {0, "127.0.0.1", 1, nullptr}}},
        {"without a reserve users may take every slot",
         0,
         {{1, "127.0.0.1", 8, nullptr},
          {2, "127.0.0.1", 8, nullptr},
          {3, "127.0.0.1", 8, nullptr},
          {65534, "127.0.0.1", 8, nullptr},
          {0, "127.0.0.1", 1, kNoFreeSlot}}},
    };
    for (const RootSlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, tinydb_server_stop());
        params_.rootSlots = c.rootSlots;
        params_.handshakeTimeout = -1; // the held connections never log in
        ASSERT_EQ(0, tinydb_server_startup(&params_)) << params_.errorMessage;
        std::vector<zanto::utils::UniqueFd> held;
        int taken = 0;
        for (const SlotStep& step : c.steps) {
            SCOPED_TRACE(testing::Message() << "uid " << step.owner << " from " << step.from);
            for (int i = 0; i < step.count; ++i) {
                const int refusals = step.refusal ? countInLog(step.refusal) : 0;
                // One at a time: the listen backlog is 3, and a dropped SYN costs a second.
                const int fd = connectFrom(zt::test::ipv4(step.from), params_.port, step.owner);
                ASSERT_GE(fd, 0);
                held.emplace_back(fd);
                if (step.refusal) {
                    EXPECT_TRUE(closedByServer(fd));
                    EXPECT_EQ(refusals + 1, countInLog(step.refusal));
                } else {
                    ++taken;
                    ASSERT_TRUE(eventually([taken] { return takenSlots() == taken; })) << takenSlots();
                }
            }
        }
        EXPECT_EQ(0, tinydb_server_stop());
        held.clear();
        start();
    }
}

TEST_F(ServerTest, NobodyHoldsAtMostEightSlots)
{
    ZT_REQUIRE_ROOT();
    auto run = runCommand(asNobody({"crowd", "8", "nobody"}));
    ASSERT_EQ(0, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("all logged in")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("extra closed True")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("failure")) << run.out;
    EXPECT_TRUE(logContains("the peer's user holds the most client slots allowed"));
}

TEST_F(ServerTest, SlowPeersGetIntactAnswersWhileOthersAreServed)
{
    zt::test::ChildProcess sender({"/usr/bin/python3", scriptPath(), port(), "slow", "sender"});
    zt::test::ChildProcess reader({"/usr/bin/python3", scriptPath(), port(), "slow", "reader"});
    auto run = client({"session"});
    EXPECT_NE(std::string::npos, run.out.find("update 22 hello")) << run.out;
    EXPECT_TRUE(sender.waitForOutput("done", 20000));
    EXPECT_NE(std::string::npos, sender.output().find("cell STRING slowly")) << sender.output();
    EXPECT_TRUE(reader.waitForOutput("done", 20000));
    EXPECT_NE(std::string::npos, reader.output().find("slow reader intact True")) << reader.output();
}

TEST_F(ServerTest, ClientsVanishingMidFrameFreeTheirSlot)
{
    setServerIoPeriodMs(500);
    auto disconnected = [] { return countInLog("was disconnected"); };
    int ends = 0;
    for (const char* how : {"half-header", "half-record"}) {
        SCOPED_TRACE(how);
        auto run = client({"vanish", how});
        ++ends;
        EXPECT_TRUE(eventually([&] { return g_sessionEnds.load() == ends && disconnected() == ends; }));
    }
    {
        SCOPED_TRACE("stopped mid-request");
        zt::test::ChildProcess stopped({"/usr/bin/python3", scriptPath(), port(), "vanish", "stop"});
        ASSERT_TRUE(stopped.waitForOutput("stalled"));
        ++ends;
        EXPECT_TRUE(eventually([&] { return g_sessionEnds.load() == ends && disconnected() == ends; }));
    }
    {
        SCOPED_TRACE("not reading a reply");
        zt::test::ChildProcess nonreader({"/usr/bin/python3", scriptPath(), port(), "nonreader"});
        ASSERT_TRUE(nonreader.waitForOutput("stalled"));
        ++ends;
        EXPECT_TRUE(eventually([&] { return g_sessionEnds.load() == ends && disconnected() == ends; }));
    }
    {
        SCOPED_TRACE("killed in the handshake");
        EXPECT_TRUE(zt::test::runThenKill([this] {
            int fd = zt::test::connectLoopback(params_.port);
            // A TLS record header alone: the server waits in its TLS accept.
            return fd >= 0 && write(fd, "\x16\x03\x01\x00\x40", 5) == 5;
        }));
        EXPECT_TRUE(eventually([&] { return disconnected() == ends + 1; }));
    }
    EXPECT_EQ(ends, g_sessionEnds.load());
    EXPECT_EQ(ends, g_sessionStarts.load());
    // Every slot was given back: a next client gets the lowest one again. The handler logs the
    // disconnect before it hands its slot back, so a client right after it may still get slot 1.
    std::string last;
    EXPECT_TRUE(eventually([&] {
        last = client({"session"}).out;
        return last.find("slot 0\n") != std::string::npos;
    })) << last;
}

TEST_F(ServerTest, StopEndsEveryClientSoonAfterItsGracePeriod)
{
    // The stop's 2 s grace, then waking and joining: a loaded machine may need seconds for that.
    // A stop that woke nobody would wait out the send to the peer that never reads (the I/O
    // period) or the login time-out, each three times the bound here, or for ever on the idle one.
    const auto stopBound = zt::test::scaled(std::chrono::seconds(9));
    ASSERT_EQ(0, tinydb_server_stop());
    setServerIoPeriodMs(3 * stopBound.count());
    params_.handshakeTimeout = static_cast<int>(3 * stopBound.count());
    ASSERT_EQ(0, tinydb_server_startup(&params_));
    zt::test::ChildProcess clients({"/usr/bin/python3", scriptPath(), port(), "stalls"});
    ASSERT_TRUE(clients.waitForOutput("ready")) << clients.output();
    zt::test::ChildProcess nonreader({"/usr/bin/python3", scriptPath(), port(), "nonreader"});
    ASSERT_TRUE(nonreader.waitForOutput("stalled")) << nonreader.output();
    ASSERT_TRUE(eventually([] { return takenSlots() == 4; }));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, tinydb_server_stop());
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(took, stopBound) << took.count() << " ms for the stop";
    EXPECT_EQ(0, takenSlots());
    EXPECT_EQ(3, g_sessionEnds.load());
    EXPECT_TRUE(clients.waitForOutput("done")) << clients.output();

    start();
    auto run = client({"session"});
    EXPECT_NE(std::string::npos, run.out.find("update 22 hello")) << run.out;
}

TEST(RandomKey, WritesSixteenBytesAtMostAndDiffers)
{
    unsigned char first[32];
    unsigned char second[32];
    std::memset(first, 0xAA, sizeof(first));
    std::memset(second, 0xAA, sizeof(second));
    tinydb_generate_random_key(first, 16);
    tinydb_generate_random_key(second, 16);
    EXPECT_NE(0, std::memcmp(first + 8, second + 8, 8)); // the random half
    EXPECT_EQ(0xAA, first[16]);

    unsigned char shortKey[6];
    std::memset(shortKey, 0xAA, sizeof(shortKey));
    tinydb_generate_random_key(shortKey, 4);
    EXPECT_EQ(0xAA, shortKey[4]);
    EXPECT_EQ(0xAA, shortKey[5]);
}

} // namespace
