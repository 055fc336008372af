// The pane controller over in-memory controls, with the real core against the real RPC server (a
// recording worker behind the registry), user.cfg and the preferences in a temporary HOME and
// XDG_CONFIG_HOME, and a stand-in tunnelctl that keeps the record it reads.
#include "client/linux/TunnelPane/headless_pane.h"
#include "client/linux/TunnelPane/tunnel_pane_pref.h"

#include "client/linux/TunnelPaneCore/bus_names.h"
#include "client/linux/TunnelPaneCore/config.h"
#include "client/linux/TunnelPaneCore/error_texts.h"
#include "client/linux/TunnelPaneCore/login_items.h"
#include "client/linux/TunnelPaneCore/trust_test_support.h"

#include <cstddef>
#include <tuple>

namespace {

using namespace trusttest;
using tunnelpane::AlertSheet;
using Status = vpncmgr::IVpnClientCtrl::Status;

// The user name of every connection the helpers build and of every status they send; the form's
// user field is compared against it.
constexpr const char* kUser = "alice";

// Builds a connection as user.cfg would hold it. The password is "secret-" plus the description
// only when the password is saved, and empty otherwise, so a test can tell from the password field
// which stored connection the form shows. For example, stored("Office", ..., true, ...) gives
// "secret-Office".
UserConnection stored(const std::string& description, const std::string& server, bool savePassword,
                      bool persistent)
{
    UserConnection connection;
    connection.connection = description;
    connection.server = server;
    connection.username = kUser;
    connection.password = savePassword ? "secret-" + description : "";
    connection.savePassword = savePassword;
    connection.persistent = persistent;
    return connection;
}

// Every status comes from vpnId 9 on server "vpn.test" for kUser, and the trace test shows
// owningUser=YES. The port is passed through htons because the status carries it in network order.
// The state table expects a status on 4443 to show as "vpn.test:4443" and one on 4090 as the bare
// server.
std::unique_ptr<VpnStatus> paneStatus(uint32_t engineStatus, bool persistent, bool owner, bool safeLan,
                                      uint16_t port = 4443, int32_t error = 0)
{
    return std::make_unique<VpnStatus>(9, engineStatus, persistent, error, "vpn.test", htons(port), kUser,
                                       owner, true, safeLan, 0, "", false);
}

// Runs the pane against the real service core from ServiceFixture. It also points XDG_CONFIG_HOME
// into the temporary home, so the pane's preferences never touch the real user's settings.
class PaneTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        // Nothing else may run when the base fixture skipped or failed, since the server and home
        // it prepares may not exist.
        if (IsSkipped() || HasFatalFailure()) return;
        // The old value is kept so TearDown can put it back; an empty optional means the variable
        // was absent and must be unset again.
        if (const char* value = std::getenv("XDG_CONFIG_HOME")) previousXdg = value;
        ::setenv("XDG_CONFIG_HOME", home.file("config home").c_str(), 1);
        // The configuration store is process-wide: every test starts from an empty one.
        VpnCfg_Wrapper configuration;
        // Index 0 is removed each time because the indices shift down after every removal.
        while (configuration.count() > 0)
            configuration.removeUserConnectionAtIndex(0);
    }

    // The controller is destroyed first, so it and its service connection go away while the
    // fixture's server is still up.
    void TearDown() override
    {
        // Resetting the pointer runs the destructor, which the header says releases the service
        // connection first.
        pref.reset();
        if (previousXdg)
            ::setenv("XDG_CONFIG_HOME", previousXdg->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        ServiceFixture::TearDown();
    }

    // user.cfg in HOME, and the index last selected.
    void storeConnections(const std::vector<UserConnection>& connections, int lastSelected = -1)
    {
        // Both directory levels are made one at a time. EEXIST is accepted so that a second call
        // in the same test still works.
        ASSERT_EQ(::mkdir(home.file(".zanto").c_str(), 0700) == 0 || errno == EEXIST, true);
        ASSERT_EQ(::mkdir(home.file(".zanto/vpnclient").c_str(), 0700) == 0 || errno == EEXIST, true);
        // The store is emptied, filled, saved and then emptied again. The process-wide store holds
        // nothing afterwards, so the pane gets its connections only from user.cfg when it opens.
        VpnCfg_Wrapper configuration;
        while (configuration.count() > 0)
            configuration.removeUserConnectionAtIndex(0);
        for (const UserConnection& connection : connections)
            ASSERT_TRUE(configuration.addUserConnection(connection));
        ASSERT_TRUE(configuration.saveAllUserConnection());
        while (configuration.count() > 0)
            configuration.removeUserConnectionAtIndex(0);
        // Written on every call, so a test that passes no index still overwrites a value left by
        // an earlier call.
        Config preferences;
        preferences.setLastSelectedItemIndex(lastSelected);
        ASSERT_TRUE(preferences.save());
    }

    // What user.cfg holds now, as another program reads it.
    std::vector<std::string> descriptionsOnDisk()
    {
        // It starts from an empty store so the result holds only what the read brings in from
        // disk. A failed read gives an empty list.
        VpnCfg_Wrapper configuration;
        while (configuration.count() > 0)
            configuration.removeUserConnectionAtIndex(0);
        std::vector<std::string> found;
        if (configuration.readAllUserConnection())
            for (int index = 0; index < configuration.count(); ++index)
                found.push_back(configuration.getUserConnectionAtIndex(index)->connection);
        return found;
    }

    // Opens the pane as its host does when the window opens.
    void open()
    {
        // The fixture's objects stand in for everything the controller needs besides its controls.
        // The port is the one the fixture's server listens on.
        tunnelpane::PaneServices services;
        services.queue = &queue;
        services.trustPanel = &panel;
        services._authorizationView = &lock;
        services.runner = runner.get();
        services.busNames = &bus;
        services.launcher = &launcher;
        services.sessionSignals = &busSignals;
        services.servicePort = static_cast<uint16_t>(port);
        // Each call makes a new controller, so calling open after pref.reset() acts like opening
        // the window again over the same controls and files.
        pref = std::make_unique<TunnelPanePref>(ui.outlets(), services);
        // The controls are attached before the life-cycle calls, so actions raised while the pane
        // starts already reach this controller.
        ui.attach(*pref);
        // The calls follow the order the header gives for opening the window.
        pref->initWithBundle();
        pref->mainViewDidLoad();
        pref->willSelect();
        pref->didSelect();
    }

    std::optional<std::string> previousXdg;
    // These objects outlive every controller that open creates, so counts such as lock.requests or
    // launcher.launched build up across a reopen unless a test clears them.
    tunnelpane::HeadlessMainThreadQueue queue;
    tunnelpane::HeadlessTrustPanel panel;
    tunnelpane::HeadlessAuthorizationView lock;
    tunnelpane::FakeBusNames bus;
    tunnelpane::FakeProgramLauncher launcher;
    tunnelpane::FakeSessionSignals busSignals;
    tunnelpane::HeadlessPane ui;
    std::unique_ptr<TunnelPanePref> pref;
};

// ---- What the pane shows for every status ----

struct StatusLook {
    // The engine status sent in the row's status.
    uint32_t engineStatus;
    const char* line; // "Connected" gets the safe-LAN part added
    const char* picture;
    const char* button;
    // Either kConnectTag (-1) or kDisconnectTag (-2).
    int tag;
    // Whether the progress indicator spins.
    bool running;
    // True when the pane should switch to the read-only view of the running connection, not the
    // editor of the selected stored one.
    bool active;
    bool detail; // the error text of the status and code
};

// Statuses 1, 2 and 4 are in progress and keep Disconnect with a spinner. Status 6 is an error
// that still offers Disconnect. Statuses 5, 7 and 99 are errors with the idle look, and 99 lies
// outside the other codes.
const StatusLook kLooks[] = {
    {0, "Disconnected", "red", "Connect", -1, false, false, false},
    {1, "Connecting...", "yellow", "Disconnect", -2, true, true, false},
    {2, "Checking certificate...", "yellow", "Disconnect", -2, true, true, false},
    {3, "Connected", "green", "Disconnect", -2, false, true, false},
    {4, "Disconnecting...", "yellow", "Disconnect", -2, true, true, false},
    {5, "Error", "red", "Connect", -1, false, false, true},
    {6, "Error", "yellow", "Disconnect", -2, true, true, true},
    {7, "Error", "red", "Connect", -1, false, false, true},
    {99, "Error", "red", "Connect", -1, false, false, true},
};

// It tries all nine rows under 32 flag combinations, 288 cases in all, against the four stored
// connections.
TEST_F(PaneTest, StateTableForEveryStatusAndFlag)
{
    // Two plain and two persistent connections to the same server and user: the owner's view
    // prefers the one the pane has selected, anyone else's the first that matches.
    storeConnections(
        {stored("Home", "vpn.test:4443", false, false), stored("Office", "vpn.test:4443", true, false),
         stored("Home P", "vpn.test:4443", false, true), stored("Office P", "vpn.test:4443", true, true)});
    open();
    ASSERT_EQ(ui.connection.items(), (std::vector<std::string>{"Home", "Office", "Home P", "Office P"}));

    // The bits of flags pick one axis each, so every mix of the five yes/no choices is tried once
    // per row.
    for (const StatusLook& look : kLooks)
        for (int flags = 0; flags < 32; ++flags) {
            // For example, flags 13 is binary 01101: safeLan, owner and unlocked are set,
            // persistent is not, and bit 4 is clear, so the port is 4443.
            const bool safeLan = flags & 1, persistent = flags & 2, owner = flags & 4, unlocked = flags & 8;
            const uint16_t port = (flags & 16) ? 4090 : 4443;
            SCOPED_TRACE(::testing::Message()
                         << "status " << look.engineStatus << " safeLan " << safeLan << " persistent "
                         << persistent << " owner " << owner << " unlocked " << unlocked << " port " << port);
            // From an idle pane, the user picks the connection of the row's kind.
            lock.unlocked = unlocked;
            // An idle status comes first so every case starts from the editable pane, whatever
            // view the previous case left.
            pref->processVpnStatus(paneStatus(0, false, false, false));
            // Index 1 is "Office" and index 3 is "Office P". Both save their password, so the
            // editable view can be checked against "secret-" plus the name.
            const int selected = persistent ? 3 : 1;
            ui.pick(selected);
            ASSERT_EQ(pref->currentSessionIndex(), selected);

            // Error 120 is sent with every row, and the error rows must show the text the core
            // gives for their status and this code.
            pref->processVpnStatus(paneStatus(look.engineStatus, persistent, owner, safeLan, port, 120));

            std::string line = look.line;
            // A connected status ends in " (client in LAN)" with safe LAN and in a single space
            // without it.
            if (look.engineStatus == 3) line += safeLan ? " (client in LAN)" : " ";
            EXPECT_EQ(ui.status.stringValue(), line);
            EXPECT_EQ(ui.statusDetail.stringValue(),
                      look.detail ? tunnelpane::vpnGetErrorDesc(look.engineStatus, 120) : "");
            EXPECT_EQ(ui.picture.image, look.picture);
            EXPECT_EQ(ui.connect.title(), look.button);
            EXPECT_EQ(ui.connect.tag(), look.tag);
            EXPECT_EQ(ui.progress.running, look.running);
            // A stored connection is selected, so no status may put the pane back into
            // new-connection mode.
            EXPECT_FALSE(pref->isNewSession());

            if (look.active) {
                // Read-only view of the active connection.
                EXPECT_EQ(ui.server.stringValue(), port == 4090 ? "vpn.test" : "vpn.test:4443");
                EXPECT_EQ(ui.username.stringValue(), kUser);
                EXPECT_EQ(ui.password.stringValue(), "xxxxxx");
                EXPECT_EQ(ui.persistent.state(), persistent);
                std::string shown;
                // No connection is named for status 6 or for port 4090. Otherwise the owner sees
                // the selected one and anyone else sees the first match of the same kind. For
                // example, owner and persistent on 4443 gives "Office P", and non-owner and plain
                // gives "Home".
                if (look.engineStatus != 6 && port == 4443)
                    shown = owner ? (persistent ? "Office P" : "Office") : (persistent ? "Home P" : "Home");
                EXPECT_EQ(ui.connection.stringValue(), shown);
                // Save password is ticked only for the owner and only when a stored connection was
                // named.
                EXPECT_EQ(ui.savePassword.state(), owner && !shown.empty());
                for (const tunnelpane::Control* control :
                     {static_cast<const tunnelpane::Control*>(&ui.connection),
                      static_cast<const tunnelpane::Control*>(&ui.server),
                      static_cast<const tunnelpane::Control*>(&ui.username),
                      static_cast<const tunnelpane::Control*>(&ui.password),
                      static_cast<const tunnelpane::Control*>(&ui.savePassword),
                      static_cast<const tunnelpane::Control*>(&ui.persistent)})
                    EXPECT_FALSE(control->isEnabled());
                // A persistent connection can be disconnected only while the lock is open. A plain
                // one can be disconnected at any time.
                EXPECT_EQ(ui.connect.isEnabled(), !persistent || unlocked);
                EXPECT_FALSE(ui.remove.isEnabled());
            } else {
                // The selected stored connection, editable.
                const std::string name = persistent ? "Office P" : "Office";
                EXPECT_EQ(ui.connection.stringValue(), name);
                EXPECT_EQ(ui.server.stringValue(), "vpn.test:4443");
                EXPECT_EQ(ui.username.stringValue(), kUser);
                EXPECT_EQ(ui.password.stringValue(), "secret-" + name);
                EXPECT_TRUE(ui.savePassword.state());
                // In the editor, a persistent connection shows ticked only while unlocked, and the
                // box can be changed only then.
                EXPECT_EQ(ui.persistent.state(), persistent && unlocked);
                EXPECT_TRUE(ui.connection.isEnabled() && ui.server.isEnabled() && ui.username.isEnabled() &&
                            ui.password.isEnabled() && ui.savePassword.isEnabled());
                EXPECT_EQ(ui.persistent.isEnabled(), unlocked);
                EXPECT_TRUE(ui.connect.isEnabled());
                EXPECT_TRUE(ui.remove.isEnabled());
            }
        }
}

// Checks the full trace line a status produces, and that an empty new form survives the owner's
// connection coming up without being stored.
TEST_F(PaneTest, StatusTraceLineAndAnEmptyFormIsNeverStored)
{
    // Capture starts before open so every line the pane writes is collected.
    TraceCapture trace;
    open();
    // Nothing is stored, so the pane opens as a new connection and there is nothing to remove.
    EXPECT_TRUE(pref->isNewSession());
    EXPECT_FALSE(ui.remove.isEnabled());
    pref->processVpnStatus(paneStatus(3, false, true, true, 4443));
    EXPECT_TRUE(trace.has(
        "TunnelPanePref(): processVpnStatus(): engineStatus=Connected, vpnId=9, server=vpn.test, "
        "port=4443, username=alice, persistent=NO, owner=YES, owningUser=YES, safeLan=YES, cipher=, "
        "connectTime=0, error=0"));
    EXPECT_TRUE(trace.has("TunnelPanePref(): processVpnStatus(): ES_Connected"));
    // A form that does not describe the connection is not stored, and stays as typed.
    EXPECT_TRUE(pref->isNewSession());
    EXPECT_TRUE(descriptionsOnDisk().empty());
    EXPECT_EQ(ui.password.stringValue(), "");
    EXPECT_EQ(ui.status.stringValue(), "Connected (client in LAN)");
}

// ---- Storing ----

TEST_F(PaneTest, NewConnectionIsStoredOnlyWhenThisPanesConnectionComesUp)
{
    // Typing into the form stores nothing, and the connect press stores nothing either. Only the
    // owner's connected status does.
    open();
    ASSERT_TRUE(pref->isNewSession());
    ui.type(ui.connection, "Lab");
    // Typing a description into an empty server field copies it there.
    EXPECT_EQ(ui.server.stringValue(), "Lab"); // the description is the first guess for the server
    ui.type(ui.server, "vpn.test:4443");
    ui.type(ui.username, kUser);
    ui.type(ui.password, "pw");
    // Calls made while opening are dropped, so the check sees only the one connect request.
    worker.clearCalls();
    ui.click(ui.connect);
    EXPECT_EQ(worker.calls(), (std::vector<std::string>{"connect vpn.test:4443 alice pw 0 eligible=1"}));
    EXPECT_TRUE(descriptionsOnDisk().empty());

    // Coming up, failing, and another program's connection coming up store nothing.
    pref->processVpnStatus(paneStatus(1, false, true, false));
    pref->processVpnStatus(paneStatus(5, false, true, false));
    pref->processVpnStatus(paneStatus(3, false, false, false));
    EXPECT_TRUE(descriptionsOnDisk().empty());
    EXPECT_TRUE(pref->isNewSession());
    EXPECT_EQ(ui.connection.stringValue(), "Lab");

    // The owner's connection is up, so the form is stored, becomes index 0 of the combo and is
    // remembered as the last selection.
    pref->processVpnStatus(paneStatus(3, false, true, false));
    EXPECT_EQ(descriptionsOnDisk(), std::vector<std::string>{"Lab"});
    EXPECT_FALSE(pref->isNewSession());
    EXPECT_EQ(ui.connection.items(), std::vector<std::string>{"Lab"});
    EXPECT_EQ(pref->currentSessionIndex(), 0);
    EXPECT_EQ(Config().getLastSelectedItemIndex(), 0);
    EXPECT_FALSE(ui.storeFailed.shown);
}

// The description is left empty, so pressing Connect names the connection after its server. The
// name is counted past the existing "vpn.test" and "vpn.test #2" to "vpn.test #3".
TEST_F(PaneTest, ConnectingWithoutDescriptionNamesTheConnectionAfterTheServer)
{
    storeConnections(
        {stored("vpn.test", "vpn.test", false, false), stored("vpn.test #2", "vpn.test", false, false)});
    open();
    // Typing an empty description moves the pane off the first stored connection onto a new one.
    ui.type(ui.connection, "");
    ASSERT_TRUE(pref->isNewSession());
    ui.type(ui.server, "vpn.test");
    ui.type(ui.username, kUser);
    ui.click(ui.connect);
    EXPECT_EQ(ui.connection.stringValue(), "vpn.test #3");
    // The status names the bare server "vpn.test" on 4090. That matches the form, so the named
    // connection is stored after the two existing ones.
    pref->processVpnStatus(paneStatus(3, false, true, false, 4090));
    EXPECT_EQ(descriptionsOnDisk(), (std::vector<std::string>{"vpn.test", "vpn.test #2", "vpn.test #3"}));
}

// Connect pressed while the service does not run: the start reaches nobody, so the press itself
// shows why, over the window, and the status lines say it again; a refusal by a running service
// comes as a status and brings no notice.
TEST_F(PaneTest, ConnectWhileTheServiceIsNotRunningSaysSo)
{
    // The notice and the status detail must both carry exactly this text.
    const std::string notRunning = "The Zanto Tarvel VPN Client service is not running";
    storeConnections({stored("Office", "vpn.test", true, false)});
    open();
    ASSERT_EQ(ui.status.stringValue(), "Disconnected");
    // The running service refuses the connect; the refusal would come back as a status, so the
    // press itself raises no notice.
    worker.setCode("connect", 161);
    ui.click(ui.connect);
    EXPECT_TRUE(ui.removeQuestion.notices.empty());

    // With the server gone, the start reaches nobody. The pane then writes the failure into its
    // own status lines and shows a notice through the alert sheet.
    vpncrpc::RpcServer::destroyServer(); // the service stops; its last status stays on screen
    ui.click(ui.connect);
    EXPECT_EQ(ui.removeQuestion.notices, std::vector<std::string>{notRunning});
    EXPECT_EQ(ui.status.stringValue(), "Error");
    EXPECT_EQ(ui.statusDetail.stringValue(), notRunning);
    EXPECT_EQ(ui.picture.image, "red");

    // Each further press says it again.
    ui.click(ui.connect);
    // No state suppresses the notice, so a second press adds a second one.
    EXPECT_EQ(ui.removeQuestion.notices.size(), 2u);
}

// Each edit of a stored connection goes straight to user.cfg, and a failed write brings up the
// store-failure sheet.
TEST_F(PaneTest, EditsOfAStoredConnectionAreWrittenAsTheyAreMadeAndAFailedWriteShowsTheSheet)
{
    // Last selected index 1 makes the pane open on "Office".
    storeConnections({stored("Home", "home.test", true, false), stored("Office", "office.test", true, false)},
                     1);
    open();
    EXPECT_EQ(ui.connection.stringValue(), "Office");
    ui.type(ui.server, "office2.test");
    // The old password belonged to the old server, so changing the server empties it.
    EXPECT_EQ(ui.password.stringValue(), ""); // typing a server clears the password
    {
        // A separate wrapper reads user.cfg as another program would. Only index 1 has changed.
        VpnCfg_Wrapper reader;
        ASSERT_TRUE(reader.readAllUserConnection());
        EXPECT_EQ(reader.getUserConnectionAtIndex(1)->server, "office2.test");
        EXPECT_EQ(reader.getUserConnectionAtIndex(0)->server, "home.test");
    }
    // Unticking Save password is an edit too, so the form is written again.
    ui.toggle(ui.savePassword); // off: the form is stored
    {
        VpnCfg_Wrapper reader;
        ASSERT_TRUE(reader.readAllUserConnection());
        EXPECT_FALSE(reader.getUserConnectionAtIndex(1)->savePassword);
    }

    // The configuration directory cannot hold user.cfg: the store-failure sheet, ended by OK.
    ASSERT_EQ(::rename(home.file(".zanto/vpnclient").c_str(), home.file("moved").c_str()), 0);
    zt::test::writeFile(home.file(".zanto/vpnclient"), "not a directory");
    ui.toggle(ui.savePassword);
    EXPECT_TRUE(ui.storeFailed.shown);
    // Ending the sheet with any code closes it; 1 is used here.
    ui.storeFailed.end(1);
    EXPECT_FALSE(ui.storeFailed.shown);
}

TEST_F(PaneTest, ARereadAfterAnotherProgramChangedTheConfigurationShowsItsValues)
{
    storeConnections({stored("Home", "home.test", false, false)});
    open();
    EXPECT_EQ(ui.password.stringValue(), "");
    // The status menu stores a typed password with the connection and signals the pane.
    storeConnections({stored("Home", "home.test", true, false)});
    pref->cfgChanged();
    // The refill happens on selection, so picking the connection again brings in the new password
    // and the ticked box.
    ui.pick(0);
    EXPECT_EQ(ui.password.stringValue(), "secret-Home");
    EXPECT_TRUE(ui.savePassword.state());
}

TEST_F(PaneTest, AboutSheetAndLeavingThePane)
{
    storeConnections({stored("Home", "home.test", true, false)});
    open();
    ui.click(ui.about);
    EXPECT_TRUE(ui.aboutSheet.shown);
    // Storing the form hides About.
    ui.toggle(ui.savePassword);
    EXPECT_FALSE(ui.aboutSheet.shown);
    ui.click(ui.about);
    ui.aboutSheet.end(0);
    EXPECT_FALSE(ui.aboutSheet.shown);

    // Leaving empties the description, the server and the password; the user name stays.
    EXPECT_TRUE(pref->shouldUnselect());
    pref->didUnselect();
    EXPECT_EQ(ui.connection.stringValue(), "");
    EXPECT_EQ(ui.server.stringValue(), "");
    EXPECT_EQ(ui.password.stringValue(), "");
    EXPECT_EQ(ui.username.stringValue(), kUser);
}

// ---- Removing ----

TEST_F(PaneTest, RemovingSelectsTheNeighbourAndTheLastRemovalLeavesANewConnection)
{
    storeConnections({stored("A", "a.test", false, false), stored("B", "b.test", false, false),
                      stored("C", "c.test", false, false)});
    open();

    // The middle one: its successor takes its place.
    ui.pick(1);
    ui.click(ui.remove);
    ASSERT_TRUE(ui.removeQuestion.shown);
    EXPECT_EQ(ui.removeQuestion.message, "Do you want to remove selected connection?");
    EXPECT_EQ(ui.removeQuestion.buttons, (std::vector<std::string>{"Yes", "No"}));
    // The second button is "No": nothing is removed and the file still lists all three.
    ui.removeQuestion.answer(AlertSheet::kAlertSecondButton);
    EXPECT_EQ(descriptionsOnDisk(), (std::vector<std::string>{"A", "B", "C"}));
    ui.click(ui.remove);
    // "Yes" removes B. C moves down to index 1 and is shown with its server.
    ui.removeQuestion.answer(AlertSheet::kAlertFirstButton);
    EXPECT_EQ(descriptionsOnDisk(), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(ui.connection.items(), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(ui.connection.stringValue(), "C");
    EXPECT_EQ(ui.server.stringValue(), "c.test");

    // The last one: the one before it is selected and remembered.
    ui.click(ui.remove);
    ui.removeQuestion.answer(AlertSheet::kAlertFirstButton);
    EXPECT_EQ(ui.connection.items(), std::vector<std::string>{"A"});
    EXPECT_EQ(pref->currentSessionIndex(), 0);
    EXPECT_EQ(ui.server.stringValue(), "a.test");
    EXPECT_EQ(Config().getLastSelectedItemIndex(), 0);

    // The only one: an empty editor for a new connection.
    ui.click(ui.remove);
    ui.removeQuestion.answer(AlertSheet::kAlertFirstButton);
    EXPECT_TRUE(ui.connection.items().empty());
    EXPECT_TRUE(pref->isNewSession());
    EXPECT_FALSE(ui.remove.isEnabled());
    EXPECT_EQ(ui.connection.stringValue(), "");
    EXPECT_EQ(ui.server.stringValue(), "");
    // The store is emptied first, so the count shows only what user.cfg holds.
    VpnCfg_Wrapper reader;
    while (reader.count() > 0)
        reader.removeUserConnectionAtIndex(0);
    ASSERT_TRUE(reader.readAllUserConnection());
    EXPECT_EQ(reader.count(), 0);
}

// ---- The programs around the pane ----

TEST_F(PaneTest, FirstOpenRegistersAndStartsTheAgentOnlyWhenNeeded)
{
    open();
    const std::string agent = std::string(tunnelpane::kProgramDirectory) + "/TunnelWatch";
    Utils utils;
    // This lookup answers -1 for a program that is not registered, as the menu test checks; 0 here
    // means TunnelWatch is registered.
    EXPECT_EQ(utils.isAutoLaunchedApplication(agent), 0);
    EXPECT_EQ(launcher.launched, std::vector<std::string>{"TunnelWatch"});

    // Registered and running (its bus name is owned): nothing more.
    pref.reset();
    launcher.launched.clear();
    // An owned bus name stands for a running agent, so the second open must start nothing.
    bus.owned.insert(tunnelpane::kAgentBusName);
    open();
    EXPECT_TRUE(launcher.launched.empty());
    std::vector<LoginItem> items;
    ASSERT_EQ(LIAECopyLoginItems(items), 0);
    // A second registration did not add a second item.
    EXPECT_EQ(items.size(), 1u);
}

TEST_F(PaneTest, StatusMenuCheckBoxRegistersStartsRemovesAndShutsTheMenuDown)
{
    // The agent counts as running, so the launcher records only the menu.
    bus.owned.insert(tunnelpane::kAgentBusName);
    open();
    const std::string menu = std::string(tunnelpane::kProgramDirectory) + "/TunnelMenu";
    Utils utils;
    // Unticked at open: the menu is not wanted, so it is told to quit.
    EXPECT_FALSE(ui.showVpnStatus.state());
    // The setting is off at open, so the pane sends the shutdown signal and the menu quits.
    EXPECT_EQ(busSignals.posted, std::vector<std::string>{"TunnelMenuShutdown"});
    busSignals.posted.clear();

    // Ticking the box saves the setting, registers the menu, starts it and sends no shutdown.
    ui.toggle(ui.showVpnStatus);
    EXPECT_TRUE(Config().getShowVpnStatus());
    EXPECT_GE(utils.isAutoLaunchedApplication(menu), 0);
    EXPECT_EQ(launcher.launched, std::vector<std::string>{"TunnelMenu"});
    EXPECT_TRUE(busSignals.posted.empty());

    // Reopened: ticked from the setting, started again, registered once.
    pref.reset();
    launcher.launched.clear();
    // The box is unticked by hand before reopening, so its ticked state after open can only come
    // from the saved setting.
    ui.showVpnStatus.setState(false);
    open();
    EXPECT_TRUE(ui.showVpnStatus.state());
    EXPECT_EQ(launcher.launched, std::vector<std::string>{"TunnelMenu"});
    std::vector<LoginItem> items;
    ASSERT_EQ(LIAECopyLoginItems(items), 0);
    // Reopening registers the menu again, but the list still holds it once.
    EXPECT_EQ(std::count_if(items.begin(), items.end(), [&](const LoginItem& i) { return i.URL == menu; }),
              1);

    // Unticking saves the setting, removes the login item and tells the menu to quit.
    ui.toggle(ui.showVpnStatus);
    EXPECT_FALSE(Config().getShowVpnStatus());
    EXPECT_EQ(utils.isAutoLaunchedApplication(menu), -1);
    EXPECT_EQ(busSignals.posted, std::vector<std::string>{"TunnelMenuShutdown"});
}

// ---- Disconnecting ----

TEST_F(PaneTest, PersistentDisconnectNeedsTheLockAndClearsTheRecordBeforeTheReload)
{
    // The service reports a persistent connection that is up; the port is stored in network order
    // as the status carries it.
    Status record{};
    record.vpnId = 12;
    record.status = Status::ES_Connected;
    record.persistent = true;
    std::strcpy(record.server, "vpn.test");
    record.port = htons(4090);
    worker.setStatus(record);
    // Opening on a persistent connection asks for the lock; here the user refuses.
    lock.grant = false;
    open();
    // Opening the pane on a persistent connection asks for the lock once.
    EXPECT_EQ(lock.requests, 1);
    EXPECT_EQ(ui.connect.tag(), TunnelPanePref::kDisconnectTag);
    EXPECT_FALSE(ui.connect.isEnabled());
    worker.clearCalls();
    // With the lock closed the button is disabled, so the press writes no record and sends nothing
    // to the service.
    ui.click(ui.connect);
    EXPECT_FALSE(zt::test::pathExists(this->record));
    EXPECT_TRUE(worker.calls().empty());

    // Opening the lock enables it; tunnelctl gets the all-zero record, then the service reloads.
    lock.grant = true;
    ui.unlock(lock);
    EXPECT_TRUE(ui.connect.isEnabled());
    worker.clearCalls();
    // tunnelctl reads a record the size of persistentConnectionParameters with every byte zero,
    // and the service gets one reloadConfig and no disconnect.
    ui.click(ui.connect);
    const std::string written = zt::test::readFile(this->record);
    EXPECT_EQ(written, std::string(sizeof(persistentConnectionParameters), '\0'));
    const std::vector<std::string> calls = worker.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "reloadConfig"), 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& l) { return l.rfind("disconnect", 0) == 0; }),
              0);

    // tunnelctl does not confirm: the service is left alone.
    zt::test::writeFile(tool, "#!/bin/sh\ncat > /dev/null\nprintf NO\n");
    worker.clearCalls();
    ui.click(ui.connect);
    // Without tunnelctl's confirmation the reload is not sent.
    EXPECT_EQ(std::count(worker.calls().begin(), worker.calls().end(), std::string("reloadConfig")), 0);

    // Closing the lock disables it again.
    ui.lock(lock);
    EXPECT_FALSE(ui.connect.isEnabled());
}

// A plain connection needs no lock. The disconnect names the status's vpnId, 21, and tunnelctl
// gets no record.
TEST_F(PaneTest, PlainDisconnectAsksTheServiceForThatConnection)
{
    Status record{};
    record.vpnId = 21;
    record.status = Status::ES_Connected;
    std::strcpy(record.server, "vpn.test");
    record.port = htons(4090);
    worker.setStatus(record);
    open();
    ASSERT_TRUE(ui.connect.isEnabled());
    worker.clearCalls();
    ui.click(ui.connect);
    const std::vector<std::string> calls = worker.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "disconnect 21 0"), 1);
    EXPECT_FALSE(zt::test::pathExists(this->record));
}

// ---- The certificate question ----

persistentConnectionParameters readRecordFile(const std::string& path)
{
    persistentConnectionParameters written{};
    const std::string bytes = zt::test::readFile(path);
    EXPECT_EQ(bytes.size(), sizeof written);
    std::memcpy(&written, bytes.data(), std::min(bytes.size(), sizeof written));
    return written;
}

// The pane shows "Other", but the pinned record must describe "Office P". The stored persistent
// connection whose server matches the status wins over the one on screen.
TEST_F(PaneTest, PersistentPinUsesTheConnectionTheStatusDescribes)
{
    // The pane shows "Other", a plain connection; the persistent one is "Office P".
    storeConnections({stored("Other", "other.test", true, false), stored("Office P", "vpn.test", true, true)},
                     0);
    // The lock is already open, so pinning needs no administrator prompt.
    lock.unlocked = true;
    open();
    ASSERT_EQ(ui.connection.stringValue(), "Other");
    // After this call, the record's fingerprint is expected to be the md5 of the certificate named
    // "good".
    serve("good");
    worker.clearCalls();
    // Status 2 is the certificate check of a persistent connection owned by this user. It is
    // answered without showing the trust panel.
    pref->processVpnStatus(paneStatus(2, true, true, false, 4090));
    EXPECT_TRUE(panel.shown().empty());
    EXPECT_EQ(answers(), std::vector<std::string>{"acceptCertificate 9 1"});
    const persistentConnectionParameters written = readRecordFile(this->record);
    EXPECT_STREQ(written.description, "Office P");
    EXPECT_STREQ(written.server, "vpn.test");
    EXPECT_STREQ(written.password, "secret-Office P");
    EXPECT_STREQ(written.fingerprint, pki().md5("good").c_str());
    EXPECT_EQ(written.active, 1);

    // No stored connection matches: denied, nothing written.
    ::unlink(this->record.c_str());
    worker.clearCalls();
    auto elsewhere = paneStatus(2, true, true, false, 4090);
    // No stored connection has this server, so the question is answered with a denial.
    std::strcpy(elsewhere->server, "elsewhere.test");
    pref->processVpnStatus(std::move(elsewhere));
    EXPECT_EQ(answers(), std::vector<std::string>{"acceptCertificate 9 0"});
    EXPECT_FALSE(zt::test::pathExists(this->record));
}

// A new, unsaved connection is pinned from the typed form. The answer follows the administrator
// prompt, not the panel alone.
TEST_F(PaneTest, PersistentPinOfANewConnectionTakesTheTypedFormAndTheLockDecides)
{
    lock.grant = false;
    open();
    ASSERT_TRUE(pref->isNewSession());
    ui.type(ui.connection, "Typed");
    ui.type(ui.server, "vpn.test");
    ui.type(ui.username, kUser);
    ui.type(ui.password, "typed-pw");
    serve("self");
    // The user presses Continue on every panel.
    panel.setUser([](const tunnelpane::TrustQuestion&) { return true; });
    worker.clearCalls();

    // Continue on the panel, but the administrator prompt is refused: a deny.
    ui.persistent.setState(true);
    // The panel is accepted but the lock is refused, so the certificate is denied and no record is
    // written.
    pref->processVpnStatus(paneStatus(2, true, true, false, 4090));
    EXPECT_EQ(panel.shown().size(), 1u);
    EXPECT_EQ(lock.requests, 1);
    EXPECT_EQ(answers(), std::vector<std::string>{"acceptCertificate 9 0"});
    EXPECT_FALSE(zt::test::pathExists(this->record));

    lock.grant = true;
    worker.clearCalls();
    // With the lock granted, the same question is accepted. The record carries the typed
    // description and password and the fingerprint of "self".
    pref->processVpnStatus(paneStatus(2, true, true, false, 4090));
    EXPECT_EQ(answers(), std::vector<std::string>{"acceptCertificate 9 1"});
    const persistentConnectionParameters written = readRecordFile(this->record);
    EXPECT_STREQ(written.description, "Typed");
    EXPECT_STREQ(written.password, "typed-pw");
    EXPECT_STREQ(written.fingerprint, pki().md5("self").c_str());
}

// A status that arrives while the first panel is open must not open a panel inside it.
TEST_F(PaneTest, AStatusDuringThePanelDeniesOnceAndOpensNoSecondPanel)
{
    storeConnections({stored("Office", "vpn.test", true, false)});
    open();
    serve("self");
    int questions = 0;
    panel.setUser([&](const tunnelpane::TrustQuestion&) {
        // The service moves on while the user looks at the first panel.
        if (++questions == 1) pref->processVpnStatus(paneStatus(2, false, true, false, 4090));
        return true;
    });
    worker.clearCalls();
    pref->processVpnStatus(paneStatus(2, false, true, false, 4090));
    // The nested status opened no second panel while the first was showing.
    EXPECT_EQ(panel.deepestNesting(), 1);
    // The abandoned question is denied once; the later one gets its own panel afterwards.
    EXPECT_EQ(answers(), (std::vector<std::string>{"acceptCertificate 9 0", "acceptCertificate 9 1"}));
    EXPECT_EQ(panel.shown().size(), 2u);
}

} // namespace
