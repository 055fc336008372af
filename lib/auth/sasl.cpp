/*
 * Runs the shared step logic of the SASL mechanism bases. Sasl::step calls a mechanism's
 * stepInternal and, when that fails, sleeps for a process-wide pause before returning. The pause
 * is kept in an atomic, so a test can change it while other threads read it. SaslServer checks the
 * message length before handing it to Sasl::step. The server and client bases both log through an
 * optional host callback and refuse credential delegation. Two helpers wrap the Base64 utility.
 */
#include "auth/sasl.h"

#include "utils/crypto/base64.h"
#include "utils/thread/zclock.h"

#include <atomic>
#include <cstdarg>

namespace zanto::auth {

namespace {
std::atomic<int> failurePause{3000};
}

void Sasl::setFailurePauseMs(int ms)
{
    failurePause.store(ms);
}

int Sasl::failurePauseMs()
{
    return failurePause.load();
}

AuthenticationStatus Sasl::step(std::string& message)
{
    AuthenticationStatus status = stepInternal(message);
    // Only AuthFailed pauses; AuthContinue and success return at once.
    if (status == AuthFailed) zanto::tiny::msleep(failurePauseMs(), false);
    return status;
}

bool Sasl::releaseDelegatedCredentials(gss_cred_id_struct*&)
{
    return true;
}

SaslServer::SaslServer(const AuthParam& p)
{
    params.setAll(p);
}

AuthenticationStatus SaslServer::step(std::string& message)
{
    if (tooLong(message)) {
        log(kAuthLogDetail, "%s: peer message of %zu bytes refused\n", getName().c_str(), message.size());
        // The same string carries the answer, so clearing it sends an empty reply rather than
        // echoing the refused bytes.
        message.clear();
        // This path returns without calling Sasl::step, so it sleeps itself to keep the same pause
        // as any other failure.
        zanto::tiny::msleep(failurePauseMs(), false);
        return AuthFailed;
    }
    return Sasl::step(message);
}

bool SaslServer::acquireDelegatedCredentials(gss_cred_id_struct*&)
{
    log(kAuthLogDelegation, "%s: Can't delegate credentials.", getName().c_str());
    return false;
}

void SaslServer::log(int level, const char* format, ...)
{
    // With no callback held, the line is dropped and the argument list is never started.
    if (!callback_) return;
    va_list args;
    va_start(args, format);
    callback_->vlog(level, format, args);
    va_end(args);
}

SaslClient::SaslClient(const AuthParam& p)
{
    params.setAll(p);
}

AuthenticationStatus SaslClient::stepInternal(std::string&)
{
    return AuthFailed;
}

bool SaslClient::acquireDelegatedCredentials(gss_cred_id_struct*&)
{
    log(kAuthLogDelegation, "%s: Can't delegate credentials.", getName().c_str());
    return false;
}

void SaslClient::log(int level, const char* format, ...)
{
    if (!callback_) return;
    va_list args;
    va_start(args, format);
    callback_->vlog(level, format, args);
    va_end(args);
}

std::string toBase64Line(const std::string& text)
{
    std::string out;
    zanto::utils::encodeBase64(text, out, false, 79, true);
    return out;
}

bool fromBase64(const std::string& text, std::string& out)
{
    // Cleared first, so a caller's earlier content never mixes with the decoded bytes.
    out.clear();
    return zanto::utils::decodeBase64(text, out);
}

} // namespace zanto::auth
