// The controls and services the pane controller TunnelPanePref drives, as small roles. The Qt
// front end implements them with widgets and the session bus; headless_pane.h implements them
// in memory for tests, with "user" actions that fire the controller.
#pragma once

#include <functional>
#include <string>

namespace tunnelpane {

// Anything the user can work with; the controller turns it on and off.
class Control {
public:
    virtual ~Control() = default;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
};

// An editable or read-only line of text (fields, the password field, the status lines).
class TextField : public Control {
public:
    virtual std::string stringValue() const = 0;
    virtual void setStringValue(const std::string& text) = 0;
};

// An editable text with a list of items to pick from (the connections' descriptions).
class ComboBox : public TextField {
public:
    virtual void addItemWithObjectValue(const std::string& text) = 0;
    virtual void removeItemAtIndex(int index) = 0;
    virtual void removeAllItems() = 0;
    virtual int numberOfItems() const = 0;
    // -1 when no item is selected (nothing picked, or the text was typed).
    virtual int indexOfSelectedItem() const = 0;
    // Selects the item and shows its text.
    virtual void selectItemAtIndex(int index) = 0;
};

class Button : public Control {
public:
    virtual void setTitle(const std::string& title) = 0;
    virtual std::string title() const = 0;
    // What the button does now (the Connect/Disconnect button: -1 connect, -2 disconnect).
    virtual void setTag(int tag) = 0;
    virtual int tag() const = 0;
};

class CheckBox : public Control {
public:
    virtual void setState(bool on) = 0;
    virtual bool state() const = 0;
};

// Shows one of the named pictures ("red", "yellow", "green").
class ImageView {
public:
    virtual ~ImageView() = default;
    virtual void setImage(const std::string& name) = 0;
};

class ProgressIndicator {
public:
    virtual ~ProgressIndicator() = default;
    virtual void startAnimation() = 0;
    virtual void stopAnimation() = 0;
};

// A sheet on the pane's window (the store-failure sheet, About). didEnd gets the sheet's return
// code when the user ends it; orderOut hides it.
class Sheet {
public:
    using DidEnd = std::function<void(int returnCode)>;
    virtual ~Sheet() = default;
    virtual void beginSheet(DidEnd didEnd) = 0;
    virtual void orderOut() = 0;
};

// A question sheet with two buttons: the first ends it with kAlertFirstButton, the second with
// kAlertSecondButton. showMessage shows a notice with an OK button that needs no answer.
class AlertSheet {
public:
    static constexpr int kAlertFirstButton = 1000;
    static constexpr int kAlertSecondButton = 1001;
    virtual ~AlertSheet() = default;
    virtual void beginAlert(const std::string& message, const std::string& firstButton,
                            const std::string& secondButton, Sheet::DidEnd didEnd) = 0;
    virtual void showMessage(const std::string& message) = 0;
};

// Signals to the other programs of the user's session ("TunnelMenuShutdown", ...).
class SessionSignals {
public:
    virtual ~SessionSignals() = default;
    virtual void postNotification(const std::string& name) = 0;
};

} // namespace tunnelpane
