// Host callbacks for the mechanism tests: a user table, and every log line kept with its
// level so tests can look for texts (and for secrets that must never appear).
#pragma once

#include "auth/auth_callbacks.h"
#include "auth/client_sasl_auth.h"
#include "auth/digest_md5.h"
#include "auth/sasl.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zanto::auth::test {

struct LogLine {
    int level;
    std::string text;
};

class RecordingClientCallback : public CallbackClient {
public:
    void vlog(int level, const char* format, va_list args) override;
    std::vector<LogLine> lines;
};

class TestServerCallback : public CallbackServer {
public:
    int lookupUser(const std::string& user, const AuthParamServer& params) override;
    int translateUserName(const std::string& received, const AuthParamServer& params,
                          std::string& out) override;
    int getUserPassword(const std::string& user, const AuthParamServer& params,
                        std::string& password) override;
    int reservedOperation1() override { return 0; }
    int checkUserPassword(const std::string& user, const AuthParamServer& params,
                          const std::string& password) override;
    bool checkKerberosRealm(const std::string&, const std::string&, std::string&) override { return true; }
    std::string getDigestRealm() override { return digestRealm; }
    int reservedOperation2() override { return 0; }
    void vlog(int level, const char* format, va_list args) override;

    // All log text joined, for searching.
    std::string allLog() const;

    std::map<std::string, std::string> passwords; // translated name -> password
    int passwordResult = kPasswordDelivered;      // forced getUserPassword result when not 0
    std::string translatePrefix;                  // prepended by translateUserName
    std::string digestRealm = "example.org";
    std::vector<std::string> translated; // names received by translateUserName
    std::vector<std::string> checked;    // names received by checkUserPassword
    std::vector<LogLine> lines;
};

// Sets the failure pause to ms for the lifetime of the object.
class ScopedFailurePause {
public:
    explicit ScopedFailurePause(int ms) : saved_(Sasl::failurePauseMs()) { Sasl::setFailurePauseMs(ms); }
    ~ScopedFailurePause() { Sasl::setFailurePauseMs(saved_); }
    ScopedFailurePause(const ScopedFailurePause&) = delete;
    ScopedFailurePause& operator=(const ScopedFailurePause&) = delete;

private:
    int saved_;
};

// No failure pause for the lifetime of the object (the pause test restores it).
class NoFailurePause : public ScopedFailurePause {
public:
    NoFailurePause() : ScopedFailurePause(0) {}
};

// A transport whose server is one of our server mechanisms, stepped in process.
class InProcessTransport : public ClientSaslAuth {
public:
    explicit InProcessTransport(boost::shared_ptr<Sasl> server) : server_(std::move(server)) {}
    std::vector<std::string> sent;

protected:
    AuthenticationStatus sendResponseGetChallenge(std::string& message) override
    {
        sent.push_back(message);
        AuthenticationStatus status = server_->step(message);
        return status == AuthError ? AuthFailed : status;
    }

private:
    boost::shared_ptr<Sasl> server_;
};

// A DIGEST-MD5 client whose cnonce is given, so that its responses can be compared.
class FixedCnonceClient : public DigestMD5Client {
public:
    FixedCnonceClient(const AuthParamClient& params, std::string cnonce)
        : DigestMD5Client(params), cnonce_(std::move(cnonce))
    {
    }

protected:
    std::string makeCnonce() override { return cnonce_; }

private:
    std::string cnonce_;
};

std::string b64(const std::string& text);
std::string unb64(const std::string& text);

// Runs a Python 3 script (text) with arguments and standard input; returns its standard output
// and fails the test when it exits non-zero.
std::string runPython(const std::string& script, const std::vector<std::string>& args,
                      const std::string& input);

} // namespace zanto::auth::test
