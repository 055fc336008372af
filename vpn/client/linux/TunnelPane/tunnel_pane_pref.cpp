/*
 * Drives the VPN preference pane: it keeps a form (connection name, server, username, password and
 * two checkboxes) in step with the stored user connections in vpnCfg and with status from the VPN
 * service. initWithBundle must run before the other methods, since it builds the helpers they all
 * use; willSelect and didSelect then set up directories, settings and the remembered connection.
 * Button and checkbox actions write the form back through commitSelection. Each status goes
 * through processVpnStatus to the certificate question and then to follow, which shows the
 * connection read-only while it is active and editable otherwise. The shared state is
 * currentSession (the index being edited), newSession (the form describes a connection not yet
 * stored) and isComboInited (the combo list has been filled).
 */
#include "client/linux/TunnelPane/tunnel_pane_pref.h"

#include "client/linux/TunnelPane/pane_roles.h"
#include "client/linux/TunnelPaneCore/admin_authorization.h"
#include "client/linux/TunnelPaneCore/bus_names.h"
#include "client/linux/TunnelPaneCore/certificate.h"
#include "client/linux/TunnelPaneCore/certificate_question.h"
#include "client/linux/TunnelPaneCore/config.h"
#include "client/linux/TunnelPaneCore/error_texts.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/tunnel_watch.h"
#include "client/linux/TunnelPaneCore/ui_text.h"
#include "client/linux/TunnelPaneCore/utils.h"
#include "client/linux/TunnelPaneCore/vpn_cfg.h"
#include "tunnelctl/persistent_record.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using tunnelpane::trace;
using tunnelpane::uiText;

namespace {

// Engine status values compared with VpnStatus::engineStatus; showStatus treats 0 as disconnected
// and every value from kError up as an error.
constexpr uint32_t kConnecting = 1;
constexpr uint32_t kCheckingCertificate = 2;
constexpr uint32_t kConnected = 3;
constexpr uint32_t kDisconnecting = 4;
constexpr uint32_t kError = 5;
constexpr uint32_t kErrorReconnect = 6;
constexpr uint32_t kRpcError = 7;
// Port shown without a suffix; showActiveConnection appends any other port to the server text.
constexpr uint16_t kDefaultPort = 4090;

// Program names: joined to programDirectory for the login-item path, and passed bare to the
// launcher.
constexpr const char* kAgentProgram = "TunnelWatch";
constexpr const char* kStatusMenuProgram = "TunnelMenu";
// Notification name posted through sessionSignals when the status checkbox is turned off.
constexpr const char* kMenuShutdown = "TunnelMenuShutdown";

const char* yesNo(bool flag)
{
    return flag ? "YES" : "NO";
}

const char* checked(bool flag)
{
    return flag ? "Checked" : "Unchecked";
}

// Statuses in which a connection is active: the editor shows it read-only.
bool isActive(uint32_t engineStatus)
{
    switch (engineStatus) {
    case kConnecting:
    case kCheckingCertificate:
    case kConnected:
    case kDisconnecting:
    case kErrorReconnect:
        return true;
    default:
        return false;
    }
}

// A directory made for the user's configuration: mkdir, then chmod 0700 when it was made.
void makePrivateDirectory(const std::string& path)
{
    // chmod follows mkdir so the mode is 0700 whatever the process umask is; a directory that
    // already exists makes mkdir fail and keeps its mode.
    if (::mkdir(path.c_str(), 0700) == 0) ::chmod(path.c_str(), 0700);
}

} // namespace

TunnelPanePref::TunnelPanePref(const tunnelpane::PaneOutlets& outlets,
                               const tunnelpane::PaneServices& services_)
    : ui(outlets), services(services_)
{
}

TunnelPanePref::~TunnelPanePref()
{
    trace("TunnelPanePref(): dealloc()");
    // The certificate question holds references to the control, configuration, certificate and
    // utils objects, so it is released before any of them.
    question.reset();
    // The service connection goes first: no queued status reaches a half-released pane.
    vpnClientControl.reset();
    vpnCfg.reset();
    config.reset();
    utils.reset();
    cert.reset();
}

std::string TunnelPanePref::agentPath() const
{
    return services.programDirectory + "/" + kAgentProgram;
}

std::string TunnelPanePref::statusMenuPath() const
{
    return services.programDirectory + "/" + kStatusMenuProgram;
}

// ---- Life cycle ----

void TunnelPanePref::initWithBundle()
{
    trace("TunnelPanePref(): initWithBundle()");
    cert = std::make_unique<Certificate>(*services.trustPanel);
    utils = std::make_unique<Utils>();
    config = std::make_unique<Config>();
    vpnCfg = std::make_unique<VpnCfg_Wrapper>();
    // A failed read is only traced, and initialization goes on.
    if (!vpnCfg->readAllUserConnection())
        trace(
            "TunnelPanePref(): initWithBundle(): readAllUserConnection(): Couldn't read user configuration.");
    vpnClientControl = std::make_unique<VpnClientControl_Wrapper>(this, services.queue, services.servicePort);
    // Built last because it takes references to every helper above; its lambda lets it ask the
    // pane, through connectionOf, which typed or stored connection a status belongs to.
    question = std::make_unique<CertificateQuestion>(
        *vpnClientControl, *vpnCfg, *cert, *utils, *services._authorizationView, *services.runner,
        [this](const VpnStatus& status) { return connectionOf(status); });
}

void TunnelPanePref::mainViewDidLoad()
{
    trace("TunnelPanePref(): mainViewDidLoad()");
    // The tag picks the action in btn_connect; it starts as connect until showStatus sets it from
    // a status.
    ui._btn_connect->setTag(kConnectTag);
    currentSession = 0;
    // newSession and isComboInited start false; didSelect or a later status decides whether the
    // form is new.
    newSession = false;
    isComboInited = false;
    checkAgent("mainViewDidLoad");
}

void TunnelPanePref::willSelect()
{
    trace("TunnelPanePref(): willSelect()");
    // With HOME unset or empty, directory creation is skipped and the rest still runs.
    const char* home = std::getenv("HOME");
    if (home && *home) {
        const std::string base = std::string(home) + "/.zanto";
        struct stat info {};
        // Both levels are created only when ~/.zanto/vpnclient is missing or is not a directory;
        // mkdir on an existing ~/.zanto fails without effect.
        if (::stat((base + "/vpnclient").c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            trace("TunnelPanePref(): mainViewDidLoad(): Creating configuration directories under current "
                  "user.");
            makePrivateDirectory(base);
            makePrivateDirectory(base + "/vpnclient");
        }
    }
    // The checkbox is restored from config and its action is then run, so the status menu's login
    // item and process match the saved setting on every selection.
    ui._chck_show_vpn_status->setState(config->getShowVpnStatus());
    chck_show_vpn_status();
    // The pane is drawn from the service's current status instead of waiting for the next one.
    processVpnStatus(vpnClientControl->getVpnStatus());
}

void TunnelPanePref::didSelect()
{
    trace("TunnelPanePref(): didSelect()");
    const int32_t last = config->getLastSelectedItemIndex();
    // -1 means no index was remembered (removing the last connection also saves -1); the first
    // connection is used then.
    currentSession = last == -1 ? 0 : last;

    bool needsAdministrator = false;
    if (vpnCfg->count() > 0) {
        if (std::unique_ptr<UserConnection> connection = vpnCfg->getUserConnectionAtIndex(currentSession))
            needsAdministrator = connection->persistent;
        else
            trace("TunnelPanePref(): didSelect(): getUserConnectionAtIndex(): Couldn't read user "
                  "configuration.");
    }
    // A persistent connection on the service side also needs the administrator lock, whatever the
    // remembered connection says.
    const std::unique_ptr<VpnStatus> status = vpnClientControl->getVpnStatus();
    if (status->persistent) needsAdministrator = true;
    // While a connection is active the form shows it read-only, so the list is not touched here.
    if (!isActive(status->engineStatus)) {
        initSessionsInCombo();
        // The list may have been filled before the remembered index was known: show the
        // connection that edits will go to.
        if (isComboInited) selectSessionInCombo();
    }
    // When the pane is locked, an unlock is requested at once; a successful unlock runs the same
    // handling as the authorization view's own callback.
    if (needsAdministrator && !isAuthorized() && services._authorizationView->requestUnlock())
        authorizationViewDidAuthorize();
}

bool TunnelPanePref::shouldUnselect()
{
    trace("TunnelPanePref(): shouldUnselect()");
    return true;
}

void TunnelPanePref::didUnselect()
{
    // The form is cleared on leaving, so a typed password does not stay in the fields.
    ui._connection->setStringValue("");
    ui._server->setStringValue("");
    ui._password->setStringValue("");
    trace("TunnelPanePref(): didUnselect()");
}

void TunnelPanePref::checkAgent(const char* caller)
{
    const std::string agent = agentPath();
    // -1 means the agent is not among the auto-launched applications.
    if (utils->isAutoLaunchedApplication(agent) == -1) {
        trace("TunnelPanePref(): %s(): VPN agent is not in Login Items. Adding...", caller);
        utils->addToAutoLaunchedApplications(agent, false);
    }
    // Whether the agent is running is judged by its name on the bus; the launcher starts it by
    // program name, not by path.
    if (!utils->isRunning(*services.busNames, tunnelpane::kAgentBusName)) {
        trace("TunnelPanePref(): %s(): VPN agent is not running. Starting...", caller);
        services.launcher->launch(kAgentProgram);
    }
}

// ---- Actions ----

void TunnelPanePref::btn_connect()
{
    trace("TunnelPanePref(): btn_connect(): title=%s", ui._btn_connect->title().c_str());
    // The tag is set by showStatus: connect when no connection is active, disconnect otherwise.
    if (ui._btn_connect->tag() == kConnectTag) {
        // An unnamed connection is named after the server text, made unique; for example, a taken
        // "office" becomes "office #2".
        if (ui._connection->stringValue().empty())
            ui._connection->setStringValue(getUniqueConnName(ui._server->stringValue()));
        // Saves edits to the current stored connection first; for a connection still being typed
        // (newSession) this does nothing, and follow stores the form only once it is connected.
        commitSelection(false);
        uint32_t vpnId = 0;
        const int32_t result =
            vpnClientControl->connect(&vpnId, ui._server->stringValue(), ui._username->stringValue(),
                                      ui._password->stringValue(), ui._chck_persistent->state() ? 1 : 0);
        // vpnId is only traced; later statuses carry the id that disconnect uses.
        trace("TunnelPanePref(): btn_connect(): connect(): vpnId=%d", static_cast<int>(vpnId));
        if (result != 0) showStartThatFailed();
        return;
    }
    const std::unique_ptr<VpnStatus> status = vpnClientControl->getVpnStatus();
    // A persistent connection is not ended with disconnect; its stored record is replaced instead.
    if (status->persistent) {
        // An all-zero record turns the persistent connection off; the service then reloads.
        persistentConnectionParameters record;
        tunnelctl::buildClearingRecord(record);
        // reloadConfig runs only when saving through the runner succeeded.
        if (vpnCfg->savePersistentConnection(*services.runner, &record, sizeof record))
            vpnClientControl->reloadConfig();
        return;
    }
    trace("TunnelPanePref(): btn_connect(): disconnect(): vpnId=%d", static_cast<int>(status->vpnId));
    // The id comes from the latest status, that is, whichever connection the service reports.
    vpnClientControl->disconnect(status->vpnId, 0);
}

// A start that never reached the service (it is not running) brings no status, so the press
// would change nothing on screen: the status is shown afresh and its text comes up over the
// window, where the user just pressed. A service that refused the start reports by status.
void TunnelPanePref::showStartThatFailed()
{
    std::unique_ptr<VpnStatus> status = vpnClientControl->getVpnStatus();
    // A status other than kRpcError, or no status at all, means the service took the request, so
    // nothing is shown here.
    if (!status || status->engineStatus != kRpcError) return;
    // The text is taken before the status is moved into processVpnStatus, which leaves status
    // empty.
    const std::string reason = tunnelpane::vpnGetErrorDesc(status->engineStatus, status->errorCode);
    processVpnStatus(std::move(status));
    ui._alertSheet->showMessage(reason);
}

void TunnelPanePref::chck_save_password()
{
    const bool on = ui._chck_save_password->state();
    trace("TunnelPanePref(): chck_save_password(): %s", checked(on));
    commitSelection(false);
    // A persistent connection needs a saved password and the administrator lock; the checkbox is
    // offered only when both hold.
    if (on) {
        ui._chck_persistent->setEnabled(isAuthorized());
        return;
    }
    // Turning saving off clears persistent through its own action, which commits the form a second
    // time, and then locks the checkbox.
    ui._chck_persistent->setState(false);
    chck_persistent();
    ui._chck_persistent->setEnabled(false);
}

void TunnelPanePref::chck_persistent()
{
    trace("TunnelPanePref(): chck_persistent(): %s", checked(ui._chck_persistent->state()));
    commitSelection(false);
}

void TunnelPanePref::chck_show_vpn_status()
{
    const bool on = ui._chck_show_vpn_status->state();
    trace("TunnelPanePref(): chck_show_vpn_status(): %s", checked(on));
    const std::string menu = statusMenuPath();
    // The setting is saved before the menu is started or stopped, so the next willSelect restores
    // the same state.
    config->setShowVpnStatus(on);
    config->save();
    if (on) {
        if (utils->isAutoLaunchedApplication(menu) == -1) utils->addToAutoLaunchedApplications(menu, false);
        services.launcher->launch(kStatusMenuProgram);
        return;
    }
    utils->removeFromAutoLaunchedApplications(menu);
    services.sessionSignals->postNotification(kMenuShutdown);
}

void TunnelPanePref::btn_about()
{
    trace("TunnelPanePref(): btn_about(): title=%s", ui._btn_about->title().c_str());
    // The sheet's return code is ignored; any close of the sheet just orders it out.
    ui._sheetAbout->beginSheet([this](int) { closeAbout(); });
}

void TunnelPanePref::closeAbout()
{
    ui._sheetAbout->orderOut();
}

void TunnelPanePref::select_session()
{
    trace("TunnelPanePref(): select_session()");
    const int selected = ui._connection->indexOfSelectedItem();
    // A negative index means no list item is selected; remove stays disabled and the form is left
    // as it is.
    ui._btn_remove->setEnabled(selected >= 0);
    if (selected < 0) return;
    currentSession = selected;
    // The choice is remembered at once, so didSelect reopens this connection.
    config->setLastSelectedItemIndex(currentSession);
    config->save();
    // Picking a stored entry ends any new-connection typing, and the form is filled from the
    // store.
    newSession = false;
    fillCurrentSessionParams();
}

void TunnelPanePref::remove_session()
{
    trace("TunnelPanePref(): remove_session()");
    if (ui._connection->indexOfSelectedItem() < 0) return;
    ui._alertSheet->beginAlert(uiText("Do you want to remove selected connection?"), uiText("Yes"),
                               uiText("No"), [this](int returnCode) { removeSessionConfirm(returnCode); });
}

void TunnelPanePref::removeSessionConfirm(int returnCode)
{
    // Only the first button, "Yes", removes; any other return code leaves everything as it was.
    if (returnCode != tunnelpane::AlertSheet::kAlertFirstButton) return;
    const int selected = ui._connection->indexOfSelectedItem();
    if (selected < 0) return;
    vpnCfg->removeUserConnectionAtIndex(selected);
    ui._connection->removeItemAtIndex(selected);
    // When the last entry was removed, the selection steps back one. With 3 connections, removing
    // index 2 leaves 2 and selects index 1; removing the only one stores -1, which didSelect reads
    // as 0.
    if (selected >= vpnCfg->count()) {
        if (vpnCfg->count() == 0) {
            // An empty list turns the form into a new connection.
            newSession = true;
            ui._btn_remove->setEnabled(false);
        }
        currentSession = selected - 1;
        config->setLastSelectedItemIndex(currentSession);
        config->save();
    }
    // With entries left, this refills the form from currentSession; with none, it clears the form.
    selectSessionInCombo();
    if (!vpnCfg->saveAllUserConnection())
        trace("TunnelPanePref(): saveAllUserConnection(): Couldn't save user configuration.");
}

void TunnelPanePref::didEndSheet(int)
{
    trace("TunnelPanePref(): didEndSheet()");
    ui._mySheet->orderOut();
}

// ---- Delegate and notification methods ----

void TunnelPanePref::controlTextDidChange(const tunnelpane::Control& control)
{
    // The control is recognized by its address among the outlets.
    const bool combo = &control == ui._connection;
    const bool server = &control == ui._server;
    const bool username = &control == ui._username;
    // A changed connection name, server or username makes a typed password stale, so the password
    // is cleared.
    if (combo || server || username) ui._password->setStringValue("");
    if (combo) {
        // Typing a connection name starts a new connection: the server field copies the name, and
        // the entry is not stored until it connects.
        ui._server->setStringValue(ui._connection->stringValue());
        ui._btn_remove->setEnabled(false);
        newSession = true;
        return;
    }
    // Fields of a connection that is not stored yet are written nowhere until follow stores it.
    if (newSession) return;
    if (vpnCfg->count() == 0) commitSelection(false);
    // Password and other edits stop here; only server and username changes are written into the
    // stored entry directly.
    if (!server && !username) return;
    const std::string serverText = ui._server->stringValue();
    const std::string usernameText = ui._username->stringValue();
    // The server text is passed only when the server field changed, nullptr otherwise; the
    // username is always passed.
    if (!vpnCfg->updateServerInfoAtIndex(server ? &serverText : nullptr, &usernameText, currentSession))
        trace("TunnelPanePref(): controlTextDidChange(): updateServerInfoAtIndex(): Couldn't update user "
              "configuration.");
    if (!vpnCfg->saveAllUserConnection())
        trace("TunnelPanePref(): controlTextDidChange(): saveAllUserConnection(): Couldn't save user "
              "configuration.");
}

void TunnelPanePref::cfgChanged()
{
    trace("TunnelPanePref(): cfgChanged");
    // Only the stored data is reread; the form and combo list keep what they show.
    if (!vpnCfg->readAllUserConnection())
        trace("TunnelPanePref(): cfgChanged(): readAllUserConnection(): Couldn't read user configuration.");
}

void TunnelPanePref::authorizationViewDidAuthorize()
{
    trace("TunnelPanePref(): authorizationViewDidAuthorize()");
    // Without a service control (not yet created, or already released) the event is ignored.
    if (!vpnClientControl) return;
    // While a connection is active only the connect button follows the lock, and the checkboxes
    // are left alone.
    if (!followLockWhileActive(true)) {
        std::unique_ptr<UserConnection> connection = vpnCfg->getUserConnectionAtIndex(currentSession);
        if (!connection)
            trace("TunnelPanePref(): authorizationViewDidAuthorize(): getUserConnectionAtIndex(): Couldn't "
                  "read user "
                  "configuration.");
        // With a saved password the persistent checkbox is offered and restored from the stored
        // entry; without one, chck_save_password runs to keep it cleared and disabled.
        if (ui._chck_save_password->state()) {
            ui._chck_persistent->setEnabled(true);
            if (connection && connection->persistent) ui._chck_persistent->setState(true);
        } else {
            chck_save_password();
        }
    }
    // Once unlocked, the agent is checked again, so it is added to the login items and started if
    // needed.
    checkAgent("authorizationViewDidAuthorize");
}

void TunnelPanePref::authorizationViewDidDeauthorize()
{
    trace("TunnelPanePref(): authorizationViewDidDeauthorize()");
    if (!vpnClientControl) return;
    if (followLockWhileActive(false)) return;
    // Locking removes the persistent choice from an editable form; the change is not committed
    // here.
    ui._chck_persistent->setState(false);
    ui._chck_persistent->setEnabled(false);
}

bool TunnelPanePref::followLockWhileActive(bool unlocked)
{
    const std::unique_ptr<VpnStatus> status = vpnClientControl->getVpnStatus();
    // Returns false for inactive statuses, leaving the caller to update the editable form.
    if (!isActive(status->engineStatus)) return false;
    // An active persistent connection can be disconnected only by an unlocked pane; for other
    // active connections the button is left as it is.
    if (status->persistent) ui._btn_connect->setEnabled(unlocked);
    return true;
}

void TunnelPanePref::processVpnStatus(std::unique_ptr<VpnStatus> status)
{
    // A null status, or one that arrives before initWithBundle built the question, is dropped.
    if (!status || !question) return;
    // The question sees each status first and receives follow as the callback that updates the
    // pane.
    question->processVpnStatus(std::move(status), [this](const VpnStatus& s) { follow(s); });
}

// Everything the pane shows for a status; the certificate question follows it.
void TunnelPanePref::follow(const VpnStatus& status)
{
    // The port goes through ntohs, so the status holds it in network byte order.
    trace("TunnelPanePref(): processVpnStatus(): engineStatus=%s, vpnId=%d, server=%s, port=%d, username=%s, "
          "persistent=%s, owner=%s, owningUser=%s, safeLan=%s, cipher=%s, connectTime=%d, error=%d",
          TunnelWatch::statusName(status.engineStatus), static_cast<int>(status.vpnId), status.server,
          static_cast<int>(ntohs(static_cast<uint16_t>(status.port))), status.userName,
          yesNo(status.persistent), yesNo(status.owner), yesNo(status.owningUser), yesNo(status.safeLan),
          status.cipher, static_cast<int>(status.connectTime), static_cast<int>(status.errorCode));
    // A new connection is stored once it is up, and only when it is this pane's own and the one
    // the form describes: another program's connection must not store a half-typed form.
    if (status.engineStatus == kConnected && status.owner && newSession) {
        std::unique_ptr<UserConnection> form = userConnectionFromForm();
        // match compares the form with the status; a form that differs from the connection that
        // came up is not stored.
        if (VpnCfg_Wrapper::match(form.get(), &status)) commitSelection(true);
    }
    if (isActive(status.engineStatus))
        showActiveConnection(status);
    else
        showEditableConnection();
    showStatus(status);
}

void TunnelPanePref::showActiveConnection(const VpnStatus& status)
{
    // While a new connection is being typed the form already shows it, so only the enabling of
    // controls changes.
    if (!newSession) {
        std::string server = status.server;
        const uint16_t port = ntohs(static_cast<uint16_t>(status.port));
        // Example: port 8443 shows as the server followed by ":8443", while the default port adds
        // nothing.
        if (port != kDefaultPort) {
            // Two appends: gcc 12 reports ":" + string as an overlapping copy in Release.
            server += ':';
            server += std::to_string(port);
        }
        ui._server->setStringValue(server);
        ui._username->setStringValue(status.userName);
        // The real password is never shown for an active connection; a fixed mask stands in the
        // field.
        ui._password->setStringValue("xxxxxx");
        ui._chck_persistent->setState(status.persistent);
        std::unique_ptr<UserConnection> shown =
            vpnCfg->findConnection(&status, status.owner ? currentSession : -1);
        ui._connection->setStringValue(shown ? shown->connection : "");
        ui._chck_save_password->setState(shown && shown->savePassword);
    }
    for (tunnelpane::Control* control :
         std::initializer_list<tunnelpane::Control*>{ui._connection, ui._server, ui._username, ui._password,
                                                     ui._chck_save_password, ui._chck_persistent})
        control->setEnabled(false);
    // A persistent connection can be disconnected only while the pane is unlocked.
    ui._btn_connect->setEnabled(!status.persistent || isAuthorized());
    ui._btn_remove->setEnabled(false);
}

void TunnelPanePref::showEditableConnection()
{
    // The form is cleared before being refilled from the list, so a connection that just ended
    // does not stay in the fields.
    if (!newSession) {
        ui._connection->setStringValue("");
        ui._server->setStringValue("");
        ui._username->setStringValue("");
        ui._password->setStringValue("");
        ui._chck_save_password->setState(false);
        ui._chck_persistent->setState(false);
        // initSessionsInCombo leaves isComboInited false when there are no connections, hence the
        // second check.
        if (!isComboInited) initSessionsInCombo();
        if (isComboInited) selectSessionInCombo();
    }
    for (tunnelpane::Control* control : std::initializer_list<tunnelpane::Control*>{
             ui._connection, ui._server, ui._username, ui._password, ui._chck_save_password})
        control->setEnabled(true);
    // Persistent is offered only when the pane is unlocked and the password is saved, the same
    // rule the checkbox actions keep.
    ui._chck_persistent->setEnabled(isAuthorized() && ui._chck_save_password->state());
    ui._btn_connect->setEnabled(true);
    ui._btn_remove->setEnabled(ui._connection->indexOfSelectedItem() >= 0);
}

void TunnelPanePref::showStatus(const VpnStatus& status)
{
    // Holds the picture name, whether the button becomes disconnect, and whether the progress
    // indicator spins; the default is red, connect and idle.
    struct Look {
        const char* picture;
        bool disconnect;
        bool running;
    };
    std::string line;
    std::string detail;
    Look look{"red", false, false};
    switch (status.engineStatus) {
    case 0:
        trace("TunnelPanePref(): processVpnStatus(): ES_Disconnected");
        line = uiText("Disconnected");
        break;
    case kConnecting:
        trace("TunnelPanePref(): processVpnStatus(): ES_Connecting");
        line = uiText("Connecting...");
        look = {"yellow", true, true};
        break;
    case kCheckingCertificate:
        trace("TunnelPanePref(): processVpnStatus(): ES_Ssl");
        line = uiText("Checking certificate...");
        look = {"yellow", true, true};
        break;
    case kConnected:
        trace("TunnelPanePref(): processVpnStatus(): ES_Connected");
        // The LAN note is added only when the status reports safeLan.
        line = std::string(uiText("Connected")) + " " + (status.safeLan ? uiText("(client in LAN)") : "");
        look = {"green", true, false};
        break;
    case kDisconnecting:
        trace("TunnelPanePref(): processVpnStatus(): ES_Disconnecting");
        line = uiText("Disconnecting...");
        look = {"yellow", true, true};
        break;
    case kError:
        trace("TunnelPanePref(): processVpnStatus(): ES_Error: %d", static_cast<int>(status.errorCode));
        break;
    case kErrorReconnect:
        trace("TunnelPanePref(): processVpnStatus(): ES_ErrorReconnect: %d",
              static_cast<int>(status.errorCode));
        look = {"yellow", true, true};
        break;
    case kRpcError:
        trace("TunnelPanePref(): processVpnStatus(): ES_RpcError: %d", static_cast<int>(status.errorCode));
        break;
    default:
        trace("TunnelPanePref(): processVpnStatus(): ???: %d", static_cast<int>(status.engineStatus));
        break;
    }
    // Every error status, and any value above kRpcError, replaces the line with "Error" and puts
    // the described error code in the smaller text; kErrorReconnect keeps its yellow running look.
    if (status.engineStatus >= kError) {
        line = uiText("Error");
        detail = tunnelpane::vpnGetErrorDesc(status.engineStatus, status.errorCode);
    }
    ui._txt_status->setStringValue(line);
    ui._txt_status_min->setStringValue(detail);
    ui._img_status->setImage(look.picture);
    ui._btn_connect->setTitle(uiText(look.disconnect ? "Disconnect" : "Connect"));
    // The tag set here decides what the next press of the button does in btn_connect.
    ui._btn_connect->setTag(look.disconnect ? kDisconnectTag : kConnectTag);
    if (look.running)
        ui._progressIndicator->startAnimation();
    else
        ui._progressIndicator->stopAnimation();
}

// The user connection a persistent certificate is pinned for: the one the status describes.
// While a new connection is typed that is the form, when it matches the status; otherwise the
// stored connection the status describes (this pane's current one first when it owns the
// connection). None: the question is denied.
std::unique_ptr<UserConnection> TunnelPanePref::connectionOf(const VpnStatus& status)
{
    if (newSession) {
        std::unique_ptr<UserConnection> form = userConnectionFromForm();
        if (VpnCfg_Wrapper::match(form.get(), &status)) return form;
    }
    std::unique_ptr<UserConnection> found =
        vpnCfg->findConnection(&status, status.owner ? currentSession : -1);
    if (!found)
        trace("TunnelPanePref(): processVpnStatus(): getUserConnectionAtIndex(): Couldn't read user "
              "configuration.");
    return found;
}

bool TunnelPanePref::isAuthorized()
{
    return utils->isAuthorized(*services._authorizationView);
}

// ---- Helpers ----

bool TunnelPanePref::commitSelection(bool newConnection)
{
    // Acts only when the requested mode matches newSession: adding for a new connection, updating
    // currentSession otherwise; a mismatch counts as success and stores nothing.
    if (newConnection != newSession) return true;
    ui._sheetAbout->orderOut();
    std::unique_ptr<UserConnection> form = userConnectionFromForm();
    bool stored = false;
    if (newConnection) {
        if (!vpnCfg->addUserConnection(*form)) {
            trace(
                "TunnelPanePref(): commitSelection(): addUserConnection(): Couldn't add user configuration.");
        } else {
            // The combo index comes from vpnCfg->count() - 1, so it is only right because the add
            // above already succeeded.
            currentSession = addSessionToCombo(*form);
            config->setLastSelectedItemIndex(currentSession);
            config->save();
            newSession = false;
            stored = true;
        }
    } else {
        if (!isAuthorized()) {
            // Without the lock the form cannot change the persistent flag.
            if (std::unique_ptr<UserConnection> kept = vpnCfg->getUserConnectionAtIndex(currentSession))
                form->persistent = kept->persistent;
            else
                trace("TunnelPanePref(): commitSelection(): getUserConnectionAtIndex(): Couldn't read user "
                      "configuration.");
        }
        if (vpnCfg->updateUserConnectionAtIndex(*form, currentSession))
            stored = true;
        else
            trace("TunnelPanePref(): commitSelection(): updateUserConnectionAtIndex(): Couldn't update user "
                  "configuration.");
    }
    // Only a successful add or update is saved to disk; a failure in add, update or save ends in
    // the error sheet, which didEndSheet closes.
    if (stored) {
        if (vpnCfg->saveAllUserConnection()) return true;
        trace("TunnelPanePref(): commitSelection(): saveAllUserConnection(): Couldn't save user "
              "configuration.");
    }
    ui._mySheet->beginSheet([this](int returnCode) { didEndSheet(returnCode); });
    return false;
}

void TunnelPanePref::initSessionsInCombo()
{
    trace("TunnelPanePref(): initSessionsInCombo()");
    const int total = vpnCfg->count();
    if (total == 0) {
        newSession = true;
        return;
    }
    // The list is filled once; later calls with stored connections do nothing.
    if (isComboInited) return;
    ui._connection->removeAllItems();
    // Entries that cannot be read are skipped instead of stopping the fill.
    for (int index = 0; index < total; ++index)
        if (std::unique_ptr<UserConnection> connection = vpnCfg->getUserConnectionAtIndex(index))
            addSessionToCombo(*connection);
    // Item 0 is selected first; selectSessionInCombo then moves to currentSession and fills the
    // form.
    ui._connection->selectItemAtIndex(0);
    isComboInited = true;
    selectSessionInCombo();
}

int32_t TunnelPanePref::addSessionToCombo(const UserConnection& userConnection)
{
    trace("TunnelPanePref(): addSessionToCombo()");
    ui._connection->addItemWithObjectValue(userConnection.connection);
    // The returned index assumes the connection was already added to vpnCfg, as in
    // commitSelection.
    return vpnCfg->count() - 1;
}

void TunnelPanePref::selectSessionInCombo()
{
    trace("TunnelPanePref(): selectSessionInCombo()");
    if (vpnCfg->count() > 0) {
        // An out-of-range index, for example a remembered 5 with 3 items, falls back to 0, and the
        // fallback is saved.
        if (currentSession < 0 || currentSession >= ui._connection->numberOfItems()) {
            currentSession = 0;
            config->setLastSelectedItemIndex(currentSession);
            config->save();
        }
        ui._connection->selectItemAtIndex(currentSession);
        fillCurrentSessionParams();
        return;
    }
    ui._connection->setStringValue("");
    ui._server->setStringValue("");
    ui._username->setStringValue("");
    ui._password->setStringValue("");
    ui._chck_save_password->setState(false);
    ui._chck_persistent->setState(false);
}

void TunnelPanePref::fillCurrentSessionParams()
{
    // The checkboxes are reset and persistent is locked before reading, so a failed read leaves
    // them off.
    ui._chck_save_password->setState(false);
    ui._chck_persistent->setState(false);
    ui._chck_persistent->setEnabled(false);
    std::unique_ptr<UserConnection> connection = vpnCfg->getUserConnectionAtIndex(currentSession);
    if (!connection) {
        trace("TunnelPanePref(): fillCurrentSessionParams(): getUserConnectionAtIndex(): Couldn't read user "
              "configuration.");
        return;
    }
    ui._server->setStringValue(connection->server);
    ui._username->setStringValue(connection->username);
    ui._password->setStringValue(connection->password);
    if (connection->savePassword) {
        ui._chck_save_password->setState(true);
        // The persistent state is shown only to an unlocked pane; while locked it stays unchecked
        // and disabled.
        if (isAuthorized()) {
            ui._chck_persistent->setEnabled(true);
            ui._chck_persistent->setState(connection->persistent);
        }
    }
}

std::unique_ptr<UserConnection> TunnelPanePref::userConnectionFromForm() const
{
    // A fresh snapshot of every form field; nothing is stored until a caller passes it to vpnCfg.
    auto connection = std::make_unique<UserConnection>();
    connection->connection = ui._connection->stringValue();
    connection->server = ui._server->stringValue();
    connection->username = ui._username->stringValue();
    connection->password = ui._password->stringValue();
    connection->savePassword = ui._chck_save_password->state();
    connection->persistent = ui._chck_persistent->state();
    return connection;
}

std::string TunnelPanePref::getUniqueConnName(const std::string& base)
{
    trace("TunnelPanePref(): getUniqueConnName(): %s", base.c_str());
    std::string name = base;
    // Numbering starts at 2, and each suffix replaces the previous one: "office", then "office
    // #2", "office #3", until findUserWithDescription finds no match.
    for (int number = 2; vpnCfg->findUserWithDescription(name); ++number) {
        trace("TunnelPanePref(): getUniqueConnName(): %s is already used, trying next one", name.c_str());
        name = base + " #" + std::to_string(number);
    }
    return name;
}
