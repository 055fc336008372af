/*
 * Drives the status menu: builds its fixed items, rebuilds the connection items each time it
 * opens, starts or stops connections when items are chosen, and turns service statuses into the
 * tray picture and the status line. awakeFromNib creates the service, configuration and
 * certificate helpers; before that the handlers return early. A non-null status goes through the
 * certificate question to followStatus. A null one reads the current status to update the status
 * line and the Disconnect item. A connection with no saved password is finished in didEndSheet
 * after the password sheet closes.
 */
#include "client/linux/TunnelMenu/tunnel_menu.h"

#include "client/linux/TunnelPaneCore/certificate.h"
#include "client/linux/TunnelPaneCore/certificate_question.h"
#include "client/linux/TunnelPaneCore/error_texts.h"
#include "client/linux/TunnelPaneCore/program_launcher.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/tunnel_watch.h"
#include "client/linux/TunnelPaneCore/ui_text.h"
#include "client/linux/TunnelPaneCore/utils.h"
#include "client/linux/TunnelPaneCore/vpn_cfg.h"
#include "tunnelctl/persistent_record.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

using tunnelpane::trace;
using tunnelpane::uiText;

namespace tunnelmenu {

namespace {

const char* yesNo(bool flag)
{
    return flag ? "YES" : "NO";
}

// Engine statuses with a connection under way: 1, 2, 3, 4 and 6.
bool connectionActive(uint32_t engineStatus)
{
    switch (engineStatus) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
        return true;
    default:
        return false;
    }
}

// Only a connection that is down (or failed, or the service is away) may be started.
bool startAllowed(uint32_t engineStatus)
{
    return engineStatus == 0 || engineStatus == 5 || engineStatus == 7;
}

// The format with each "%@" replaced by the next argument.
std::string fill(const std::string& format, std::initializer_list<std::string> arguments)
{
    std::string text;
    auto next = arguments.begin();
    for (size_t at = 0; at < format.size(); ++at) {
        // Once the arguments run out, any further "%@" is copied as text. The ++at skips the '@'
        // of a replaced pair. For example, "%@: %@" with {"Error", "x"} gives "Error: x".
        if (format.compare(at, 2, "%@") == 0 && next != arguments.end()) {
            text += *next++;
            ++at;
        } else {
            text += format[at];
        }
    }
    return text;
}

std::string persistentSuffix(bool persistent)
{
    return persistent ? uiText(" (persistent connection)") : "";
}

std::string statusLine(const VpnStatus& status)
{
    const char* state = nullptr;
    switch (status.engineStatus) {
    case 0:
        state = "Disconnected";
        break;
    case 1:
        state = "Connecting...";
        break;
    case 2:
        state = "Checking certificate...";
        break;
    case 3:
        state = "Connected";
        break;
    case 4:
        state = "Disconnecting...";
        break;
    default:
        break;
    }
    // Statuses with no phrase, such as 5, 6 or 7, become the error word plus the service's
    // description of engineStatus and errorCode.
    if (state) return fill(uiText("VPN: %@"), {uiText(state)});
    return fill(uiText("%@: %@"),
                {uiText("Error"), tunnelpane::vpnGetErrorDesc(status.engineStatus, status.errorCode)});
}

} // namespace

// Appends the status line, two separators, Open and Quit in that order. menuNeedsUpdate later
// removes items from kFirstConnectionPosition until it meets a separator, so a separator marks the
// end of the connection items.
void buildInitialMenu(Menu& menu)
{
    MenuItem statusLine;
    statusLine.action = MenuAction::Status;
    statusLine.tag = kStatusLineTag;
    // The status line can never be chosen; showMenuStatus fills in its title later.
    statusLine.enabled = false;
    menu.insertItem(statusLine, menu.numberOfItems());
    menu.insertItem(MenuItem::makeSeparator(), menu.numberOfItems());
    menu.insertItem(MenuItem::makeSeparator(), menu.numberOfItems());
    MenuItem open;
    open.title = uiText("Open VPN Preferences...");
    open.action = MenuAction::Open;
    menu.insertItem(open, menu.numberOfItems());
    MenuItem quit;
    quit.title = uiText("Quit");
    quit.action = MenuAction::Quit;
    menu.insertItem(quit, menu.numberOfItems());
}

TunnelMenu::TunnelMenu(const TunnelMenuRoles& roles_, uint16_t servicePort_)
    : roles(roles_), servicePort(servicePort_)
{
}

TunnelMenu::~TunnelMenu()
{
    trace("TunnelMenu(): dealloc");
    // The question is built from the other helpers, so it is released before them.
    question.reset();
    // The control wrapper goes first: no queued status reaches a half-released object.
    vpnClientControl.reset();
    vpnCfg.reset();
    utils.reset();
    cert.reset();
}

void TunnelMenu::awakeFromNib()
{
    trace("TunnelMenu(): awakeFromNib()");
    // A factor of 2.0 or more selects the @2x pictures; 1.5 still gets the plain ones.
    const bool doubleDensity = roles.statusItem.backingScaleFactor() >= 2.0;
    statusDisconnectedImage = doubleDensity ? "disconnected@2x.png" : "disconnected.png";
    statusConnectedImage = doubleDensity ? "connected@2x.png" : "connected.png";
    statusConnectingImage = doubleDensity ? "connecting@2x.png" : "connecting.png";
    roles.statusItem.setImage(statusDisconnectedImage);
    roles.statusItem.setAlternateImage(statusDisconnectedImage);
    roles.statusItem.setToolTip(kToolTip);

    const int statusLineIndex = roles.statusMenu.indexOfItemWithTag(kStatusLineTag);
    if (statusLineIndex >= 0) roles.statusMenu.setEnabled(statusLineIndex, false);

    cert = std::make_unique<Certificate>(roles.trustPanel);
    utils = std::make_unique<Utils>();
    vpnCfg = std::make_unique<VpnCfg_Wrapper>();
    vpnClientControl = std::make_unique<VpnClientControl_Wrapper>(this, &roles.queue, servicePort);
    // connectionOf is handed to the question so it can look up the stored connection a status
    // belongs to.
    question = std::make_unique<CertificateQuestion>(
        *vpnClientControl, *vpnCfg, *cert, *utils, roles.authorizationView, roles.runner,
        [this](const VpnStatus& status) { return connectionOf(status); });
    // The first status goes through the pushed-status path, so the picture matches the service
    // from the start. A null result takes the menu path, which reads the status again.
    processVpnStatus(vpnClientControl->getVpnStatus());
}

void TunnelMenu::shutdown()
{
    trace("TunnelMenu(): shutdown");
    roles.application.terminate();
}

void TunnelMenu::menuStatus()
{
    trace("TunnelMenu(): menuStatus()");
}

void TunnelMenu::menuOpen()
{
    trace("TunnelMenu(): menuOpen()");
    if (!roles.launcher.launch(kPaneProgram))
        trace("TunnelMenu(): menuOpen(): couldn't start %s", kPaneProgram);
}

void TunnelMenu::menuQuit()
{
    trace("TunnelMenu(): menuQuit()");
    roles.application.terminate();
}

void TunnelMenu::authorizationViewDidAuthorize()
{
    trace("TunnelMenu(): authorizationViewDidAuthorize()");
}

void TunnelMenu::authorizationViewDidDeauthorize()
{
    trace("TunnelMenu(): authorizationViewDidDeauthorize()");
}

void TunnelMenu::menuItemChosen(const MenuItem& item)
{
    switch (item.action) {
    case MenuAction::Status:
        menuStatus();
        break;
    case MenuAction::Open:
        menuOpen();
        break;
    case MenuAction::VpnConnection:
        menuVPNConnection(item);
        break;
    case MenuAction::Disconnect:
        menuDisconnect(item);
        break;
    case MenuAction::Quit:
        menuQuit();
        break;
    case MenuAction::None:
        break;
    }
}

void TunnelMenu::menuNeedsUpdate(Menu& opened)
{
    trace("TunnelMenu(): menuNeedsUpdate()");
    // Only the status menu is rebuilt; any other menu passed in is left alone.
    if (&opened != &roles.statusMenu) return;
    Menu& menu = roles.statusMenu;
    // Each opening starts again from the fixed items. The Disconnect item goes, and so does every
    // item from kFirstConnectionPosition up to the next separator, so repeated openings don't
    // stack copies.
    const int disconnectIndex = menu.indexOfItemWithTag(kDisconnectTag);
    if (disconnectIndex >= 0) {
        trace("TunnelMenu(): menuNeedsUpdate(): removing Disconnect menu item.");
        menu.removeItemAtIndex(disconnectIndex);
    }
    while (menu.numberOfItems() > kFirstConnectionPosition &&
           !menu.itemAtIndex(kFirstConnectionPosition).separator) {
        trace("TunnelMenu(): menuNeedsUpdate(): removing item.");
        menu.removeItemAtIndex(kFirstConnectionPosition);
    }

    // Before awakeFromNib has made the helpers, the menu stays stripped to its fixed items.
    if (!vpnClientControl || !vpnCfg) return;
    std::unique_ptr<VpnStatus> status = vpnClientControl->getVpnStatus();
    if (!status) return;

    if (connectionActive(status->engineStatus)) {
        MenuItem item;
        // The port is compared in network byte order. The default port is left out of the title;
        // any other port is converted with ntohs and appended, as in server:8443.
        if (status->port == VpnStatus::defaultPortNetworkOrder())
            item.title = std::string(status->server) + persistentSuffix(status->persistent);
        else
            item.title = std::string(status->server) + ":" +
                         std::to_string(ntohs(static_cast<uint16_t>(status->port))) +
                         persistentSuffix(status->persistent);
        item.action = MenuAction::VpnConnection;
        // Tag 0 is what showMenuStatus searches for when it checks the active connection.
        item.tag = 0;
        menu.insertItem(item, kFirstConnectionPosition);
    } else {
        // A failed read counts as zero connections, which leads to the disabled not-configured
        // item.
        const int total = vpnCfg->readAllUserConnection() ? vpnCfg->count() : 0;
        if (total <= 0) {
            trace("TunnelMenu(): menuNeedsUpdate(): readAllUserConnection(): Couldn't read user "
                  "configuration.");
            insertNotConfigured();
        } else {
            // An entry that can't be read is skipped, but the others keep their store index as
            // tag. If entry 1 fails, entries 0 and 2 carry tags 0 and 2.
            int added = 0;
            for (int index = 0; index < total; ++index) {
                const std::unique_ptr<UserConnection> connection = vpnCfg->getUserConnectionAtIndex(index);
                if (!connection) {
                    trace("TunnelMenu(): menuNeedsUpdate(): getUserConnectionAtIndex(): Couldn't read "
                          "session at "
                          "index %d.",
                          index);
                    continue;
                }
                addSessionToMenu(*connection, index);
                ++added;
            }
            // If every entry failed to read, the not-configured item is shown instead.
            if (added == 0) insertNotConfigured();
        }
    }
    // The status is released before processVpnStatus(nullptr), which reads a fresh one to set the
    // status line and the Disconnect item.
    status.reset();
    processVpnStatus(nullptr);
}

void TunnelMenu::insertNotConfigured()
{
    MenuItem item;
    item.title = uiText("VPN is not configured");
    item.action = MenuAction::VpnConnection;
    item.tag = 0;
    // Disabled, so choose never passes it to menuVPNConnection despite its action.
    item.enabled = false;
    roles.statusMenu.insertItem(item, kFirstConnectionPosition);
}

void TunnelMenu::addSessionToMenu(const UserConnection& userConnection, int position)
{
    trace("TunnelMenu(): addSessionToMenu()");
    MenuItem item;
    item.title = userConnection.connection + persistentSuffix(userConnection.persistent);
    item.action = MenuAction::VpnConnection;
    // The tag is the store index from which menuVPNConnection later reads the connection.
    item.tag = position;
    roles.statusMenu.insertItem(item, position + kFirstConnectionPosition);
}

void TunnelMenu::menuVPNConnection(const MenuItem& item)
{
    trace("TunnelMenu(): menuVPNConnection(): tag=%d", item.tag);
    if (!vpnClientControl || !vpnCfg) return;
    const std::unique_ptr<VpnStatus> status = vpnClientControl->getVpnStatus();
    // Starting is refused unless the engine status is 0, 5 or 7, so choosing a connection while
    // another is under way does nothing.
    if (!status || !startAllowed(status->engineStatus)) return;

    const std::unique_ptr<UserConnection> connection = vpnCfg->getUserConnectionAtIndex(item.tag);
    if (!connection) {
        trace("TunnelMenu(): menuVPNConnection(): getUserConnectionAtIndex(): Couldn't read user "
              "configuration.");
        return;
    }
    // With a saved password the connection starts at once. currentSession records the stored entry
    // it came from, and connectionOf prefers that entry when it matches later statuses.
    if (connection->savePassword) {
        currentSession = item.tag;
        uint32_t vpnId = 0;
        vpnClientControl->connect(&vpnId, connection->server, connection->username, connection->password,
                                  connection->persistent ? 1 : 0);
        trace("TunnelMenu(): menuVPNConnection(): connect(): vpnId=%d", static_cast<int>(vpnId));
        return;
    }
    // Without a saved password, the description, server and user name are kept so didEndSheet can
    // find the entry again. The status item stays disabled until the sheet ends, and the tag
    // becomes the contextInfo.
    sheetConnection = {item.tag, connection->connection, connection->server, connection->username};
    roles.statusItem.setEnabled(false);
    roles.application.activateIgnoringOtherApps();
    roles.passwordSheet.beginSheet(*this, item.tag, connection->connection);
}

int TunnelMenu::findSheetConnection()
{
    // The store may have changed while the sheet was open (the pane edits it): the
    // connection is the one with the same description, server and user name.
    if (!vpnCfg->readAllUserConnection()) return -1;
    auto same = [this](int index) {
        const std::unique_ptr<UserConnection> connection = vpnCfg->getUserConnectionAtIndex(index);
        return connection && connection->connection == sheetConnection.description &&
               connection->server == sheetConnection.server &&
               connection->username == sheetConnection.username;
    };
    const int total = vpnCfg->count();
    // The remembered index is tried first. If that entry no longer matches, the first matching
    // entry anywhere is used: an entry moved from index 2 to 0 is found at 0.
    if (sheetConnection.index >= 0 && sheetConnection.index < total && same(sheetConnection.index))
        return sheetConnection.index;
    for (int index = 0; index < total; ++index)
        if (same(index)) return index;
    return -1;
}

void TunnelMenu::didEndSheet(PasswordSheet* sheet, int returnCode, int contextInfo)
{
    trace("TunnelMenu(): didEndSheet()");
    if (!sheet) return;
    // Any sheet is hidden, but only the program's own sheet goes on to connect.
    sheet->orderOut();
    if (sheet != &roles.passwordSheet) return;

    std::string password = sheet->getPasswordValue();
    const bool savePassword = sheet->getSavePasswordValue();
    // The fields are read and then cleared before anything else, so the next sheet opens empty
    // even when no connection is found.
    sheet->clearPasswordTextfield();
    sheet->clearSavePasswordCheckbox();
    roles.statusItem.setEnabled(true);

    if (returnCode == PasswordSheet::kOk && vpnClientControl && vpnCfg) {
        // The connection is looked up only when contextInfo equals the remembered sheet index; any
        // other value reads nothing.
        const int index = contextInfo == sheetConnection.index ? findSheetConnection() : -1;
        std::unique_ptr<UserConnection> connection =
            index >= 0 ? vpnCfg->getUserConnectionAtIndex(index) : nullptr;
        if (!connection) {
            trace(
                "TunnelMenu(): didEndSheet(): getUserConnectionAtIndex(): Couldn't read user configuration.");
        } else {
            currentSession = index;
            uint32_t vpnId = 0;
            // The password typed into the sheet is what is sent, not the store's password field.
            vpnClientControl->connect(&vpnId, connection->server, connection->username, password,
                                      connection->persistent ? 1 : 0);
            trace("TunnelMenu(): didEndSheet(): connect(): vpnId=%d", static_cast<int>(vpnId));
            if (savePassword) {
                connection->password = password;
                connection->savePassword = true;
                // The store is written back only when Save password was ticked. The
                // configuration-changed signal goes out only after both the update and the save
                // succeed.
                if (!vpnCfg->updateUserConnectionAtIndex(*connection, currentSession)) {
                    trace("TunnelMenu(): didEndSheet(): updateUserConnectionAtIndex(): Couldn't update user "
                          "configuration.");
                } else if (!vpnCfg->saveAllUserConnection()) {
                    trace("TunnelMenu(): didEndSheet(): saveAllUserConnection(): Couldn't save user "
                          "configuration.");
                } else {
                    roles.signalPoster.post(kCfgChangedSignal);
                }
            }
            // explicit_bzero overwrites the password bytes even though the string is about to be
            // destroyed, which a plain memset is not bound to do.
            explicit_bzero(connection->password.data(), connection->password.size());
        }
    }
    // The typed password is wiped on every path, including Cancel and a lookup that found nothing.
    explicit_bzero(password.data(), password.size());
    sheetConnection = SheetConnection{};
}

void TunnelMenu::menuDisconnect(const MenuItem&)
{
    trace("TunnelMenu(): menuDisconnect()");
    if (!vpnClientControl || !vpnCfg) return;
    const std::unique_ptr<VpnStatus> status = vpnClientControl->getVpnStatus();
    if (!status) return;
    // A persistent connection is not disconnected directly. A clearing record is saved through the
    // runner, and the service then reloads its configuration.
    if (status->persistent) {
        // Turning the persistent connection off takes the administrator.
        if (!utils->authorize(roles.authorizationView)) return;
        persistentConnectionParameters record;
        tunnelctl::buildClearingRecord(record);
        if (vpnCfg->savePersistentConnection(roles.runner, &record, sizeof record))
            vpnClientControl->reloadConfig();
        return;
    }
    trace("TunnelMenu(): menuDisconnect(): disconnect(): vpnId=%d", static_cast<int>(status->vpnId));
    vpnClientControl->disconnect(status->vpnId, 0);
}

void TunnelMenu::processVpnStatus(std::unique_ptr<VpnStatus> status)
{
    if (status) {
        // Status mode: a status from the service.
        if (question)
            question->processVpnStatus(std::move(status), [this](const VpnStatus& s) { followStatus(s); });
        return;
    }
    // Menu mode: the menu code asks for the current status.
    if (!vpnClientControl) return;
    const std::unique_ptr<VpnStatus> current = vpnClientControl->getVpnStatus();
    if (!current) return;
    traceStatus(*current);
    cert->closeTrustPanelIfOpened();
    showMenuStatus(*current);
}

void TunnelMenu::traceStatus(const VpnStatus& status)
{
    trace("TunnelMenu(): processVpnStatus(): engineStatus=%s, vpnId=%d, server=%s, port=%d, username=%s, "
          "persistent=%s, owner=%s, owningUser=%s, safeLan=%s, cipher=%s, connectTime=%d, error=%d",
          TunnelWatch::statusName(status.engineStatus), static_cast<int>(status.vpnId), status.server,
          static_cast<int>(ntohs(static_cast<uint16_t>(status.port))), status.userName,
          yesNo(status.persistent), yesNo(status.owner), yesNo(status.owningUser), yesNo(status.safeLan),
          status.cipher, static_cast<int>(status.connectTime), static_cast<int>(status.errorCode));
}

void TunnelMenu::followStatus(const VpnStatus& status)
{
    traceStatus(status);
    // Statuses 1, 2 and 6 show the connecting picture and 3 the connected one. Every other value,
    // such as 4 or 5, shows the disconnected picture.
    const std::string* picture = &statusDisconnectedImage;
    switch (status.engineStatus) {
    case 1:
    case 2:
    case 6:
        picture = &statusConnectingImage;
        break;
    case 3:
        picture = &statusConnectedImage;
        break;
    default:
        break;
    }
    roles.statusItem.setImage(*picture);
    roles.statusItem.setAlternateImage(*picture);
}

void TunnelMenu::showMenuStatus(const VpnStatus& status)
{
    Menu& menu = roles.statusMenu;
    if (connectionActive(status.engineStatus)) {
        // While a connection is under way, the first item tagged 0 is checked. A Disconnect item
        // goes in at position 1, right after the status line, unless one is already there.
        const int active = menu.indexOfItemWithTag(0);
        if (active >= 0) menu.setChecked(active, true);
        if (menu.indexOfItemWithTag(kDisconnectTag) < 0) {
            MenuItem disconnect;
            disconnect.title = uiText("Disconnect");
            disconnect.action = MenuAction::Disconnect;
            disconnect.tag = kDisconnectTag;
            menu.insertItem(disconnect, 1);
        }
    }
    const int line = menu.indexOfItemWithTag(kStatusLineTag);
    // The status line is retitled in every state, not only while a connection is active.
    if (line >= 0) menu.setTitle(line, statusLine(status));
}

std::unique_ptr<UserConnection> TunnelMenu::connectionOf(const VpnStatus& status)
{
    // The stored connection the status describes, the one last started from here first.
    vpnCfg->readAllUserConnection();
    // The result of the re-read is ignored, so findConnection searches whatever the store holds
    // afterwards.
    std::unique_ptr<UserConnection> connection = vpnCfg->findConnection(&status, currentSession);
    if (!connection)
        trace("TunnelMenu(): processVpnStatus(): getUserConnectionAtIndex(): Couldn't read user "
              "configuration.");
    return connection;
}

} // namespace tunnelmenu
