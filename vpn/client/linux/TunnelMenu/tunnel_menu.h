// The status-menu program's controller: the picture of the connection's state in the panel, a
// menu with the status line, the user's connections and Disconnect, the password sheet for
// connections without a saved password, and the certificate questions of the connections it
// owns. It holds all decisions; the front end supplies the roles and calls it.
#pragma once

#include "client/linux/TunnelMenu/menu_roles.h"
#include "client/linux/TunnelPaneCore/vpn_client_control.h"

#include <cstdint>
#include <memory>
#include <string>

class Certificate;
class CertificateQuestion;
class UserConnection;
class Utils;
class VpnCfg_Wrapper;
namespace tunnelpane {
class AdminAuthorization;
class AdminRunner;
class MainThreadQueue;
class ProgramLauncher;
class TrustPanel;
} // namespace tunnelpane

namespace tunnelmenu {

constexpr const char* kPaneProgram = "TunnelPane";
constexpr const char* kToolTip = "Zanto Tarvel VPN Client";
constexpr const char* kCfgChangedSignal = "TunnelPanePrefCfgChanged";

// Tags of the fixed and dynamic items.
constexpr int kStatusLineTag = -1;
constexpr int kDisconnectTag = -2;
// Where the connection items start; the status line is at 0.
constexpr int kFirstConnectionPosition = 2;

// Everything the controller works through; not owned.
struct TunnelMenuRoles {
    Menu& statusMenu;
    StatusItem& statusItem;
    PasswordSheet& passwordSheet;
    Application& application;
    tunnelpane::ProgramLauncher& launcher;
    SignalPoster& signalPoster;
    tunnelpane::MainThreadQueue& queue;
    tunnelpane::TrustPanel& trustPanel;
    tunnelpane::AdminAuthorization& authorizationView;
    tunnelpane::AdminRunner& runner;
};

// The menu as the program starts it: the status line, a separator, the place of the
// connections up to the next separator, then opening the preferences and quitting.
void buildInitialMenu(Menu& menu);

class TunnelMenu : public VpnStatusOwner, public MenuDelegate, public SheetDelegate {
public:
    explicit TunnelMenu(const TunnelMenuRoles& roles, uint16_t servicePort = VpnClientControl::kServicePort);
    ~TunnelMenu() override;
    TunnelMenu(const TunnelMenu&) = delete;
    TunnelMenu& operator=(const TunnelMenu&) = delete;

    // Sets up the status item and the menu, connects to the service and follows its status.
    void awakeFromNib();
    // On "TunnelMenuShutdown": ends the program.
    void shutdown();
    void menuStatus();
    void menuOpen();
    void menuQuit();
    void authorizationViewDidAuthorize();
    void authorizationViewDidDeauthorize();

    // Rebuilds the dynamic items each time the menu opens.
    void menuNeedsUpdate(Menu& menu) override;
    // Runs the chosen item's action.
    void menuItemChosen(const MenuItem& item) override;
    void menuVPNConnection(const MenuItem& item);
    void menuDisconnect(const MenuItem& item);
    void didEndSheet(PasswordSheet* sheet, int returnCode, int contextInfo) override;
    // Adds the connection's item at position + 2; its tag is the position.
    void addSessionToMenu(const UserConnection& userConnection, int position);

    // From the service (a status) or from the menu code (null: the current status is fetched).
    void processVpnStatus(std::unique_ptr<VpnStatus> status) override;

    // The connection last started from the menu.
    int32_t getCurrentSession() const { return currentSession; }

private:
    // The connection the password sheet asks for, as it was when the sheet opened.
    struct SheetConnection {
        int index = -1;
        std::string description;
        std::string server;
        std::string username;
    };

    void followStatus(const VpnStatus& status);
    void showMenuStatus(const VpnStatus& status);
    void traceStatus(const VpnStatus& status);
    std::unique_ptr<UserConnection> connectionOf(const VpnStatus& status);
    // Index of the sheet's connection in the re-read store, -1 when it is gone.
    int findSheetConnection();
    void insertNotConfigured();

    TunnelMenuRoles roles;
    uint16_t servicePort;

    std::string statusDisconnectedImage;
    std::string statusConnectedImage;
    std::string statusConnectingImage;

    std::unique_ptr<Certificate> cert;
    std::unique_ptr<Utils> utils;
    std::unique_ptr<VpnCfg_Wrapper> vpnCfg;
    std::unique_ptr<VpnClientControl_Wrapper> vpnClientControl;
    std::unique_ptr<CertificateQuestion> question;
    int32_t currentSession = 0;
    SheetConnection sheetConnection;
};

} // namespace tunnelmenu
