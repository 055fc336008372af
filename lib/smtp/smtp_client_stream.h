// SMTPClientStream: a small SMTP client (RFC 5321 commands, EHLO capabilities, AUTH) that is
// itself an iostream. The caller connects, names sender and recipients, then writes the body
// with the stream operators; the installed body buffer dot-stuffs it. Each command waits for
// its reply, which is evaluated into last-reply and last-error records; a negative reply puts
// the stream into its failed state (bad bit), so the rest of the transaction sends nothing
// and the caller reads the outcome at the end. One thread uses a client at a time.
//
// Replies are outside input: a line over kMaxReplyLine octets or a reply of more than
// kMaxReplyLines lines fails the read as at end of input.
#pragma once

#include "smtp/smtp_authenticator.h"
#include "smtp/smtp_client_buffer.h"
#include "smtp/smtp_error.h"
#include "ssl/tcp_iostream.h"

#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zanto::smtp {

// Whether an address may go into a command: no control character (CR, LF, NUL, ...), no
// DEL, no "<" or ">".
bool isSafeMailAddress(const std::string& address);

// Bits of the recipient command's NOTIFY parameter; exactly DELAY | FAILURE sends none.
inline constexpr unsigned long kNotifySuccess = 1;
inline constexpr unsigned long kNotifyDelay = 2;
inline constexpr unsigned long kNotifyFailure = 4;

// getAuthCapa bits.
inline constexpr unsigned kAuthGssapi = 0x1;
inline constexpr unsigned kAuthDigestMd5 = 0x2;
inline constexpr unsigned kAuthCramMd5 = 0x4;
inline constexpr unsigned kAuthLogin = 0x8;
inline constexpr unsigned kAuthPlain = 0x10;
inline constexpr unsigned kAuthNtlm = 0x20;

class SMTPClientStream : public zanto::utils::basic_tcpclientiostream {
public:
    static constexpr std::size_t kMaxReplyLine = 4096;
    static constexpr int kMaxReplyLines = 100;

    // Plain TCP; nothing is connected yet.
    SMTPClientStream(const zanto::utils::InetSocketAddress& local,
                     const zanto::utils::InetSocketAddress& server, long inputBufferSize,
                     long outputBufferSize);
    // Over the TLS-capable buffer: with tlsAtConnect TLS starts right after the TCP connect
    // (implicit TLS), else the connection stays plain. The server's chain and address (or the
    // name set with tlsBuffer()->setExpectedHostName) are checked unless turned off there.
    SMTPClientStream(const zanto::utils::InetSSLSocketAddress& local,
                     const zanto::utils::InetSSLSocketAddress& server, long inputBufferSize,
                     long outputBufferSize, bool tlsAtConnect);
    // Disconnects when the connection is open.
    ~SMTPClientStream() override;
    SMTPClientStream(const SMTPClientStream&) = delete;
    SMTPClientStream& operator=(const SMTPClientStream&) = delete;

    // --- Connection and authentication ---
    // Greeting, EHLO (HELO when it fails), then startTls().
    virtual void connect();
    // connect(), then AUTH LOGIN when healthy and not yet authenticated.
    void connect(const std::string& user, const std::string& password);
    void connect(Authenticator& authenticator);
    // 0 authenticated (235), 1 mechanism too weak (534), 2 encryption required (538),
    // 3 already authenticated (nothing sent), 4 anything else. force clears a failed state.
    int authenticate(Authenticator& authenticator, bool force);
    int authenticate(const std::string& user, const std::string& password, bool force);
    // Ends an open body with ".", says QUIT when greeted, waits (at most one receive time-out
    // in all) for the server to close, and closes.
    void disconnect();

    // --- Mail transaction: each command waits for its reply and evaluates it ---
    void initializeSending(const std::string& from, const std::string& to, unsigned long notify);
    void initializeSending(const std::string& from, const std::vector<std::string>& to, unsigned long notify);
    void initializeSendingPrepare(const std::string& from);
    void initializeSendingAddRecipient(const std::string& to, unsigned long notify);
    // "data" and the body opened.
    void initializeSendingFinish();
    // An unsafe address fails the stream without sending anything.
    void sendMailFromCommand(const std::string& from);
    void sendRecipientCommand(const std::string& to, unsigned long notify);
    // Does not mark the body open.
    void sendDataCommand();
    // Copies a whole input stream as body lines: CRs dropped, each LF sent as CR LF; an
    // unterminated last line is ended too. (A friend, so the ostream's own operators stay visible.)
    friend SMTPClientStream& operator<<(SMTPClientStream& out, std::istream& in);

    // --- Replies ---
    // 0 for 2yz, 1 for 1yz and 3yz, 2 for 4yz and 5yz, else the code. Outputs may be null.
    int getLastReply(unsigned* code, std::string* text, std::string* description);
    // The same for the last reply with a code of 400 or more.
    int getLastError(unsigned* code, std::string* text, std::string* description);
    int getReplyClass(std::string* text);
    int getReplySubject(std::string* text);
    // The stream failed, or the last reply code is 400 or more.
    bool error();
    // Whether the server accepted the last message's end of data.
    bool isDataAccepted() const { return dataAccepted; }
    bool getCapability(const std::string& name, std::vector<std::string>& params) const;
    bool getAuthCapa(unsigned& mask) const;
    // The name sent with EHLO and HELO.
    std::string getClientName();
    // Reverse-resolves the server's address; throws CantResolveException.
    std::string getSmtpServerName();

protected:
    // Called at the end of connect(); does nothing here.
    virtual void startTls();
    // Stores one EHLO capability line (keyword lower-cased, parameters appended).
    virtual void processCapabilitiesResponseLine(const std::string& line);

    bool getResponse(std::string& reply);
    void checkReturnCode2(const std::string& reply);
    bool getCapabilities();
    void sayHelo();
    int doAuthenticate(Authenticator& authenticator);
    int getLastSomething(unsigned which, unsigned* code, std::string* text, std::string* description);

    // Writes the text and flushes; nothing is written on a failed stream.
    void sendCommand(const std::string& text);
    // One line without its LF, bounded by kMaxReplyLine; false (eof and fail bits) when the
    // input ended, timed out or the line is too long, or when the stream had failed.
    bool readLine(std::string& line);
    // Reads the lines that follow `line` while it continues the reply ("-" after the code),
    // handing each to onLine; false when a line cannot be read or the reply runs past
    // kMaxReplyLines (then as at end of input). `line` ends as the reply's last line.
    bool readContinuationLines(std::string& line, const std::function<void(const std::string&)>& onLine);
    // The buffer that talks to the server (below the body buffer).
    zanto::utils::tcpbuffer& connection() { return *connectionBuffer; }

    std::map<std::string, std::vector<std::string>> capabilities;
    bool tlsActive = false;
    bool inData = false;
    bool greetingReceived = false;
    int lastReplyCode = 250;
    std::string lastReplyText;
    int lastErrorCode = 250;
    std::string lastErrorText;
    bool authenticated = false;
    SMTPError replyTexts;
    int replyClass = 0;
    int replySubject = 0;
    std::unique_ptr<SMTPClientBuffer> bodyBuffer;
    // Set while connect() runs for an exchange that will authenticate afterwards.
    bool authFollows = false;
    bool dataAccepted = false;

private:
    void installBodyBuffer();
    // A further line after a negative reply is read only when data is already waiting.
    bool lineWaiting();

    zanto::utils::tcpbuffer* connectionBuffer = nullptr;
};

SMTPClientStream& operator<<(SMTPClientStream& out, std::istream& in);

} // namespace zanto::smtp
