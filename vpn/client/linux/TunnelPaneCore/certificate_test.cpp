// The certificate question: evaluation of chains from a PKI made with the openssl program (with
// SSL_CERT_FILE naming its CA), the trust panel played by the test, and the whole flow over the
// real RPC server with a recording worker, down to tunnelctl's record for the persistent
// connection.
#include "client/linux/TunnelPaneCore/trust_test_support.h"

namespace {

using namespace trusttest;

// The table sorts chains by evaluateCertificate's result with the SSL server policy: Unspecified
// for a chain that passes, RecoverableTrustFailure for failures the user may overrule (host
// mismatch, self-signed, unknown issuer even when its CA is sent along), FatalTrustFailure for a
// certificate not meant for servers, and OtherError when nothing usable can be read.
TEST(CertificateEvaluation, ResultsByKindOfChain)
{
    TrustEnvironment trust;
    TraceCapture trace;
    const Pki& p = pki();
    struct Case {
        const char* what;
        std::vector<std::string> ders;
        const char* host;
        int result;
    };
    // These bytes must not parse as a certificate; they are used alone and also ahead of a good
    // certificate, where the last case expects the good one to still decide the result.
    const std::string garbage = "\x30\x82\x01\x00not a certificate";
    const Case cases[] = {
        {"CA-signed", {p.der("good")}, "vpn.test", kTrustResultUnspecified},
        {"CA-signed, name in other case", {p.der("good")}, "VPN.Test", kTrustResultUnspecified},
        {"wrong host", {p.der("good")}, "other.test", kTrustResultRecoverableTrustFailure},
        {"address for a named certificate", {p.der("good")}, "192.0.2.1", kTrustResultRecoverableTrustFailure},
        {"self-signed", {p.der("self")}, "vpn.test", kTrustResultRecoverableTrustFailure},
        {"unknown issuer", {p.der("rogue")}, "vpn.test", kTrustResultRecoverableTrustFailure},
        {"unknown issuer sent along", {p.der("rogue"), p.der("rogue-ca")}, "vpn.test",
         kTrustResultRecoverableTrustFailure},
        {"not for servers", {p.der("client-only")}, "vpn.test", kTrustResultFatalTrustFailure},
        {"corrupt DER", {garbage}, "vpn.test", kTrustResultOtherError},
        {"truncated DER", {p.der("good").substr(0, 100)}, "vpn.test", kTrustResultOtherError},
        {"trailing bytes", {p.der("good") + "x"}, "vpn.test", kTrustResultOtherError},
        {"nothing", {}, "vpn.test", kTrustResultOtherError},
        {"corrupt first, good second", {garbage, p.der("good")}, "vpn.test", kTrustResultUnspecified},
    };
    // The panel is given no user here, and the check after the loop expects it never to have been
    // shown: evaluateCertificate only evaluates.
    tunnelpane::HeadlessTrustPanel panel;
    Certificate certificate(panel);
    for (const Case& c : cases) {
        // A fresh holder list and policy for each case, so neither a chain nor a host name carries
        // over from the previous case.
        Holders holders(c.ders);
        TrustPolicy policy;
        ASSERT_TRUE(certificate.findPolicy(Certificate::kSslServerPolicy, policy));
        policy.hostName = c.host;
        TrustObject object;
        EXPECT_EQ(certificate.evaluateCertificate(holders.list, policy, object), c.result) << c.what;
    }
    // The "nothing" case traces a count of 0, and the unreadable cases trace a failed create at
    // index 0.
    EXPECT_TRUE(trace.has("evaluateCertificate(): total count of certificates in array: 0"));
    const std::vector<std::string> lines = trace.lines();
    // rfind with position 0 matches only at the start of the line, so this tests for the prefix
    // whatever error text follows it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("evaluateCertificate(): SecCertificateCreateFromData(0): ", 0) == 0;
    }));
    EXPECT_TRUE(panel.shown().empty());
    TrustPolicy unknown;
    // Only known policy names are found; an unknown one leaves the call false.
    EXPECT_FALSE(certificate.findPolicy("smime", unknown));
}

// evaluateData adds the panel to the evaluation: a passing chain is allowed without asking, a
// recoverable failure asks and the pressed button decides, and a fatal one is refused without
// asking.
TEST(CertificateEvaluation, PanelOnlyForWhatTheUserMayOverrule)
{
    TrustEnvironment trust;
    TraceCapture trace;
    const Pki& p = pki();
    // Captured by reference, so each case sets what the simulated user presses before its call.
    bool answer = true;
    tunnelpane::HeadlessTrustPanel panel([&](const tunnelpane::TrustQuestion&) { return answer; });
    Certificate certificate(panel);

    struct Case {
        const char* name;
        const char* host;
        bool continuePressed;
        bool allowed;
        bool asked;
    };
    // For example "client-only" with Continue pressed is still refused and the panel count does
    // not change, since a fatal result is never offered to the user.
    const Case cases[] = {
        {"good", "vpn.test", false, true, false},   {"self", "vpn.test", true, true, true},
        {"self", "vpn.test", false, false, true},   {"good", "wrong.test", true, true, true},
        {"client-only", "vpn.test", true, false, false},
    };
    for (const Case& c : cases) {
        Holders holders({p.der(c.name)});
        answer = c.continuePressed;
        // Counting before and after each call attributes exactly one shown question, or none, to
        // each case.
        const size_t before = panel.shown().size();
        EXPECT_EQ(certificate.evaluateData(holders.list, true, c.host), c.allowed) << c.name << " " << c.host;
        EXPECT_EQ(panel.shown().size() - before, c.asked ? 1u : 0u) << c.name << " " << c.host;
        // Whatever the answer, the panel is closed again once evaluateData returns.
        EXPECT_FALSE(certificate.trustPanelOpen());
    }
    // An unreadable chain is refused, and the trace names the OtherError result that caused it.
    Holders corrupt({"\x01\x02\x03"});
    EXPECT_FALSE(certificate.evaluateData(corrupt.list, true, "vpn.test"));
    EXPECT_TRUE(trace.has("evaluate_data(): evaluateCertificate(): kSecTrustResultOtherError"));
    Holders good({p.der("good")});
    // An empty host name is refused before any question; the trace shows it failed while being put
    // into the policy.
    EXPECT_FALSE(certificate.evaluateData(good.list, true, ""));
    EXPECT_TRUE(trace.has("evaluateData(): error when adding hostname into the policy."));

    // What the panel showed for the self-signed certificate.
    const tunnelpane::TrustQuestion& question = panel.shown().front();
    EXPECT_EQ(question.defaultButton, "Continue");
    EXPECT_EQ(question.alternateButton, "Cancel");
    EXPECT_EQ(question.informativeText,
              "You are trying to establish secure connection to the Zanto VPN Server at \"vpn.test\". However, the "
              "identity of the server cannot be verified.\nWould you like to connect to the Zanto VPN Server anyway?");
    EXPECT_EQ(question.message, "Zanto Tarvel VPN Client can't verify the identity of \"vpn.test\".");
    ASSERT_EQ(question.chain.size(), 1u);
    EXPECT_EQ(question.chain[0].md5Fingerprint, p.md5("self"));
    EXPECT_NE(question.chain[0].subject.find("vpn.test"), std::string::npos);
    EXPECT_FALSE(question.chain[0].notAfter.empty());
    // The YES and NO traces come from the two self-signed cases, one pressing Continue and one
    // not.
    EXPECT_TRUE(trace.has("### retValue = YES ###"));
    EXPECT_TRUE(trace.has("### retValue = NO ###"));
    EXPECT_TRUE(trace.has("showCertificateTrustPannel(): Trust panel closed."));

    // A host name with a place holder is shown as text, never used as a format.
    answer = false;
    Holders self({p.der("self")});
    EXPECT_FALSE(certificate.evaluateData(self.list, true, "%@%s%n.test"));
    EXPECT_EQ(panel.shown().back().message, "Zanto Tarvel VPN Client can't verify the identity of \"%@%s%n.test\".");
}


// The fixture connects a VpnClientControl_Wrapper to the port of the service the base fixture
// runs, and builds the CertificateQuestion over the test's configuration, panel and authorization.
class CertificateQuestionTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        // When the base fixture skipped or failed, nothing else is built, so the tests never touch
        // a half-made control.
        if (IsSkipped() || HasFatalFailure()) return;
        control = std::make_unique<VpnClientControl_Wrapper>(&owner, &queue, static_cast<uint16_t>(port));
        // Stored connections are removed first, so the connection source finds only those a test
        // adds.
        while (configuration.count() > 0)
            configuration.removeUserConnectionAtIndex(0);
        // The connection source looks the status up in the test configuration, which is how the
        // persistent test's stranger status finds nothing.
        question = std::make_unique<CertificateQuestion>(
            *control, configuration, certificate, utils, authorization, *runner,
            [this](const VpnStatus& status) { return configuration.findConnection(&status, 0); });
    }

    void TearDown() override
    {
        // The question is destroyed before the control, since it holds a reference to *control.
        question.reset();
        control.reset();
        ServiceFixture::TearDown();
    }

    void process(std::unique_ptr<VpnStatus> status)
    {
        // The program step records each status's vpnId, showing which statuses reached the
        // program's own handling and in what order.
        question->processVpnStatus(std::move(status), [this](const VpnStatus& s) { seen.push_back(s.vpnId); });
    }

    NoOwner owner;
    tunnelpane::HeadlessMainThreadQueue queue;
    std::unique_ptr<VpnClientControl_Wrapper> control;
    VpnCfg_Wrapper configuration;
    tunnelpane::HeadlessTrustPanel panel;
    Certificate certificate{panel};
    Utils utils;
    FakeAuthorization authorization;
    std::unique_ptr<CertificateQuestion> question;
    std::vector<uint32_t> seen;
};

// Traced: 5 with a good chain is answered 1 without a panel; 6 and 7 are self-signed and ask,
// answered 1 and 0 by the user; 8 is not status 2 and gets no answer, though the program step
// still sees it; 9 has no chain and is answered 0 without asking.
TEST_F(CertificateQuestionTest, TrustedAllowedWithoutPanelSelfSignedAsksAndOtherStatusesAskNothing)
{
    serve("good");
    process(checking(5, false));
    EXPECT_TRUE(panel.shown().empty());

    serve("self");
    panel.setUser([](const tunnelpane::TrustQuestion&) { return true; });
    process(checking(6, false));
    panel.setUser([](const tunnelpane::TrustQuestion&) { return false; });
    process(checking(7, false));
    EXPECT_EQ(panel.shown().size(), 2u);

    auto connected = checking(8, false);
    connected->engineStatus = 3;
    process(std::move(connected));

    // No chain at all: denied without asking.
    worker.setServerChain(nullptr);
    process(checking(9, false));

    const std::vector<std::string> expected = {"acceptCertificate 5 1", "acceptCertificate 6 1",
                                               "acceptCertificate 7 0", "acceptCertificate 9 0"};
    EXPECT_EQ(answers(), expected);
    EXPECT_EQ(panel.shown().size(), 2u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{5, 6, 7, 8, 9}));
}

TEST_F(CertificateQuestionTest, StatusDuringThePanelDeniesOnceAndOpensNoSecondPanelInside)
{
    serve("self");
    int runs = 0;
    // On the first run the simulated user makes the main thread deliver statuses 12 and 13 before
    // pressing; on later runs it simply presses Continue.
    panel.setUser([&](const tunnelpane::TrustQuestion&) {
        if (++runs == 1) {
            // The main thread delivers two statuses while the first panel waits.
            process(checking(12, false));
            auto connecting = checking(13, false);
            connecting->engineStatus = 1;
            process(std::move(connecting));
            return true; // pressed too late: the question was abandoned
        }
        return true;
    });
    // Expected trace: 12 arriving during the run closes the panel, so 11 is answered 0 despite the
    // late true; after the run, 12 opens the second panel and is answered 1, and 13 is not status
    // 2 and gets no answer.
    process(checking(11, false));

    // A depth of 1 shows the second panel opened only after the first one's run had ended.
    EXPECT_EQ(panel.deepestNesting(), 1);
    EXPECT_EQ(panel.shown().size(), 2u);
    EXPECT_GE(panel.abortsWhileRunning(), 1);
    const std::vector<std::string> expected = {"acceptCertificate 11 0", "acceptCertificate 12 1"};
    EXPECT_EQ(answers(), expected);
    // The waiting statuses reach the program step after 11, in the order they arrived.
    EXPECT_EQ(seen, (std::vector<uint32_t>{11, 12, 13}));
}

// A persistent connection is pinned by writing its record through the runner once rights are
// granted; refused rights, a status with no stored connection, or a failing tool each end in a
// deny.
TEST_F(CertificateQuestionTest, PersistentConnectionIsPinnedThroughTheRunnerOnlyWithRights)
{
    UserConnection stored;
    stored.connection = "Office \xC3\xA9" + std::string(300, 'd'); // cut at 255 bytes in the record
    stored.server = "vpn.test";
    stored.username = myUserName();
    // A quote and a backslash in the password check that it arrives in the record byte for byte.
    stored.password = "s\"ecret\\";
    stored.persistent = true;
    ASSERT_TRUE(configuration.addUserConnection(stored));

    serve("self");
    panel.setUser([](const tunnelpane::TrustQuestion&) { return true; });
    TraceCapture trace;
    process(checking(21, true));
    ASSERT_EQ(answers(), std::vector<std::string>{"acceptCertificate 21 1"}) << ::testing::PrintToString(trace.lines());

    // The record is read raw and copied over the struct, so its size must equal the struct's
    // exactly.
    const std::string bytes = zt::test::readFile(record);
    ASSERT_EQ(bytes.size(), sizeof(persistentConnectionParameters));
    persistentConnectionParameters written;
    std::memcpy(&written, bytes.data(), sizeof written);
    EXPECT_EQ(std::string(written.fingerprint), pki().md5("self"));
    EXPECT_EQ(std::string(written.server), "vpn.test");
    EXPECT_EQ(std::string(written.username), myUserName());
    EXPECT_EQ(std::string(written.password), "s\"ecret\\");
    EXPECT_EQ(std::string(written.description).size(), 255u);
    EXPECT_EQ(written.active, 1);
    // One accepted question made one rights request.
    EXPECT_EQ(authorization.requests, 1);

    // Refused rights: a deny, and tunnelctl never runs.
    ::unlink(record.c_str());
    // Clearing the calls leaves answers() with only this step's answers.
    worker.clearCalls();
    authorization.grant = false;
    process(checking(22, true));
    EXPECT_EQ(answers(), std::vector<std::string>{"acceptCertificate 22 0"});
    EXPECT_FALSE(zt::test::pathExists(record));

    // A trusted chain is pinned too; a status of no stored connection is denied.
    authorization.grant = true;
    worker.clearCalls();
    serve("good");
    process(checking(23, true));
    auto stranger = checking(24, true);
    // A different user name makes the connection source find no stored connection, so 24 is
    // denied.
    std::strcpy(stranger->userName, "someone-else");
    process(std::move(stranger));
    EXPECT_EQ(answers(), (std::vector<std::string>{"acceptCertificate 23 1", "acceptCertificate 24 0"}));
    // The record now carries the trusted chain's fingerprint, read at that field's offset.
    EXPECT_EQ(std::string(zt::test::readFile(record).c_str() + offsetof(persistentConnectionParameters, fingerprint)),
              pki().md5("good"));

    // tunnelctl fails: a deny.
    worker.clearCalls();
    // The tool is replaced by a script that consumes its input and prints one line; the deny
    // expected below shows that this output does not count as success.
    zt::test::writeFile(tool, "#!/bin/sh\ncat > /dev/null\nprintf 'OK\\n'\n");
    process(checking(25, true));
    EXPECT_EQ(answers(), std::vector<std::string>{"acceptCertificate 25 0"});
}

} // namespace
