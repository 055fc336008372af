/*
 * Shows a plain window that mirrors the menu and the tray picture. Each change signal from the
 * menu or the status item schedules one deferred rebuild. Each rebuild throws away the old rows
 * and makes a line, label or button for every item. A button click goes back through the menu's
 * choose(), so the tray menu's rules decide what happens.
 */
#include "client/linux/TunnelMenu/no_tray_window.h"

#include "client/linux/TunnelMenu/qt_menu_roles.h"
#include "client/linux/TunnelMenu/tunnel_menu.h"
#include "client/linux/TunnelQt/window_titles.h"

#include <QFrame>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tunnelmenu {

NoTrayWindow::NoTrayWindow(QtMenu& menu, QtStatusItem& statusItem) : menu_(menu), statusItem_(statusItem)
{
    layout_ = new QVBoxLayout(this);
    tunnelqt::setFittingTitle(*this, tunnelqt::windowTitle());
    picture_ = new QLabel(this);
    picture_->setObjectName(QStringLiteral("picture"));
    layout_->addWidget(picture_, 0, Qt::AlignHCenter);
    // Many changes come at once while the menu is rebuilt: one rebuild after them.
    auto queue = [this] {
        // Changes that arrive while a rebuild is already queued are absorbed. The flag is cleared
        // before rebuild runs, so a change made during the rebuild queues another one.
        if (rebuildQueued_) return;
        rebuildQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            rebuildQueued_ = false;
            rebuild();
        });
    };
    connect(&menu_, &QtMenu::changed, this, queue);
    connect(&statusItem_, &QtStatusItem::changed, this, queue);
    rebuild();
}

void NoTrayWindow::rebuild()
{
    picture_->setPixmap(statusItem_.picture());
    // Deleting the old rows widget also deletes the buttons and labels it parents. On the first
    // call rows_ is null, and the delete does nothing.
    delete rows_;
    rows_ = new QWidget(this);
    auto* rows = new QVBoxLayout(rows_);
    rows->setContentsMargins(0, 0, 0, 0);
    for (int index = 0; index < menu_.numberOfItems(); ++index) {
        const MenuItem item = menu_.itemAtIndex(index);
        if (item.separator) {
            auto* line = new QFrame(rows_);
            line->setFrameShape(QFrame::HLine);
            rows->addWidget(line);
        } else if (item.tag == kStatusLineTag) {
            auto* line = new QLabel(QString::fromStdString(item.title), rows_);
            line->setObjectName(QStringLiteral("statusLine"));
            rows->addWidget(line);
        } else {
            auto* button = new QPushButton(QString::fromStdString(item.title), rows_);
            button->setFlat(true);
            button->setCheckable(item.checked);
            button->setChecked(item.checked);
            // A button works only when both the item and the status item are enabled, so the
            // window stays inert while the controller keeps the status item disabled for the
            // password sheet.
            button->setEnabled(item.enabled && statusItem_.isEnabled());
            // The captured index is checked again by choose against the items present at click
            // time.
            connect(button, &QPushButton::clicked, this, [this, index] { menu_.choose(index); });
            rows->addWidget(button);
        }
    }
    layout_->addWidget(rows_);
    rows_->show();
    adjustSize();
}

} // namespace tunnelmenu
