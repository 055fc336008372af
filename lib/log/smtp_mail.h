// SmtpStream: one log mail over SMTP. It adds to the SMTP client the envelope and header of a
// log message and its body, and keeps credentials off clear-text links: when AUTH will follow
// and the server is not on a loopback address, the connection must turn to TLS (STARTTLS,
// server chain and name checked) before anything else is sent.
#pragma once

#include "smtp/smtp_client_stream.h"

#include <string>

namespace zanto::log {

class SmtpStream : public zanto::smtp::SMTPClientStream {
public:
    // Longest header or body line in octets, without its CR LF (RFC 5321).
    static constexpr std::size_t kMaxLineLength = 998;

    // A client to server from any local address with 4096-byte buffers.
    SmtpStream(const zanto::utils::InetSocketAddress& server, const std::string& from, const std::string& to);
    ~SmtpStream() override;

    // The name the server's certificate must carry; without one its address is checked.
    void setExpectedHostName(const std::string& name);

    // MAIL FROM, RCPT TO and DATA, then the header lines; the Subject is the text's first line.
    void sendHeader(const std::string& text);
    // The text and a line end: bare CRs and LFs become CR LF, lines over kMaxLineLength are broken.
    void sendMessage(const std::string& text);
    // Cuts text in place to its first line (before the first CR or LF); with keepEnd the
    // line end itself (CR, LF or CR LF) stays.
    static std::string& getLine(std::string& text, bool keepEnd);

protected:
    // STARTTLS before AUTH to a server that is not on a loopback address.
    void startTls() override;

private:
    std::string from;
    std::string to;
};

} // namespace zanto::log
