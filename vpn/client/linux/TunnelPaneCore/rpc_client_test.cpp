// The user programs' RPC client and control bridge against the real RPC server and database
// client library, on a free loopback port, with a recording worker behind the registry.
#include "client/linux/TunnelPaneCore/main_thread_queue.h"
#include "client/linux/TunnelPaneCore/rpc_client.h"
#include "client/linux/TunnelPaneCore/vpn_client_control.h"

#include "tunnelsvc/src/rpc/rpc_server.h"
#include "tunnelsvc/src/rpc/rpc_service_fixture.h"
#include "tunnelsvc/src/logs/logs.h"
#include "tunnelsvc/src/mgr/vpn_manager.h"

#include "ssl/test_pki.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <optional>

using vpncrpc::RpcServer;
using vpncrpc::test::RecordingWorker;
using Status = vpncmgr::IVpnClientCtrl::Status;

namespace {

// Keeps a copy of each delivered status, in delivery order. Tests clear the vector between phases
// so that later waits see only new statuses.
class RecordingOwner : public VpnStatusOwner {
public:
    void processVpnStatus(std::unique_ptr<VpnStatus> status) override { statuses.push_back(*status); }
    std::vector<VpnStatus> statuses;
};

// Measures whole milliseconds on the steady clock, so the timing bounds are unaffected by
// wall-clock changes.
std::chrono::milliseconds msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The name the service accepts for this process: the owner of its connection.
std::string myUserName()
{
    // The output of `id -un` ends in a newline; the name is the text before the first newline.
    const std::string name = zt::test::runOrFail({"id", "-un"});
    return name.substr(0, name.find('\n'));
}

// Returns null when the file cannot be opened; otherwise returns what PEM_read_X509 gives. The
// caller frees a non-null result with X509_free.
X509* loadCert(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return nullptr;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return cert;
}

// The bridge opens the program's own log pair, which is process-wide: with the service in the
// same process the two pairs replace each other's logs under the server's threads, a race a
// real program never has. Under ThreadSanitizer the bridge tests are left out; the client's own
// tests (one log pair) run.
#if defined(__SANITIZE_THREAD__)
#define SKIP_BRIDGE_UNDER_TSAN() GTEST_SKIP() << "the bridge's log pair and the service's share the process-wide logs"
#else
// Without ThreadSanitizer the macro is an empty statement, so each bridge test runs in full.
#define SKIP_BRIDGE_UNDER_TSAN() (void)0
#endif

// Adds the bridge wrapper, a recording owner and a headless main-thread queue to the service
// fixture, whose worker, port and logs the tests use.
class RpcClientTest : public vpncrpc::test::RpcServiceFixture {
protected:
    // The bridge opens its program's log pair in this process: the service side writes none.
    RpcClientTest() : RpcServiceFixture(false) {}

    void TearDown() override
    {
        // The bridge is released before the base fixture stops the service, so it never outlives
        // the server it talks to.
        wrapper.reset();
        RpcServiceFixture::TearDown();
    }

    VpnClientControl_Wrapper& open()
    {
        // The bridge holds raw pointers to the fixture's owner and queue. Statuses reach the owner
        // only when the test runs the queue. The port is passed here in host order, whereas
        // RpcClient below is given htons(port).
        wrapper = std::make_unique<VpnClientControl_Wrapper>(&owner, &queue, static_cast<uint16_t>(port));
        return *wrapper;
    }

    // Runs the main-thread queue until the owner has seen a status matching the predicate.
    bool awaitStatus(const std::function<bool(const VpnStatus&)>& wanted, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Statuses delivered before the call count at once, without running the queue.
            if (std::any_of(owner.statuses.begin(), owner.statuses.end(), wanted)) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // Runs main-thread tasks for the time left: with a 5 s limit and 1.2 s gone, that is
            // 3800 ms. The statuses are then checked again.
            queue.runFor(left);
        }
    }

    RecordingOwner owner;
    tunnelpane::HeadlessMainThreadQueue queue;
    std::unique_ptr<VpnClientControl_Wrapper> wrapper;
};


TEST_F(RpcClientTest, TextsWithQuotesAndBackslashesArriveUnchangedAndLongStatementsStayHome)
{
    SKIP_BRIDGE_UNDER_TSAN();
    VpnClientControl_Wrapper& control = open();
    uint32_t vpnId = 0;
    // Clearing first makes calls.back() the connect, not a call made while the bridge started.
    worker.clearCalls();
    EXPECT_EQ(control.connect(&vpnId, "vpn\"x\\y.example.test", "u\"s\\er", "p\"w\\\\d", 1), 0);
    const std::vector<std::string> calls = worker.calls();
    ASSERT_FALSE(calls.empty());
    // rfind(..., 0) == 0 is a prefix test: the recorded line must begin with the four arguments,
    // unchanged and separated by spaces.
    EXPECT_EQ(calls.back().rfind("connect vpn\"x\\y.example.test u\"s\\er p\"w\\\\d 1", 0), 0u) << calls.back();

    // 1023 characters or more are never sent.
    worker.clearCalls();
    const std::string longPassword(1000, 'p');
    // The 1000-character password plus the other fields exceeds that bound, so connect returns 1
    // and the worker records no call.
    EXPECT_EQ(control.connect(&vpnId, "vpn.example.test", "user", longPassword, 0), 1);
    EXPECT_TRUE(worker.calls().empty());
}

TEST_F(RpcClientTest, StatusAnswerAndCertificateChain)
{
    SKIP_BRIDGE_UNDER_TSAN();
    // Value-initialised, so unset fields are zero and the text arrays are empty before strcpy.
    Status record{};
    record.vpnId = 7;
    record.status = Status::ES_Connected;
    record.errorCode = 0;
    std::strcpy(record.server, "vpn.example.test");
    std::strcpy(record.user, "alice");
    // The port is stored in network order, and the check below expects the same value back
    // unconverted.
    record.port = htons(4443);
    record.persistent = true;
    record.connectedSince = 1700000000;
    worker.setStatus(record);

    VpnClientControl_Wrapper& control = open();
    const std::unique_ptr<VpnStatus> status = control.getVpnStatus();
    EXPECT_EQ(status->vpnId, 7u);
    // ES_Connected reaches the owner as engine status 3.
    EXPECT_EQ(status->engineStatus, 3u);
    EXPECT_STREQ(status->server, "vpn.example.test");
    EXPECT_STREQ(status->userName, "alice");
    EXPECT_EQ(status->port, htons(4443));
    EXPECT_TRUE(status->persistent);
    EXPECT_EQ(status->connectTime, 1700000000);

    const auto& pki = zt::test::testPki();
    // The chain is the leaf followed by two CA certificates. These pointers are owned here and
    // freed only after getX509 and getFingerprint have used the chain.
    vpn::CertVector chain{loadCert(pki.serverCert), loadCert(pki.caCert), loadCert(pki.otherCaCert)};
    worker.setServerChain(&chain);
    std::vector<CertHolder*> holders;
    // Each holder's bytes are compared, in chain order, with the DER encoding that openssl itself
    // produces from the same file.
    ASSERT_EQ(control.getX509(7, holders), 0);
    ASSERT_EQ(holders.size(), 3u);
    const std::string files[] = {pki.serverCert, pki.caCert, pki.otherCaCert};
    for (size_t i = 0; i < 3; ++i) {
        unsigned char* der = nullptr;
        uint32_t length = 0;
        holders[i]->get(&der, &length);
        const std::string expected = zt::test::runOrFail({"openssl", "x509", "-in", files[i], "-outform", "DER"});
        EXPECT_EQ(std::string(reinterpret_cast<char*>(der), length), expected) << i;
    }
    control.freeX509(holders);
    // freeX509 releases the holders and leaves the vector empty.
    EXPECT_TRUE(holders.empty());
    const std::string fingerprint = zt::test::runOrFail({"openssl", "x509", "-in", pki.serverCert, "-noout", "-fingerprint", "-md5"});
    // The bridge's fingerprint text must appear somewhere in openssl's "-fingerprint -md5" output
    // line.
    EXPECT_NE(fingerprint.find(control.getFingerprint(7)), std::string::npos) << control.getFingerprint(7);
    for (X509* cert : chain)
        X509_free(cert);

    // No chain: the service answers its code alone; nothing is handed out.
    worker.setServerChain(nullptr);
    // With no chain, a result code of 0 is the service's whole answer. getX509 then gives -1 with
    // no holders, and the fingerprint is empty.
    worker.setCode("getServerCertificate", 0);
    EXPECT_EQ(control.getX509(7, holders), -1);
    EXPECT_TRUE(holders.empty());
    EXPECT_EQ(control.getFingerprint(7), "");
}

TEST_F(RpcClientTest, ServiceLossGivesStatusSevenThenAFullStatusAfterRestart)
{
    SKIP_BRIDGE_UNDER_TSAN();
    Status record{};
    record.vpnId = 3;
    record.status = Status::ES_Connected;
    std::strcpy(record.server, "vpn.example.test");
    record.port = htons(4090);
    worker.setStatus(record);

    VpnClientControl_Wrapper& control = open();
    EXPECT_EQ(control.getVpnStatus()->engineStatus, 3u);

    stopServer();
    // Once the server is gone, the call answers at once with a zeroed status carrying 7: the id
    // and server are cleared rather than kept from the last answer.
    const std::unique_ptr<VpnStatus> lost = control.getVpnStatus();
    EXPECT_EQ(lost->engineStatus, 7u);
    EXPECT_EQ(lost->vpnId, 0u);
    EXPECT_STREQ(lost->server, "");
    // The owner also receives a 7 through the queue.
    EXPECT_TRUE(awaitStatus([](const VpnStatus& s) { return s.engineStatus == 7; }, std::chrono::seconds(5)));

    // Clearing here keeps pre-restart statuses from satisfying the wait below.
    owner.statuses.clear();
    startServer();
    // Retried each second: the next try plus a TLS login, with room for a loaded machine.
    const auto bound = zt::test::scaled(std::chrono::seconds(4));
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        awaitStatus([](const VpnStatus& s) { return s.engineStatus == 3 && s.vpnId == 3; }, 2 * bound));
    const auto took = msSince(restarted);
    EXPECT_LT(took, bound) << took.count() << " ms from the restart";
}

TEST_F(RpcClientTest, ReleasingTheBridgeWhileTheServiceIsGoneReturnsPromptly)
{
    SKIP_BRIDGE_UNDER_TSAN();
    open();
    stopServer();
    // The notify thread's keepalive fails and the reconnect thread starts retrying.
    EXPECT_TRUE(awaitStatus([](const VpnStatus& s) { return s.engineStatus == 7; }, std::chrono::seconds(5)));
    const auto start = std::chrono::steady_clock::now();
    // The wrapper is destroyed while its reconnect thread is still retrying. The bound checks that
    // release does not wait on the unreachable service.
    wrapper.reset();
    const auto took = msSince(start);
    EXPECT_LT(took, zt::test::scaled(std::chrono::seconds(3))) << took.count() << " ms";
}

// Uses RpcClient directly, without the wrapper's log pair, so this test also runs under
// ThreadSanitizer.
TEST_F(RpcClientTest, OneSessionPerClientAndCraftedDatagramsAreDropped)
{
    vpncrpc::RpcClient client(htons(static_cast<uint16_t>(port)), logs, 10, "127.0.0.1");
    VpnClientControlClass* first = client.createVCC<VpnClientControlClass>(&owner, myUserName(), true, &queue);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(client.getState(), vpncrpc::RpcClient::Connected);
    // A second createVCC on the same client returns the existing controller rather than opening
    // another session.
    EXPECT_EQ(client.createVCC<VpnClientControlClass>(&owner, myUserName(), true, &queue), first);
    // The service records the controller just after its login answer: wait for it.
    const auto recorded = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms for up to 10 s, running the queue meanwhile.
    while (controllersOf(myUserName()) == 0 && std::chrono::steady_clock::now() < recorded)
        queue.runFor(std::chrono::milliseconds(10));
    EXPECT_EQ(controllersOf(myUserName()), 1u);

    // Runs whatever login queued, so that the counts below cover only the datagrams fed in here.
    queue.runPending();
    owner.statuses.clear();
    // Each datagram is a type byte, a big-endian 16-bit length, then the payload. Type 253 carries
    // text, here "hello" with no terminator. Type 254 is a status whose payload must be exactly
    // 456 bytes.
    std::vector<uint8_t> notification = {253, 0, 5, 'h', 'e', 'l', 'l', 'o'}; // no NUL: ends at the payload
    std::vector<uint8_t> shortStatus(3 + 455, 0);
    shortStatus[0] = 254;
    shortStatus[1] = 455 >> 8;
    shortStatus[2] = 455 & 0xFF;
    std::vector<uint8_t> truncated = {254, 456 >> 8, 456 & 0xFF, 1, 2, 3};
    // All five are dropped: {254,1} is too short for a header, shortStatus declares and carries
    // 455 bytes, truncated declares 456 but carries 3, notification lacks its NUL, and type 9 is
    // neither 253 nor 254.
    const std::vector<std::vector<uint8_t>> crafted = {{254, 1}, shortStatus, truncated, notification, {9, 0, 0, 1}};
    for (const auto& datagram : crafted)
        client.handleUpdate(datagram.data(), datagram.size());
    // runPending returns the number of tasks it ran: zero means no crafted datagram queued one.
    EXPECT_EQ(queue.runPending(), 0);

    std::vector<uint8_t> good(3 + 456, 0);
    good[0] = 254;
    good[1] = 456 >> 8;
    good[2] = 456 & 0xFF;
    // Index 10 is payload offset 7, past the 3-byte header: the low byte of the big-endian status,
    // so the owner sees 3.
    good[3 + 7] = 3; // status 3, big-endian
    client.handleUpdate(good.data(), good.size());
    EXPECT_EQ(queue.runPending(), 1);
    ASSERT_EQ(owner.statuses.size(), 1u);
    EXPECT_EQ(owner.statuses[0].engineStatus, 3u);

    client.deleteVCC();
    // deleteVCC returns the client to Idle.
    EXPECT_EQ(client.getState(), vpncrpc::RpcClient::Idle);
}

TEST_F(RpcClientTest, ReleasingTheWrapperCancelsQueuedStatuses)
{
    SKIP_BRIDGE_UNDER_TSAN();
    open();
    Status record{};
    record.status = Status::ES_Connecting;
    ASSERT_NE(wrapper->getVpnClientControl().controller(), nullptr);
    // Reports a status directly on the controller, as the notify thread would, which queues a task
    // for the main thread.
    wrapper->getVpnClientControl().controller()->statusChanged(&record);
    wrapper.reset();
    // Cleared after the reset, so only tasks run by runPending below could add entries.
    owner.statuses.clear();
    queue.runPending();
    EXPECT_TRUE(owner.statuses.empty());
}

TEST_F(RpcClientTest, ConnectAndDisconnectLoops)
{
    // Twenty full create, query and delete cycles, each with a fresh client against the same
    // server.
    for (int i = 0; i < 20; ++i) {
        vpncrpc::RpcClient client(htons(static_cast<uint16_t>(port)), logs, 10, "127.0.0.1");
        VpnClientControlClass* controller = client.createVCC<VpnClientControlClass>(&owner, myUserName(), true, &queue);
        Status status{};
        EXPECT_EQ(controller->getStatus(&status), 0);
        // The worker has no status set here, so each new session reports Disconnected with result
        // 0.
        EXPECT_EQ(status.status, Status::ES_Disconnected);
        client.deleteVCC();
    }
}

// HOME pointed at a directory for one test, restored afterwards.
class ScopedHome {
public:
    // Saves HOME only when it is set, so the destructor can tell an unset variable from an empty
    // one.
    explicit ScopedHome(const std::string& path)
    {
        if (const char* previous = getenv("HOME")) previous_ = previous;
        setenv("HOME", path.c_str(), 1);
    }
    ~ScopedHome()
    {
        if (previous_)
            setenv("HOME", previous_->c_str(), 1);
        else
            unsetenv("HOME");
    }

private:
    // Holds nullopt when HOME was unset, in which case the destructor unsets it again.
    std::optional<std::string> previous_;
};

// A worker whose status call waits until released: a service that stops answering.
class StalledWorker : public RecordingWorker {
public:
    // While stall is set, the serving thread blocks until release() clears it, then answers as the
    // recording worker does.
    int getStatus(Status* status, const vpncmgr::VpnClientCtrl* caller) override
    {
        if (stall) {
            std::unique_lock<std::mutex> lock(stallMutex);
            // The predicate rechecks stall, so both a spurious wakeup and a release made before
            // the wait are handled.
            released.wait(lock, [this] { return !stall.load(); });
        }
        return RecordingWorker::getStatus(status, caller);
    }
    void release()
    {
        {
            // Clearing stall under the mutex means a waiter that has checked the predicate but not
            // yet waited cannot miss the notify.
            std::lock_guard<std::mutex> lock(stallMutex);
            stall = false;
        }
        released.notify_all();
    }
    std::atomic<bool> stall{false};
    std::mutex stallMutex;
    std::condition_variable released;
};

TEST(RpcClientTimeout, AServiceThatStopsAnsweringGivesTwoAndReconnects)
{
    if (!zt::test::isRoot()) GTEST_SKIP() << "a loopback service must be root's; needs root";
    zt::test::TempDir home, base, logDir;
    ScopedHome scopedHome(home.path());
    vpncmgr::Logs logs;
    logs.logsInit(logDir.path() + "/logs/", 10000000);
    StalledWorker worker;
    RVMutex subjectMutex;
    vpncmgr::Subject subject{&subjectMutex};
    vpncmgr::VpnManager manager{&subject, &worker, nullptr};
    // Returns Started when createServer succeeds, Taken when the candidate port is already bound
    // for TCP or UDP, and Failed for any other failure.
    const int port = zt::test::startOnFreshPort([&](int candidate) {
        if (RpcServer::createServer(&manager, nullptr, htons(static_cast<uint16_t>(candidate)), 10, base.path().c_str(),
                                    true) != nullptr)
            return zt::test::PortStart::Started;
        return zt::test::portInUse(SOCK_STREAM, candidate) || zt::test::portInUse(SOCK_DGRAM, candidate)
                   ? zt::test::PortStart::Taken
                   : zt::test::PortStart::Failed;
    });
    ASSERT_GT(port, 0);

    vpncrpc::RpcClient client(htons(static_cast<uint16_t>(port)), &logs, 10, "127.0.0.1");
    RecordingOwner owner;
    tunnelpane::HeadlessMainThreadQueue queue;
    VpnClientControlClass* controller = client.createVCC<VpnClientControlClass>(&owner, myUserName(), true, &queue);
    ASSERT_EQ(client.getState(), vpncrpc::RpcClient::Connected);

    worker.stall = true;
    Status status{};
    const auto start = std::chrono::steady_clock::now();
    // With the worker stalled, getStatus returns 2 and sets ES_RpcError once the client's time-out
    // runs out.
    EXPECT_EQ(controller->getStatus(&status), 2);
    const auto waited = msSince(start);
    EXPECT_EQ(status.status, Status::ES_RpcError);
    // At least 9 s shows the call waited for the time-out rather than failing early.
    EXPECT_GE(waited, std::chrono::seconds(9));
    // The 10 s time-out and room for a loaded machine.
    EXPECT_LT(waited, std::chrono::seconds(10) + zt::test::scaled(std::chrono::seconds(5)))
        << waited.count() << " ms";
    // A timed-out call also drops the client out of the Connected state.
    EXPECT_NE(client.getState(), vpncrpc::RpcClient::Connected);

    // The reconnect thread reports the lost service, then gets through once the service answers.
    worker.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Runs the queue in 100 ms steps for up to 15 s while the reconnect thread retries.
    while (std::chrono::steady_clock::now() < deadline && client.getState() != vpncrpc::RpcClient::Connected)
        queue.runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(client.getState(), vpncrpc::RpcClient::Connected);
    queue.runPending();
    ASSERT_FALSE(owner.statuses.empty());
    // The first status the owner sees is the loss report, 7, which comes before anything delivered
    // after reconnecting.
    EXPECT_EQ(owner.statuses.front().engineStatus, 7u);

    const auto closing = std::chrono::steady_clock::now();
    client.deleteVCC();
    const auto took = msSince(closing);
    EXPECT_LT(took, zt::test::scaled(std::chrono::seconds(2))) << took.count() << " ms";
    // The server is destroyed last, after the client's session has closed.
    RpcServer::destroyServer();
}

TEST(RpcClientIdentity, AServiceNotOwnedByRootReceivesNoByte)
{
    if (!zt::test::isRoot()) GTEST_SKIP() << "needs root to run the listener as nobody";
    zt::test::TempDir home, logDir;
    ScopedHome scopedHome(home.path());
    vpncmgr::Logs logs;
    logs.logsInit(logDir.path() + "/logs/", 10000000);
    // The listener prints its port, accepts one connection and waits up to 3 s for data. It then
    // prints the byte count, which is 0 on a time-out or a close.
    const std::string listener =
        "import socket,sys\n"
        "s=socket.socket()\n"
        "s.bind(('127.0.0.1', 0)); s.listen(4); print('ready port', s.getsockname()[1], flush=True)\n"
        "c,_=s.accept(); c.settimeout(3)\n"
        "try:\n data=c.recv(4096)\nexcept socket.timeout:\n data=b''\n"
        "print('received', len(data), flush=True)\n";
    // setpriv runs the listener as nobody with no extra groups, so the port's owner is not root.
    zt::test::ChildProcess impostor({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                     "/usr/bin/python3", "-c", listener});
    const std::optional<std::string> ready = impostor.waitForLine("ready port ");
    ASSERT_TRUE(ready) << impostor.output();
    // The port is taken from the listener's "ready port N" line.
    const int port = zt::test::numberAfter(*ready, "ready port ");

    vpncrpc::RpcClient client(htons(static_cast<uint16_t>(port)), &logs, 10, "127.0.0.1");
    RecordingOwner owner;
    tunnelpane::HeadlessMainThreadQueue queue;
    client.createVCC<VpnClientControlClass>(&owner, myUserName(), true, &queue);
    // The client must not reach Connected with a service not owned by root, and the listener must
    // report that no bytes arrived.
    EXPECT_NE(client.getState(), vpncrpc::RpcClient::Connected);
    EXPECT_TRUE(impostor.waitForOutput("received 0"));
    client.deleteVCC();
}

} // namespace
