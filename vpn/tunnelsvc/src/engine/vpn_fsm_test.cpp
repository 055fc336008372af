// The tunnel state machine: its answers to every status code and request from each starting
// state (stored and derived status, error code, what the engine heard, error line), the
// certificate question, and whole connections through the real VPN client to a scripted TLS
// server on loopback over the recording engine facade.
#include "tunnelsvc/src/engine/vpn_fsm.h"

#include "test_pki.h"
#include "tunnelsvc/src/common/product_version.h"
#include "tunnelsvc/src/common/result_codes.h"
#include "tunnelsvc/src/common/ssl_helper_vpn.h"
#include "tunnelsvc/src/common/status_texts.h"
#include "tunnelsvc/src/engine/engine_test_support.h"
#include "tunnelsvc/src/vpn/client.h"
#include "tunnelsvc/src/vpn/test_engine_api.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <arpa/inet.h>

#include <cstdio>
#include <memory>

namespace {

using engine_test::kPassword;
using engine_test::kUser;
using engine_test::RecordingListener;
using engine_test::TestLogs;
using vpn::test::ScriptedServer;
using vpn::test::ServerPeer;
using Status = vpncmgr::IVpnClientCtrl::Status;

// A chain holding the test server's certificate.
vpn::CertVector* serverChain()
{
    // Reads only the first PEM certificate in the test PKI's server certificate file and returns
    // nullptr when the file cannot be opened or holds no readable certificate; the returned vector
    // takes that X509, and every caller here releases it with vpn::certVectorFree.
    FILE* file = std::fopen(zt::test::testPki().serverCert.c_str(), "r");
    if (file == nullptr) return nullptr;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (certificate == nullptr) return nullptr;
    return new vpn::CertVector{certificate};
}

// Builds the exact error line the machine writes for a library status code: the library's own text
// for the code, then the code in parentheses, so code 7 gives "libVPN: " + text + "(7)".
std::string libVpnErrorLine(int code)
{
    std::string text;
    vpn::getStatusString(text, code);
    return "libVPN: " + text + "(" + std::to_string(code) + ")";
}

// One state machine over the recording facade, its logs and a recording engine.
struct Machine {
    // Declared first, so the recording tunnel facade is constructed before the VpnFSM and
    // destroyed after it; logs and the listener likewise outlive the machine that points at them.
    vpn::test::RecordingEngine tunnel;
    TestLogs logs;
    RecordingListener engine;
    std::unique_ptr<VpnFSM> fsm;

    Machine()
    {
        zt::test::testPki(); // made before any server thread needs it
        fsm = std::make_unique<VpnFSM>(&logs.logs);
        fsm->subscribeEngine(&engine);
    }
    // Destroys the machine first, while the listener and logs it refers to still exist.
    ~Machine() { fsm.reset(); }

    // The error code comes back through getStatus's out parameter; -1 stays when nothing is
    // written, so a written 0 can be told apart from no answer.
    int error()
    {
        int code = -1;
        fsm->getStatus(&code);
        return code;
    }
};

} // namespace

TEST(VpnFsm, StartsDisconnectedWithItsCallbacksInTheHub)
{
    Machine m;
    // A fresh machine reports Disconnected with error 0 before initialize has run.
    EXPECT_EQ(m.fsm->getStatus(nullptr), Status::ES_Disconnected);
    EXPECT_EQ(m.error(), 0);
    // initialize makes this machine the context of the hub's status, certificate and error slots,
    // which the next checks confirm.
    EXPECT_TRUE(m.fsm->initialize());
    vpn::Callbacks* hub = vpn::Callbacks::getInstance();
    EXPECT_EQ(hub->vpnClientStatusChangeSlot.context, m.fsm.get());
    EXPECT_EQ(hub->clientCheckServerCertificateSlot.context, m.fsm.get());
    EXPECT_EQ(hub->logZRIPLErrSlot.context, m.fsm.get());
    std::uint8_t major = 0, minor = 0, revision = 0;
    std::uint16_t build = 0;
    hub->getAppVersion(major, minor, revision, build);
    EXPECT_EQ(major, getProductVersionMajor());

    // Lines of the VPN library reach the service's logs under their events and modules.
    hub->logSSLDbg("tls %s", "detail");
    hub->logCipherErr(3, "cipher %d", 9);
    EXPECT_TRUE(m.logs.debugHas("{vpnSSL} tls detail"));
    EXPECT_TRUE(m.logs.errorHas("vpnCipher: cipher 9"));

    // After the reset, the status slot no longer points at the destroyed machine, so a late
    // library callback cannot reach freed memory.
    VpnFSM* gone = m.fsm.get();
    m.fsm.reset();
    EXPECT_NE(hub->vpnClientStatusChangeSlot.context, gone); // nothing reaches a deleted machine
}

TEST(VpnFsm, FailingTunnelLibraryLeavesTheMachineInError)
{
    vpn::test::RecordingEngine tunnel;
    // Set before the VpnFSM is constructed: a nonzero library init status puts the new machine
    // straight into Error with a nonzero code, and connect is then refused.
    tunnel.initStatus = 99;
    TestLogs logs;
    VpnFSM fsm(&logs.logs);
    int error = 0;
    EXPECT_EQ(fsm.getStatus(&error), Status::ES_Error);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(fsm.connect("127.0.0.1:1", kUser, kPassword, 1));
}

// Each row starts the machine in a given state and disconnecting flag, optionally hands it a
// waiting chain, feeds one library status code to cbstatusBody, then checks the stored status, the
// status getStatus derives, the error code, the numbers the listener heard, and the log lines.
// Stored and derived differ when the disconnecting flag is set: "peer closed while disconnecting"
// stores Disconnected but still reports Disconnecting.
TEST(VpnFsm, StatusCodesFromEachStartingState)
{
    struct Case {
        const char* name;
        Status::EngineStatus start;
        bool disconnecting;
        bool chainWaiting;
        int code;
        Status::EngineStatus stored;
        Status::EngineStatus derived;
        int error;
        std::vector<int> heard;
        bool errorLine;
        const char* debugLine;
    };
    const int failure = vpn::result::kRouteAddFailed;
    const Case cases[] = {
        {"connected", Status::ES_Connecting, false, false, 10, Status::ES_Connected, Status::ES_Connected, 0, {3},
         false, "libVpn(connected)."},
        {"abort", Status::ES_Connected, false, false, 140, Status::ES_Disconnected, Status::ES_Disconnected, 0, {},
         false, "libVpn(abort)."},
        {"peer closed while disconnecting", Status::ES_Connected, true, false, 142, Status::ES_Disconnected,
         Status::ES_Disconnecting, 0, {}, false, "libVpn(disconnected)."},
        {"peer closed unexpectedly", Status::ES_Connected, false, false, 142, Status::ES_Error, Status::ES_Error,
         142, {5}, true, "libVpn(disconnected, but was not disconnecting)."},
        {"certificate denied", Status::ES_Connecting, false, true, 199, Status::ES_Error, Status::ES_Error, 199, {5},
         true, "libVpn(deny)."},
        {"failure while disconnecting", Status::ES_Connected, true, false, failure, Status::ES_Disconnected,
         Status::ES_Disconnecting, 0, {}, true, "while disconnecting)."},
        {"failure", Status::ES_Connecting, false, false, failure, Status::ES_Error, Status::ES_Error, failure, {5},
         true, "libVpn(error 105)."},
        {"failure while a chain waits", Status::ES_Connecting, false, true, failure, Status::ES_Error,
         Status::ES_Error, failure, {5}, true, "libVpn(error 105)."},
    };
    for (const Case& c : cases) {
        Machine m;
        m.fsm->setStateForTest(c.start, 0, c.disconnecting);
        // The test frees its chain right after setCert, so the check relies on the machine keeping
        // a copy of its own; with a chain waiting, getStatus derives Ssl (or Disconnecting under
        // the flag) while the stored status stays at the row's start.
        if (c.chainWaiting) {
            vpn::CertVector* chain = serverChain();
            ASSERT_TRUE(m.fsm->setCert(chain));
            vpn::certVectorFree(chain);
            EXPECT_EQ(m.fsm->getStatus(nullptr), c.disconnecting ? Status::ES_Disconnecting : Status::ES_Ssl);
        }
        m.fsm->cbstatusBody(c.code);
        EXPECT_EQ(m.fsm->storedStatusForTest(), c.stored) << c.name;
        EXPECT_EQ(m.fsm->getStatus(nullptr), c.derived) << c.name;
        EXPECT_EQ(m.error(), c.error) << c.name;
        EXPECT_EQ(m.engine.statuses(), c.heard) << c.name;
        // Compared both ways: rows whose errorLine is false assert that no error line for that
        // code was written.
        EXPECT_EQ(m.logs.errorHas(libVpnErrorLine(c.code)), c.errorLine) << c.name;
        EXPECT_TRUE(m.logs.debugHas(c.debugLine)) << c.name;
        // Returned to Disconnected so each row's machine is torn down from the same state,
        // whatever the row left behind.
        m.fsm->setStateForTest(Status::ES_Disconnected, 0, false);
    }
}

// Each row tries a request from a state that does not allow it: the request returns the row's
// result, the stored state stays, the listener hears nothing, and no connection is added on the
// tunnel facade. A disconnect while already disconnecting returns true yet still does nothing.
TEST(VpnFsm, RequestsRefusedOutsideTheirStates)
{
    struct Case {
        const char* name;
        Status::EngineStatus start;
        bool disconnecting;
        bool (*request)(VpnFSM&);
        bool result;
        const char* debugLine;
    };
    auto connect = [](VpnFSM& fsm) { return fsm.connect("127.0.0.1:1", kUser, kPassword, 3); };
    auto accept = [](VpnFSM& fsm) { return fsm.acceptCertificate(vpncmgr::IVpnClientCtrl::CA_ALLOW); };
    auto deny = [](VpnFSM& fsm) { return fsm.acceptCertificate(vpncmgr::IVpnClientCtrl::CA_DENY); };
    auto getCertificate = [](VpnFSM& fsm) {
        vpn::CertVector* chain = nullptr;
        const bool got = fsm.getCertificate(&chain);
        vpn::certVectorFree(chain);
        return got;
    };
    auto disconnect = [](VpnFSM& fsm) { return fsm.disconnect(); };
    const Case cases[] = {
        {"connect while connecting", Status::ES_Connecting, false, connect, false,
         "VpnFSM: Connect: Vpn is not disconnected nor in Error state."},
        {"connect while connected", Status::ES_Connected, false, connect, false,
         "VpnFSM: Connect: Vpn is not disconnected nor in Error state."},
        {"accept without a chain", Status::ES_Connecting, false, accept, false,
         "VpnFSM: AcceptCertificate: Vpn is not in SSL state."},
        {"deny without a chain", Status::ES_Connected, false, deny, false,
         "VpnFSM: AcceptCertificate(Deny)."},
        {"certificate without a chain", Status::ES_Connecting, false, getCertificate, false,
         "VpnFSM: GetCertificate: Vpn is not in SSL state."},
        {"disconnect while disconnecting", Status::ES_Connected, true, disconnect, true,
         "VpnFSM: Disconnect: Vpn is already disconnecting."},
    };
    for (const Case& c : cases) {
        Machine m;
        m.fsm->setStateForTest(c.start, 0, c.disconnecting);
        // The lambdas have no captures, so they convert to the plain function pointer the Case
        // field holds.
        EXPECT_EQ(c.request(*m.fsm), c.result) << c.name;
        EXPECT_EQ(m.fsm->storedStatusForTest(), c.start) << c.name;
        EXPECT_TRUE(m.engine.statuses().empty()) << c.name;
        EXPECT_TRUE(m.logs.debugHas(c.debugLine)) << c.name;
        EXPECT_TRUE(m.tunnel.callsStartingWith("connectionAdd").empty()) << c.name;
        m.fsm->setStateForTest(Status::ES_Disconnected, 0, false);
    }
}

// cbcertBody returns the listener's verdict: 0 and 1 come back unchanged with no status sent,
// while 2 makes the machine keep the chain, tell the listener 2 and derive Ssl. With no listener
// subscribed the result is 0 even for verdict 1.
TEST(VpnFsm, CertificateVerdictsOfTheEngine)
{
    struct Case {
        int verdict;
        bool subscribed;
        int result;
        std::vector<int> heard;
        Status::EngineStatus derived;
    };
    const Case cases[] = {
        {0, true, 0, {}, Status::ES_Connecting},
        {1, true, 1, {}, Status::ES_Connecting},
        {2, true, 2, {2}, Status::ES_Ssl},
        {1, false, 0, {}, Status::ES_Connecting}, // nobody to judge: rejected
    };
    // One chain shared by every row and freed once by the deleter; cbcertBody gets only a borrowed
    // pointer.
    std::unique_ptr<vpn::CertVector, void (*)(vpn::CertVector*)> chain(serverChain(), vpn::certVectorFree);
    ASSERT_NE(chain, nullptr);
    for (const Case& c : cases) {
        Machine m;
        if (!c.subscribed) m.fsm->unSubscribeEngine();
        m.engine.verdict = c.verdict;
        m.fsm->setStateForTest(Status::ES_Connecting, 0, false);
        EXPECT_EQ(m.fsm->cbcertBody(chain.get()), c.result) << c.verdict;
        EXPECT_EQ(m.engine.statuses(), c.heard) << c.verdict;
        EXPECT_EQ(m.fsm->getStatus(nullptr), c.derived) << c.verdict;
        vpn::CertVector* copy = nullptr;
        // A certificate can be fetched only in the row where verdict 2 made the machine keep the
        // chain.
        EXPECT_EQ(m.fsm->getCertificate(&copy), c.result == 2);
        if (c.result == 2) {
            // An independent copy of the same certificate.
            ASSERT_EQ(copy->size(), 1u);
            // Different X509 pointers that X509_cmp finds equal: the machine hands out a deep
            // copy, so freeing it leaves the test's chain intact.
            EXPECT_NE((*copy)[0], (*chain)[0]);
            EXPECT_EQ(X509_cmp((*copy)[0], (*chain)[0]), 0);
        }
        vpn::certVectorFree(copy);
    }
}

TEST(VpnFsm, SafeLanChangesReachTheEngineWithTheStoredStatus)
{
    Machine m;
    m.fsm->setStateForTest(Status::ES_Connected, 0, false);
    m.fsm->cbSafeLanChangeBody(true);
    m.fsm->cbSafeLanChangeBody(false);
    // Each heard pair carries the stored status (3, as heard with Connected above) and the
    // safe-LAN flag as 1 or 0, in call order.
    EXPECT_EQ(m.engine.heard(), (std::vector<RecordingListener::Heard>{{3, 1}, {3, 0}}));
    EXPECT_TRUE(m.logs.debugHas("VpnFSM: Sending 'safeLan' status to Engine (true)."));
}

TEST(VpnFsm, DisconnectFromErrorEndsDisconnected)
{
    Machine m;
    m.fsm->setStateForTest(Status::ES_Error, 150, false);
    ASSERT_TRUE(m.fsm->disconnect());
    // The disconnect runs on its own thread; waitFor(0) blocks until the listener hears the final
    // Disconnected, after 4 was sent first.
    ASSERT_TRUE(m.engine.waitFor(0));
    EXPECT_EQ(m.engine.statuses(), (std::vector<int>{4, 0}));
    // The thread sends 0 under the mutex and ends its work there: getStatus waits for that.
    EXPECT_EQ(m.fsm->getStatus(nullptr), Status::ES_Disconnected);
    EXPECT_TRUE(m.logs.debugHas("Disconnect thread ends."));
    // A second disconnect starts a new thread after the first one ended.
    m.engine.clear();
    ASSERT_TRUE(m.fsm->disconnect());
    ASSERT_TRUE(m.engine.waitFor(0));
}

TEST(VpnFsm, DestroyedRightAfterADisconnectWaitsForItsThread)
{
    // Repeated so that a destroy landing at different points of the disconnect thread's run is
    // exercised.
    for (int i = 0; i < 5; ++i) {
        Machine m;
        m.fsm->setStateForTest(Status::ES_Error, 150, false);
        ASSERT_TRUE(m.fsm->disconnect());
        m.fsm.reset(); // must not leave the thread running on a deleted machine
    }
}

TEST(VpnFsm, ConnectionThatCannotReachTheServerEndsInError)
{
    Machine m;
    // A loopback port with nothing listening, so the client's connection attempt fails.
    const zt::test::ClosedLoopbackPort closed;
    const std::string server = "127.0.0.1:" + std::to_string(closed.port());
    {
        // Held as the engine holds it around a connect: the client's thread reports its failure
        // under this mutex, so it cannot overwrite the stored status before it is read here.
        VpnFSM::Lock outer;
        // The identifier 0x10007 has a bit above the low 16, so the later "VPNClient[0007]" line
        // shows it was truncated to 0x0007.
        ASSERT_TRUE(m.fsm->connect(server, kUser, kPassword, 0x10007));
        EXPECT_EQ(m.fsm->storedStatusForTest(), Status::ES_Connecting);
    }
    // The client's thread reports the failure as 5, which is all the listener hears.
    ASSERT_TRUE(m.engine.waitFor(5));
    // The connect itself sent nothing: the engine heard the failure alone.
    EXPECT_EQ(m.engine.statuses(), std::vector<int>{5});
    // Under the mutex the report holds: its error line is written by the time this returns.
    int error = 0;
    EXPECT_EQ(m.fsm->getStatus(&error), Status::ES_Error);
    EXPECT_NE(error, 0);
    EXPECT_TRUE(m.logs.errorHas(libVpnErrorLine(error)));
    // The identifier is cut to 16 bits for the client's number.
    EXPECT_TRUE(m.logs.debugHas("VPNClient[0007]"));

    // After an error a new connect is allowed once the client's thread has ended (until then
    // the client refuses with 180): its failure was its last report, so joining it is enough.
    m.fsm->clientForTest()->disconnect();
    m.engine.clear();
    // A second connect to the same closed port fails the same way, proving the machine accepted a
    // new connect from Error.
    ASSERT_TRUE(m.fsm->connect(server, kUser, kPassword, 8));
    ASSERT_TRUE(m.engine.waitFor(5));
    EXPECT_EQ(m.engine.statuses(), std::vector<int>{5});
}

TEST(VpnFsm, OwnerAcceptsTheCertificateAndTheTunnelComesUpAndDown)
{
    Machine m;
    // Verdict 2 leaves the certificate question to the owner, so the machine stops in Ssl until
    // acceptCertificate.
    m.engine.verdict = 2;
    ScriptedServer server([](ServerPeer& peer) { engine_test::serveLogin(peer, kUser, kPassword); });
    ASSERT_TRUE(m.fsm->connect(server.address(), kUser, kPassword, 21));
    ASSERT_TRUE(m.engine.waitFor(2));
    EXPECT_EQ(m.fsm->getStatus(nullptr), Status::ES_Ssl);

    vpn::CertVector* chain = nullptr;
    ASSERT_TRUE(m.fsm->getCertificate(&chain));
    std::string fingerprint;
    ASSERT_EQ(vpn::SslHelperVpn::getCertFingerprint((*chain)[0], fingerprint), 0);
    vpn::certVectorFree(chain);
    // The fetched chain's fingerprint equals OpenSSL's MD5 fingerprint of the server certificate
    // file, so the chain held is the server's own.
    EXPECT_EQ(fingerprint, engine_test::opensslMd5Fingerprint(zt::test::testPki().serverCert));

    {
        // Held here as the engine may hold it: the decision must still reach the client.
        VpnFSM::Lock outer;
        EXPECT_TRUE(m.fsm->acceptCertificate(vpncmgr::IVpnClientCtrl::CA_ALLOW));
    }
    ASSERT_TRUE(m.engine.waitFor(3));
    EXPECT_EQ(m.fsm->getStatus(nullptr), Status::ES_Connected);
    std::string host;
    std::uint16_t port = 0;
    m.fsm->getServerPort(host, port);
    EXPECT_EQ(host, "127.0.0.1");
    // getServerPort gives the port in network byte order, hence ntohs before comparing.
    EXPECT_EQ(ntohs(port), server.port());
    EXPECT_FALSE(m.tunnel.callsStartingWith("connectionAdd").empty());

    ASSERT_TRUE(m.fsm->disconnect());
    ASSERT_TRUE(m.engine.waitFor(0));
    // The whole run as heard: Ssl question, Connected, then the disconnect thread's 4 and its
    // final 0.
    EXPECT_EQ(m.engine.statuses(), (std::vector<int>{2, 3, 4, 0}));
    EXPECT_EQ(m.fsm->getStatus(nullptr), Status::ES_Disconnected); // after the thread's last step
    // Each connection added on the tunnel facade during the session was deleted again on
    // disconnect.
    EXPECT_EQ(m.tunnel.callsStartingWith("connectionAdd").size(),
              m.tunnel.callsStartingWith("connectionDelete").size());
    // The password must never appear in the debug log.
    EXPECT_FALSE(m.logs.debugHas(kPassword));
}

TEST(VpnFsm, DeniedCertificateEndsInErrorWithItsCode)
{
    // Two routes to a denial: the owner answers CA_DENY after verdict 2, or verdict 0 rejects at
    // once; the server only drains, since no login follows.
    for (bool byOwner : {true, false}) {
        Machine m;
        m.engine.verdict = byOwner ? 2 : 0;
        ScriptedServer server([](ServerPeer& peer) { peer.drainUntilClosed(); });
        ASSERT_TRUE(m.fsm->connect(server.address(), kUser, kPassword, 22));
        if (byOwner) {
            ASSERT_TRUE(m.engine.waitFor(2));
            EXPECT_TRUE(m.fsm->acceptCertificate(vpncmgr::IVpnClientCtrl::CA_DENY));
        }
        ASSERT_TRUE(m.engine.waitFor(5)) << byOwner;
        EXPECT_EQ(m.fsm->getStatus(nullptr), Status::ES_Error);
        EXPECT_EQ(m.error(), vpn::result::kCertificateDenied);
        EXPECT_TRUE(m.logs.errorHas(libVpnErrorLine(vpn::result::kCertificateDenied)));
        // Nothing waits any more.
        EXPECT_FALSE(m.fsm->acceptCertificate(vpncmgr::IVpnClientCtrl::CA_ALLOW));
    }
}
