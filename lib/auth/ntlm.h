// NTLM through Samba's ntlm_auth helper. Neither side computes NTLM itself: each runs the
// helper as a child and relays the Base64 NTLM messages over its line protocol
// ("squid-2.5-ntlmssp" on the server, "ntlmssp-client-1" on the client).
#pragma once

#include "auth/sasl.h"
#include "utils/sys/process.h"

#include <memory>
#include <string>
#include <vector>

namespace zanto::auth {

// Where the helper and sudo live and how long one answer may take. Process-wide.
struct NtlmHelperSettings {
    std::string ntlmAuthPath = "/usr/bin/ntlm_auth";
    std::string sudoPath = "/usr/bin/sudo";
    int readTimeoutMs = 10000;

    static NtlmHelperSettings get();
    static void set(const NtlmHelperSettings& settings);
};

// One ntlm_auth child spoken to line by line; every read is bounded by the settings'
// time, after which the child is killed and counts as gone.
class NtlmHelperProcess {
public:
    NtlmHelperProcess();
    ~NtlmHelperProcess();
    NtlmHelperProcess(const NtlmHelperProcess&) = delete;
    NtlmHelperProcess& operator=(const NtlmHelperProcess&) = delete;

    bool start(const std::vector<std::string>& argv);
    // Writes the line and reads one answer line (with its line feed). False when the
    // helper is gone, the write fails, or no whole line comes in time.
    bool exchange(const std::string& line, std::string& answer);
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    bool running() const { return started_ && !gone_; }

private:
    bool writeLine(const std::string& line);
    bool readLine(std::string& line);
    void giveUp();

    std::unique_ptr<zanto::tiny::ZProcWrapper> process_;
    std::string pending_; // read but not yet handed out
    bool started_ = false;
    bool gone_ = false;
    int timeoutMs_;
};

// True when text (after one trailing CR/LF is dropped) is non-empty Base64 on one line.
bool isOneBase64Line(const std::string& text);

class NtlmServer : public SaslServer {
public:
    // Throws std::bad_cast when params is not an AuthParamServer.
    explicit NtlmServer(const AuthParam& params);
    ~NtlmServer() override = default;

    std::string getName() const override { return "NTLM"; }
    bool acquireDelegatedCredentials(gss_cred_id_struct*&) override { return true; }
    bool releaseDelegatedCredentials(gss_cred_id_struct*&) override { return true; }

    pid_t helperPid() const { return helper_.pid(); }

protected:
    AuthenticationStatus stepInternal(std::string& message) override;

private:
    AuthenticationStatus finishWithUser(const std::string& answer, std::string& message);

    AuthParamServer ownParams;
    std::string line;
    NtlmHelperProcess helper_;
};

class NtlmClient : public SaslClient {
public:
    explicit NtlmClient(const AuthParam& params);
    ~NtlmClient() override = default;

    std::string getName() const override { return "NTLM"; }
    // Not used by any step.
    virtual bool getCredentials() { return true; }
    virtual AuthenticationStatus initializeSecurityContext(std::string&) { return AuthError; }

    pid_t helperPid() const { return helper_.pid(); }

protected:
    AuthenticationStatus stepInternal(std::string& message) override;

private:
    bool sendPassword(std::string& answer);

    NtlmHelperProcess helper_;
};

} // namespace zanto::auth
