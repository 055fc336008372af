// The preference pane's controller: one connection at a time in a small editor, stored in
// user.cfg as it is edited; connects and disconnects through the service, follows the status it
// sends, answers certificate questions, hands the persistent connection to tunnelctl, and keeps
// TunnelWatch (always) and TunnelMenu (on request) registered as login items and running.
// Its host calls initWithBundle, mainViewDidLoad, willSelect and didSelect when the window opens
// and shouldUnselect, didUnselect and the destructor when it closes; all on the main thread.
#pragma once

#include "client/linux/TunnelPaneCore/program_launcher.h"
#include "client/linux/TunnelPaneCore/vpn_client_control.h"

#include <cstdint>
#include <memory>
#include <string>

class Certificate;
class CertificateQuestion;
class Config;
class UserConnection;
class Utils;
class VpnCfg_Wrapper;

namespace tunnelpane {
class AdminAuthorization;
class AdminRunner;
class AlertSheet;
class BusNames;
class Button;
class CheckBox;
class ComboBox;
class Control;
class ImageView;
class MainThreadQueue;
class ProgressIndicator;
class SessionSignals;
class Sheet;
class TextField;
class TrustPanel;

// The window's controls, as the controller knows them.
struct PaneOutlets {
    ComboBox* _connection = nullptr;
    TextField* _server = nullptr;
    TextField* _username = nullptr;
    TextField* _password = nullptr;
    CheckBox* _chck_save_password = nullptr;
    CheckBox* _chck_persistent = nullptr;
    CheckBox* _chck_show_vpn_status = nullptr;
    Button* _btn_connect = nullptr;
    Button* _btn_remove = nullptr;
    Button* _btn_about = nullptr;
    TextField* _txt_status = nullptr;
    TextField* _txt_status_min = nullptr;
    ImageView* _img_status = nullptr;
    ProgressIndicator* _progressIndicator = nullptr;
    Sheet* _mySheet = nullptr; // the configuration could not be stored
    Sheet* _sheetAbout = nullptr;
    AlertSheet* _alertSheet = nullptr; // the removal question, notices
};

// What the controller uses besides its controls.
struct PaneServices {
    MainThreadQueue* queue = nullptr;
    TrustPanel* trustPanel = nullptr;
    AdminAuthorization* _authorizationView = nullptr; // the lock
    AdminRunner* runner = nullptr;                    // runs tunnelctl
    BusNames* busNames = nullptr;
    ProgramLauncher* launcher = nullptr;
    SessionSignals* sessionSignals = nullptr;
    uint16_t servicePort = VpnClientControl::kServicePort;
    std::string programDirectory = kProgramDirectory; // where the launcher finds TunnelWatch and TunnelMenu
};

} // namespace tunnelpane

class TunnelPanePref : public VpnStatusOwner {
public:
    static constexpr int kConnectTag = -1;
    static constexpr int kDisconnectTag = -2;

    TunnelPanePref(const tunnelpane::PaneOutlets& outlets, const tunnelpane::PaneServices& services);
    // dealloc: releases the owned objects; the service connection goes first.
    ~TunnelPanePref() override;
    TunnelPanePref(const TunnelPanePref&) = delete;
    TunnelPanePref& operator=(const TunnelPanePref&) = delete;

    // Life cycle.
    void initWithBundle();
    void mainViewDidLoad();
    void willSelect();
    void didSelect();
    bool shouldUnselect();
    void didUnselect();

    // Actions.
    void btn_connect();
    void chck_save_password();
    void chck_persistent();
    void chck_show_vpn_status();
    void btn_about();
    void closeAbout();
    void select_session();
    void remove_session();
    void removeSessionConfirm(int returnCode);
    void didEndSheet(int returnCode);

    // Delegate and notification methods.
    void controlTextDidChange(const tunnelpane::Control& control);
    void cfgChanged();
    void authorizationViewDidAuthorize();
    void authorizationViewDidDeauthorize();
    void processVpnStatus(std::unique_ptr<VpnStatus> status) override;

    // Helpers.
    bool commitSelection(bool newConnection);
    void initSessionsInCombo();
    int32_t addSessionToCombo(const UserConnection& userConnection);
    void selectSessionInCombo();
    void fillCurrentSessionParams();
    std::unique_ptr<UserConnection> userConnectionFromForm() const;
    std::string getUniqueConnName(const std::string& base);

    // State, for the front end and tests.
    int32_t currentSessionIndex() const { return currentSession; }
    bool isNewSession() const { return newSession; }
    std::string agentPath() const;
    std::string statusMenuPath() const;

private:
    void follow(const VpnStatus& status);
    void showActiveConnection(const VpnStatus& status);
    void showEditableConnection();
    void showStatus(const VpnStatus& status);
    void showStartThatFailed();
    void checkAgent(const char* caller);
    // The lock opened or closed: while a connection runs, a persistent one's button follows the
    // lock, and true says the connection's checkboxes stay as they are.
    bool followLockWhileActive(bool unlocked);
    std::unique_ptr<UserConnection> connectionOf(const VpnStatus& status);
    bool isAuthorized();

    tunnelpane::PaneOutlets ui;
    tunnelpane::PaneServices services;

    std::unique_ptr<Certificate> cert;
    std::unique_ptr<Utils> utils;
    std::unique_ptr<Config> config;
    std::unique_ptr<VpnCfg_Wrapper> vpnCfg;
    std::unique_ptr<VpnClientControl_Wrapper> vpnClientControl;
    std::unique_ptr<CertificateQuestion> question;

    int32_t currentSession = 0;
    bool newSession = false;
    bool isComboInited = false;
};
