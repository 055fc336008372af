/*
 * Computes both sides of CRAM-MD5. The server builds a greeting from a random number, the time in
 * seconds and the host name. On its second step it checks the client's hex HMAC against the
 * password the host callback gives for the translated name. The client answers the greeting once
 * and afterwards only reports the verdict recorded from the server.
 */
#include "auth/cram_md5.h"

#include "auth/hmac_md5.h"
#include "utils/crypto/random.h"
#include "utils/sys/os_info.h"
#include "utils/thread/zclock.h"

#include <cstdio>

namespace zanto::auth {

namespace {
constexpr size_t kHostNameSize = 1024;
constexpr size_t kDigestLength = 32;

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}
} // namespace

std::string CramMD5Server::makeGreeting()
{
    char host[kHostNameSize];
    zanto::utils::OSInfo::getHostname(host, sizeof host);
    // A random first number (not the process id), so two exchanges never share a greeting.
    unsigned long first = zanto::utils::Random().getUInt();
    long now = static_cast<long>(zanto::tiny::millisec64() / 1000);
    char greetingText[kHostNameSize + 64];
    std::snprintf(greetingText, sizeof greetingText, "<%lu.%li@%s>", first, now, host);
    return greetingText;
}

AuthenticationStatus CramMD5Server::stepInternal(std::string& message)
{
    // Post-increment: the first call sends the greeting, the second verifies, and every later call
    // is an internal error.
    const int counter = stepCounter++;
    if (counter == 0) {
        log(kAuthLogDetail, "CRAM-MD5 started, sending greeting\n");
        greeting = makeGreeting();
        message = toBase64Line(greeting);
        return AuthContinue;
    }
    if (counter == 1) return verify(message);
    log(kAuthLogDetail, "CRAM-MD5 internal error\n");
    return AuthFailed;
}

AuthenticationStatus CramMD5Server::verify(const std::string& message)
{
    std::string decoded;
    fromBase64(message, decoded);
    // Only the first space splits: "tim x b913…" gives user "tim" and a 34-character digest, which
    // the length check then refuses.
    size_t space = decoded.find(' ');
    if (space == std::string::npos) return AuthFailed;
    const std::string user = decoded.substr(0, space);
    const std::string clientDigest = decoded.substr(space + 1);
    // This check comes after parsing, so an answer without a space fails before a missing callback
    // is noticed.
    if (!callback_) return AuthError;

    std::string translated;
    std::string password;
    // The password is looked up under the translated name, which also becomes the authenticated
    // user; the log lines keep the received name.
    callback_->translateUserName(user, params, translated);
    const int found = callback_->getUserPassword(translated, params, password);
    switch (found) {
    case kPasswordDelivered: {
        char expected[kDigestLength + 1];
        hmac_md5(expected, greeting.data(), greeting.size(), password.data(), password.size());
        // Case-insensitive, in constant time: both sides lower-cased, lengths checked first.
        if (clientDigest.size() == kDigestLength && sameSecret(lowerAscii(clientDigest), expected)) {
            log(kAuthLogDetail, "CRAM-MD5 successfully authenticated user %s\n", user.c_str());
            authenticatedUser = translated;
            return AuthSuccess;
        }
        log(kAuthLogDetail, "CRAM-MD5 authentication failed for user %s\n", user.c_str());
        return AuthFailed;
    }
    case kPasswordNoSuchUser:
        log(kAuthLogDetail, "CRAM-MD5 user %s not found\n", user.c_str());
        return AuthFailed;
    case kPasswordAccountDisabled:
        log(kAuthLogDetail, "CRAM-MD5 user %s account disabled\n", user.c_str());
        return AuthFailed;
    case kPasswordNotClearText:
        log(kAuthLogDetail, "CRAM-MD5 user %s has incompatible password type\n", user.c_str());
        return AuthFailed;
    default:
        log(kAuthLogDetail, "CRAM-MD5 unknown error code %d for user %s\n", found, user.c_str());
        return AuthFailed;
    }
}

AuthenticationStatus CramMD5Client::step(std::string& message)
{
    // After its one answer, step returns whatever verdict was last recorded from the server and
    // leaves message as it is.
    if (stepCounter != 0) return lastServerStatus;
    if (tooLong(message)) return AuthFailed;
    std::string greeting;
    fromBase64(message, greeting);
    char digest[kDigestLength + 1];
    const std::string& password = params.getPassword();
    hmac_md5(digest, greeting.data(), greeting.size(), password.data(), password.size());
    // The digest is the hex text the server lower-cases and compares against.
    message = toBase64Line(params.getUser() + " " + digest);
    stepCounter = 1;
    return AuthContinue;
}

} // namespace zanto::auth
