/*
 * Fills the client and server mechanism registries and hands out mechanisms by name, each wired to
 * its manager's host callback. SaslMan forwards a lookup to its SaslManInternal, whose factory map
 * is keyed by upper-cased names, so "cram-md5" and "CRAM-MD5" reach the same factory. The client
 * manager lets constructor exceptions through. The server manager catches Exception, logs it
 * through its callback and returns an empty pointer. SPNEGO and BASIC servers are built directly,
 * outside any registry, with the same catch-and-log handling.
 */
#include "auth/sasl_registry.h"

#include "auth/cram_md5.h"
#include "auth/digest_md5.h"
#include "auth/gss_api.h"
#include "auth/ntlm.h"
#include "auth/plain_login_basic.h"

namespace zanto::auth {

std::string upperCaseMechanismName(const std::string& name)
{
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

boost::shared_ptr<Sasl> SaslManInternal::get(const std::string& name, const AuthParam& params) const
{
    auto it = factories.find(upperCaseMechanismName(name));
    // An unknown name yields an empty pointer without calling any factory.
    if (it == factories.end()) return {};
    // Each lookup builds a new mechanism object, so two exchanges never share one.
    return it->second->create(params);
}

// Registration order is the order availableMethods() reports.
SaslManInternalClient::SaslManInternalClient()
{
    // The client lists PLAIN first, and the server below lists CRAM-MD5 first; availableMethods
    // reports whichever order the constructor used.
    registerMethod(SaslMan::SaslMethodDesc("PLAIN", false), static_cast<PlainClient*>(nullptr));
    registerMethod(SaslMan::SaslMethodDesc("LOGIN", false), static_cast<LoginClient*>(nullptr));
    registerMethod(SaslMan::SaslMethodDesc("DIGEST-MD5", true), static_cast<DigestMD5Client*>(nullptr));
    registerMethod(SaslMan::SaslMethodDesc("CRAM-MD5", true), static_cast<CramMD5Client*>(nullptr));
    registerMethod(SaslMan::SaslMethodDesc("NTLM", true), static_cast<NtlmClient*>(nullptr));
}

SaslManInternalServer::SaslManInternalServer()
{
    registerMethod(SaslMan::SaslMethodDesc("CRAM-MD5", true), static_cast<CramMD5Server*>(nullptr));
    registerMethod(SaslMan::SaslMethodDesc("PLAIN", false), static_cast<PlainServer*>(nullptr));
    registerMethod(SaslMan::SaslMethodDesc("LOGIN", false), static_cast<LoginServer*>(nullptr));
    registerMethod(SaslMan::SaslMethodDesc("DIGEST-MD5", true), static_cast<DigestMD5Server*>(nullptr));
    registerMethod(SaslMan::SaslMethodDesc("NTLM", true), static_cast<NtlmServer*>(nullptr));
}

boost::shared_ptr<Sasl> SaslMan::get(const std::string& name, const AuthParam& params) const
{
    // The name is upper-cased inside SaslManInternal::get, so callers may pass any case.
    return internal_->get(name, params);
}

const std::vector<SaslMan::SaslMethodDesc>& SaslMan::availableMethods() const
{
    return internal_->availableMethods();
}

SaslManClient::SaslManClient(const boost::shared_ptr<CallbackClient>& callback)
    : SaslMan(boost::shared_ptr<SaslManInternal>(new SaslManInternalClient())), callback_(callback)
{
}

boost::shared_ptr<Sasl> SaslManClient::get(const std::string& name, const AuthParam& params) const
{
    boost::shared_ptr<Sasl> sasl = SaslMan::get(name, params);
    // dynamic_cast of an empty pointer gives null, so an unknown name returns empty without
    // touching the callback.
    if (auto* client = dynamic_cast<SaslClient*>(sasl.get())) client->setCallback(callback_);
    return sasl;
}

SaslManServer::SaslManServer(const boost::shared_ptr<CallbackServer>& callback)
    : SaslMan(boost::shared_ptr<SaslManInternal>(new SaslManInternalServer())), callback_(callback)
{
}

boost::shared_ptr<Sasl> SaslManServer::get(const std::string& name, const AuthParam& params) const
{
    boost::shared_ptr<Sasl> sasl;
    try {
        sasl = SaslMan::get(name, params);
    } catch (const Exception& e) {
        // callback_ is dereferenced here, so a server manager built with an empty callback cannot
        // log a constructor failure.
        callback_->log(kAuthLogDetail, "%s\n", e.what());
        return {};
    }
    if (auto* server = dynamic_cast<SaslServer*>(sasl.get())) server->setCallback(callback_);
    return sasl;
}

boost::shared_ptr<Sasl> getSpnegoSaslServer(const boost::shared_ptr<CallbackServer>& callback,
                                            const AuthParamServer& params)
{
    // Held as the concrete type so setCallback, a SaslServer member, can be called before the
    // pointer becomes shared_ptr<Sasl>.
    boost::shared_ptr<SpnegoServerUnix> server;
    try {
        server.reset(new SpnegoServerUnix(params));
    } catch (const Exception& e) {
        callback->log(kAuthLogDetail, "%s\n", e.what());
        return {};
    }
    // Attached only after construction succeeded; the caught path returns before reaching this
    // line.
    server->setCallback(callback);
    return server;
}

boost::shared_ptr<Sasl> getBasicSaslServer(const boost::shared_ptr<CallbackServer>& callback,
                                           const AuthParamServer& params)
{
    boost::shared_ptr<BasicServer> server;
    try {
        server.reset(new BasicServer(params));
    } catch (const Exception& e) {
        callback->log(kAuthLogDetail, "%s\n", e.what());
        return {};
    }
    server->setCallback(callback);
    return server;
}

} // namespace zanto::auth
