// The host's side of an exchange. CallbackClient is only a logging sink; CallbackServer
// also answers the server mechanisms' questions about users and passwords. Mechanisms hold
// both through boost::shared_ptr, so a callback lives as long as its last mechanism.
#pragma once

#include "auth/auth_param.h"
#include "utils/base/callback_logging.h"
#include "utils/net/ip_address.h"

#include <string>

namespace zanto::auth {

// Mechanism log levels: 1 for a refused credential delegation, 4 for everything else.
inline constexpr int kAuthLogDelegation = 1;
inline constexpr int kAuthLogDetail = 4;

class CallbackClient : public zanto::utils::CallbackLogging {};

// Results of getUserPassword.
inline constexpr int kPasswordDelivered = 0;
inline constexpr int kPasswordNoSuchUser = 2;
inline constexpr int kPasswordAccountDisabled = 3;
inline constexpr int kPasswordNotClearText = 4;

class CallbackServer : public zanto::utils::CallbackLogging {
public:
    // 0 when the user exists and may log in.
    virtual int lookupUser(const std::string& user, const AuthParamServer& params) = 0;
    // out receives the name under which the host knows the user; the result is not used.
    virtual int translateUserName(const std::string& received, const AuthParamServer& params,
                                  std::string& out) = 0;
    // One of the kPassword* results; password is set only with kPasswordDelivered.
    virtual int getUserPassword(const std::string& user, const AuthParamServer& params,
                                std::string& password) = 0;
    // Never called by a mechanism; a host only has to fill it.
    virtual int reservedOperation1() = 0;
    // 0 when the password is right.
    virtual int checkUserPassword(const std::string& user, const AuthParamServer& params,
                                  const std::string& password) = 0;
    // Whether users of this NT domain are accepted; realm may receive the text to append
    // to the user name. Accepts every domain unless overridden.
    virtual bool checkNTDomain(const std::string& user, const std::string& domain, std::string& realm);
    // As checkNTDomain, with the address the client connected to; asks checkNTDomain
    // unless overridden.
    virtual bool checkNTDomainBindIp(const std::string& user, const std::string& domain, std::string& realm,
                                     const zanto::utils::IPAddress& bindAddress);
    // Whether users of this Kerberos realm are accepted; domain receives the text after "@"
    // of the local user name.
    virtual bool checkKerberosRealm(const std::string& user, const std::string& realm,
                                    std::string& domain) = 0;
    // The realm DIGEST-MD5 offers and expects.
    virtual std::string getDigestRealm() = 0;
    // Never called by a mechanism; a host only has to fill it.
    virtual int reservedOperation2() = 0;
};

} // namespace zanto::auth
