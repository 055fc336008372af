// DIGEST-MD5 (RFC 2831) for authentication only: qop "auth", algorithm "md5-sess", nonce
// count 00000001, no authorisation identity and no security layer. A full exchange is
// challenge (2), response (2), rspauth (2), empty message (2), result (0).
#pragma once

#include "auth/sasl.h"

#include <map>
#include <string>

namespace zanto::auth {

// Adds the key=value directives of text to directives (existing keys overwritten). Values
// may be quoted; a backslash skips the next character and both stay in the value. False
// when the whole text could not be read; entries stored before the fault stay.
bool parseResponse(const std::string& text, std::map<std::string, std::string>& directives);

class DigestMD5Server : public SaslServer {
public:
    explicit DigestMD5Server(const AuthParam& params) : SaslServer(params) {}
    std::string getName() const override { return "DIGEST-MD5"; }

    bool checkResponse();
    void createResponse(bool authenticate);

protected:
    AuthenticationStatus stepInternal(std::string& message) override;
    // Base64 of 16 random bytes; tests replace it to replay known exchanges.
    virtual std::string makeNonce();

private:
    std::string directive(const std::string& key) const;

    std::string nonce;
    std::string userName;
    std::string expectedResponse;
    std::string password;
    std::map<std::string, std::string> clientDirectives;
};

class DigestMD5Client : public SaslClient {
public:
    explicit DigestMD5Client(const AuthParam& params);
    std::string getName() const override { return "DIGEST-MD5"; }
    AuthenticationStatus step(std::string& message) override;

protected:
    // Hex of 16 random bytes; tests replace it to replay known exchanges.
    virtual std::string makeCnonce();

private:
    AuthenticationStatus answerChallenge(std::string& message);
    std::string directive(const std::string& key) const;

    std::map<std::string, std::string> serverDirectives;
    std::string expectedRspauth;
};

} // namespace zanto::auth
