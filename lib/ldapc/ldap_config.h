// One directory configuration: servers and port, TLS, bind credentials, search base and
// filter, and the pool's limits and intervals. Built once, then shared read-only through a
// shared pointer; the password is wiped when the configuration dies.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace zanto::ldapc {

class LdapConfig {
public:
    LdapConfig() = default;
    LdapConfig(const char* hostname, int port, const char* bindDn, const char* bindPassword, const char* filter,
               const char* searchBaseDn, int primaryRefreshInt, int ldapNetworkTimeout, int connectionLimit,
               bool secureConnection, int pagedResultSize, bool useSasl, int inactiveConnectionTimeout);
    LdapConfig(const LdapConfig& other);
    LdapConfig& operator=(const LdapConfig& other);
    ~LdapConfig();

    // Replaces the host names; an empty text is refused with a log line.
    void setHostname(const std::string& hostnames);
    // TLS trust: a CA file (empty = the system store) and whether the chain and name are checked.
    void setTlsCaFile(const std::string& file) { tlsCaFile = file; }
    void setTlsVerify(bool verify) { tlsVerify = verify; }

    // Reads option pairs (key, value, ..., null key) starting with firstKey.
    static LdapConfig fromOptionPairs(const char* firstKey, va_list args);

    std::string searchBaseDn;
    std::string filter;
    uint16_t port = 0;
    std::string bindDn;
    std::string bindPassword;
    std::string hostname;             // space-separated; the first is the primary server
    int64_t primaryRefreshInt = 0;    // minutes
    int32_t ldapNetworkTimeout = -1;  // seconds; -1 none
    int32_t connectionLimit = 0;      // 0 none
    bool secureConnection = false;
    int32_t pagedResultSize = 0;
    bool useSasl = true;
    int32_t inactiveConnectionTimeout = 60; // seconds, at least 60
    std::string tlsCaFile;
    bool tlsVerify = true;
};

// Overwrites a string's characters with zero bytes in storage the string owns.
void wipeString(std::string& text);

} // namespace zanto::ldapc
