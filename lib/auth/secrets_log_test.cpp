// Every mechanism runs with a distinctive password, right and wrong, while its log lines and
// standard error are searched for the password, the tokens that carry it and the digests.
#include "auth/auth_test_support.h"
#include "auth/cram_md5.h"
#include "auth/digest_md5.h"
#include "auth/hmac_md5.h"
#include "auth/plain_login_basic.h"
#include "auth/sasl_registry.h"

#include <gtest/gtest.h>

namespace zanto::auth {
namespace {

using test::b64;
using test::FixedCnonceClient;
using test::NoFailurePause;
using test::RecordingClientCallback;
using test::TestServerCallback;
using test::unb64;

// Distinctive values, so a hit in the log can only come from the password itself. The wrong
// password is searched too, because a failed attempt must not leak what was typed.
const char kPassword[] = "Zx7-Distinctive-Pw";
const char kWrongPassword[] = "Qv4-Other-Guess";
// A fixed cnonce makes the DIGEST-MD5 response reproducible, so the reference client below can
// compute the same value the real one sent.
const char kCnonce[] = "0123456789abcdef0123456789abcdef";

struct ExchangeRecord {
    std::string text;                  // every log line and standard error
    std::vector<std::string> messages; // everything both sides sent
};

// One exchange: server and client stepped in turn until either finishes.
ExchangeRecord exchange(boost::shared_ptr<Sasl> server, boost::shared_ptr<TestServerCallback> host,
                        SaslClient& client, boost::shared_ptr<RecordingClientCallback> clientLog)
{
    ExchangeRecord run;
    client.setCallback(clientLog);
    // Captures standard error for the whole exchange, including the delegation calls, so stray
    // prints are searched as well as callback logs.
    testing::internal::CaptureStderr();
    std::string message;
    // Six turns cap the loop if neither side ever stops continuing.
    for (int turn = 0; turn < 6; ++turn) {
        // The server speaks first, starting from an empty message; its answer, including a final
        // one, is always recorded.
        AuthenticationStatus serverStatus = server->step(message);
        run.messages.push_back(message);
        if (serverStatus != AuthContinue) break;
        // The client is told the server's verdict before each of its steps, as an exchange driver
        // would do.
        client.setResultOfLastCommunicationWithSaslServer(serverStatus);
        // A client step that ends the exchange is not recorded; only continuing client messages
        // are added.
        if (client.step(message) != AuthContinue) break;
        run.messages.push_back(message);
    }
    gss_cred_id_struct* none = nullptr;
    // Both sides' delegation refusals are triggered so their log lines, which carry the mechanism
    // name, are searched too.
    client.acquireDelegatedCredentials(none);
    server->acquireDelegatedCredentials(none);
    run.text = testing::internal::GetCapturedStderr() + host->allLog();
    for (const auto& line : clientLog->lines)
        run.text += line.text;
    return run;
}

TEST(SecretsInLogsTest, NoMechanismLogsPasswordsTokensOrDigests)
{
    NoFailurePause noPause;
    for (const char* mechanism : {"PLAIN", "LOGIN", "BASIC", "CRAM-MD5", "DIGEST-MD5"}) {
        for (const char* password : {kPassword, kWrongPassword}) {
            SCOPED_TRACE(std::string(mechanism) + " " + password);
            boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
            // The server host knows only alice's right password, so kWrongPassword must fail.
            host->passwords["alice"] = kPassword;
            boost::shared_ptr<RecordingClientCallback> clientLog(new RecordingClientCallback);
            AuthParamClient params("alice", "", password);
            params.setService("imap");
            params.setHost("mail.example.org");

            boost::shared_ptr<Sasl> server;
            boost::shared_ptr<SaslClient> client;
            const std::string name = mechanism;
            if (name == "BASIC") {
                // BASIC has no registry entry and comes from its own factory function.
                server = getBasicSaslServer(host, AuthParamServer());
                client.reset(new BasicClient(params));
            } else if (name == "DIGEST-MD5") {
                server = SaslManServer(host).get(name, AuthParamServer());
                client.reset(new FixedCnonceClient(params, kCnonce));
            } else {
                server = SaslManServer(host).get(name, AuthParamServer());
                // The registry gives this client a bare CallbackClient; exchange() replaces it
                // with clientLog before any step.
                client = boost::dynamic_pointer_cast<SaslClient>(
                    SaslManClient(boost::shared_ptr<CallbackClient>(new CallbackClient)).get(name, params));
            }
            ASSERT_TRUE(server);
            ASSERT_TRUE(client);
            ExchangeRecord run = exchange(server, host, *client, clientLog);
            // Only the right password names alice; a failed run leaves the user empty.
            EXPECT_EQ(server->getAuthenticatedUser(), password == std::string(kPassword) ? "alice" : "");

            std::vector<std::string> secrets{kPassword, kWrongPassword};
            // Whatever a client sent decoded (PLAIN, LOGIN and BASIC tokens hold the password).
            for (const std::string& message : run.messages) {
                // Server challenges are decoded and added as well; only sizes of 8 or more are
                // searched below.
                if (!message.empty()) secrets.push_back(unb64(message));
            }
            if (name == "CRAM-MD5") {
                // The digest the server expects, from the greeting and the right password.
                char expected[33];
                const std::string greeting = unb64(run.messages[0]);
                // sizeof kPassword - 1 drops the terminating NUL from the key length.
                hmac_md5(expected, greeting.data(), greeting.size(), kPassword, sizeof kPassword - 1);
                secrets.push_back(expected);
            }
            if (name == "DIGEST-MD5") {
                // The response the server expects: what a client with the right password sends.
                AuthParamClient right = params;
                right.setPassword(kPassword);
                FixedCnonceClient reference(right, kCnonce);
                std::string challenge = run.messages[0];
                // Stepping the reference on the same first challenge with the same cnonce
                // reproduces the response a right-password client would have sent.
                reference.step(challenge);
                std::map<std::string, std::string> d;
                parseResponse(unb64(challenge), d);
                secrets.push_back(d["response"]);
            }
            for (const std::string& secret : secrets) {
                // Shorter strings are skipped because they could match ordinary log text; a
                // decoded "alice" is only 5 bytes.
                if (secret.size() >= 8) {
                    EXPECT_EQ(run.text.find(secret), std::string::npos) << "found: " << secret << "\n"
                                                                        << run.text;
                }
            }
        }
    }
}

} // namespace
} // namespace zanto::auth
