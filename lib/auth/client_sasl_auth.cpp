/*
 * Drives a client mechanism taken from the registry against a subclass's transport, feeding it
 * each server answer and verdict until the exchange ends or ten transport calls have passed.
 */
#include "auth/client_sasl_auth.h"

#include "auth/sasl_registry.h"

namespace zanto::auth {

namespace {
constexpr int kMaxTransportCalls = 10;
}

AuthenticationStatus ClientSaslAuth::authenticate(const char* mechanism, const AuthParamClient& params,
                                                  boost::shared_ptr<CallbackClient>& callback)
{
    mechanismName = mechanism ? mechanism : "";
    SaslManClient registry(callback);
    boost::shared_ptr<Sasl> sasl = registry.get(mechanismName, params);
    auto* client = dynamic_cast<SaslClient*>(sasl.get());
    // A name the registry cannot map yields no SaslClient.
    if (!client) return AuthError;

    std::string message;
    AuthenticationStatus status = AuthFailed;
    for (int calls = 1;; ++calls) {
        status = sendResponseGetChallenge(message);
        // The verdict is recorded before stepping, because a mechanism that has already sent its
        // answer returns this recorded verdict from step.
        client->setResultOfLastCommunicationWithSaslServer(status);
        if (status == AuthContinue || !message.empty()) status = client->step(message);
        if (status != AuthContinue || calls == kMaxTransportCalls) break;
    }
    return status;
}

} // namespace zanto::auth
