// Server-side Kerberos through MIT's GSS-API: the SASL "GSSAPI" step machine (RFC 4752:
// context, then the security-layer offer of "no layer", then the principal mapped to a
// local user) and the HTTP Negotiate (SPNEGO) acceptor built on it.
#pragma once

#include "auth/sasl.h"
#include "utils/base/callback_logging.h"
#include "utils/thread/zmutex.h"

#include <gssapi/gssapi.h>

#include <string>

namespace zanto::auth {

// One dynamic-library handle, closed on destruction when it was opened.
class Lib {
public:
    Lib() = default;
    ~Lib();
    Lib(const Lib&) = delete;
    Lib& operator=(const Lib&) = delete;
    // Throws Exception("Unable to dlopen " + path) when the library cannot be opened.
    void* open(const std::string& path, int flags);

private:
    void* handle_ = nullptr;
};

// The GSS-API functions the acceptors use, taken from the linked library, and the one
// process-wide lock every GSS-API call is made under.
class LibGssApiUnix {
public:
    LibGssApiUnix();

    static zanto::tiny::ZMutex gssGlobalMutex;

    // Status texts of code (type 1: GSS code, 2: mechanism code), joined.
    bool getGssError(std::string& text, unsigned code, int statusType);
    void logGssError(zanto::utils::CallbackLogging* log, int level, const char* what, unsigned major,
                     unsigned minor);
    // Integrity-only wrap and unwrap; log only receives failures.
    bool wrapMessage(std::string& out, zanto::utils::CallbackLogging* log, gss_ctx_id_struct* context,
                     const void* data, size_t length);
    bool unwrapMessage(std::string& out, zanto::utils::CallbackLogging* log, const std::string& note,
                       gss_ctx_id_struct* context, const void* data, size_t length);

    Lib lib;
    gss_OID hostBasedService;
    decltype(&::gss_import_name) importName;
    decltype(&::gss_acquire_cred) acquireCred;
    decltype(&::gss_accept_sec_context) acceptSecContext;
    decltype(&::gss_init_sec_context) initSecContext;
    decltype(&::gss_inquire_context) inquireContext;
    decltype(&::gss_display_name) displayName;
    decltype(&::gss_release_name) releaseName;
    decltype(&::gss_release_buffer) releaseBuffer;
    decltype(&::gss_release_cred) releaseCred;
    decltype(&::gss_delete_sec_context) deleteSecContext;
    decltype(&::gss_display_status) displayStatus;
};

// Maps principal (name "@" realm) to a local user through the host: 0 when it may log in.
// user gets name "@" the host's domain; name the principal's name (emptied on refusal).
int gssApiFinalNameCheck(std::string& user, std::string& name, CallbackServer& callback,
                         const std::string& principal, const AuthParamServer& params);

class GssApiServerBase : public SaslServer {
public:
    explicit GssApiServerBase(const AuthParam& params) : SaslServer(params) {}
    std::string getName() const override { return "GSSAPI"; }

protected:
    AuthenticationStatus stepInternal(std::string& message) override;

    virtual bool getServiceCredentials() = 0;
    // 0 complete, 2 another leg needed (the token buffer holds what to send), else failed.
    virtual AuthenticationStatus acceptSecurityContext() = 0;
    virtual AuthenticationStatus sendSsfOffer() = 0;
    virtual AuthenticationStatus receiveSsfReply() = 0;
    virtual int finalNameCheck(const std::string& principal, std::string& name);

    // Status r of a row: 2 sends the token buffer.
    AuthenticationStatus finishRow(AuthenticationStatus r, std::string& message);

    std::string tokenBuffer;
    std::string localUserName;
};

class GssApiServerUnix : public GssApiServerBase {
public:
    explicit GssApiServerUnix(const AuthParam& params) : GssApiServerBase(params) {}
    ~GssApiServerUnix() override;

    std::string getClientName() const;

protected:
    bool getServiceCredentials() override;
    AuthenticationStatus acceptSecurityContext() override;
    AuthenticationStatus sendSsfOffer() override;
    AuthenticationStatus receiveSsfReply() override;

    void logTargetServiceName();
    zanto::utils::CallbackLogging* logSink() const { return callback_.get(); }

    gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc clientName{0, nullptr};
    LibGssApiUnix gss;
};

// HTTP Negotiate: one Kerberos leg (more when the GSS layer asks), no security layer.
class SpnegoServerUnix : public GssApiServerUnix {
public:
    explicit SpnegoServerUnix(const AuthParam& params) : GssApiServerUnix(params) {}
    ~SpnegoServerUnix() override = default;
    std::string getName() const override { return "Negotiate"; }

protected:
    AuthenticationStatus stepInternal(std::string& message) override;
    AuthenticationStatus sendSsfOffer() override { return AuthError; }
    AuthenticationStatus receiveSsfReply() override { return AuthError; }
};

} // namespace zanto::auth
