// Runs one client exchange over a transport that a subclass supplies: the first call
// sends an empty response, every answer the server sends is stepped (a final success with
// data too, so the mechanism can check the server's proof), at most ten transport calls.
#pragma once

#include "auth/auth_callbacks.h"
#include "auth/auth_param.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace zanto::auth {

class ClientSaslAuth {
public:
    virtual ~ClientSaslAuth() = default;

    // 0 authenticated, 1 refused, 2 still unfinished after ten calls, 4 unknown mechanism
    // or a mechanism error.
    AuthenticationStatus authenticate(const char* mechanism, const AuthParamClient& params,
                                      boost::shared_ptr<CallbackClient>& callback);

protected:
    // Sends message (possibly empty), replaces it with the server's answer and returns the
    // server's verdict: 0 success, 2 another message wanted, 1 refused or transport failure.
    virtual AuthenticationStatus sendResponseGetChallenge(std::string& message) = 0;

    // The running exchange's mechanism name, for the transport to send along.
    std::string mechanismName;
};

} // namespace zanto::auth
