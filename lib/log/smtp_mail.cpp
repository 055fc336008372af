#include "log/smtp_mail.h"

#include "ssl/tcp_iostream.h"
#include "utils/thread/zclock.h"

#include <arpa/inet.h>

#include <ctime>

namespace zanto::log {

using zanto::utils::InetSocketAddress;
using zanto::utils::InetSSLSocketAddress;

namespace {

const char kCrLf[] = "\r\n";
const char kSubjectPrefix[] = "Subject: ";

// The current local time as ctime writes it, without its line end; empty when it cannot be
// converted.
std::string ctimeText()
{
    const time_t now = time(nullptr);
    char buffer[64] = "";
    if (!zanto::tiny::z_ctime_r(&now, buffer)) return {};
    std::string text(buffer);
    text.erase(text.find_last_not_of("\r\n") + 1);
    return text;
}

// Cuts text to at most length octets, not inside a UTF-8 sequence.
void cutTo(std::string& text, std::size_t length)
{
    if (text.size() <= length) return;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    text.resize(length);
}

} // namespace

SmtpStream::SmtpStream(const InetSocketAddress& server, const std::string& from, const std::string& to)
    : SMTPClientStream(InetSSLSocketAddress::any(),
                       InetSSLSocketAddress(server.getAddress(), server.getPort(), "", ""), 4096, 4096,
                       false),
      from(from), to(to)
{
}

SmtpStream::~SmtpStream() = default;

void SmtpStream::setExpectedHostName(const std::string& name)
{
    if (zanto::ssl::basic_sslbuffer* tls = tlsBuffer()) tls->setExpectedHostName(name);
}

std::string& SmtpStream::getLine(std::string& text, bool keepEnd)
{
    const std::size_t end = text.find_first_of("\r\n");
    if (end == std::string::npos) return text;
    std::size_t keep = end;
    if (keepEnd) keep += text.compare(end, 2, kCrLf) == 0 ? 2 : 1;
    text.resize(keep);
    return text;
}

void SmtpStream::sendHeader(const std::string& text)
{
    std::string subject = text;
    getLine(subject, false);
    cutTo(subject, kMaxLineLength - (sizeof kSubjectPrefix - 1));
    initializeSending(from, to, zanto::smtp::kNotifyDelay | zanto::smtp::kNotifyFailure);
    const std::string header = "Date:<" + ctimeText() + ">\r\nFrom:<" + from + ">\r\nTo:<" + to + ">\r\n" +
                               kSubjectPrefix + subject + "\r\n\r\n";
    write(header.data(), static_cast<std::streamsize>(header.size()));
}

void SmtpStream::sendMessage(const std::string& text)
{
    std::string body;
    body.reserve(text.size() + text.size() / 64 + 2);
    std::size_t lineLength = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // A bare CR or LF ends a line like CR LF does (RFC 5321 2.3.8).
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            body += kCrLf;
            lineLength = 0;
            continue;
        }
        if (lineLength == kMaxLineLength) {
            body += kCrLf;
            lineLength = 0;
        }
        body += c;
        ++lineLength;
    }
    body += kCrLf;
    write(body.data(), static_cast<std::streamsize>(body.size()));
    flush();
}

void SmtpStream::startTls()
{
    if (!authFollows || !good()) return;
    // Loopback servers stay plain: nothing leaves the machine.
    if ((ntohl(getPeerHost().getAddress().getAddressNet()) >> 24) == 127) return;
    std::vector<std::string> params;
    if (!getCapability("starttls", params)) {
        setstate(std::ios::badbit);
        return;
    }
    sendCommand("starttls\r\n");
    std::string reply;
    getResponse(reply);
    checkReturnCode2(reply);
    if (!good()) return;
    // Bytes after the server's answer came in the clear and could be injected: refuse them.
    if (connection().in_avail() > 0) {
        setstate(std::ios::badbit);
        return;
    }
    startSSL();
    zanto::ssl::basic_sslbuffer* tls = tlsBuffer();
    if (!tls || !tls->isTlsActive()) {
        setstate(std::ios::badbit);
        return;
    }
    tlsActive = true;
    // What the server announced in the clear no longer counts (RFC 3207).
    capabilities.clear();
    if (!getCapabilities()) sayHelo();
}

} // namespace zanto::log
