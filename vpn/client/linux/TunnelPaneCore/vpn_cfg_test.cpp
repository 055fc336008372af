/*
 * Tests the configuration wrapper, the runner-based persistent save, the service address lookup,
 * the error text table and VpnStatus construction with gtest. Matching is checked from a table of
 * statuses built by a helper that puts the port into network order. Tests that touch files run in
 * the WithHome fixture, which points HOME at a temporary directory and collects trace lines for
 * assertions. Because the configuration store is process-wide, the store test empties it before
 * adding its own connections.
 */
#include "client/linux/TunnelPaneCore/admin_runner.h"
#include "client/linux/TunnelPaneCore/error_texts.h"
#include "client/linux/TunnelPaneCore/svc_address.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/vpn_cfg.h"
#include "client/linux/TunnelPaneCore/vpn_status.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// Only engine status, server, port, user and the two flags vary; the port goes in through htons,
// as the service delivers it, and every other constructor argument is fixed.
VpnStatus status(uint32_t engineStatus, const char* server, uint16_t port, const char* user, bool persistent,
                 bool owningUser)
{
    return VpnStatus(1, engineStatus, persistent, 0, server, htons(port), user, false, owningUser, false, 0, "",
                     false);
}

UserConnection userConnection(const char* server, const char* user, bool persistent = false)
{
    UserConnection conn;
    // The description is "conn " followed by the server, so a connection returned by
    // findConnection can be identified by its name.
    conn.connection = std::string("conn ") + server;
    conn.server = server;
    conn.username = user;
    conn.persistent = persistent;
    return conn;
}

TEST(VpnCfgWrapper, MatchTable)
{
    struct Case {
        const char* connServer;
        bool connPersistent;
        VpnStatus status;
        bool matches;
    };
    // Every configured connection uses the user "jan" (see the loop), so the "eva" row checks a
    // user name mismatch. The explicit-port rows check that a ':' port must equal the status port,
    // while a bare host needs the default 4090.
    const Case cases[] = {
        {"vpn.example.test:4443", false, status(3, "vpn.example.test", 4443, "jan", false, true), true},
        {"vpn.example.test:4443", false, status(3, "vpn.example.test", 4090, "jan", false, true), false},
        {"vpn.example.test", false, status(3, "vpn.example.test", 4090, "jan", false, true), true},
        {"vpn.example.test", false, status(3, "vpn.example.test", 4443, "jan", false, true), false},
        // A longer name holding the status's server matches (substring rule).
        {"my-vpn.example.test", false, status(3, "vpn.example.test", 4090, "jan", false, true), true},
        // Another user's connection: owningUser false.
        {"vpn.example.test", false, status(3, "vpn.example.test", 4090, "jan", false, false), false},
        // The persistent flags must agree; a persistent status needs no owning user.
        {"vpn.example.test", true, status(3, "vpn.example.test", 4090, "jan", true, false), true},
        {"vpn.example.test", false, status(3, "vpn.example.test", 4090, "jan", true, true), false},
        {"vpn.example.test", false, status(3, "vpn.example.test", 4090, "eva", false, true), false},
        {"other.example.test", false, status(3, "vpn.example.test", 4090, "jan", false, true), false},
    };
    for (const Case& c : cases) {
        const UserConnection conn = userConnection(c.connServer, "jan", c.connPersistent);
        EXPECT_EQ(VpnCfg_Wrapper::match(&conn, &c.status), c.matches)
            << c.connServer << " vs " << c.status.server << ":" << ntohs(c.status.port);
    }
    const UserConnection conn = userConnection("a", "jan");
    // A null on either side gives no match.
    EXPECT_FALSE(VpnCfg_Wrapper::match(nullptr, &cases[0].status));
    EXPECT_FALSE(VpnCfg_Wrapper::match(&conn, nullptr));
}

class WithHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink captures every trace line into trace_, and the previous sink and HOME are kept
        // so TearDown can restore them.
        previousSink_ = tunnelpane::setTraceSink([this](const std::string& line) { trace_.push_back(line); });
        const char* home = std::getenv("HOME");
        if (home) previousHome_ = home;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    void TearDown() override
    {
        // A HOME that was unset or empty before the test is left unset afterwards.
        if (previousHome_.empty())
            ::unsetenv("HOME");
        else
            ::setenv("HOME", previousHome_.c_str(), 1);
        tunnelpane::setTraceSink(previousSink_);
    }

    zt::test::TempDir dir_;
    std::string previousHome_;
    std::vector<std::string> trace_;
    tunnelpane::TraceSink previousSink_;
};

TEST_F(WithHome, FindConnectionPrefersTheGivenIndexAndSkipsEndedStatuses)
{
    VpnCfg_Wrapper wrapper;
    // The store is process-wide and may already hold records from earlier tests; removing index 0
    // until none remain gives known indices 0, 1 and 2.
    while (wrapper.count() > 0)
        wrapper.removeUserConnectionAtIndex(0);
    ASSERT_TRUE(wrapper.addUserConnection(userConnection("vpn.example.test", "jan")));
    ASSERT_TRUE(wrapper.addUserConnection(userConnection("other.example.test", "jan")));
    ASSERT_TRUE(wrapper.addUserConnection(userConnection("vpn.example.test", "jan")));
    EXPECT_EQ(wrapper.count(), 3);

    const VpnStatus connected = status(3, "vpn.example.test", 4090, "jan", false, true);
    // Index 2 matches the connected status and is returned as given.
    EXPECT_EQ(wrapper.findConnection(&connected, 2)->connection, "conn vpn.example.test");
    EXPECT_EQ(wrapper.getIndexByServerAndUsername("other.example.test", "jan"), 1);
    EXPECT_EQ(wrapper.getIndexByServerAndUsername("other.example.test", "eva"), -1);
    // Index 1, other.example.test, does not match, so the scan returns index 0; index 9 is out of
    // range and goes straight to the scan.
    ASSERT_NE(wrapper.findConnection(&connected, 1), nullptr); // index 1 does not match: first one
    EXPECT_EQ(wrapper.findConnection(&connected, 9)->server, "vpn.example.test");
    // Each of the four status values gives null even though server, port and user all match.
    for (uint32_t ended : {0u, 5u, 6u, 7u}) {
        const VpnStatus s = status(ended, "vpn.example.test", 4090, "jan", false, true);
        EXPECT_EQ(wrapper.findConnection(&s, 0), nullptr) << ended;
    }
    const VpnStatus stranger = status(3, "vpn.example.test", 4090, "eva", false, true);
    // Same server and port, but the user name differs, so nothing matches.
    EXPECT_EQ(wrapper.findConnection(&stranger, 0), nullptr);

    // Values survive the round trip through user.cfg.
    UserConnection changed = userConnection("changed.example.test:4443", "eva");
    changed.password = "pw";
    changed.savePassword = true;
    ASSERT_TRUE(wrapper.updateUserConnectionAtIndex(changed, 1));
    const std::string newServer = "moved.example.test";
    // The save target directories are made here with mode 0700 below the temporary HOME, before
    // the save.
    ASSERT_EQ(::mkdir((dir_.path() + "/.zanto").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_.path() + "/.zanto/vpnclient").c_str(), 0700), 0);
    ASSERT_TRUE(wrapper.updateServerInfoAtIndex(&newServer, nullptr, 1));
    // Index 3 is one past the last of the three records, so both the update and the lookup fail.
    EXPECT_FALSE(wrapper.updateServerInfoAtIndex(&newServer, nullptr, 3));
    EXPECT_EQ(wrapper.getUserConnectionAtIndex(3), nullptr);
    ASSERT_TRUE(wrapper.saveAllUserConnection());
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() + "/.zanto/vpnclient/user.cfg").c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode
    // must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(wrapper.readAllUserConnection());
    const auto reread = wrapper.getUserConnectionAtIndex(1);
    ASSERT_NE(reread, nullptr);
    // The server comes from the later updateServerInfoAtIndex call, while the user name, password
    // and flag from the full update survive the save and reread.
    EXPECT_EQ(reread->server, "moved.example.test");
    EXPECT_EQ(reread->username, "eva");
    EXPECT_EQ(reread->password, "pw");
    EXPECT_TRUE(reread->savePassword);
}

TEST_F(WithHome, SavePersistentConnectionNeedsExactlyOkAndExitZero)
{
    struct Case {
        const char* script;
        bool ok;
    };
    // Most scripts drain the record with cat first, so the printed text and exit status decide the
    // result. The last one prints OK without reading its input and exits 126, showing that a
    // refusal code outranks correct output.
    const Case cases[] = {
        {"cat > /dev/null; printf OK", true},
        {"cat > /dev/null; printf 'OK\\n'", false},
        {"cat > /dev/null; printf O", false},
        {"cat > /dev/null; printf OK; exit 1", false},
        {"cat > /dev/null; exit 127", false},
        {"printf OK; exit 126", false},
    };
    VpnCfg_Wrapper wrapper;
    // A zero-filled record of 1284 bytes, the length the header gives for the persistent
    // parameters.
    const std::string record(1284, '\0');
    for (const Case& c : cases) {
        const std::string path = dir_.file("tool");
        zt::test::writeFile(path, std::string("#!/bin/sh\n") + c.script + "\n");
        ::chmod(path.c_str(), 0755);
        // The tool file is rewritten for each case before a DirectRunner is built on its path.
        tunnelpane::DirectRunner runner(path);
        EXPECT_EQ(wrapper.savePersistentConnection(runner, record.data(), record.size()), c.ok) << c.script;
    }
    // No file exists at this path, so the run cannot start and takes the not-started branch.
    tunnelpane::DirectRunner missing(dir_.file("missing"));
    EXPECT_FALSE(wrapper.savePersistentConnection(missing, record.data(), record.size()));
    // One line comes from the exit 127 row through the exit-status branch; the other is expected
    // from the start failure of the missing path, since both branches share the message prefix.
    EXPECT_NE(std::find(trace_.begin(), trace_.end(), "savePersistentConnection(): AuthorizationExecuteWithPrivileges(): 127"),
              trace_.end());
    EXPECT_NE(std::find(trace_.begin(), trace_.end(), "savePersistentConnection(): AuthorizationExecuteWithPrivileges(): 2"),
              trace_.end());
}

TEST_F(WithHome, ServiceAddressFromSvcIp)
{
    // With no svc.ip under the temporary HOME, the address falls back to 127.0.0.1.
    EXPECT_EQ(tunnelpane::getSvcAddress(), "127.0.0.1");
    ASSERT_EQ(::mkdir((dir_.path() + "/.zanto").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_.path() + "/.zanto/vpnclient").c_str(), 0700), 0);
    // Only the first line of svc.ip is used; a file whose first line is empty yields an empty
    // address, not the fallback.
    zt::test::writeFile(dir_.path() + "/.zanto/vpnclient/svc.ip", "192.0.2.7\nignored\n");
    EXPECT_EQ(tunnelpane::getSvcAddress(), "192.0.2.7");
    zt::test::writeFile(dir_.path() + "/.zanto/vpnclient/svc.ip", "\n");
    EXPECT_EQ(tunnelpane::getSvcAddress(), "");
}

TEST(ErrorTexts, Table)
{
    struct Case {
        uint32_t status;
        int32_t code;
        const char* text;
    };
    // Status 7 gives the same text whatever the code, and pairs outside the table, including those
    // with status 0 or 3, give "Unknown error".
    const Case cases[] = {
        {7, 0, "The Zanto Tarvel VPN Client service is not running"},
        {7, 161, "The Zanto Tarvel VPN Client service is not running"},
        {5, 10, "Connection established successfully"},
        {6, 161, "Authentication failed"},
        {5, 199, "A problem with VPN server's certificate has occured"},
        {5, 154, "The VPN server refused the connection"},
        {6, 300, "Unknown error"},
        {0, 161, "Unknown error"},
        {3, 10, "Unknown error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(tunnelpane::vpnGetErrorDesc(c.status, c.code), c.text) << c.status << "/" << c.code;
}

TEST(VpnStatusTest, PortStaysInNetworkOrderAndTextsAreOptional)
{
    // Null server and connection texts come out as empty strings, and the port given through htons
    // is kept unconverted, equal to defaultPortNetworkOrder.
    const VpnStatus s(3, 3, false, 0, nullptr, htons(4090), "jan", true, true, false, 12, nullptr, false);
    EXPECT_EQ(s.port, VpnStatus::defaultPortNetworkOrder());
    EXPECT_EQ(ntohs(static_cast<uint16_t>(s.port)), 4090);
    EXPECT_STREQ(s.server, "");
    EXPECT_STREQ(s.userName, "jan");
    EXPECT_STREQ(s.connection, "");
}

} // namespace
