/*
 * Server-side GSS-API support: a helper that runs each GSS call under one static mutex, a holder
 * of the library's functions with error-text and wrap/unwrap helpers, the principal-to-local-user
 * check, and two step machines driven by repeated step(message) calls.
 * GssApiServerBase::stepInternal keeps stepCounter across calls: 0 acquires acceptor credentials,
 * 1 feeds base64 client tokens to acceptSecurityContext until the context completes, 2 and 3
 * exchange the wrapped layer offer and the client's reply, and any later call fails.
 * GssApiServerUnix supplies those steps on one credential handle, one context and the displayed
 * client name, and its destructor frees all three. SpnegoServerUnix reuses the credential and
 * context steps but runs the name check as soon as the context completes, with no layer exchange.
 */
#include "auth/gss_api.h"

#include "utils/fs/dynlib.h"

#include <utility>

namespace zanto::auth {

namespace {

// Runs one GSS-API call under the process-wide lock, released right after it.
template <class Call> OM_uint32 locked(Call&& call)
{
    // Every GSS-API call in this file goes through here, so acceptors on different threads never
    // call into the library at the same time; the lock is held for the single call only, never
    // across a whole exchange.
    LibGssApiUnix::gssGlobalMutex.writeLock();
    OM_uint32 major = std::forward<Call>(call)();
    LibGssApiUnix::gssGlobalMutex.unlock();
    return major;
}

// The four bytes wrapped and sent as the server's layer offer; receiveSsfReply requires the
// client's reply to start with the same first byte, 1.
const char kNoLayer[4] = {1, 0, 0, 0};

} // namespace

// Static, so one lock is shared by every LibGssApiUnix instance and thus by every acceptor in the
// process.
zanto::tiny::ZMutex LibGssApiUnix::gssGlobalMutex;

Lib::~Lib()
{
    // Only a handle that open stored is closed; a default-constructed Lib closes nothing.
    if (handle_ != nullptr) zanto::tiny::dllClose(handle_);
}

void* Lib::open(const std::string& path, int flags)
{
    // The result is stored before the null check, so a failed open leaves handle_ null and the
    // destructor skips it.
    handle_ = zanto::tiny::dllOpen(path.c_str(), flags);
    if (handle_ == nullptr) throw Exception("Unable to dlopen " + path);
    return handle_;
}

// Each member points at the function of the directly linked GSS-API library, and hostBasedService
// at its host-based service name type, so none of them needs lib to be opened.
LibGssApiUnix::LibGssApiUnix()
    : hostBasedService(GSS_C_NT_HOSTBASED_SERVICE), importName(&::gss_import_name),
      acquireCred(&::gss_acquire_cred), acceptSecContext(&::gss_accept_sec_context),
      initSecContext(&::gss_init_sec_context), inquireContext(&::gss_inquire_context),
      displayName(&::gss_display_name), releaseName(&::gss_release_name), releaseBuffer(&::gss_release_buffer),
      releaseCred(&::gss_release_cred), deleteSecContext(&::gss_delete_sec_context),
      displayStatus(&::gss_display_status)
{
}

// The library hands out status messages one per call and leaves messageContext nonzero while more
// follow; the loop appends each part and stops when the context returns to zero or after 42 parts.
bool LibGssApiUnix::getGssError(std::string& text, unsigned code, int statusType)
{
    text.clear();
    OM_uint32 messageContext = 0;
    for (int taken = 0; taken < 42; ++taken) {
        OM_uint32 minor = 0;
        gss_buffer_desc part{0, nullptr};
        OM_uint32 major = locked(
            [&] { return displayStatus(&minor, code, statusType, GSS_C_NO_OID, &messageContext, &part); });
        // Major values 0 and 1 are accepted; anything larger means the display call itself failed,
        // and the note is appended to whatever text was gathered so far.
        if (major > 1) {
            text += "Error while getting GSS-API error message";
            return false;
        }
        text.append(static_cast<const char*>(part.value), part.length);
        locked([&] { return releaseBuffer(&minor, &part); });
        if (messageContext == 0) break;
    }
    return true;
}

void LibGssApiUnix::logGssError(zanto::utils::CallbackLogging* log, int level, const char* what, unsigned major,
                                unsigned minor)
{
    // A null sink means nothing is looked up or logged.
    if (log == nullptr) return;
    std::string majorText, minorText;
    // The major code is resolved as a GSS status and the minor as a mechanism status; a failed
    // lookup still logs, with the partial text plus the error note.
    getGssError(majorText, major, GSS_C_GSS_CODE);
    getGssError(minorText, minor, GSS_C_MECH_CODE);
    log->log(level, "GSS-API: %s. Main error: (%u) %s. Minor code: (%u) %s\n", what, major, majorText.c_str(),
             minor, minorText.c_str());
}

bool LibGssApiUnix::wrapMessage(std::string& out, zanto::utils::CallbackLogging* log, gss_ctx_id_struct* context,
                                const void* data, size_t length)
{
    OM_uint32 minor = 0;
    gss_buffer_desc input{length, const_cast<void*>(data)};
    gss_buffer_desc wrapped{0, nullptr};
    OM_uint32 major = locked([&] {
        // The 0 flag asks for integrity only, without confidentiality, at the default protection;
        // conf_state is not requested.
        return ::gss_wrap(&minor, context, 0, GSS_C_QOP_DEFAULT, &input, nullptr, &wrapped);
    });
    if (major != GSS_S_COMPLETE) {
        logGssError(log, 1, "unexpected error, unable to gss_wrap a message", major, minor);
        return false;
    }
    // The token is copied out before the library buffer is released; a failed release is logged
    // but the call still returns true, since out is already complete.
    out.assign(static_cast<const char*>(wrapped.value), wrapped.length);
    major = locked([&] { return releaseBuffer(&minor, &wrapped); });
    if (major != GSS_S_COMPLETE)
        logGssError(log, 1, "unexpected error, unable to release a buffer with output token", major, minor);
    return true;
}

bool LibGssApiUnix::unwrapMessage(std::string& out, zanto::utils::CallbackLogging* log, const std::string& note,
                                  gss_ctx_id_struct* context, const void* data, size_t length)
{
    OM_uint32 minor = 0;
    gss_buffer_desc input{length, const_cast<void*>(data)};
    gss_buffer_desc plain{0, nullptr};
    OM_uint32 major =
        locked([&] { return ::gss_unwrap(&minor, context, &input, &plain, nullptr, nullptr); });
    if (major != GSS_S_COMPLETE) {
        logGssError(log, 1, ("unable to gss_unwrap a message" + note).c_str(), major, minor);
        return false;
    }
    out.assign(static_cast<const char*>(plain.value), plain.length);
    major = locked([&] { return releaseBuffer(&minor, &plain); });
    if (major != GSS_S_COMPLETE)
        logGssError(log, 1, "unexpected error, unable to release a buffer with output token", major, minor);
    return true;
}

int gssApiFinalNameCheck(std::string& user, std::string& name, CallbackServer& callback,
                         const std::string& principal, const AuthParamServer& params)
{
    size_t at = principal.find('@');
    name = principal.substr(0, at);
    std::string realm = at == std::string::npos ? std::string() : principal.substr(at + 1);
    std::string domain;
    if (!callback.checkKerberosRealm(name, realm, domain)) {
        callback.log(kAuthLogDetail, "GSS-API: user %s in realm %s not allowed, not authenticating.\n",
                     name.c_str(), realm.c_str());
        name.clear();
        return 1;
    }
    user = name + "@" + domain;
    // user has already been set and is left as it is when the lookup fails; only name is cleared,
    // so callers must go by the return value.
    if (callback.lookupUser(user, params) != 0) {
        callback.log(kAuthLogDetail, "GSS-API: user lookup failed for user %s, not authenticating.\n",
                     user.c_str());
        name.clear();
        return 1;
    }
    callback.log(kAuthLogDetail, "GSS-API: authentication of user %s succeeded.\n", user.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------

int GssApiServerBase::finalNameCheck(const std::string& principal, std::string& name)
{
    // Without a host callback no name can be checked, so the login is refused.
    if (!callback_) return 1;
    // The mapped user goes into localUserName, which stepInternal copies to authenticatedUser only
    // on success.
    return gssApiFinalNameCheck(localUserName, name, *callback_, principal, params);
}

AuthenticationStatus GssApiServerBase::finishRow(AuthenticationStatus r, std::string& message)
{
    // Only a continue sends data, the token buffer in base64; any other status leaves message as
    // the caller passed it.
    if (r == AuthContinue) message = toBase64Line(tokenBuffer);
    return r;
}

AuthenticationStatus GssApiServerBase::stepInternal(std::string& message)
{
    // With an empty message the server waits for the client's first token; a non-empty one falls
    // through to step 1 in the same call.
    if (stepCounter == 0) {
        if (!getServiceCredentials()) return AuthError;
        stepCounter = 1;
        if (message.empty()) return AuthContinue;
    }
    // stepCounter stays 1 while acceptSecurityContext returns continue, so each further client
    // token goes into the same context.
    if (stepCounter == 1) {
        if (!fromBase64(message, tokenBuffer)) return AuthFailed;
        AuthenticationStatus r = acceptSecurityContext();
        if (r != AuthSuccess) return finishRow(r, message);
        stepCounter = 2;
        // A non-empty final token still has to reach the client; its next message then arrives at
        // step 2 and triggers the offer.
        if (!tokenBuffer.empty()) {
            log(kAuthLogDetail, "GSS-API: acceptSecurityContext() completed, sending last token to client.\n");
            return finishRow(AuthContinue, message);
        }
        log(kAuthLogDetail, "GSS-API: acceptSecurityContext() completed successfully, will immediately send SSF "
                            "capabilities.\n");
        // sendSsfOffer moves stepCounter from 2 to 3, so the client's next message is read as its
        // layer reply.
        return finishRow(sendSsfOffer(), message);
    }
    if (stepCounter == 2) {
        if (!fromBase64(message, tokenBuffer)) return AuthFailed;
        // A non-empty message here is only logged; the offer is sent anyway.
        if (!tokenBuffer.empty()) log(kAuthLogDetail, "GSS-API: Unexpected data from client, trying to continue.\n");
        return finishRow(sendSsfOffer(), message);
    }
    if (stepCounter == 3) {
        if (!fromBase64(message, tokenBuffer)) return AuthFailed;
        // receiveSsfReply moves stepCounter to 4, so every later call reaches the failure below.
        AuthenticationStatus r = receiveSsfReply();
        // The user counts as authenticated only when the final check accepted it.
        if (r == AuthSuccess) authenticatedUser = localUserName;
        return finishRow(r, message);
    }
    log(kAuthLogDetail, "GSS-API: Unexpected data received after auth.\n");
    return AuthFailed;
}

// ---------------------------------------------------------------------------------------

GssApiServerUnix::~GssApiServerUnix()
{
    OM_uint32 minor = 0;
    // clientName is filled only by a successful displayName, so a zero length means no library
    // buffer to free; each handle is released only when it was set.
    if (clientName.length != 0) locked([&] { return gss.releaseBuffer(&minor, &clientName); });
    if (context != GSS_C_NO_CONTEXT)
        locked([&] { return gss.deleteSecContext(&minor, &context, GSS_C_NO_BUFFER); });
    if (credentials != GSS_C_NO_CREDENTIAL) locked([&] { return gss.releaseCred(&minor, &credentials); });
}

std::string GssApiServerUnix::getClientName() const
{
    // Empty until acceptSecurityContext has displayed the name of a completed context.
    if (clientName.value == nullptr) return {};
    return std::string(static_cast<const char*>(clientName.value), clientName.length);
}

bool GssApiServerUnix::getServiceCredentials()
{
    OM_uint32 minor = 0;
    OM_uint32 major = locked([&] {
        // GSS_C_NO_NAME with GSS_C_ACCEPT asks for the default acceptor credentials, for whatever
        // service key the keytab holds, with no time limit; failure makes step 0 return AuthError.
        return gss.acquireCred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                               &credentials, nullptr, nullptr);
    });
    if (major != GSS_S_COMPLETE) {
        gss.logGssError(logSink(), 1, "acquiring credentials failed", major, minor);
        return false;
    }
    return true;
}

AuthenticationStatus GssApiServerUnix::acceptSecurityContext()
{
    log(kAuthLogDetail, "GSS-API: about to pass client's token to gss_accept_sec_context\n");
    OM_uint32 minor = 0;
    // The input points into tokenBuffer itself, which is overwritten only after the call returns.
    gss_buffer_desc input{tokenBuffer.size(), tokenBuffer.data()};
    gss_buffer_desc output{0, nullptr};
    gss_name_t source = GSS_C_NO_NAME;
    OM_uint32 major = locked([&] {
        return gss.acceptSecContext(&minor, &context, credentials, &input, GSS_C_NO_CHANNEL_BINDINGS, &source,
                                    nullptr, &output, nullptr, nullptr, nullptr);
    });
    // 0 means complete and 1 that another leg is needed; any other value fails the step.
    if (major >= 2) {
        gss.logGssError(logSink(), 4, "error while accepting security context", major, minor);
        return AuthFailed;
    }
    logTargetServiceName();
    AuthenticationStatus result = AuthSuccess;
    // Only a complete context yields the client's name here; clientName is what the later steps
    // check and the destructor frees.
    if (major == GSS_S_COMPLETE) {
        OM_uint32 m = locked([&] { return gss.displayName(&minor, source, &clientName, nullptr); });
        if (m != GSS_S_COMPLETE) {
            gss.logGssError(logSink(), 1, "unexpected error, unable to display client name", m, minor);
            result = AuthFailed;
        } else {
            log(kAuthLogDetail, "GSS-API: client %.*s sent valid credentials.\n", static_cast<int>(clientName.length),
                static_cast<const char*>(clientName.value));
        }
    } else {
        // Not complete yet: the token goes to the client and the context is finished later.
        result = AuthContinue;
    }
    // On complete or continue the output token, possibly empty, replaces the client's token and is
    // what finishRow sends; on failure tokenBuffer keeps the client's input.
    if (result != AuthFailed) tokenBuffer.assign(static_cast<const char*>(output.value), output.length);
    if (source != GSS_C_NO_NAME) {
        OM_uint32 m = locked([&] { return gss.releaseName(&minor, &source); });
        if (m != GSS_S_COMPLETE)
            gss.logGssError(logSink(), 1, "unexpected error, unable to release a buffer with client name", m, minor);
    }
    OM_uint32 m = locked([&] { return gss.releaseBuffer(&minor, &output); });
    if (m != GSS_S_COMPLETE)
        gss.logGssError(logSink(), 1, "unexpected error, unable to release a buffer with output token", m, minor);
    return result;
}

void GssApiServerUnix::logTargetServiceName()
{
    OM_uint32 minor = 0;
    gss_name_t target = GSS_C_NO_NAME;
    OM_uint32 major = locked([&] {
        return gss.inquireContext(&minor, context, nullptr, &target, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    if (major >= 2) {
        gss.logGssError(logSink(), 4, "cannot inquire context", major, minor);
        return;
    }
    gss_buffer_desc text{0, nullptr};
    major = locked([&] { return gss.displayName(&minor, target, &text, nullptr); });
    if (major != GSS_S_COMPLETE)
        gss.logGssError(logSink(), 1, "unexpected error, unable to display service name", major, minor);
    else
        log(kAuthLogDetail, "GSS-API: client tries to authenticate against service %.*s.\n",
            static_cast<int>(text.length), static_cast<const char*>(text.value));
    if (target != GSS_C_NO_NAME) {
        major = locked([&] { return gss.releaseName(&minor, &target); });
        if (major != GSS_S_COMPLETE)
            gss.logGssError(logSink(), 1, "unexpected error, unable to release a buffer with service name", major,
                            minor);
    }
    // text is released even when displayName failed, when it still holds the empty buffer set
    // above.
    major = locked([&] { return gss.releaseBuffer(&minor, &text); });
    if (major != GSS_S_COMPLETE)
        gss.logGssError(logSink(), 1, "unexpected error, unable to release a buffer with service name token", major,
                        minor);
}

AuthenticationStatus GssApiServerUnix::sendSsfOffer()
{
    std::string name = getClientName();
    log(kAuthLogDetail, "GSS-API: sending SSF capabilities to client %s.\n", name.c_str());
    // The counter advances before the wrap, so a failed wrap does not repeat this step.
    ++stepCounter;
    return gss.wrapMessage(tokenBuffer, logSink(), context, kNoLayer, sizeof kNoLayer) ? AuthContinue : AuthFailed;
}

AuthenticationStatus GssApiServerUnix::receiveSsfReply()
{
    std::string name = getClientName();
    log(kAuthLogDetail, "GSS-API: received selected SSF from client %s.\n", name.c_str());
    // Advanced to 4 up front, so whether the reply is accepted or refused this is the last step.
    ++stepCounter;
    std::string reply;
    if (!gss.unwrapMessage(reply, logSink(), " (client " + name + ")", context, tokenBuffer.data(),
                           tokenBuffer.size()))
        return AuthFailed;
    // Only the length and the first byte are checked: a 3-byte reply fails here, while bytes
    // beyond the fourth are ignored.
    if (reply.size() < 4) {
        log(kAuthLogDetail, "GSS-API: Client %s returned a too short (%zu bytes) ssf response.\n", name.c_str(),
            reply.size());
        return AuthFailed;
    }
    if (reply[0] != 1) {
        log(kAuthLogDetail, "GSS-API: Client %s sent ssf=%d different from ours=%d, not authenticating.\n",
            name.c_str(), static_cast<unsigned char>(reply[0]), 1);
        return AuthFailed;
    }
    std::string user;
    // The displayed client name is the principal checked; finalNameCheck keeps the mapped user in
    // localUserName, so the local copy is discarded.
    return finalNameCheck(name, user) == 0 ? AuthSuccess : AuthFailed;
}

// ---------------------------------------------------------------------------------------

AuthenticationStatus SpnegoServerUnix::stepInternal(std::string& message)
{
    if (stepCounter == 0) {
        if (!getServiceCredentials()) return AuthError;
        stepCounter = 1;
        if (message.empty()) return AuthContinue;
    }
    if (stepCounter == 1) {
        if (!fromBase64(message, tokenBuffer)) return AuthFailed;
        // Only logged: such a token still goes to acceptSecurityContext.
        if (tokenBuffer.compare(0, 7, "NTLMSSP") == 0)
            log(kAuthLogDetail, "SPNEGO: NTLM instead of GSS-API used by the client, single sign-on will fail.\n");
        AuthenticationStatus r = acceptSecurityContext();
        if (r != AuthSuccess) return finishRow(r, message);
        stepCounter = 2;
        std::string user, name;
        // The name check runs right after the context completes; without a callback the result is
        // the refusal code 1.
        int check = callback_ ? gssApiFinalNameCheck(user, name, *callback_, getClientName(), params) : 1;
        if (check != 0) {
            log(kAuthLogDetail, "SPNEGO: acceptSecurityContext() completed, but login not allowed.\n");
            // On refusal no final token is sent and the nonzero check code is returned as the
            // status, which the tests expect as AuthFailed.
            message.clear();
            return static_cast<AuthenticationStatus>(check);
        }
        authenticatedUser = user;
        log(kAuthLogDetail, "SPNEGO: acceptSecurityContext() completed, sending last token to client.\n");
        // An empty final token gives an empty message; otherwise the client receives it to finish
        // its side of the context.
        message = tokenBuffer.empty() ? std::string() : toBase64Line(tokenBuffer);
        return AuthSuccess;
    }
    // stepCounter is 2 after success, so any further call ends here.
    log(kAuthLogDetail, "SPNEGO: Unexpected data received after auth.\n");
    return AuthFailed;
}

} // namespace zanto::auth
