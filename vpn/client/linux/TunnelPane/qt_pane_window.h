// The TunnelPane window: the editor, the status display, the check boxes, the lock and the
// sheets, as Qt widgets behind the pane's roles. It hands every user action to the controller
// (textEdited and activated only, so programmatic changes never look like typing) and asks it
// before it closes.
#pragma once

#include "client/linux/TunnelPane/qt_pane_controls.h"
#include "client/linux/TunnelPane/tunnel_pane_pref.h"
#include "client/linux/TunnelPaneCore/admin_authorization.h"

#include <QWidget>

#include <memory>

class QToolButton;

namespace tunnelpane {
class UrlOpener;
}

namespace tunnelpane::qt {

// The lock: administrator rights as the inner authorisation (polkit) grants them, unless the
// user closed the lock again.
class LockView : public AdminAuthorization {
public:
    LockView(AdminAuthorization& inner, QToolButton* button);
    bool isUnlocked() override;
    bool requestUnlock() override;
    // The user clicked the lock: opens it (asking) or closes it; true when it changed.
    bool toggle();
    // Shows the state on the button.
    void refresh();

private:
    AdminAuthorization& inner_;
    QToolButton* button_;
    bool closed_ = false;
};

class PaneWindow : public QWidget {
    Q_OBJECT
public:
    // authorization decides the lock; urlOpener opens About's link.
    PaneWindow(AdminAuthorization& authorization, UrlOpener& urlOpener, QWidget* parent = nullptr);
    ~PaneWindow() override;

    PaneOutlets outlets();
    AdminAuthorization& lockView() { return *lock_; }
    // Connects the widgets' user signals to the controller's actions.
    void attach(TunnelPanePref& pref);

    // For tests: the widgets by role.
    QComboBox* connectionBox() const { return connection_; }
    QLineEdit* serverEdit() const { return server_; }
    QLineEdit* usernameEdit() const { return username_; }
    QLineEdit* passwordEdit() const { return password_; }
    QCheckBox* savePasswordBox() const { return savePassword_; }
    QCheckBox* persistentBox() const { return persistent_; }
    QCheckBox* showStatusBox() const { return showStatus_; }
    QPushButton* connectButton() const { return connect_; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* aboutButton() const { return about_; }
    QToolButton* lockButton() const { return lockButton_; }
    QLabel* statusLine() const { return statusLine_; }
    QLabel* statusDetail() const { return statusDetail_; }
    QLabel* statusPicture() const { return picture_; }
    QDialog* storeFailedSheet() const { return storeFailed_; }
    QDialog* aboutSheet() const { return aboutDialog_; }
    QMessageBox* removeQuestion() const { return alertSheet_->box(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildStoreFailedSheet();
    void buildAboutSheet(UrlOpener& urlOpener);

    TunnelPanePref* pref_ = nullptr;

    QComboBox* connection_;
    QLineEdit* server_;
    QLineEdit* username_;
    QLineEdit* password_;
    QCheckBox* savePassword_;
    QCheckBox* persistent_;
    QCheckBox* showStatus_;
    QPushButton* connect_;
    QPushButton* remove_;
    QPushButton* about_;
    QToolButton* lockButton_;
    QLabel* statusLine_;
    QLabel* statusDetail_;
    QLabel* picture_;
    QProgressBar* progress_;
    QDialog* storeFailed_ = nullptr;
    QDialog* aboutDialog_ = nullptr;

    std::unique_ptr<EditableComboBox> connectionRole_;
    std::unique_ptr<LineEditField> serverRole_, usernameRole_, passwordRole_;
    std::unique_ptr<CheckBoxControl> savePasswordRole_, persistentRole_, showStatusRole_;
    std::unique_ptr<PushButton> connectRole_, removeRole_, aboutRole_;
    std::unique_ptr<LabelField> statusLineRole_, statusDetailRole_;
    std::unique_ptr<PictureView> pictureRole_;
    std::unique_ptr<BusyIndicator> progressRole_;
    std::unique_ptr<DialogSheet> storeFailedRole_, aboutSheetRole_;
    std::unique_ptr<MessageAlertSheet> alertSheet_;
    std::unique_ptr<LockView> lock_;
};

// What the host does when the window opens: the controller is set up, the window shown, the
// pane selected.
void openPane(PaneWindow& window, TunnelPanePref& pref);

} // namespace tunnelpane::qt
