#include "ldapc/connection.h"

#include "ldapc/ldap_bind.h"
#include "ldapc/ldap_config.h"
#include "ldapc/ldap_log.h"

#include "utils/thread/period_guard.h"

#include <lber.h>

#include <cstdlib>
#include <mutex>

namespace zanto::ldapc {

namespace {

// libldap fills its process-wide options on first use without a lock; threads opening their
// first connections at once would race there, so it is done once before any handle exists.
void initLibldapOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        int version = 0;
        ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
    });
}

// Every new socket of a handle gets its time-outs right after connecting.
int onConnect(LDAP* ld, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb*)
{
    ber_socket_t fd = -1;
    // ber_sockbuf_ctrl returns 1 on success; without a valid descriptor the socket is left
    // unchanged.
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1 && fd >= 0) zantoSetSocketOptions(ld, fd);
    // Returning 0 lets libldap keep the connection.
    return 0;
}

void onDisconnect(LDAP*, Sockbuf*, ldap_conncb*) {}

// Namespace-scope, so the address handed to every handle stays valid for the life of the process.
const ldap_conncb socketOptionsCallback{onConnect, onDisconnect, nullptr};

// libldap loads no trust anchors of its own: the system store is SSL_CERT_FILE or Debian's bundle.
std::string systemCaFile()
{
    const char* env = std::getenv("SSL_CERT_FILE");
    return env && *env ? std::string(env) : std::string("/etc/ssl/certs/ca-certificates.crt");
}

std::string uriFor(const std::string& host, uint16_t port, bool secure)
{
    std::string h = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    return std::string(secure ? "ldaps://" : "ldap://") + h + ":" + std::to_string(port);
}

} // namespace

ServerConnectionDetails& ServerConnectionDetails::operator=(const ServerConnectionDetails& other)
{
    if (this != &other) {
        // The old password is wiped before the copy replaces it.
        wipeString(password);
        host = other.host;
        port = other.port;
        secure = other.secure;
        networkTimeout = other.networkTimeout;
        user = other.user;
        password = other.password;
        domain = other.domain;
        available = other.available;
        primary = other.primary;
        useSasl = other.useSasl;
        tlsCaFile = other.tlsCaFile;
        tlsVerify = other.tlsVerify;
    }
    return *this;
}

ServerConnectionDetails::~ServerConnectionDetails()
{
    wipeString(password);
}

bool ServerConnectionDetails::operator!=(const ServerConnectionDetails& o) const
{
    // Only target, credential and TLS fields count; networkTimeout, available, primary and useSasl
    // differences leave two details equal.
    return host != o.host || port != o.port || secure != o.secure || user != o.user || password != o.password ||
           domain != o.domain || tlsCaFile != o.tlsCaFile || tlsVerify != o.tlsVerify;
}

Connection::~Connection()
{
    close();
}

void Connection::close()
{
    if (ld) {
        ldap_unbind_ext(ld, nullptr, nullptr);
        ld = nullptr;
    }
}

void Connection::setLdapConnectionOptions(LDAP* ld, int protocolVersion, long timeoutSeconds, bool secure,
                                          const std::string& tlsCaFile, bool tlsVerify)
{
    if (!ld) return;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &protocolVersion);
    // Referrals are not followed, so every operation stays on this server.
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // A non-positive timeout leaves libldap's default network timeout.
    if (timeoutSeconds > 0) {
        timeval tv{timeoutSeconds, 0};
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    }
    ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &socketOptionsCallback);
    if (secure) {
        int mode = LDAP_OPT_X_TLS_HARD;
        ldap_set_option(ld, LDAP_OPT_X_TLS, &mode);
        // This handle's own TLS context: a valid chain from the configured CA (or the system
        // store), host name checked by libldap. Only an explicit setting turns checks off.
        int require = tlsVerify ? LDAP_OPT_X_TLS_HARD : LDAP_OPT_X_TLS_NEVER;
        ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
        const std::string ca = tlsCaFile.empty() ? systemCaFile() : tlsCaFile;
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
        int isServer = 0;
        // Set last: the new client context is built from the TLS options set above.
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
    }
}

int Connection::testLdapConnection(LDAP* ld, long timeoutSeconds)
{
    if (!ld) return -1;
    // "1.1" asks for no attributes, and the size limit of 1 keeps the probe to the root DSE entry
    // alone.
    char noAttributes[] = "1.1";
    char* attrs[] = {noAttributes, nullptr};
    timeval tv{};
    LDAPMessage* answer = nullptr;
    int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr,
                               const_cast<timeval*>(ldapTimeLimit(timeoutSeconds, tv)), 1, &answer);
    // Freed on every path, since a failed search can still return a message.
    if (answer) ldap_msgfree(answer);
    if (rc == LDAP_SUCCESS) return 0;
    int code;
    const char* message;
    char* serverMessage = nullptr;
    getErrCodeAndMessages(ld, code, message, serverMessage);
    ldapLog(kLogDetail,
            "LDAP Connection failed Err. code: %d, message: \"%s\", LDAP srv. message: \"%s\", ThreadID: %zu\n", rc,
            message, serverMessage ? serverMessage : "(NULL)", logThreadId());
    if (serverMessage) ldap_memfree(serverMessage);
    return rc;
}

bool Connection::init(const ServerConnectionDetails& details)
{
    close();
    d = details;
    refused = false;
    bindResult = 0;
    initLibldapOnce();
    if (ldap_initialize(&ld, uriFor(d.host, d.port, d.secure).c_str()) != LDAP_SUCCESS || !ld) {
        ld = nullptr;
        return false;
    }
    setLdapConnectionOptions(ld, LDAP_VERSION3, static_cast<long>(d.networkTimeout), d.secure, d.tlsCaFile,
                             d.tlsVerify);
    // libldap's client-side errors, such as an unreachable server or a timeout, are negative and
    // end init here. A positive result code is sent by the server, so the bind is still tried.
    if (testLdapConnection(ld, static_cast<long>(d.networkTimeout)) < 0) {
        close();
        return false;
    }
    ldapLog(kLogDetail,
            "Connecting to %s LDAP server %s:%hu. Protocol version: %d. Connection is %ssecure. Timeout: %ld "
            "seconds. (ThreadId=%zu)\n",
            d.primary ? "primary" : "secondary", d.host.c_str(), d.port, 3, d.secure ? "" : "not ",
            static_cast<long>(d.networkTimeout), logThreadId());
    if (doBind()) return true;
    // A non-negative last result counts as the server having answered and refused, as opposed to a
    // client-side failure.
    refused = bindResult >= 0;
    return false;
}

bool Connection::doBind()
{
    boost::shared_ptr<zanto::auth::CallbackClient> callback(new SaslAuthCb());
    std::vector<std::string> methods;
    // With useSasl off, the binder is limited to simple bind; otherwise the method list goes to it
    // empty.
    if (!d.useSasl) methods.push_back("simple");
    FallbackBinder binder(static_cast<long>(d.networkTimeout), callback, methods, ~0U);
    bool bound = binder.bind(ld, d.host.c_str(), d.user.c_str(), d.domain.c_str(), d.password.c_str());
    bindResult = binder.lastResult();
    if (bound) return true;

    // Static, so one guard rate-limits this warning across every connection in the process.
    static zanto::tiny::PeriodGuard warningLogGuard(3600, zanto::tiny::PeriodGuard::PgRestart, false);
    long elapsed = 0;
    bool periodOver = warningLogGuard.hasPeriodOccured(&elapsed);
    // Logs when the guard reports its period over, or when elapsed is 0, in which case the guard
    // is also started.
    if (periodOver || elapsed == 0) {
        ldapLog(kLogWarning,
                "Can't bind to LDAP server %s using any supported authentication method. \t\t\tUsername: %s. "
                "(ThreadId=%zu)\n",
                d.host.c_str(), d.user.c_str(), logThreadId());
        if (elapsed == 0) warningLogGuard.start();
    }
    close();
    return false;
}

} // namespace zanto::ldapc
