/*
 * Default NT-domain checks for CallbackServer: checkNTDomain accepts every domain and leaves realm
 * untouched, and the bind-address variant ignores the address and delegates.
 */
#include "auth/auth_callbacks.h"

namespace zanto::auth {

bool CallbackServer::checkNTDomain(const std::string&, const std::string&, std::string&)
{
    return true;
}

bool CallbackServer::checkNTDomainBindIp(const std::string& user, const std::string& domain,
                                         std::string& realm, const zanto::utils::IPAddress&)
{
    return checkNTDomain(user, domain, realm);
}

} // namespace zanto::auth
