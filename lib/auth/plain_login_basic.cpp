/*
 * Runs the server and client sides of the BASIC, PLAIN and LOGIN mechanisms as small step machines
 * driven by a per-object stepCounter. BASIC and PLAIN servers share
 * PasswordTokenServer::stepInternal, which either answers an empty first message through the
 * subclass's firstAnswer or goes straight to verify, which Base64-decodes the token, lets the
 * subclass's parseToken split it into user and password, and hands both to the host callback.
 * LoginServer keeps its own counter so it can prompt separately for the name and then the
 * password. Clients build one Base64 line per step and report the server's recorded verdict at the
 * end.
 */
#include "auth/plain_login_basic.h"

namespace zanto::auth {

namespace {
// These are already Base64, so LoginServer puts them into the message unchanged.
const char kUsernamePrompt[] = "VXNlcm5hbWU6"; // "Username:"
const char kPasswordPrompt[] = "UGFzc3dvcmQ6"; // "Password:"
} // namespace

// BASIC and PLAIN servers

AuthenticationStatus PasswordTokenServer::stepInternal(std::string& message)
{
    // Counter 0 is a fresh exchange, 1 means the first answer was sent, and 2 means a verdict was
    // given. For example, "" moves it to 1 and the token moves it to 2; a third call lands in
    // default and fails.
    switch (stepCounter) {
    case 0:
        if (message.empty()) {
            stepCounter = 1;
            firstAnswer(message);
            return AuthContinue;
        }
        // A non-empty first message is an initial response, so it is verified at once with no
        // first answer.
        stepCounter = 2;
        return verify(message);
    case 1:
        stepCounter = 2;
        return verify(message);
    default:
        ++stepCounter;
        log(kAuthLogDetail, "%s: internal error\n", logTag);
        return AuthFailed;
    }
}

AuthenticationStatus PasswordTokenServer::verify(const std::string& message)
{
    log(kAuthLogDetail, "%s: second step, we get the token\n", logTag);
    std::string decoded;
    // Parsing still runs on whatever decoded holds: a token with a stray trailing "!" still
    // authenticates.
    if (!fromBase64(message, decoded))
        log(kAuthLogDetail, "%s: second step, response is incorrectly formatted, trying to continue\n",
            logTag);
    if (!parseToken(decoded)) {
        log(kAuthLogDetail, "%s: unable to parse token\n", logTag);
        return AuthFailed;
    }
    // This check comes after parsing, and stepCounter is already 2, so a later call fails as an
    // internal error.
    if (!callback_) return AuthError;
    std::string translated;
    callback_->translateUserName(user, params, translated);
    // Any non-zero result is a rejection. The translated name, not the raw one, is both checked
    // and reported as the authenticated user.
    if (callback_->checkUserPassword(translated, params, password) != 0) {
        log(kAuthLogDetail, "%s: second step, user %s authentication failed (wrong password?)\n",
            logTag, translated.c_str());
        return AuthFailed;
    }
    authenticatedUser = translated;
    log(kAuthLogDetail, "%s: second step, user %s authenticated\n", logTag, translated.c_str());
    return AuthSuccess;
}

// BASIC server

void BasicServer::firstAnswer(std::string& message)
{
    log(kAuthLogDetail, "Basic: first step, we respond with realm\n");
    // With realm Test Realm, this gives realm="Test Realm".
    message = "realm=\"" + params.getRealm() + "\"";
}

bool BasicServer::parseToken(const std::string& token)
{
    // Splitting at the first colon lets the password keep its colons: "DOM\alice:pw:with:colons"
    // gives user "DOM\alice" and password "pw:with:colons".
    size_t colon = token.find(':');
    if (token.empty() || colon == std::string::npos) return false;
    user = token.substr(0, colon);
    password = token.substr(colon + 1);
    convertUser();
    return true;
}

void BasicServer::convertUser()
{
    size_t slash = user.find('\\');
    if (slash == std::string::npos) return;
    // Splits at the first backslash: "DOM\alice" becomes "alice@DOM". Names without a backslash
    // are left as they are.
    user = user.substr(slash + 1) + "@" + user.substr(0, slash);
}

// PLAIN server

void PlainServer::firstAnswer(std::string& message)
{
    log(kAuthLogDetail, "PLAIN: first step, we respond with no data\n");
    message.clear();
}

bool PlainServer::parseToken(const std::string& token)
{
    // The part before the first zero byte is skipped. The password runs to the end, zero bytes
    // included: "z\0bob\0c\0d" gives user "bob" and password "c\0d".
    size_t first = token.find('\0');
    if (token.empty() || first == std::string::npos) return false;
    size_t second = token.find('\0', first + 1);
    if (second == std::string::npos) return false;
    user = token.substr(first + 1, second - first - 1);
    password = token.substr(second + 1);
    return true;
}

// LOGIN server

AuthenticationStatus LoginServer::stepInternal(std::string& message)
{
    std::string decoded;
    fromBase64(message, decoded);
    // The counter advances on every call, failures included, so from the fourth call on every call
    // fails without logging.
    const int counter = stepCounter++;
    if (counter >= 3) return AuthFailed;
    // An empty opening message draws the user-name prompt and leaves the counter at 1.
    if (counter == 0 && decoded.empty()) {
        message = kUsernamePrompt;
        return AuthContinue;
    }
    if (counter == 0 || counter == 1) {
        // An initial response carrying the user name skips the user-name prompt.
        stepCounter = 2;
        if (!callback_) return AuthError;
        std::string translated;
        // The name is translated once, here; the password check and the reported user both use
        // this translated form.
        callback_->translateUserName(decoded, params, translated);
        user = translated;
        message = kPasswordPrompt;
        return AuthContinue;
    }
    // Reached at counter 2, where the decoded message is the password.
    if (!callback_) return AuthError;
    if (callback_->checkUserPassword(user, params, decoded) != 0) {
        log(kAuthLogDetail, "LOGIN: second step, user %s authentication failed (wrong password?)\n",
            user.c_str());
        return AuthFailed;
    }
    authenticatedUser = user;
    log(kAuthLogDetail, "LOGIN: second step, user %s authenticated\n", user.c_str());
    return AuthSuccess;
}

// Clients

AuthenticationStatus BasicClient::step(std::string& message)
{
    // Only the first call produces output; the incoming message is ignored. toBase64Line keeps
    // long credentials on a single line.
    if (stepCounter++ != 0) return AuthFailed;
    message = toBase64Line(params.getUser() + ":" + params.getPassword());
    return AuthContinue;
}

AuthenticationStatus PlainClient::step(std::string& message)
{
    const int counter = stepCounter++;
    if (counter == 0) {
        // The authorisation identity is left empty, so the token starts with a zero byte.
        message = toBase64Line(std::string(1, '\0') + params.getUser() + std::string(1, '\0') +
                               params.getPassword());
        return AuthContinue;
    }
    // The second call reports the verdict recorded from the server rather than deciding anything
    // itself.
    if (counter == 1) return lastServerStatus;
    return AuthFailed;
}

AuthenticationStatus LoginClient::step(std::string& message)
{
    const int counter = stepCounter++;
    if (counter == 0 || counter == 1) {
        // The prompt's text is otherwise ignored: the first prompt always gets the user name and
        // the second the password.
        if (tooLong(message)) return AuthFailed;
        message = toBase64Line(counter == 0 ? params.getUser() : params.getPassword());
        return AuthContinue;
    }
    if (counter == 2) return lastServerStatus;
    return AuthFailed;
}

} // namespace zanto::auth
