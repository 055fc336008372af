/*
 * Settings sit in one function-local static behind a mutex, and each mechanism copies them when it
 * starts. NtlmHelperProcess writes whole lines to the child's input and reads answer lines against
 * a steady-clock deadline. It keeps any bytes past the first line feed in pending_. A failed
 * exchange kills the child and marks it gone, so every later exchange fails at once. NtlmServer
 * moves through stepCounter 0 (start), 1 (YR, expecting TT) and then KK, expecting AF, with the
 * user check in finishWithUser. NtlmClient sends PW and YR, then relays the server's text with TT.
 */
#include "auth/ntlm.h"

#include "utils/base/str_edit.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace zanto::auth {

namespace {

std::mutex settingsMutex;
// get and set copy the whole struct under the mutex, so no caller holds a reference to the shared
// value outside the lock.
NtlmHelperSettings& settingsStore()
{
    static NtlmHelperSettings settings;
    return settings;
}

// Writes all of data with SIGPIPE held back, so a helper that exited turns into a failed
// write rather than a signal that ends the process.
bool writeAllNoSigpipe(int fd, const std::string& data)
{
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // Only this thread's mask changes, and the old mask is restored before returning on every
    // path.
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // An interrupted write is retried. A write returning 0 or any other error ends the loop
        // with ok false.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Without consuming the SIGPIPE raised by the failed write, restoring the old mask would
    // deliver it.
    if (!ok && errno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipeOnly, nullptr, &zero); // drop the pending SIGPIPE
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

bool isBase64Char(char c)
{
    // Spaces, CR, LF and ';' are all rejected. This is what keeps peer text from carrying a second
    // helper command.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

} // namespace

NtlmHelperSettings NtlmHelperSettings::get()
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return settingsStore();
}

void NtlmHelperSettings::set(const NtlmHelperSettings& settings)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    settingsStore() = settings;
}

bool isOneBase64Line(const std::string& text)
{
    std::string body = text;
    // At most one LF and then one CR are removed, in that order. "abc\r\n" passes as "abc", while
    // "abc\n\n" keeps a line feed and fails.
    if (!body.empty() && body.back() == '\n') body.pop_back();
    if (!body.empty() && body.back() == '\r') body.pop_back();
    if (body.empty()) return false;
    for (char c : body)
        if (!isBase64Char(c)) return false;
    return true;
}

// The timeout is read once here, so later settings changes do not affect an existing helper.
NtlmHelperProcess::NtlmHelperProcess() : timeoutMs_(NtlmHelperSettings::get().readTimeoutMs) {}

NtlmHelperProcess::~NtlmHelperProcess() = default; // the wrapper kills and reaps the child

bool NtlmHelperProcess::start(const std::vector<std::string>& argv)
{
    using zanto::tiny::ZProcWrapper;
    process_ = std::make_unique<ZProcWrapper>(
        ZProcWrapper::StdInOut | ZProcWrapper::KillOnDestroy | ZProcWrapper::NoPid, -1, nullptr);
    std::vector<const char*> args;
    // The pointers refer to the caller's strings. The list ends with nullptr, as exec-style
    // argument lists require.
    for (const std::string& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    started_ = process_->runProcess(args.data());
    // A failed start counts as gone, so running() is false and exchange never reaches the unusable
    // process.
    gone_ = !started_;
    return started_;
}

void NtlmHelperProcess::giveUp()
{
    // SIGKILL only: the wrapper reaps the child when it is destroyed, so its id cannot be
    // reused before then.
    if (started_ && !gone_ && process_->pid() > 0) ::kill(process_->pid(), SIGKILL);
    gone_ = true;
}

bool NtlmHelperProcess::writeLine(const std::string& line)
{
    int fd = -1;
    if (!process_->stdInPipe().getHandle(zanto::tiny::Pipe::WriteEnd, fd)) return false;
    std::string out = line;
    // A line feed is added only when missing, so "YR" is sent as "YR\n".
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return writeAllNoSigpipe(fd, out);
}

bool NtlmHelperProcess::readLine(std::string& line)
{
    int fd = -1;
    if (!process_->stdOutPipe().getHandle(zanto::tiny::Pipe::ReadEnd, fd)) return false;
    // There is one deadline for the whole line, not one per poll or read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (;;) {
        // Buffered bytes are checked first, so a line left over from an earlier read is returned
        // without polling. The line keeps its line feed.
        size_t eol = pending_.find('\n');
        if (eol != std::string::npos) {
            line = pending_.substr(0, eol + 1);
            pending_.erase(0, eol + 1);
            return true;
        }
        // Rounded up: poll's whole milliseconds must not end the wait before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false; // the helper closed its output
        pending_.append(buf, static_cast<size_t>(n));
        // Output that never brings a line feed cannot grow the buffer past kMaxPeerMessage.
        if (pending_.size() > kMaxPeerMessage) return false;
    }
}

bool NtlmHelperProcess::exchange(const std::string& line, std::string& answer)
{
    // On every failure answer is left empty and the helper is killed.
    answer.clear();
    if (!running()) return false;
    if (writeLine(line) && readLine(answer)) return true;
    answer.clear();
    giveUp();
    return false;
}

// ---------------------------------------------------------------------------------------

NtlmServer::NtlmServer(const AuthParam& params)
    : SaslServer(params), ownParams(dynamic_cast<const AuthParamServer&>(params))
{
}

AuthenticationStatus NtlmServer::stepInternal(std::string& message)
{
    // When not root, the helper runs through sudo with its path as sudo's first argument. An empty
    // first message returns AuthContinue; otherwise the call falls through to step 1 in the same
    // call.
    if (stepCounter == 0) {
        NtlmHelperSettings settings = NtlmHelperSettings::get();
        std::vector<std::string> argv;
        if (::geteuid() != 0) argv.push_back(settings.sudoPath);
        argv.push_back(settings.ntlmAuthPath);
        argv.push_back("--helper-protocol=squid-2.5-ntlmssp");
        if (!helper_.start(argv)) return AuthError;
        stepCounter = 1;
        if (message.empty()) return AuthContinue;
    }
    if (stepCounter == 1) {
        // The peer's text goes to the helper only as one line of Base64.
        if (!isOneBase64Line(zanto::utils::trim(message))) {
            message.clear();
            return AuthFailed;
        }
        // The peer text is trimmed before use, so " TlRMTVNTUAAB\r\n" is sent as "YR
        // TlRMTVNTUAAB".
        line = "YR " + zanto::utils::trim(message);
        std::string answer;
        if (!helper_.exchange(line, answer)) {
            log(kAuthLogDetail, "NTLM: no response from NTLM server.\n");
            return AuthError;
        }
        answer = zanto::utils::trim(answer);
        // An answer shorter than two characters never matches, so an empty answer is an error.
        if (answer.compare(0, 2, "TT") != 0) {
            log(kAuthLogDetail, "NTLM: unexpected response from NTLM server.(%s)\n", answer.c_str());
            return AuthError;
        }
        // The three characters "TT " are dropped, so "TT Q0g=" becomes "Q0g=". The answer was
        // trimmed above, so no line feed remains.
        message = answer.size() > 3 ? answer.substr(3) : std::string();
        stepCounter = 2;
        return AuthContinue;
    }
    // Every call after step 1 is treated as the final message, because stepCounter is not advanced
    // again.
    if (!isOneBase64Line(zanto::utils::trim(message))) {
        message.clear();
        return AuthFailed;
    }
    line = "KK " + zanto::utils::trim(message);
    std::string answer;
    if (!helper_.exchange(line, answer)) {
        log(kAuthLogDetail, "NTLM: no response from NTLM server.\n");
        message.clear();
        return AuthError;
    }
    // NA, BH or any other answer gives AuthFailed. On success message is left as the peer sent it.
    if (answer.compare(0, 2, "AF") != 0) {
        log(kAuthLogDetail, "NTLM: authentication has failed. - %s\n", zanto::utils::trim(answer).c_str());
        message.clear();
        return AuthFailed;
    }
    return finishWithUser(answer, message);
}

AuthenticationStatus NtlmServer::finishWithUser(const std::string& answer, std::string& message)
{
    // The name is split at the first backslash. "A\\B\\C" gives domain "A" and user "B\\C", and a
    // name without a backslash leaves domain empty.
    std::string who = zanto::utils::trim(answer.size() > 3 ? answer.substr(3) : std::string());
    std::string domain;
    std::string user = who;
    size_t slash = who.find('\\');
    if (slash != std::string::npos) {
        domain = who.substr(0, slash);
        user = who.substr(slash + 1);
    }
    if (!callback_) {
        message.clear();
        return AuthError;
    }
    std::string realm;
    if (!callback_->checkNTDomainBindIp(user, domain, realm, ownParams.getBindIPAddress())) {
        message.clear();
        return AuthFailed;
    }
    if (!realm.empty()) user += "@" + realm;
    std::string translated;
    callback_->translateUserName(user, params, translated);
    // The translated name is both what is looked up and what becomes authenticatedUser. Any
    // nonzero lookup result is a failure.
    if (callback_->lookupUser(translated, params) != 0) {
        log(kAuthLogDetail, "NTLM cannot find user %s\n", translated.c_str());
        return AuthFailed;
    }
    log(kAuthLogDetail, "NTLM successfully authenticated user %s\n", translated.c_str());
    authenticatedUser = translated;
    return AuthSuccess;
}

// ---------------------------------------------------------------------------------------

NtlmClient::NtlmClient(const AuthParam& params) : SaslClient(params) {}

// The password goes to the helper over its input, never on its command line. The helper
// acknowledges it with "OK".
bool NtlmClient::sendPassword(std::string& answer)
{
    // The password is Base64-encoded, so it stays on one line. Success needs an answer starting
    // with "OK".
    return helper_.exchange("PW " + toBase64Line(params.getPassword()), answer) &&
           answer.compare(0, 2, "OK") == 0;
}

AuthenticationStatus NtlmClient::stepInternal(std::string& message)
{
    if (stepCounter == 0) {
        NtlmHelperSettings settings = NtlmHelperSettings::get();
        // The client never goes through sudo, and the user and domain are passed as arguments.
        std::vector<std::string> argv = {settings.ntlmAuthPath, "--helper-protocol=ntlmssp-client-1",
                                         "--username=" + params.getUser(), "--domain=" + params.getDomain()};
        if (!helper_.start(argv)) return AuthFailed;
        stepCounter = 1;
        std::string answer;
        if (!sendPassword(answer)) return AuthFailed;
        // "YR" with no payload asks the helper for the first NTLM message.
        if (!helper_.exchange("YR", answer)) return AuthFailed;
        if (answer.compare(0, 2, "PW") == 0) {
            // Asked again for the password: answer the same way and repeat the request.
            if (!sendPassword(answer) || !helper_.exchange("YR", answer)) return AuthFailed;
        }
        if (answer.compare(0, 2, "YR") != 0) return AuthFailed;
        // Client answers are not trimmed, so the payload keeps the helper's line feed: "YR TlRM\n"
        // gives "TlRM\n".
        message = answer.size() > 3 ? answer.substr(3) : std::string();
        return AuthContinue;
    }
    // The server's text goes to the helper only as one line of Base64.
    if (!isOneBase64Line(message)) {
        message.clear();
        return AuthFailed;
    }
    std::string answer;
    bool answered = helper_.exchange("TT " + message, answer);
    // message is cleared before the status check, so every failure returns it empty.
    message.clear();
    if (!answered || answer.compare(0, 2, "AF") != 0) return AuthFailed;
    // The AF payload is the final message for the server.
    message = answer.size() > 3 ? answer.substr(3) : std::string();
    return AuthSuccess;
}

} // namespace zanto::auth
