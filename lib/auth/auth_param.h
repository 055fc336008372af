// Values every authentication mechanism is built from: the step status, the library's
// exception and the client and server parameter objects. Mechanisms keep their own copy
// of the parameters (setAll), so callers may change or drop theirs afterwards.
#pragma once

#include "utils/base/exception.h"
#include "utils/net/ip_address.h"

#include <string>

namespace zanto::auth {

// The result of every authentication step and exchange. 3 is never produced.
enum AuthenticationStatus {
    AuthSuccess = 0,  // complete, peer authenticated
    AuthFailed = 1,   // over, authentication refused
    AuthContinue = 2, // send the message and step the peer's answer
    AuthError = 4,    // cannot go on for a reason other than the credentials
};

// Thrown only by mechanism constructors that cannot start.
class Exception : public zanto::utils::Exception {
public:
    explicit Exception(const std::string& message) : zanto::utils::Exception(message) {}
};

class AuthParam {
public:
    virtual ~AuthParam() = default;
};

// What a client mechanism needs to prove who it is.
class AuthParamClient : public AuthParam {
public:
    AuthParamClient() = default;
    AuthParamClient(const std::string& user, const std::string& domain, const std::string& password);

    void setUser(const std::string& v) { user = v; }
    void setDomain(const std::string& v) { domain = v; }
    void setPassword(const std::string& v) { password = v; }
    void setService(const std::string& v) { service = v; }
    void setHost(const std::string& v) { host = v; }
    void setRealm(const std::string& v) { realm = v; }
    const std::string& getUser() const { return user; }
    const std::string& getDomain() const { return domain; }
    const std::string& getPassword() const { return password; }
    const std::string& getService() const { return service; }
    const std::string& getHost() const { return host; }
    const std::string& getRealm() const { return realm; }

    // service "/" host, then "@" realm when a realm is set; nothing escaped.
    std::string getServiceSpn() const;
    // Copies every field when other is an AuthParamClient; otherwise changes nothing.
    void setAll(const AuthParam& other);

private:
    std::string user;
    std::string domain;
    std::string password;
    std::string service;
    std::string host;
    std::string realm;
};

// Where and for what a server mechanism runs. The 32-bit and IPAddress forms of each
// address are independent fields.
class AuthParamServer : public AuthParam {
public:
    AuthParamServer() = default;
    AuthParamServer(const std::string& service, unsigned bindIP, unsigned clientIP,
                    const std::string& auxiliaryText);
    AuthParamServer(const std::string& service, const zanto::utils::IPAddress& bind,
                    const zanto::utils::IPAddress& client, const std::string& auxiliaryText);
    AuthParamServer(const AuthParamServer&) = default;
    AuthParamServer& operator=(const AuthParamServer&) = default;

    void setService(const std::string& v) { service = v; }
    const std::string& getService() const { return service; }
    void setBindIP(unsigned v) { bindIP = v; }
    unsigned getBindIP() const { return bindIP; }
    void setClientIP(unsigned v) { clientIP = v; }
    unsigned getClientIP() const { return clientIP; }
    void setBindIPAddress(const zanto::utils::IPAddress& v) { bindIPAddress = v; }
    zanto::utils::IPAddress getBindIPAddress() const { return bindIPAddress; }
    void setClientIPAddress(const zanto::utils::IPAddress& v) { clientIPAddress = v; }
    zanto::utils::IPAddress getClientIPAddress() const { return clientIPAddress; }
    void setRealm(const std::string& v) { realm = v; }
    const std::string& getRealm() const { return realm; }
    void setUserAgentString(const std::string& v) { userAgentString = v; }
    const std::string& getUserAgentString() const { return userAgentString; }
    // Kept and copied with the rest; no mechanism reads it.
    const std::string& getAuxiliaryText() const { return auxiliaryText; }

    // Copies every field when other is an AuthParamServer; otherwise changes nothing.
    void setAll(const AuthParam& other);

private:
    std::string service;
    unsigned bindIP = 0;
    zanto::utils::IPAddress bindIPAddress;
    unsigned clientIP = 0;
    zanto::utils::IPAddress clientIPAddress;
    std::string realm;
    std::string auxiliaryText;
    std::string userAgentString;
};

} // namespace zanto::auth
