// The shared Qt pieces in a real desktop session: the trust panel driven like a user, the
// main-thread queue, one instance per bus name, the broadcast signals (also sent by dbus-send),
// desktop notifications as the session's notification server receives them, and the pictures.
#include "client/linux/TunnelQt/dbus_bus_names.h"
#include "client/linux/TunnelQt/desktop_notifications.h"
#include "client/linux/TunnelQt/notify_signals.h"
#include "client/linux/TunnelQt/panel_contrast.h"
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
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <thread>

namespace {

using tunnelqt::test::application;

// A fingerprint as the panel gets it: bytes in hex, colon-separated.
std::string fingerprint(int bytes, int first)
{
    // Each byte steps by 37 from first and wraps at 256: fingerprint(3, 0x3F) gives "3F:64:89",
    // and n bytes make 3n-1 characters.
    std::string text;
    for (int index = 0; index < bytes; ++index) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", (first + index * 37) & 0xFF);
        text.append(index == 0 ? "" : ":").append(pair);
    }
    return text;
}

// 32 and 16 bytes are the lengths of SHA-256 and MD5 digests; the second test joins the shown
// lines back into exactly these strings.
const std::string kSha256 = fingerprint(32, 0x3F);
const std::string kMd5 = fingerprint(16, 0xA1);

// A chain of one certificate whose subject and issuer are the same; each call builds a fresh copy,
// which the checks compare against.
tunnelpane::TrustQuestion question()
{
    tunnelpane::TrustQuestion q;
    q.hostName = "vpn.test";
    q.message = "Zanto Tarvel VPN Client can't verify the identity of \"vpn.test\".";
    q.informativeText = "You are trying to establish secure connection to the Zanto VPN Server at \"vpn.test\".";
    q.defaultButton = "Continue";
    q.alternateButton = "Cancel";
    q.chain.push_back({"CN=vpn.test", "CN=vpn.test", "Jan  1 00:00:00 2026 GMT", "Jan  1 00:00:00 2036 GMT",
                       kSha256, kMd5});
    return q;
}

// Runs the panel with a "user" who acts once it is on screen.
bool runPanel(tunnelqt::QtTrustPanel& panel, const std::function<void(QDialog&)>& user)
{
    // The hook goes in before runModal, because opened is emitted during the blocking run and a
    // connection made afterwards would miss it.
    tunnelqt::test::actWhenOpened(panel, user);
    return panel.runModal(question());
}

TEST(QtTrustPanel, ContinueAllowsCancelAndAbortDeny)
{
    application();
    tunnelqt::QtTrustPanel panel;
    // The spy counts closed over all four runs below, whatever their outcome.
    QSignalSpy closed(&panel, &tunnelqt::QtTrustPanel::closed);

    EXPECT_TRUE(runPanel(panel, [](QDialog& dialog) {
        EXPECT_EQ(dialog.findChild<QLabel*>("message")->text(), QString::fromStdString(question().message));
        EXPECT_EQ(dialog.findChild<QLabel*>("informativeText")->text(),
                  QString::fromStdString(question().informativeText));
        auto* chain = dialog.findChild<QTreeWidget*>("chain");
        EXPECT_EQ(chain->topLevelItemCount(), 1);
        // Child 5 of a certificate row holds the MD5 fingerprint in column 1; the second test
        // reads child 4 as the SHA-256 one.
        EXPECT_EQ(chain->topLevelItem(0)->child(5)->text(1), QString::fromStdString(kMd5));
        auto* proceed = dialog.findChild<QPushButton*>("continueButton");
        EXPECT_TRUE(proceed->isDefault());
        EXPECT_EQ(proceed->text(), "Continue");
        EXPECT_EQ(dialog.findChildren<QPushButton*>().size(), 2); // no Help button
        const QString shot = tunnelqt::test::screenshotPath("trust_panel.png");
        // grab renders the dialog into a pixmap; the streamed path names the file if saving fails.
        EXPECT_TRUE(dialog.grab().save(shot)) << shot.toStdString();
        // Clicking Continue here makes runModal return true once control comes back from the
        // callback.
        QTest::mouseClick(proceed, Qt::LeftButton);
    }));
    EXPECT_FALSE(runPanel(panel, [](QDialog& dialog) {
        QTest::mouseClick(dialog.findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    }));
    // Return takes the default button.
    EXPECT_TRUE(runPanel(panel, [](QDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Return); }));
    // A status arriving during the run (a queued task) aborts it.
    EXPECT_FALSE(runPanel(panel, [&panel](QDialog&) { QTimer::singleShot(0, [&panel] { panel.abort(); }); }));
    // Four runs give four closed signals: closed follows acceptance, cancelling and abort alike,
    // and afterwards the panel no longer holds a dialog.
    EXPECT_EQ(closed.size(), 4);
    EXPECT_EQ(panel.dialog(), nullptr);
    panel.abort(); // nothing runs: nothing happens
}

// The panel's title names the server and the program and fits; at the panel's default size each
// fingerprint shows whole: its lines together are the fingerprint, and every line, like every
// label, fits its cell (the view would cut a longer one with "...").
TEST(QtTrustPanel, TitleNamesServerAndProgramAndFingerprintsShowWhole)
{
    application();
    tunnelqt::QtTrustPanel panel;
    // A second certificate gives the chain two rows, with longer subject and issuer names than the
    // first.
    tunnelpane::TrustQuestion asked = question();
    asked.chain.push_back({"CN=Zanto Test Intermediate CA,O=Zanto,C=CZ", "CN=Zanto Test Root CA,O=Zanto,C=CZ",
                           "Jan  1 00:00:00 2025 GMT", "Jan  1 00:00:00 2045 GMT", fingerprint(32, 0x07),
                           fingerprint(16, 0x5C)});
    tunnelqt::test::actWhenOpened(panel, [&asked](QDialog& dialog) {
        // A failed ASSERT returns from the callback, and actWhenOpened then aborts the panel, so
        // the run still ends.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("vpn.test \u2014 Zanto Tarvel VPN Client"));
        // A dialog narrower than the width its title needs would have its title cut by the title
        // bar.
        EXPECT_GE(dialog.width(), tunnelqt::test::titleBarNeeds(dialog.windowTitle()));
        auto* chain = dialog.findChild<QTreeWidget*>("chain");
        ASSERT_NE(chain, nullptr);
        // expandAll shows the child rows, and processEvents lets the view lay them out before
        // visualRect is asked for cell widths.
        chain->expandAll();
        QCoreApplication::processEvents();
        const QFontMetrics metrics(chain->font());
        // The allowance is the focus-frame margin plus one pixel, on both sides; a line passes
        // when its advance plus this fits the cell's visual width.
        const int margins = 2 * (chain->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, chain) + 1);
        ASSERT_EQ(chain->topLevelItemCount(), 2);
        for (int top = 0; top < 2; ++top) {
            const tunnelpane::CertificateSummary& certificate = asked.chain[static_cast<size_t>(top)];
            QTreeWidgetItem* item = chain->topLevelItem(top);
            // With the newlines removed, the text must equal the fingerprint, so the panel may
            // only break it into lines and never drop or add characters.
            EXPECT_EQ(QString(item->child(4)->text(1)).remove(QLatin1Char('\n')),
                      QString::fromStdString(certificate.sha256Fingerprint));
            EXPECT_EQ(QString(item->child(5)->text(1)).remove(QLatin1Char('\n')),
                      QString::fromStdString(certificate.md5Fingerprint));
            for (int row = 0; row < item->childCount(); ++row)
                for (int column = 0; column < 2; ++column) {
                    const QString shown = item->child(row)->text(column);
                    const int cell = chain->visualRect(chain->indexFromItem(item->child(row), column)).width();
                    // Every row is checked in both columns and line by line, so the labels in
                    // column 0 count as well as the values.
                    for (const QString& line : shown.split(QLatin1Char('\n')))
                        EXPECT_LE(metrics.horizontalAdvance(line) + margins, cell) << line.toStdString();
                }
        }
        const QString shot = tunnelqt::test::screenshotPath("trust_panel_chain.png");
        EXPECT_TRUE(dialog.grab().save(shot)) << shot.toStdString();
        // reject ends the run with a denial, which the EXPECT_FALSE below checks.
        dialog.reject();
    });
    EXPECT_FALSE(panel.runModal(asked));
}

TEST(QtMainThreadQueue, TasksRunInTheMainThreadInOrder)
{
    QCoreApplication& app = application();
    std::vector<int> ran;
    bool allInMain = true;
    {
        // The queue lives in this block so that destroying it with a task still pending can be
        // tested afterwards.
        tunnelqt::QtMainThreadQueue queue;
        QEventLoop loop;
        // Posting from another thread while the main thread waits in join: each task must wait for
        // the event loop and not run inside post.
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
        // The timer bounds the wait at ten seconds if a task never runs; the third task quits the
        // loop early.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_EQ(ran.size(), 3u);
        // Posted after the loop has ended, so this task is still pending when the queue is
        // destroyed at the closing brace.
        queue.post([&] { ran.push_back(99); });
    }
    // The queue went before its task ran: it is dropped.
    QCoreApplication::sendPostedEvents();
    // sendPostedEvents and processEvents deliver whatever was still pending; ran keeping only 0,
    // 1, 2 shows the last task was dropped.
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
    // names asks about owners through the second connection, apart from the default session
    // connection that first uses.
    tunnelqt::DBusBusNames names(other);
    const QString name = "com.zanto.vpn.TunnelPane";
    EXPECT_FALSE(names.nameHasOwner(name.toStdString()));
    {
        // first's destructor at the end of the block must release the name, which is checked after
        // the block.
        tunnelqt::SingleInstance first(name);
        ASSERT_TRUE(first.acquire());
        EXPECT_TRUE(names.nameHasOwner(name.toStdString()));
        QSignalSpy raised(&first, &tunnelqt::SingleInstance::raiseRequested);

        tunnelqt::SingleInstance second(name, other);
        // Another connection is another bus client, so second is refused while first holds the
        // name.
        EXPECT_FALSE(second.acquire());
        EXPECT_TRUE(second.raiseRunning());
        // Exactly one raiseRequested: the single Raise call reached the holder's slot once, and it
        // did so before raiseRunning returned.
        EXPECT_EQ(raised.size(), 1);
    }
    EXPECT_FALSE(names.nameHasOwner(name.toStdString()));
    // With no holder the call gets an error reply instead of a ReplyMessage, so raiseRunning
    // returns false.
    tunnelqt::SingleInstance nobody("com.zanto.vpn.TunnelMenu");
    EXPECT_FALSE(nobody.raiseRunning());
    // Closing the named connection lets a later connectToBus with the same name open a new one.
    QDBusConnection::disconnectFromBus("second-program");
}

TEST(NotifySignals, BroadcastsReachListenersAndDbusSendWorks)
{
    application();
    // The listener has its own connection, so the broadcasts reach it through the bus.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "listener");
    tunnelqt::NotifySignals listener(other);
    ASSERT_TRUE(listener.listen());
    QSignalSpy cfgChanged(&listener, &tunnelqt::NotifySignals::tunnelPanePrefCfgChanged);
    QSignalSpy shutdown(&listener, &tunnelqt::NotifySignals::tunnelMenuShutdown);

    tunnelqt::NotifySignals sender;
    ASSERT_TRUE(sender.sendCfgChanged());
    ASSERT_TRUE(cfgChanged.wait(5000));
    // The config-changed broadcast must not also count as a shutdown.
    EXPECT_EQ(shutdown.size(), 0);

    // A signal sent from an outside process, with only path, interface and member, reaches the
    // listener too.
    zt::test::runOrFail({"dbus-send", "--session", "--type=signal", "/com/zanto/vpn",
                         "com.zanto.vpn.Notify.TunnelMenuShutdown"});
    ASSERT_TRUE(shutdown.wait(5000));
    EXPECT_EQ(cfgChanged.size(), 1);

    // Another path or interface is not ours.
    zt::test::runOrFail({"dbus-send", "--session", "--type=signal", "/elsewhere",
                         "com.zanto.vpn.Notify.TunnelMenuShutdown"});
    // Had the /elsewhere signal been taken, the count after this one would be 3.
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
    // Notify's arguments in order are app name, replaced id, icon, summary, body and actions, so
    // index 5 is the action list, whose first key is the default action.
    const QJsonArray args = server.calls("Notify")[0].args;
    EXPECT_EQ(args[0].toString(), "TunnelWatch");
    EXPECT_EQ(args[3].toString(), "Zanto Tarvel VPN Client");
    EXPECT_EQ(args[4].toString(), "the reason");
    EXPECT_EQ(args[5].toArray()[0].toString(), "default");

    // The server's id names the notification.
    const uint id = server.calls("Notify")[0].id;
    // Zero is the field's default, so a non-zero id shows that the server's reply was recorded.
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(server.invokeDefault(id));
    ASSERT_TRUE(activated.wait(5000));
    // ActionInvoked with another id must be ignored; activated.size() below stays 1.
    ASSERT_TRUE(server.invokeDefault(id + 77)); // someone else's
    notifications.close();
    ASSERT_TRUE(server.waitFor("CloseNotification"));
    // Close names the notification by the id the server gave in reply to Notify.
    EXPECT_EQ(server.calls("CloseNotification")[0].args[0].toInteger(), id);
    EXPECT_EQ(activated.size(), 1);

    // Closed before the server answered: closed once the id is known.
    notifications.show("Zanto Tarvel VPN Client", "again");
    notifications.close();
    ASSERT_TRUE(server.waitFor("CloseNotification", 2));
    // The second close names the second Notify's id, known only once the server had answered.
    EXPECT_EQ(server.calls("CloseNotification")[1].args[0].toInteger(), server.calls("Notify")[1].id);
    notifications.close(); // nothing shown: no call
    notifications.show("Zanto Tarvel VPN Client", "third");
    ASSERT_TRUE(server.waitFor("Notify", 3));
    // Waiting for the third Notify also gives time for any stray close from the empty close to
    // arrive; the count stays 2.
    EXPECT_EQ(server.calls("CloseNotification").size(), 2);
}

// Qt finds a tray exactly when the session has a status-notifier watcher (registered twice:
// with the watcher and without).
TEST(DesktopSession, TrayFollowsTheWatcher)
{
    application();
    tunnelqt::DBusBusNames names;
    // The watcher's bus name is looked up directly, and Qt's own answer must agree with it.
    const bool watcher = names.nameHasOwner("org.kde.StatusNotifierWatcher");
    EXPECT_EQ(QSystemTrayIcon::isSystemTrayAvailable(), watcher);
    // ZT_EXPECT_WATCHER defaults to "1", and only that exact value expects a watcher, so a session
    // run without one must set it otherwise.
    EXPECT_EQ(watcher, qEnvironmentVariable("ZT_EXPECT_WATCHER", "1") == "1");
}

TEST(Pictures, EveryNameInBothSizes)
{
    application();
    struct Case {
        const char* name;
        QRgb centre;
    };
    // Each case names a picture and the colour expected near its centre; 0 marks a picture whose
    // middle is transparent.
    const Case cases[] = {
        {"red", qRgb(0xD0, 0x21, 0x1C)},         {"yellow", qRgb(0xE8, 0xB0, 0x0C)},
        {"green", qRgb(0x2E, 0xA0, 0x3A)},       {"connected.png", qRgb(0x2E, 0xA0, 0x3A)},
        {"connecting.png", qRgb(0xE8, 0xB0, 0x0C)}, {"disconnected.png", 0},
    };
    for (const Case& c : cases) {
        const QPixmap small = tunnelqt::picture(c.name);
        // Ratio 2.0 asks for the double-size variant: twice the pixels, with devicePixelRatio 2 so
        // it draws at the same logical size.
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
    // An unknown name gives a null pixmap rather than a fallback picture.
    EXPECT_TRUE(tunnelqt::picture("blue").isNull());
}

// A tray picture at its pixel size (without the device pixel ratio).
QImage trayPicture(const char* name, qreal ratio)
{
    // Conversion to ARGB32 gives one known pixel format, and a ratio of 1 makes widths count
    // pixels, so a 2x picture measures 32 by 32.
    QImage image = tunnelqt::picture(name, ratio).toImage().convertToFormat(QImage::Format_ARGB32);
    image.setDevicePixelRatio(1.0);
    return image;
}

// Each state's tray picture reads on a black and on a white panel: a third or more of its visible
// pixels stand out from the panel by 3:1, WCAG's contrast for graphics. Screenshots show them
// at both sizes on dark and light panels.
TEST(Pictures, TrayPicturesReadOnDarkAndLightPanels)
{
    application();
    const char* const states[] = {"disconnected.png", "connecting.png", "connected.png"};
    for (const char* state : states)
        for (const qreal ratio : {1.0, 2.0})
            for (const QColor panel : {QColor(Qt::black), QColor(Qt::white)}) {
                // Three states, two ratios and two panel colours make twelve checks, each needing
                // a share of at least one third.
                const double share = tunnelqt::test::standingShare(trayPicture(state, ratio), panel);
                EXPECT_GE(share, 1.0 / 3) << state << " at " << ratio << "x on " << panel.name().toStdString();
            }
    // Each screenshot shows the three states on two shades of one kind of panel, the small strip
    // above the large one.
    for (const auto& [name, panels] :
         {std::pair{"tray-icon-dark-panel.png", std::vector<QColor>{Qt::black, QColor(0x2B, 0x2B, 0x2B)}},
          std::pair{"tray-icon-light-panel.png", std::vector<QColor>{Qt::white, QColor(0xE6, 0xE6, 0xE6)}}}) {
        std::vector<QImage> small, large;
        for (const char* state : states) {
            small.push_back(trayPicture(state, 1.0));
            large.push_back(trayPicture(state, 2.0));
        }
        const QImage smallStrip = tunnelqt::test::onPanels(small, panels);
        const QImage largeStrip = tunnelqt::test::onPanels(large, panels);
        // The shot is as wide as the large strip and stacks both strips; filling it with the first
        // panel colour covers whatever width the small strip leaves.
        QImage shot(largeStrip.width(), smallStrip.height() + largeStrip.height(), QImage::Format_RGB32);
        shot.fill(panels.front());
        QPainter painter(&shot);
        painter.drawImage(0, 0, smallStrip);
        painter.drawImage(0, smallStrip.height(), largeStrip);
        // end finishes painting before the image is saved.
        painter.end();
        EXPECT_TRUE(shot.save(tunnelqt::test::screenshotPath(name))) << name;
    }
}

} // namespace
