/*
 * Tests the forwarding controller against a gmock worker. The cases check that each request
 * reaches the worker once with its arguments and the controller as caller, and that the result
 * comes back unchanged. They also check that the detection context is the one the worker set, that
 * actsForUserOf holds over combinations of uids, and that the user name is a copy.
 */
#include "tunnelsvc/src/mgr/vpn_client_ctrl.h"

#include "mgr_test_doubles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

namespace {

using testing::_;
using testing::Return;
using vpncmgr::DetectCertificateContext;
using vpncmgr::DetectionPtr;
using vpncmgr::IVpnClientCtrl;
using vpncmgr::VpnClientCtrl;

// Mocks the worker's requests but not notifyVCC or disconnectFor, so their base versions run: a
// disconnect arrives through disconnectFor.
class MockWorker : public vpncmgr::VpnClientWorker {
public:
    MOCK_METHOD(int, reloadConfig, (), (override));
    MOCK_METHOD(int, getServerCertificate, (vpn::CertVector**, uint32_t, const VpnClientCtrl*), (override));
    MOCK_METHOD(int, acceptCertificate, (uint32_t, CertAction, const VpnClientCtrl*), (override));
    MOCK_METHOD(int, getStatus, (Status*, const VpnClientCtrl*), (override));
    MOCK_METHOD(int, disconnect, (uint32_t, bool), (override));
    MOCK_METHOD(int, connect,
                (uint32_t*, const std::string&, const std::string&, const std::string&, bool,
                 const VpnClientCtrl*),
                (override));
    MOCK_METHOD(int, detectRemoteCertificate, (DetectionPtr&, const std::string&, uint16_t, const VpnClientCtrl*),
                (override));
    MOCK_METHOD(int, getDetectedRemoteCertificate,
                (DetectCertificateContext::Status&, vpn::CertVector**, const DetectionPtr&), (override));
    MOCK_METHOD(int, getVersion, (std::string&, std::string&), (override));
    MOCK_METHOD(int, getTotpVerifyUrl, (std::string&), (override));
};

using Controller = mgrtest::RecordingController;

// Every request reaches the worker once, naming the controller where the worker decides by
// caller, and the worker's result comes back unchanged.
TEST(VpnClientCtrl, ForwardsEveryRequestToItsWorker)
{
    // StrictMock fails on any unexpected call, so a request forwarded twice or to the wrong method
    // fails the test.
    testing::StrictMock<MockWorker> worker;
    Controller ctrl(&worker, "alice", true, "a");
    const VpnClientCtrl* self = &ctrl;

    // The distinct results 11 to 18 show that each value comes back from its own call.
    EXPECT_CALL(worker, reloadConfig()).WillOnce(Return(11));
    EXPECT_EQ(ctrl.reloadConfig(), 11);

    vpn::CertVector* chain = nullptr;
    EXPECT_CALL(worker, getServerCertificate(&chain, 7u, self)).WillOnce(Return(12));
    EXPECT_EQ(ctrl.getServerCertificate(&chain, 7), 12);

    EXPECT_CALL(worker, acceptCertificate(7u, IVpnClientCtrl::CA_ALLOW, self)).WillOnce(Return(13));
    EXPECT_EQ(ctrl.acceptCertificate(7, IVpnClientCtrl::CA_ALLOW), 13);

    IVpnClientCtrl::Status status{};
    EXPECT_CALL(worker, getStatus(&status, self)).WillOnce(Return(14));
    EXPECT_EQ(ctrl.getStatus(&status), 14);

    EXPECT_CALL(worker, disconnect(7u, true)).WillOnce(Return(15));
    EXPECT_EQ(ctrl.disconnect(7, true), 15);

    uint32_t id = 0;
    EXPECT_CALL(worker, connect(&id, "gw:4090", "joe", "secret", false, self)).WillOnce(Return(16));
    EXPECT_EQ(ctrl.connect(&id, "gw:4090", "joe", "secret", false), 16);

    std::string a, b;
    EXPECT_CALL(worker, getVersion(testing::Ref(a), testing::Ref(b))).WillOnce(Return(17));
    EXPECT_EQ(ctrl.getVersion(a, b), 17);

    EXPECT_CALL(worker, getTotpVerifyUrl(testing::Ref(a))).WillOnce(Return(18));
    EXPECT_EQ(ctrl.getTotpVerifyUrl(a), 18);

    // The base worker keeps notifications to itself.
    EXPECT_EQ(ctrl.notifyVCC("hello", true), 1);
}

TEST(VpnClientCtrl, DetectionTravelsAsTheControllersOwnContext)
{
    testing::StrictMock<MockWorker> worker;
    Controller ctrl(&worker, "alice", false, "a");
    // Empty before any detection has been requested.
    EXPECT_FALSE(ctrl.getDetection());

    auto context = boost::make_shared<DetectCertificateContext>("gw", 4090);
    // The mocked worker fills the controller's own context through the reference it receives.
    EXPECT_CALL(worker, detectRemoteCertificate(_, "gw", 0xFA0F, &ctrl))
        .WillOnce([&](DetectionPtr& detection, const std::string&, uint16_t, const VpnClientCtrl*) {
            detection = context;
            return 0;
        });
    EXPECT_EQ(ctrl.detectRemoteCertificate("gw", 0xFA0F), 0);
    EXPECT_EQ(ctrl.getDetection(), context);

    DetectCertificateContext::Status seen;
    vpn::CertVector* chain = nullptr;
    EXPECT_CALL(worker, getDetectedRemoteCertificate(testing::Ref(seen), &chain, _))
        .WillOnce([&](DetectCertificateContext::Status&, vpn::CertVector**, const DetectionPtr& detection) {
            // The context handed back is the one stored by the earlier call.
            EXPECT_EQ(detection, context);
            return 0;
        });
    EXPECT_EQ(ctrl.getDetectedRemoteCertificate(seen, &chain), 0);
}

// A program acts for the programs of its own local user; root's for everyone. An unknown uid
// proves nothing, so it matches no one, another unknown uid included.
TEST(VpnClientCtrl, ActsOnlyForItsOwnKnownLocalUserOrAsRoot)
{
    constexpr std::int64_t unknown = VpnClientCtrl::kUnknownUid;
    struct Case {
        std::int64_t actor;
        std::int64_t other;
        bool acts;
    };
    // A root actor matches every other uid, unknown included. An unknown actor matches no one,
    // root included. The shared user name changes none of these results.
    const Case cases[] = {
        {1000, 1000, true},   {1000, 1001, false}, {1000, 0, false},      {0, 1000, true},
        {0, unknown, true},   {0, 0, true},        {unknown, unknown, false}, {unknown, 1000, false},
        {1000, unknown, false}, {unknown, 0, false},
    };
    // No expectations are needed: actsForUserOf calls no worker method.
    MockWorker worker;
    for (const Case& c : cases) {
        Controller actor(&worker, "same-name", true, "a", c.actor);
        Controller other(&worker, "same-name", true, "o", c.other);
        EXPECT_EQ(actor.actsForUserOf(other), c.acts) << c.actor << " for " << c.other;
    }
}

TEST(VpnClientCtrl, KeepsItsOwnCopyOfTheUserName)
{
    MockWorker worker;
    std::string name = "alice";
    Controller ctrl(&worker, name, true, "a");
    // Changing the caller's string afterwards does not reach the controller.
    name = "mallory";
    EXPECT_EQ(ctrl.getUserName(), "alice");
    EXPECT_TRUE(ctrl.isOwnerEligible());
    EXPECT_EQ(ctrl.getWorker(), &worker);
}

} // namespace
