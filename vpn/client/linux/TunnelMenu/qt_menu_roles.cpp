/*
 * Implements the menu, tray icon, password dialog and application roles with Qt widgets. QtMenu
 * keeps a MenuItemList and a vector of QActions in step at the same indexes. Each insert, removal
 * or field change updates both and emits changed. Opening the QMenu asks the delegate to refresh.
 * A triggered action is mapped back to its index and passed through choose, which lets only
 * enabled items that are not separators reach the delegate.
 */
#include "client/linux/TunnelMenu/qt_menu_roles.h"

#include "client/linux/TunnelPaneCore/ui_text.h"
#include "client/linux/TunnelQt/pictures.h"
#include "client/linux/TunnelQt/window_titles.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tunnelmenu {

namespace {

QString text(const char* key)
{
    return QString::fromUtf8(tunnelpane::uiText(key));
}

} // namespace

QtMenu::QtMenu(QMenu& menu) : menu_(menu)
{
    connect(&menu_, &QMenu::aboutToShow, this, &QtMenu::update);
    connect(&menu_, &QMenu::triggered, this, &QtMenu::triggered);
}

void QtMenu::apply(QAction* action, const MenuItem& item)
{
    action->setText(QString::fromStdString(item.title));
    action->setEnabled(item.enabled);
    // An item is checkable only while it is checked, so an unchecked item shows no check mark at
    // all.
    action->setCheckable(item.checked);
    action->setChecked(item.checked);
}

void QtMenu::insertItem(const MenuItem& item, int index)
{
    // The item list decides first. If it refuses the index, no action is created, so both
    // sequences keep the same length.
    if (!items_.insert(item, index)) return;
    auto* action = new QAction(&menu_);
    action->setSeparator(item.separator);
    apply(action, item);
    // Qt inserts before the given action, or appends when it is null. With 5 actions, index 2 goes
    // before the current third action, and index 5 goes at the end.
    QAction* before =
        index < static_cast<int>(actions_.size()) ? actions_[static_cast<size_t>(index)] : nullptr;
    menu_.insertAction(before, action);
    actions_.insert(actions_.begin() + index, action);
    emit changed();
}

void QtMenu::removeItemAtIndex(int index)
{
    if (!items_.remove(index)) return;
    QAction* action = actions_[static_cast<size_t>(index)];
    menu_.removeAction(action);
    action->deleteLater();
    actions_.erase(actions_.begin() + index);
    emit changed();
}

template <typename Change> void QtMenu::change(int index, Change edit)
{
    MenuItem* item = items_.find(index);
    if (!item) return;
    edit(*item);
    apply(actions_[static_cast<size_t>(index)], *item);
    emit changed();
}

void QtMenu::setTitle(int index, const std::string& title)
{
    change(index, [&title](MenuItem& item) { item.title = title; });
}

void QtMenu::setChecked(int index, bool checked)
{
    change(index, [checked](MenuItem& item) { item.checked = checked; });
}

void QtMenu::setEnabled(int index, bool enabled)
{
    change(index, [enabled](MenuItem& item) { item.enabled = enabled; });
}

void QtMenu::update()
{
    if (delegate_) delegate_->menuNeedsUpdate(*this);
}

void QtMenu::choose(int index)
{
    const std::optional<MenuItem> item = items_.choosable(index);
    if (item && delegate_) delegate_->menuItemChosen(*item);
}

void QtMenu::triggered(QAction* action)
{
    const auto found = std::find(actions_.begin(), actions_.end(), action);
    // An action that is not in actions_ finds no index and is ignored.
    if (found != actions_.end()) choose(static_cast<int>(found - actions_.begin()));
}

QtStatusItem::QtStatusItem(QSystemTrayIcon& icon) : icon_(icon) {}

double QtStatusItem::backingScaleFactor() const
{
    // Without an application object the factor is 1.0. The controller picks the @2x pictures only
    // at 2.0 or more.
    return qApp ? static_cast<double>(qApp->devicePixelRatio()) : 1.0;
}

void QtStatusItem::setImage(const std::string& name)
{
    picture_ = tunnelqt::picture(QString::fromStdString(name));
    // The pixmap is kept so the no-tray window can show the same picture, and changed prompts it
    // to rebuild.
    icon_.setIcon(QIcon(picture_));
    emit changed();
}

void QtStatusItem::setToolTip(const std::string& text)
{
    icon_.setToolTip(QString::fromStdString(text));
}

void QtStatusItem::setEnabled(bool enabled)
{
    enabled_ = enabled;
    // Disabling greys out the whole context menu, besides recording the flag the no-tray window
    // reads.
    if (QMenu* menu = icon_.contextMenu()) menu->setEnabled(enabled);
    emit changed();
}

QtPasswordSheet::QtPasswordSheet()
{
    setWindowTitle(tunnelqt::windowTitle());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(text("Password:"), this));
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setObjectName(QStringLiteral("password"));
    layout->addWidget(password_);
    savePassword_ = new QCheckBox(text("Save password"), this);
    savePassword_->setObjectName(QStringLiteral("savePassword"));
    layout->addWidget(savePassword_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(text("OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(text("Cancel"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // OK ends with 1 (Accepted), Cancel and closing the window with 0 (Rejected).
    connect(this, &QDialog::finished, this, [this](int result) {
        // QDialog's Accepted and Rejected are 1 and 0, the same as kOk and kCancel, so the result
        // is passed through unchanged. Before any beginSheet there is no delegate, and the result
        // is dropped.
        if (delegate_) delegate_->didEndSheet(this, result, contextInfo_);
    });
}

void QtPasswordSheet::beginSheet(SheetDelegate& delegate, int contextInfo, const std::string& connection)
{
    // A second beginSheet before the first one ends replaces the delegate and context, so only the
    // latest caller hears the result.
    delegate_ = &delegate;
    contextInfo_ = contextInfo;
    tunnelqt::setFittingTitle(*this, tunnelqt::windowTitle(QString::fromStdString(connection)));
    adjustSize();
    show();
    raise();
    activateWindow();
    password_->setFocus();
}

void QtApplication::terminate()
{
    // quit makes application.exec() in main return 0, which ends the program.
    QCoreApplication::quit();
}

void QtApplication::activateIgnoringOtherApps()
{
    // In this program the front widget is the password sheet, so the controller raises it just
    // before beginSheet shows it.
    front_.raise();
    front_.activateWindow();
}

} // namespace tunnelmenu
