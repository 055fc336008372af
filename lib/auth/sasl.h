// The mechanism base classes. A Sasl object runs one exchange from one side: step() is
// called once per message from the peer and leaves the answer in the same string.
// Server mechanisms (and the NTLM client) keep Sasl::step, which pauses after a failed
// step; other client mechanisms replace step() and never pause.
#pragma once

#include "auth/auth_callbacks.h"
#include "auth/auth_param.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <string>

struct gss_cred_id_struct;

namespace zanto::auth {

// Longest peer message a mechanism accepts (before decoding).
inline constexpr std::size_t kMaxPeerMessage = 256 * 1024;

class Sasl {
public:
    virtual ~Sasl() = default;

    // Runs stepInternal; a failed step (1) returns only after the failure pause.
    virtual AuthenticationStatus step(std::string& message);
    virtual std::string getName() const = 0;
    virtual bool acquireDelegatedCredentials(gss_cred_id_struct*& credentials) = 0;
    virtual bool releaseDelegatedCredentials(gss_cred_id_struct*& credentials);
    virtual std::string getAuthenticatedUser() const = 0;

    // The pause after a failed step, 3000 ms unless a test shortens it. Process-wide.
    static void setFailurePauseMs(int ms);
    static int failurePauseMs();

protected:
    virtual AuthenticationStatus stepInternal(std::string& message) = 0;
    // True when the peer's message is over kMaxPeerMessage.
    static bool tooLong(const std::string& message) { return message.size() > kMaxPeerMessage; }

    int stepCounter = 0;
};

class SaslServer : public Sasl {
public:
    explicit SaslServer(const AuthParam& params);

    void setCallback(const boost::shared_ptr<CallbackServer>& callback) { callback_ = callback; }
    bool acquireDelegatedCredentials(gss_cred_id_struct*& credentials) override;
    std::string getAuthenticatedUser() const override { return authenticatedUser; }

    // Refuses an over-long peer message before the mechanism sees it.
    AuthenticationStatus step(std::string& message) override;

protected:
    // Logs through the host's callback when one is held.
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    AuthParamServer params;
    boost::shared_ptr<CallbackServer> callback_;
    std::string authenticatedUser;
};

class SaslClient : public Sasl {
public:
    explicit SaslClient(const AuthParam& params);

    void setCallback(const boost::shared_ptr<CallbackClient>& callback) { callback_ = callback; }
    // The server's verdict on the last message, set by the exchange driver.
    void setResultOfLastCommunicationWithSaslServer(AuthenticationStatus status)
    {
        lastServerStatus = status;
    }
    bool acquireDelegatedCredentials(gss_cred_id_struct*& credentials) override;
    std::string getAuthenticatedUser() const override { return {}; }

protected:
    AuthenticationStatus stepInternal(std::string& message) override;
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    AuthParamClient params;
    boost::shared_ptr<CallbackClient> callback_;
    AuthenticationStatus lastServerStatus = AuthFailed;
};

// One line of Base64, as every mechanism sends it.
std::string toBase64Line(const std::string& text);
// Decodes Base64; characters outside the alphabet are skipped. Returns false when one was met.
bool fromBase64(const std::string& text, std::string& out);

} // namespace zanto::auth
