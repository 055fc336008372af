// The agent over the real RPC server: certificate questions only for the user's stored
// connections, the one-time-password page once per status 3 through the URL opener.
#include "client/linux/TunnelPaneCore/tunnel_watch.h"
#include "client/linux/TunnelPaneCore/url_opener.h"

#include "client/linux/TunnelPaneCore/trust_test_support.h"

namespace {

using namespace trusttest;
using Status = vpncmgr::IVpnClientCtrl::Status;

// The fixture adds a fake browser to the service fixture: a script that appends each argument on
// its own line to the file "opened". One URL per call means one line per page, so counting
// newlines counts the pages opened.
class TunnelWatchTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        // When the base fixture skipped or failed, no script or opener is made.
        if (IsSkipped() || HasFatalFailure()) return;
        opened = home.file("opened");
        browser = home.file("opener");
        zt::test::writeFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened + "'\n");
        ::chmod(browser.c_str(), 0755);
        opener = std::make_unique<tunnelpane::XdgUrlOpener>(browser);
    }

    void TearDown() override
    {
        // The watch goes before the base fixture's own teardown, so the watch and its service
        // connection are gone first.
        watch.reset();
        ServiceFixture::TearDown();
    }

    void start()
    {
        watch = std::make_unique<TunnelWatch>(queue, panel, authorization, *runner, *opener,
                                              static_cast<uint16_t>(port));
        watch->awakeFromNib();
    }

    // The user's stored connections, written as user.cfg in HOME.
    void storeConnection(const std::string& server, const std::string& user)
    {
        // The list is emptied whatever it holds at construction, so exactly one connection,
        // "Office", is saved.
        VpnCfg_Wrapper configuration;
        while (configuration.count() > 0)
            configuration.removeUserConnectionAtIndex(0);
        UserConnection connection;
        connection.connection = "Office";
        connection.server = server;
        connection.username = user;
        ASSERT_TRUE(configuration.addUserConnection(connection));
        // EEXIST is accepted, so a second call in the same home still passes.
        ASSERT_EQ(::mkdir(home.file(".zanto").c_str(), 0700) == 0 || errno == EEXIST, true);
        ASSERT_EQ(::mkdir(home.file(".zanto/vpnclient").c_str(), 0700) == 0 || errno == EEXIST, true);
        ASSERT_TRUE(configuration.saveAllUserConnection());
        // Only the in-memory list is emptied here. The saved file stays for the agent to read.
        while (configuration.count() > 0)
            configuration.removeUserConnectionAtIndex(0);
    }

    int pagesOpened()
    {
        // Waits for every opener process started so far, so the file holds all their lines before
        // they are counted. A missing file counts as zero pages.
        opener->waitForStarted();
        const std::string text = zt::test::pathExists(opened) ? zt::test::readFile(opened) : "";
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    tunnelpane::HeadlessMainThreadQueue queue;
    tunnelpane::HeadlessTrustPanel panel;
    FakeAuthorization authorization;
    std::string opened;
    std::string browser;
    std::unique_ptr<tunnelpane::XdgUrlOpener> opener;
    std::unique_ptr<TunnelWatch> watch;
};

// Status 31 matches the stored server and user: the panel is shown once and the answer is accepted
// (1). Status 32 differs in user and 33 in server: both are answered 0 without a certificate
// fetch, so getServerCertificate appears only once.
TEST_F(TunnelWatchTest, AnswersOnlyForStoredConnectionsOfTheUser)
{
    storeConnection("vpn.test", myUserName());
    serve("self");
    panel.setUser([](const tunnelpane::TrustQuestion&) { return true; });
    TraceCapture trace;
    start();
    // Calls made during start are cleared, so only those caused by the three statuses are counted.
    worker.clearCalls();

    watch->processVpnStatus(checking(31, false));
    EXPECT_EQ(panel.shown().size(), 1u);

    // Another user's connection, and one the user never stored: denied before any chain is read.
    auto stranger = checking(32, false);
    std::strcpy(stranger->userName, "someone-else");
    watch->processVpnStatus(std::move(stranger));
    auto elsewhere = checking(33, false);
    std::strcpy(elsewhere->server, "other.test");
    watch->processVpnStatus(std::move(elsewhere));

    EXPECT_EQ(answers(), (std::vector<std::string>{"acceptCertificate 31 1", "acceptCertificate 32 0",
                                                   "acceptCertificate 33 0"}));
    const std::vector<std::string> calls = worker.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& l) { return l.rfind("getServerCertificate", 0) == 0; }),
              1);
    EXPECT_EQ(panel.shown().size(), 1u);
    EXPECT_TRUE(trace.has("TunnelWatch(): processVpnStatus(): ES_Sll signaled with invalid index ???"));
    EXPECT_TRUE(trace.has("TunnelWatch(): readAllUserConnection(): YES"));
    // The trace shows port 4090 after ntohs, and owner and owningUser as YES for the user's own
    // connection.
    EXPECT_TRUE(trace.has("TunnelWatch(): processVpnStatus(): engineStatus=Ssl, vpnId=31, server=vpn.test, "
                          "port=4090, username=" + myUserName() +
                          ", persistent=NO, owner=YES, owningUser=YES, safeLan=NO, cipher=, connectTime=0, error=0"));
}

// The connected record present at start opens one page. Two more connected statuses with the flag
// make three. A connected status without the flag, and a connecting status (1) with it, add none.
TEST_F(TunnelWatchTest, OneTimePasswordPageOncePerConnectedStatus)
{
    // The status the agent finds when it starts counts too.
    Status record{};
    record.vpnId = 41;
    record.status = Status::ES_Connected;
    std::strcpy(record.server, "vpn.test");
    record.port = htons(4090);
    record.totpRequired = 1;
    worker.setStatus(record);
    start();
    EXPECT_EQ(pagesOpened(), 1);

    watch->processVpnStatus(status(41, 3, false, true));
    watch->processVpnStatus(status(41, 3, false, true));
    EXPECT_EQ(pagesOpened(), 3);
    watch->processVpnStatus(status(41, 3, false, false));
    watch->processVpnStatus(status(41, 1, false, true));
    EXPECT_EQ(pagesOpened(), 3);
    // The first line is the URL the service reported for the starting status.
    EXPECT_EQ(zt::test::readFile(opened).substr(0, zt::test::readFile(opened).find('\n')),
              "https://gw.example/otp?id=1");
}

} // namespace
