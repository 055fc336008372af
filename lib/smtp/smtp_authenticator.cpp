#include "smtp/smtp_authenticator.h"

#include "auth/auth_param.h"
#include "auth/sasl_registry.h"

namespace zanto::smtp {

Authenticator::~Authenticator() = default;

AuthenticatorLOGIN::AuthenticatorLOGIN(const std::string& user, const std::string& password)
{
    const boost::shared_ptr<zanto::auth::CallbackClient> callback(new SmtpCallback());
    const zanto::auth::SaslManClient registry(callback);
    const zanto::auth::AuthParamClient params(user, "", password);
    // The mechanism keeps its own copy of the parameters and its reference to the callback.
    mechanism = registry.get("LOGIN", params);
}

std::string AuthenticatorLOGIN::getMethod()
{
    return "login";
}

void SmtpCallback::log(int, const char*, ...) {}

} // namespace zanto::smtp
