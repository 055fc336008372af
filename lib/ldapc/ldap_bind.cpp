/*
 * Binds an open LDAP handle, one method per attempt. FallbackBinder reads the server's SASL
 * mechanisms and capabilities from the root DSE and sets the server kind from them. It then tries,
 * in the server's order, each mechanism the caller allows, and adds a simple bind last.
 * getInstance makes one bind object per method, and its per-method name rewriting turns the user
 * and domain into a DN or a user@domain name. A simple bind sends the DN and password. A SASL bind
 * runs the authentication library's exchange, and LdapSaslAuth carries each step as one
 * synchronous SASL bind with base64 text.
 */
#include "ldapc/ldap_bind.h"

#include "ldapc/ldap_log.h"
#include "ldapc/ldap_config.h"

#include "auth/auth_param.h"
#include "utils/base/str_search.h"
#include "utils/crypto/base64.h"
#include "utils/base/str_format.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstring>

namespace zanto::ldapc {

using zanto::auth::AuthenticationStatus;

namespace {

bool iEquals(const std::string& a, const std::string& b)
{
    // ASCII letters are compared without case.
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool iContains(const std::string& text, const char* pattern)
{
    return zanto::utils::stristr(text.c_str(), pattern) != nullptr;
}

bool iStartsWith(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// Every occurrence of what (ASCII letters compared without case), left to right, no overlap.
std::string iReplaceAll(const std::string& source, const std::string& what, const std::string& with)
{
    // Without this guard an empty pattern would match at every position and i would never advance.
    if (what.empty()) return source;
    std::string out;
    size_t i = 0;
    while (i < source.size()) {
        // Example: "DC=a,dc=b" with ",DC=" replaced by "." gives "DC=a.b".
        if (i + what.size() <= source.size() && strncasecmp(source.c_str() + i, what.c_str(), what.size()) == 0) {
            out += with;
            i += what.size();
        } else {
            out += source[i++];
        }
    }
    return out;
}

std::string text(const char* value)
{
    // A null pointer becomes an empty string, so the members never need null checks.
    return value ? std::string(value) : std::string();
}

} // namespace

// ---- LdapBind ----

LdapBind::LdapBind(LDAP* ld, const char* host, const std::string& method, long timeoutSeconds, const char* user,
                   const char* domain, const char* password, int serverKind)
    : ld(ld), host(text(host)), method(method), timeout(timeoutSeconds), user(text(user)), domain(text(domain)),
      password(text(password)), serverKind(serverKind)
{
}

LdapBind::~LdapBind()
{
    // The password is overwritten before the object's memory is released.
    wipeString(password);
}

LdapBind* LdapBind::getInstance(const std::string& method, LDAP* ld, const char* host, const char* user,
                                const char* domain, const char* password, long timeoutSeconds,
                                boost::shared_ptr<zanto::auth::CallbackClient>& callback, unsigned serverKind)
{
    LdapBind* bind;
    // "simple" in any case gives a simple bind; any other name becomes the SASL mechanism.
    if (iEquals(method, "simple"))
        bind = new LdapSimpleBind(ld, host, timeoutSeconds, user, domain, password, static_cast<int>(serverKind));
    else
        bind = new LdapSaslBind(ld, host, method, timeoutSeconds, user, domain, password,
                                static_cast<int>(serverKind), callback);
    // Called after construction so that the subclass's override runs; a call from the base
    // constructor would not reach it.
    bind->computeSuitableUsername();
    return bind;
}

void LdapBind::computeSuitableUsername()
{
    if (user.find('@') != std::string::npos || domain.empty() || iContains(user, "DC=")) return;
    // This rewrites the domain member itself.
    domainDnToName();
    user += "@" + domain;
}

void LdapBind::domainDnToName()
{
    // A domain that contains a dot is taken as already a name.
    if (domain.find('.') != std::string::npos) return;
    // Trace: "OU=Sales,DC=one,DC=two" becomes "OU=Sales.one.two". With no leading "DC=" to strip
    // and an '=' still present, everything through the first dot is dropped, which leaves
    // "one.two". "DC=one,DC=two" becomes "one.two" by the strip alone.
    std::string d = iReplaceAll(domain, ",DC=", ".");
    if (iStartsWith(d, "DC=")) d.erase(0, 3);
    if (d.find('=') != std::string::npos) {
        size_t dot = d.find('.');
        if (dot != std::string::npos) d.erase(0, dot + 1);
    }
    domain = d;
}

void LdapBind::domainNameToDn()
{
    if (iContains(domain, "DC=")) return;
    // "one.two" becomes "DC=one,DC=two", and an empty domain becomes "DC=".
    domain = "DC=" + iReplaceAll(domain, ".", ",DC=");
}

bool LdapBind::testBindResult(int messageId, LDAPMessage** answer)
{
    timeval tv{};
    // Waits for the complete result of this message id, bounded by the limit built into tv from
    // the time-out.
    int type = ldap_result(ld, messageId, LDAP_MSG_ALL, const_cast<timeval*>(ldapTimeLimit(timeout, tv)), answer);
    // On success the answer is left for the caller, who must free it.
    if (type == LDAP_RES_BIND) {
        result = 0;
        return true;
    }
    int code;
    const char* message;
    char* serverMessage = nullptr;
    // When the handle gives no LDAP error, result keeps ldap_result's own return: -1 for a lost
    // server, 0 for a time-out, any other value for an unexpected message type.
    if (!getErrCodeAndMessages(ld, code, message, serverMessage)) {
        ldapLog(kLogBindFailure, "Can't bind to LDAP server %s. ldap_result() failed. User name: %s, err. code %d (%s)\n",
                host.c_str(), user.c_str(), type,
                type == -1  ? "server is probably down"
                : type == 0 ? "connection timed out"
                            : "invalid response");
        result = type;
    } else {
        result = code;
        ldapLog(kLogBindFailure,
                "Can't bind to LDAP server %s. ldap_result() failed. User name: %s. Err. code: %d, message: %s, LDAP "
                "srv. message: %s. ThreadId: %zu\n",
                host.c_str(), user.c_str(), code, message, serverMessage ? serverMessage : "(NULL)", logThreadId());
    }
    if (serverMessage) ldap_memfree(serverMessage);
    // On failure the answer is freed and the caller's pointer is cleared, so callers free only
    // after a true return.
    if (*answer) {
        ldap_msgfree(*answer);
        *answer = nullptr;
    }
    return false;
}

void LdapBind::logBindFailure()
{
    int code;
    const char* message;
    char* serverMessage = nullptr;
    // The code is read from the handle after a failed send and kept as lastResult.
    getErrCodeAndMessages(ld, code, message, serverMessage);
    result = code;
    ldapLog(kLogBindFailure,
            "Can't bind to LDAP server %s. %s bind failed. User name: %s. Err. code: %d, message: %s, LDAP srv. "
            "message: %s. ThreadId: %zu\n",
            host.c_str(), method.c_str(), user.c_str(), code, message, serverMessage ? serverMessage : "(NULL)",
            logThreadId());
    if (serverMessage) ldap_memfree(serverMessage);
}

void LdapBind::logBindResult(int code)
{
    // result is set whether or not the bind succeeded; only the log line differs.
    result = code;
    if (code == 0)
        ldapLog(kLogDetail, "Successfuly authenticated to LDAP server %s as user %s using %s authentication. ThreadId: %zu\n",
                host.c_str(), user.c_str(), method.c_str(), logThreadId());
    else
        ldapLog(kLogDetail,
                "Can't bind to LDAP server %s using %s authentication. User name: %s. Message: %s, code: %d. "
                "ThreadId: %zu\n",
                host.c_str(), method.c_str(), user.c_str(), ldap_err2string(code), code, logThreadId());
}

// ---- simple ----

LdapSimpleBind::LdapSimpleBind(LDAP* ld, const char* host, long timeoutSeconds, const char* user,
                               const char* domain, const char* password, int serverKind)
    : LdapBind(ld, host, "simple", timeoutSeconds, user, domain, password, serverKind)
{
}

void LdapSimpleBind::computeSuitableUsername()
{
    // Active Directory servers get the base class's user@domain form.
    if (serverKind == kServerKindActiveDirectory) {
        LdapBind::computeSuitableUsername();
        return;
    }
    // A name containing '=' is used as the DN as given. Otherwise "john" with "one.two" becomes
    // "uid=john,cn=users,DC=one,DC=two".
    if (user.find('=') != std::string::npos) return;
    domainNameToDn();
    user = "uid=" + user + ",cn=users," + domain;
}

bool LdapSimpleBind::doBind()
{
    // An unauthenticated bind is never made.
    if (user.empty() || password.empty()) return false;
    // The berval points into the password buffer without copying it.
    berval cred{static_cast<ber_len_t>(password.size()), password.data()};
    int id = -1;
    // An asynchronous send; either a non-success code or a message id of -1 counts as a failed
    // send.
    if (ldap_sasl_bind(ld, user.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &id) != LDAP_SUCCESS) id = -1;
    if (id == -1) {
        logBindFailure();
        return false;
    }
    LDAPMessage* answer = nullptr;
    if (!testBindResult(id, &answer)) return false;
    // LDAP_OTHER remains if parsing does not set rc. The final 1 frees the answer.
    int rc = LDAP_OTHER;
    ldap_parse_result(ld, answer, &rc, nullptr, nullptr, nullptr, nullptr, 1);
    logBindResult(rc);
    return rc == 0;
}

// ---- SASL ----

LdapSaslBind::LdapSaslBind(LDAP* ld, const char* host, const std::string& mechanism, long timeoutSeconds,
                           const char* user, const char* domain, const char* password, int serverKind,
                           boost::shared_ptr<zanto::auth::CallbackClient>& callback)
    : LdapBind(ld, host, "SASL/" + mechanism, timeoutSeconds, user, domain, password, serverKind),
      callback(callback)
{
}

void LdapSaslBind::computeSuitableUsername()
{
    // An empty domain leaves the name as it is, so "john" stays "john".
    if (user.find('@') != std::string::npos || domain.empty()) return;
    // Example: "CN=John Smith,OU=Staff,DC=one,DC=two" keeps only the value "John Smith".
    size_t prefix = iStartsWith(user, "UID=") ? 4 : iStartsWith(user, "CN=") ? 3 : 0;
    if (prefix) {
        std::string rest = user.substr(prefix);
        size_t i = 0;
        for (; i < rest.size(); ++i) {
            // A backslash skips the next character, so an escaped comma stays in the value
            // together with its backslash: "cn=a\,b,dc=x" gives "a\,b".
            if (rest[i] == '\\') {
                ++i;
                continue;
            }
            if (rest[i] == ',') break;
        }
        user = rest.substr(0, i);
    }
    domainDnToName();
    user += "@" + domain;
}

bool LdapSaslBind::doBind()
{
    if (user.empty()) return false;
    size_t at = user.find('@');
    // Without '@', the whole name is the user and the realm is empty.
    std::string name = user.substr(0, at);
    std::string realm = at == std::string::npos ? std::string() : user.substr(at + 1);
    zanto::auth::AuthParamClient params(name, realm, password);
    params.setHost(host);
    params.setService("ldap");
    // method is "SASL/" plus the mechanism, so the text after the first '/' is the mechanism.
    std::string mechanism = method.substr(method.find('/') + 1);
    LdapSaslAuth exchange(ld);
    AuthenticationStatus status = exchange.authenticate(mechanism.c_str(), params, callback);
    // Same length, so the assignment overwrites the parameters' own copy in place.
    params.setPassword(std::string(password.size(), '\0'));
    // The line follows the exchange: a failed exchange that the server never refused (an
    // unknown mechanism, a server proof that did not check) is a local failure.
    int code = exchange.lastLdapCode();
    if (status != zanto::auth::AuthSuccess && code == 0) code = LDAP_LOCAL_ERROR;
    logBindResult(code);
    return status == zanto::auth::AuthSuccess;
}

AuthenticationStatus LdapSaslAuth::sendResponseGetChallenge(std::string& message)
{
    std::string credentials;
    // message carries base64 both ways: the decoded bytes are sent, and the server's reply is
    // encoded back into the same string.
    if (!message.empty()) zanto::utils::decodeBase64(message, credentials);
    berval cred{static_cast<ber_len_t>(credentials.size()), credentials.data()};
    // The exchange's opening request carries no credentials at all: the client has not spoken
    // yet, and an empty value would be an initial response, which server-first mechanisms
    // (CRAM-MD5) refuse. Answers to a challenge carry their value, empty or not.
    const bool opening = lastCode != LDAP_SASL_BIND_IN_PROGRESS && message.empty();
    berval* serverCred = nullptr;
    int rc = ldap_sasl_bind_s(ld, nullptr, mechanismName.c_str(), opening ? nullptr : &cred, nullptr, nullptr,
                              &serverCred);
    // Kept for doBind's error code and for the opening test of the next step.
    lastCode = rc;
    wipeString(credentials);
    AuthenticationStatus status;
    // Any code other than success or in-progress ends the exchange as failed, with an empty
    // message.
    if (rc != LDAP_SUCCESS && rc != LDAP_SASL_BIND_IN_PROGRESS) {
        message.clear();
        status = zanto::auth::AuthFailed;
    } else {
        status = rc == LDAP_SASL_BIND_IN_PROGRESS ? zanto::auth::AuthContinue : zanto::auth::AuthSuccess;
        // Only non-empty server data is encoded back into message.
        if (serverCred && serverCred->bv_val && serverCred->bv_len)
            zanto::utils::encodeBase64(std::string(serverCred->bv_val, serverCred->bv_len), message, false, 79, true);
    }
    if (serverCred) ber_bvfree(serverCred);
    return status;
}

unsigned SaslAuthCb::mapLevel(int level)
{
    // Bits 2 and 3 are kept, bits 0 and 1 are swapped, and higher bits are dropped. Example: 5
    // (0101) gives 4|2|0 = 6, and 16 gives 0.
    return static_cast<unsigned>((level & 0xC) | ((level & 1) << 1) | ((level >> 1) & 1));
}

void SaslAuthCb::log(int level, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    zanto::utils::vsnprintfx(line, sizeof line, format, args);
    va_end(args);
    // The formatted line is passed through "%s", so a '%' in the mechanism's text is not read as a
    // format.
    ldapLog(mapLevel(level), "%s", line);
}

// ---- binder ----

FallbackBinder::FallbackBinder(long timeoutSeconds, boost::shared_ptr<zanto::auth::CallbackClient>& callback,
                               const std::vector<std::string>& methods, unsigned allowedServerKinds)
    : timeout(timeoutSeconds), callback(callback), methods(methods), allowedKinds(allowedServerKinds)
{
    // An empty list is replaced by the default order.
    if (this->methods.empty()) this->methods = {"DIGEST-MD5", "CRAM-MD5", "simple"};
}

bool FallbackBinder::bind(LDAP* ld, const char* host, const char* user, const char* domain, const char* password)
{
    triedMethods.clear();
    std::vector<std::string> mechanisms, capabilities;
    queryRootDSE(ld, timeout, "supportedSASLMechanisms", mechanisms);
    queryRootDSE(ld, timeout, "supportedCapabilities", capabilities);
    unsigned kind = static_cast<unsigned>(kServerKindOther);
    // A server announcing this capability value is treated as Active Directory; any other server
    // is kServerKindOther.
    for (const auto& c : capabilities)
        if (iEquals(c, "1.2.840.113556.1.4.800")) kind = kServerKindActiveDirectory;
    // Kinds are tested as bit masks. kServerKindOther is -2, which as unsigned has every bit set
    // except the lowest, so a mask of ~0u accepts both kinds and a mask of 1 accepts only Active
    // Directory. A refused kind fails with LDAP_CONNECT_ERROR before any bind is tried.
    if ((kind & allowedKinds) == 0) {
        result = LDAP_CONNECT_ERROR;
        return false;
    }
    std::vector<std::string> tryList;
    // The order follows the server's list; the caller's list only filters it, and the server's
    // spelling is passed on.
    for (const auto& m : mechanisms)
        for (const auto& allowed : methods)
            if (iEquals(m, allowed)) {
                tryList.push_back(m);
                break;
            }
    // simple is appended last whenever the caller allows it, whatever the root DSE lists.
    for (const auto& allowed : methods)
        if (iEquals(allowed, "simple")) {
            tryList.push_back("simple");
            break;
        }
    for (const auto& name : tryList) {
        triedMethods.push_back(name);
        // Each attempt rewrites the name afresh from the original user and domain.
        LdapBind* b = LdapBind::getInstance(name, ld, host, user, domain, password, timeout, callback, kind);
        bool ok = b->doBind();
        // Overwritten on every attempt, so after all attempts fail it holds the last method's
        // code.
        result = b->lastResult();
        delete b;
        if (ok) return true;
    }
    return false;
}

} // namespace zanto::ldapc
