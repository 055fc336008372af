/*
 * Tests the SASL framework around the mechanisms. It covers the client and server parameter
 * objects, the default domain check of the server callback, and the silent client callback.
 * Registry tests check listing order, case-insensitive lookup, re-registration and the lifetime of
 * mechanisms. Step tests check the pause after a failed server step and the size limit applied
 * before a mechanism runs. ScriptedTransport feeds ClientSaslAuth scripted server verdicts and
 * records what the client sent, so the tests can check how authenticate stops.
 */
#include "auth/auth_test_support.h"
#include "auth/client_sasl_auth.h"
#include "auth/cram_md5.h"
#include "auth/digest_md5.h"
#include "auth/plain_login_basic.h"
#include "auth/sasl_registry.h"

#include "slowdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

namespace zanto::auth {
namespace {

using test::NoFailurePause;
using test::RecordingClientCallback;
using test::ScopedFailurePause;
using test::TestServerCallback;

// The SPN is service/host, with @realm appended only when a realm is set. With everything empty it
// is just "/".
TEST(AuthParamTest, ServiceSpnAddsRealmOnlyWhenSet)
{
    struct Case {
        const char* service;
        const char* host;
        const char* realm;
        const char* spn;
    } cases[] = {
        {"", "", "", "/"},
        {"ldap", "dc1.example.org", "", "ldap/dc1.example.org"},
        {"ldap", "dc1.example.org", "Example.ORG", "ldap/dc1.example.org@Example.ORG"},
    };
    for (const Case& c : cases) {
        AuthParamClient params("u", "d", "p");
        params.setService(c.service);
        params.setHost(c.host);
        params.setRealm(c.realm);
        EXPECT_EQ(params.getServiceSpn(), c.spn);
    }
}

// Assignment copies every field. The 32-bit bind IP and the IPAddress form are stored separately,
// so setting one never changes the other.
TEST(AuthParamTest, ServerCopiesEveryFieldAndKeepsAddressFormsApart)
{
    AuthParamServer source("imap", utils::IPAddress::createFromString("10.0.0.1"),
                           utils::IPAddress::createFromString("10.0.0.2"), "aux");
    source.setRealm("R");
    source.setUserAgentString("agent");
    source.setBindIP(7);

    AuthParamServer copy;
    copy = source;
    EXPECT_EQ(copy.getRealm(), "R");
    EXPECT_EQ(copy.getAuxiliaryText(), "aux");
    EXPECT_EQ(copy.getUserAgentString(), "agent");
    EXPECT_EQ(copy.getBindIPAddress().getAddressAsString(), "10.0.0.1");
    EXPECT_EQ(copy.getClientIPAddress().getAddressAsString(), "10.0.0.2");
    // The 32-bit form and the IPAddress form never change each other.
    EXPECT_EQ(copy.getBindIP(), 7u);
    copy.setBindIP(9);
    EXPECT_EQ(copy.getBindIPAddress().getAddressAsString(), "10.0.0.1");
    copy.setBindIPAddress(utils::IPAddress::createFromString("10.0.0.3"));
    EXPECT_EQ(copy.getBindIP(), 9u);

    AuthParamServer viaSetAll;
    viaSetAll.setAll(source);
    EXPECT_EQ(viaSetAll.getAuxiliaryText(), "aux");
}

// Passing the other side's parameter type to setAll leaves the target as it was.
TEST(AuthParamTest, SetAllIgnoresTheOtherSide)
{
    AuthParamClient client("user", "dom", "pw");
    AuthParamServer server("svc", 1, 2, "aux");
    client.setAll(server);
    server.setAll(client);
    EXPECT_EQ(client.getUser(), "user");
    EXPECT_EQ(server.getService(), "svc");
}

// checkNTDomainBindIp passes the overridden checkNTDomain's result and realm through. The default
// accepts any domain and does not touch realm.
TEST(CallbackTest, BindIpCheckAsksAnOverriddenDomainCheck)
{
    struct DomainHost : TestServerCallback {
        bool checkNTDomain(const std::string&, const std::string& domain, std::string& realm) override
        {
            realm = "R." + domain;
            return domain == "GOOD";
        }
    } host;
    std::string realm;
    EXPECT_TRUE(host.checkNTDomainBindIp("u", "GOOD", realm, utils::IPAddress()));
    EXPECT_EQ(realm, "R.GOOD");
    EXPECT_FALSE(host.checkNTDomainBindIp("u", "BAD", realm, utils::IPAddress()));

    TestServerCallback plain;
    std::string untouched = "keep";
    EXPECT_TRUE(plain.checkNTDomainBindIp("u", "ANY", untouched, utils::IPAddress()));
    EXPECT_EQ(untouched, "keep");
}

TEST(CallbackTest, PlainClientCallbackWritesNothing)
{
    CallbackClient callback;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    callback.log(4, "visible? %s\n", "no");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RegistryTest, ListsMechanismsInRegistrationOrderWithSecureFlags)
{
    // The client and server registries list the same five mechanisms in different orders; only
    // PLAIN and LOGIN are marked not secure.
    auto names = [](const SaslMan& registry) {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& desc : registry.availableMethods())
            out.emplace_back(desc.getName(), desc.isSecure());
        return out;
    };
    SaslManClient clients(boost::shared_ptr<CallbackClient>(new CallbackClient));
    SaslManServer servers(boost::shared_ptr<CallbackServer>(new TestServerCallback));
    using List = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(names(clients),
              (List{{"PLAIN", false}, {"LOGIN", false}, {"DIGEST-MD5", true}, {"CRAM-MD5", true}, {"NTLM", true}}));
    EXPECT_EQ(names(servers),
              (List{{"CRAM-MD5", true}, {"PLAIN", false}, {"LOGIN", false}, {"DIGEST-MD5", true}, {"NTLM", true}}));
}

TEST(RegistryTest, LooksUpNamesIgnoringAsciiCaseOnly)
{
    boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
    SaslManServer servers(host);
    SaslManClient clients(boost::shared_ptr<CallbackClient>(new CallbackClient));
    AuthParamServer serverParams;
    AuthParamClient clientParams;
    struct Case {
        const char* name;
        const char* found; // empty: no mechanism
    } cases[] = {
        {"cram-md5", "CRAM-MD5"}, {"Login", "LOGIN"}, {"LOGIN", "LOGIN"}, {"digest-md5", "DIGEST-MD5"},
        {"plain", "PLAIN"},       {"ntlm", "NTLM"},   {"LOGIN ", ""},     {"BASIC", ""},      {"", ""},
    };
    // Each name is looked up on both sides. A trailing space, an unregistered name such as BASIC,
    // or an empty name gives a null pointer.
    for (const Case& c : cases) {
        for (boost::shared_ptr<Sasl> sasl :
             {servers.get(c.name, serverParams), clients.get(c.name, clientParams)}) {
            if (*c.found == 0) {
                EXPECT_FALSE(sasl) << c.name;
            } else {
                ASSERT_TRUE(sasl) << c.name;
                EXPECT_EQ(sasl->getName(), c.found);
            }
        }
    }
    EXPECT_TRUE(dynamic_cast<CramMD5Server*>(servers.get("cram-md5", serverParams).get()));
    EXPECT_TRUE(dynamic_cast<CramMD5Client*>(clients.get("cram-md5", clientParams).get()));
}

TEST(RegistryTest, ReRegisteringANameReplacesItsFactoryButListsItTwice)
{
    // The typed null pointers choose which class a registration builds. Registering the same name
    // in another case keeps two list entries, the first not secure and the second secure. Lookup
    // reaches only the later factory, so x-Mech yields a LOGIN server.
    boost::shared_ptr<SaslManInternal> internal(new SaslManInternal);
    internal->registerMethod(SaslMan::SaslMethodDesc("x-mech", false), static_cast<PlainServer*>(nullptr));
    internal->registerMethod(SaslMan::SaslMethodDesc("X-MECH", true), static_cast<LoginServer*>(nullptr));
    SaslMan registry(internal);
    ASSERT_EQ(registry.availableMethods().size(), 2u);
    EXPECT_EQ(registry.availableMethods()[0].getName(), "X-MECH");
    EXPECT_FALSE(registry.availableMethods()[0].isSecure());
    EXPECT_TRUE(registry.availableMethods()[1].isSecure());
    boost::shared_ptr<Sasl> sasl = registry.get("x-Mech", AuthParamServer());
    ASSERT_TRUE(sasl);
    EXPECT_EQ(sasl->getName(), "LOGIN");
}

TEST(RegistryTest, MechanismsGetTheRegistryCallbackAndOutliveTheRegistry)
{
    boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
    boost::shared_ptr<Sasl> sasl;
    {
        // The registry is destroyed before the mechanism steps, yet the mechanism still logs to
        // the host callback it received from the registry.
        SaslManServer servers(host);
        sasl = servers.get("PLAIN", AuthParamServer());
    }
    std::string message;
    EXPECT_EQ(sasl->step(message), AuthContinue);
    EXPECT_EQ(host->allLog(), "PLAIN: first step, we respond with no data\n");
    EXPECT_EQ(sasl->getAuthenticatedUser(), "");

    // BASIC is missing from the registry lookup, but this separate function provides it.
    boost::shared_ptr<Sasl> basic = getBasicSaslServer(host, AuthParamServer());
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->getName(), "BASIC");
}

TEST(RegistryTest, RefusedDelegationLogsOneLineAtLevelOne)
{
    boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
    boost::shared_ptr<RecordingClientCallback> client(new RecordingClientCallback);
    boost::shared_ptr<Sasl> server = SaslManServer(host).get("LOGIN", AuthParamServer());
    boost::shared_ptr<Sasl> login = SaslManClient(client).get("LOGIN", AuthParamClient());
    // Delegation is refused on both sides, with one level-1 log line each. Releasing returns true
    // without logging, which is why the host has only one line.
    gss_cred_id_struct* handle = nullptr;
    EXPECT_FALSE(server->acquireDelegatedCredentials(handle));
    EXPECT_FALSE(login->acquireDelegatedCredentials(handle));
    EXPECT_TRUE(server->releaseDelegatedCredentials(handle));
    ASSERT_EQ(host->lines.size(), 1u);
    EXPECT_EQ(host->lines[0].level, 1);
    EXPECT_EQ(host->lines[0].text, "LOGIN: Can't delegate credentials.");
    ASSERT_EQ(client->lines.size(), 1u);
    EXPECT_EQ(client->lines[0].level, 1);

    // Without a callback the refusal is silent.
    PlainServer lone{AuthParamServer()};
    EXPECT_FALSE(lone.acquireDelegatedCredentials(handle));
}

// A server mechanism whose step gives a fixed status.
class FixedServer : public SaslServer {
public:
    explicit FixedServer(AuthenticationStatus status) : SaslServer(AuthParamServer()), status_(status) {}
    std::string getName() const override { return "FIXED"; }

protected:
    // Returns the fixed status directly, so any delay measured around step comes from the base
    // class.
    AuthenticationStatus stepInternal(std::string&) override { return status_; }

private:
    AuthenticationStatus status_;
};

TEST(StepTest, FailedServerStepPausesThreeSeconds)
{
    using Clock = std::chrono::steady_clock;
    // The first block shows that success, continue and error never pause. The final AuthFailed
    // step, run after the scoped pause has ended, waits at least the default 3000 ms.
    ASSERT_EQ(Sasl::failurePauseMs(), 3000);
    {
        // Here the pause is twice the bound, so that a step which paused shows however far the
        // bound is stretched.
        const auto bound = zt::test::scaled(std::chrono::seconds(2));
        ScopedFailurePause longPause(static_cast<int>(2 * bound.count()));
        for (AuthenticationStatus status : {AuthSuccess, AuthContinue, AuthError}) {
            FixedServer server(status);
            std::string message;
            auto start = Clock::now();
            EXPECT_EQ(server.step(message), status);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            EXPECT_LT(took, bound) << "status " << status << ": " << took.count() << " ms";
        }
    }
    FixedServer failing(AuthFailed);
    std::string message;
    auto start = Clock::now();
    EXPECT_EQ(failing.step(message), AuthFailed);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3000));
}

TEST(StepTest, OverlongPeerMessageIsRefusedBeforeTheMechanism)
{
    NoFailurePause noPause;
    boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
    PlainServer server{AuthParamServer()};
    server.setCallback(host);
    // One byte over kMaxPeerMessage is refused before the mechanism runs. host->checked stays
    // empty because no password check took place; the client side is refused the same way.
    std::string message(kMaxPeerMessage + 1, 'A');
    EXPECT_EQ(server.step(message), AuthFailed);
    EXPECT_TRUE(host->checked.empty());

    LoginClient client{AuthParamClient("u", "", "p")};
    std::string prompt(kMaxPeerMessage + 1, 'A');
    EXPECT_EQ(client.step(prompt), AuthFailed);
}

// A transport that answers from a script and records what the client sent.
class ScriptedTransport : public ClientSaslAuth {
public:
    // Verdicts are used front first. Once the script runs out, whenEmpty answers every further
    // call.
    std::deque<std::pair<AuthenticationStatus, std::string>> script;
    std::pair<AuthenticationStatus, std::string> whenEmpty{AuthFailed, ""};
    std::vector<std::string> sent;
    std::string mechanismSeen;

protected:
    // Records the outgoing message and the mechanism name, then replaces the message with the
    // scripted challenge and returns the scripted verdict.
    AuthenticationStatus sendResponseGetChallenge(std::string& message) override
    {
        sent.push_back(message);
        mechanismSeen = mechanismName;
        auto answer = whenEmpty;
        if (!script.empty()) {
            answer = script.front();
            script.pop_front();
        }
        message = answer.second;
        return answer.first;
    }
};

TEST(ClientSaslAuthTest, DrivesTheExchangeFromTheTransportsVerdicts)
{
    const std::string challenge = test::b64("<1.2@host>");
    // calls is how many messages reach the transport. An unknown mechanism gives AuthError with no
    // call at all. A server that keeps continuing is cut off after 10 calls, and AuthContinue is
    // returned. The first message sent is always empty, and the mechanism name reaches the
    // transport exactly as passed, lower case included.
    struct Case {
        const char* label;
        const char* mechanism;
        std::deque<std::pair<AuthenticationStatus, std::string>> script;
        std::pair<AuthenticationStatus, std::string> whenEmpty;
        AuthenticationStatus result;
        size_t calls;
    } cases[] = {
        {"unknown mechanism", "NOPE", {}, {AuthSuccess, ""}, AuthError, 0},
        {"success at once, nothing stepped", "PLAIN", {{AuthSuccess, ""}}, {}, AuthSuccess, 1},
        {"plain accepted", "PLAIN", {{AuthContinue, ""}, {AuthSuccess, ""}}, {}, AuthSuccess, 2},
        {"plain refused", "plain", {{AuthContinue, ""}, {AuthFailed, ""}}, {}, AuthFailed, 2},
        {"never finishing server", "CRAM-MD5", {}, {AuthContinue, challenge}, AuthContinue, 10},
        {"login refused at third call",
         "LOGIN",
         {{AuthContinue, "x"}, {AuthContinue, "y"}, {AuthFailed, ""}},
         {},
         AuthFailed,
         3},
    };
    for (Case& c : cases) {
        ScriptedTransport transport;
        transport.script = c.script;
        transport.whenEmpty = c.whenEmpty;
        boost::shared_ptr<CallbackClient> callback(new CallbackClient);
        EXPECT_EQ(transport.authenticate(c.mechanism, AuthParamClient("tim", "", "secret"), callback),
                  c.result)
            << c.label;
        EXPECT_EQ(transport.sent.size(), c.calls) << c.label;
        if (!transport.sent.empty()) {
            EXPECT_EQ(transport.sent[0], "") << c.label;
            EXPECT_EQ(transport.mechanismSeen, c.mechanism) << c.label;
        }
    }
}

TEST(ClientSaslAuthTest, FinalSuccessWithDataIsCheckedByTheMechanism)
{
    // A server that claims success but carries a wrong proof is refused by the client.
    ScriptedTransport transport;
    // The second verdict claims success, but its rspauth is not the one the client expects. The
    // mechanism checks it and fails the exchange after exactly two sends.
    transport.script = {{AuthContinue, test::b64("realm=\"r\",nonce=\"n\",qop=\"auth\",algorithm=md5-sess")},
                        {AuthSuccess, test::b64("rspauth=00000000000000000000000000000000")}};
    boost::shared_ptr<CallbackClient> callback(new CallbackClient);
    EXPECT_EQ(transport.authenticate("DIGEST-MD5", AuthParamClient("u", "", "p"), callback), AuthFailed);
    EXPECT_EQ(transport.sent.size(), 2u);
}

} // namespace
} // namespace zanto::auth
