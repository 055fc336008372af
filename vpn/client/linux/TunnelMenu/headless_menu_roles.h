// The status-menu roles without a display: a menu that keeps its items in a list, a status item,
// a password sheet, the application and a signal poster that record what they are
// asked. Their "user" methods (open, choose, ok, cancel) fire the controller as a person would.
#pragma once

#include "client/linux/TunnelMenu/menu_item_list.h"
#include "client/linux/TunnelMenu/menu_roles.h"

#include <string>
#include <vector>

namespace tunnelmenu {

class HeadlessMenu : public Menu {
public:
    int numberOfItems() const override { return items_.size(); }
    MenuItem itemAtIndex(int index) const override { return items_.at(index); }
    int indexOfItemWithTag(int tag) const override { return items_.indexOfTag(tag); }
    void insertItem(const MenuItem& item, int index) override { items_.insert(item, index); }
    void removeItemAtIndex(int index) override { items_.remove(index); }
    void setTitle(int index, const std::string& title) override;
    void setChecked(int index, bool checked) override;
    void setEnabled(int index, bool enabled) override;

    void setDelegate(MenuDelegate* delegate) { delegate_ = delegate; }
    // The user opens the menu: the delegate updates it first.
    void open();
    // The user chooses the item at index; false (and nothing happens) when it is disabled, a
    // separator or not there.
    bool choose(int index);
    // Index of the first item with this title, -1 when none.
    int indexOfItemWithTitle(const std::string& title) const { return items_.indexOfTitle(title); }

    const std::vector<MenuItem>& items() const { return items_.items(); }

private:
    MenuItemList items_;
    MenuDelegate* delegate_ = nullptr;
};

class HeadlessStatusItem : public StatusItem {
public:
    explicit HeadlessStatusItem(double scale = 1.0) : scale_(scale) {}
    double backingScaleFactor() const override { return scale_; }
    void setImage(const std::string& name) override { image = name; }
    void setAlternateImage(const std::string& name) override { alternateImage = name; }
    void setToolTip(const std::string& text) override { toolTip = text; }
    void setEnabled(bool on) override { enabled = on; }

    std::string image;
    std::string alternateImage;
    std::string toolTip;
    bool enabled = true;

private:
    double scale_;
};

class HeadlessPasswordSheet : public PasswordSheet {
public:
    void beginSheet(SheetDelegate& delegate, int contextInfo, const std::string& connection) override;
    void orderOut() override { shown = false; }
    std::string getPasswordValue() const override { return password; }
    void clearPasswordTextfield() override { password.clear(); }
    bool getSavePasswordValue() const override { return savePassword; }
    void clearSavePasswordCheckbox() override { savePassword = false; }

    // The user's side: type, tick, then OK or Cancel.
    void ok() { end(kOk); }
    void cancel() { end(kCancel); }

    std::string password;
    bool savePassword = false;
    bool shown = false;
    int timesShown = 0;
    std::string connection; // the one it was last shown for

private:
    void end(int returnCode);

    SheetDelegate* delegate_ = nullptr;
    int contextInfo_ = 0;
};

class HeadlessApplication : public Application {
public:
    void terminate() override { ++terminated; }
    void activateIgnoringOtherApps() override { ++activated; }
    int terminated = 0;
    int activated = 0;
};

class RecordingSignals : public SignalPoster {
public:
    void post(const std::string& name) override { posted.push_back(name); }
    std::vector<std::string> posted;
};

} // namespace tunnelmenu
