// One LDAP connection to one server: opened with fixed options (LDAPv3, no referrals, the
// network time-out, TLS from the first byte with the server checked), tested with a root-DSE
// read and bound with the best method both sides allow.
#pragma once

#include <ldap.h>

#include <cstdint>
#include <string>

namespace zanto::ldapc {

// Where and as whom to connect; handed out by the server monitor, copied by value.
struct ServerConnectionDetails {
    ServerConnectionDetails() = default;
    ServerConnectionDetails(const ServerConnectionDetails&) = default;
    ServerConnectionDetails& operator=(const ServerConnectionDetails& other);
    ~ServerConnectionDetails();

    std::string host;
    uint16_t port = 0;
    bool secure = false;
    int64_t networkTimeout = -1; // seconds, -1 none
    std::string user;
    std::string password;
    std::string domain; // the pool's search base, used to complete user names
    bool available = false;
    bool primary = false;
    bool useSasl = true;
    std::string tlsCaFile; // empty: the system store
    bool tlsVerify = true;

    // Host, port, TLS, credentials, domain and TLS trust; time-out and flags are not compared.
    bool operator!=(const ServerConnectionDetails& other) const;
};

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens, tests and binds; true when bound. Every failure leaves the connection closed.
    bool init(const ServerConnectionDetails& details);
    // 0 when the root DSE answered, the search's code otherwise, -1 for a null handle.
    static int testLdapConnection(LDAP* ld, long timeoutSeconds);
    // The option set of init with the given protocol version; the TLS trust of the details.
    static void setLdapConnectionOptions(LDAP* ld, int protocolVersion, long timeoutSeconds, bool secure,
                                         const std::string& tlsCaFile = {}, bool tlsVerify = true);
    bool doBind();
    void close();

    // After a failed init: the server answered, but refused every bind (a wrong password, a
    // missing credential). That is no server failure.
    bool bindRefused() const { return refused; }
    // The code of the last bind attempt.
    int lastBindResult() const { return bindResult; }

    LDAP* handle() const { return ld; }
    const ServerConnectionDetails& details() const { return d; }
    const std::string& hostname() const { return d.host; }
    uint16_t port() const { return d.port; }

private:
    LDAP* ld = nullptr;
    ServerConnectionDetails d;
    bool refused = false;
    int bindResult = 0;
};

} // namespace zanto::ldapc
