/*
 * Gives the UI a value-based view of the connection configuration store. VpnCfg forwards each call
 * to the process-wide VpnConfig instance it captures at construction. VpnCfg_Wrapper owns one
 * VpnCfg and copies fields between the UI value types and the store's records, so an edit made on
 * a returned copy reaches the store only through the update or set methods. The wrapper also
 * matches a VpnStatus from the service to a configured user connection. It saves the persistent
 * record through an AdminRunner, accepting only exit 0 with output exactly "OK".
 */
#include "client/linux/TunnelPaneCore/vpn_cfg.h"

#include "client/linux/TunnelPaneCore/admin_runner.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/vpn_status.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

using tunnelpane::trace;

// ---------------------------------------------------------------------------------------------
// VpnCfg

VpnCfg::VpnCfg() : vpnConfig(VpnConfig::getInstance())
{
    trace("VpnCfg(): init()");
}

VpnCfg::~VpnCfg()
{
    trace("VpnCfg(): dealloc()");
}

// Counts by probing getUserConnAt at 0, 1, 2 and so on until it returns null, so the result is the
// first missing index: with three records it makes four calls and returns 3, and with none it
// returns 0.
int VpnCfg::count() const
{
    int n = 0;
    while (vpnConfig->getUserConnAt(n)) ++n;
    return n;
}

// These forwarders return the store's own records, not copies, so writes through the returned
// pointers change the stored connection directly.
VpnConfig::UserConn* VpnCfg::addUserConnection() { return vpnConfig->addNewUserConn(); }
VpnConfig::UserConn* VpnCfg::getUserConnectionAtIndex(int index) { return vpnConfig->getUserConnAt(index); }
bool VpnCfg::removeUserConnectionAtIndex(int index) { return vpnConfig->removeUserConnAt(index); }
bool VpnCfg::readAllUserConnection() { return vpnConfig->readUserConfig(); }
bool VpnCfg::saveAllUserConnection() { return vpnConfig->saveUserConfig(); }
bool VpnCfg::readPersistentConnection() { return vpnConfig->readAdminConfig(); }
bool VpnCfg::savePersistentConnection() { return vpnConfig->saveAdminConfig(); }
VpnConfig::PersistentConn* VpnCfg::getPersistentConnection() { return vpnConfig->getPersistentConn(); }

bool VpnCfg::findUserWithDescription(const std::string& description)
{
    return vpnConfig->findUserWithDescription(description) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// VpnCfg_Wrapper

namespace {

// The UI's connection field maps to the store's description; all six fields are overwritten, the
// password included, whatever savePassword says.
void copyInto(VpnConfig::UserConn& stored, const UserConnection& from)
{
    stored.description = from.connection;
    stored.server = from.server;
    stored.username = from.username;
    stored.password = from.password;
    stored.savePassword = from.savePassword;
    stored.persistent = from.persistent;
}

} // namespace

VpnCfg_Wrapper::VpnCfg_Wrapper() : vpnCfgObject(std::make_unique<VpnCfg>())
{
    trace("VpnCfg_Wrapper(): init()");
}

VpnCfg_Wrapper::~VpnCfg_Wrapper()
{
    trace("VpnCfg_Wrapper(): dealloc()");
}

int32_t VpnCfg_Wrapper::count() const
{
    return vpnCfgObject->count();
}

// Returns false when the store makes no record; the test shows a new record lands at the next
// index, so three adds give indices 0, 1 and 2 in order.
bool VpnCfg_Wrapper::addUserConnection(const UserConnection& userConnection)
{
    VpnConfig::UserConn* stored = vpnCfgObject->addUserConnection();
    if (!stored) return false;
    copyInto(*stored, userConnection);
    return true;
}

bool VpnCfg_Wrapper::updateUserConnectionAtIndex(const UserConnection& userConnection, int index)
{
    // An index outside the stored range yields null, and the update is refused with nothing
    // changed.
    VpnConfig::UserConn* stored = vpnCfgObject->getUserConnectionAtIndex(index);
    if (!stored) return false;
    copyInto(*stored, userConnection);
    return true;
}

bool VpnCfg_Wrapper::updateServerInfoAtIndex(const std::string* server, const std::string* username, int index)
{
    VpnConfig::UserConn* stored = vpnCfgObject->getUserConnectionAtIndex(index);
    if (!stored) return false;
    // Passing a server with a null user name, as the test does, moves the connection and keeps its
    // user.
    if (server) stored->server = *server;
    if (username) stored->username = *username;
    return true;
}

std::unique_ptr<UserConnection> VpnCfg_Wrapper::getUserConnectionAtIndex(int index)
{
    const VpnConfig::UserConn* stored = vpnCfgObject->getUserConnectionAtIndex(index);
    if (!stored) return nullptr;
    // The caller gets an independent copy, so editing it changes nothing in the store until it is
    // passed back through updateUserConnectionAtIndex.
    auto copy = std::make_unique<UserConnection>();
    copy->connection = stored->description;
    copy->server = stored->server;
    copy->username = stored->username;
    copy->password = stored->password;
    copy->savePassword = stored->savePassword;
    copy->persistent = stored->persistent;
    return copy;
}

bool VpnCfg_Wrapper::removeUserConnectionAtIndex(int index)
{
    return vpnCfgObject->removeUserConnectionAtIndex(index);
}

bool VpnCfg_Wrapper::readAllUserConnection()
{
    return vpnCfgObject->readAllUserConnection();
}

bool VpnCfg_Wrapper::saveAllUserConnection()
{
    // The store writes user.cfg with mode 0600 through a temporary file: nothing to change after.
    return vpnCfgObject->saveAllUserConnection();
}

bool VpnCfg_Wrapper::readPersistentConnection()
{
    return vpnCfgObject->readPersistentConnection();
}

bool VpnCfg_Wrapper::savePersistentConnection()
{
    return vpnCfgObject->savePersistentConnection();
}

bool VpnCfg_Wrapper::findUserWithDescription(const std::string& description)
{
    return vpnCfgObject->findUserWithDescription(description);
}

bool VpnCfg_Wrapper::setPersistentConnection(const PersistentConnection& persistentConnection)
{
    // Changes only the store's in-memory record; the no-argument savePersistentConnection passes
    // it on to saveAdminConfig.
    VpnConfig::PersistentConn* stored = vpnCfgObject->getPersistentConnection();
    if (!stored) return false;
    stored->description = persistentConnection.connection;
    stored->server = persistentConnection.server;
    stored->username = persistentConnection.username;
    stored->password = persistentConnection.password;
    stored->fingerprint = persistentConnection.fingerprint;
    stored->active = persistentConnection.active;
    return true;
}

std::unique_ptr<PersistentConnection> VpnCfg_Wrapper::getPersistentConnection()
{
    const VpnConfig::PersistentConn* stored = vpnCfgObject->getPersistentConnection();
    if (!stored) return nullptr;
    auto copy = std::make_unique<PersistentConnection>();
    copy->connection = stored->description;
    copy->server = stored->server;
    copy->username = stored->username;
    copy->password = stored->password;
    copy->fingerprint = stored->fingerprint;
    copy->active = stored->active;
    return copy;
}

bool VpnCfg_Wrapper::savePersistentConnection(tunnelpane::AdminRunner& runner, const void* record, size_t length)
{
    // The checks run in a fixed order: a run that never started, then the two refusal exit codes,
    // then an unfinished write of the record. A refused run is therefore reported by its exit
    // status even if its input was not consumed.
    const tunnelpane::AdminRunResult result = runner.run(record, length);
    if (!result.started) {
        trace("savePersistentConnection(): AuthorizationExecuteWithPrivileges(): %d", result.error);
        return false;
    }
    // pkexec's refusals (126 dismissed, 127 not authorised) stand where the platform's
    // authorisation failure stood.
    if (result.exitStatus == tunnelpane::PkexecRunner::kDismissed ||
        result.exitStatus == tunnelpane::PkexecRunner::kNotAuthorized) {
        trace("savePersistentConnection(): AuthorizationExecuteWithPrivileges(): %d", result.exitStatus);
        return false;
    }
    if (!result.inputWritten) {
        trace("savePersistentConnection(): write(): %d", result.error);
        return false;
    }
    trace("savePersistentConnection(): %s", result.output.c_str());
    // The output must equal "OK" exactly, with no trailing newline, and the exit status must be 0:
    // a tool printing "OK\n", or "OK" and then exiting 1, fails.
    return result.output == "OK" && result.exitStatus == 0;
}

int32_t VpnCfg_Wrapper::getIndexByServerAndUsername(const std::string& server, const std::string& username)
{
    // Unlike match, both comparisons here are exact; the first matching index wins, and -1 means
    // none.
    const int total = count();
    for (int index = 0; index < total; ++index) {
        const std::unique_ptr<UserConnection> conn = getUserConnectionAtIndex(index);
        if (!conn) {
            trace("getIndexByServerAndUsername(): getUserConnectionAtIndex(): can't get user connection at index %d",
                  index);
            continue;
        }
        if (conn->server == server && conn->username == username) return index;
    }
    return -1;
}

bool VpnCfg_Wrapper::match(const UserConnection* userConnection, const VpnStatus* status)
{
    // The persistent flags must agree, a non-persistent status must belong to this user through
    // owningUser, and the user names must be equal.
    if (!userConnection || !status) return false;
    if (userConnection->persistent != status->persistent) return false;
    if (!status->persistent && !status->owningUser) return false;
    if (userConnection->username != status->userName) return false;
    // The status's server need only appear somewhere in the configured server, so
    // "my-vpn.example.test" matches a status for "vpn.example.test"; only the first occurrence is
    // examined.
    const size_t found = userConnection->server.find(status->server);
    if (found == std::string::npos) return false;
    const size_t after = found + std::strlen(status->server);
    // A ':' right after the found server selects an explicit port: for "vpn.example.test:4443",
    // after is 16, strtol reads 4443, and that is compared with the status port converted from
    // network order.
    if (after < userConnection->server.size() && userConnection->server[after] == ':') {
        const long port = std::strtol(userConnection->server.c_str() + after + 1, nullptr, 10);
        return port == ntohs(static_cast<uint16_t>(status->port));
    }
    // Without an explicit port, the status must carry the default port, kept in network order on
    // both sides; the tests pin it at 4090.
    return status->port == VpnStatus::defaultPortNetworkOrder();
}

std::unique_ptr<UserConnection> VpnCfg_Wrapper::findConnection(const VpnStatus* status, int preferredIndex)
{
    if (!status) return nullptr;
    // These four engine status values describe no connection and return null before any lookup.
    switch (status->engineStatus) {
    case 0:
    case 5:
    case 6:
    case 7:
        return nullptr;
    default:
        break;
    }
    // The preferred index is tried first when it is in range. If it does not match, the scan below
    // starts again at 0 and returns the first match: with records 0 and 2 matching and index 1
    // preferred, record 0 is returned.
    if (preferredIndex >= 0 && preferredIndex < count()) {
        std::unique_ptr<UserConnection> preferred = getUserConnectionAtIndex(preferredIndex);
        if (match(preferred.get(), status)) return preferred;
    }
    const int total = count();
    for (int index = 0; index < total; ++index) {
        std::unique_ptr<UserConnection> conn = getUserConnectionAtIndex(index);
        if (match(conn.get(), status)) return conn;
    }
    return nullptr;
}
