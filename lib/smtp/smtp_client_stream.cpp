/*
 * Drives an SMTP session over a TCP or TLS iostream: connect() reads the greeting and sends EHLO
 * with HELO as fallback, authentication feeds 334 prompts to a SASL mechanism, initializeSending()
 * issues MAIL FROM, RCPT TO and DATA, the caller writes the body, and disconnect() ends the body,
 * sends QUIT and closes. Writes pass through the dot-stuffing body buffer, while replies are read
 * straight from the connection buffer. checkReturnCode2 keeps the last reply and error codes and
 * marks the stream bad on anything not 2xx or 3xx; once bad, later steps send nothing.
 */
#include "smtp/smtp_client_stream.h"

#include "auth/sasl_registry.h"
#include "utils/net/inet_address.h"
#include "utils/sys/os_info.h"

#include <algorithm>
#include <chrono>

namespace zanto::smtp {

using zanto::utils::InetSocketAddress;
using zanto::utils::InetSSLSocketAddress;

namespace {

// ASCII only and independent of the locale, so keywords and host names compare the same whatever
// locale is set.
char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerCased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), lowerAscii);
    return text;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return lowerCased(a) == lowerCased(b);
}

// The recipient command's NOTIFY parameter for a bit set.
std::string notifyPart(unsigned long notify)
{
    // DELAY with FAILURE gives no parameter at all, zero gives NEVER, and any other set lists its
    // names in fixed order, e.g. SUCCESS with FAILURE gives " NOTIFY=SUCCESS,FAILURE".
    if (notify == (kNotifyDelay | kNotifyFailure)) return {};
    if (notify == 0) return " NOTIFY=NEVER";
    std::string names;
    const std::pair<unsigned long, const char*> bits[] = {
        {kNotifySuccess, "SUCCESS"}, {kNotifyDelay, "DELAY"}, {kNotifyFailure, "FAILURE"}};
    for (const auto& [bit, name] : bits) {
        if (!(notify & bit)) continue;
        if (!names.empty()) names += ',';
        names += name;
    }
    return " NOTIFY=" + names;
}

} // namespace

bool isSafeMailAddress(const std::string& address)
{
    // Rejects control bytes, DEL and angle brackets: a CR or LF would end the command line early
    // and a '>' would close the address path inside the command. An empty address passes.
    return std::none_of(address.begin(), address.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '<' || c == '>';
    });
}

// ---------------------------------------------------------------------------------------------
// Construction

SMTPClientStream::SMTPClientStream(const InetSocketAddress& local, const InetSocketAddress& server,
                                   long inputBufferSize, long outputBufferSize)
    : basic_tcpclientiostream(server, local, inputBufferSize, outputBufferSize)
{
    // Must run in the constructor body, after the base has installed the connection buffer.
    installBodyBuffer();
}

SMTPClientStream::SMTPClientStream(const InetSSLSocketAddress& local, const InetSSLSocketAddress& server,
                                   long inputBufferSize, long outputBufferSize, bool tlsAtConnect)
    : basic_tcpclientiostream(server, local, inputBufferSize, outputBufferSize, tlsAtConnect)
{
    installBodyBuffer();
}

void SMTPClientStream::installBodyBuffer()
{
    // The base installed the connection's buffer; the body buffer goes in front of it.
    connectionBuffer = static_cast<zanto::utils::tcpbuffer*>(rdbuf());
    bodyBuffer = std::make_unique<SMTPClientBuffer>(connectionBuffer);
    rdbuf(bodyBuffer.get());
}

SMTPClientStream::~SMTPClientStream()
{
    // Ends an open body and sends QUIT as an explicit disconnect() would.
    if (isConnected()) disconnect();
}

// ---------------------------------------------------------------------------------------------
// Reading and evaluating replies

bool SMTPClientStream::readLine(std::string& line)
{
    line.clear();
    // A stream that already failed reads nothing and only gains failbit, so eof() stays false and
    // getResponse can tell this case from a dropped connection.
    if (!good()) {
        setstate(std::ios::failbit);
        return false;
    }
    for (;;) {
        const auto c = connectionBuffer->sbumpc();
        if (traits_type::eq_int_type(c, traits_type::eof())) break;
        const char byte = traits_type::to_char_type(c);
        // The line feed is consumed but not stored; a CR before it stays in the line and is dealt
        // with by the callers.
        if (byte == '\n') return true;
        // A line longer than kMaxReplyLine bytes ends the read like a closed connection, with
        // eofbit and failbit.
        if (line.size() >= kMaxReplyLine) break;
        line += byte;
    }
    setstate(std::ios::eofbit | std::ios::failbit);
    return false;
}

bool SMTPClientStream::getResponse(std::string& reply)
{
    std::string line;
    if (!readLine(line)) {
        if (eof()) return false;
        reply.clear(); // failed earlier: evaluated as a failure without waiting
        return true;
    }
    reply = line;
    // Continuation lines are joined without separators, each keeping its CR; the first line's code
    // decides the evaluation.
    return readContinuationLines(line, [&reply](const std::string& next) { reply += next; });
}

bool SMTPClientStream::readContinuationLines(std::string& line,
                                             const std::function<void(const std::string&)>& onLine)
{
    int lines = 1;
    // A dash as fourth byte marks a continuation, e.g. "250-SIZE 1000" is followed by more and
    // "250 OK" ends the reply; more than kMaxReplyLines lines fails the stream as a dropped
    // connection would.
    while (line.size() >= 4 && line[3] == '-') {
        if (++lines > kMaxReplyLines) {
            setstate(std::ios::eofbit | std::ios::failbit);
            return false;
        }
        if (!readLine(line)) return false;
        onLine(line);
    }
    return true;
}

bool SMTPClientStream::lineWaiting()
{
    // Lets checkReturnCode2 take a further line only when one can be read without waiting.
    return connectionBuffer->in_avail() > 0 || connectionBuffer->isRecvReady() == 2;
}

void SMTPClientStream::checkReturnCode2(const std::string& reply)
{
    std::string extension;
    // An empty reply or one not starting with 2 or 3 always marks the stream bad, whether or not a
    // further line was read.
    if (reply.empty() || (reply[0] != '2' && reply[0] != '3')) {
        // Real servers send nothing after a refusal: a further line is taken only when it is
        // already there, never waited for.
        std::string line;
        if (reply.size() >= 3 && good() && lineWaiting() && readLine(line)) {
            line.erase(line.find_last_not_of(" \r\n\t") + 1);
            // The further line's text from its tenth byte on is appended to the error text below.
            if (line.size() >= 9) extension = line.substr(9);
        }
        setstate(std::ios::badbit);
    }
    // Shorter replies, such as the empty one from a failed read, leave every stored code and text
    // unchanged.
    if (reply.size() < 3) return;
    replyClass = reply[0] - '0';
    replySubject = reply[1] - '0';
    // E.g. "535 5.7.8 Bad\r" gives class 5, subject 3, code 535 and text "5.7.8 Bad".
    lastReplyCode = 100 * (reply[0] - '0') + 10 * (reply[1] - '0') + (reply[2] - '0');
    lastReplyText = reply.size() > 4 ? reply.substr(4) : std::string();
    if (reply.size() > 4 && reply.back() == '\r') lastReplyText.pop_back();
    // Only codes of 400 and above replace the last error, so it stays readable through
    // getLastError after a later success.
    if (lastReplyCode >= 400) {
        lastReplyText += extension;
        lastErrorCode = lastReplyCode;
        lastErrorText = lastReplyText;
    }
}

void SMTPClientStream::sendCommand(const std::string& text)
{
    // Bytes go through the body buffer, so while stuffing is on a command is stuffed too; flush()
    // pushes it to the connection at once.
    write(text.data(), static_cast<std::streamsize>(text.size()));
    flush();
}

// ---------------------------------------------------------------------------------------------
// Connection, capabilities and authentication

void SMTPClientStream::connect()
{
    create(nullptr);
    if (!good()) {
        setstate(std::ios::badbit);
        return;
    }
    std::string greeting;
    // The greeting's code is not checked; greetingReceived records only that a line came without
    // the connection dropping, and decides whether disconnect() sends QUIT.
    greetingReceived = getResponse(greeting);
    // A server that refuses EHLO, or answers it with an error, gets HELO.
    if (!getCapabilities()) sayHelo();
    startTls();
}

void SMTPClientStream::connect(const std::string& user, const std::string& password)
{
    AuthenticatorLOGIN authenticator(user, password);
    connect(authenticator);
}

void SMTPClientStream::connect(Authenticator& authenticator)
{
    // authFollows is raised only for the span of connect().
    authFollows = true;
    connect();
    authFollows = false;
    // Skipped when the connection failed, so no AUTH is sent on a dead stream.
    if (!authenticated && good()) doAuthenticate(authenticator);
}

// Does nothing, so connect() never sends STARTTLS.
void SMTPClientStream::startTls() {}

bool SMTPClientStream::getCapabilities()
{
    if (!good()) return false;
    // Only the continuation lines are parsed as capabilities, since the first line carries the
    // server's name; a one-line reply leaves the table empty.
    sendCommand("ehlo " + getClientName() + "\r\n");
    std::string line;
    if (!readLine(line)) return false;
    // An error reply here is not passed to checkReturnCode2, so the stream stays good for the HELO
    // fallback.
    if (line.empty() || (line[0] != '2' && line[0] != '3')) return false;
    return readContinuationLines(line,
                                 [this](const std::string& next) { processCapabilitiesResponseLine(next); });
}

void SMTPClientStream::sayHelo()
{
    sendCommand("helo " + getClientName() + "\r\n");
    std::string reply;
    getResponse(reply);
    checkReturnCode2(reply);
}

void SMTPClientStream::processCapabilitiesResponseLine(const std::string& line)
{
    static const char kDelimiters[] = " \r\n";
    // E.g. "250-AUTH LOGIN PLAIN\r" stores key "auth" with LOGIN and PLAIN; the CR is a delimiter,
    // so the last parameter has none. Keywords are lower-cased, parameters keep their case, and a
    // repeated keyword adds to its list.
    if (line.size() <= 4) return;
    std::size_t end = line.find_first_of(kDelimiters, 4);
    const std::string keyword = lowerCased(line.substr(4, end == std::string::npos ? end : end - 4));
    if (keyword.empty()) return;
    std::vector<std::string>& params = capabilities[keyword];
    while (end != std::string::npos && line[end] == ' ') {
        const std::size_t start = end + 1;
        end = line.find_first_of(kDelimiters, start);
        std::string token = line.substr(start, end == std::string::npos ? end : end - start);
        if (!token.empty()) params.push_back(std::move(token));
    }
}

bool SMTPClientStream::getCapability(const std::string& name, std::vector<std::string>& params) const
{
    params.clear();
    const auto it = capabilities.find(lowerCased(name));
    if (it == capabilities.end()) return false;
    params = it->second;
    return true;
}

bool SMTPClientStream::getAuthCapa(unsigned& mask) const
{
    static const std::pair<const char*, unsigned> kMechanisms[] = {
        {"gssapi", kAuthGssapi}, {"digest-md5", kAuthDigestMd5}, {"cram-md5", kAuthCramMd5},
        {"login", kAuthLogin},   {"plain", kAuthPlain},          {"ntlm", kAuthNtlm}};
    // The mask is zero when AUTH is absent, and unknown names are ignored; "AUTH CRAM-MD5 LOGIN
    // PLAIN" sets the three matching bits.
    mask = 0;
    std::vector<std::string> params;
    if (!getCapability("auth", params)) return false;
    for (const std::string& param : params) {
        const std::string name = lowerCased(param);
        for (const auto& [mechanism, bit] : kMechanisms)
            if (name == mechanism) mask |= bit;
    }
    return true;
}

int SMTPClientStream::doAuthenticate(Authenticator& authenticator)
{
    // RFC 4954 names mechanisms in upper case only; some servers refuse any other spelling.
    std::string method = authenticator.getMethod();
    std::transform(method.begin(), method.end(), method.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    sendCommand("auth " + method + "\r\n");
    // The mechanism may be empty; the first 334 prompt then ends the exchange with result 4.
    const boost::shared_ptr<zanto::auth::Sasl>& mechanism = authenticator.getMechanism();
    int result = -1;
    for (;;) {
        std::string line;
        // Each prompt is read as one line; the text after the 334 code is turned in place by the
        // mechanism into the answer line sent back.
        if (!readLine(line)) {
            setstate(std::ios::badbit);
            result = 4;
            break;
        }
        checkReturnCode2(line);
        // Any reply other than 334 ends the loop, and its code chooses the result below; a reply
        // not 2xx or 3xx has already marked the stream bad.
        if (lastReplyCode != 334 || !good()) break;
        std::string message = lastReplyText;
        const zanto::auth::AuthenticationStatus status =
            mechanism ? mechanism->step(message) : zanto::auth::AuthError;
        if (status != zanto::auth::AuthSuccess && status != zanto::auth::AuthContinue) {
            setstate(std::ios::badbit);
            result = 4;
            break;
        }
        sendCommand(message + "\r\n");
    }
    if (result < 0) {
        // 235 gives 0, 534 gives 1, 538 gives 2, anything else 4; e.g. 535 for a wrong password
        // gives 4.
        switch (lastReplyCode) {
        case 235:
            result = 0;
            break;
        case 538:
            result = 2;
            break;
        case 534:
            result = 1;
            break;
        default:
            result = 4;
            break;
        }
    }
    authenticated = result == 0;
    return result;
}

int SMTPClientStream::authenticate(Authenticator& authenticator, bool force)
{
    // 3 when already authenticated, with nothing sent; 4 when the stream is bad and force is off.
    // With force the state flags are cleared and the exchange is tried anyway.
    if (authenticated) return 3;
    if (!good()) {
        if (!force) return 4;
        clear();
    }
    return doAuthenticate(authenticator);
}

int SMTPClientStream::authenticate(const std::string& user, const std::string& password, bool force)
{
    AuthenticatorLOGIN authenticator(user, password);
    return authenticate(authenticator, force);
}

void SMTPClientStream::disconnect()
{
    // Stuffing goes off first: the buffer is at a line start after the body's line end, so the
    // terminating "." would otherwise be doubled.
    bodyBuffer->setDotStuffing(false);
    dataAccepted = false;
    if (inData) {
        // Without a line end before it the "." line would be part of the last body line.
        if (!bodyBuffer->isAtLineStart()) write("\r\n", 2);
        sendCommand(".\r\n");
        std::string reply;
        getResponse(reply);
        checkReturnCode2(reply);
        // True only when the reply to the "." line was 2xx or 3xx.
        dataAccepted = good();
    }
    // Without a greeting the server never took part, so no QUIT is sent.
    if (greetingReceived) sendCommand("quit\r\n");

    // The QUIT reply, then the server's close: all within one receive time-out.
    const int timeoutUs = connection().getTimeout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutUs);
    // The 221 reply keeps the stream good; the next read meets the server's close, the empty reply
    // marks the stream bad, and the loop ends. With no time-out set, each read waits as long as it
    // takes.
    while (good()) {
        // The receive time-out shrinks before each read to what is left of one budget, e.g.
        // 1,500,000 µs left gives 1 s and 500,000 µs; the microsecond part never drops below 1000.
        if (timeoutUs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            connection().setTimeoutInSeconds(static_cast<unsigned>(left / 1000000));
            connection().setTimeoutInuSeconds(static_cast<unsigned>(std::max<long>(left % 1000000, 1000)));
        }
        std::string reply;
        getResponse(reply);
        checkReturnCode2(reply);
    }
    // The original time-out is restored for any later use of the connection.
    if (timeoutUs > 0) {
        connection().setTimeoutInSeconds(static_cast<unsigned>(timeoutUs / 1000000));
        connection().setTimeoutInuSeconds(static_cast<unsigned>(timeoutUs % 1000000));
    }

    if (tlsActive) {
        resetSSL();
        tlsActive = false;
    }
    close();
    // Cleared last, so a second call sends no second terminator.
    inData = false;
}

// ---------------------------------------------------------------------------------------------
// Mail transaction

void SMTPClientStream::initializeSending(const std::string& from, const std::string& to, unsigned long notify)
{
    // Each step evaluates its own reply; after a refusal the stream is bad and later steps write
    // nothing.
    initializeSendingPrepare(from);
    initializeSendingAddRecipient(to, notify);
    initializeSendingFinish();
}

void SMTPClientStream::initializeSending(const std::string& from, const std::vector<std::string>& to,
                                         unsigned long notify)
{
    initializeSendingPrepare(from);
    for (const std::string& recipient : to)
        initializeSendingAddRecipient(recipient, notify);
    initializeSendingFinish();
}

void SMTPClientStream::initializeSendingPrepare(const std::string& from)
{
    sendMailFromCommand(from);
}

void SMTPClientStream::initializeSendingAddRecipient(const std::string& to, unsigned long notify)
{
    sendRecipientCommand(to, notify);
}

void SMTPClientStream::initializeSendingFinish()
{
    sendDataCommand();
    inData = true;
}

void SMTPClientStream::sendMailFromCommand(const std::string& from)
{
    // An address that fails the check fails the stream without sending anything.
    if (!isSafeMailAddress(from)) {
        setstate(std::ios::badbit);
        return;
    }
    sendCommand("mail from:<" + from + ">\r\n");
    std::string reply;
    getResponse(reply);
    checkReturnCode2(reply);
}

void SMTPClientStream::sendRecipientCommand(const std::string& to, unsigned long notify)
{
    if (!isSafeMailAddress(to)) {
        setstate(std::ios::badbit);
        return;
    }
    sendCommand("rcpt to:<" + to + ">" + notifyPart(notify) + "\r\n");
    std::string reply;
    getResponse(reply);
    checkReturnCode2(reply);
}

void SMTPClientStream::sendDataCommand()
{
    // Written while stuffing is still off; its line end leaves the buffer at a line start, so a
    // body beginning with "." gets that dot doubled once stuffing is on.
    write("data\r\n", 6);
    bodyBuffer->setDotStuffing(true);
    flush();
    std::string reply;
    getResponse(reply);
    checkReturnCode2(reply);
}

// Normalises line ends to CRLF: every CR is dropped, every LF becomes CRLF, and an unfinished last
// line gets one, e.g. "a\r\nb" goes out as "a\r\nb\r\n". The bytes pass through the body buffer,
// so dot stuffing applies.
SMTPClientStream& operator<<(SMTPClientStream& out, std::istream& in)
{
    bool lineOpen = false;
    char byte;
    while (in.get(byte)) {
        if (byte == '\r') continue;
        if (byte == '\n') {
            out.write("\r\n", 2);
            lineOpen = false;
        } else {
            out.put(byte);
            lineOpen = true;
        }
    }
    if (lineOpen) out.write("\r\n", 2);
    out.flush();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Replies and names

int SMTPClientStream::getLastSomething(unsigned which, unsigned* code, std::string* text,
                                       std::string* description)
{
    // A which of 2 reads the last error, any other value the last reply.
    const int value = which == 2 ? lastErrorCode : lastReplyCode;
    if (code) *code = static_cast<unsigned>(value);
    if (text) {
        *text = which == 2 ? lastErrorText : lastReplyText;
        // Only the first LF and the first CR are removed.
        const std::size_t lf = text->find('\n');
        if (lf != std::string::npos) text->erase(lf, 1);
        const std::size_t cr = text->find('\r');
        if (cr != std::string::npos) text->erase(cr, 1);
    }
    if (description) *description = replyTexts.getErrorText(value);
    // 0 for 2xx, 1 for 1xx and 3xx, 2 for 4xx and 5xx, and the code itself otherwise, e.g. 600
    // comes back as 600.
    if (value >= 200 && value <= 299) return 0;
    if ((value >= 100 && value <= 199) || (value >= 300 && value <= 399)) return 1;
    if (value >= 400 && value <= 599) return 2;
    return value;
}

int SMTPClientStream::getLastReply(unsigned* code, std::string* text, std::string* description)
{
    return getLastSomething(1, code, text, description);
}

int SMTPClientStream::getLastError(unsigned* code, std::string* text, std::string* description)
{
    return getLastSomething(2, code, text, description);
}

int SMTPClientStream::getReplyClass(std::string* text)
{
    if (text) *text = SMTPError::getClassText(replyClass);
    return replyClass;
}

int SMTPClientStream::getReplySubject(std::string* text)
{
    if (text) *text = SMTPError::getSubjectText(replySubject);
    return replySubject;
}

bool SMTPClientStream::error()
{
    // fail() includes badbit, so any refused step counts.
    return fail() || lastReplyCode >= 400;
}

std::string SMTPClientStream::getClientName()
{
    std::string name;
    try {
        // Reverse lookup of the local address; a failed lookup, an empty name or "localhost" falls
        // back to the operating system's host name.
        name = getHost().getAddress().getHostName();
    } catch (const zanto::utils::CantResolveException&) {
        name = "localhost";
    }
    if (name.empty() || equalsIgnoringCase(name, "localhost")) {
        char buffer[1024];
        zanto::utils::OSInfo::getHostname(buffer, sizeof buffer);
        name = buffer;
    }
    return name;
}

std::string SMTPClientStream::getSmtpServerName()
{
    // Lookup failures are not caught here, unlike in getClientName.
    return getPeerHost().getAddress().getHostName();
}

} // namespace zanto::smtp
