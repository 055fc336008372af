// Bind methods: a simple bind and SASL binds (DIGEST-MD5, CRAM-MD5 through the
// authentication library's client mechanisms), each one attempt on an open handle, and the
// binder that tries what the server announces and the caller allows, simple last.
#pragma once

#include "auth/auth_callbacks.h"
#include "auth/client_sasl_auth.h"

#include <boost/shared_ptr.hpp>
#include <ldap.h>

#include <string>
#include <vector>

namespace zanto::ldapc {

inline constexpr int kServerKindActiveDirectory = 1;
inline constexpr int kServerKindOther = -2;

// One bind attempt with one method.
class LdapBind {
public:
    virtual ~LdapBind();
    virtual bool doBind() = 0;
    virtual void computeSuitableUsername();

    // "simple" (any case) makes a simple bind; other names a SASL bind of that mechanism.
    static LdapBind* getInstance(const std::string& method, LDAP* ld, const char* host, const char* user,
                                 const char* domain, const char* password, long timeoutSeconds,
                                 boost::shared_ptr<zanto::auth::CallbackClient>& callback, unsigned serverKind);

    void domainDnToName();
    void domainNameToDn();
    bool testBindResult(int messageId, LDAPMessage** result);
    void logBindFailure();
    void logBindResult(int code);

    int lastResult() const { return result; }
    const std::string& userName() const { return user; }
    const std::string& domainName() const { return domain; }
    const std::string& methodName() const { return method; }

protected:
    LdapBind(LDAP* ld, const char* host, const std::string& method, long timeoutSeconds, const char* user,
             const char* domain, const char* password, int serverKind);

    LDAP* ld;
    std::string host;
    std::string method;
    int64_t timeout;
    std::string user;
    std::string domain;
    std::string password;
    int serverKind;
    int result = 0;
};

class LdapSimpleBind : public LdapBind {
public:
    LdapSimpleBind(LDAP* ld, const char* host, long timeoutSeconds, const char* user, const char* domain,
                   const char* password, int serverKind);
    bool doBind() override;
    void computeSuitableUsername() override;
};

class LdapSaslBind : public LdapBind {
public:
    LdapSaslBind(LDAP* ld, const char* host, const std::string& mechanism, long timeoutSeconds, const char* user,
                 const char* domain, const char* password, int serverKind,
                 boost::shared_ptr<zanto::auth::CallbackClient>& callback);
    bool doBind() override;
    void computeSuitableUsername() override;

private:
    boost::shared_ptr<zanto::auth::CallbackClient> callback;
};

// The SASL exchange's transport: each step is one ldap_sasl_bind_s.
class LdapSaslAuth : public zanto::auth::ClientSaslAuth {
public:
    explicit LdapSaslAuth(LDAP* ld) : ld(ld) {}
    int lastLdapCode() const { return lastCode; }

protected:
    zanto::auth::AuthenticationStatus sendResponseGetChallenge(std::string& message) override;

private:
    LDAP* ld;
    int lastCode = 0;
};

// Mechanism log lines into the library's log, with levels 1 and 2 exchanged.
class SaslAuthCb : public zanto::auth::CallbackClient {
public:
    void log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    static unsigned mapLevel(int level);
};

class FallbackBinder {
public:
    FallbackBinder(long timeoutSeconds, boost::shared_ptr<zanto::auth::CallbackClient>& callback,
                   const std::vector<std::string>& methods, unsigned allowedServerKinds);
    bool bind(LDAP* ld, const char* host, const char* user, const char* domain, const char* password);
    int lastResult() const { return result; }
    // The methods tried by the last bind, in order.
    const std::vector<std::string>& tried() const { return triedMethods; }

private:
    long timeout;
    boost::shared_ptr<zanto::auth::CallbackClient>& callback;
    std::vector<std::string> methods;
    int result = 0;
    unsigned allowedKinds;
    std::vector<std::string> triedMethods;
};

} // namespace zanto::ldapc
