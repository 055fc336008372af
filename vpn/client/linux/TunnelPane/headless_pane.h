// The pane's controls and services in memory, for tests: each keeps what the controller set,
// and HeadlessPane plays the user, firing the controller's actions and delegate methods as the
// real window would (a disabled control does not react).
#pragma once

#include "client/linux/TunnelPane/pane_roles.h"
#include "client/linux/TunnelPane/tunnel_pane_pref.h"
#include "client/linux/TunnelPaneCore/admin_authorization.h"

#include <string>
#include <vector>

namespace tunnelpane {

class HeadlessTextField : public TextField {
public:
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    std::string stringValue() const override { return text_; }
    void setStringValue(const std::string& text) override { text_ = text; }

private:
    bool enabled_ = true;
    std::string text_;
};

class HeadlessComboBox : public ComboBox {
public:
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    std::string stringValue() const override { return text_; }
    // Text set from outside is not a pick from the list.
    void setStringValue(const std::string& text) override;
    void addItemWithObjectValue(const std::string& text) override { items_.push_back(text); }
    void removeItemAtIndex(int index) override;
    void removeAllItems() override;
    int numberOfItems() const override { return static_cast<int>(items_.size()); }
    int indexOfSelectedItem() const override { return selected_; }
    void selectItemAtIndex(int index) override;

    const std::vector<std::string>& items() const { return items_; }

private:
    bool enabled_ = true;
    std::string text_;
    std::vector<std::string> items_;
    int selected_ = -1;
};

class HeadlessButton : public Button {
public:
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    void setTitle(const std::string& title) override { title_ = title; }
    std::string title() const override { return title_; }
    void setTag(int tag) override { tag_ = tag; }
    int tag() const override { return tag_; }

private:
    bool enabled_ = true;
    std::string title_;
    int tag_ = 0;
};

class HeadlessCheckBox : public CheckBox {
public:
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    void setState(bool on) override { on_ = on; }
    bool state() const override { return on_; }

private:
    bool enabled_ = true;
    bool on_ = false;
};

class HeadlessImageView : public ImageView {
public:
    void setImage(const std::string& name) override { image = name; }
    std::string image;
};

class HeadlessProgressIndicator : public ProgressIndicator {
public:
    void startAnimation() override { running = true; }
    void stopAnimation() override { running = false; }
    bool running = false;
};

class HeadlessSheet : public Sheet {
public:
    void beginSheet(DidEnd didEnd) override;
    void orderOut() override { shown = false; }
    // The user ends the sheet with this code; nothing when it is not shown.
    void end(int returnCode);
    bool shown = false;
    int timesShown = 0;

private:
    DidEnd didEnd_;
};

class HeadlessAlertSheet : public AlertSheet {
public:
    void beginAlert(const std::string& message, const std::string& firstButton,
                    const std::string& secondButton, Sheet::DidEnd didEnd) override;
    void showMessage(const std::string& notice) override { notices.push_back(notice); }
    // The user presses the first or the second button.
    void answer(int returnCode);
    bool shown = false;
    std::string message;
    std::vector<std::string> buttons;
    std::vector<std::string> notices; // shown with showMessage

private:
    Sheet::DidEnd didEnd_;
};

// The lock: unlocked or not; a request is granted when grant is set.
class HeadlessAuthorizationView : public AdminAuthorization {
public:
    bool isUnlocked() override { return unlocked; }
    bool requestUnlock() override;
    bool unlocked = false;
    bool grant = true;
    int requests = 0;
};

class FakeSessionSignals : public SessionSignals {
public:
    void postNotification(const std::string& name) override { posted.push_back(name); }
    std::vector<std::string> posted;
};

// Every control of the window, and the user's hands on them.
class HeadlessPane {
public:
    PaneOutlets outlets();
    void attach(TunnelPanePref& pref) { pref_ = &pref; }

    // Typing replaces the control's text and tells the controller (combo box, server, user
    // name, password); typing in the combo box drops its selection.
    void type(TextField& field, const std::string& text);
    void pick(int index); // picks a connection from the combo box's list
    void click(Button& button);
    void toggle(CheckBox& box);
    void unlock(HeadlessAuthorizationView& view);
    void lock(HeadlessAuthorizationView& view);

    HeadlessComboBox connection;
    HeadlessTextField server;
    HeadlessTextField username;
    HeadlessTextField password;
    HeadlessCheckBox savePassword;
    HeadlessCheckBox persistent;
    HeadlessCheckBox showVpnStatus;
    HeadlessButton connect;
    HeadlessButton remove;
    HeadlessButton about;
    HeadlessTextField status;
    HeadlessTextField statusDetail;
    HeadlessImageView picture;
    HeadlessProgressIndicator progress;
    HeadlessSheet storeFailed;
    HeadlessSheet aboutSheet;
    HeadlessAlertSheet removeQuestion;

private:
    TunnelPanePref* pref_ = nullptr;
};

} // namespace tunnelpane
