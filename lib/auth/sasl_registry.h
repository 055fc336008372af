// Registries that create mechanisms by name. Names are matched after upper-casing ASCII
// letters. A registry is filled by its constructor and only read afterwards; each mechanism
// it creates serves one exchange and keeps its own reference to the registry's callback.
#pragma once

#include "auth/auth_callbacks.h"
#include "auth/auth_param.h"
#include "auth/sasl.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>
#include <vector>

namespace zanto::auth {

class SaslFactoryBase {
public:
    virtual ~SaslFactoryBase() = default;
    virtual boost::shared_ptr<Sasl> create(const AuthParam& params) = 0;
};

template <class Mechanism> class SaslFactory : public SaslFactoryBase {
public:
    boost::shared_ptr<Sasl> create(const AuthParam& params) override
    {
        return boost::shared_ptr<Sasl>(new Mechanism(params));
    }
};

// "a".."z" become "A".."Z"; every other byte stays.
std::string upperCaseMechanismName(const std::string& name);

class SaslManInternal;

// The registry facade over a SaslManInternal.
class SaslMan {
public:
    class SaslMethodDesc {
    public:
        SaslMethodDesc(const std::string& name, bool secure) : secure_(secure) { setName(name); }
        void setName(const std::string& name) { name_ = upperCaseMechanismName(name); }
        void setSecure(bool secure) { secure_ = secure; }
        const std::string& getName() const { return name_; }
        // True for mechanisms that never send the password itself.
        bool isSecure() const { return secure_; }

    private:
        std::string name_;
        bool secure_;
    };

    explicit SaslMan(const boost::shared_ptr<SaslManInternal>& internal) : internal_(internal) {}
    virtual ~SaslMan() = default;
    virtual boost::shared_ptr<Sasl> get(const std::string& name, const AuthParam& params) const;
    const std::vector<SaslMethodDesc>& availableMethods() const;

protected:
    boost::shared_ptr<SaslManInternal> internal_;
};

class SaslManInternal {
public:
    virtual ~SaslManInternal() = default;

    // The class's factory replaces any entry of that name; the description is appended.
    // The pointer only selects the class.
    template <class Mechanism> void registerMethod(const SaslMan::SaslMethodDesc& desc, Mechanism*)
    {
        factories[desc.getName()] = boost::shared_ptr<SaslFactoryBase>(new SaslFactory<Mechanism>());
        methods.push_back(desc);
    }

    // A new mechanism, or an empty pointer for an unknown name.
    boost::shared_ptr<Sasl> get(const std::string& name, const AuthParam& params) const;
    // Registration order.
    const std::vector<SaslMan::SaslMethodDesc>& availableMethods() const { return methods; }

private:
    std::map<std::string, boost::shared_ptr<SaslFactoryBase>> factories;
    std::vector<SaslMan::SaslMethodDesc> methods;
};

class SaslManInternalClient : public SaslManInternal {
public:
    SaslManInternalClient();
};

class SaslManInternalServer : public SaslManInternal {
public:
    SaslManInternalServer();
};

// Client mechanisms; constructor exceptions pass to the caller.
class SaslManClient : public SaslMan {
public:
    explicit SaslManClient(const boost::shared_ptr<CallbackClient>& callback);
    boost::shared_ptr<Sasl> get(const std::string& name, const AuthParam& params) const override;

private:
    boost::shared_ptr<CallbackClient> callback_;
};

// Server mechanisms; a constructor's Exception is logged and gives an empty pointer.
class SaslManServer : public SaslMan {
public:
    explicit SaslManServer(const boost::shared_ptr<CallbackServer>& callback);
    boost::shared_ptr<Sasl> get(const std::string& name, const AuthParam& params) const override;

private:
    boost::shared_ptr<CallbackServer> callback_;
};

// A Negotiate (SPNEGO) server outside the registry, holding callback (which must not be empty).
boost::shared_ptr<Sasl> getSpnegoSaslServer(const boost::shared_ptr<CallbackServer>& callback,
                                            const AuthParamServer& params);

// A BASIC server outside the registry, holding callback (which must not be empty).
boost::shared_ptr<Sasl> getBasicSaslServer(const boost::shared_ptr<CallbackServer>& callback,
                                           const AuthParamServer& params);

} // namespace zanto::auth
