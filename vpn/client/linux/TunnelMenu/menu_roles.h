// The roles the status-menu controller works through: its menu and the items in it, the status
// item that shows the picture, the password sheet, the application and the session-bus signals
// it posts. The desktop front end implements them with Qt; the headless
// ones (headless_menu_roles.h) let tests play the user.
#pragma once

#include <string>

namespace tunnelmenu {

// What choosing an item does.
enum class MenuAction {
    None,
    Status,        // the status line
    Open,          // opens the preference window
    VpnConnection, // starts the connection at the item's tag
    Disconnect,
    Quit,
};

// One entry of the menu, as a value: the menu keeps its own copy.
struct MenuItem {
    std::string title;
    MenuAction action = MenuAction::None;
    int tag = 0;
    bool enabled = true;
    bool checked = false;
    bool separator = false;

    static MenuItem makeSeparator()
    {
        MenuItem item;
        item.separator = true;
        item.enabled = false;
        return item;
    }
};

// The status item's menu. Positions count from 0; an index out of range is ignored.
class Menu {
public:
    virtual ~Menu() = default;
    virtual int numberOfItems() const = 0;
    virtual MenuItem itemAtIndex(int index) const = 0;
    // -1 when no item carries the tag.
    virtual int indexOfItemWithTag(int tag) const = 0;
    virtual void insertItem(const MenuItem& item, int index) = 0;
    virtual void removeItemAtIndex(int index) = 0;
    virtual void setTitle(int index, const std::string& title) = 0;
    virtual void setChecked(int index, bool checked) = 0;
    virtual void setEnabled(int index, bool enabled) = 0;
};

// Hears the menu: before it opens, and when the user chooses an enabled item.
class MenuDelegate {
public:
    virtual ~MenuDelegate() = default;
    virtual void menuNeedsUpdate(Menu& menu) = 0;
    virtual void menuItemChosen(const MenuItem& item) = 0;
};

// The icon in the panel.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // The screen's scale factor (2 on high-density screens).
    virtual double backingScaleFactor() const = 0;
    // Pictures by their resource names ("connected.png", ...).
    virtual void setImage(const std::string& name) = 0;
    virtual void setAlternateImage(const std::string& name) = 0;
    virtual void setToolTip(const std::string& text) = 0;
    virtual void setEnabled(bool enabled) = 0;
};

class PasswordSheet;

// Hears how the password sheet ended: 1 for OK, 0 for Cancel.
class SheetDelegate {
public:
    virtual ~SheetDelegate() = default;
    virtual void didEndSheet(PasswordSheet* sheet, int returnCode, int contextInfo) = 0;
};

// The sheet that asks for the password of a connection that has none saved.
class PasswordSheet {
public:
    static constexpr int kOk = 1;
    static constexpr int kCancel = 0;

    virtual ~PasswordSheet() = default;
    // Shows the sheet on its own for the connection of that description; its end reaches
    // delegate.didEndSheet with contextInfo.
    virtual void beginSheet(SheetDelegate& delegate, int contextInfo, const std::string& connection) = 0;
    // Hides it.
    virtual void orderOut() = 0;
    virtual std::string getPasswordValue() const = 0;
    virtual void clearPasswordTextfield() = 0;
    virtual bool getSavePasswordValue() const = 0;
    virtual void clearSavePasswordCheckbox() = 0;
};

// The running program.
class Application {
public:
    virtual ~Application() = default;
    // Ends the program's event loop.
    virtual void terminate() = 0;
    // Brings the program's windows to the front.
    virtual void activateIgnoringOtherApps() = 0;
};

// Posts the session-bus signals our programs exchange ("TunnelPanePrefCfgChanged", ...).
class SignalPoster {
public:
    virtual ~SignalPoster() = default;
    virtual void post(const std::string& name) = 0;
};

} // namespace tunnelmenu
