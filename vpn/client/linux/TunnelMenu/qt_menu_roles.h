// The status-menu roles in Qt: the menu (a QMenu whose actions mirror the items), the tray icon,
// the password sheet (a dialog shown on its own) and the application. They make no decisions:
// opening the menu and choosing an item go straight to the controller.
#pragma once

#include "client/linux/TunnelMenu/menu_item_list.h"
#include "client/linux/TunnelMenu/menu_roles.h"

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <vector>

namespace tunnelmenu {

class QtMenu : public QObject, public Menu {
    Q_OBJECT
public:
    explicit QtMenu(QMenu& menu);

    int numberOfItems() const override { return items_.size(); }
    MenuItem itemAtIndex(int index) const override { return items_.at(index); }
    int indexOfItemWithTag(int tag) const override { return items_.indexOfTag(tag); }
    void insertItem(const MenuItem& item, int index) override;
    void removeItemAtIndex(int index) override;
    void setTitle(int index, const std::string& title) override;
    void setChecked(int index, bool checked) override;
    void setEnabled(int index, bool enabled) override;

    void setDelegate(MenuDelegate* delegate) { delegate_ = delegate; }
    // Lets the delegate update the items (as when the menu opens).
    void update();
    // Chooses the item at index, as clicking it would; nothing for a disabled one.
    void choose(int index);
    QMenu& menu() { return menu_; }

signals:
    // An item was added, removed or changed.
    void changed();

private:
    void apply(QAction* action, const MenuItem& item);
    // Sets one field of the item at index, then shows it.
    template <typename Change> void change(int index, Change edit);
    void triggered(QAction* action);

    QMenu& menu_;
    MenuItemList items_;
    std::vector<QAction*> actions_; // one an item, in the same order
    MenuDelegate* delegate_ = nullptr;
};

class QtStatusItem : public QObject, public StatusItem {
    Q_OBJECT
public:
    explicit QtStatusItem(QSystemTrayIcon& icon);

    double backingScaleFactor() const override;
    void setImage(const std::string& name) override;
    // The tray shows one picture: the alternate one is the same in every state.
    void setAlternateImage(const std::string&) override {}
    void setToolTip(const std::string& text) override;
    void setEnabled(bool enabled) override;

    const QPixmap& picture() const { return picture_; }
    bool isEnabled() const { return enabled_; }

signals:
    void changed();

private:
    QSystemTrayIcon& icon_;
    QPixmap picture_;
    bool enabled_ = true;
};

class QtPasswordSheet : public QDialog, public PasswordSheet {
    Q_OBJECT
public:
    QtPasswordSheet();

    // Titled with the connection and the program.
    void beginSheet(SheetDelegate& delegate, int contextInfo, const std::string& connection) override;
    void orderOut() override { hide(); }
    std::string getPasswordValue() const override { return password_->text().toStdString(); }
    void clearPasswordTextfield() override { password_->clear(); }
    bool getSavePasswordValue() const override { return savePassword_->isChecked(); }
    void clearSavePasswordCheckbox() override { savePassword_->setChecked(false); }

    QLineEdit* passwordField() const { return password_; }
    QCheckBox* savePasswordBox() const { return savePassword_; }

private:
    QLineEdit* password_;
    QCheckBox* savePassword_;
    SheetDelegate* delegate_ = nullptr;
    int contextInfo_ = 0;
};

class QtApplication : public Application {
public:
    explicit QtApplication(QWidget& front) : front_(front) {}
    void terminate() override;
    void activateIgnoringOtherApps() override;

private:
    QWidget& front_;
};

} // namespace tunnelmenu
