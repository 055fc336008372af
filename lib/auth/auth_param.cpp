/*
 * Builds the client and server parameter objects and forms the client's service principal name.
 * setAll replaces the whole object only when the argument's runtime type matches.
 */
#include "auth/auth_param.h"

namespace zanto::auth {

AuthParamClient::AuthParamClient(const std::string& user, const std::string& domain,
                                 const std::string& password)
    : user(user), domain(domain), password(password)
{
}

std::string AuthParamClient::getServiceSpn() const
{
    // With service "db", host "h1" and realm "R" this gives "db/h1@R"; with an empty realm it
    // gives "db/h1".
    std::string spn = service + "/" + host;
    if (!realm.empty()) spn += "@" + realm;
    return spn;
}

void AuthParamClient::setAll(const AuthParam& other)
{
    if (auto* client = dynamic_cast<const AuthParamClient*>(&other)) *this = *client;
}

// This form leaves both IPAddress fields default-constructed, and the IPAddress form below leaves
// bindIP and clientIP at 0. Both leave realm and userAgentString empty.
AuthParamServer::AuthParamServer(const std::string& service, unsigned bindIP, unsigned clientIP,
                                 const std::string& auxiliaryText)
    : service(service), bindIP(bindIP), clientIP(clientIP), auxiliaryText(auxiliaryText)
{
}

AuthParamServer::AuthParamServer(const std::string& service, const zanto::utils::IPAddress& bind,
                                 const zanto::utils::IPAddress& client, const std::string& auxiliaryText)
    : service(service), bindIPAddress(bind), clientIPAddress(client), auxiliaryText(auxiliaryText)
{
}

void AuthParamServer::setAll(const AuthParam& other)
{
    if (auto* server = dynamic_cast<const AuthParamServer*>(&other)) *this = *server;
}

} // namespace zanto::auth
