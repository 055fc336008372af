// CRAM-MD5 (RFC 2195): the server sends a greeting "<random.time@host>", the client answers
// with its user name, a space and the HMAC-MD5 of the greeting keyed with the password.
#pragma once

#include "auth/sasl.h"

#include <string>

namespace zanto::auth {

class CramMD5Server : public SaslServer {
public:
    explicit CramMD5Server(const AuthParam& params) : SaslServer(params) {}
    std::string getName() const override { return "CRAM-MD5"; }

protected:
    AuthenticationStatus stepInternal(std::string& message) override;
    // "<random.time@host>"; tests replace it to replay known exchanges.
    virtual std::string makeGreeting();

private:
    AuthenticationStatus verify(const std::string& message);

    std::string greeting;
};

class CramMD5Client : public SaslClient {
public:
    explicit CramMD5Client(const AuthParam& params) : SaslClient(params) {}
    std::string getName() const override { return "CRAM-MD5"; }
    AuthenticationStatus step(std::string& message) override;
};

} // namespace zanto::auth
