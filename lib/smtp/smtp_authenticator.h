// SMTP AUTH authenticators: each binds the method name sent after "auth" to a SASL client
// mechanism of the authentication library, which answers the server's 334 prompts. Made per
// exchange; the mechanism is released with the authenticator.
#pragma once

#include "auth/auth_callbacks.h"
#include "auth/sasl.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace zanto::smtp {

class Authenticator {
public:
    // The method name; the client sends it upper-cased.
    virtual std::string getMethod() = 0;
    virtual ~Authenticator();

    // The mechanism that answers the prompts; empty until a subclass sets it.
    const boost::shared_ptr<zanto::auth::Sasl>& getMechanism() const { return mechanism; }

protected:
    boost::shared_ptr<zanto::auth::Sasl> mechanism;
};

// AUTH LOGIN: the user name and the password, each in answer to one prompt.
class AuthenticatorLOGIN : public Authenticator {
public:
    AuthenticatorLOGIN(const std::string& user, const std::string& password);
    // "login"
    std::string getMethod() override;
};

// The mechanism's logging callback: discards every line, so no credential can reach a log.
class SmtpCallback : public zanto::auth::CallbackClient {
public:
    SmtpCallback() = default;
    void log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
};

} // namespace zanto::smtp
