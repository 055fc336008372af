/*
 * Table-driven checks of the clear-text mechanisms. Each case lists the messages handed in, the
 * status expected and the message left behind, and runs against a fresh server backed by
 * makeHost's password table. The server tests also look in the host's log for a given line. Client
 * tests drive each client alone, with an optional preset server verdict. A final test pairs real
 * clients with servers obtained by name through SaslManServer, joined by InProcessTransport.
 */
#include "auth/auth_test_support.h"
#include "auth/plain_login_basic.h"
#include "auth/sasl_registry.h"

#include <gtest/gtest.h>

#include <optional>

namespace zanto::auth {
namespace {

using test::b64;
using test::NoFailurePause;
using test::TestServerCallback;

// One step: the message handed in, the status and the message after the step.
struct Step {
    std::string in;
    AuthenticationStatus status;
    // Servers leave the message untouched when they give a verdict, so out often equals in.
    std::string out;
};

boost::shared_ptr<TestServerCallback> makeHost()
{
    boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
    host->passwords["Aladdin"] = "open sesame";
    host->passwords["tim"] = "tanstaaftanstaaf";
    host->passwords["Kurt"] = "xipj3plmq";
    // Matches BASIC's rewrite of "DOM\alice" into "alice@DOM", with a password that keeps its
    // colons.
    host->passwords["alice@DOM"] = "pw:with:colons";
    // The explicit length keeps the zero byte; this password is reached only when PLAIN lets the
    // password run to the end of the token.
    host->passwords["bob"] = std::string("c\0d", 3);
    return host;
}

TEST(BasicServerTest, Steps)
{
    NoFailurePause noPause;
    const std::string aladdin = "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="; // RFC 7617
    struct Case {
        const char* label;
        std::vector<Step> steps;
        const char* user; // authenticated user afterwards
        const char* log;  // a line the log must hold
    } cases[] = {
        {"realm first, then the RFC 7617 token",
         {{"", AuthContinue, "realm=\"Test Realm\""}, {aladdin, AuthSuccess, aladdin}},
         "Aladdin",
         "Basic: second step, user Aladdin authenticated\n"},
        {"token at once skips the realm", {{aladdin, AuthSuccess, aladdin}}, "Aladdin", ""},
        {"domain\\name becomes name@domain, password keeps its colons",
         {{b64("DOM\\alice:pw:with:colons"), AuthSuccess, b64("DOM\\alice:pw:with:colons")}},
         "alice@DOM",
         ""},
        {"no colon", {{b64("Aladdin"), AuthFailed, b64("Aladdin")}}, "", "Basic: unable to parse token\n"},
        {"empty token after the realm",
         {{"", AuthContinue, "realm=\"Test Realm\""}, {"", AuthFailed, ""}},
         "",
         "Basic: unable to parse token\n"},
        {"wrong password",
         {{b64("Aladdin:shut sesame"), AuthFailed, b64("Aladdin:shut sesame")}},
         "",
         "Basic: second step, user Aladdin authentication failed (wrong password?)\n"},
        {"bad Base64 is logged, decoding goes on",
         {{"QWxhZGRpbjpvcGVuIHNlc2FtZQ==!", AuthSuccess, "QWxhZGRpbjpvcGVuIHNlc2FtZQ==!"}},
         "Aladdin",
         "Basic: second step, response is incorrectly formatted, trying to continue\n"},
        {"step after the result",
         {{aladdin, AuthSuccess, aladdin}, {aladdin, AuthFailed, aladdin}},
         "Aladdin",
         "Basic: internal error\n"},
    };
    // Each case gets a new host and server, so step counters and logs never carry over from one
    // case to the next.
    for (const Case& c : cases) {
        auto host = makeHost();
        AuthParamServer params;
        // firstAnswer echoes this realm, hence the expected realm="Test Realm".
        params.setRealm("Test Realm");
        BasicServer server(params);
        server.setCallback(host);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            std::string message = c.steps[i].in;
            EXPECT_EQ(server.step(message), c.steps[i].status) << c.label << " step " << i;
            EXPECT_EQ(message, c.steps[i].out) << c.label << " step " << i;
        }
        EXPECT_EQ(server.getAuthenticatedUser(), c.user) << c.label;
        // An empty expected log always passes, because find("") returns 0; cases with "" check
        // nothing in the log.
        EXPECT_NE(host->allLog().find(c.log), std::string::npos) << c.label << "\n" << host->allLog();
    }
}

TEST(PlainServerTest, Steps)
{
    NoFailurePause noPause;
    // The explicit length is needed because the literal holds zero bytes and would otherwise stop
    // at the first one: 1 + 3 + 1 + 16 = 21.
    const std::string tim = b64(std::string("\0tim\0tanstaaftanstaaf", 21)); // RFC 4616
    // 5 + 1 + 4 + 1 + 9 = 20 bytes. The expected user "Kurt" shows that the first part plays no
    // role in authentication.
    const std::string kurt = b64(std::string("Ursel\0Kurt\0xipj3plmq", 20)); // RFC 4616, authzid ignored
    // 1 + 1 + 3 + 1 + 1 + 1 + 1 = 9 bytes, so the password is "c\0d".
    const std::string fourParts = b64(std::string("z\0bob\0c\0d", 9));
    struct Case {
        const char* label;
        std::vector<Step> steps;
        const char* user;
        const char* log;
    } cases[] = {
        {"empty first, then tim",
         {{"", AuthContinue, ""}, {tim, AuthSuccess, tim}},
         "tim",
         "PLAIN: second step, user tim authenticated\n"},
        {"initial response with an authorisation identity", {{kurt, AuthSuccess, kurt}}, "Kurt", ""},
        {"password runs to the end, zero bytes included", {{fourParts, AuthSuccess, fourParts}}, "bob", ""},
        {"one zero byte only",
         {{b64(std::string("\0tim", 4)), AuthFailed, b64(std::string("\0tim", 4))}},
         "",
         "PLAIN: unable to parse token\n"},
        {"wrong password",
         {{b64(std::string("\0tim\0nope", 9)), AuthFailed, b64(std::string("\0tim\0nope", 9))}},
         "",
         "PLAIN: second step, user tim authentication failed (wrong password?)\n"},
        {"step after the result",
         {{tim, AuthSuccess, tim}, {tim, AuthFailed, tim}},
         "tim",
         "PLAIN: internal error\n"},
    };
    for (const Case& c : cases) {
        auto host = makeHost();
        // Braces stop this from being read as a function declaration.
        PlainServer server{AuthParamServer()};
        server.setCallback(host);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            std::string message = c.steps[i].in;
            EXPECT_EQ(server.step(message), c.steps[i].status) << c.label << " step " << i;
            EXPECT_EQ(message, c.steps[i].out) << c.label << " step " << i;
        }
        EXPECT_EQ(server.getAuthenticatedUser(), c.user) << c.label;
        EXPECT_NE(host->allLog().find(c.log), std::string::npos) << c.label << "\n" << host->allLog();
    }
}

TEST(LoginServerTest, Steps)
{
    NoFailurePause noPause;
    const std::string user = b64("tim");
    const std::string password = b64("tanstaaftanstaaf");
    struct Case {
        const char* label;
        std::vector<Step> steps;
        const char* user;
    } cases[] = {
        {"both prompts",
         {{"", AuthContinue, "VXNlcm5hbWU6"},
          {user, AuthContinue, "UGFzc3dvcmQ6"},
          {password, AuthSuccess, password}},
         "tim"},
        {"initial response skips the user-name prompt",
         {{user, AuthContinue, "UGFzc3dvcmQ6"}, {password, AuthSuccess, password}},
         "tim"},
        {"wrong password", {{user, AuthContinue, "UGFzc3dvcmQ6"}, {b64("x"), AuthFailed, b64("x")}}, ""},
        {"steps after the result fail",
         {{user, AuthContinue, "UGFzc3dvcmQ6"}, {password, AuthSuccess, password}, {"", AuthFailed, ""}},
         "tim"},
    };
    for (const Case& c : cases) {
        auto host = makeHost();
        LoginServer server{AuthParamServer()};
        server.setCallback(host);
        // Holds the log size just before the last step, for the check that the last step adds no
        // log line.
        size_t linesBeforeLast = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            linesBeforeLast = host->lines.size();
            std::string message = c.steps[i].in;
            EXPECT_EQ(server.step(message), c.steps[i].status) << c.label << " step " << i;
            EXPECT_EQ(message, c.steps[i].out) << c.label << " step " << i;
        }
        EXPECT_EQ(server.getAuthenticatedUser(), c.user) << c.label;
        // Only "steps after the result fail" has three steps starting with the user name, so only
        // that case checks that the extra step logs nothing.
        if (c.steps.size() == 3 && c.steps[0].in == user) {
            EXPECT_EQ(host->lines.size(), linesBeforeLast) << "a step after the result logs nothing";
        }
    }
    // The host translates the name before the password is checked under it.
    auto host = makeHost();
    host->translatePrefix = "x-";
    // The expectations below require the check and the reported user to use "x-tim", so the
    // password must be stored under that name.
    host->passwords["x-tim"] = "tanstaaftanstaaf";
    LoginServer server{AuthParamServer()};
    server.setCallback(host);
    std::string message = user;
    // The first step's status is not checked; the initial response only leads to the password
    // prompt.
    server.step(message);
    message = password;
    EXPECT_EQ(server.step(message), AuthSuccess);
    // Exactly one check, under the translated name, shows the name was translated before the
    // password was checked.
    EXPECT_EQ(host->checked, std::vector<std::string>{"x-tim"});
    EXPECT_EQ(server.getAuthenticatedUser(), "x-tim");
}

TEST(ClearTextClientTest, Steps)
{
    AuthParamClient params("tim", "", "tanstaaftanstaaf");
    struct Case {
        const char* label;
        const char* mechanism;
        std::optional<AuthenticationStatus> lastServer; // empty: never set
        std::vector<Step> steps;
    } cases[] = {
        {"basic",
         "BASIC",
         AuthSuccess,
         {{"ignored", AuthContinue, b64("tim:tanstaaftanstaaf")}, {"", AuthFailed, ""}}},
        {"plain reports the server's verdict",
         "PLAIN",
         AuthSuccess,
         {{"", AuthContinue, b64(std::string("\0tim\0tanstaaftanstaaf", 21))},
          {"x", AuthSuccess, "x"},
          {"", AuthFailed, ""}}},
        {"plain without a verdict",
         "PLAIN",
         std::nullopt,
         {{"", AuthContinue, b64(std::string("\0tim\0tanstaaftanstaaf", 21))}, {"", AuthFailed, ""}}},
        {"login with the usual prompts",
         "LOGIN",
         AuthSuccess,
         {{"VXNlcm5hbWU6", AuthContinue, b64("tim")},
          {"UGFzc3dvcmQ6", AuthContinue, b64("tanstaaftanstaaf")},
          {"", AuthSuccess, ""},
          {"", AuthFailed, ""}}},
        {"login answers whatever the prompts say",
         "LOGIN",
         AuthSuccess,
         {{b64("User Name"), AuthContinue, b64("tim")},
          {b64("password:\r\n"), AuthContinue, b64("tanstaaftanstaaf")},
          {"", AuthSuccess, ""}}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<SaslClient> client;
        if (std::string(c.mechanism) == "BASIC")
            client.reset(new BasicClient(params));
        else if (std::string(c.mechanism) == "PLAIN")
            client.reset(new PlainClient(params));
        else
            client.reset(new LoginClient(params));
        // Cases without a verdict leave the client's recorded status as it is by default.
        if (c.lastServer) client->setResultOfLastCommunicationWithSaslServer(*c.lastServer);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            std::string message = c.steps[i].in;
            EXPECT_EQ(client->step(message), c.steps[i].status) << c.label << " step " << i;
            EXPECT_EQ(message, c.steps[i].out) << c.label << " step " << i;
        }
        // Clients never report an authenticated user, whatever the outcome.
        EXPECT_EQ(client->getAuthenticatedUser(), "") << c.label;
    }
}

TEST(ClearTextClientTest, LongCredentialsGiveOneBase64Line)
{
    // 300 + 1 + 300 = 601 bytes for BASIC (602 for PLAIN), which encode to 804 Base64 characters,
    // well past 400, where line breaks would appear if the encoder wrapped.
    AuthParamClient params(std::string(300, 'u'), "", std::string(300, 'p'));
    for (boost::shared_ptr<SaslClient> client : {boost::shared_ptr<SaslClient>(new BasicClient(params)),
                                                 boost::shared_ptr<SaslClient>(new PlainClient(params))}) {
        std::string message;
        ASSERT_EQ(client->step(message), AuthContinue);
        EXPECT_GT(message.size(), 400u);
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos);
    }
}

TEST(ClearTextExchangeTest, OurClientsAgainstOurServers)
{
    NoFailurePause noPause;
    for (const char* mechanism : {"PLAIN", "LOGIN"}) {
        for (const char* password : {"tanstaaftanstaaf", "wrong"}) {
            auto host = makeHost();
            // The mechanism is looked up by name, so this also covers the registry's mapping to
            // PLAIN and LOGIN servers.
            boost::shared_ptr<Sasl> server = SaslManServer(host).get(mechanism, AuthParamServer());
            test::InProcessTransport transport(server);
            boost::shared_ptr<CallbackClient> callback(new CallbackClient);
            // Only the password stored in makeHost for "tim" should succeed.
            const bool right = std::string(password) == "tanstaaftanstaaf";
            EXPECT_EQ(transport.authenticate(mechanism, AuthParamClient("tim", "", password), callback),
                      right ? AuthSuccess : AuthFailed)
                << mechanism << " " << password;
            // A failed exchange must leave the server with no authenticated user.
            EXPECT_EQ(server->getAuthenticatedUser(), right ? "tim" : "") << mechanism;
        }
    }
}

} // namespace
} // namespace zanto::auth
