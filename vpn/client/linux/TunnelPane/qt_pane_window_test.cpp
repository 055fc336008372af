// The TunnelPane window under Xvfb, driven with QTest over the real core and the real RPC server:
// statuses come from the recording worker through the service's own status datagrams. Each
// state's window is saved as a PNG in the build tree's screenshots/ folder.
#include "client/linux/TunnelPane/headless_pane.h"
#include "client/linux/TunnelPane/qt_pane_window.h"
#include "client/linux/TunnelPane/qt_session_signals.h"
#include "client/linux/TunnelPane/tunnel_pane_pref.h"

#include "client/linux/TunnelPaneCore/bus_names.h"
#include "client/linux/TunnelPaneCore/config.h"
#include "client/linux/TunnelPaneCore/trust_test_support.h"
#include "client/linux/TunnelPaneCore/url_opener.h"
#include "client/linux/TunnelQt/notify_signals.h"
#include "client/linux/TunnelQt/qt_main_thread_queue.h"
#include "client/linux/TunnelQt/qt_test_application.h"
#include "client/linux/TunnelQt/qt_trust_panel.h"

#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

using namespace trusttest;
using Status = vpncmgr::IVpnClientCtrl::Status;

// Records every URL it is asked to open, opens none, and returns false.
class RefusingOpener : public tunnelpane::UrlOpener {
public:
    bool openUrl(const std::string& url) override
    {
        opened.push_back(url);
        return false;
    }
    // The requested URLs, in request order.
    std::vector<std::string> opened;
};

// Each test runs the service fixture plus a window and controller built on it. SetUp empties the
// stored connections and marks the agent's bus name as owned.
class PaneWindowTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        // The Qt application must exist before any widget is made, so it comes ahead of the
        // fixture.
        tunnelqt::test::application();
        ServiceFixture::SetUp();
        // If the fixture skipped or failed fatally there is nothing to prepare.
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
        VpnCfg_Wrapper configuration;
        // Entries are removed at index 0 until none are left, so each test starts with no stored
        // connections.
        while (configuration.count() > 0)
            configuration.removeUserConnectionAtIndex(0);
        busNames.owned.insert(tunnelpane::kAgentBusName);
    }

    void TearDown() override
    {
        // The controller holds the window's role pointers from outlets(), so it is destroyed
        // before the window, and both go before the fixture's service.
        pref.reset();
        window.reset();
        ServiceFixture::TearDown();
    }

    void storeOffice()
    {
        // mkdir returns 0 only for a new directory, so this also asserts a fresh home.
        ASSERT_EQ(::mkdir(home.file(".zanto").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(home.file(".zanto/vpnclient").c_str(), 0700), 0);
        VpnCfg_Wrapper configuration;
        UserConnection office;
        office.connection = "Office";
        office.server = "vpn.test";
        office.username = "alice";
        office.password = "secret";
        office.savePassword = true;
        ASSERT_TRUE(configuration.addUserConnection(office));
        ASSERT_TRUE(configuration.saveAllUserConnection());
        // The connection was already saved, so dropping it from this wrapper clears only the
        // in-memory copy; the window later loads "Office" from disk.
        configuration.removeUserConnectionAtIndex(0);
    }

    // Signals go out on the session bus instead of to the recording stand-in.
    void useSessionBus()
    {
        bus = std::make_unique<tunnelqt::NotifySignals>();
        ASSERT_TRUE(bus->listen());
        // open() prefers busSignalsOnBus when it is set, so this must run before open().
        busSignalsOnBus = std::make_unique<tunnelpane::qt::BusSessionSignals>(*bus);
    }

    // defaultSize leaves the window at the size it makes for itself.
    void open(bool defaultSize = false)
    {
        window = std::make_unique<tunnelpane::qt::PaneWindow>(lock, opener);
        // A fixed 460×520 keeps the screenshots the same size between runs.
        if (!defaultSize) window->resize(460, 520);
        tunnelpane::PaneServices services;
        services.queue = &queue;
        services.trustPanel = &trustPanel;
        // The controller is given the window's LockView rather than lock, so closing the lock in
        // the window counts as closed.
        services._authorizationView = &window->lockView();
        services.runner = runner.get();
        services.busNames = &busNames;
        services.launcher = &launcher;
        // The cast gives both branches of the conditional one pointer type.
        services.sessionSignals =
            busSignalsOnBus ? static_cast<tunnelpane::SessionSignals*>(busSignalsOnBus.get()) : &busSignals;
        services.servicePort = static_cast<uint16_t>(port);
        // outlets() must be taken before attach and openPane, since the controller is built on
        // them.
        pref = std::make_unique<TunnelPanePref>(window->outlets(), services);
        window->attach(*pref);
        tunnelpane::qt::openPane(*window, *pref);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // The service reports a new status to its controllers.
    void push(Status::EngineStatus engineStatus, bool safeLan = false, uint32_t error = 0)
    {
        // Value-initialised, so fields not set below are zero.
        Status record{};
        record.vpnId = 1;
        record.status = engineStatus;
        record.errorCode = error;
        std::strcpy(record.server, "vpn.test");
        std::strcpy(record.user, "alice");
        // The port is stored in network byte order.
        record.port = htons(4090);
        record.safeLan = safeLan;
        worker.setStatus(record);
        // The new status reaches the window asynchronously as a datagram, which is why callers
        // wait with showsStatus.
        subject.notifyAll();
    }

    // A click on the box's indicator.
    static void tick(QCheckBox* box)
    {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    }

    bool showsStatus(const QString& line)
    {
        // Keeps processing events for up to 10000 ms, so queued status updates are delivered while
        // it polls.
        return QTest::qWaitFor([&] { return window->statusLine()->text() == line; }, 10000);
    }

    void save(QWidget& widget, const char* name)
    {
        EXPECT_TRUE(widget.grab().save(tunnelqt::test::screenshotPath(QString::fromLatin1(name)))) << name;
    }

    // The colour in the middle of the status picture.
    QColor pictureColour()
    {
        const QImage image = window->statusPicture()->grab().toImage();
        // This samples the centre pixel; on the 24×24 label at pixel ratio 1 that is (12, 12).
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }

    tunnelqt::QtMainThreadQueue queue;
    tunnelqt::QtTrustPanel trustPanel;
    tunnelpane::HeadlessAuthorizationView lock;
    tunnelpane::FakeBusNames busNames;
    tunnelpane::FakeProgramLauncher launcher;
    tunnelpane::FakeSessionSignals busSignals;
    RefusingOpener opener;
    std::unique_ptr<tunnelqt::NotifySignals> bus;
    std::unique_ptr<tunnelpane::qt::BusSessionSignals> busSignalsOnBus;
    std::unique_ptr<tunnelpane::qt::PaneWindow> window;
    std::unique_ptr<TunnelPanePref> pref;
};

TEST_F(PaneWindowTest, StatesFromTheServiceWithTheirPictures)
{
    storeOffice();
    open();
    EXPECT_EQ(window->statusLine()->text(), "Disconnected");
    EXPECT_EQ(window->connectionBox()->currentText(), "Office");
    EXPECT_EQ(window->serverEdit()->text(), "vpn.test");
    EXPECT_EQ(window->statusPicture()->property("picture").toString(), "red");
    const QColor red = pictureColour();
    // The loose thresholds test the hue, not exact pixel values.
    EXPECT_GT(red.red(), 150);
    EXPECT_LT(red.green(), 110);
    save(*window, "pane-disconnected.png");

    worker.clearCalls();
    QTest::mouseClick(window->connectButton(), Qt::LeftButton);
    // The worker records the call with the stored server, user name and password and a trailing 0.
    EXPECT_TRUE(worker.waitForCall("connect vpn.test alice secret 0"));

    push(Status::ES_Connecting);
    ASSERT_TRUE(showsStatus("Connecting..."));
    EXPECT_EQ(window->connectButton()->text(), "Disconnect");
    // While connecting, the password field shows a fixed mask of six characters.
    EXPECT_EQ(window->passwordEdit()->text(), "xxxxxx");
    EXPECT_FALSE(window->serverEdit()->isEnabled());
    const QColor yellow = pictureColour();
    EXPECT_GT(yellow.red(), 150);
    EXPECT_GT(yellow.green(), 150);
    EXPECT_LT(yellow.blue(), 110);
    save(*window, "pane-connecting.png");

    // safeLan true is what adds "(client in LAN)" to the status line.
    push(Status::ES_Connected, true);
    ASSERT_TRUE(showsStatus("Connected (client in LAN)"));
    const QColor green = pictureColour();
    EXPECT_GT(green.green(), 120);
    EXPECT_LT(green.red(), 110);
    save(*window, "pane-connected-safe-lan.png");

    // Error code 120 gives the error state: the detail line gets text, the picture turns red, and
    // the controls are enabled again.
    push(Status::ES_Error, false, 120);
    ASSERT_TRUE(showsStatus("Error"));
    EXPECT_FALSE(window->statusDetail()->text().isEmpty());
    EXPECT_EQ(window->statusPicture()->property("picture").toString(), "red");
    EXPECT_EQ(window->connectButton()->text(), "Connect");
    EXPECT_TRUE(window->serverEdit()->isEnabled());
    save(*window, "pane-error.png");
}

TEST_F(PaneWindowTest, TypingIsStoredAndSheetsEndThroughTheController)
{
    storeOffice();
    open();

    // Typing reaches the controller (textEdited), which writes user.cfg at once.
    window->serverEdit()->selectAll();
    // keyClicks emits textEdited for each key, so the controller saves after every keystroke; the
    // file read right after must already hold the whole new server.
    QTest::keyClicks(window->serverEdit(), "vpn2.test");
    {
        VpnCfg_Wrapper reader;
        ASSERT_TRUE(reader.readAllUserConnection());
        EXPECT_EQ(reader.getUserConnectionAtIndex(0)->server, "vpn2.test");
    }
    EXPECT_EQ(window->passwordEdit()->text(), "");

    // About, ended with Close.
    QTest::mouseClick(window->aboutButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->aboutSheet()));
    save(*window->aboutSheet(), "pane-about.png");
    // reject() ends the About sheet the same way its Close button does.
    window->aboutSheet()->reject();
    EXPECT_FALSE(window->aboutSheet()->isVisible());

    // The configuration cannot be written: the store-failure sheet, ended with OK.
    ASSERT_EQ(::rename(home.file(".zanto/vpnclient").c_str(), home.file("moved").c_str()), 0);
    // With a plain file where the configuration directory was, the next save fails.
    zt::test::writeFile(home.file(".zanto/vpnclient"), "not a directory");
    // Ticking "Save password" triggers a save, which fails and brings up the store-failure sheet.
    tick(window->savePasswordBox());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->storeFailedSheet()));
    save(*window->storeFailedSheet(), "pane-store-failed.png");
    // done(1) is what the sheet's OK button does.
    window->storeFailedSheet()->done(1);
    EXPECT_FALSE(window->storeFailedSheet()->isVisible());

    // The removal question: No keeps the connection.
    QTest::mouseClick(window->removeButton(), Qt::LeftButton);
    ASSERT_NE(window->removeQuestion(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->removeQuestion()));
    save(*window->removeQuestion(), "pane-remove-question.png");
    // This clicks the second listed button; the count staying at 1 shows the connection was kept.
    window->removeQuestion()->buttons().at(1)->click();
    EXPECT_EQ(window->connectionBox()->count(), 1);
}

TEST_F(PaneWindowTest, StatusCheckBoxAndLockDriveTheController)
{
    useSessionBus();
    // The spy is attached before open() so the shutdown sent at open is caught.
    QSignalSpy shutdowns(bus.get(), &tunnelqt::NotifySignals::tunnelMenuShutdown);
    open();
    // Unticked at open: the status menu is told to quit, over the session bus.
    ASSERT_TRUE(shutdowns.count() > 0 || shutdowns.wait(10000));
    shutdowns.clear();
    // Empty configuration: a new connection is typed; the description is the first server guess.
    QTest::keyClicks(window->connectionBox()->lineEdit(), "Lab");
    // With no stored connections, typing a description also fills the server field.
    EXPECT_EQ(window->serverEdit()->text(), "Lab");
    EXPECT_TRUE(pref->isNewSession());

    launcher.launched.clear();
    // The first tick turns status display on and launches the menu program once; the second turns
    // it off and sends exactly one shutdown.
    tick(window->showStatusBox());
    EXPECT_TRUE(Config().getShowVpnStatus());
    EXPECT_EQ(launcher.launched, std::vector<std::string>{"TunnelMenu"});
    tick(window->showStatusBox());
    EXPECT_FALSE(Config().getShowVpnStatus());
    ASSERT_TRUE(shutdowns.count() > 0 || shutdowns.wait(10000));
    EXPECT_EQ(shutdowns.count(), 1);

    // "Persistent connection" is enabled only while the lock is open.
    EXPECT_FALSE(window->persistentBox()->isEnabled());
    tick(window->savePasswordBox());
    QTest::mouseClick(window->lockButton(), Qt::LeftButton);
    EXPECT_TRUE(lock.unlocked);
    EXPECT_TRUE(window->persistentBox()->isEnabled());
    // The second click closes the lock in LockView, which disables the box again.
    QTest::mouseClick(window->lockButton(), Qt::LeftButton);
    EXPECT_FALSE(window->persistentBox()->isEnabled());
}

// At their default sizes the window and its sheets have room for their titles, which name the
// program.
TEST_F(PaneWindowTest, TitlesFitAtTheDefaultSize)
{
    storeOffice();
    // Passing true keeps the window at its own size, which is the size the titles must fit.
    open(true);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Zanto Tarvel VPN Client"));
    QTest::mouseClick(window->aboutButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->aboutSheet()));
    // This breaks saving the same way as in the earlier test, to bring up the store-failure sheet.
    ASSERT_EQ(::rename(home.file(".zanto/vpnclient").c_str(), home.file("moved").c_str()), 0);
    zt::test::writeFile(home.file(".zanto/vpnclient"), "not a directory");
    tick(window->savePasswordBox());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->storeFailedSheet()));
    EXPECT_EQ(window->storeFailedSheet()->windowTitle(), QStringLiteral("Zanto Tarvel VPN Client"));
    // Each window must be at least as wide as its title bar needs for its title.
    for (QWidget* shown : std::initializer_list<QWidget*>{window.get(), window->aboutSheet(), window->storeFailedSheet()})
        EXPECT_GE(shown->width(), tunnelqt::test::titleBarNeeds(shown->windowTitle()))
            << shown->windowTitle().toStdString();
    // Both sheets are ended so none is left open at teardown.
    window->storeFailedSheet()->done(1);
    window->aboutSheet()->reject();
}

// The service stops while the window is open: pressing Connect brings up its text over the
// window, and the status lines say it too.
TEST_F(PaneWindowTest, ConnectWhileTheServiceIsNotRunningShowsWhy)
{
    storeOffice();
    open();
    ASSERT_TRUE(showsStatus("Disconnected"));
    // Stopping the RPC server means the next Connect cannot reach the service.
    RpcServer::destroyServer();
    QTest::mouseClick(window->connectButton(), Qt::LeftButton);
    // outlets() returns role pointers, so the alert sheet is reached through it and cast back to
    // its Qt type.
    auto* notices = dynamic_cast<tunnelpane::qt::MessageAlertSheet*>(window->outlets()._alertSheet);
    ASSERT_NE(notices, nullptr);
    ASSERT_NE(notices->notice(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(notices->notice()));
    const QString notRunning = QStringLiteral("The Zanto Tarvel VPN Client service is not running");
    EXPECT_EQ(notices->notice()->text(), notRunning);
    EXPECT_EQ(window->statusLine()->text(), QStringLiteral("Error"));
    EXPECT_EQ(window->statusDetail()->text(), notRunning);
    save(*window, "pane-service-not-running.png");
    save(*notices->notice(), "pane-service-not-running-notice.png");
    notices->notice()->buttons().at(0)->click();
    // OK closes the notice, which deletes itself, and its finished handler clears the pointer; the
    // test waits for that.
    EXPECT_TRUE(QTest::qWaitFor([&] { return notices->notice() == nullptr; }, 10000));
}

} // namespace
