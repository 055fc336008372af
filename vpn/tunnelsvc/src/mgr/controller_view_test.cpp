/*
 * Tests buildControllerStatus with the fixture's three controllers: the owner, a second controller
 * of the owner's user and a controller of another user. A table of machine states is checked as
 * each of them sees it, then the copying and cutting of texts on a record filled with other bytes,
 * then the byte-for-byte comparison of user names.
 */
#include "tunnelsvc/src/mgr/controller_view.h"

#include "mgr_test_doubles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

namespace {

using mgrtest::RecordingController;
using mgrtest::RecordingWorker;
using vpncmgr::buildControllerStatus;
using vpncmgr::ConnectionFacts;
using vpncmgr::VpnClientCtrl;
using Status = vpncmgr::IVpnClientCtrl::Status;

enum Asker { Owner, SameUser, OtherUser };

class ControllerView : public ::testing::Test {
protected:
    RecordingWorker worker;
    RecordingController aliceOwner{&worker, "alice", true, "a1"};
    RecordingController aliceOther{&worker, "alice", true, "a2"};
    RecordingController bob{&worker, "bob", true, "b1"};

    // Maps an Asker to the fixture's controller; the final nullptr is reached only for a value
    // outside the enum.
    const VpnClientCtrl* controller(Asker asker)
    {
        switch (asker) {
        case Owner: return &aliceOwner;
        case SameUser: return &aliceOther;
        case OtherUser: return &bob;
        }
        return nullptr;
    }
};

// Traced through the function: ES_Error 120 with neither wasConnected nor persistent stays
// ES_Error for the owner and becomes ES_Disconnected for everyone else. With wasConnected, the
// status becomes ES_ErrorReconnect before the code 199 rule is checked, so 199 no longer quiets
// it. The last case has no owner, so no asker is the owner and ES_Ssl becomes ES_Connecting for
// all.
TEST_F(ControllerView, StatusAsEachControllerSeesIt)
{
    constexpr uint32_t since = 1700000000;
    struct Case {
        Status::EngineStatus machine;
        uint32_t errorCode;
        bool wasConnected;
        bool persistentActive;
        bool hasOwner;
        // expected status for the owner, another controller of its user, another user
        Status::EngineStatus owner, sameUser, otherUser;
    };
    const Case cases[] = {
        {Status::ES_Disconnected, 0, false, false, true, Status::ES_Disconnected, Status::ES_Disconnected, Status::ES_Disconnected},
        {Status::ES_Connecting, 0, false, false, true, Status::ES_Connecting, Status::ES_Connecting, Status::ES_Connecting},
        // only the owner decides about the certificate
        {Status::ES_Ssl, 2, false, false, true, Status::ES_Ssl, Status::ES_Connecting, Status::ES_Connecting},
        {Status::ES_Connected, 0, true, false, true, Status::ES_Connected, Status::ES_Connected, Status::ES_Connected},
        {Status::ES_Disconnecting, 4, true, false, true, Status::ES_Disconnecting, Status::ES_Disconnecting, Status::ES_Disconnecting},
        // a failed user connection is the owner's business
        {Status::ES_Error, 120, false, false, true, Status::ES_Error, Status::ES_Disconnected, Status::ES_Disconnected},
        // once connected, or when persistent, the service reconnects: everyone sees it
        {Status::ES_Error, 120, true, false, true, Status::ES_ErrorReconnect, Status::ES_ErrorReconnect, Status::ES_ErrorReconnect},
        {Status::ES_Error, 120, false, true, false, Status::ES_ErrorReconnect, Status::ES_ErrorReconnect, Status::ES_ErrorReconnect},
        // a refused certificate ends a user connection quietly, even for the owner
        {Status::ES_Error, 199, false, false, true, Status::ES_Disconnected, Status::ES_Disconnected, Status::ES_Disconnected},
        {Status::ES_Error, 199, true, false, true, Status::ES_ErrorReconnect, Status::ES_ErrorReconnect, Status::ES_ErrorReconnect},
        {Status::ES_Error, 199, false, true, false, Status::ES_ErrorReconnect, Status::ES_ErrorReconnect, Status::ES_ErrorReconnect},
        // the persistent connection has no owner: nobody sees the owner-only states
        {Status::ES_Ssl, 2, false, true, false, Status::ES_Connecting, Status::ES_Connecting, Status::ES_Connecting},
    };
    for (const Case& c : cases) {
        ConnectionFacts facts;
        facts.machineStatus = c.machine;
        facts.errorCode = c.errorCode;
        facts.wasConnected = c.wasConnected;
        facts.persistentActive = c.persistentActive;
        facts.connectedSince = since;
        // With a null owner, isOwner and sameUserAsOwner are false for every asker.
        facts.owner = c.hasOwner ? &aliceOwner : nullptr;

        const std::pair<Asker, Status::EngineStatus> askers[] = {
            {Owner, c.owner}, {SameUser, c.sameUser}, {OtherUser, c.otherUser}};
        for (const auto& [asker, expected] : askers) {
            SCOPED_TRACE(testing::Message() << "machine " << c.machine << " error " << c.errorCode
                                            << " wasConnected " << c.wasConnected << " persistent "
                                            << c.persistentActive << " asker " << asker);
            Status s;
            buildControllerStatus(&s, facts, controller(asker));
            EXPECT_EQ(s.status, expected);
            EXPECT_EQ(s.errorCode, c.errorCode);
            // connectedSince is set only when the common status is connected, and tailoring never
            // turns another state into connected, so comparing the expected status is enough.
            EXPECT_EQ(s.connectedSince, expected == Status::ES_Connected ? since : 0u);
            EXPECT_EQ(s.isOwner, c.hasOwner && asker == Owner);
            EXPECT_EQ(s.sameUserAsOwner, c.hasOwner && asker != OtherUser);
            // persistent is persistentActive or persistentRequest; the request is left false here,
            // so it must equal persistentActive.
            EXPECT_EQ(s.persistent, c.persistentActive);
        }
    }
}

// The record is filled with 0x55 first, so portUpper and cipher, which the function never sets,
// read zero only because it clears every byte. Server is cut to serverSize - 1 = 255 bytes and
// user to 127.
TEST_F(ControllerView, ConnectionDetailsAreCopiedAndCut)
{
    const std::string longServer(300, 's');
    const std::string longUser(200, 'u');
    ConnectionFacts facts;
    facts.machineStatus = Status::ES_Connecting;
    facts.vpnId = 42;
    facts.persistentRequest = true;
    facts.server = longServer;
    facts.port = htons(4090);
    facts.user = longUser;
    facts.safeLan = true;
    facts.totpRequired = true;

    Status s;
    std::memset(static_cast<void*>(&s), 0x55, sizeof s);
    buildControllerStatus(&s, facts, &bob);
    EXPECT_EQ(s.vpnId, 42u);
    EXPECT_TRUE(s.persistent);
    EXPECT_EQ(std::string(s.server), longServer.substr(0, 255));
    EXPECT_EQ(std::string(s.user), longUser.substr(0, 127));
    // The port is stored as given, already in network byte order.
    EXPECT_EQ(ntohs(s.port), 4090);
    EXPECT_EQ(s.portUpper, 0);
    EXPECT_TRUE(s.safeLan);
    EXPECT_TRUE(s.totpRequired);
    EXPECT_FALSE(s.isOwner);
    EXPECT_FALSE(s.sameUserAsOwner);
    for (char c : s.cipher)
        EXPECT_EQ(c, 0);

    // A short text leaves the rest of its field zero.
    facts.server = "gw";
    // The same record is reused; the bytes after "gw" come out zero only because the whole record
    // is cleared before copyText.
    buildControllerStatus(&s, facts, &bob);
    EXPECT_STREQ(s.server, "gw");
    for (std::size_t i = 2; i < sizeof s.server; ++i)
        ASSERT_EQ(s.server[i], 0) << i;
}

// Names differing only in case, or one a prefix of the other, must not count as the owner's user.
TEST_F(ControllerView, UserNamesCompareByteForByte)
{
    RecordingController upper(&worker, "Alice", true, "A");
    RecordingController prefix(&worker, "alic", true, "p");
    ConnectionFacts facts;
    facts.owner = &aliceOwner;
    for (const VpnClientCtrl* asker : {static_cast<const VpnClientCtrl*>(&upper),
                                       static_cast<const VpnClientCtrl*>(&prefix)}) {
        Status s;
        buildControllerStatus(&s, facts, asker);
        EXPECT_FALSE(s.sameUserAsOwner) << asker->getUserName();
    }
}

} // namespace
