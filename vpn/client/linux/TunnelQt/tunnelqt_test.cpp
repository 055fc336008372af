// The shared Qt pieces in a real desktop session: the trust panel driven like a user, the
// main-thread queue, one instance per bus name, the broadcast signals (also sent by dbus-send),
// desktop notifications as the session's notification server receives them, and the pictures.
#include "client/linux/TunnelQt/dbus_bus_names.h"
#include "client/linux/TunnelQt/desktop_notifications.h"
#include "client/linux/TunnelQt/notify_signals.h"
#include "client/linux/TunnelQt/pictures.h"
#include "client/linux/TunnelQt/qt_main_thread_queue.h"
#include "client/linux/TunnelQt/qt_test_application.h"
#include "client/linux/TunnelQt/qt_trust_panel.h"
#include "client/linux/TunnelQt/session_calls.h"
#include "client/linux/TunnelQt/single_instance.h"
#include "client/linux/TunnelQt/trust_panel_user.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <thread>

namespace {

using tunnelqt::test::application;

tunnelpane::TrustQuestion question()
{
    tunnelpane::TrustQuestion q;
    q.hostName = "vpn.test";
    q.message = "Zanto Tarvel VPN Client can't verify the identity of \"vpn.test\".";
    q.informativeText = "You are trying to establish secure connection to the Zanto VPN Server at \"vpn.test\".";
    q.defaultButton = "Continue";
    q.alternateButton = "Cancel";
    q.chain.push_back({"CN=vpn.test", "CN=vpn.test", "Jan  1 00:00:00 2026 GMT", "Jan  1 00:00:00 2036 GMT",
                       "AA:BB", "11:22"});
    return q;
}

// Runs the panel with a "user" who acts once it is on screen.
bool runPanel(tunnelqt::QtTrustPanel& panel, const std::function<void(QDialog&)>& user)
{
    tunnelqt::test::actWhenOpened(panel, user);
    return panel.runModal(question());
}

TEST(QtTrustPanel, ContinueAllowsCancelAndAbortDeny)
{
    application();
    tunnelqt::QtTrustPanel panel;
    QSignalSpy closed(&panel, &tunnelqt::QtTrustPanel::closed);

    EXPECT_TRUE(runPanel(panel, [](QDialog& dialog) {
        EXPECT_EQ(dialog.findChild<QLabel*>("message")->text(), QString::fromStdString(question().message));
        EXPECT_EQ(dialog.findChild<QLabel*>("informativeText")->text(),
                  QString::fromStdString(question().informativeText));
        auto* chain = dialog.findChild<QTreeWidget*>("chain");
        EXPECT_EQ(chain->topLevelItemCount(), 1);
        EXPECT_EQ(chain->topLevelItem(0)->child(5)->text(1), "11:22");
        auto* proceed = dialog.findChild<QPushButton*>("continueButton");
        EXPECT_TRUE(proceed->isDefault());
        EXPECT_EQ(proceed->text(), "Continue");
        EXPECT_EQ(dialog.findChildren<QPushButton*>().size(), 2); // no Help button
        const QString shot = tunnelqt::test::screenshotPath("trust_panel.png");
        EXPECT_TRUE(dialog.grab().save(shot)) << shot.toStdString();
        QTest::mouseClick(proceed, Qt::LeftButton);
    }));
    EXPECT_FALSE(runPanel(panel, [](QDialog& dialog) {
        QTest::mouseClick(dialog.findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    }));
    // Return takes the default button.
    EXPECT_TRUE(runPanel(panel, [](QDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Return); }));
    // A status arriving during the run (a queued task) aborts it.
    EXPECT_FALSE(runPanel(panel, [&panel](QDialog&) { QTimer::singleShot(0, [&panel] { panel.abort(); }); }));
    EXPECT_EQ(closed.size(), 4);
    EXPECT_EQ(panel.dialog(), nullptr);
    panel.abort(); // nothing runs: nothing happens
}

TEST(QtMainThreadQueue, TasksRunInTheMainThreadInOrder)
{
    QCoreApplication& app = application();
    std::vector<int> ran;
    bool allInMain = true;
    {
        tunnelqt::QtMainThreadQueue queue;
        QEventLoop loop;
        std::thread poster([&] {
            for (int i = 0; i < 3; ++i)
                queue.post([&, i] {
                    allInMain = allInMain && QThread::currentThread() == app.thread();
                    ran.push_back(i);
                    if (ran.size() == 3) loop.quit();
                });
        });
        poster.join();
        EXPECT_TRUE(ran.empty()); // never run at once
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_EQ(ran.size(), 3u);
        queue.post([&] { ran.push_back(99); });
    }
    // The queue went before its task ran: it is dropped.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(allInMain);
}

TEST(SingleInstance, SecondHolderIsRefusedAndRaisesTheFirst)
{
    application();
    // A second connection plays the second program.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "second-program");
    ASSERT_TRUE(other.isConnected());
    tunnelqt::DBusBusNames names(other);
    const QString name = "com.zanto.vpn.TunnelPane";
    EXPECT_FALSE(names.nameHasOwner(name.toStdString()));
    {
        tunnelqt::SingleInstance first(name);
        ASSERT_TRUE(first.acquire());
        EXPECT_TRUE(names.nameHasOwner(name.toStdString()));
        QSignalSpy raised(&first, &tunnelqt::SingleInstance::raiseRequested);

        tunnelqt::SingleInstance second(name, other);
        EXPECT_FALSE(second.acquire());
        EXPECT_TRUE(second.raiseRunning());
        EXPECT_EQ(raised.size(), 1);
    }
    EXPECT_FALSE(names.nameHasOwner(name.toStdString()));
    tunnelqt::SingleInstance nobody("com.zanto.vpn.TunnelMenu");
    EXPECT_FALSE(nobody.raiseRunning());
    QDBusConnection::disconnectFromBus("second-program");
}

TEST(NotifySignals, BroadcastsReachListenersAndDbusSendWorks)
{
    application();
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "listener");
    tunnelqt::NotifySignals listener(other);
    ASSERT_TRUE(listener.listen());
    QSignalSpy cfgChanged(&listener, &tunnelqt::NotifySignals::tunnelPanePrefCfgChanged);
    QSignalSpy shutdown(&listener, &tunnelqt::NotifySignals::tunnelMenuShutdown);

    tunnelqt::NotifySignals sender;
    ASSERT_TRUE(sender.sendCfgChanged());
    ASSERT_TRUE(cfgChanged.wait(5000));
    EXPECT_EQ(shutdown.size(), 0);

    zt::test::runOrFail({"dbus-send", "--session", "--type=signal", "/com/zanto/vpn",
                         "com.zanto.vpn.Notify.TunnelMenuShutdown"});
    ASSERT_TRUE(shutdown.wait(5000));
    EXPECT_EQ(cfgChanged.size(), 1);

    // Another path or interface is not ours.
    zt::test::runOrFail({"dbus-send", "--session", "--type=signal", "/elsewhere",
                         "com.zanto.vpn.Notify.TunnelMenuShutdown"});
    ASSERT_TRUE(sender.sendMenuShutdown());
    ASSERT_TRUE(shutdown.wait(5000));
    EXPECT_EQ(shutdown.size(), 2);
    QDBusConnection::disconnectFromBus("listener");
}

TEST(DesktopNotifications, ShownClosedAndActivated)
{
    application();
    tunnelqt::test::SessionCalls server;
    tunnelqt::DesktopNotifications notifications("TunnelWatch");
    QSignalSpy activated(&notifications, &tunnelqt::DesktopNotifications::activated);

    notifications.show("Zanto Tarvel VPN Client", "the reason");
    ASSERT_TRUE(server.waitFor("Notify"));
    const QJsonArray args = server.calls("Notify")[0].args;
    EXPECT_EQ(args[0].toString(), "TunnelWatch");
    EXPECT_EQ(args[3].toString(), "Zanto Tarvel VPN Client");
    EXPECT_EQ(args[4].toString(), "the reason");
    EXPECT_EQ(args[5].toArray()[0].toString(), "default");

    // The server's id names the notification.
    const uint id = server.calls("Notify")[0].id;
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(server.invokeDefault(id));
    ASSERT_TRUE(activated.wait(5000));
    ASSERT_TRUE(server.invokeDefault(id + 77)); // someone else's
    notifications.close();
    ASSERT_TRUE(server.waitFor("CloseNotification"));
    EXPECT_EQ(server.calls("CloseNotification")[0].args[0].toInteger(), id);
    EXPECT_EQ(activated.size(), 1);

    // Closed before the server answered: closed once the id is known.
    notifications.show("Zanto Tarvel VPN Client", "again");
    notifications.close();
    ASSERT_TRUE(server.waitFor("CloseNotification", 2));
    EXPECT_EQ(server.calls("CloseNotification")[1].args[0].toInteger(), server.calls("Notify")[1].id);
    notifications.close(); // nothing shown: no call
    notifications.show("Zanto Tarvel VPN Client", "third");
    ASSERT_TRUE(server.waitFor("Notify", 3));
    EXPECT_EQ(server.calls("CloseNotification").size(), 2);
}

// Qt finds a tray exactly when the session has a status-notifier watcher (registered twice:
// with the watcher and without).
TEST(DesktopSession, TrayFollowsTheWatcher)
{
    application();
    tunnelqt::DBusBusNames names;
    const bool watcher = names.nameHasOwner("org.kde.StatusNotifierWatcher");
    EXPECT_EQ(QSystemTrayIcon::isSystemTrayAvailable(), watcher);
    EXPECT_EQ(watcher, qEnvironmentVariable("ZT_EXPECT_WATCHER", "1") == "1");
}

TEST(Pictures, EveryNameInBothSizes)
{
    application();
    struct Case {
        const char* name;
        QRgb centre;
    };
    const Case cases[] = {
        {"red", qRgb(0xD0, 0x21, 0x1C)},         {"yellow", qRgb(0xE8, 0xB0, 0x0C)},
        {"green", qRgb(0x2E, 0xA0, 0x3A)},       {"connected.png", qRgb(0x30, 0x30, 0x30)},
        {"connecting.png", qRgb(0x30, 0x30, 0x30)}, {"disconnected.png", 0},
    };
    for (const Case& c : cases) {
        const QPixmap small = tunnelqt::picture(c.name);
        const QPixmap large = tunnelqt::picture(c.name, 2.0);
        ASSERT_FALSE(small.isNull()) << c.name;
        ASSERT_FALSE(large.isNull()) << c.name;
        EXPECT_EQ(small.size(), QSize(16, 16)) << c.name;
        EXPECT_EQ(large.size(), QSize(32, 32)) << c.name;
        EXPECT_EQ(large.devicePixelRatio(), 2.0) << c.name;
        const QColor centre = small.toImage().pixelColor(7, 8); // just left of the middle
        if (c.centre == 0)
            EXPECT_EQ(centre.alpha(), 0) << c.name; // a ring: empty in the middle
        else
            EXPECT_EQ(centre.rgb(), c.centre) << c.name;
    }
    EXPECT_TRUE(tunnelqt::picture("blue").isNull());
}

} // namespace
