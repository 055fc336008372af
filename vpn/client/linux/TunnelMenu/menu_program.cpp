#include "client/linux/TunnelMenu/menu_program.h"

#include "client/linux/TunnelMenu/no_tray_window.h"
#include "client/linux/TunnelPaneCore/ui_text.h"

#include <QTimer>

namespace tunnelmenu {

void BusSignalPoster::post(const std::string& name)
{
    if (name == tunnelqt::kCfgChangedSignal) signals_.sendCfgChanged();
}

MenuProgram::MenuProgram(uint16_t servicePort)
    : notifications_(QString::fromUtf8(kToolTip)), servicePort_(servicePort)
{
}

MenuProgram::~MenuProgram()
{
    // The controller goes before the roles it works through.
    controller_.reset();
}

void MenuProgram::start()
{
    buildInitialMenu(menu_);
    const TunnelMenuRoles roles{menu_,   statusItem_, sheet_,      application_,   launcher_,
                                poster_, queue_,      trustPanel_, authorization_, runner_};
    controller_ = std::make_unique<TunnelMenu>(roles, servicePort_);
    menu_.setDelegate(controller_.get());

    connect(&notifySignals_, &tunnelqt::NotifySignals::tunnelMenuShutdown, this,
            [this] { controller_->shutdown(); });
    notifySignals_.listen();

    // A program in the background cannot take the focus: a notification tells why the panel is up.
    connect(&trustPanel_, &tunnelqt::QtTrustPanel::opened, this,
            [this](const QString& message) { notifications_.show(QString::fromUtf8(kToolTip), message); });
    connect(&trustPanel_, &tunnelqt::QtTrustPanel::closed, this, [this] {
        notifications_.close();
        refreshWindow();
    });
    connect(&notifications_, &tunnelqt::DesktopNotifications::activated, &trustPanel_,
            &tunnelqt::QtTrustPanel::raise);

    tray_.setContextMenu(&qmenu_);
    controller_->awakeFromNib();

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_.show();
        return;
    }
    window_ = std::make_unique<NoTrayWindow>(menu_, statusItem_);
    // The window has no menu that opens: it follows each status instead.
    connect(&statusItem_, &QtStatusItem::changed, this,
            [this] { QTimer::singleShot(0, this, [this] { refreshWindow(); }); });
    menu_.update();
    window_->show();
}

void MenuProgram::refreshWindow()
{
    // Never while the trust panel runs: updating the menu would end its question.
    if (window_ && !trustPanel_.dialog()) menu_.update();
}

} // namespace tunnelmenu
