/*
 * Implements the Qt widget side of the pane's roles: an editable combo box that tracks its own
 * selected index, a picture label, an indeterminate busy bar, and dialog and message-box sheets.
 * The combo box's selected_ is set only by selectItemAtIndex or a user pick. It is reset to -1
 * when the shown text stops matching, when the selected item is removed, or when the list is
 * cleared. Every list change puts the previous edit text back. Sheets report their end to the
 * caller's didEnd through Qt's finished signal.
 */
#include "client/linux/TunnelPane/qt_pane_controls.h"

#include "client/linux/TunnelPaneCore/ui_text.h"
#include "client/linux/TunnelQt/pictures.h"
#include "client/linux/TunnelQt/window_titles.h"

namespace tunnelpane::qt {

void EditableComboBox::setStringValue(const std::string& text)
{
    const QString value = QString::fromStdString(text);
    // Setting text that differs from the selected item drops the selection. With item 2 "Office"
    // selected, setting "Lab" makes indexOfSelectedItem return -1, while setting "Office" keeps 2.
    if (selected_ >= 0 && combo_->itemText(selected_) != value) selected_ = -1;
    combo_->setEditText(value);
}

void EditableComboBox::addItemWithObjectValue(const std::string& text)
{
    // Adding must not change the text shown.
    const QString shown = combo_->currentText();
    combo_->addItem(QString::fromStdString(text));
    // This is needed because adding the first item to an empty QComboBox makes it current and
    // copies its text into the edit field.
    combo_->setEditText(shown);
}

void EditableComboBox::removeItemAtIndex(int index)
{
    // Out-of-range indexes are ignored, and on an empty list that means every index.
    if (index < 0 || index >= combo_->count()) return;
    const QString shown = combo_->currentText();
    combo_->removeItem(index);
    combo_->setEditText(shown);
    // This keeps selected_ naming the same item. With selected_ 3 and index 1 removed it becomes
    // 2; removing the selected item itself drops the selection.
    if (selected_ == index)
        selected_ = -1;
    else if (selected_ > index)
        --selected_;
}

void EditableComboBox::removeAllItems()
{
    const QString shown = combo_->currentText();
    combo_->clear();
    // clear() also empties the edit text, so the typed text is put back while the selection is
    // dropped.
    combo_->setEditText(shown);
    selected_ = -1;
}

void EditableComboBox::selectItemAtIndex(int index)
{
    if (index < 0 || index >= combo_->count()) return;
    selected_ = index;
    combo_->setCurrentIndex(index);
    // Unlike a user pick, this also copies the item's text into the edit field, so stringValue
    // matches the selection.
    combo_->setEditText(combo_->itemText(index));
}

void EditableComboBox::userActivated(int index)
{
    // This comes from the widget's activated signal, so only user picks land here; Qt supplies the
    // index and it is not range-checked.
    selected_ = index;
}

void PictureView::setImage(const std::string& name)
{
    const QString picture = QString::fromStdString(name);
    // The name is kept as the "picture" property so it can be read back. The pixmap is made for
    // the label's device pixel ratio.
    label_->setProperty("picture", picture);
    label_->setPixmap(tunnelqt::picture(picture, label_->devicePixelRatioF()));
}

BusyIndicator::BusyIndicator(QProgressBar* bar) : bar_(bar)
{
    // A 0..0 range makes QProgressBar show an indeterminate busy animation; the bar stays hidden
    // until startAnimation.
    bar_->setRange(0, 0);
    bar_->setTextVisible(false);
    bar_->setVisible(false);
}

DialogSheet::DialogSheet(QDialog* dialog) : dialog_(dialog)
{
    dialog_->setWindowModality(Qt::WindowModal);
    // The callback is moved out and cleared before it runs, so it fires at most once. A didEnd
    // that begins another sheet can then install its own callback without it being wiped.
    QObject::connect(dialog_, &QDialog::finished, dialog_, [this](int code) {
        DidEnd didEnd = std::move(didEnd_);
        didEnd_ = nullptr;
        if (didEnd) didEnd(code);
    });
}

void DialogSheet::beginSheet(DidEnd didEnd)
{
    didEnd_ = std::move(didEnd);
    dialog_->open();
}

void DialogSheet::orderOut()
{
    if (!dialog_->isVisible()) return;
    didEnd_ = nullptr; // hidden by the controller: no end to report
    dialog_->hide();
}

void MessageAlertSheet::beginAlert(const std::string& message, const std::string& firstButton,
                                   const std::string& secondButton, Sheet::DidEnd didEnd)
{
    QMessageBox* box = makeBox(message, QMessageBox::Question);
    QPushButton* first = box->addButton(QString::fromStdString(firstButton), QMessageBox::YesRole);
    box->addButton(QString::fromStdString(secondButton), QMessageBox::NoRole);
    box->setDefaultButton(first);
    box_ = box;
    // The box deletes itself on close (WA_DeleteOnClose), so box_ is cleared only if a later alert
    // has not already replaced it. The first button yields kAlertFirstButton; any other end,
    // including a close without a click, yields kAlertSecondButton.
    QObject::connect(box, &QMessageBox::finished, box, [this, box, first, didEnd = std::move(didEnd)](int) {
        if (box_ == box) box_ = nullptr;
        const int code = box->clickedButton() == first ? kAlertFirstButton : kAlertSecondButton;
        if (didEnd) didEnd(code);
    });
    box->open();
}

void MessageAlertSheet::showMessage(const std::string& message)
{
    QMessageBox* box = makeBox(message, QMessageBox::Warning);
    box->addButton(QString::fromUtf8(uiText("OK")), QMessageBox::AcceptRole);
    notice_ = box;
    QObject::connect(box, &QMessageBox::finished, box, [this, box](int) {
        // notice_ is cleared only if it still names this box, since a later notice may have
        // replaced it before this one closed.
        if (notice_ == box) notice_ = nullptr;
    });
    box->open();
}

QMessageBox* MessageAlertSheet::makeBox(const std::string& message, QMessageBox::Icon icon)
{
    // The box is parented to the pane window and made window-modal so it stays over that window.
    // WA_DeleteOnClose frees it after it closes, which is why callers clear their pointers on
    // finished.
    auto* box = new QMessageBox(window_);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setWindowTitle(tunnelqt::windowTitle());
    box->setIcon(icon);
    box->setText(QString::fromStdString(message));
    return box;
}

} // namespace tunnelpane::qt
