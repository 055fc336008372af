// Peers for the SMTP tests: the scripted server (exact transcripts, misbehaviour on demand)
// and an aiosmtpd server with LOGIN, PLAIN and CRAM-MD5 that records every message it accepts.
// Both run as child processes from a temporary directory and end with their objects.
#pragma once

#include "test_support.h"

#include <memory>
#include <string>
#include <vector>

namespace zt::test {

// scripted_smtp_server.py with a JSON script (see the script's header for its form).
class ScriptedSmtpServer {
public:
    explicit ScriptedSmtpServer(const std::string& script);
    int port() const { return port_; }
    // Everything the client sent, once it has closed the connection.
    std::string transcript();

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// One message as the aiosmtpd fixture received it.
struct ReceivedMail {
    std::string from;
    std::vector<std::string> to;
    std::string content; // the data as received, dot-stuffing undone
    std::string login;   // the authenticated user, empty without AUTH
    bool tls = false;
};

struct AiosmtpdOptions {
    std::string host = "127.0.0.1";
    int port = 0; // 0: a free loopback port
    std::string user = "logger";
    std::string password = "S3cr3t-pw!";
    bool builtinLoginPrompts = false; // aiosmtpd's own "User Name" prompts instead of "Username:"
    std::string starttlsCert;         // offers STARTTLS with this certificate and key
    std::string starttlsKey;
    std::string implicitTlsCert; // TLS from the first byte
    std::string implicitTlsKey;
    const NetNamespace* netns = nullptr; // runs the server inside this namespace
};

class AiosmtpdServer {
public:
    explicit AiosmtpdServer(const AiosmtpdOptions& options = {});
    int port() const { return port_; }
    // Waits until count messages were recorded and returns all recorded so far.
    std::vector<ReceivedMail> mails(std::size_t count = 1);
    // The AUTH commands the server saw (mechanism names), in order.
    std::vector<std::string> authAttempts();
    // The server's own output (its log).
    std::string output() const { return process_->output(); }

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// Path of a test script in lib/smtp.
std::string smtpScript(const std::string& name);

} // namespace zt::test
