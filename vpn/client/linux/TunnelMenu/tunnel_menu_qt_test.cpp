// The TunnelMenu program in a desktop session over the real RPC server. With the session's
// status-notifier watcher: the program as a panel (panel_standin.py) sees it (registration, tool
// tip, the menu over dbusmenu after AboutToShow, clicks that connect and disconnect, the shutdown
// signal that ends it) and the notification while its trust panel waits. Without a watcher: the
// window with the same status line, picture and items.
#include "client/linux/TunnelMenu/menu_program.h"
#include "client/linux/TunnelMenu/no_tray_window.h"

#include "client/linux/TunnelPaneCore/trust_test_support.h"
#include "client/linux/TunnelQt/panel_contrast.h"
#include "client/linux/TunnelQt/pictures.h"
#include "client/linux/TunnelQt/qt_test_application.h"
#include "client/linux/TunnelQt/session_calls.h"

#include <QJsonArray>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include <csignal>
#include <sstream>

namespace {

using namespace trusttest;
using Status = vpncmgr::IVpnClientCtrl::Status;

class MenuProgramFixture : public ServiceFixture {
protected:
    void SetUp() override
    {
        tunnelqt::test::application();
        ServiceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        VpnCfg_Wrapper configuration;
        while (configuration.count() > 0)
            configuration.removeUserConnectionAtIndex(0);
        UserConnection office;
        office.connection = "Office";
        office.server = "vpn.test";
        office.username = myUserName();
        office.password = "secret";
        office.savePassword = true;
        ASSERT_TRUE(configuration.addUserConnection(office));
        UserConnection homeConnection; // no saved password: the sheet asks for it
        homeConnection.connection = "Home";
        homeConnection.server = "home.test";
        homeConnection.username = myUserName();
        ASSERT_TRUE(configuration.addUserConnection(homeConnection));
        ASSERT_EQ(::mkdir(home.file(".zanto").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(home.file(".zanto/vpnclient").c_str(), 0700), 0);
        ASSERT_TRUE(configuration.saveAllUserConnection());
    }

    void setEngineStatus(uint32_t engineStatus)
    {
        Status record{};
        record.vpnId = 4;
        record.status = static_cast<Status::EngineStatus>(engineStatus);
        std::strcpy(record.server, "vpn.test");
        record.port = htons(4090);
        std::strcpy(record.user, myUserName().c_str());
        worker.setStatus(record);
    }
};

class TunnelMenuTrayTest : public MenuProgramFixture {
protected:
    std::vector<std::string> panel(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{"/usr/bin/python3", PANEL_STANDIN, item};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const std::string out = zt::test::runOrFail(argv);
        std::vector<std::string> lines;
        for (size_t at = 0; at < out.size();) {
            const size_t end = out.find('\n', at);
            lines.push_back(out.substr(at, end - at));
            at = end == std::string::npos ? out.size() : end + 1;
        }
        return lines;
    }

    // The item's largest icon pixmap, as the panel receives it.
    QImage panelIcon()
    {
        QImage largest;
        for (const std::string& line : panel({"icon"})) {
            std::istringstream fields(line);
            int width = 0, height = 0;
            std::string hex;
            fields >> width >> height >> hex;
            if (width <= largest.width() || hex.size() != static_cast<size_t>(width) * height * 8) continue;
            const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(hex));
            QImage image(width, height, QImage::Format_ARGB32);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const auto* argb = reinterpret_cast<const uchar*>(bytes.constData()) + (y * width + x) * 4;
                    image.setPixel(x, y, qRgba(argb[1], argb[2], argb[3], argb[0]));
                }
            largest = image;
        }
        return largest;
    }

    // Starts the program and waits for its item to register with the session's watcher. It starts
    // with SIGPIPE at its default, as from the desktop's autostart or menu.
    void startProgram()
    {
        tunnelqt::test::SessionCalls registrations;
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.setChildProcessModifier([] { ::signal(SIGPIPE, SIG_DFL); });
        program.start(QStringLiteral(TUNNELMENU_PROGRAM),
                      {QStringLiteral("--service-port"), QString::number(port)});
        ASSERT_TRUE(program.waitForStarted());
        const QString method = QStringLiteral("RegisterStatusNotifierItem");
        ASSERT_TRUE(registrations.waitFor(method, 1, 20000));
        const tunnelqt::test::SessionCalls::Call call = registrations.calls(method)[0];
        // A path alone names an object of the caller.
        const QString service = call.args[0].toString();
        item = (service.startsWith(QLatin1Char('/')) ? call.sender + service : service).toStdString();
    }

    void shutDown()
    {
        zt::test::runOrFail({"dbus-send", "--session", "--type=signal", "/com/zanto/vpn",
                             "com.zanto.vpn.Notify.TunnelMenuShutdown"});
        ASSERT_TRUE(program.waitForFinished(20000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
    }

    // Waits until the menu's status line (its first item) is the text.
    bool statusLineBecomes(const std::string& text)
    {
        return QTest::qWaitFor([&] { return panel({"layout"}).front() == text + "|0|0"; }, 20000);
    }

    QProcess program;
    std::string item;
};

TEST_F(TunnelMenuTrayTest, APanelSeesTheStatusAndStartsConnections)
{
    setEngineStatus(0);
    startProgram();
    ASSERT_FALSE(item.empty());

    EXPECT_EQ(panel({"tooltip"}), std::vector<std::string>{"Zanto Tarvel VPN Client"});
    const QImage disconnected = panelIcon();
    ASSERT_FALSE(disconnected.isNull());
    EXPECT_EQ(panel({"layout"}),
              (std::vector<std::string>{"VPN: Disconnected|0|0", "-", "Office|1|0", "Home|1|0", "-",
                                        "Open VPN Preferences...|1|0", "Quit|1|0"}));

    worker.clearCalls();
    panel({"click", "Office"});
    EXPECT_TRUE(worker.waitForCall("connect vpn.test " + myUserName() + " secret 0"));

    setEngineStatus(3);
    EXPECT_EQ(panel({"layout"}),
              (std::vector<std::string>{"VPN: Connected|0|0", "Disconnect|1|0", "-", "vpn.test|1|1", "-",
                                        "Open VPN Preferences...|1|0", "Quit|1|0"}));
    worker.clearCalls();
    panel({"click", "Disconnect"});
    EXPECT_TRUE(worker.waitForCall("disconnect 4 0"));

    // The icon the panel shows reads on dark and light panels in either state: a third of its
    // visible pixels or more stand out 3:1 from black and from white.
    manager.notify(); // the connected status reaches the program: its picture changes
    QImage connected;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (connected = panelIcon()) != disconnected; }, 10000));
    for (const QImage& icon : {disconnected, connected})
        for (const QColor background : {QColor(Qt::black), QColor(Qt::white)})
            EXPECT_GE(tunnelqt::test::standingShare(icon, background), 1.0 / 3) << background.name().toStdString();
    EXPECT_TRUE(tunnelqt::test::onPanels({disconnected, connected}, {Qt::black, QColor(0x2B, 0x2B, 0x2B)})
                    .save(tunnelqt::test::screenshotPath(QStringLiteral("tunnelmenu-tray-dark-panel.png"))));
    EXPECT_TRUE(tunnelqt::test::onPanels({disconnected, connected}, {Qt::white, QColor(0xE6, 0xE6, 0xE6)})
                    .save(tunnelqt::test::screenshotPath(QStringLiteral("tunnelmenu-tray-light-panel.png"))));

    shutDown();
}

TEST_F(TunnelMenuTrayTest, ACertificateQuestionIsAnnouncedUntilTheNextStatusEndsItWithADeny)
{
    serve("self");
    setEngineStatus(0);
    tunnelqt::test::SessionCalls calls;
    startProgram();
    ASSERT_FALSE(item.empty());
    // Starting Office from the menu makes the program the connection's owner.
    panel({"click", "Office"});
    ASSERT_TRUE(worker.waitForCall("connect vpn.test"));

    worker.clearCalls();
    setEngineStatus(2);
    manager.notify();
    ASSERT_TRUE(calls.waitFor(QStringLiteral("Notify")));
    const QJsonArray notify = calls.calls(QStringLiteral("Notify"))[0].args;
    EXPECT_EQ(notify[4].toString(),
              QStringLiteral("Zanto Tarvel VPN Client can't verify the identity of \"vpn.test\"."));

    // The next status closes the panel: one deny, and the notification goes with the panel.
    setEngineStatus(1);
    manager.notify();
    EXPECT_TRUE(calls.waitFor(QStringLiteral("CloseNotification")));
    EXPECT_TRUE(worker.waitForCall("acceptCertificate"));
    EXPECT_EQ(answers(), std::vector<std::string>{"acceptCertificate 4 0"});
    EXPECT_EQ(calls.calls(QStringLiteral("Notify")).size(), 1);
    shutDown();
}

// The service stops and comes back (after the program saw it gone, or restarted at once), with
// the user connected and not: the program lives through it, shows that the service is not
// running, and shows the status again once it is back.
TEST_F(TunnelMenuTrayTest, LivesThroughAServiceRestartAndComesBack)
{
    const std::pair<uint32_t, std::string> statuses[] = {{3, "VPN: Connected"}, {0, "VPN: Disconnected"}};
    const std::string notRunning = "Error: The Zanto Tarvel VPN Client service is not running";
    for (const auto& [engineStatus, line] : statuses) {
        for (const bool atOnce : {false, true}) {
            SCOPED_TRACE(line + (atOnce ? ", restarted at once" : ", stopped, then started"));
            setEngineStatus(engineStatus);
            startProgram();
            ASSERT_FALSE(item.empty());
            ASSERT_TRUE(statusLineBecomes(line));

            stopServer();
            if (!atOnce) {
                EXPECT_TRUE(statusLineBecomes(notRunning));
            }
            startServer();
            // The program sees the lost connection at its next keepalive and logs in again.
            EXPECT_TRUE(QTest::qWaitFor([&] { return controllersOf(myUserName()) == 1; }, 20000));
            EXPECT_TRUE(statusLineBecomes(line));
            ASSERT_EQ(program.state(), QProcess::Running)
                << "ended with " << program.exitCode()
                << (program.exitStatus() == QProcess::CrashExit ? " (signal)" : "");
            shutDown();
        }
    }
}

class TunnelMenuWindowTest : public MenuProgramFixture {};

TEST_F(TunnelMenuWindowTest, WithoutATrayAWindowShowsTheStatusPictureAndItems)
{
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    setEngineStatus(3);
    tunnelmenu::MenuProgram program(static_cast<uint16_t>(port));
    program.start();
    tunnelmenu::NoTrayWindow* window = program.window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    auto statusLine = [window] {
        auto* label = window->findChild<QLabel*>(QStringLiteral("statusLine"));
        return label ? label->text() : QString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusLine() == QStringLiteral("VPN: Connected"); }, 10000))
        << statusLine().toStdString();
    // At its default size the title bar has room for the whole title.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Zanto Tarvel VPN Client"));
    EXPECT_GE(window->width(), tunnelqt::test::titleBarNeeds(window->windowTitle()));
    QStringList buttons;
    for (QPushButton* button : window->findChildren<QPushButton*>())
        buttons << button->text() + (button->isChecked() ? QStringLiteral(" [x]") : QString());
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("Disconnect"), QStringLiteral("vpn.test [x]"),
                                    QStringLiteral("Open VPN Preferences..."), QStringLiteral("Quit")}));
    // The connected picture: its opaque pixels are not the disconnected ones.
    const auto* picture = window->findChild<QLabel*>(QStringLiteral("picture"));
    ASSERT_NE(picture, nullptr);
    const QImage shown = picture->pixmap().toImage();
    const QImage connected = tunnelqt::picture(QStringLiteral("connected.png")).toImage();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown, connected);

    // Choosing Disconnect there ends the user's connection.
    worker.clearCalls();
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Disconnect")) QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(worker.waitForCall("disconnect 4 0"));

    EXPECT_TRUE(
        window->grab().save(tunnelqt::test::screenshotPath(QStringLiteral("tunnelmenu-no-tray.png"))));
}

TEST_F(TunnelMenuWindowTest, PasswordSheetAsksForThePasswordAndStartsTheConnection)
{
    setEngineStatus(0);
    tunnelmenu::MenuProgram program(static_cast<uint16_t>(port));
    program.start();
    tunnelmenu::NoTrayWindow* window = program.window();
    ASSERT_NE(window, nullptr);
    auto button = [window](const QString& title) -> QPushButton* {
        for (QPushButton* candidate : window->findChildren<QPushButton*>())
            if (candidate->text() == title) return candidate;
        return nullptr;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return button(QStringLiteral("Home")) != nullptr; }, 10000));
    QTest::mouseClick(button(QStringLiteral("Home")), Qt::LeftButton);

    tunnelmenu::QtPasswordSheet* sheet = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<tunnelmenu::QtPasswordSheet*>(widget)) sheet = found;
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // Titled with the connection and the program, and wide enough for that title.
    EXPECT_EQ(sheet->windowTitle(), QString::fromUtf8("Home \u2014 Zanto Tarvel VPN Client"));
    EXPECT_GE(sheet->width(), tunnelqt::test::titleBarNeeds(sheet->windowTitle()));
    // While the sheet is up, the other items wait.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return button(QStringLiteral("Office")) && !button(QStringLiteral("Office"))->isEnabled(); },
        10000));
    worker.clearCalls();
    QTest::keyClicks(sheet->passwordField(), QStringLiteral("typed"));
    EXPECT_TRUE(
        sheet->grab().save(tunnelqt::test::screenshotPath(QStringLiteral("tunnelmenu-password-sheet.png"))));
    QTest::keyClick(sheet->passwordField(), Qt::Key_Return);
    EXPECT_TRUE(worker.waitForCall("connect home.test " + myUserName() + " typed 0"));
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(sheet->passwordField()->text().isEmpty());
}

} // namespace
