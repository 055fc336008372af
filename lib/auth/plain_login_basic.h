// The clear-text password mechanisms: PLAIN (authorisation identity, user and password
// separated by zero bytes), LOGIN (user name and password after two prompts) and BASIC
// (HTTP Basic: user ":" password). Servers hand the password to the host to check.
#pragma once

#include "auth/sasl.h"

#include <string>

namespace zanto::auth {

class BasicServer : public SaslServer {
public:
    explicit BasicServer(const AuthParam& params) : SaslServer(params) {}
    std::string getName() const override { return "BASIC"; }

    // user ":" password; a "DOMAIN\user" name becomes "user@DOMAIN". False when there is
    // no token or no ":".
    bool parseToken(const std::string& token);
    void convertUser();

protected:
    AuthenticationStatus stepInternal(std::string& message) override;

private:
    AuthenticationStatus verify(const std::string& message);

    std::string user;
    std::string password;
};

class PlainServer : public SaslServer {
public:
    explicit PlainServer(const AuthParam& params) : SaslServer(params) {}
    std::string getName() const override { return "PLAIN"; }

    // authzid NUL user NUL password; false without two zero bytes.
    bool parseToken(const std::string& token);

protected:
    AuthenticationStatus stepInternal(std::string& message) override;

private:
    AuthenticationStatus verify(const std::string& message);

    std::string user;
    std::string password;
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
