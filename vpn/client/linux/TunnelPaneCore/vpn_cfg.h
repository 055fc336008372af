// The window classes' view of the configuration store: value objects for connections,
// VpnCfg (a thin forwarder to the process-wide VpnConfig) and VpnCfg_Wrapper, which copies
// values between them, matches a status to a configured connection and hands the persistent
// connection to tunnelctl with administrator rights.
#pragma once

#include "tunnelsvc/src/store/vpn_config.h"

#include <cstddef>
#include <memory>
#include <string>

class VpnStatus;
namespace tunnelpane {
class AdminRunner;
}

class ZVPNConnection {
public:
    std::string connection; // the description, the name shown in the lists
    std::string server;     // host, optionally ":" and a port
    std::string username;
    std::string password;
};

class PersistentConnection : public ZVPNConnection {
public:
    std::string fingerprint;
    bool active = false;
};

class UserConnection : public ZVPNConnection {
public:
    bool savePassword = false;
    bool persistent = false;
};

class VpnCfg {
public:
    VpnCfg();
    ~VpnCfg();
    VpnCfg(const VpnCfg&) = delete;
    VpnCfg& operator=(const VpnCfg&) = delete;

    int count() const;
    VpnConfig::UserConn* addUserConnection();
    VpnConfig::UserConn* getUserConnectionAtIndex(int index);
    bool removeUserConnectionAtIndex(int index);
    bool readAllUserConnection();
    bool saveAllUserConnection();
    bool readPersistentConnection();
    bool savePersistentConnection();
    VpnConfig::PersistentConn* getPersistentConnection();
    bool findUserWithDescription(const std::string& description);

private:
    VpnConfig* vpnConfig; // the process-wide store, never deleted here
};

class VpnCfg_Wrapper {
public:
    VpnCfg_Wrapper();
    ~VpnCfg_Wrapper();
    VpnCfg_Wrapper(const VpnCfg_Wrapper&) = delete;
    VpnCfg_Wrapper& operator=(const VpnCfg_Wrapper&) = delete;

    VpnCfg& getVpnCfg() { return *vpnCfgObject; }
    int32_t count() const;
    bool addUserConnection(const UserConnection& userConnection);
    bool updateUserConnectionAtIndex(const UserConnection& userConnection, int index);
    // Sets server and user name, each only when given.
    bool updateServerInfoAtIndex(const std::string* server, const std::string* username, int index);
    std::unique_ptr<UserConnection> getUserConnectionAtIndex(int index);
    bool removeUserConnectionAtIndex(int index);
    bool readAllUserConnection();
    // Writes user.cfg (mode 0600, through a temporary file).
    bool saveAllUserConnection();
    bool readPersistentConnection();
    bool savePersistentConnection();
    bool findUserWithDescription(const std::string& description);
    bool setPersistentConnection(const PersistentConnection& persistentConnection);
    std::unique_ptr<PersistentConnection> getPersistentConnection();

    // Hands the record (the 1284-byte persistentConnectionParameters) to tunnelctl through
    // the runner; true only when the tool exits 0 having printed exactly "OK".
    bool savePersistentConnection(tunnelpane::AdminRunner& runner, const void* record, size_t length);

    int32_t getIndexByServerAndUsername(const std::string& server, const std::string& username);
    // Whether the status describes this user connection.
    static bool match(const UserConnection* userConnection, const VpnStatus* status);
    // The user connection a status describes (the preferred index first); null for the
    // statuses that describe no connection (0, 5, 6, 7) and when none matches.
    std::unique_ptr<UserConnection> findConnection(const VpnStatus* status, int preferredIndex);

private:
    std::unique_ptr<VpnCfg> vpnCfgObject;
};
