// The agent program in a desktop session, over the real RPC server: a connection that another
// program of the user started passes to the agent, and the service's statuses reach it as
// datagrams. While its trust panel is open the notification server holds one notification with
// the reason text, closed with the panel; a second start of the program exits and leaves the
// first one running.
#include "client/linux/TunnelWatch/tunnel_watch_app.h"

#include "client/linux/TunnelPaneCore/trust_test_support.h"
#include "client/linux/TunnelPaneCore/url_opener.h"
#include "client/linux/TunnelQt/dbus_bus_names.h"
#include "client/linux/TunnelQt/qt_test_application.h"
#include "client/linux/TunnelQt/session_calls.h"
#include "client/linux/TunnelQt/trust_panel_user.h"
#include "tunnelsvc/src/mgr/mgr_test_doubles.h"

#include <QDBusServiceWatcher>
#include <QDialog>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstring>

namespace {

using namespace trusttest;
using Status = vpncmgr::IVpnClientCtrl::Status;

const char* const kReason = "Zanto Tarvel VPN Client can't verify the identity of \"vpn.test\".";

class TunnelWatchAppTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        tunnelqt::test::application();
        ServiceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        storeConnection();
        serve("self");
        opener = std::make_unique<tunnelpane::XdgUrlOpener>("/bin/true");
        app = std::make_unique<TunnelWatchApp>(authorization, *runner, *opener, static_cast<uint16_t>(port));
        app->start();
        ASSERT_EQ(controllersOf(myUserName()), 1u);
        handOver();
        agentHearsUpdates();
        worker.clearCalls();
    }

    // The agent's registration for updates is read at the service's next send and can still be
    // in loopback then: statuses it passes over go out until its RPC client has received one.
    void agentHearsUpdates()
    {
        TraceCapture trace;
        bool heard = false;
        for (int sends = 0; sends < 25 && !heard; ++sends) {
            push(Status::ES_Disconnected);
            heard = trace.waitFor("VpnStatus(): initWithData()", std::chrono::milliseconds(400));
        }
        ASSERT_TRUE(heard);
    }

    // The connection kVpnId was started by another program of the user, which then quit: the
    // registry hands it to the agent's controller, the only other one of the user.
    void handOver()
    {
        mgrtest::RecordingController pane(&worker, myUserName(), true, "pane");
        manager.insertVcc(myUserName(), &pane);
        worker.setOwner(&pane, kVpnId);
        ASSERT_TRUE(manager.removeVcc(&pane));
        ASSERT_TRUE(worker.waitForCall("changeOwner " + myUserName()));
    }

    // The service's status for the connection, sent to every controller.
    void push(Status::EngineStatus engineStatus)
    {
        Status record{};
        record.vpnId = kVpnId;
        record.status = engineStatus;
        std::strcpy(record.server, "vpn.test");
        std::strcpy(record.user, myUserName().c_str());
        record.port = htons(4090);
        worker.setStatus(record);
        subject.notifyAll();
    }

    void TearDown() override
    {
        app.reset();
        ServiceFixture::TearDown();
    }

    // The user's one stored connection, for vpn.test and this user.
    void storeConnection()
    {
        ASSERT_EQ(::mkdir(home.file(".zanto").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(home.file(".zanto/vpnclient").c_str(), 0700), 0);
        VpnCfg_Wrapper configuration;
        UserConnection connection;
        connection.connection = "Office";
        connection.server = "vpn.test";
        connection.username = myUserName();
        ASSERT_TRUE(configuration.addUserConnection(connection));
        ASSERT_TRUE(configuration.saveAllUserConnection());
    }

    // The service asks about the certificate; runs the event loop until the trust panel has
    // closed; user acts once it is on screen.
    void questionAnsweredBy(std::function<void(QDialog&)> user)
    {
        tunnelqt::QtTrustPanel& panel = app->trustPanel();
        tunnelqt::test::actWhenOpened(panel, std::move(user));
        QSignalSpy closed(&panel, &tunnelqt::QtTrustPanel::closed);
        push(Status::ES_Ssl);
        EXPECT_TRUE(closed.wait(30000));
    }

    static constexpr uint32_t kVpnId = 31;
    const std::string acceptedLine = "acceptCertificate " + std::to_string(kVpnId);

    FakeAuthorization authorization;
    std::unique_ptr<tunnelpane::XdgUrlOpener> opener;
    std::unique_ptr<TunnelWatchApp> app;
    tunnelqt::test::SessionCalls server;
};

TEST_F(TunnelWatchAppTest, NotificationWhileThePanelIsOpen)
{
    bool notifiedWhileOpen = false;
    questionAnsweredBy([&](QDialog& dialog) {
        notifiedWhileOpen = server.waitFor("Notify");
        EXPECT_TRUE(server.calls("CloseNotification").isEmpty());
        QTest::mouseClick(dialog.findChild<QPushButton*>("continueButton"), Qt::LeftButton);
    });
    EXPECT_TRUE(notifiedWhileOpen);
    EXPECT_EQ(answers(), std::vector<std::string>{acceptedLine + " 1"});
    ASSERT_TRUE(server.waitFor("CloseNotification"));

    const auto shown = server.calls("Notify");
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].args[0].toString(), "TunnelWatch");
    EXPECT_EQ(shown[0].args[4].toString(), kReason);
    // The one shown is the one closed.
    EXPECT_EQ(server.calls("CloseNotification")[0].args[0].toInteger(), shown[0].id);
}

TEST_F(TunnelWatchAppTest, AStatusDuringThePanelDeniesAndClosesTheNotification)
{
    questionAnsweredBy([&](QDialog&) {
        ASSERT_TRUE(server.waitFor("Notify"));
        push(Status::ES_Connecting);
    });
    EXPECT_EQ(answers(), std::vector<std::string>{acceptedLine + " 0"});
    ASSERT_TRUE(server.waitFor("CloseNotification"));
    EXPECT_EQ(server.calls("Notify").size(), 1);
    EXPECT_EQ(server.calls("CloseNotification").size(), 1);
}

// Counts the requests to bring a window to the front.
class RaiseCounter : public QObject {
public:
    int raised = 0;
    QEventLoop waiting;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::ZOrderChange) {
            ++raised;
            waiting.quit();
        }
        return false;
    }
};

TEST_F(TunnelWatchAppTest, ChoosingTheNotificationBringsThePanelUp)
{
    RaiseCounter counter;
    questionAnsweredBy([&](QDialog& dialog) {
        ASSERT_TRUE(server.waitFor("Notify"));
        dialog.installEventFilter(&counter);
        const uint id = server.calls("Notify")[0].id;
        ASSERT_TRUE(server.invokeDefault(id + 77)); // not ours
        ASSERT_TRUE(server.invokeDefault(id));
        QTimer::singleShot(10000, &counter.waiting, &QEventLoop::quit);
        counter.waiting.exec();
        EXPECT_EQ(counter.raised, 1);
        QTest::mouseClick(dialog.findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    });
    EXPECT_EQ(answers(), std::vector<std::string>{acceptedLine + " 0"});
}

// The program started as from the desktop (SIGPIPE at its default) against a service that stops
// and comes back, with the user's connection up and not: it lives through it and logs in again.
class TunnelWatchRestartTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        tunnelqt::test::application();
        ServiceFixture::SetUp();
    }

    bool loggedInWithin(size_t controllers)
    {
        return QTest::qWaitFor([&] { return controllersOf(myUserName()) == controllers; }, 20000);
    }
};

TEST_F(TunnelWatchRestartTest, LivesThroughAServiceRestartAndComesBack)
{
    for (const Status::EngineStatus engineStatus : {Status::ES_Connected, Status::ES_Disconnected}) {
        SCOPED_TRACE(static_cast<int>(engineStatus));
        Status record{};
        record.vpnId = 4;
        record.status = engineStatus;
        std::strcpy(record.server, "vpn.test");
        std::strcpy(record.user, myUserName().c_str());
        worker.setStatus(record);

        QProcess program;
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.setChildProcessModifier([] { ::signal(SIGPIPE, SIG_DFL); });
        program.start(TUNNELWATCH_PROGRAM, {QStringLiteral("--service-port"), QString::number(port)});
        ASSERT_TRUE(program.waitForStarted());
        ASSERT_TRUE(loggedInWithin(1));

        stopServer();
        ASSERT_TRUE(loggedInWithin(0));
        startServer();
        // The agent notices the loss on its next keepalive and logs in again.
        ASSERT_TRUE(loggedInWithin(1));
        EXPECT_EQ(program.state(), QProcess::Running)
            << "ended with " << program.exitCode() << (program.exitStatus() == QProcess::CrashExit ? " (signal)" : "");
        program.terminate();
        ASSERT_TRUE(program.waitForFinished(30000));
        ASSERT_TRUE(loggedInWithin(0));
    }
}

// The program itself: a second start finds the agent's bus name held and exits at once.
TEST(TunnelWatchProgram, SecondInstanceExits)
{
    tunnelqt::test::application();
    // No service to reach: the agent's address is one nobody answers on.
    const QString userDir = qEnvironmentVariable("HOME") + "/.zanto/vpnclient";
    ASSERT_TRUE(QDir().mkpath(userDir));
    zt::test::writeFile(userDir.toStdString() + "/svc.ip", "192.0.2.1\n");

    QDBusServiceWatcher watcher("com.zanto.VPN.agent", QDBusConnection::sessionBus(),
                                QDBusServiceWatcher::WatchForRegistration);
    QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
    QProcess first;
    first.start(TUNNELWATCH_PROGRAM, QStringList());
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(registered.wait(30000));

    QProcess second;
    second.start(TUNNELWATCH_PROGRAM, QStringList());
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    EXPECT_EQ(first.state(), QProcess::Running);
    tunnelqt::DBusBusNames names;
    EXPECT_TRUE(names.nameHasOwner("com.zanto.VPN.agent"));
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(30000));
}

} // namespace
