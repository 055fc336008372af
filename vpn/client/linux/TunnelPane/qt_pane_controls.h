// The pane's roles over Qt widgets. They only show what the controller sets and report the
// user's actions through the callbacks the window connects; they decide nothing.
#pragma once

#include "client/linux/TunnelPane/pane_roles.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <functional>

namespace tunnelpane::qt {

// A QLineEdit (a field) or a QLabel (a status line).
class LineEditField : public TextField {
public:
    explicit LineEditField(QLineEdit* edit) : edit_(edit) {}
    void setEnabled(bool enabled) override { edit_->setEnabled(enabled); }
    bool isEnabled() const override { return edit_->isEnabled(); }
    std::string stringValue() const override { return edit_->text().toStdString(); }
    void setStringValue(const std::string& text) override { edit_->setText(QString::fromStdString(text)); }

private:
    QLineEdit* edit_;
};

class LabelField : public TextField {
public:
    explicit LabelField(QLabel* label) : label_(label) {}
    void setEnabled(bool enabled) override { label_->setEnabled(enabled); }
    bool isEnabled() const override { return label_->isEnabled(); }
    std::string stringValue() const override { return label_->text().toStdString(); }
    void setStringValue(const std::string& text) override { label_->setText(QString::fromStdString(text)); }

private:
    QLabel* label_;
};

// An editable QComboBox. Typed text is no pick from the list: the selection is dropped then.
class EditableComboBox : public ComboBox {
public:
    explicit EditableComboBox(QComboBox* combo) : combo_(combo) {}
    void setEnabled(bool enabled) override { combo_->setEnabled(enabled); }
    bool isEnabled() const override { return combo_->isEnabled(); }
    std::string stringValue() const override { return combo_->currentText().toStdString(); }
    void setStringValue(const std::string& text) override;
    void addItemWithObjectValue(const std::string& text) override;
    void removeItemAtIndex(int index) override;
    void removeAllItems() override;
    int numberOfItems() const override { return combo_->count(); }
    int indexOfSelectedItem() const override { return selected_; }
    void selectItemAtIndex(int index) override;

    // From the widget's signals: the user picked an item, or typed.
    void userActivated(int index);
    void userEdited() { selected_ = -1; }

private:
    QComboBox* combo_;
    int selected_ = -1;
};

class PushButton : public Button {
public:
    explicit PushButton(QPushButton* button) : button_(button) {}
    void setEnabled(bool enabled) override { button_->setEnabled(enabled); }
    bool isEnabled() const override { return button_->isEnabled(); }
    void setTitle(const std::string& title) override { button_->setText(QString::fromStdString(title)); }
    std::string title() const override { return button_->text().toStdString(); }
    void setTag(int tag) override { tag_ = tag; }
    int tag() const override { return tag_; }

private:
    QPushButton* button_;
    int tag_ = 0;
};

class CheckBoxControl : public CheckBox {
public:
    explicit CheckBoxControl(QCheckBox* box) : box_(box) {}
    void setEnabled(bool enabled) override { box_->setEnabled(enabled); }
    bool isEnabled() const override { return box_->isEnabled(); }
    void setState(bool on) override { box_->setChecked(on); }
    bool state() const override { return box_->isChecked(); }

private:
    QCheckBox* box_;
};

// A QLabel showing one of the shared status pictures; its property "picture" names it.
class PictureView : public ImageView {
public:
    explicit PictureView(QLabel* label) : label_(label) {}
    void setImage(const std::string& name) override;

private:
    QLabel* label_;
};

// A busy bar: moving while running, hidden while stopped.
class BusyIndicator : public ProgressIndicator {
public:
    explicit BusyIndicator(QProgressBar* bar);
    void startAnimation() override { bar_->setVisible(true); }
    void stopAnimation() override { bar_->setVisible(false); }

private:
    QProgressBar* bar_;
};

// A window-modal dialog: its finished code goes to the didEnd of the sheet being shown.
class DialogSheet : public Sheet {
public:
    explicit DialogSheet(QDialog* dialog);
    void beginSheet(DidEnd didEnd) override;
    void orderOut() override;

private:
    QDialog* dialog_;
    DidEnd didEnd_;
};

// A window-modal two-button question: the first button ends it with 1000, the second with 1001;
// and window-modal notices with an OK button.
class MessageAlertSheet : public AlertSheet {
public:
    explicit MessageAlertSheet(QWidget* window) : window_(window) {}
    void beginAlert(const std::string& message, const std::string& firstButton,
                    const std::string& secondButton, Sheet::DidEnd didEnd) override;
    void showMessage(const std::string& message) override;
    // The question being shown, or null.
    QMessageBox* box() const { return box_; }
    // The notice being shown, or null.
    QMessageBox* notice() const { return notice_; }

private:
    QMessageBox* makeBox(const std::string& message, QMessageBox::Icon icon);

    QWidget* window_;
    QMessageBox* box_ = nullptr;
    QMessageBox* notice_ = nullptr;
};

} // namespace tunnelpane::qt
