/*
 * Implements the in-memory combo box, sheets, alert sheet and lock, plus HeadlessPane's user
 * actions, each of which changes a control and then calls the attached TunnelPanePref. The combo
 * box keeps selected_ either -1 or an index whose item matches the shown text. Each sheet holds
 * one DidEnd callback and moves it out before calling it, so a callback that begins a new sheet
 * keeps its own. Every action returns early on a disabled control, and with no attached controller
 * nothing is called.
 */
#include "client/linux/TunnelPane/headless_pane.h"

namespace tunnelpane {

void HeadlessComboBox::setStringValue(const std::string& text)
{
    text_ = text;
    // The bounds check runs first, so items_ is never read past its end. Example: with items
    // {"a","b"} and selection 1, setting "b" keeps the selection, while setting "c" clears it to
    // -1.
    if (selected_ >= 0 && (selected_ >= numberOfItems() || items_[selected_] != text)) selected_ = -1;
}

void HeadlessComboBox::removeItemAtIndex(int index)
{
    if (index < 0 || index >= numberOfItems()) return;
    items_.erase(items_.begin() + index);
    // Removing the selected item clears the selection. Removing an earlier item shifts the index
    // down so it still names the same item: with selection 2, removing 0 gives 1. text_ is left
    // unchanged either way.
    if (selected_ == index)
        selected_ = -1;
    else if (selected_ > index)
        --selected_;
}

void HeadlessComboBox::removeAllItems()
{
    items_.clear();
    selected_ = -1;
}

void HeadlessComboBox::selectItemAtIndex(int index)
{
    // An out-of-range index is ignored and leaves both the selection and the text as they were.
    if (index < 0 || index >= numberOfItems()) return;
    selected_ = index;
    text_ = items_[index];
}

void HeadlessSheet::beginSheet(DidEnd didEnd)
{
    shown = true;
    ++timesShown;
    // A new begin replaces any pending callback, and timesShown counts every begin, including
    // repeats while the sheet is already shown.
    didEnd_ = std::move(didEnd);
}

void HeadlessSheet::end(int returnCode)
{
    if (!shown) return;
    // The callback is taken out and cleared before it runs, so one that calls beginSheet again
    // installs its own. shown is cleared here only when there is no callback; otherwise it stays
    // true until orderOut.
    DidEnd didEnd = std::move(didEnd_);
    didEnd_ = nullptr;
    if (didEnd)
        didEnd(returnCode);
    else
        shown = false;
}

void HeadlessAlertSheet::beginAlert(const std::string& message_, const std::string& firstButton,
                                    const std::string& secondButton, Sheet::DidEnd didEnd)
{
    shown = true;
    message = message_;
    buttons = {firstButton, secondButton};
    didEnd_ = std::move(didEnd);
}

void HeadlessAlertSheet::answer(int returnCode)
{
    if (!shown) return;
    // Unlike HeadlessSheet::end, shown is cleared before the callback runs, so the callback can
    // begin another alert.
    shown = false;
    Sheet::DidEnd didEnd = std::move(didEnd_);
    didEnd_ = nullptr;
    if (didEnd) didEnd(returnCode);
}

bool HeadlessAuthorizationView::requestUnlock()
{
    ++requests;
    // Returns grant even when the view is already unlocked, and requests counts every call.
    if (grant) unlocked = true;
    return grant;
}

// Every outlet points at a member of this pane, so the result is valid only while the pane lives.
PaneOutlets HeadlessPane::outlets()
{
    PaneOutlets made;
    made._connection = &connection;
    made._server = &server;
    made._username = &username;
    made._password = &password;
    made._chck_save_password = &savePassword;
    made._chck_persistent = &persistent;
    made._chck_show_vpn_status = &showVpnStatus;
    made._btn_connect = &connect;
    made._btn_remove = &remove;
    made._btn_about = &about;
    made._txt_status = &status;
    made._txt_status_min = &statusDetail;
    made._img_status = &picture;
    made._progressIndicator = &progress;
    made._mySheet = &storeFailed;
    made._sheetAbout = &aboutSheet;
    made._alertSheet = &removeQuestion;
    return made;
}

void HeadlessPane::type(TextField& field, const std::string& text)
{
    if (!field.isEnabled()) return;
    field.setStringValue(text);
    // The text is set first, so the controller reads the new value.
    if (pref_) pref_->controlTextDidChange(field);
}

void HeadlessPane::pick(int index)
{
    if (!connection.isEnabled()) return;
    connection.selectItemAtIndex(index);
    if (pref_) pref_->select_session();
}

void HeadlessPane::click(Button& button)
{
    if (!button.isEnabled() || !pref_) return;
    // Buttons are matched by address; a button that is not one of this pane's does nothing.
    if (&button == &connect)
        pref_->btn_connect();
    else if (&button == &remove)
        pref_->remove_session();
    else if (&button == &about)
        pref_->btn_about();
}

void HeadlessPane::toggle(CheckBox& box)
{
    if (!box.isEnabled()) return;
    // The state is flipped before the controller's action, so the action reads the new state.
    box.setState(!box.state());
    if (!pref_) return;
    if (&box == &savePassword)
        pref_->chck_save_password();
    else if (&box == &persistent)
        pref_->chck_persistent();
    else if (&box == &showVpnStatus)
        pref_->chck_show_vpn_status();
}

void HeadlessPane::unlock(HeadlessAuthorizationView& view)
{
    // An unlocked view makes no request, and a denied request tells the controller nothing.
    if (view.unlocked || !view.requestUnlock()) return;
    if (pref_) pref_->authorizationViewDidAuthorize();
}

void HeadlessPane::lock(HeadlessAuthorizationView& view)
{
    // The controller is told only when the view actually goes from unlocked to locked.
    if (!view.unlocked) return;
    view.unlocked = false;
    if (pref_) pref_->authorizationViewDidDeauthorize();
}

} // namespace tunnelpane
