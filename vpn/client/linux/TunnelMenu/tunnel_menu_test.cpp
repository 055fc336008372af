// The status-menu controller over the real RPC server with the recording worker: what the menu
// and the picture show for each status, starting connections (with and without a saved
// password), Disconnect for the user's and the persistent connection, the certificate record of
// a persistent connection, and the fixed items.
#include "client/linux/TunnelMenu/headless_menu_roles.h"
#include "client/linux/TunnelMenu/tunnel_menu.h"
#include "client/linux/TunnelPaneCore/program_launcher.h"

#include "client/linux/TunnelPaneCore/trust_test_support.h"

namespace {

using namespace trusttest;
using namespace tunnelmenu;
using Status = vpncmgr::IVpnClientCtrl::Status;

// Appended to the title of every persistent connection: to a stored connection's item ("Site
// (persistent connection)") and to the active item when the status record is persistent, after any
// ":port".
constexpr const char* kPersistentSuffix = " (persistent connection)";

// One connection as store() writes it. The username is always the test user's, and an empty
// password with savePassword false is what makes the menu open the password sheet.
struct Stored {
    std::string description;
    std::string server;
    std::string password;
    bool savePassword;
    bool persistent;
};

// Builds the controller in start() rather than in SetUp, so each test can write its connections
// and choose the display scale before the controller first reads the store and sets its picture.
class TunnelMenuTest : public ServiceFixture {
protected:
    // Destroys the controller before the base fixture's teardown, so it never outlives the service
    // and worker it is connected to.
    void TearDown() override
    {
        controller.reset();
        ServiceFixture::TearDown();
    }

    // The scale goes to the headless status item. At 2.0 the picture names gain "@2x", as the last
    // test checks. The menu gets its fixed items before the controller sees it, and its delegate
    // is set before awakeFromNib, so every later menu.open() rebuilds the dynamic items through
    // menuNeedsUpdate.
    void start(double scale = 1.0)
    {
        statusItem = std::make_unique<HeadlessStatusItem>(scale);
        buildInitialMenu(menu);
        // The roles are references to fixture members. The controller is declared last, so it is
        // destroyed first and never holds a dangling role.
        const TunnelMenuRoles roles{menu,       *statusItem, sheet, application,   launcher,
                                    busSignals, queue,       panel, authorization, *runner};
        controller = std::make_unique<TunnelMenu>(roles, static_cast<uint16_t>(port));
        menu.setDelegate(controller.get());
        controller->awakeFromNib();
    }

    // user.cfg in HOME with these connections of the user.
    void store(const std::vector<Stored>& connections)
    {
        // Removes whatever the store already holds, so the written file lists exactly the given
        // connections and keeps their order; tests rely on that order for the items' tags.
        VpnCfg_Wrapper configuration;
        while (configuration.count() > 0)
            configuration.removeUserConnectionAtIndex(0);
        for (const Stored& stored : connections) {
            UserConnection connection;
            connection.connection = stored.description;
            connection.server = stored.server;
            connection.username = myUserName();
            connection.password = stored.password;
            connection.savePassword = stored.savePassword;
            connection.persistent = stored.persistent;
            ASSERT_TRUE(configuration.addUserConnection(connection));
        }
        // EEXIST is tolerated because a test may call store() several times; the sheet test calls
        // it four times.
        ASSERT_EQ(::mkdir(home.file(".zanto").c_str(), 0700) == 0 || errno == EEXIST, true);
        ASSERT_EQ(::mkdir(home.file(".zanto/vpnclient").c_str(), 0700) == 0 || errno == EEXIST, true);
        ASSERT_TRUE(configuration.saveAllUserConnection());
    }

    // Office has a saved password and is not persistent; Site has no password and is persistent.
    // The idle menu therefore shows "Office" with tag 0 and "Site (persistent connection)" with
    // tag 1.
    void storeOfficeAndSite()
    {
        store({{"Office", "vpn.test", "secret", true, false}, {"Site", "vpn.test", "", false, true}});
    }

    // The record the engine holds; what each controller sees of it is the worker's business.
    static Status engineRecord(uint32_t engineStatus, bool persistent, bool safeLan = false,
                               uint16_t serverPort = 4090)
    {
        // vpnId 9 is the id that Disconnect must send back ("disconnect 9 0"). Only the failure
        // statuses 5 and 6 carry a nonzero error code. The port is stored in network byte order;
        // 4090 is shown as no port at all, while 4433 becomes "vpn.test:4433".
        Status record{};
        record.vpnId = 9;
        record.status = static_cast<Status::EngineStatus>(engineStatus);
        record.persistent = persistent;
        record.errorCode = engineStatus == 5 || engineStatus == 6 ? 161 : 0;
        std::strcpy(record.server, "vpn.test");
        record.port = htons(serverPort);
        std::strcpy(record.user, myUserName().c_str());
        record.safeLan = safeLan;
        return record;
    }

    // The service tells every controller; the status reaches the menu on its main thread. The
    // menu's registration for updates is read at the service's next send and can still be in
    // loopback at the first one: the status goes out again until it arrives.
    void pushStatus()
    {
        // Up to ten sends. The first waits 5 s for the status to reach the queue, each resend 1 s.
        // When a resend succeeds, the earlier copies may still arrive, so the queue is drained in
        // 300 ms windows until one passes empty; otherwise a late copy could run during the test's
        // next step.
        for (int sends = 1; sends <= 10; ++sends) {
            manager.notify();
            if (queue.runFor(sends == 1 ? std::chrono::seconds(5) : std::chrono::seconds(1))) {
                if (sends > 1) // the copies still on their way
                    while (queue.runFor(std::chrono::milliseconds(300))) {
                    }
                return;
            }
        }
        FAIL() << "the menu heard no status";
    }

    // The menu's titles from top to bottom ("-" for a separator, "[x] " before a checked item).
    std::vector<std::string> titles() const
    {
        // Produces the one-line form the expectations compare against, e.g. {"VPN: Connected",
        // "Disconnect", "-", "[x] vpn.test", "-", ...}.
        std::vector<std::string> shown;
        for (const MenuItem& item : menu.items())
            shown.push_back(item.separator ? "-" : (item.checked ? "[x] " : "") + item.title);
        return shown;
    }

    // Counts the worker's recorded calls that begin with the prefix; rfind(prefix, 0) == 0 is a
    // starts-with test.
    int recordedCalls(const std::string& prefix)
    {
        const std::vector<std::string> calls = worker.calls();
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

    HeadlessMenu menu;
    std::unique_ptr<HeadlessStatusItem> statusItem;
    HeadlessPasswordSheet sheet;
    HeadlessApplication application;
    tunnelpane::FakeProgramLauncher launcher;
    RecordingSignals busSignals;
    tunnelpane::HeadlessMainThreadQueue queue;
    tunnelpane::HeadlessTrustPanel panel;
    FakeAuthorization authorization;
    std::unique_ptr<TunnelMenu> controller;
};

// What the menu shows for a status as its controller sees it.
struct Shown {
    const char* statusLine;
    bool active;
    const char* picture;
};

// active means the menu shows Disconnect and the checked active connection instead of the stored
// connections. Status 6 is active with the connecting picture while 5 is not. Any status outside 0
// to 7, such as 99, falls to the unknown-error line.
Shown expectedFor(uint32_t seen)
{
    switch (seen) {
    case 0:
        return {"VPN: Disconnected", false, "disconnected.png"};
    case 1:
        return {"VPN: Connecting...", true, "connecting.png"};
    case 2:
        return {"VPN: Checking certificate...", true, "connecting.png"};
    case 3:
        return {"VPN: Connected", true, "connected.png"};
    case 4:
        return {"VPN: Disconnecting...", true, "disconnected.png"}; // the picture stays as it was given
    case 5:
        return {"Error: Authentication failed", false, "disconnected.png"};
    case 6:
        return {"Error: Authentication failed", true, "connecting.png"};
    case 7:
        return {"Error: The Zanto Tarvel VPN Client service is not running", false, "disconnected.png"};
    default:
        return {"Error: Unknown error", false, "disconnected.png"};
    }
}

// Other programs than the owner see a certificate check as connecting and a failure as
// disconnected (the engine's view, which the recording worker applies).
uint32_t seenBy(bool owner, uint32_t engineStatus)
{
    // A non-owner sees 2 as 1, so it shows "Connecting..." and never a certificate line.
    if (!owner && engineStatus == 2) return 1;
    // A non-owner sees 5 as 0, so it shows Disconnected instead of the authentication error.
    if (!owner && engineStatus == 5) return 0;
    return engineStatus;
}

// Walks 9 statuses × persistent × owner × safeLan × lock state, 144 cases, checking titles, tags,
// enabled states and actions each time through menu.open(), without pushing any status from the
// service.
TEST_F(TunnelMenuTest, EveryStatusShowsItsLineAndItems)
{
    storeOfficeAndSite();
    start();
    for (const uint32_t engineStatus : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 99u})
        for (const bool persistent : {false, true})
            for (const bool owner : {false, true})
                for (const bool safeLan : {false, true})
                    for (const bool lockOpen : {false, true}) {
                        SCOPED_TRACE("status " + std::to_string(engineStatus) + " persistent " +
                                     std::to_string(persistent) + " owner " + std::to_string(owner) +
                                     " safeLan " + std::to_string(safeLan) + " lock " +
                                     std::to_string(lockOpen));
                        authorization.grant = lockOpen;
                        authorization.requests = 0;
                        // Clears ownership each round, so only the owner branch's choice of
                        // Office, made while disconnected, makes the controller the owner.
                        worker.setOwner(nullptr, 0);
                        if (owner) {
                            // Starting Office from the menu makes this program the owner.
                            worker.setStatus(engineRecord(0, false));
                            menu.open();
                            ASSERT_TRUE(menu.choose(menu.indexOfItemWithTitle("Office")));
                        }
                        // safeLan is varied too, yet the expected titles ignore it: the menu shows
                        // the same items either way.
                        worker.setStatus(engineRecord(engineStatus, persistent, safeLan));
                        const Shown expected = expectedFor(seenBy(owner, engineStatus));

                        menu.open();
                        std::vector<std::string> items;
                        if (expected.active)
                            items = {expected.statusLine, "Disconnect", "-",
                                     std::string("[x] vpn.test") + (persistent ? kPersistentSuffix : ""),
                                     "-"};
                        else
                            items = {expected.statusLine, "-", "Office",
                                     std::string("Site") + kPersistentSuffix, "-"};
                        items.push_back("Open VPN Preferences...");
                        items.push_back("Quit");
                        EXPECT_EQ(titles(), items);

                        // The status line always carries kStatusLineTag and is disabled, so
                        // choosing it does nothing.
                        EXPECT_EQ(menu.itemAtIndex(0).tag, kStatusLineTag);
                        EXPECT_FALSE(menu.itemAtIndex(0).enabled);
                        if (expected.active) {
                            EXPECT_EQ(menu.itemAtIndex(1).tag, kDisconnectTag);
                            EXPECT_EQ(menu.itemAtIndex(1).action, MenuAction::Disconnect);
                            // The active item's tag is 0. The stored items' tags are their store
                            // positions, placed from kFirstConnectionPosition: Office (0) at index
                            // 2, Site (1) at 3.
                            EXPECT_EQ(menu.itemAtIndex(3).tag, 0);
                            EXPECT_TRUE(menu.itemAtIndex(3).enabled);
                        } else {
                            EXPECT_EQ(menu.indexOfItemWithTag(kDisconnectTag), -1);
                            EXPECT_EQ(menu.itemAtIndex(2).tag, 0);
                            EXPECT_EQ(menu.itemAtIndex(3).tag, 1);
                            EXPECT_EQ(menu.itemAtIndex(3).action, MenuAction::VpnConnection);
                        }
                        // Showing a status never asks for the administrator.
                        EXPECT_EQ(authorization.requests, 0);
                    }
}

// Here the status arrives from the service through pushStatus rather than through a menu rebuild;
// the picture and the alternate picture must both follow it.
TEST_F(TunnelMenuTest, EveryStatusFromTheServiceSetsItsPicture)
{
    storeOfficeAndSite();
    start();
    for (const uint32_t engineStatus : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 99u})
        for (const bool owner : {false, true}) {
            SCOPED_TRACE("status " + std::to_string(engineStatus) + " owner " + std::to_string(owner));
            worker.setOwner(nullptr, 0);
            if (owner) {
                worker.setStatus(engineRecord(0, false));
                menu.open();
                ASSERT_TRUE(menu.choose(menu.indexOfItemWithTitle("Office")));
            }
            // Ties persistent to owner and safeLan to its opposite, so both flags vary within the
            // 18 cases.
            worker.setStatus(engineRecord(engineStatus, owner, !owner));
            pushStatus();
            const Shown expected = expectedFor(seenBy(owner, engineStatus));
            EXPECT_EQ(statusItem->image, expected.picture);
            EXPECT_EQ(statusItem->alternateImage, expected.picture);
        }
}

// With a non-default port the active item reads "vpn.test:4433"; the persistent suffix comes after
// the port.
TEST_F(TunnelMenuTest, ActiveItemNamesThePortUnlessItIsTheDefault)
{
    storeOfficeAndSite();
    start();
    worker.setStatus(engineRecord(3, false, false, 4433));
    menu.open();
    EXPECT_EQ(menu.itemAtIndex(3).title, "vpn.test:4433");
    worker.setStatus(engineRecord(3, true, false, 4433));
    menu.open();
    EXPECT_EQ(menu.itemAtIndex(3).title, std::string("vpn.test:4433") + kPersistentSuffix);
}

// No store is written before start(), so the controller finds no connections and shows one
// disabled placeholder at index 2, which choose() refuses.
TEST_F(TunnelMenuTest, WithoutConnectionsOneDisabledItemSaysSo)
{
    start();
    worker.setStatus(engineRecord(0, false));
    menu.open();
    EXPECT_EQ(titles(), (std::vector<std::string>{"VPN: Disconnected", "-", "VPN is not configured", "-",
                                                  "Open VPN Preferences...", "Quit"}));
    // With Disconnected, no connections are stored, so index 2 holds the placeholder.
    EXPECT_FALSE(menu.choose(2));
    // An empty store reads as not configured too.
    store({});
    menu.open();
    EXPECT_EQ(menu.itemAtIndex(2).title, "VPN is not configured");
    EXPECT_EQ(recordedCalls("connect "), 0);
}

// Lab's server already includes a port, and it is passed on unchanged to connect.
TEST_F(TunnelMenuTest, ItemWithSavedPasswordStartsOnlyWhenNoConnectionIsUnderWay)
{
    store({{"Lab", "lab.test:4433", "lab-pw", true, false}, {"Office", "vpn.test", "secret", true, false}});
    start();
    worker.clearCalls();
    // The menu is built while disconnected, so Office is there and can be chosen. The status turns
    // busy before the choice, and the controller must check the current status again and start
    // nothing.
    for (const uint32_t engineStatus : {1u, 2u, 3u, 4u, 6u}) {
        worker.setStatus(engineRecord(0, false));
        menu.open();
        worker.setStatus(engineRecord(engineStatus, false));
        // The menu was opened before the connection came up.
        EXPECT_TRUE(menu.choose(menu.indexOfItemWithTitle("Office"))) << engineStatus;
    }
    EXPECT_EQ(recordedCalls("connect "), 0);

    // A disconnected status, an authentication failure and a stopped service all let a new
    // connection start; each choice yields one connect, three in all.
    for (const uint32_t engineStatus : {0u, 5u, 7u}) {
        worker.setStatus(engineRecord(engineStatus, false));
        menu.open();
        ASSERT_TRUE(menu.choose(menu.indexOfItemWithTitle("Office"))) << engineStatus;
    }
    EXPECT_EQ(recordedCalls("connect vpn.test " + myUserName() + " secret 0 eligible=1"), 3);
    // The current session is the chosen connection's store index: Office is 1 and Lab is 0.
    EXPECT_EQ(controller->getCurrentSession(), 1);
    ASSERT_TRUE(menu.choose(menu.indexOfItemWithTitle("Lab")));
    EXPECT_EQ(recordedCalls("connect lab.test:4433 " + myUserName() + " lab-pw 0"), 1);
    EXPECT_EQ(controller->getCurrentSession(), 0);
    EXPECT_EQ(sheet.timesShown, 0);
}

TEST_F(TunnelMenuTest, PasswordSheetStartsTheConnectionItWasOpenedFor)
{
    store({{"Office", "vpn.test", "secret", true, false}, {"Home", "home.test", "", false, false}});
    start();
    worker.setStatus(engineRecord(0, false));
    worker.clearCalls();

    // Cancel starts nothing and leaves the sheet empty.
    menu.open();
    // Home has no saved password, so choosing it opens the sheet titled with Home, disables the
    // status item and activates the application once.
    ASSERT_TRUE(menu.choose(menu.indexOfItemWithTitle("Home")));
    EXPECT_TRUE(sheet.shown);
    EXPECT_EQ(sheet.connection, "Home"); // its title names it
    EXPECT_FALSE(statusItem->enabled);
    EXPECT_EQ(application.activated, 1);
    sheet.password = "typed";
    sheet.savePassword = true;
    // Cancel must clear both the typed password and the save flag, so the next opening starts
    // empty, and must re-enable the status item.
    sheet.cancel();
    EXPECT_FALSE(sheet.shown);
    EXPECT_TRUE(statusItem->enabled);
    EXPECT_EQ(sheet.password, "");
    EXPECT_FALSE(sheet.savePassword);
    EXPECT_EQ(recordedCalls("connect "), 0);

    // OK without saving: started with the typed password, nothing stored.
    menu.open();
    ASSERT_TRUE(menu.choose(menu.indexOfItemWithTitle("Home")));
    sheet.password = "once";
    // OK with savePassword false starts the connection with the typed password and posts no
    // configuration-changed signal, because nothing is written.
    sheet.ok();
    EXPECT_EQ(recordedCalls("connect home.test " + myUserName() + " once 0"), 1);
    EXPECT_TRUE(busSignals.posted.empty());

    // While the sheet is open the pane adds a connection in front: OK finds Home where it is
    // now, starts it, stores the password with it alone and tells an open pane.
    menu.open();
    ASSERT_TRUE(menu.choose(menu.indexOfItemWithTitle("Home")));
    // The store is rewritten while the sheet is open. The controller keeps the connection's
    // description, server and username from the moment the sheet opened and looks for them in the
    // re-read store, so Home is found at index 2, not at the index 1 it had.
    store({{"New", "new.test", "", false, false},
           {"Office", "vpn.test", "secret", true, false},
           {"Home", "home.test", "", false, false}});
    sheet.password = "kept";
    sheet.savePassword = true;
    sheet.ok();
    EXPECT_EQ(recordedCalls("connect home.test " + myUserName() + " kept 0"), 1);
    EXPECT_EQ(controller->getCurrentSession(), 2);
    EXPECT_EQ(busSignals.posted, std::vector<std::string>{kCfgChangedSignal});
    VpnCfg_Wrapper configuration;
    ASSERT_TRUE(configuration.readAllUserConnection());
    ASSERT_EQ(configuration.count(), 3);
    for (int index = 0; index < 3; ++index) {
        const std::unique_ptr<UserConnection> connection = configuration.getUserConnectionAtIndex(index);
        ASSERT_NE(connection, nullptr);
        // Only Home gets the typed password. Office keeps its own, and New, written without a
        // password, stays without one.
        EXPECT_EQ(connection->password, index == 2 ? "kept" : index == 1 ? "secret" : "") << index;
        EXPECT_EQ(connection->savePassword, index != 0) << index;
    }

    // The connection was removed (or changed its server) meanwhile: nothing starts.
    worker.clearCalls();
    busSignals.posted.clear();
    // Away's server changes while the sheet is open. The kept server no longer matches, so OK
    // starts nothing, writes nothing, posts no signal, and still re-enables the status item.
    store({{"Office", "vpn.test", "secret", true, false}, {"Away", "away.test", "", false, false}});
    menu.open();
    ASSERT_TRUE(menu.choose(menu.indexOfItemWithTitle("Away")));
    store({{"Office", "vpn.test", "secret", true, false}, {"Away", "elsewhere.test", "", false, false}});
    sheet.password = "lost";
    sheet.savePassword = true;
    sheet.ok();
    EXPECT_EQ(recordedCalls("connect "), 0);
    EXPECT_TRUE(busSignals.posted.empty());
    EXPECT_TRUE(statusItem->enabled);
}

// Other is persistent on another server and Office shares vpn.test but is not persistent. Only
// Site matches the checking status, and its record must carry the password typed in the sheet.
TEST_F(TunnelMenuTest, PersistentCertificateIsPinnedWithTheConnectionStartedFromTheSheet)
{
    serve("good");
    store({{"Office", "vpn.test", "secret", true, false},
           {"Other", "other.test", "other-pw", true, true},
           {"Site", "vpn.test", "", false, true}});
    start();
    worker.setStatus(engineRecord(0, false));
    menu.open();
    ASSERT_TRUE(menu.choose(menu.indexOfItemWithTitle(std::string("Site") + kPersistentSuffix)));
    sheet.password = "site-pw";
    sheet.savePassword = true;
    sheet.ok();
    ASSERT_EQ(controller->getCurrentSession(), 2);
    worker.clearCalls();

    // A chain the system trusts: no panel, but the record still needs the administrator.
    controller->processVpnStatus(checking(51, true));
    EXPECT_TRUE(panel.shown().empty());
    EXPECT_EQ(answers(), std::vector<std::string>{"acceptCertificate 51 1"});
    ASSERT_TRUE(zt::test::pathExists(record));
    // The record is a raw persistentConnectionParameters of exactly its size; readRecord decodes
    // its texts, and the fingerprint is the MD5 of the served certificate.
    const std::string bytes = zt::test::readFile(record);
    ASSERT_EQ(bytes.size(), sizeof(persistentConnectionParameters));
    persistentConnectionParameters written;
    std::memcpy(&written, bytes.data(), sizeof written);
    tunnelctl::PersistentTexts texts;
    ASSERT_TRUE(tunnelctl::readRecord(written, texts));
    EXPECT_EQ(texts.description, "Site");
    EXPECT_EQ(texts.server, "vpn.test");
    EXPECT_EQ(texts.username, myUserName());
    EXPECT_EQ(texts.password, "site-pw");
    EXPECT_EQ(texts.fingerprint, pki().md5("good"));
    EXPECT_TRUE(texts.active);
    ::unlink(record.c_str());

    // The administrator refuses: denied.
    authorization.grant = false;
    // The administrator is refused, so the answer for 52 is deny (0) and no record is written.
    controller->processVpnStatus(checking(52, true));
    // No stored persistent connection matches the status: denied, nothing written.
    authorization.grant = true;
    // No stored persistent connection has server "unknown.test", so 53 is denied without a record
    // even though the administrator would agree.
    auto elsewhere = checking(53, true);
    std::strcpy(elsewhere->server, "unknown.test");
    controller->processVpnStatus(std::move(elsewhere));
    EXPECT_EQ(answers(), (std::vector<std::string>{"acceptCertificate 51 1", "acceptCertificate 52 0",
                                                   "acceptCertificate 53 0"}));
    EXPECT_FALSE(zt::test::pathExists(record));
}

// A user's connection is ended with "disconnect 9 0" and no administrator request.
TEST_F(TunnelMenuTest, DisconnectEndsTheUsersConnectionAndThePersistentOneOnlyWithTheAdministrator)
{
    storeOfficeAndSite();
    start();
    worker.setStatus(engineRecord(3, false));
    worker.clearCalls();
    menu.open();
    ASSERT_TRUE(menu.choose(1));
    EXPECT_EQ(worker.calls(), std::vector<std::string>{"disconnect 9 0"});

    // A persistent connection needs the administrator. If refused, there is no call to the worker
    // and no record. If granted, the record is overwritten with zeros and the service is told
    // "reloadConfig" instead of a disconnect.
    worker.setStatus(engineRecord(3, true));
    worker.clearCalls();
    authorization.grant = false;
    menu.open();
    ASSERT_TRUE(menu.choose(1));
    EXPECT_EQ(authorization.requests, 1);
    EXPECT_TRUE(worker.calls().empty());
    EXPECT_FALSE(zt::test::pathExists(record));

    authorization.grant = true;
    menu.open();
    ASSERT_TRUE(menu.choose(1));
    EXPECT_EQ(worker.calls(), std::vector<std::string>{"reloadConfig"});
    EXPECT_EQ(zt::test::readFile(record), std::string(sizeof(persistentConnectionParameters), '\0'));
}

TEST_F(TunnelMenuTest, FixedItemsOpenThePaneAndQuitAndTheShutdownSignalEndsTheProgram)
{
    store({});
    start(2.0);
    EXPECT_EQ(statusItem->image, "disconnected@2x.png");
    EXPECT_EQ(statusItem->toolTip, kToolTip);
    worker.setStatus(engineRecord(3, false));
    pushStatus();
    EXPECT_EQ(statusItem->image, "connected@2x.png");

    menu.open();
    EXPECT_FALSE(menu.choose(0)); // the status line is disabled
    ASSERT_TRUE(menu.choose(menu.indexOfItemWithTitle("Open VPN Preferences...")));
    // Open VPN Preferences... launches kPaneProgram and does not end this program.
    EXPECT_EQ(launcher.launched, std::vector<std::string>{"TunnelPane"});
    EXPECT_EQ(application.terminated, 0);
    // The shutdown handler and Quit each terminate the application once; the fake counts calls, so
    // both show up.
    controller->shutdown();
    EXPECT_EQ(application.terminated, 1);
    ASSERT_TRUE(menu.choose(menu.indexOfItemWithTitle("Quit")));
    EXPECT_EQ(application.terminated, 2);
}

} // namespace
