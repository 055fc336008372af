// The RPC server in process: real clients of the database client library (and misbehaving
// Python peers) against createServer, with a recording worker behind the registry.
#include "tunnelsvc/src/rpc/rpc_service_fixture.h"
#include "tunnelsvc/src/rpc/rpc_server.h"
#include "tunnelsvc/src/rpc/vcc_rpc.h"

#include "tunnelsvc/src/logs/charge_stream.h"
#include "tunnelsvc/src/logs/logs.h"
#include "tunnelsvc/src/mgr/vpn_manager.h"

#include "ssl/test_pki.h"
#include "test_support.h"
#include "tinydb/tinydb_client.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_functions.h"
#include "tinydb/tinydb_global.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace vpncrpc;
using vpncrpc::test::RecordingWorker;
using Status = vpncmgr::IVpnClientCtrl::Status;
using Rows = std::vector<std::vector<std::string>>;
using Bytes = std::vector<uint8_t>;

namespace {

struct Reply {
    int status = -1;
    Rows rows;
};

// One user program's connection: login with a description, update datagrams registered.
class Client {
public:
    ~Client() { close(); }

    int open(int port, const char* user, const char* description)
    {
        int sysError = 0;
        const std::string portText = std::to_string(port);
        auto trust = [](const std::string&, const std::string&, const std::string&, uint16_t,
                        const std::string&) { return true; };
        if (int code = tinydb_open(&handle, "127.0.0.1", portText.c_str(), &sysError, trust, nullptr, 5); code != 0)
            return code;
        uint32_t rights = 0;
        int appId = 0;
        int major = -1;
        int minor = -1;
        int code = tinydb_authenticate(handle, user, "", &rights, nullptr, &appId, &major, &minor, description, 1);
        if (code == 0 && (appId != 10 || major != 0 || minor != 8))
            code = -1;
        return code;
    }

    void close()
    {
        if (handle != nullptr)
            tinydb_close(handle);
        handle = nullptr;
    }

    Reply query(const std::string& statement)
    {
        Reply reply;
        tinydb_query_result result;
        reply.status = tinydb_send_query(handle, statement.c_str(), &result);
        if (reply.status != 0)
            return reply;
        for (uint32_t row = 0; row < result.rowCount; ++row) {
            std::vector<std::string> cells;
            for (int column = 0; column < result.columnCount; ++column) {
                tinydb_column_desc desc{};
                tinydb_get_column_desc(&result, column, &desc);
                int length = 0;
                tinydb_read_result(&result, static_cast<int>(row), column, nullptr, &length);
                std::string bytes(static_cast<size_t>(length), '\0');
                tinydb_read_result(&result, static_cast<int>(row), column, bytes.data(), &length);
                if (desc.type == zanto::tinydb::TINYDB_INT) {
                    uint32_t value = 0;
                    memcpy(&value, bytes.data(), sizeof(value));
                    cells.push_back(std::to_string(value));
                } else {
                    cells.push_back(bytes.substr(0, bytes.find('\0')));
                }
            }
            reply.rows.push_back(cells);
        }
        tinydb_free_result(&result);
        return reply;
    }

    // The next update payload; none after timeoutMs. The library offers no descriptor to wait
    // on, so this polls in short steps.
    std::optional<Bytes> nextEvent(int timeoutMs = 3000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            uint8_t buffer[512];
            int length = sizeof(buffer);
            tinydb_getupdatedata(handle, buffer, &length);
            if (length > 0)
                return Bytes(buffer, buffer + length);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    void* handle = nullptr;
};

X509* loadCert(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return nullptr;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return cert;
}

// The test PKI's server certificate and its CA, as a chain.
struct TestChain {
    TestChain()
    {
        const auto& pki = zt::test::testPki();
        chain.push_back(loadCert(pki.serverCert));
        chain.push_back(loadCert(pki.caCert));
        pem = zt::test::runOrFail({"openssl", "x509", "-in", pki.serverCert}) +
              zt::test::runOrFail({"openssl", "x509", "-in", pki.caCert});
    }
    ~TestChain()
    {
        for (X509* cert : chain)
            X509_free(cert);
    }
    vpn::CertVector chain;
    std::string pem;
};

// The text of PEM rows from index first on; each row's number must be its text's length.
std::string joinPemRows(const Rows& rows, size_t first)
{
    std::string joined;
    for (size_t i = first; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], std::to_string(rows[i][1].size()));
        joined += rows[i][1];
    }
    return joined;
}

class RpcServerTest : public vpncrpc::test::RpcServiceFixture {
protected:
    void TearDown() override
    {
        clients.clear();
        RpcServiceFixture::TearDown();
        RpcServer::setHandshakeTimeoutMs(RpcServer::kHandshakeTimeoutMs);
    }

    // A new server on another free port (a running one is stopped first).
    void start() { startServerOnFreshPort(); }

    Client& connect(const char* user = "alice", const char* description = "ownerEligible")
    {
        clients.push_back(std::make_unique<Client>());
        EXPECT_EQ(clients.back()->open(port, user, description), 0);
        // An answered statement shows that the session (and its controller) has started.
        EXPECT_EQ(clients.back()->query("select keepalive()").status, 0);
        return *clients.back();
    }

    std::string debugLog() { return zt::test::readFile(logDir->path() + "/logs/debug.log"); }

    std::vector<std::unique_ptr<Client>> clients;
};

// Once: the fixture started a server already, and the restart here must not add them again.
TEST_F(RpcServerTest, RegistersTheTwelveFunctionsWithTheirDescriptionsOnce)
{
    start();
    Client& client = connect();
    const Reply reply = client.query("select funclist()");
    ASSERT_EQ(reply.status, 0);
    const Rows expected = {
        {"notifyVCC", "<data> <bcast>", ""},
        {"reloadConfig", "", ""},
        {"getServerCertificate", "<vpn ID>", ""},
        {"acceptCertificate", "<vpn ID> <CA_ALLOW(1) | CA_DENY(0)>", ""},
        {"connect", "<server> <port in network order> <username> <password>", ""},
        {"disconnect", "<vpn ID>", ""},
        {"getStatus", "", ""},
        {"detectRemoteCertificate", "<server> <port>", ""},
        {"getDetectedRemoteCertificate", "", ""},
        {"getVersion", "", ""},
        {"getTotpVerifyUrl", "", ""},
        {"keepalive", "", ""},
    };
    ASSERT_EQ(reply.rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& row = reply.rows[i];
        ASSERT_GE(row.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 3), expected[i]);
    }
}

// Each statement: the answer's status and rows, and what the worker heard.
TEST_F(RpcServerTest, StatementsAnswerTheControllersCodes)
{
    struct Case {
        const char* statement;
        int status;
        Rows rows;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        // argument counts
        {"select getStatus(1)", 302, {}, {}},
        {"select reloadConfig(1)", 302, {}, {}},
        {"select connect(\"gw\", \"joe\", \"pw\")", 302, {}, {}},
        {"select disconnect(5)", 302, {}, {}},
        {"select acceptCertificate(5)", 302, {}, {}},
        {"select getServerCertificate()", 302, {}, {}},
        {"select detectRemoteCertificate(gw)", 302, {}, {}},
        {"select notifyVCC(\"x\")", 302, {}, {}},
        {"select getVersion(1)", 302, {}, {}},
        {"select getTotpVerifyUrl(1)", 302, {}, {}},
        {"select getDetectedRemoteCertificate(1)", 302, {}, {}},
        // numbers that do not scan
        {"select connect(\"gw\", \"joe\", \"pw\", x)", 302, {}, {}},
        {"select disconnect(abc, 0)", 302, {}, {}},
        {"select disconnect(5, \"\")", 302, {}, {}},
        {"select acceptCertificate(-1, 1)", 302, {}, {}},
        {"select acceptCertificate(5, yes)", 302, {}, {}},
        {"select getServerCertificate(99999999999)", 302, {}, {}},
        {"select notifyVCC(\"x\", y)", 302, {}, {}},
        // ports outside 1..65535
        {"select detectRemoteCertificate(gw, 0)", 302, {}, {}},
        {"select detectRemoteCertificate(gw, 65536)", 302, {}, {}},
        {"select detectRemoteCertificate(gw, -4090)", 302, {}, {}},
        // calls that reach the worker
        {"select reloadConfig()", 0, {{"0", "0"}}, {"reloadConfig"}},
        {"select connect(\"gw:4090\", \"joe\", \"p\\\"w\\\\\", 1)", 0, {{"0", "1"}}, {"connect gw:4090 joe p\"w\\ 1 eligible=1"}},
        {"select disconnect(1, 0)", 0, {{"0", "0"}}, {"disconnect 1 0"}},
        {"select disconnect(7, 1)", 0, {{"0", "0"}}, {"disconnect 7 1"}},
        {"select acceptCertificate(1, 1)", 0, {{"0", "0"}}, {"acceptCertificate 1 1 alice"}},
        {"select acceptCertificate(1, 0)", 0, {{"0", "0"}}, {"acceptCertificate 1 0 alice"}},
        {"select detectRemoteCertificate(gw, 4090)", 0, {{"0", "0"}}, {"detectRemoteCertificate gw 4090"}},
        {"select detectRemoteCertificate(\"10.1.2.3\", 65535)", 0, {{"0", "0"}},
         {"detectRemoteCertificate 10.1.2.3 65535"}},
        {"select getServerCertificate(1)", 0, {{"0", ""}}, {"getServerCertificate 1 alice"}},
        {"select getVersion()", 0, {{"0", "adapter 2.1"}, {"0", "9.9.9 (build 7)"}}, {"getVersion"}},
        {"select getTotpVerifyUrl()", 0, {{"0", "https://gw.example/otp?id=1"}}, {"getTotpVerifyUrl"}},
        {"select getDetectedRemoteCertificate()", 0, {{"0", ""}, {"0", ""}, {"0", ""}},
         {"getDetectedRemoteCertificate"}},
        {"select keepalive()", 0, {}, {}},
        {"select keepalive(1, \"two\", 3)", 0, {}, {}},
        // not a function of the service, or no statement at all
        {"select getStatusX()", 301, {}, {}},
        {"select getStatus(", 400, {}, {}},
        {"drop everything", 400, {}, {}},
    };
    Client& client = connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        worker.clearCalls();
        const Reply reply = client.query(c.statement);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.rows, c.rows);
        EXPECT_EQ(worker.calls(), c.calls);
    }
}

TEST_F(RpcServerTest, RefusalsCarryTheWorkersCode)
{
    Client& client = connect();
    worker.setCode("connect", 1);
    worker.setCode("disconnect", 1);
    worker.setCode("getServerCertificate", 1);
    worker.setCode("reloadConfig", 1);
    // a refused connect took no identifier: its cell is 0
    EXPECT_EQ(client.query("select connect(\"gw\", \"joe\", \"pw\", 0)").rows, (Rows{{"1", "0"}}));
    EXPECT_EQ(client.query("select disconnect(3, 0)").rows, (Rows{{"1", "0"}}));
    EXPECT_EQ(client.query("select getServerCertificate(3)").rows, (Rows{{"1", ""}}));
    EXPECT_EQ(client.query("select reloadConfig()").rows, (Rows{{"1", "0"}}));
}

TEST_F(RpcServerTest, GetStatusAnswersElevenRowsOfTheCallersView)
{
    Status status;
    memset(&status, 0, sizeof(status));
    status.vpnId = 7;
    status.status = Status::ES_Ssl;
    status.persistent = true;
    status.errorCode = 2;
    strcpy(status.server, "gw.example");
    status.port = htons(4090);
    strcpy(status.user, "joe");
    status.safeLan = true;
    status.connectedSince = 0x01020304;
    status.totpRequired = true;
    worker.setStatus(status);

    Client& owner = connect("alice");
    Client& other = connect("alice");
    Client& stranger = connect("bob");
    ASSERT_EQ(owner.query("select connect(\"gw.example\", \"joe\", \"pw\", 0)").rows, (Rows{{"0", "1"}}));

    auto rows = [](const char* status, const char* owner, const char* sameUser) {
        return Rows{{"0", "gw.example"}, {"7", "joe"}, {status, ""}, {"2", ""},    {"4090", ""},       {owner, ""},
                    {"1", ""},           {sameUser, ""}, {"1", ""}, {"16909060", ""}, {"1", ""}};
    };
    EXPECT_EQ(owner.query("select getStatus()").rows, rows("2", "1", "1"));
    EXPECT_EQ(other.query("select getStatus()").rows, rows("1", "0", "1"));
    EXPECT_EQ(stranger.query("select getStatus()").rows, rows("1", "0", "0"));
}

TEST_F(RpcServerTest, CertificateRowsAreThePemTextOfTheChain)
{
    TestChain chain;
    worker.setServerChain(&chain.chain);
    Client& client = connect();
    Reply reply = client.query("select getServerCertificate(4)");
    ASSERT_EQ(reply.status, 0);
    ASSERT_GT(reply.rows.size(), 2u);
    EXPECT_EQ(reply.rows[0], (std::vector<std::string>{"0", ""}));
    EXPECT_EQ(joinPemRows(reply.rows, 1), chain.pem);

    // A detection answers its chain only once it is loaded (state 1).
    worker.setDetection(0, 0, &chain.chain);
    EXPECT_EQ(client.query("select getDetectedRemoteCertificate()").rows, (Rows{{"0", ""}, {"0", ""}, {"0", ""}}));
    worker.setDetection(2, 145, nullptr);
    EXPECT_EQ(client.query("select getDetectedRemoteCertificate()").rows, (Rows{{"0", ""}, {"2", ""}, {"145", ""}}));
    worker.setDetection(1, 0, &chain.chain);
    reply = client.query("select getDetectedRemoteCertificate()");
    ASSERT_GT(reply.rows.size(), 3u);
    EXPECT_EQ(Rows(reply.rows.begin(), reply.rows.begin() + 3), (Rows{{"0", ""}, {"1", ""}, {"0", ""}}));
    EXPECT_EQ(joinPemRows(reply.rows, 3), chain.pem);
}

// Only the description "ownerEligible" makes a controller that may own a connection.
TEST_F(RpcServerTest, OwnerEligibleOnlyByTheExactDescription)
{
    const struct {
        const char* description;
        const char* eligible;
    } cases[] = {{"ownerEligible", "1"}, {"", "0"}, {"OwnerEligible", "0"}, {"ownerEligible2", "0"}, {"owner", "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        Client& client = connect("alice", c.description);
        worker.clearCalls();
        client.query("select connect(\"gw\", \"joe\", \"pw\", 0)");
        EXPECT_EQ(worker.calls(), (std::vector<std::string>{std::string("connect gw joe pw 0 eligible=") + c.eligible}));
    }
}

TEST_F(RpcServerTest, SessionsRegisterAndRemoveTheirControllers)
{
    Client& first = connect("alice");
    Client& second = connect("alice");
    connect("bob");
    EXPECT_EQ(controllersOf("alice"), 2u);
    EXPECT_EQ(controllersOf("bob"), 1u);
    ASSERT_EQ(first.query("select connect(\"gw\", \"joe\", \"pw\", 0)").rows, (Rows{{"0", "1"}}));

    // The owner leaves: the other eligible controller of alice takes the connection over.
    worker.clearCalls();
    first.close();
    ASSERT_TRUE(worker.waitForCall("controllerLeft"));
    EXPECT_EQ(worker.calls(), (std::vector<std::string>{"getOwner", "changeOwner alice 1", "controllerLeft alice"}));
    EXPECT_EQ(controllersOf("alice"), 1u);

    // The last one leaves: bob cannot inherit it, so the connection ends.
    worker.clearCalls();
    second.close();
    ASSERT_TRUE(worker.waitForCall("controllerLeft"));
    EXPECT_EQ(worker.calls(), (std::vector<std::string>{"getOwner", "disconnect 1 0", "changeOwner none 1",
                                                        "controllerLeft alice"}));
    EXPECT_EQ(controllersOf("alice"), 0u);
    EXPECT_EQ(controllersOf("bob"), 1u);
}

// A controller that keeps the caller (CallerScope) each notification reached it for.
class NotedController : public vpncmgr::VpnClientCtrl {
public:
    NotedController(vpncmgr::VpnClientWorker* worker, const std::string& user)
        : VpnClientCtrl(worker, user, nullptr, false, 0)
    {
    }
    void statusChanged(const Status*) override {}
    void notification(const char* text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        notes.push_back(std::string(text) + " " + std::to_string(vpncmgr::CallerScope::current()));
    }
    std::vector<std::string> heard()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return notes;
    }

private:
    std::mutex mutex;
    std::vector<std::string> notes;
};

// Each function a program may call, and its session's start and end, runs for the uid that
// owns the program's socket (root's here: the clients are this process), never as the service
// itself: every line it makes the service write counts against that uid's bound.
TEST_F(RpcServerTest, EveryFunctionAndBothSessionHooksRunForThePeersUid)
{
    const auto charges = zt::test::ChargeStream::attachTo(*vpncmgr::fl_debug);
    ASSERT_TRUE(charges);
    const std::string root = " 0";
    Client& client = connect("alice");
    EXPECT_EQ(charges->callersOf("New VCC created with new user alice."), (std::vector<int64_t>{0}))
        << charges->dump();

    NotedController listener(&worker, "alice");
    manager.insertVcc("alice", &listener);
    struct Case {
        const char* statement;
        std::vector<std::string> charged; // the worker's calls with their callers
    };
    const Case cases[] = {
        {"select reloadConfig()", {"reloadConfig" + root}},
        {"select getServerCertificate(1)", {"getServerCertificate" + root}},
        {"select acceptCertificate(1, 1)", {"acceptCertificate" + root}},
        {"select connect(\"gw\", \"joe\", \"pw\", 0)", {"connect" + root}},
        {"select disconnect(1, 0)", {"disconnect" + root}},
        {"select getStatus()", {"getStatus" + root}},
        {"select detectRemoteCertificate(gw, 4090)", {"detectRemoteCertificate" + root}},
        {"select getDetectedRemoteCertificate()", {"getDetectedRemoteCertificate" + root}},
        {"select getVersion()", {"getVersion" + root}},
        {"select getTotpVerifyUrl()", {"getTotpVerifyUrl" + root}},
        // Heard by the listener below; keepalive reaches nothing, through the same entry.
        {"select notifyVCC(\"hello\", 0)", {}},
        {"select keepalive()", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        worker.clearCalls();
        EXPECT_EQ(client.query(c.statement).status, 0);
        EXPECT_EQ(worker.charges(), c.charged);
    }
    EXPECT_EQ(listener.heard(), (std::vector<std::string>{"hello" + root}));

    worker.clearCalls();
    client.close();
    ASSERT_TRUE(worker.waitForCall("controllerLeft"));
    // The owner leaves: its connection ends (no eligible controller of alice is left).
    EXPECT_EQ(worker.charges(), (std::vector<std::string>{"getOwner" + root, "disconnect" + root,
                                                          "changeOwner" + root, "controllerLeft" + root}));
    EXPECT_EQ(charges->callersOf("VCC for user alice is removing."), (std::vector<int64_t>{0})) << charges->dump();
    manager.removeVcc(&listener);
}

// A program of another local user, the Python peer run as uid 65534 (nobody).
class PeerAsNobody {
public:
    static constexpr uid_t kUid = 65534;

    explicit PeerAsNobody(int port)
        : process({"setpriv", "--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kUid), "--clear-groups",
                   "/usr/bin/python3", zt::test::sourceDir() + "/vpn/tunnelsvc/src/rpc/rpc_user_peer.py",
                   std::to_string(port), userName()})
    {
    }
    ~PeerAsNobody() { process.stop(); }

    static std::string userName()
    {
        const passwd* entry = getpwuid(kUid);
        return entry != nullptr ? entry->pw_name : "nobody";
    }
    // Logged in, and its registration taken: an update reached it (asked again, it still is).
    bool ready(int timeoutMs) { return process.waitForOutput("ready", timeoutMs, 0); }
    void command(const std::string& line) { process.send(line + "\n"); }
    bool heard(const std::string& text) { return process.waitForOutput("event 253 " + text, 5000); }
    bool heardStatus(int timeoutMs) { return process.waitForOutput("event 254", timeoutMs); }
    const std::string& output() const { return process.output(); }

private:
    zt::test::ChildProcess process;
};

// A registration is taken a moment after the server reads it (its sender proven first), and on a
// loaded machine one can still be on its way through loopback at a send. Status updates go out
// until every program has heard one; the clients' copies are read away, the peers' lines are
// passed over by later waits.
bool everyoneHearsUpdates(vpncmgr::VpnManager& manager, const std::vector<Client*>& clients,
                          const std::vector<PeerAsNobody*>& peers)
{
    std::vector<bool> heard(clients.size() + peers.size(), false);
    for (int round = 0; round < 50 && std::find(heard.begin(), heard.end(), false) != heard.end(); ++round) {
        manager.notify();
        for (size_t i = 0; i < clients.size(); ++i)
            heard[i] = heard[i] || clients[i]->nextEvent(200).has_value();
        for (size_t i = 0; i < peers.size(); ++i)
            heard[clients.size() + i] = heard[clients.size() + i] || peers[i]->heardStatus(200);
    }
    for (Client* client : clients)
        while (client->nextEvent(300)) {
        }
    return std::find(heard.begin(), heard.end(), false) == heard.end();
}

// The 459-byte status message built by hand from the record's layout.
TEST_F(RpcServerTest, StatusEventIsTheGoldenMessage)
{
    Status status;
    memset(&status, 0, sizeof(status));
    status.vpnId = 1;
    status.status = Status::ES_Connected;
    status.port = htons(4090);
    strcpy(status.server, "gw");
    strcpy(status.user, "joe");
    status.connectedSince = 256;
    status.safeLan = true;
    status.errorCode = 0x0A0B0C0D;
    worker.setStatus(status);
    Client& client = connect("alice");
    Client& owner = connect("alice");
    ASSERT_EQ(owner.query("select connect(\"gw\", \"joe\", \"pw\", 1)").rows, (Rows{{"0", "1"}}));

    Bytes expected(459, 0);
    expected[0] = 254;
    expected[1] = 0x01;
    expected[2] = 0xC8; // 456
    uint8_t* record = expected.data() + 3;
    record[3] = 1;                                                       // vpnId
    record[7] = 3;                                                       // status
    record[12] = 0x0A, record[13] = 0x0B, record[14] = 0x0C, record[15] = 0x0D; // errorCode
    record[16] = 0x0F, record[17] = 0xFA;                                // port slot
    record[24] = 1;                                                      // sameUserAsOwner
    record[28] = 1;                                                      // safeLan
    record[34] = 1;                                                      // connectedSince 256
    memcpy(record + 40, "gw", 2);
    memcpy(record + 296, "joe", 3);
    ASSERT_TRUE(everyoneHearsUpdates(manager, {&client, &owner}, {}));
    manager.notify();
    EXPECT_EQ(client.nextEvent(), expected);
    // The owner's own view differs only in its owner flag.
    expected[3 + 20] = 1;
    EXPECT_EQ(owner.nextEvent(), expected);
}

// Notifications reach the other controllers of the sender's user (every user's with broadcast);
// 503 characters fit one 507-byte message, 504 are not sent and are logged.
TEST_F(RpcServerTest, NotificationsUpToTheMessageLimit)
{
    Client& sender = connect("alice");
    Client& sibling = connect("alice");
    Client& stranger = connect("bob");
    ASSERT_TRUE(everyoneHearsUpdates(manager, {&sender, &sibling, &stranger}, {}));

    const std::string longest(503, 'n');
    EXPECT_EQ(sender.query("select notifyVCC(\"" + longest + "\", 0)").rows, (Rows{{"0", "0"}}));
    Bytes expected(3 + longest.size() + 1, 'n');
    expected[0] = 253;
    expected[1] = 0x01;
    expected[2] = 0xF8; // 504: the text and its NUL
    expected.back() = 0;
    EXPECT_EQ(sibling.nextEvent(), expected);
    EXPECT_EQ(expected.size(), 507u);

    EXPECT_EQ(sender.query("select notifyVCC(\"" + std::string(504, 'm') + "\", 1)").rows, (Rows{{"0", "0"}}));
    EXPECT_NE(debugLog().find("TinyDB RPC Client Failed to send event (notification)."), std::string::npos);

    EXPECT_EQ(sender.query("select notifyVCC(\"to all\", 1)").rows, (Rows{{"0", "0"}}));
    const Bytes toAll = {253, 0, 7, 't', 'o', ' ', 'a', 'l', 'l', 0};
    EXPECT_EQ(sibling.nextEvent(), toAll); // the 504-character text came before it: it was not sent
    EXPECT_EQ(stranger.nextEvent(), toAll);
    EXPECT_FALSE(sender.nextEvent(200)) << "the sender hears its own notifications";
    EXPECT_FALSE(stranger.nextEvent(200)) << "bob heard alice's non-broadcast notification";
}

// A notification reaches only the programs of the sender's local user, whatever names the
// programs logged in under; root's reach every program.
TEST_F(RpcServerTest, NotificationsStayWithTheSendersLocalUser)
{
    Client& root = connect("alice");
    Client& rootAsNobody = connect(PeerAsNobody::userName().c_str()); // root may use any name
    PeerAsNobody nobody(port);
    PeerAsNobody nobodyToo(port);
    // Statuses go out until both peers heard one (no worker here sends what a taking owes).
    ASSERT_TRUE(zt::test::eventually([&] {
        manager.notify();
        return nobody.ready(200) && nobodyToo.ready(200);
    })) << nobody.output() << nobodyToo.output();
    ASSERT_TRUE(everyoneHearsUpdates(manager, {&root, &rootAsNobody}, {&nobody, &nobodyToo}))
        << nobody.output() << nobodyToo.output();

    // Each peer's notification is heard by the other peer; once it is, anything sent to root's
    // clients in the same fan-out has arrived too.
    nobody.command("notify to-all 1");
    ASSERT_TRUE(nobodyToo.heard("to-all")) << nobodyToo.output() << "\nsender: " << nobody.output();
    nobodyToo.command("notify to-my-user 0");
    ASSERT_TRUE(nobody.heard("to-my-user")) << nobody.output();
    EXPECT_FALSE(root.nextEvent(200)) << "root heard nobody's broadcast";
    EXPECT_FALSE(rootAsNobody.nextEvent(200)) << "root's program under nobody's name heard nobody";

    EXPECT_EQ(root.query("select notifyVCC(\"from-root\", 1)").rows, (Rows{{"0", "0"}}));
    EXPECT_TRUE(nobody.heard("from-root")) << nobody.output();
    EXPECT_TRUE(nobodyToo.heard("from-root")) << nobodyToo.output();
    const Bytes fromRoot = {253, 0, 10, 'f', 'r', 'o', 'm', '-', 'r', 'o', 'o', 't', 0};
    EXPECT_EQ(rootAsNobody.nextEvent(), fromRoot);
}

// A program whose registration is taken is owed the current status: the server marks its
// controller and wakes the worker on behalf of the program's uid (root's: the clients are this
// process), and the worker's owed pass (called here as the worker's thread calls it, outside any
// caller) sends that program alone its own view once, charged to its uid.
TEST_F(RpcServerTest, ATakenRegistrationOwesThatProgramAloneItsStatus)
{
    Status status;
    memset(&status, 0, sizeof(status));
    status.vpnId = 1;
    status.status = Status::ES_Ssl;
    worker.setStatus(status);
    Client& first = connect("alice");
    ASSERT_TRUE(worker.waitForOwed(1)) << "no status owed at the first program's registration";
    ASSERT_EQ(first.query("select connect(\"gw\", \"joe\", \"pw\", 0)").rows, (Rows{{"0", "1"}}));
    // A fan-out pays what it owed the first program.
    manager.notify();
    ASSERT_TRUE(first.nextEvent().has_value());

    Client& second = connect("alice");
    ASSERT_TRUE(worker.waitForOwed(2)) << "no status owed at the second program's registration";
    EXPECT_EQ(worker.owedCallers(), (std::vector<int64_t>{0, 0}));
    worker.clearCalls();
    manager.notifyOwed();
    EXPECT_EQ(worker.charges(), std::vector<std::string>{"getStatus 0"});
    const std::optional<Bytes> heard = second.nextEvent();
    ASSERT_TRUE(heard.has_value());
    ASSERT_EQ(heard->size(), 459u);
    EXPECT_EQ((*heard)[0], 254); // a status message
    EXPECT_EQ(int{(*heard)[3 + 7]}, int{Status::ES_Connecting}); // "checking certificate" is the owner's
    EXPECT_EQ(int{(*heard)[3 + 20]}, 0);                          // not the owner
    EXPECT_FALSE(first.nextEvent(300).has_value());

    worker.clearCalls();
    manager.notifyOwed();
    EXPECT_EQ(worker.charges(), std::vector<std::string>{});
    EXPECT_FALSE(second.nextEvent(300).has_value());
}

TEST_F(RpcServerTest, RestartStopsTheRunningServerFirst)
{
    connect("alice");
    EXPECT_EQ(controllersOf("alice"), 1u);
    start();
    EXPECT_TRUE(server->isRunning());
    // The old sessions ended with the old server.
    EXPECT_EQ(controllersOf("alice"), 0u);
    Client& client = connect("alice");
    EXPECT_EQ(client.query("select reloadConfig()").status, 0);
}

TEST_F(RpcServerTest, PortInUseFailsTheStartWithAnErrorLine)
{
    zt::test::BoundLoopbackSocket taken;
    RpcServer::destroyServer();
    EXPECT_EQ(RpcServer::createServer(&manager, logs, htons(static_cast<uint16_t>(taken.port())), 10,
                                      base.path().c_str(), true),
              nullptr);
    EXPECT_NE(zt::test::readFile(logDir->path() + "/logs/error.log").find("RpcServer: TinyDB Server error: 101"),
              std::string::npos);
}

// Misbehaving peers get clear answers, and a normal client is served again within the
// handshake time-out even after 40 idle connections took every slot.
class RpcServerPeerTest : public RpcServerTest {
protected:
    static constexpr int kShortHandshakeMs = 1500;

    // The short handshake time-out and room for a loaded machine.
    static int handshakeTimeOutAndRoomMs()
    {
        const auto room = zt::test::scaled(std::chrono::milliseconds(3000));
        return kShortHandshakeMs + static_cast<int>(room.count());
    }

    void SetUp() override
    {
        RpcServer::setHandshakeTimeoutMs(kShortHandshakeMs);
        RpcServerTest::SetUp();
    }

    std::vector<std::string> peerArgv(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         zt::test::sourceDir() + "/vpn/tunnelsvc/src/rpc/rpc_misbehaving_peer.py",
                                         std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// Each peer case runs at once beside the others; each ends with its own facts.
TEST_F(RpcServerPeerTest, BadPeersAreRefusedAndTheServerGoesOn)
{
    Client& client = connect("alice");
    const struct {
        const char* name;
        std::string facts;
    } cases[] = {
        {"garbage", "closed\ndone"},
        {"bad-command", "answer 02\nclosed\ndone"},
        {"bad-request", "login 0100 01 01\nclosed\ndone"},
    };
    std::vector<std::unique_ptr<zt::test::ChildProcess>> peers;
    for (const auto& c : cases)
        peers.push_back(std::make_unique<zt::test::ChildProcess>(peerArgv({c.name})));
    zt::test::ChildProcess stall(peerArgv({"stall"}));
    for (size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(peers[i]->waitForOutput("done", 10000));
        std::string facts = peers[i]->output();
        while (!facts.empty() && facts.back() == '\n')
            facts.pop_back();
        EXPECT_EQ(facts, cases[i].facts);
    }
    ASSERT_TRUE(stall.waitForOutput("done")) << stall.output();
    ASSERT_EQ(stall.output().rfind("closed ", 0), 0u) << stall.output();
    const int waited = std::stoi(stall.output().substr(7));
    EXPECT_GE(waited, kShortHandshakeMs - 200);
    EXPECT_LT(waited, handshakeTimeOutAndRoomMs());
    // The same server, and the logged-in client, still answer.
    EXPECT_EQ(client.query("select reloadConfig()").rows, (Rows{{"0", "0"}}));
    Client& later = connect("bob");
    EXPECT_EQ(later.query("select reloadConfig()").rows, (Rows{{"0", "0"}}));
}

TEST_F(RpcServerPeerTest, ServesAgainWithinTheHandshakeTimeoutAfterIdleConnections)
{
    zt::test::ChildProcess idle(peerArgv({"idle", "40"}));
    ASSERT_TRUE(idle.waitForOutput("open 40"));
    const auto start = std::chrono::steady_clock::now();
    // Every slot is held until the idle connections time out; retry until one is free.
    int code = -1;
    const auto bound = std::chrono::milliseconds(handshakeTimeOutAndRoomMs());
    while (std::chrono::steady_clock::now() - start < bound) {
        Client probe;
        code = probe.open(port, "alice", "ownerEligible");
        if (code == 0) {
            EXPECT_EQ(probe.query("select reloadConfig()").rows, (Rows{{"0", "0"}}));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(code, 0);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took, bound) << took.count() << " ms";
}

// Starts that register at once on a database without the functions, while calls walk the
// function list: each function is registered once, and every look at the list holds the
// function lock (ThreadSanitizer reports one that does not).
TEST(RpcServerRegistration, ConcurrentRegistrationsAddEachFunctionOnce)
{
    constexpr int kRounds = 20;
    constexpr int kRegistrars = 3;
    RpcServer* server = zanto::utils::SingletonFactory<RpcServer, zanto::utils::NoDestroy>::getInstance();
    for (int round = 0; round < kRounds; ++round) {
        tinydb_init("registration test", nullptr); // a fresh database, freeing the one before
        std::latch go(kRegistrars + 1);
        std::atomic<bool> registering{true};
        std::vector<std::thread> threads;
        for (int i = 0; i < kRegistrars; ++i) {
            threads.emplace_back([&] {
                go.arrive_and_wait();
                server->tinydbRegisterFunctions();
            });
        }
        std::thread caller([&] {
            go.arrive_and_wait();
            do {
                tinydb_result* result = nullptr;
                EXPECT_EQ(tinydb_call_function("noSuchFunction", 0, nullptr, nullptr, &result),
                          zanto::tinydb::TINYDB_ERR_FUNC_NOT_FOUND);
            } while (registering.load());
        });
        for (std::thread& thread : threads)
            thread.join();
        registering = false;
        caller.join();

        const std::list<TinydbFunction>& registered = tinydb_get_database()->functions();
        std::set<std::string> names;
        for (const TinydbFunction& function : registered)
            names.insert(function.name);
        EXPECT_EQ(names.size(), 12u) << "round " << round;
        EXPECT_EQ(registered.size(), names.size()) << "registered more than once, round " << round;
        if (HasFailure())
            break;
    }
    tinydb_free_database();
}

TEST(RpcServerDefaults, HandshakeTimeoutIsTenSeconds)
{
    EXPECT_EQ(RpcServer::kHandshakeTimeoutMs, 10000);
    EXPECT_EQ(RpcServer::kServicePort, 43434);
}

} // namespace
