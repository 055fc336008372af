// The VPN engine with the real state machine, VPN client and registry, over the recording
// engine facade, against TLS servers of the test on loopback: who may do what (refusals as a
// table), how each controller sees the connection, reconnects planned on an injected clock that
// ask the owner again, and the persistent connection from persistent.cfg.
#include "tunnelsvc/src/engine/vpn_engine.h"

#include "core/cmn/engine_log.h"
#include "test_pki.h"
#include "tunnelsvc/src/common/product_version.h"
#include "tunnelsvc/src/common/result_codes.h"
#include "tunnelsvc/src/common/ssl_helper_vpn.h"
#include "tunnelsvc/src/engine/engine_test_support.h"
#include "tunnelsvc/src/logs/charge_stream.h"
#include "tunnelsvc/src/mgr/vpn_manager.h"
#include "tunnelsvc/src/store/config_helpers.h"
#include "tunnelsvc/src/vpn/client.h"
#include "tunnelsvc/src/vpn/test_engine_api.h"
#include "utils/thread/test_clock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using zt::test::eventually;
using engine_test::kPassword;
using engine_test::kUser;
using engine_test::RepeatServer;
using engine_test::TestLogs;
using vpn::test::ServerPeer;
using Status = vpncmgr::IVpnClientCtrl::Status;
using vpncmgr::IVpnClientCtrl;

const std::string kWrongFingerprint = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
const std::string kRootsNewFingerprint = "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00";

// A controller that keeps every record it is sent.
class TestController : public vpncmgr::VpnClientCtrl {
public:
    TestController(vpncmgr::VpnClientWorker* worker, const std::string& user, bool eligible,
                   std::int64_t uid = kUnknownUid)
        : VpnClientCtrl(worker, user, nullptr, eligible, uid)
    {
    }

    void statusChanged(const Status* status) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        records_.push_back(*status);
        changed_.notify_all();
        if (!holdWhen_ || !holdWhen_(*status)) return;
        holdWhen_ = nullptr;
        holding_ = true;
        changed_.wait(lock, [&] { return !holding_; });
    }
    void notification(const char*) override {}

    // Waits for a record with this status beyond the first `skip` records with it.
    bool waitFor(Status::EngineStatus status, int occurrence = 1)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return countLocked(status) >= occurrence; });
    }
    int count(Status::EngineStatus status)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return countLocked(status);
    }
    Status view()
    {
        Status status;
        getStatus(&status);
        return status;
    }

    // The first record from now on that matches holds the thread that delivers it, the engine's
    // worker, until releaseRecord(): nothing the worker would do next (a planned retry) runs
    // meanwhile.
    void holdRecordWhen(std::function<bool(const Status&)> matches)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        holdWhen_ = std::move(matches);
    }
    bool awaitHeldRecord()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_; });
    }
    void releaseRecord()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            holdWhen_ = nullptr;
            holding_ = false;
        }
        changed_.notify_all();
    }

private:
    int countLocked(Status::EngineStatus status)
    {
        int n = 0;
        for (const Status& r : records_)
            if (r.status == status) ++n;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Status> records_;
    std::function<bool(const Status&)> holdWhen_; // guarded by mutex_
    bool holding_ = false;                        // guarded by mutex_
};

void serveLoginEachTime(ServerPeer& peer, int)
{
    engine_test::serveLogin(peer, kUser, kPassword);
}

std::string fingerprintOfServer()
{
    return engine_test::opensslMd5Fingerprint(zt::test::testPki().serverCert);
}

struct EngineFixture : ::testing::Test {
    zt::test::FakeClock clock; // the reconnect timer's clock
    vpn::test::RecordingEngine tunnel;
    TestLogs logs;
    zt::test::TempDir configDir;
    std::unique_ptr<VpnFSM> fsm;
    std::unique_ptr<VpnEngine> engine;
    std::unique_ptr<vpncmgr::VpnManager> registry;
    std::vector<std::unique_ptr<TestController>> controllers; // outlive the engine and registry

    void SetUp() override
    {
        zt::test::testPki();
        vpn::setAdminDir(configDir.path());
        fsm = std::make_unique<VpnFSM>(&logs.logs);
        ASSERT_EQ(fsm->getStatus(nullptr), Status::ES_Disconnected);
    }

    void TearDown() override
    {
        tunnel.releaseConnectionDelete(); // a failed test may have left a client's thread held
        for (const std::unique_ptr<TestController>& ctrl : controllers)
            ctrl->releaseRecord(); // or the worker
        stop();
        controllers.clear();
        fsm.reset();
        vpn::setAdminDir("");
        ::unsetenv("SSL_CERT_FILE");
    }

    void start()
    {
        engine = std::make_unique<VpnEngine>(&logs.logs, VpnConfig::getInstance(), fsm.get());
        registry = std::make_unique<vpncmgr::VpnManager>(engine.get(), engine.get(), &logs.logs);
    }
    // Starts with persistent.cfg's connection to `server`, which ends each session after the
    // handshake, and waits until that first attempt has failed and its thread ended.
    ::testing::AssertionResult startWithPersistentAttemptFailed(RepeatServer& server)
    {
        writePersistent(server.address(), fingerprintOfServer(), true);
        start();
        if (!eventually([&] { return server.accepted() == 1 && machine() == Status::ES_Error; }))
            return ::testing::AssertionFailure()
                   << "persistent.cfg's attempt did not fail: state " << static_cast<int>(machine());
        if (!eventually([&] { return clientThreadEnded(); }))
            return ::testing::AssertionFailure() << "the client's thread did not end";
        return ::testing::AssertionSuccess();
    }

    // alice's program (uid 1000) asks, in her call's scope, for a persistent request to `server`;
    // returns once its certificate question waits.
    ::testing::AssertionResult askPersistentRequestAsAlice(RepeatServer& server, TestController** owner,
                                                           std::uint32_t* id)
    {
        *owner = &add("alice", true, true, 1000);
        const vpncmgr::CallerScope call(1000);
        if ((*owner)->connect(id, server.address(), kUser, kPassword, true) != 0)
            return ::testing::AssertionFailure() << "alice's persistent request was refused";
        if (!(*owner)->waitFor(Status::ES_Ssl))
            return ::testing::AssertionFailure() << "no certificate question: state " << static_cast<int>(machine());
        return ::testing::AssertionSuccess();
    }

    // As the service stops: the registry first, then the engine.
    void stop()
    {
        registry.reset();
        engine.reset();
    }

    // A controller of the user, registered unless told otherwise.
    TestController& add(const std::string& user, bool eligible, bool registered = true,
                        std::int64_t uid = TestController::kUnknownUid)
    {
        controllers.push_back(std::make_unique<TestController>(engine.get(), user, eligible, uid));
        if (registered) registry->insertVcc(user, controllers.back().get());
        return *controllers.back();
    }

    // The controller's program goes: it leaves the registry and is deleted, as the RPC server
    // does at the end of its session.
    void leave(TestController& ctrl)
    {
        EXPECT_TRUE(registry->removeVcc(&ctrl));
        std::erase_if(controllers, [&](const std::unique_ptr<TestController>& c) { return c.get() == &ctrl; });
    }

    std::string persistentFile() const { return configDir.file("persistent.cfg"); }
    void writePersistent(const std::string& server, const std::string& fingerprint, bool active,
                         const std::string& user = kUser)
    {
        zt::test::writeFile(persistentFile(),
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><connections>"
                            "<connection type=\"persistent\"><server>" +
                                server + "</server><username>" + user + "</username><password>" + kPassword +
                                "</password><fingerprint>" + fingerprint + "</fingerprint><active>" +
                                (active ? "1" : "0") + "</active></connection></connections></config>\n");
    }
    std::string storedFingerprint() const
    {
        const std::string text = zt::test::readFile(persistentFile());
        const std::size_t open = text.find("<fingerprint>");
        const std::size_t close = text.find("</fingerprint>");
        if (open == std::string::npos || close == std::string::npos) return "";
        return text.substr(open + 13, close - open - 13);
    }

    EngineStatus machine() { return fsm->getStatus(nullptr); }

    // persistent.cfg's connection to the server, started with the engine and up: its identifier.
    std::uint32_t startPersistentConnection(const RepeatServer& server)
    {
        writePersistent(server.address(), fingerprintOfServer(), true);
        start();
        EXPECT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));
        std::uint32_t id = 0;
        engine->getOwner(&id);
        return id;
    }
    // The client reports an attempt's end before its thread ends; a connect or a retry before
    // the thread has ended is refused (180).
    bool clientThreadEnded() { return !fsm->clientForTest()->running(); }
    WorkerThread& worker() { return *engine->workerForTest(); }

    // Moves the reconnect clock on and lets the worker look at its plan again.
    void advance(int seconds)
    {
        clock.advanceSeconds(static_cast<std::uint64_t>(seconds));
        worker().statusChanged();
    }

    // A user connection of owner, up after the owner accepted the certificate.
    std::uint32_t connectAndAccept(TestController& owner, const std::string& server)
    {
        // Records of an earlier connection, seen by this controller as owner or not, do not count.
        const int questions = owner.count(Status::ES_Ssl);
        const int connected = owner.count(Status::ES_Connected);
        std::uint32_t id = 0;
        EXPECT_EQ(owner.connect(&id, server, kUser, kPassword, false), 0);
        EXPECT_TRUE(owner.waitFor(Status::ES_Ssl, questions + 1));
        EXPECT_EQ(owner.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 0);
        EXPECT_TRUE(owner.waitFor(Status::ES_Connected, connected + 1));
        return id;
    }
};

} // namespace

TEST_F(EngineFixture, OnlyTheOwnerDecidesAndRefusalsChangeNothing)
{
    start();
    RepeatServer server(&serveLoginEachTime);
    TestController& owner = add("alice", true, true, 1000);
    TestController& sameUser = add("alice", true, true, 1000);
    TestController& other = add("bob", true, true, 1001);
    TestController& watcher = add("erin", false, true, 1002);

    std::uint32_t id = 0;
    ASSERT_EQ(owner.connect(&id, server.address(), kUser, kPassword, false), 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(owner.waitFor(Status::ES_Ssl));
    EXPECT_EQ(other.view().status, Status::ES_Connecting); // only the owner sees the question

    const std::uint32_t stale = id + 1;
    const std::string staleText = "(sended: " + std::to_string(stale) + ", current: " + std::to_string(id) + ").";
    struct Case {
        const char* name;
        std::function<int()> request;
        std::string debugLine;
    };
    std::uint32_t untouched = 777;
    vpn::CertVector* chain = nullptr;
    const Case cases[] = {
        {"connect without eligibility", [&] { return watcher.connect(&untouched, server.address(), kUser, kPassword, false); },
         "Connect cannot be executed - Sender is not owner eligible."},
        {"connect while connecting", [&] { return other.connect(&untouched, server.address(), kUser, kPassword, false); },
         "Connect cannot be executed - VPN is not disconnected nor in error state (State: checking certificate)."},
        {"certificate for another", [&] { return other.getServerCertificate(&chain, id); },
         "GetServerCertificate call with different owner."},
        {"certificate of a stale id", [&] { return owner.getServerCertificate(&chain, stale); },
         "GetServerCertificate call with different vpn ID " + staleText},
        {"accept by another", [&] { return other.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW); },
         "AcceptCertificate call with different owner."},
        {"accept with a stale id", [&] { return owner.acceptCertificate(stale, IVpnClientCtrl::CA_DENY); },
         "AcceptCertificate call with different vpn ID " + staleText},
        {"disconnect with a stale id", [&] { return sameUser.disconnect(stale, false); },
         "Disconnect call with different vpn ID " + staleText},
        {"owner change with a stale id", [&] { return engine->changeOwner(&other, stale); },
         "Cannot change owner. VPN ID is incorrect."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.request(), 1) << c.name;
        EXPECT_TRUE(logs.debugHas(c.debugLine)) << c.name << ": " << c.debugLine;
        EXPECT_EQ(machine(), Status::ES_Ssl) << c.name; // the question stays open
        EXPECT_EQ(chain, nullptr) << c.name;
    }
    EXPECT_EQ(untouched, 777u);
    std::uint32_t current = 0;
    EXPECT_EQ(engine->getOwner(&current), &owner);
    EXPECT_EQ(current, id);

    ASSERT_EQ(owner.getServerCertificate(&chain, id), 0);
    std::string fingerprint;
    ASSERT_EQ(vpn::SslHelperVpn::getCertFingerprint((*chain)[0], fingerprint), 0);
    vpn::certVectorFree(chain);
    EXPECT_EQ(fingerprint, fingerprintOfServer());

    ASSERT_EQ(owner.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 0);
    ASSERT_TRUE(owner.waitFor(Status::ES_Connected));
    ASSERT_TRUE(other.waitFor(Status::ES_Connected));
    const Status mine = owner.view();
    EXPECT_EQ(mine.vpnId, id);
    EXPECT_TRUE(mine.isOwner);
    EXPECT_FALSE(mine.persistent);
    EXPECT_NE(mine.connectedSince, 0u);
    EXPECT_STREQ(mine.server, "127.0.0.1");
    EXPECT_EQ(ntohs(mine.port), server.port());
    EXPECT_STREQ(mine.user, kUser);
    const Status theirs = other.view();
    EXPECT_FALSE(theirs.isOwner);
    EXPECT_FALSE(theirs.sameUserAsOwner);
    EXPECT_EQ(theirs.connectedSince, mine.connectedSince);
    EXPECT_TRUE(sameUser.view().sameUserAsOwner);

    // The owner's program goes: another eligible program of the same user takes over.
    ASSERT_TRUE(registry->removeVcc(&owner));
    EXPECT_EQ(engine->getOwner(nullptr), &sameUser);
    EXPECT_EQ(machine(), Status::ES_Connected);
    ASSERT_EQ(sameUser.disconnect(id, false), 0);
    ASSERT_TRUE(sameUser.waitFor(Status::ES_Disconnected));
    EXPECT_TRUE(eventually([&] { return machine() == Status::ES_Disconnected; }));
    EXPECT_FALSE(worker().reconnectPending());
}

// Programs act for the local user that runs them: a user connection is ended only by a program
// of its owner's user or by root's, whatever name the others logged in under.
TEST_F(EngineFixture, UserConnectionIsDisconnectedOnlyForItsOwnersLocalUser)
{
    start();
    RepeatServer server(&serveLoginEachTime);
    TestController& owner = add("alice", true, true, 1000);
    TestController& sibling = add("alice", true, true, 1000);
    TestController& stranger = add("nobody", true, true, 65534);
    TestController& root = add("root", true, true, 0);
    const std::string refusal = "Disconnect cannot be executed - Sender is neither of the owner's user nor root.";

    struct Case {
        const char* name;
        TestController& connects;
        TestController& refused;
        TestController& allowed;
    };
    const Case cases[] = {
        {"alice's connection", owner, stranger, sibling},
        {"nobody's connection", stranger, owner, root},
    };
    for (const Case& c : cases) {
        const std::uint32_t id = connectAndAccept(c.connects, server.address());
        EXPECT_EQ(c.refused.disconnect(id, false), 1) << c.name;
        EXPECT_TRUE(logs.debugHas(refusal)) << c.name;
        EXPECT_EQ(machine(), Status::ES_Connected) << c.name;
        EXPECT_EQ(engine->getOwner(nullptr), &c.connects) << c.name;
        ASSERT_EQ(c.allowed.disconnect(id, false), 0) << c.name;
        ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Disconnected; })) << c.name;
    }
}

TEST_F(EngineFixture, FailedUserConnectionsAsEachControllerSeesThem)
{
    struct Case {
        const char* name;
        bool acceptCertificate;
        Status::EngineStatus owners;
        Status::EngineStatus others;
        int error; // -1: any non-zero code
    };
    const Case cases[] = {
        {"certificate refused", false, Status::ES_Disconnected, Status::ES_Disconnected,
         vpn::result::kCertificateDenied},
        {"failed before it was connected", true, Status::ES_Error, Status::ES_Disconnected, -1},
    };
    start();
    // The server ends each session right after the TLS handshake.
    RepeatServer server([](ServerPeer&, int) {});
    TestController& owner = add("alice", true);
    TestController& other = add("bob", true);
    for (const Case& c : cases) {
        std::uint32_t id = 0;
        // One state can reach a controller twice (two wake-ups read it): count from here.
        const int asked = owner.count(Status::ES_Ssl);
        ASSERT_EQ(owner.connect(&id, server.address(), kUser, kPassword, false), 0) << c.name;
        ASSERT_TRUE(owner.waitFor(Status::ES_Ssl, asked + 1)) << c.name;
        ASSERT_EQ(owner.acceptCertificate(id, c.acceptCertificate ? IVpnClientCtrl::CA_ALLOW : IVpnClientCtrl::CA_DENY),
                  0)
            << c.name;
        ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Error; })) << c.name;
        const Status mine = owner.view();
        const Status theirs = other.view();
        EXPECT_EQ(mine.status, c.owners) << c.name;
        EXPECT_EQ(theirs.status, c.others) << c.name;
        if (c.error >= 0)
            EXPECT_EQ(mine.errorCode, static_cast<std::uint32_t>(c.error)) << c.name;
        else
            EXPECT_NE(mine.errorCode, 0u) << c.name;
        EXPECT_EQ(theirs.errorCode, mine.errorCode) << c.name;
        EXPECT_FALSE(worker().reconnectPending()) << c.name; // never connected: not retried
        ASSERT_TRUE(eventually([&] { return clientThreadEnded(); })) << c.name;
    }
}

TEST_F(EngineFixture, LostConnectionIsRetriedAfterThirtySecondsAndTheOwnerIsAskedAgain)
{
    start();
    RepeatServer server(&serveLoginEachTime);
    TestController& owner = add("alice", true);
    TestController& other = add("bob", true);
    const std::uint32_t id = connectAndAccept(owner, server.address());

    server.kick();
    ASSERT_TRUE(owner.waitFor(Status::ES_ErrorReconnect));
    ASSERT_TRUE(other.waitFor(Status::ES_ErrorReconnect)); // everyone sees the retry coming
    EXPECT_EQ(owner.view().errorCode, static_cast<std::uint32_t>(vpn::result::kClosedByPeer));
    ASSERT_TRUE(worker().reconnectPending());
    ASSERT_TRUE(eventually([&] { return logs.debugHas("WorkerThread - wait 30s."); }));

    advance(29);
    ASSERT_TRUE(eventually([&] { return logs.debugHas("WorkerThread - wait 1s."); }));
    EXPECT_EQ(server.accepted(), 1);

    // One state can reach a controller twice (two wake-ups read it): count from here.
    const int asked = owner.count(Status::ES_Ssl);
    const int connected = owner.count(Status::ES_Connected);
    // Else the retry would be refused and planned again.
    ASSERT_TRUE(eventually([&] { return clientThreadEnded(); }));
    advance(1);
    ASSERT_TRUE(owner.waitFor(Status::ES_Ssl, asked + 1)); // the owner decides again
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(owner.view().vpnId, id);
    EXPECT_EQ(other.view().status, Status::ES_Connecting);
    ASSERT_EQ(owner.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 0);
    ASSERT_TRUE(owner.waitFor(Status::ES_Connected, connected + 1));
    EXPECT_EQ(engine->getOwner(nullptr), &owner);
}

TEST_F(EngineFixture, WithoutPersistentFileNothingStartsAndAReloadSaysWhy)
{
    start();
    EXPECT_FALSE(logs.errorHas("Failed to load persistent config"));
    EXPECT_EQ(machine(), Status::ES_Disconnected);
    EXPECT_EQ(engine->reloadConfig(), 1);
    EXPECT_TRUE(logs.errorHas("engine: Failed to load persistent config: File '" + persistentFile() +
                              "' does not exist. (1)."));

    std::string driver, product, url = "x";
    EXPECT_EQ(engine->getVersion(driver, product), 0);
    EXPECT_EQ(driver, "Unknown"); // no adapter open in this test
    EXPECT_EQ(product, getProductVersion());
    EXPECT_EQ(engine->getTotpVerifyUrl(url), 0);
    EXPECT_EQ(url, "");
}

// Without persistent.cfg (the usual case) ending a connected tunnel finds nothing to pin and
// says nothing about the missing file.
TEST_F(EngineFixture, DisconnectingWithoutPersistentFileWritesNoErrorLine)
{
    start();
    RepeatServer server(&serveLoginEachTime);
    TestController& owner = add("alice", true);
    const std::uint32_t id = connectAndAccept(owner, server.address());
    ASSERT_EQ(owner.disconnect(id, false), 0);
    ASSERT_TRUE(owner.waitFor(Status::ES_Disconnected));
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Disconnected; }));
    EXPECT_FALSE(logs.errorHas("Failed to load persistent config")) << logs.errorLog();
}

TEST_F(EngineFixture, PersistentConnectionWithItsFingerprintStartsWithNoOwnerAndEndsWhenMadeInactive)
{
    RepeatServer server(&serveLoginEachTime);
    std::uint32_t id = startPersistentConnection(server);
    TestController& user = add("alice", true);
    EXPECT_EQ(engine->getOwner(nullptr), nullptr);
    const Status view = user.view();
    EXPECT_EQ(view.status, Status::ES_Connected);
    EXPECT_TRUE(view.persistent);
    EXPECT_FALSE(view.isOwner);
    EXPECT_EQ(view.vpnId, id);

    // Users can neither connect past it nor take it over nor stop it while the file keeps it.
    struct Case {
        const char* name;
        std::function<int()> request;
        const char* debugLine;
    };
    const Case cases[] = {
        {"connect", [&] { return user.connect(&id, server.address(), kUser, kPassword, false); },
         "Connect cannot be executed - VPN is not disconnected nor in error state (State: connected)."},
        {"disconnect", [&] { return user.disconnect(id, false); },
         "Disconnect cannot be executed - VPN is persistent and persistent flag was not set."},
        {"persistent disconnect", [&] { return user.disconnect(id, true); },
         "Disconnect cannot be executed - VPN is persistent and configuration still contains active - 1."},
        {"owner change", [&] { return engine->changeOwner(&user, id); }, "Cannot change owner. VPN is persistent."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.request(), 1) << c.name;
        EXPECT_TRUE(logs.debugHas(c.debugLine)) << c.name;
        EXPECT_EQ(machine(), Status::ES_Connected) << c.name;
    }
    EXPECT_FALSE(logs.debugHas("CheckCertificate - remote endpoint's certificate fingerprint does not match"));

    writePersistent(server.address(), fingerprintOfServer(), false);
    EXPECT_EQ(engine->reloadConfig(), 0);
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Disconnected; }));
    ASSERT_TRUE(user.waitFor(Status::ES_Disconnected));
    advance(60);
    advance(0);
    EXPECT_FALSE(worker().reconnectPending());
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(machine(), Status::ES_Disconnected);
}

TEST_F(EngineFixture, PersistentConnectionAcceptsAnotherTrustedCertificateAndPinsItAtTheEnd)
{
    ::setenv("SSL_CERT_FILE", zt::test::testPki().caCert.c_str(), 1);
    RepeatServer server(&serveLoginEachTime);
    writePersistent(server.address(), kWrongFingerprint, true);
    start();
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));
    EXPECT_TRUE(logs.debugHas("CheckCertificate - remote endpoint's certificate fingerprint does not match, but "
                              "the new certificate is still valid"));
    EXPECT_EQ(storedFingerprint(), kWrongFingerprint); // pinned only when it ends

    stop();
    EXPECT_EQ(storedFingerprint(), fingerprintOfServer());
}

TEST_F(EngineFixture, PersistentConnectionRefusesAnUntrustedCertificateAndRetries)
{
    ::setenv("SSL_CERT_FILE", zt::test::testPki().otherCaCert.c_str(), 1);
    RepeatServer server([](ServerPeer& peer, int) { peer.drainUntilClosed(); });
    writePersistent(server.address(), kWrongFingerprint, true);
    start();
    TestController& user = add("alice", true);
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Error; }));
    EXPECT_TRUE(logs.debugHas("CheckCertificate - remote endpoint's certificate fingerprint does not match."));
    // The connection starts with the engine, so the failure can come before the user's program
    // is registered and hears of it: what the program is shown is what counts.
    ASSERT_TRUE(eventually([&] { return user.view().status == Status::ES_ErrorReconnect; }));
    EXPECT_EQ(user.view().errorCode, static_cast<std::uint32_t>(vpn::result::kCertificateDenied));
    EXPECT_TRUE(worker().reconnectPending());
    EXPECT_TRUE(eventually([&] { return logs.debugHas("WorkerThread - wait 30s."); }));

    stop();
    EXPECT_EQ(storedFingerprint(), kWrongFingerprint);
}

TEST_F(EngineFixture, ChangedPersistentServerReconnectsThereWithTheSameIdentifier)
{
    RepeatServer first(&serveLoginEachTime), second(&serveLoginEachTime);
    const std::uint32_t id = startPersistentConnection(first);

    writePersistent(second.address(), fingerprintOfServer(), true);
    EXPECT_EQ(engine->reloadConfig(), 0);
    EXPECT_TRUE(logs.debugHas("Persistent config differs from current connection - Disconnect will be called."));
    ASSERT_TRUE(eventually([&] { return second.accepted() == 1 && machine() == Status::ES_Connected; }));
    std::uint32_t after = 0;
    engine->getOwner(&after);
    EXPECT_EQ(after, id);
    EXPECT_EQ(first.accepted(), 1);
    // The first server's certificate was the pinned one: nothing to pin at the change.
    EXPECT_EQ(storedFingerprint(), fingerprintOfServer());
}

TEST_F(EngineFixture, ReloadStartsAnEqualPersistentConnectionThatIsInError)
{
    start();
    // The first session fails after the certificate question; later ones log in.
    RepeatServer server([](ServerPeer& peer, int index) {
        if (index > 0) engine_test::serveLogin(peer, kUser, kPassword);
    });
    TestController& owner = add("alice", true);

    // A user program makes its connection the persistent one, then it fails.
    std::uint32_t id = 0;
    ASSERT_EQ(owner.connect(&id, server.address(), kUser, kPassword, true), 0);
    ASSERT_TRUE(owner.waitFor(Status::ES_Ssl));
    EXPECT_TRUE(owner.view().persistent);
    owner.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW); // no persistent.cfg yet: the reload fails
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Error; }));
    EXPECT_FALSE(worker().reconnectPending());

    // tunnelctl stores it as the persistent connection, then the program asks for a reload.
    writePersistent(server.address(), fingerprintOfServer(), true);
    EXPECT_EQ(engine->reloadConfig(), 0);
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(engine->getOwner(nullptr), nullptr);
}

// A program may make its connection the persistent one (persistent flag) while persistent.cfg's
// connection is active but failing. When that program goes, the engine refuses to disconnect the
// connection or to hand it over, as for any persistent connection, and persistent.cfg's
// connection takes over: the program's attempt ends, whether its certificate question was still
// to come or pending, and the connection and its retries go to persistent.cfg's server, nobody's.
TEST_F(EngineFixture, PersistentConfigTakesOverWhenTheOwnerOfAPersistentFlagConnectionLeaves)
{
    // persistent.cfg's server ends each session after the handshake: a retry every 30 s.
    RepeatServer persistentServer([](ServerPeer&, int) {});
    writePersistent(persistentServer.address(), fingerprintOfServer(), true);
    start();
    ASSERT_TRUE(eventually([&] { return persistentServer.accepted() == 1 && machine() == Status::ES_Error; }));
    // The program's server: the owner is asked about its certificate.
    RepeatServer userServer([](ServerPeer& peer, int) { peer.drainUntilClosed(); });
    TestController& root = add("root", true, true, 0);
    TestController& stranger = add("nobody", true, true, 65534);
    const char* const handOverRefused = "Cannot change owner. VPN is persistent.";
    const char* const disconnectRefused =
        "Disconnect cannot be executed - VPN is persistent and persistent flag was not set.";
    const char* const takeOver = "Persistent config takes over from the connection of the owner that left.";

    struct Case {
        const char* name;
        bool questionPending; // else the server holds the handshake until the owner has left
        bool sibling;         // another eligible program of the owner's user, which the engine refuses
        const char* refusal;
    };
    const Case cases[] = {
        {"left before the question, hand-over refused", false, true, handOverRefused},
        {"left before the question, nobody of its user left", false, false, disconnectRefused},
        {"left with the question pending, hand-over refused", true, true, handOverRefused},
        {"left with the question pending, nobody of its user left", true, false, disconnectRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestController& owner = add("alice", true, true, 1000);
        TestController* sibling = c.sibling ? &add("alice", true, true, 1000) : nullptr;
        const int refused = logs.debugCount(c.refusal);
        const int tookOver = logs.debugCount(takeOver);
        const int userSessions = userServer.accepted();
        const int persistentSessions = persistentServer.accepted();
        ASSERT_TRUE(eventually([&] { return clientThreadEnded(); }));
        if (!c.questionPending) userServer.holdHandshakes();
        std::uint32_t id = 0;
        ASSERT_EQ(owner.connect(&id, userServer.address(), kUser, kPassword, true), 0);
        if (c.questionPending)
            ASSERT_TRUE(owner.waitFor(Status::ES_Ssl));
        else
            ASSERT_TRUE(eventually([&] { return userServer.accepted() == userSessions + 1; }));
        ASSERT_EQ(engine->getOwner(nullptr), &owner);

        leave(owner);
        userServer.releaseHandshakes();
        EXPECT_GT(logs.debugCount(c.refusal), refused);
        EXPECT_EQ(logs.debugCount(takeOver), tookOver + 1);
        std::uint32_t current = 0;
        ASSERT_EQ(engine->getOwner(&current), nullptr); // never the deleted controller
        EXPECT_EQ(current, id);

        // At once, and again at the retry 30 s later: persistent.cfg's server, never the program's.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt);
            if (attempt == 2) advance(30);
            ASSERT_TRUE(eventually([&] { return persistentServer.accepted() == persistentSessions + attempt; }));
            ASSERT_TRUE(eventually([&] {
                return machine() == Status::ES_Error && clientThreadEnded() &&
                       worker().reconnectPending();
            }));
            std::string host;
            std::uint16_t port = 0;
            fsm->getServerPort(host, port);
            EXPECT_EQ(ntohs(port), persistentServer.port());
            EXPECT_EQ(userServer.accepted(), userSessions + 1);
        }
        EXPECT_FALSE(logs.debugHas("Certificate question refused - the connection has no owner."));

        // Everyone reads the status of nobody's connection and is refused as for any persistent one.
        for (TestController* reader : {&root, &stranger, sibling}) {
            if (reader == nullptr) continue;
            const Status view = reader->view();
            EXPECT_FALSE(view.isOwner);
            EXPECT_FALSE(view.sameUserAsOwner);
            EXPECT_EQ(view.status, Status::ES_ErrorReconnect);
            EXPECT_EQ(view.vpnId, id);
            EXPECT_EQ(ntohs(view.port), persistentServer.port());
        }
        EXPECT_EQ(stranger.disconnect(id, false), 1);
        EXPECT_EQ(root.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 1);
        if (sibling) leave(*sibling);
    }
}

// A certificate question of a connection that has no owner is refused at once: nobody else may
// answer it, and it would hold the connection for its whole wait.
TEST_F(EngineFixture, CertificateQuestionOfAConnectionWithoutOwnerIsRefusedAtOnce)
{
    start();
    RepeatServer server([](ServerPeer& peer, int) { peer.drainUntilClosed(); });
    TestController& owner = add("alice", true);
    server.holdHandshakes();
    std::uint32_t id = 0;
    ASSERT_EQ(owner.connect(&id, server.address(), kUser, kPassword, false), 0);
    ASSERT_TRUE(eventually([&] { return server.accepted() == 1; }));
    ASSERT_EQ(engine->changeOwner(nullptr, id), 0); // as the registry does when the owner's program goes
    server.releaseHandshakes();

    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Error; }));
    int error = 0;
    fsm->getStatus(&error);
    EXPECT_EQ(error, vpn::result::kCertificateDenied);
    EXPECT_TRUE(logs.debugHas("Certificate question refused - the connection has no owner."));
}

// A connect refused because the connection it finds is still ending (its client's thread runs
// on: 180) leaves that connection as it was: settings, owner, identifier, request, the status's
// error code and the retry plan. Its retry goes to its own server, never to the one the refused
// program named; a retry refused so comes again 30 s later.
namespace {

struct RefusedConnectCase {
    const char* name;
    bool persistentCfg; // else root's program owns the connection
    bool persistentFlag;
};

class RefusedConnect : public EngineFixture, public ::testing::WithParamInterface<RefusedConnectCase> {};

void PrintTo(const RefusedConnectCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

TEST_P(RefusedConnect, ChangesNothingOfTheConnectionItFinds)
{
    const RefusedConnectCase& c = GetParam();
    RepeatServer server(&serveLoginEachTime);
    RepeatServer named(&serveLoginEachTime);
    std::uint32_t id = 0;
    if (c.persistentCfg)
        id = startPersistentConnection(server);
    else
        start();
    TestController& root = add("root", true, true, 0);
    TestController& stranger = add("nobody", true, true, 65534);
    if (!c.persistentCfg) id = connectAndAccept(root, server.address());
    const vpncmgr::VpnClientCtrl* const owner = engine->getOwner(nullptr);
    const int sessions = server.accepted();

    tunnel.holdConnectionDelete();
    server.kick();
    ASSERT_TRUE(tunnel.awaitHeldConnectionDelete()); // the end is reported, the thread runs on
    int error = 0;
    ASSERT_EQ(fsm->getStatus(&error), Status::ES_Error);
    ASSERT_EQ(error, vpn::result::kClosedByPeer);
    // The drop's report has planned the retry (under the state machine's mutex, as it is told).
    ASSERT_TRUE(worker().reconnectPending());
    const std::int64_t plannedAt = worker().reconnectTime();
    const int plans = logs.debugCount("WorkerThread - replan reconnect");
    std::uint32_t refusedId = 0;
    EXPECT_EQ(stranger.connect(&refusedId, named.address(), "mallory", "x", c.persistentFlag), 1);
    EXPECT_EQ(logs.debugCount("Connect call failed (180)."), 1);
    // Nobody hears of the refusal: the status keeps the drop's code and the plan stays.
    EXPECT_EQ(fsm->getStatus(&error), Status::ES_Error);
    EXPECT_EQ(error, vpn::result::kClosedByPeer);
    for (TestController* reader : {&root, &stranger}) {
        const Status view = reader->view();
        EXPECT_EQ(view.status, Status::ES_ErrorReconnect);
        EXPECT_EQ(view.errorCode, static_cast<std::uint32_t>(vpn::result::kClosedByPeer));
    }
    EXPECT_EQ(logs.debugCount("WorkerThread - replan reconnect"), plans);
    EXPECT_TRUE(worker().reconnectPending());
    EXPECT_EQ(worker().reconnectTime(), plannedAt);

    // The retry itself, refused while the thread still ends, comes again 30 s later.
    advance(30);
    ASSERT_TRUE(eventually([&] {
        return logs.debugCount("Connect call failed (180).") == 2 && worker().reconnectPending();
    })) << logs.debugLog();
    EXPECT_EQ(worker().reconnectTime(), plannedAt + 30);
    EXPECT_EQ(fsm->getStatus(&error), Status::ES_Error);
    EXPECT_EQ(error, vpn::result::kClosedByPeer);
    tunnel.releaseConnectionDelete();
    ASSERT_TRUE(eventually([&] { return clientThreadEnded(); }));

    std::uint32_t current = 0;
    EXPECT_EQ(engine->getOwner(&current), owner);
    EXPECT_EQ(current, id);
    EXPECT_NE(current, refusedId);
    for (TestController* reader : {&root, &stranger}) {
        const Status view = reader->view();
        EXPECT_STREQ(view.user, kUser);
        EXPECT_EQ(view.vpnId, id);
        EXPECT_EQ(view.persistent, c.persistentCfg);
    }

    const int asked = root.count(Status::ES_Ssl);
    advance(30);
    ASSERT_TRUE(eventually([&] { return server.accepted() == sessions + 1; }));
    if (!c.persistentCfg) {
        ASSERT_TRUE(root.waitFor(Status::ES_Ssl, asked + 1)); // its owner decides again
        ASSERT_EQ(root.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 0);
    }
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));
    EXPECT_EQ(engine->getOwner(nullptr), owner);
    EXPECT_EQ(named.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(EngineFixture, RefusedConnect,
                         ::testing::Values(RefusedConnectCase{"RootsConnectionAPlainConnect", false, false},
                                           RefusedConnectCase{"PersistentConfigsConnectionAPersistentFlagConnect",
                                                              true, true}),
                         [](const ::testing::TestParamInfo<RefusedConnectCase>& info) { return info.param.name; });

// The store shows what persistent.cfg holds: a persistent connection root removed from the file
// is not applied (the reload answers 1) and never written back, even when it ends with a new
// certificate to pin.
TEST_F(EngineFixture, APersistentConnectionRemovedFromTheFileIsNeverWrittenBack)
{
    ::setenv("SSL_CERT_FILE", zt::test::testPki().caCert.c_str(), 1);
    RepeatServer server(&serveLoginEachTime);
    writePersistent(server.address(), kWrongFingerprint, true);
    start();
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));

    const std::string emptied = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><connections/></config>\n";
    zt::test::writeFile(persistentFile(), emptied);
    EXPECT_EQ(engine->reloadConfig(), 1);
    stop();
    EXPECT_EQ(zt::test::readFile(persistentFile()), emptied);
}

// A reload that makes the running connection nobody's decides its pending certificate question
// at once: the connection is persistent.cfg's own now, and its pin matches. Any program may ask
// for the reload, as root's SIGHUP does.
TEST_F(EngineFixture, AReloadDecidesTheQuestionOfTheConnectionItMakesNobodys)
{
    start();
    RepeatServer server(&serveLoginEachTime);
    TestController& program = add("nobody", true, true, 65534);
    TestController& another = add("nobody", false, true, 65534);
    std::uint32_t id = 0;
    ASSERT_EQ(program.connect(&id, server.address(), kUser, kPassword, true), 0);
    ASSERT_TRUE(program.waitFor(Status::ES_Ssl));
    writePersistent(server.address(), fingerprintOfServer(), true); // as tunnelctl stores it

    EXPECT_EQ(another.reloadConfig(), 0);
    EXPECT_NE(machine(), Status::ES_Ssl); // no question waits for nobody
    EXPECT_TRUE(logs.debugHas("Certificate question decided by persistent config - the connection has no owner."));
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));
    EXPECT_EQ(program.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 1); // nothing waits any more
    EXPECT_EQ(engine->getOwner(nullptr), nullptr);
    EXPECT_EQ(server.accepted(), 1);
}

// A persistent disconnect with a stale identifier is refused before it takes anything over:
// root's deactivation in the file is still news to the next reload, which ends the connection.
TEST_F(EngineFixture, AStaleDisconnectLeavesTheDeactivatedFileToTheNextReload)
{
    RepeatServer server(&serveLoginEachTime);
    const std::uint32_t id = startPersistentConnection(server);
    TestController& user = add("alice", true);

    writePersistent(server.address(), fingerprintOfServer(), false);
    EXPECT_EQ(user.disconnect(id + 1, true), 1);
    EXPECT_TRUE(logs.debugHas("Disconnect call with different vpn ID"));
    EXPECT_EQ(machine(), Status::ES_Connected);

    EXPECT_EQ(engine->reloadConfig(), 0); // root's SIGHUP
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Disconnected; }));
    EXPECT_FALSE(worker().reconnectPending());
}

// A retry the worker has taken but not yet started is cancelled by a disconnect in between: the
// connection its owner ended does not come back.
TEST_F(EngineFixture, ARetryTakenBeforeADisconnectNeverRuns)
{
    start();
    RepeatServer server(&serveLoginEachTime);
    // Not in the registry: no status goes out, so the worker waits for the engine only in the retry.
    TestController& owner = add("alice", true, false);
    std::uint32_t id = 0;
    ASSERT_EQ(owner.connect(&id, server.address(), kUser, kPassword, false), 0);
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Ssl; }));
    ASSERT_EQ(owner.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 0);
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));
    server.kick();
    ASSERT_TRUE(eventually([&] {
        return machine() == Status::ES_Error && clientThreadEnded() && worker().reconnectPending();
    }));
    {
        zanto::tiny::ZCommonGuard<RVMutex> engineBusy(VpnEngine::getMutex());
        advance(30);
        ASSERT_TRUE(eventually([&] { return !worker().reconnectPending(); })); // taken, waiting for us
        ASSERT_EQ(owner.disconnect(id, false), 0);
        ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Disconnected; }));
    }
    ASSERT_TRUE(eventually([&] {
        return logs.debugHas("Reconnect cancelled - the connection was started or ended since it was planned.") ||
               server.accepted() > 1;
    }));
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(machine(), Status::ES_Disconnected);
}

// When the owner of a persistent-flag connection leaves, a running connection with
// persistent.cfg's own settings goes on, judged by the pin, nobody's.
TEST_F(EngineFixture, PersistentConfigKeepsItsOwnRunningConnectionWhenTheOwnerLeaves)
{
    // persistent.cfg's server fails its first session, then logs in.
    RepeatServer server([](ServerPeer& peer, int index) {
        if (index > 0) engine_test::serveLogin(peer, kUser, kPassword);
    });
    writePersistent(server.address(), fingerprintOfServer(), true);
    start();
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Error && clientThreadEnded(); }));

    TestController& program = add("alice", true, true, 1000);
    server.holdHandshakes();
    std::uint32_t id = 0;
    ASSERT_EQ(program.connect(&id, server.address(), kUser, kPassword, true), 0);
    ASSERT_TRUE(eventually([&] { return server.accepted() == 2; }));
    leave(program);
    server.releaseHandshakes();
    EXPECT_TRUE(logs.debugHas("Persistent config equals to current connection."));
    EXPECT_FALSE(logs.debugHas("Persistent config takes over from the connection of the owner that left."));
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));
    EXPECT_EQ(server.accepted(), 2); // not started again
    std::uint32_t current = 0;
    EXPECT_EQ(engine->getOwner(&current), nullptr);
    EXPECT_EQ(current, id);
}

// A persistent request that ends without its connection becoming persistent.cfg's (refused by
// its owner, failed, or allowed while the file names another connection) gives the machine back
// to persistent.cfg's connection: the retry goes to persistent.cfg's server, nobody's, and the
// program's server never gets another session, even when the system trusts its certificate.
namespace {

struct EndedRequestCase {
    const char* name;
    bool reachable; // else the program's server cannot be reached and no question comes
    IVpnClientCtrl::CertAction answer;
};

class EndedPersistentRequest : public EngineFixture, public ::testing::WithParamInterface<EndedRequestCase> {};

void PrintTo(const EndedRequestCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

TEST_P(EndedPersistentRequest, HandsTheMachineBackToPersistentConfig)
{
    const EndedRequestCase& c = GetParam();
    ::setenv("SSL_CERT_FILE", zt::test::testPki().caCert.c_str(), 1);
    // persistent.cfg's server ends each session after the handshake: a retry every 30 s.
    RepeatServer persistentServer([](ServerPeer&, int) {});
    // Sessions end at the client's word: an allowed one stays before its login.
    RepeatServer programsServer([](ServerPeer& peer, int) { peer.drainUntilClosed(); });
    const zt::test::ClosedLoopbackPort dead;
    writePersistent(persistentServer.address(), kWrongFingerprint, true);
    start();
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Error && clientThreadEnded(); }));
    const int persistentSessions = persistentServer.accepted();

    TestController& program = add("nobody", true, true, 65534);
    std::uint32_t id = 0;
    const std::string target = c.reachable ? programsServer.address() : "127.0.0.1:" + std::to_string(dead.port());
    ASSERT_EQ(program.connect(&id, target, kUser, kPassword, true), 0);
    if (c.reachable) {
        ASSERT_TRUE(program.waitFor(Status::ES_Ssl));
        // An allow that hands the request back answers 1, as the refusal that ends it answers 0.
        ASSERT_EQ(program.acceptCertificate(id, c.answer), c.answer == IVpnClientCtrl::CA_ALLOW ? 1 : 0);
    }
    // The retry is planned once the attempt, or the first retry to persistent.cfg's server, has
    // failed and its thread ended.
    ASSERT_TRUE(eventually([&] {
        return engine->getOwner(nullptr) == nullptr && machine() == Status::ES_Error && clientThreadEnded() &&
               worker().reconnectPending();
    }));
    EXPECT_TRUE(logs.debugHas("Persistent request ended"));

    advance(30);
    ASSERT_TRUE(eventually([&] { return persistentServer.accepted() > persistentSessions; }));
    EXPECT_EQ(programsServer.accepted(), c.reachable ? 1 : 0);
    const Status view = program.view(); // still logged in, no longer the owner
    EXPECT_FALSE(view.isOwner);
    EXPECT_EQ(view.vpnId, id);
    std::string host;
    std::uint16_t port = 0;
    fsm->getServerPort(host, port);
    EXPECT_EQ(ntohs(port), persistentServer.port());
    stop();
    EXPECT_EQ(storedFingerprint(), kWrongFingerprint);
}

INSTANTIATE_TEST_SUITE_P(
    EngineFixture, EndedPersistentRequest,
    ::testing::Values(EndedRequestCase{"RefusedByItsOwner", true, IVpnClientCtrl::CA_DENY},
                      EndedRequestCase{"ServerUnreachable", false, IVpnClientCtrl::CA_DENY},
                      EndedRequestCase{"AllowedWhileTheFileNamesAnotherConnection", true, IVpnClientCtrl::CA_ALLOW}),
    [](const ::testing::TestParamInfo<EndedRequestCase>& info) { return info.param.name; });

// A persistent request lasts 30 minutes at most from its connect, its walk of the server list and
// its certificate question together: one still walking or still asking then ends, and the machine
// goes back to persistent.cfg's connection, nobody's (without an active file the attempt only
// ends). A request completed before stays as it was. The client's own waits run on the same
// clock, so the program's server list holds more than one item (a wait that runs out moves the
// walk on) and a question comes later than its connect (its own 30 minutes end later).
namespace {

enum class RequestAtTheLimit { Walking, Asking, WalkingWithoutFile, CompletedWithoutFile };

struct RequestLimitCase {
    const char* name;
    RequestAtTheLimit state;
};

class PersistentRequestLimit : public EngineFixture,
                               public ::testing::WithParamInterface<RequestLimitCase> {};

void PrintTo(const RequestLimitCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

TEST_P(PersistentRequestLimit, EndsARequestStillPendingAndLeavesACompletedOne)
{
    const RequestLimitCase& c = GetParam();
    const bool withFile = c.state == RequestAtTheLimit::Walking || c.state == RequestAtTheLimit::Asking;
    const bool completed = c.state == RequestAtTheLimit::CompletedWithoutFile;
    const bool asked = c.state == RequestAtTheLimit::Asking || completed;
    // persistent.cfg's server ends each session after the handshake: a retry every 30 s.
    RepeatServer persistentServer([](ServerPeer&, int) {});
    // Sessions end at the client's word, or log in for the completed request.
    RepeatServer programsServer([&](ServerPeer& peer, int index) {
        if (completed)
            serveLoginEachTime(peer, index);
        else
            peer.drainUntilClosed();
    });
    if (withFile) writePersistent(persistentServer.address(), fingerprintOfServer(), true);
    start();
    if (withFile) {
        ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Error && clientThreadEnded(); }));
    }
    const int persistentSessions = persistentServer.accepted();
    const char* const timedOut = "Persistent request ended - not completed within 30 minutes.";

    TestController& program = add("nobody", true, true, 65534);
    const std::string list =
        programsServer.address() + ", " + programsServer.address() + ", " + programsServer.address();
    programsServer.holdHandshakes();
    std::uint32_t id = 0;
    ASSERT_EQ(program.connect(&id, list, kUser, kPassword, true), 0);
    ASSERT_TRUE(eventually([&] { return programsServer.accepted() == 1; })); // walking: its handshake held
    int passed = 0;
    if (asked) {
        advance(30); // within the handshake's own wait
        passed = 30;
        programsServer.releaseHandshakes();
        ASSERT_TRUE(program.waitFor(Status::ES_Ssl));
    }
    if (completed) {
        // No file to reload (1): the allowed request ends and the connection stays the program's.
        program.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW);
        ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));
    }

    advance(VpnEngine::kPersistentRequestLimitSeconds - passed - 1);
    if (!completed) {
        EXPECT_EQ(machine(), asked ? Status::ES_Ssl : Status::ES_Connecting);
        EXPECT_FALSE(logs.debugHas(timedOut));
    }
    EXPECT_EQ(engine->getOwner(nullptr), &program);
    EXPECT_EQ(program.view().persistent, !completed);
    EXPECT_EQ(persistentServer.accepted(), persistentSessions);

    const char* const noRequest = "Persistent request time limit passed - no request over it.";
    advance(1);
    if (completed) {
        // Its connection may meanwhile end by its own deadline on the advanced clock, and be
        // planned again for its owner.
        ASSERT_TRUE(eventually([&] { return logs.debugHas(noRequest); })) << logs.debugLog();
        EXPECT_EQ(engine->getOwner(nullptr), &program);
        EXPECT_FALSE(logs.debugHas(timedOut));
        EXPECT_EQ(programsServer.accepted(), 1);
        return;
    }
    ASSERT_TRUE(eventually([&] { return logs.debugHas(timedOut); })) << logs.debugLog();
    if (withFile) {
        // persistent.cfg's connection at once after the program's attempt has ended, nobody's.
        ASSERT_TRUE(eventually([&] { return persistentServer.accepted() == persistentSessions + 1; }))
            << "persistent.cfg's server: " << persistentServer.accepted() << " sessions, status "
            << static_cast<int>(machine());
        EXPECT_TRUE(
            logs.debugHas("Persistent config takes over from the connection of the persistent request that "
                          "ran out of time."));
        EXPECT_EQ(engine->getOwner(nullptr), nullptr);
        const Status view = program.view();
        EXPECT_FALSE(view.isOwner);
        EXPECT_TRUE(view.persistent);
        EXPECT_EQ(ntohs(view.port), persistentServer.port());
    } else {
        ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Disconnected; }))
            << "status " << static_cast<int>(machine());
        EXPECT_EQ(engine->getOwner(nullptr), &program);
        EXPECT_FALSE(program.view().persistent);
        EXPECT_FALSE(worker().reconnectPending());
    }
    EXPECT_EQ(programsServer.accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(EngineFixture, PersistentRequestLimit,
                         ::testing::Values(RequestLimitCase{"StillWalking", RequestAtTheLimit::Walking},
                                           RequestLimitCase{"StillAsking", RequestAtTheLimit::Asking},
                                           RequestLimitCase{"StillWalkingWithoutAnActiveFile",
                                                            RequestAtTheLimit::WalkingWithoutFile},
                                           RequestLimitCase{"CompletedBeforeWithoutAnActiveFile",
                                                            RequestAtTheLimit::CompletedWithoutFile}),
                         [](const ::testing::TestParamInfo<RequestLimitCase>& info) {
                             return info.param.name;
                         });

// After a persistent request ends, however it ends, persistent.cfg's own connection is attempted
// before any other request is let in: meanwhile a persistent-flag connect is refused as a plain
// one is (same line, 1) and leaves the planned retry alone. A drop of persistent.cfg's own
// connection (its attempt fails, or it drops after it was up) lets the next request in. So
// requests that end at once, or at their 30 minutes, by one program or several users in turn,
// never keep the machine off persistent.cfg's connection for longer than one request and one
// retry. Every program asks once the request has ended and persistent.cfg's retry is planned but
// not yet started.
namespace {

enum class RequestEnd { FailsAtOnce, ReachesItsLimit };

struct RequestChainCase {
    const char* name;
    RequestEnd end;
    std::vector<std::int64_t> uids; // the programs asking in turn, one a request
    bool persistentLogsIn; // else persistent.cfg's server ends each session after the handshake
};

class RequestChain : public EngineFixture, public ::testing::WithParamInterface<RequestChainCase> {};

void PrintTo(const RequestChainCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

TEST_P(RequestChain, PersistentConfigsAttemptComesBeforeTheNextRequest)
{
    const RequestChainCase& c = GetParam();
    RepeatServer persistentServer([&](ServerPeer& peer, int index) {
        if (c.persistentLogsIn) serveLoginEachTime(peer, index);
    });
    // A request that reaches its limit walks a list of the program's server, which holds every
    // handshake; a request that fails at once goes to a port nothing listens on.
    RepeatServer programsServer([](ServerPeer& peer, int) { peer.drainUntilClosed(); });
    programsServer.holdHandshakes();
    const zt::test::ClosedLoopbackPort dead;
    const std::string target = c.end == RequestEnd::FailsAtOnce
                                   ? "127.0.0.1:" + std::to_string(dead.port())
                                   : programsServer.address() + ", " + programsServer.address() + ", " +
                                         programsServer.address();
    writePersistent(persistentServer.address(), fingerprintOfServer(), true);
    start();
    std::vector<TestController*> programs;
    for (std::size_t i = 0; i < c.uids.size(); ++i)
        programs.push_back(&add("user" + std::to_string(i), true, true, c.uids[i]));

    // persistent.cfg's own connection drops: up and cut by its server, or failed at its handshake.
    const auto persistentDrops = [&] {
        if (c.persistentLogsIn) {
            if (!eventually([&] { return machine() == Status::ES_Connected; })) return false;
            persistentServer.kick();
        }
        return eventually([&] {
            return machine() == Status::ES_Error && clientThreadEnded() && worker().reconnectPending();
        });
    };
    ASSERT_TRUE(persistentDrops()) << logs.debugLog();

    const char* const refused = "Connect cannot be executed - VPN is persistent.";
    constexpr int kRequests = 4;
    for (int request = 0; request < kRequests; ++request) {
        SCOPED_TRACE("request " + std::to_string(request + 1));
        TestController& asking = *programs[static_cast<std::size_t>(request) % programs.size()];
        const int sessions = persistentServer.accepted();
        const int attempts = logs.debugCount("Connect(User:");
        std::uint32_t id = 0;
        // Let in at the drop of persistent.cfg's own connection.
        ASSERT_EQ(asking.connect(&id, target, kUser, kPassword, true), 0) << logs.debugLog();

        // The request ends; persistent.cfg's retry is planned and not yet started.
        if (c.end == RequestEnd::FailsAtOnce) {
            ASSERT_TRUE(eventually([&] {
                return machine() == Status::ES_Error && clientThreadEnded() && worker().reconnectPending() &&
                       engine->getOwner(nullptr) == nullptr;
            })) << logs.debugLog();
        } else {
            ASSERT_TRUE(eventually([&] { return programsServer.accepted() > 0 && machine() == Status::ES_Connecting; }));
            const int limits = logs.debugCount("Persistent request ended - not completed within 30 minutes.");
            // The worker ends the request at its limit and then hands the asking program its first
            // record of the hand-back (the connection no longer its own): held there, it cannot
            // start persistent.cfg's retry, which the end of the disconnection plans at once.
            asking.holdRecordWhen(
                [id](const Status& record) { return record.vpnId == id && !record.isOwner; });
            advance(VpnEngine::kPersistentRequestLimitSeconds);
            ASSERT_TRUE(asking.awaitHeldRecord()) << logs.debugLog();
            EXPECT_EQ(logs.debugCount("Persistent request ended - not completed within 30 minutes."),
                      limits + 1);
            ASSERT_TRUE(eventually([&] {
                return machine() == Status::ES_Disconnected && clientThreadEnded() &&
                       worker().reconnectPending();
            })) << "status "
                << static_cast<int>(machine()) << "\n"
                << logs.debugLog();
        }
        // Every program asks again at once and is refused; the retry stays planned as it was.
        const int refusals = logs.debugCount(refused);
        const std::int64_t planned = worker().reconnectTime();
        for (TestController* program : programs) {
            std::uint32_t refusedId = 0;
            EXPECT_EQ(program->connect(&refusedId, target, kUser, kPassword, true), 1);
        }
        EXPECT_EQ(logs.debugCount(refused), refusals + static_cast<int>(programs.size()));
        EXPECT_TRUE(worker().reconnectPending());
        EXPECT_EQ(worker().reconnectTime(), planned);
        EXPECT_EQ(logs.debugCount("Connect(User:"), attempts + 1);
        EXPECT_EQ(persistentServer.accepted(), sessions);
        // The retry: 30 s after a failure, at once after the disconnection at the limit.
        if (c.end == RequestEnd::FailsAtOnce)
            advance(VpnEngine::kReconnectAfterErrorSeconds);
        else
            asking.releaseRecord();
        // persistent.cfg's own attempt, the only attempt since the request's.
        ASSERT_TRUE(eventually([&] { return persistentServer.accepted() == sessions + 1; })) << logs.debugLog();
        ASSERT_TRUE(persistentDrops()) << logs.debugLog();
        EXPECT_EQ(logs.debugCount("Connect(User:"), attempts + 2) << logs.debugLog();
        std::string host;
        std::uint16_t port = 0;
        fsm->getServerPort(host, port);
        EXPECT_EQ(ntohs(port), persistentServer.port());
        EXPECT_EQ(engine->getOwner(nullptr), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EngineFixture, RequestChain,
    ::testing::Values(RequestChainCase{"OneProgramItsRequestsFailingAtOnce", RequestEnd::FailsAtOnce, {65534}, false},
                      RequestChainCase{"OneProgramItsRequestsReachingTheirLimit", RequestEnd::ReachesItsLimit,
                                       {65534}, false},
                      RequestChainCase{"ThreeUsersInTurn", RequestEnd::FailsAtOnce, {1000, 1001, 65534}, false},
                      RequestChainCase{"PersistentConfigsConnectionUpAndCutBetweenRequests",
                                       RequestEnd::FailsAtOnce, {65534}, true}),
    [](const ::testing::TestParamInfo<RequestChainCase>& info) { return info.param.name; });

// The owner's allow of a persistent-flag question answers what became of the connection: 0 when
// it goes on, as the program's (persistent.cfg has no active connection to go back to: missing,
// holding none, or unreadable) or as persistent.cfg's own (root has stored it meanwhile, or it was
// made with persistent.cfg's own settings and its certificate passes persistent.cfg's rules); 1
// when the request is handed back to persistent.cfg's connection, which the engine keeps while
// the file is removed, rewritten without it or unreadable, or ended with the file made inactive.
namespace {

enum class FileAtStart { None, WithoutConnection, Unreadable, Active };
enum class RootMeanwhile {
    Nothing,
    Removes,
    RewritesWithoutConnection,
    LeavesUnreadable,
    StoresTheRequest,
    MakesInactive,
    NamesAnotherServer
};
enum class AfterTheAllow { ProgramsConnection, PersistentConfigsOwn, HandedBack, Ended };

struct AllowCase {
    const char* name;
    FileAtStart file;
    bool persistentSettings; // the request is made with persistent.cfg's server, user and password
    RootMeanwhile root;      // what root does to persistent.cfg while the question waits
    int answer;
    AfterTheAllow after;
};

class AllowOfAPersistentRequest : public EngineFixture, public ::testing::WithParamInterface<AllowCase> {};

void PrintTo(const AllowCase& c, std::ostream* out)
{
    *out << c.name;
}

const char* const kFileWithoutConnection =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><connections/></config>\n";
const char* const kHalfWrittenFile = "<config><connections>";

} // namespace

TEST_P(AllowOfAPersistentRequest, AnswersWhetherTheAllowedConnectionGoesOn)
{
    const AllowCase& c = GetParam();
    // persistent.cfg's first attempt fails at its handshake, which lets a request in; later
    // sessions log in.
    RepeatServer persistentServer([](ServerPeer& peer, int index) {
        if (index > 0) engine_test::serveLogin(peer, kUser, kPassword);
    });
    // The program's server logs in where the allowed connection goes on; elsewhere its session
    // ends at the client's word.
    const bool goesOn =
        c.after == AfterTheAllow::ProgramsConnection || c.after == AfterTheAllow::PersistentConfigsOwn;
    RepeatServer programsServer([goesOn](ServerPeer& peer, int index) {
        if (goesOn)
            serveLoginEachTime(peer, index);
        else
            peer.drainUntilClosed();
    });
    RepeatServer otherServer(&serveLoginEachTime);
    switch (c.file) {
    case FileAtStart::None:
        break;
    case FileAtStart::WithoutConnection:
        zt::test::writeFile(persistentFile(), kFileWithoutConnection);
        break;
    case FileAtStart::Unreadable:
        zt::test::writeFile(persistentFile(), kHalfWrittenFile);
        break;
    case FileAtStart::Active:
        writePersistent(persistentServer.address(), fingerprintOfServer(), true);
        break;
    }
    start();
    if (c.file == FileAtStart::Active) {
        ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Error && clientThreadEnded(); }));
    }
    TestController& program = add("nobody", true, true, 65534);
    const RepeatServer& target = c.persistentSettings ? persistentServer : programsServer;
    const int targetSessions = target.accepted();
    std::uint32_t id = 0;
    ASSERT_EQ(program.connect(&id, target.address(), kUser, kPassword, true), 0);
    ASSERT_TRUE(program.waitFor(Status::ES_Ssl));

    switch (c.root) {
    case RootMeanwhile::Nothing:
        break;
    case RootMeanwhile::Removes:
        ASSERT_EQ(std::remove(persistentFile().c_str()), 0);
        break;
    case RootMeanwhile::RewritesWithoutConnection:
        zt::test::writeFile(persistentFile(), kFileWithoutConnection);
        break;
    case RootMeanwhile::LeavesUnreadable:
        zt::test::writeFile(persistentFile(), kHalfWrittenFile);
        break;
    case RootMeanwhile::StoresTheRequest: // as tunnelctl stores it
        writePersistent(target.address(), fingerprintOfServer(), true);
        break;
    case RootMeanwhile::MakesInactive:
        writePersistent(persistentServer.address(), fingerprintOfServer(), false);
        break;
    case RootMeanwhile::NamesAnotherServer:
        writePersistent(otherServer.address(), fingerprintOfServer(), true);
        break;
    }
    const RepeatServer& files = c.root == RootMeanwhile::NamesAnotherServer ? otherServer : persistentServer;
    const int filesSessions = files.accepted();
    EXPECT_EQ(program.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), c.answer) << logs.debugLog();

    switch (c.after) {
    case AfterTheAllow::ProgramsConnection:
    case AfterTheAllow::PersistentConfigsOwn: {
        const bool programs = c.after == AfterTheAllow::ProgramsConnection;
        ASSERT_TRUE(program.waitFor(Status::ES_Connected)) << logs.debugLog();
        EXPECT_EQ(engine->getOwner(nullptr), programs ? &program : nullptr);
        const Status view = program.view();
        EXPECT_EQ(view.isOwner, programs);
        EXPECT_EQ(view.persistent, !programs);
        EXPECT_EQ(view.vpnId, id);
        EXPECT_EQ(ntohs(view.port), target.port());
        EXPECT_EQ(target.accepted(), targetSessions + 1);
        break;
    }
    case AfterTheAllow::HandedBack: {
        ASSERT_TRUE(eventually([&] {
            return files.accepted() > filesSessions && machine() == Status::ES_Connected;
        })) << "persistent.cfg's server: "
            << files.accepted() << " sessions, status " << static_cast<int>(machine()) << "\n"
            << logs.debugLog();
        EXPECT_EQ(engine->getOwner(nullptr), nullptr);
        const Status view = program.view();
        EXPECT_FALSE(view.isOwner);
        EXPECT_TRUE(view.persistent);
        EXPECT_EQ(ntohs(view.port), files.port());
        EXPECT_EQ(programsServer.accepted(), 1);
        break;
    }
    case AfterTheAllow::Ended:
        ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Disconnected && clientThreadEnded(); }))
            << "status " << static_cast<int>(machine()) << "\n"
            << logs.debugLog();
        EXPECT_FALSE(program.view().persistent);
        EXPECT_FALSE(worker().reconnectPending());
        EXPECT_EQ(programsServer.accepted(), 1);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EngineFixture, AllowOfAPersistentRequest,
    ::testing::Values(AllowCase{"NoFile", FileAtStart::None, false, RootMeanwhile::Nothing, 0,
                                AfterTheAllow::ProgramsConnection},
                      AllowCase{"FileWithoutPersistentConnection", FileAtStart::WithoutConnection, false,
                                RootMeanwhile::Nothing, 0, AfterTheAllow::ProgramsConnection},
                      AllowCase{"UnreadableFile", FileAtStart::Unreadable, false, RootMeanwhile::Nothing, 0,
                                AfterTheAllow::ProgramsConnection},
                      AllowCase{"StoredMeanwhile", FileAtStart::None, false, RootMeanwhile::StoresTheRequest,
                                0, AfterTheAllow::PersistentConfigsOwn},
                      AllowCase{"MadeWithPersistentConfigsOwnSettings", FileAtStart::Active, true,
                                RootMeanwhile::Nothing, 0, AfterTheAllow::PersistentConfigsOwn},
                      AllowCase{"FileNamesAnotherConnection", FileAtStart::Active, false,
                                RootMeanwhile::Nothing, 1, AfterTheAllow::HandedBack},
                      AllowCase{"FileRemovedWhileItsCopyStaysActive", FileAtStart::Active, false,
                                RootMeanwhile::Removes, 1, AfterTheAllow::HandedBack},
                      AllowCase{"FileRewrittenWithoutItsConnection", FileAtStart::Active, false,
                                RootMeanwhile::RewritesWithoutConnection, 1, AfterTheAllow::HandedBack},
                      AllowCase{"FileUnreadableWhileItsCopyStaysActive", FileAtStart::Active, false,
                                RootMeanwhile::LeavesUnreadable, 1, AfterTheAllow::HandedBack},
                      AllowCase{"FileNowNamesAnotherServer", FileAtStart::Active, false,
                                RootMeanwhile::NamesAnotherServer, 1, AfterTheAllow::HandedBack},
                      AllowCase{"FileMadeInactive", FileAtStart::Active, false, RootMeanwhile::MakesInactive,
                                1, AfterTheAllow::Ended}),
    [](const ::testing::TestParamInfo<AllowCase>& info) { return info.param.name; });

// A request whose connection becomes persistent.cfg's own owes persistent.cfg no attempt: when
// that connection drops, another program's persistent-flag connect is let in at once, as at any
// drop of persistent.cfg's own connection. It becomes persistent.cfg's when a hand-back keeps it
// (made with persistent.cfg's settings, its owner leaves before its certificate is checked) or
// when the reload of its allow finds root has stored it.
namespace {

enum class BecomesPersistentConfigs { KeptByTheHandBackWhenItsOwnerLeaves, FoundEqualByTheReloadOfItsAllow };

class RequestThatBecamePersistentConfigs : public EngineFixture,
                                           public ::testing::WithParamInterface<BecomesPersistentConfigs> {};

const char* wayName(BecomesPersistentConfigs way)
{
    return way == BecomesPersistentConfigs::KeptByTheHandBackWhenItsOwnerLeaves
               ? "KeptByTheHandBackWhenItsOwnerLeaves"
               : "FoundEqualByTheReloadOfItsAllow";
}

void PrintTo(BecomesPersistentConfigs way, std::ostream* out)
{
    *out << wayName(way);
}

} // namespace

TEST_P(RequestThatBecamePersistentConfigs, ADropOfItLetsTheNextRequestInAtOnce)
{
    const bool handBack = GetParam() == BecomesPersistentConfigs::KeptByTheHandBackWhenItsOwnerLeaves;
    // With persistent.cfg from the start, its first attempt fails at its handshake, which lets
    // the request in.
    RepeatServer server([handBack](ServerPeer& peer, int index) {
        if (!handBack || index > 0) engine_test::serveLogin(peer, kUser, kPassword);
    });
    const zt::test::ClosedLoopbackPort dead;
    if (handBack) {
        writePersistent(server.address(), fingerprintOfServer(), true);
        start();
        ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Error && clientThreadEnded(); }));
    } else {
        start();
    }
    TestController& program = add("alice", true, true, 1000);
    TestController& next = add("nobody", true, true, 65534);
    std::uint32_t id = 0;
    if (handBack) {
        server.holdHandshakes();
        ASSERT_EQ(program.connect(&id, server.address(), kUser, kPassword, true), 0);
        ASSERT_TRUE(eventually([&] { return server.accepted() == 2; }));
        leave(program);
        server.releaseHandshakes();
    } else {
        ASSERT_EQ(program.connect(&id, server.address(), kUser, kPassword, true), 0);
        ASSERT_TRUE(program.waitFor(Status::ES_Ssl));
        writePersistent(server.address(), fingerprintOfServer(), true); // as tunnelctl stores it
        ASSERT_EQ(program.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 0);
    }
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; })) << logs.debugLog();
    ASSERT_EQ(engine->getOwner(nullptr), nullptr);
    ASSERT_EQ(logs.debugCount("Persistent config equals to current connection."), 1);

    server.kick();
    ASSERT_TRUE(eventually([&] {
        return machine() == Status::ES_Error && clientThreadEnded() && worker().reconnectPending();
    })) << logs.debugLog();
    const std::string nextServer = "127.0.0.1:" + std::to_string(dead.port());
    std::uint32_t nextId = 0;
    EXPECT_EQ(next.connect(&nextId, nextServer, kUser, kPassword, true), 0) << logs.debugLog();
    EXPECT_TRUE(logs.debugHas("Server " + nextServer + ", persistent, id[")) << logs.debugLog();
    EXPECT_FALSE(logs.debugHas("Connect cannot be executed"));
}

INSTANTIATE_TEST_SUITE_P(EngineFixture, RequestThatBecamePersistentConfigs,
                         ::testing::Values(BecomesPersistentConfigs::KeptByTheHandBackWhenItsOwnerLeaves,
                                           BecomesPersistentConfigs::FoundEqualByTheReloadOfItsAllow),
                         [](const ::testing::TestParamInfo<BecomesPersistentConfigs>& info) {
                             return std::string(wayName(info.param));
                         });

// A reload of an unchanged file, by any program or root's SIGHUP, leaves a pending persistent
// request with its owner: the owner's allow still ends the request when persistent.cfg does not
// name its connection, and the machine goes back to persistent.cfg's server.
namespace {

class ReloadDuringARequest : public EngineFixture, public ::testing::WithParamInterface<bool> {};

} // namespace

TEST_P(ReloadDuringARequest, LeavesThePendingRequestWithItsOwner)
{
    const bool byAnotherProgram = GetParam();
    RepeatServer persistentServer([](ServerPeer&, int) {});
    // Sessions end at the client's word: an allowed one stays before its login.
    RepeatServer programsServer([](ServerPeer& peer, int) { peer.drainUntilClosed(); });
    writePersistent(persistentServer.address(), fingerprintOfServer(), true);
    start();
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Error && clientThreadEnded(); }));
    const int persistentSessions = persistentServer.accepted();
    TestController& program = add("nobody", true, true, 65534);
    TestController& another = add("nobody", false, true, 65534);
    std::uint32_t id = 0;
    ASSERT_EQ(program.connect(&id, programsServer.address(), kUser, kPassword, true), 0);
    ASSERT_TRUE(program.waitFor(Status::ES_Ssl));

    EXPECT_EQ(byAnotherProgram ? another.reloadConfig() : engine->reloadConfig(), 0);
    EXPECT_EQ(machine(), Status::ES_Ssl);
    EXPECT_EQ(engine->getOwner(nullptr), &program);
    EXPECT_TRUE(program.view().persistent);

    ASSERT_EQ(program.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 1); // handed back
    EXPECT_EQ(engine->getOwner(nullptr), nullptr);
    ASSERT_TRUE(eventually([&] { return persistentServer.accepted() > persistentSessions; }));
    EXPECT_EQ(programsServer.accepted(), 1);
    EXPECT_NE(machine(), Status::ES_Connected);
}

INSTANTIATE_TEST_SUITE_P(EngineFixture, ReloadDuringARequest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ByAnotherProgram" : "BySighup";
                         });

// A reload that fails for want of a file leaves a pending persistent request alone: when root
// has then stored the connection and its owner allows it, it becomes persistent.cfg's.
TEST_F(EngineFixture, AFailedReloadLeavesAPersistentRequestThatThenBecomesPersistentConfigs)
{
    start();
    RepeatServer server(&serveLoginEachTime);
    TestController& program = add("nobody", true, true, 65534);
    TestController& bystander = add("daemon", false, true, 2);
    std::uint32_t id = 0;
    ASSERT_EQ(program.connect(&id, server.address(), kUser, kPassword, true), 0);
    ASSERT_TRUE(program.waitFor(Status::ES_Ssl));
    EXPECT_EQ(bystander.reloadConfig(), 1); // no persistent.cfg yet

    writePersistent(server.address(), fingerprintOfServer(), true); // as tunnelctl stores it
    ASSERT_EQ(program.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 0);
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));
    EXPECT_EQ(engine->getOwner(nullptr), nullptr);
    EXPECT_TRUE(bystander.view().persistent);

    leave(program);
    EXPECT_EQ(machine(), Status::ES_Connected);
    EXPECT_EQ(server.accepted(), 1);
}

// A reload during a disconnection plans the file's server even when it finds the ending
// connection equal to the file: root's last word wins.
TEST_F(EngineFixture, AReloadDuringADisconnectionPlansTheFilesServer)
{
    RepeatServer first(&serveLoginEachTime), second(&serveLoginEachTime);
    startPersistentConnection(first);

    tunnel.holdConnectionDelete();
    writePersistent(second.address(), fingerprintOfServer(), true);
    EXPECT_EQ(engine->reloadConfig(), 0);
    ASSERT_TRUE(tunnel.awaitHeldConnectionDelete());
    ASSERT_EQ(machine(), Status::ES_Disconnecting);
    writePersistent(first.address(), fingerprintOfServer(), true); // root takes it back at once
    EXPECT_EQ(engine->reloadConfig(), 0);
    tunnel.releaseConnectionDelete();

    ASSERT_TRUE(eventually([&] { return first.accepted() == 2 && machine() == Status::ES_Connected; }));
    EXPECT_EQ(second.accepted(), 0);
}

// A reload that applies an active file while the ended attempt's thread still ends: its connect
// is refused (180) and the reload answers 1, but the connection is nobody's at once and a retry
// of the file's settings is planned 30 s later, also when the ended attempt had never been
// connected and so had no retry of its own; it runs with no owner, judged by the file's rules.
namespace {

enum class EndedAttempt {
    ProgramsConnection,            // dropped, retry planned by the drop
    PersistentConfigsConnection,   // to another server, dropped likewise
    ProgramsNeverConnectedAttempt, // failed before it was connected: nothing planned
};

struct ReloadRefusedCase {
    const char* name;
    EndedAttempt ended;
    int error; // the ended attempt's code, which the status keeps
};

class ReloadRefusedWhileTheThreadEnds : public EngineFixture,
                                        public ::testing::WithParamInterface<ReloadRefusedCase> {};

void PrintTo(const ReloadRefusedCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

TEST_P(ReloadRefusedWhileTheThreadEnds, LeavesARetryOfTheFilesConnectionWithNoOwner)
{
    const ReloadRefusedCase& c = GetParam();
    RepeatServer dropped(&serveLoginEachTime);
    RepeatServer files([](ServerPeer& peer, int) { engine_test::serveLogin(peer, "dave", kPassword); });
    const zt::test::ClosedLoopbackPort dead;
    if (c.ended == EndedAttempt::PersistentConfigsConnection)
        startPersistentConnection(dropped);
    else
        start();
    TestController& program = add("nobody", true, true, 65534);
    TestController& bystander = add("bob", true, true, 1001);
    if (c.ended == EndedAttempt::ProgramsConnection) connectAndAccept(program, dropped.address());
    const int questions = program.count(Status::ES_Ssl);

    engine_test::HeldStatusReports reports(fsm.get());
    if (c.ended == EndedAttempt::ProgramsNeverConnectedAttempt) {
        reports.holdNext();
        std::uint32_t id = 0;
        ASSERT_EQ(program.connect(&id, "127.0.0.1:" + std::to_string(dead.port()), kUser, kPassword, false),
                  0);
        ASSERT_TRUE(reports.awaitHeld()); // the failure is reported, the thread runs on
        ASSERT_FALSE(worker().reconnectPending());
    } else {
        tunnel.holdConnectionDelete();
        dropped.kick();
        ASSERT_TRUE(tunnel.awaitHeldConnectionDelete()); // the end is reported, the thread runs on
    }
    ASSERT_EQ(machine(), Status::ES_Error);
    writePersistent(files.address(), fingerprintOfServer(), true, "dave");
    const std::int64_t reloadedAt = WorkerThread::now();
    EXPECT_EQ(engine->reloadConfig(), 1);
    EXPECT_EQ(logs.debugCount("Connect call failed (180)."), 1);
    EXPECT_TRUE(worker().reconnectPending());
    EXPECT_EQ(worker().reconnectTime(), reloadedAt + 30);
    EXPECT_EQ(engine->getOwner(nullptr), nullptr);
    for (TestController* reader : {&program, &bystander}) {
        const Status view = reader->view();
        EXPECT_FALSE(view.isOwner);
        EXPECT_FALSE(view.sameUserAsOwner);
        EXPECT_TRUE(view.persistent);
        EXPECT_EQ(view.errorCode, static_cast<std::uint32_t>(c.error));
    }
    tunnel.releaseConnectionDelete();
    reports.release();
    ASSERT_TRUE(eventually([&] { return clientThreadEnded(); }));

    advance(30);
    ASSERT_TRUE(eventually([&] { return files.accepted() == 1 && machine() == Status::ES_Connected; }))
        << "files: " << files.accepted() << ", status " << static_cast<int>(machine());
    EXPECT_EQ(engine->getOwner(nullptr), nullptr);
    EXPECT_EQ(program.count(Status::ES_Ssl), questions); // no request: the file's rules decided
    for (TestController* reader : {&program, &bystander}) {
        const Status view = reader->view();
        EXPECT_FALSE(view.isOwner);
        EXPECT_TRUE(view.persistent);
        EXPECT_STREQ(view.user, "dave");
        EXPECT_EQ(ntohs(view.port), files.port());
    }
    EXPECT_EQ(dropped.accepted(), c.ended == EndedAttempt::ProgramsNeverConnectedAttempt ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    EngineFixture, ReloadRefusedWhileTheThreadEnds,
    ::testing::Values(ReloadRefusedCase{"AProgramsPlainConnection", EndedAttempt::ProgramsConnection,
                                        vpn::result::kClosedByPeer},
                      ReloadRefusedCase{"PersistentConfigsEarlierConnection",
                                        EndedAttempt::PersistentConfigsConnection,
                                        vpn::result::kClosedByPeer},
                      ReloadRefusedCase{"AProgramsAttemptThatNeverConnected",
                                        EndedAttempt::ProgramsNeverConnectedAttempt,
                                        vpn::result::kConnectionRefused}),
    [](const ::testing::TestParamInfo<ReloadRefusedCase>& info) { return info.param.name; });

// A pin replaces only the fingerprint its connection was judged against: the fingerprint root
// has just written stays.
TEST_F(EngineFixture, ThePinNeverOverwritesAFingerprintRootHasJustWritten)
{
    ::setenv("SSL_CERT_FILE", zt::test::testPki().caCert.c_str(), 1);
    RepeatServer server(&serveLoginEachTime);
    writePersistent(server.address(), kWrongFingerprint, true);
    start();
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));
    ASSERT_TRUE(logs.debugHas("but the new certificate is still valid"));

    writePersistent(server.address(), kRootsNewFingerprint, true);
    EXPECT_EQ(engine->reloadConfig(), 0); // the disconnection happens within
    EXPECT_EQ(storedFingerprint(), kRootsNewFingerprint);
}

// A hand-back keeps a running connection with persistent.cfg's settings only when persistent.cfg's
// rules accept its certificate: one its owner accepted, neither pinned nor trusted, is ended and
// its retries are refused.
TEST_F(EngineFixture, TheHandBackEndsAConnectionWhoseCertificatePersistentConfigRefuses)
{
    ::setenv("SSL_CERT_FILE", zt::test::testPki().otherCaCert.c_str(), 1);
    // Sessions end at the client's word: the accepted one stays before its login.
    RepeatServer server([](ServerPeer& peer, int) { peer.drainUntilClosed(); });
    writePersistent(server.address(), kWrongFingerprint, true);
    start();
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Error && clientThreadEnded(); }));
    const char* const refused = "CheckCertificate - remote endpoint's certificate fingerprint does not match.";
    ASSERT_EQ(logs.debugCount(refused), 1);

    // A program that knows persistent.cfg's server, user and password.
    TestController& program = add("alice", true, true, 1000);
    TestController& another = add("alice", false, true, 1000);
    std::uint32_t id = 0;
    ASSERT_EQ(program.connect(&id, server.address(), kUser, kPassword, true), 0);
    ASSERT_TRUE(program.waitFor(Status::ES_Ssl));
    EXPECT_EQ(another.reloadConfig(), 0);
    ASSERT_EQ(program.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 1); // handed back
    leave(program);

    ASSERT_TRUE(eventually([&] {
        return logs.debugCount(refused) == 2 && machine() == Status::ES_Error && clientThreadEnded();
    }));
    EXPECT_FALSE(logs.debugHas("Persistent config equals to current connection."));
    EXPECT_EQ(engine->getOwner(nullptr), nullptr);
}

// A status is one attempt's: while a reload's disconnection ends the running connection, the
// status shows that connection's server, port and user, not those planned for the next one.
TEST_F(EngineFixture, AStatusShowsTheServerPortAndUserOfOneAttempt)
{
    RepeatServer first(&serveLoginEachTime), second(&serveLoginEachTime);
    startPersistentConnection(first);
    TestController& reader = add("alice", false);

    tunnel.holdConnectionDelete();
    writePersistent(second.address(), fingerprintOfServer(), true, "dave");
    EXPECT_EQ(engine->reloadConfig(), 0);
    ASSERT_TRUE(tunnel.awaitHeldConnectionDelete());
    const Status view = reader.view();
    EXPECT_EQ(view.status, Status::ES_Disconnecting);
    EXPECT_EQ(ntohs(view.port), first.port());
    EXPECT_STREQ(view.user, kUser);
    tunnel.releaseConnectionDelete();
}

TEST_F(EngineFixture, DetectsTheCertificateOfAServer)
{
    start();
    RepeatServer server([](ServerPeer& peer, int) { peer.drainUntilClosed(); });
    TestController& user = add("alice", false, false);
    ASSERT_EQ(user.detectRemoteCertificate("127.0.0.1", htons(static_cast<std::uint16_t>(server.port()))), 0);
    vpncmgr::DetectCertificateContext::Status status;
    vpn::CertVector* chain = nullptr;
    ASSERT_TRUE(eventually([&] {
        user.getDetectedRemoteCertificate(status, &chain);
        return status.state != 0;
    }));
    ASSERT_EQ(status.state, 1u);
    EXPECT_EQ(status.error, 0);
    EXPECT_EQ(status.host, "127.0.0.1");
    ASSERT_NE(chain, nullptr); // owned by the detection
    std::string fingerprint;
    ASSERT_EQ(vpn::SslHelperVpn::getCertFingerprint((*chain)[0], fingerprint), 0);
    EXPECT_EQ(fingerprint, fingerprintOfServer());

    // A port where nobody listens: the detection fails with a code and no chain.
    const zt::test::ClosedLoopbackPort closed;
    ASSERT_EQ(user.detectRemoteCertificate("127.0.0.1", htons(static_cast<std::uint16_t>(closed.port()))), 0);
    ASSERT_TRUE(eventually([&] {
        user.getDetectedRemoteCertificate(status, &chain);
        return status.state != 0;
    }));
    EXPECT_EQ(status.state, 2u);
    EXPECT_NE(status.error, 0);
    EXPECT_EQ(chain, nullptr);
    EXPECT_TRUE(logs.debugHas("Callback RemoteEndpointCertificateRead called from libVpn(Loaded)."));
}

// A program's new detection stops the one it replaces, and a program that leaves stops its own:
// their results would go to nobody.
TEST_F(EngineFixture, ReplacedDetectionAndTheDetectionOfALeavingProgramStop)
{
    start();
    zt::test::BoundLoopbackSocket silent; // accepts TCP, never answers the handshake
    const auto port = htons(static_cast<std::uint16_t>(silent.port()));
    const auto aborted = [](const vpncmgr::DetectionPtr& detection) {
        const auto status = detection->getStatus();
        return status.state == 2 && status.error == vpn::result::kAborted;
    };
    TestController& user = add("alice", false);
    ASSERT_EQ(user.detectRemoteCertificate("127.0.0.1", port), 0);
    const vpncmgr::DetectionPtr replaced = user.getDetection();
    ASSERT_EQ(user.detectRemoteCertificate("127.0.0.1", port), 0);
    const vpncmgr::DetectionPtr current = user.getDetection();
    EXPECT_TRUE(eventually([&] { return aborted(replaced); }));
    EXPECT_EQ(current->getStatus().state, 0u);
    leave(user);
    EXPECT_TRUE(eventually([&] { return aborted(current); }));
}

// Every line about a program's attempt is its user's, whichever thread writes it (the client's
// walk, name resolution and certificate question, the worker's status fan-out), until the
// connection becomes persistent.cfg's own: then its lines are the service's. A disconnection
// is charged to whoever asked for it.
TEST_F(EngineFixture, AnAttemptIsChargedToItsRequestersUserUntilPersistentConfigTakesItOver)
{
    using vpncmgr::CallerScope;
    const auto charges = zt::test::ChargeStream::attachTo(*vpncmgr::fl_debug);
    ASSERT_TRUE(charges);
    start();
    RepeatServer server(serveLoginEachTime);
    // A name to resolve, as a program gives it.
    const std::string address = "localhost:" + std::to_string(server.port());
    TestController& owner = add("alice", true, true, 1000);
    TestController& root = add("root", true, true, 0);
    const auto callersSinceForget = [&] {
        const std::vector<int64_t> all = charges->callersOf("");
        return std::set<int64_t>(all.begin(), all.end());
    };

    charges->forget();
    // As the desktop program makes its connection persistent: a request with the persistent
    // flag, the file written, the certificate allowed.
    std::uint32_t id = 0;
    {
        const CallerScope call(1000); // as the RPC server serves the program's calls
        ASSERT_EQ(owner.connect(&id, address, kUser, kPassword, true), 0);
        ASSERT_TRUE(owner.waitFor(Status::ES_Ssl));
        writePersistent(address, fingerprintOfServer(), true);
        ASSERT_EQ(owner.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 0);
    }
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; }));
    // Up to the reload that the allow runs, every line is alice's but the worker's plan of the
    // request's time limit, a timer of the service's. The reload's change of owner comes while
    // the attempt's thread still writes: from then on its lines are the service's.
    std::set<int64_t> untilReload;
    for (const zt::test::ChargeStream::Line& line : charges->snapshot()) {
        if (line.text.find("WorkerThread - wait ") == std::string::npos) untilReload.insert(line.caller);
        if (line.text.find("Reading configuration.") != std::string::npos) break;
    }
    EXPECT_EQ(untilReload, (std::set<int64_t>{1000})) << charges->dump();
    EXPECT_EQ(charges->callersOf("Reading configuration."), (std::vector<int64_t>{1000})) << charges->dump();
    // The attempt's own thread wrote some of them: its walk and name resolution.
    EXPECT_EQ(charges->callersOf("] - server name resolved - 127.0.0.1"), (std::vector<int64_t>{1000}));
    EXPECT_EQ(charges->callersOf("] - SSL connection successfully established"), (std::vector<int64_t>{1000}));

    // It went on as persistent.cfg's own, nobody's: what it writes from then on is the service's.
    ASSERT_EQ(engine->getOwner(nullptr), nullptr);
    charges->forget();
    server.kick();
    ASSERT_TRUE(eventually([&] { return clientThreadEnded() && worker().reconnectPending(); })) << charges->dump();
    advance(30);
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected && server.accepted() == 2; }));
    EXPECT_EQ(callersSinceForget(), (std::set<int64_t>{CallerScope::kNoCaller})) << charges->dump();

    // Root ends it: the disconnection's lines are root's, also those of its own thread.
    writePersistent(address, fingerprintOfServer(), false);
    charges->forget();
    {
        const CallerScope call(0);
        ASSERT_EQ(root.disconnect(id, true), 0);
    }
    ASSERT_TRUE(charges->waitFor("Disconnect thread ends."));
    EXPECT_EQ(charges->callersOf("Disconnect thread ends."), (std::vector<int64_t>{0})) << charges->dump();
}

namespace {

// The callers of the lines from the first that contains `first` on, but those that contain
// `skip` (when not empty).
std::set<int64_t> callersFrom(zt::test::ChargeStream& charges, const std::string& first, const std::string& skip = "")
{
    std::set<int64_t> callers;
    bool reached = false;
    for (const zt::test::ChargeStream::Line& line : charges.snapshot()) {
        reached = reached || line.text.find(first) != std::string::npos;
        if (reached && (skip.empty() || line.text.find(skip) == std::string::npos)) callers.insert(line.caller);
    }
    return callers;
}

} // namespace

// Any program may reload persistent.cfg. A reload that finds root's file unchanged is its
// caller's; what a change sets going (the change, persistent.cfg's attempt, the disconnection
// of a file made inactive) is the service's own, whichever program's call found it, so that no
// user's bound holds it back.
TEST_F(EngineFixture, WhatRootsChangedFileSetsGoingIsTheServicesWhoeverReloads)
{
    using vpncmgr::CallerScope;
    RepeatServer server(serveLoginEachTime);
    writePersistent(server.address(), fingerprintOfServer(), false);
    start();
    const auto charges = zt::test::ChargeStream::attachTo(*vpncmgr::fl_debug);
    ASSERT_TRUE(charges);
    const auto reloadOfAUser = [&] {
        const CallerScope call(1000); // as the RPC server serves a program's call
        return engine->reloadConfig();
    };

    // Unchanged: the reading is all it writes.
    ASSERT_EQ(reloadOfAUser(), 0);
    EXPECT_EQ(charges->callersOf("Reading configuration."), (std::vector<int64_t>{1000})) << charges->dump();
    EXPECT_EQ(charges->callersOf("Persistent config"), (std::vector<int64_t>{})) << charges->dump();

    // Root makes it active: the attempt is nobody's, on the reloading call's thread and its own.
    writePersistent(server.address(), fingerprintOfServer(), true);
    charges->forget();
    ASSERT_EQ(reloadOfAUser(), 0);
    ASSERT_TRUE(eventually([&] { return machine() == Status::ES_Connected; })) << charges->dump();
    EXPECT_EQ(charges->callersOf("Reading configuration."), (std::vector<int64_t>{1000})) << charges->dump();
    EXPECT_EQ(callersFrom(*charges, "Persistent config changed (enabled)."),
              (std::set<int64_t>{CallerScope::kNoCaller}))
        << charges->dump();
    EXPECT_EQ(charges->callersOf("Connect(User: "), (std::vector<int64_t>{CallerScope::kNoCaller})) << charges->dump();
    EXPECT_EQ(charges->callersOf("] - SSL connection successfully established"),
              (std::vector<int64_t>{CallerScope::kNoCaller}))
        << charges->dump();

    // Root makes it inactive: the disconnection, on its own thread too, is the service's.
    writePersistent(server.address(), fingerprintOfServer(), false);
    charges->forget();
    ASSERT_EQ(reloadOfAUser(), 0);
    ASSERT_TRUE(charges->waitFor("Disconnect thread ends.")) << charges->dump();
    EXPECT_EQ(charges->callersOf("Reading configuration."), (std::vector<int64_t>{1000})) << charges->dump();
    EXPECT_EQ(callersFrom(*charges, "Persistent config changed (disabled)."),
              (std::set<int64_t>{CallerScope::kNoCaller}))
        << charges->dump();
}

// The owner of a persistent request leaves at its session's end: its leaving is its user's, the
// hand-back to persistent.cfg and all that follows (the request's disconnection on its own
// thread, persistent.cfg's attempt) are the service's.
TEST_F(EngineFixture, TheHandBackAtALeavingOwnerIsTheServices)
{
    using vpncmgr::CallerScope;
    // persistent.cfg's server ends each session after the handshake: a retry every 30 s.
    RepeatServer persistentServer([](ServerPeer&, int) {});
    ASSERT_TRUE(startWithPersistentAttemptFailed(persistentServer));
    RepeatServer userServer([](ServerPeer& peer, int) { peer.drainUntilClosed(); });
    const auto charges = zt::test::ChargeStream::attachTo(*vpncmgr::fl_debug);
    ASSERT_TRUE(charges);
    TestController* owner = nullptr;
    std::uint32_t id = 0;
    ASSERT_TRUE(askPersistentRequestAsAlice(userServer, &owner, &id));
    charges->forget();
    {
        const CallerScope sessionEnd(1000);
        leave(*owner);
    }
    ASSERT_TRUE(eventually([&] {
        return persistentServer.accepted() == 2 && machine() == Status::ES_Error && clientThreadEnded() &&
               worker().reconnectPending();
    })) << charges->dump();
    EXPECT_EQ(charges->callersOf("Owner VCC has left - VPN has no owner now."), (std::vector<int64_t>{1000}))
        << charges->dump();
    // The registry's lines of the session's end are its user's too.
    EXPECT_EQ(callersFrom(*charges, "Persistent config takes over from the connection of the owner that left.",
                          "{vpnMgr} "),
              (std::set<int64_t>{CallerScope::kNoCaller}))
        << charges->dump();
    EXPECT_EQ(charges->callersOf("Disconnect thread ends."), (std::vector<int64_t>{CallerScope::kNoCaller}))
        << charges->dump();
}

// A persistent request's attempt ends while persistent.cfg's connection is active: the attempt
// is its user's, the hand-back to persistent.cfg at its end and the retry are the service's.
TEST_F(EngineFixture, TheHandBackAtTheEndOfARequestsAttemptIsTheServices)
{
    using vpncmgr::CallerScope;
    // persistent.cfg's server ends each session after the handshake.
    RepeatServer persistentServer([](ServerPeer&, int) {});
    ASSERT_TRUE(startWithPersistentAttemptFailed(persistentServer));
    RepeatServer userServer([](ServerPeer&, int) {});
    const auto charges = zt::test::ChargeStream::attachTo(*vpncmgr::fl_debug);
    ASSERT_TRUE(charges);
    TestController* owner = nullptr;
    std::uint32_t id = 0;
    ASSERT_TRUE(askPersistentRequestAsAlice(userServer, &owner, &id));
    {
        // The owner refuses the certificate: the attempt ends.
        const CallerScope call(1000);
        ASSERT_EQ(owner->acceptCertificate(id, IVpnClientCtrl::CA_DENY), 0);
    }
    const char* const handBack = "Persistent request ended - persistent config takes over.";
    ASSERT_TRUE(charges->waitFor(handBack)) << charges->dump();
    ASSERT_TRUE(eventually([&] { return clientThreadEnded() && worker().reconnectPending(); })) << charges->dump();
    advance(30);
    ASSERT_TRUE(charges->waitFor("] - SSL connection successfully established", 2)) << charges->dump();
    EXPECT_EQ(persistentServer.accepted(), 2);
    EXPECT_EQ(charges->callersOf("] - SSL connection successfully established"),
              (std::vector<int64_t>{1000, CallerScope::kNoCaller}))
        << charges->dump();
    EXPECT_EQ(charges->callersOf(handBack), (std::vector<int64_t>{CallerScope::kNoCaller})) << charges->dump();
}

// The tunnel engine writes on threads of its own, outside every scope: their lines are the
// attempt's caller's, and nobody's once the connection is nobody's; a line inside a call is
// that call's user's.
TEST_F(EngineFixture, TheTunnelEnginesLinesAreChargedToTheAttemptsCaller)
{
    using vpncmgr::CallerScope;
    start();
    const auto charges = zt::test::ChargeStream::attachTo(*vpncmgr::fl_debug);
    ASSERT_TRUE(charges);
    RepeatServer server(serveLoginEachTime);
    TestController& owner = add("alice", true, true, 1000);
    {
        const CallerScope call(1000);
        connectAndAccept(owner, server.address());
    }
    const auto onEngineThread = [](const char* text) {
        std::thread([text] { vpncore::logDbg("%s", text); }).join();
    };
    onEngineThread("engine line of alice's connection");
    {
        const CallerScope call(0);
        vpncore::logDbg("engine line in root's call");
    }
    {
        const CallerScope sessionEnd(1000);
        leave(owner);
    }
    ASSERT_EQ(engine->getOwner(nullptr), nullptr);
    onEngineThread("engine line of nobody's connection");
    EXPECT_EQ(charges->callersOf("{vpnCore} engine line of alice's connection"), (std::vector<int64_t>{1000}))
        << charges->dump();
    EXPECT_EQ(charges->callersOf("{vpnCore} engine line in root's call"), (std::vector<int64_t>{0}))
        << charges->dump();
    EXPECT_EQ(charges->callersOf("{vpnCore} engine line of nobody's connection"),
              (std::vector<int64_t>{CallerScope::kNoCaller}))
        << charges->dump();
}

// A detection's lines, on its own thread and in its completion, are its program's user's.
TEST_F(EngineFixture, ADetectionIsChargedToItsProgramsUser)
{
    start();
    const auto charges = zt::test::ChargeStream::attachTo(*vpncmgr::fl_debug);
    ASSERT_TRUE(charges);
    TestController& user = add("nobody", false, false, 65534);
    const zt::test::ClosedLoopbackPort closed;
    ASSERT_EQ(user.detectRemoteCertificate("127.0.0.1", htons(static_cast<std::uint16_t>(closed.port()))), 0);
    const std::string completion = "Callback RemoteEndpointCertificateRead called from libVpn(Fail: ";
    ASSERT_TRUE(charges->waitFor(completion)) << charges->dump();
    EXPECT_EQ(charges->callersOf(completion), (std::vector<int64_t>{65534})) << charges->dump();
    EXPECT_EQ(charges->callersOf("CertificateGetter - "), (std::vector<int64_t>{65534, 65534})) << charges->dump();
}

// The retry of a program's lost connection is still its attempt: its user's, on the worker too.
TEST_F(EngineFixture, TheRetryOfAProgramsConnectionIsChargedToItsUser)
{
    using vpncmgr::CallerScope;
    start();
    const auto charges = zt::test::ChargeStream::attachTo(*vpncmgr::fl_debug);
    ASSERT_TRUE(charges);
    RepeatServer server(&serveLoginEachTime);
    TestController& owner = add("alice", true, true, 1000);
    {
        const CallerScope call(1000);
        connectAndAccept(owner, server.address());
    }
    server.kick();
    ASSERT_TRUE(eventually([&] { return clientThreadEnded() && worker().reconnectPending(); }));
    charges->forget();
    advance(30);
    ASSERT_TRUE(owner.waitFor(Status::ES_Ssl, 2));
    {
        const CallerScope call(1000);
        std::uint32_t id = 0;
        engine->getOwner(&id);
        ASSERT_EQ(owner.acceptCertificate(id, IVpnClientCtrl::CA_ALLOW), 0);
    }
    ASSERT_TRUE(owner.waitFor(Status::ES_Connected, 2));
    EXPECT_EQ(charges->callersOf("Connect(User: "), (std::vector<int64_t>{1000})) << charges->dump();
    EXPECT_EQ(charges->callersOf("] - SSL connection successfully established"), (std::vector<int64_t>{1000}))
        << charges->dump();
}
