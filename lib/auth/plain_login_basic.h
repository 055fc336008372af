// The clear-text password mechanisms: PLAIN (authorisation identity, user and password
// separated by zero bytes), LOGIN (user name and password after two prompts) and BASIC
// (HTTP Basic: user ":" password). Servers hand the password to the host to check.
#pragma once

#include "auth/sasl.h"

#include <string>

namespace zanto::auth {

// Shared by BASIC and PLAIN: an optional empty first message draws the mechanism's first
// answer, then one token carries user and password for the host to check.
class PasswordTokenServer : public SaslServer {
public:
    // Fills user and password from the decoded token; false when it is malformed.
    virtual bool parseToken(const std::string& token) = 0;

protected:
    // logTag starts every log line ("Basic", "PLAIN").
    PasswordTokenServer(const AuthParam& params, const char* logTag)
        : SaslServer(params), logTag(logTag) {}
    AuthenticationStatus stepInternal(std::string& message) override;
    // Logs and writes the answer to an empty first message.
    virtual void firstAnswer(std::string& message) = 0;

    std::string user;
    std::string password;

private:
    AuthenticationStatus verify(const std::string& message);

    const char* logTag;
};

class BasicServer : public PasswordTokenServer {
public:
    explicit BasicServer(const AuthParam& params) : PasswordTokenServer(params, "Basic") {}
    std::string getName() const override { return "BASIC"; }

    // user ":" password; a "DOMAIN\user" name becomes "user@DOMAIN". False when there is
    // no token or no ":".
    bool parseToken(const std::string& token) override;
    void convertUser();

protected:
    void firstAnswer(std::string& message) override;
};

class PlainServer : public PasswordTokenServer {
public:
    explicit PlainServer(const AuthParam& params) : PasswordTokenServer(params, "PLAIN") {}
    std::string getName() const override { return "PLAIN"; }

    // authzid NUL user NUL password; false without two zero bytes.
    bool parseToken(const std::string& token) override;

protected:
    void firstAnswer(std::string& message) override;
};

class LoginServer : public SaslServer {
public:
    explicit LoginServer(const AuthParam& params) : SaslServer(params) {}
    std::string getName() const override { return "LOGIN"; }

protected:
    AuthenticationStatus stepInternal(std::string& message) override;

private:
    std::string user;
};

class BasicClient : public SaslClient {
public:
    explicit BasicClient(const AuthParam& params) : SaslClient(params) {}
    std::string getName() const override { return "BASIC"; }
    AuthenticationStatus step(std::string& message) override;
};

class PlainClient : public SaslClient {
public:
    explicit PlainClient(const AuthParam& params) : SaslClient(params) {}
    std::string getName() const override { return "PLAIN"; }
    AuthenticationStatus step(std::string& message) override;
};

// Answers the first challenge with the user name and the second with the password,
// whatever their text: servers word their prompts differently.
class LoginClient : public SaslClient {
public:
    explicit LoginClient(const AuthParam& params) : SaslClient(params) {}
    std::string getName() const override { return "LOGIN"; }
    AuthenticationStatus step(std::string& message) override;
};

} // namespace zanto::auth
