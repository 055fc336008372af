/*
 * Builds a directory configuration, either directly through the constructor or from a variadic
 * list of key/value pairs that ends with a null key. The bind password is wiped when a
 * configuration is reassigned or destroyed. fromOptionPairs starts from defaults and lets later
 * keys override earlier ones, then passes everything to the constructor. The constructor turns
 * null strings into empty ones and clamps the timeouts. The TLS fields are set afterwards because
 * the constructor takes no TLS arguments. Both the constructor and setHostname refuse an empty
 * host name with a log line and keep the previous value.
 */
#include "ldapc/ldap_config.h"

#include "ldapc/ldap_log.h"

#include <strings.h>

#include <cstring>

namespace zanto::ldapc {

namespace {

// Maps null to an empty string, so a std::string is never built from a null pointer.
std::string text(const char* value)
{
    return value ? std::string(value) : std::string();
}

void logEmptyHostname()
{
    ldapLog(kLogConfigError, "Can't set LDAP server host name. hostnames is empty string. ThreadId: %zu",
            logThreadId());
}

} // namespace

// Writes through a volatile pointer so the zero stores are not dropped as dead writes before the
// buffer is released. Only the characters up to size() are cleared, not any spare capacity.
void wipeString(std::string& text)
{
    // std::string owns its buffer (no shared copies in this library), so this reaches only it.
    if (!text.empty()) {
        volatile char* p = text.data();
        for (size_t i = 0; i < text.size(); ++i)
            p[i] = 0;
    }
}

// Port keeps only its low 16 bits, so 70000 becomes 4464. Network timeouts below -1 become -1 (no
// limit): -7 gives -1, while 0 stays 0. Inactive timeouts below 60 become 60, so 10 gives 60.
// tlsCaFile and tlsVerify keep their member defaults.
LdapConfig::LdapConfig(const char* hostname_, int port_, const char* bindDn_, const char* bindPassword_,
                       const char* filter_, const char* searchBaseDn_, int primaryRefreshInt_,
                       int ldapNetworkTimeout_, int connectionLimit_, bool secureConnection_, int pagedResultSize_,
                       bool useSasl_, int inactiveConnectionTimeout_)
    : searchBaseDn(text(searchBaseDn_)), filter(text(filter_)), port(static_cast<uint16_t>(port_)),
      bindDn(text(bindDn_)), bindPassword(text(bindPassword_)), primaryRefreshInt(primaryRefreshInt_),
      ldapNetworkTimeout(ldapNetworkTimeout_ < -1 ? -1 : ldapNetworkTimeout_), connectionLimit(connectionLimit_),
      secureConnection(secureConnection_), pagedResultSize(pagedResultSize_), useSasl(useSasl_),
      inactiveConnectionTimeout(inactiveConnectionTimeout_ < 60 ? 60 : inactiveConnectionTimeout_)
{
    // A null host name leaves hostname empty with no log line. An empty string also leaves it
    // empty, but logs a config error.
    if (hostname_) {
        if (*hostname_)
            hostname = hostname_;
        else
            logEmptyHostname();
    }
}

// Copies every member, including the password. Each copy later wipes only its own buffer.
LdapConfig::LdapConfig(const LdapConfig& other) = default;

// The self-check stops the wipe from clearing the very password that is about to be copied. Wiping
// first means the old password's bytes are not left behind when the buffer is reused or released.
// Members are copied one by one, so a new field has to be added here as well, or assignment will
// leave it unchanged.
LdapConfig& LdapConfig::operator=(const LdapConfig& other)
{
    if (this != &other) {
        wipeString(bindPassword);
        searchBaseDn = other.searchBaseDn;
        filter = other.filter;
        port = other.port;
        bindDn = other.bindDn;
        bindPassword = other.bindPassword;
        hostname = other.hostname;
        primaryRefreshInt = other.primaryRefreshInt;
        ldapNetworkTimeout = other.ldapNetworkTimeout;
        connectionLimit = other.connectionLimit;
        secureConnection = other.secureConnection;
        pagedResultSize = other.pagedResultSize;
        useSasl = other.useSasl;
        inactiveConnectionTimeout = other.inactiveConnectionTimeout;
        tlsCaFile = other.tlsCaFile;
        tlsVerify = other.tlsVerify;
    }
    return *this;
}

LdapConfig::~LdapConfig()
{
    wipeString(bindPassword);
}

// An empty argument keeps the current host names and logs the same line the constructor uses.
void LdapConfig::setHostname(const std::string& hostnames)
{
    if (hostnames.empty()) {
        logEmptyHostname();
        return;
    }
    hostname = hostnames;
}

// Each key takes exactly one following argument, read as the type its branch expects. Boolean
// options are read as int. The port defaults to 389, and becomes 636 when SecureConnection is
// switched on before any Port key.
LdapConfig LdapConfig::fromOptionPairs(const char* firstKey, va_list args)
{
    const char* hostname = nullptr;
    int port = 389;
    bool portSet = false;
    const char* bindDn = nullptr;
    const char* bindPassword = nullptr;
    const char* filter = nullptr;
    const char* searchBaseDn = nullptr;
    int primaryRefreshInt = 30;
    int ldapNetworkTimeout = 10;
    int connectionLimit = 0;
    bool secure = false;
    int pagedResultSize = 250;
    bool useSasl = true;
    int inactiveConnectionTimeout = 60;
    const char* tlsCaFile = nullptr;
    bool tlsVerify = true;

    // The loop stops at the first null key. Keys are compared without regard to case, so
    // "hOsTnAmE" matches Hostname.
    for (const char* key = firstKey; key; key = va_arg(args, const char*)) {
        auto is = [key](const char* name) { return strcasecmp(key, name) == 0; };
        if (is("Hostname")) {
            hostname = va_arg(args, const char*);
        } else if (is("Port")) {
            port = va_arg(args, int);
            portSet = true;
        } else if (is("BindDn")) {
            bindDn = va_arg(args, const char*);
        } else if (is("BindPassword")) {
            bindPassword = va_arg(args, const char*);
        } else if (is("Filter")) {
            filter = va_arg(args, const char*);
        } else if (is("SearchBaseDn")) {
            searchBaseDn = va_arg(args, const char*);
        } else if (is("PrimaryRefreshInt")) {
            primaryRefreshInt = va_arg(args, int);
        } else if (is("LdapNetworkTimeout")) {
            ldapNetworkTimeout = va_arg(args, int);
        } else if (is("ConnectionLimit")) {
            connectionLimit = va_arg(args, int);
        } else if (is("SecureConnection")) {
            secure = va_arg(args, int) != 0;
            // Only an explicit Port is kept. "SecureConnection",1 alone gives 636, while
            // "Port",1389 followed by SecureConnection keeps 1389. Switching secure off later does
            // not restore 389.
            if (secure && !portSet) port = 636;
        } else if (is("PagedResultSize")) {
            pagedResultSize = va_arg(args, int);
        } else if (is("UseSasl")) {
            useSasl = va_arg(args, int) != 0;
        } else if (is("InactiveConnectionTimeout")) {
            inactiveConnectionTimeout = va_arg(args, int);
        } else if (is("TlsCaFile")) {
            tlsCaFile = va_arg(args, const char*);
        } else if (is("TlsVerify")) {
            tlsVerify = va_arg(args, int) != 0;
        } else {
            // The unknown key's value is still consumed as an int, so the next va_arg reads the
            // following key rather than this value.
            int value = va_arg(args, int);
            ldapLog(kLogDetail,
                    "There is an attempt to set unkown option to LDAP connection while creating LDAP provider. "
                    "Wrong option \"%s\" is set to \"%d\" value.\n",
                    key, value);
        }
    }
    LdapConfig config(hostname, port, bindDn, bindPassword, filter, searchBaseDn, primaryRefreshInt,
                      ldapNetworkTimeout, connectionLimit, secure, pagedResultSize, useSasl,
                      inactiveConnectionTimeout);
    // The TLS settings are applied after construction because the constructor has no parameters
    // for them.
    config.tlsCaFile = text(tlsCaFile);
    config.tlsVerify = tlsVerify;
    return config;
}

} // namespace zanto::ldapc
