/*
 * Tests HMAC-MD5 and CRAM-MD5. The HMAC is checked against fixed digest vectors and a Python
 * cross-check. The client and server are checked against a recorded greeting and answer, and every
 * server verdict is checked with its last log line. Further tests cover the greeting's format and
 * freshness, and full exchanges with an independent Python client and with our own client over an
 * in-process transport. A server subclass with a fixed greeting makes the expected digest
 * reproducible.
 */
#include "auth/auth_test_support.h"
#include "auth/cram_md5.h"
#include "auth/hmac_md5.h"
#include "auth/sasl_registry.h"
#include "test_support.h"
#include "utils/base/str_edit.h"
#include "utils/sys/os_info.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

namespace zanto::auth {
namespace {

using test::b64;
using test::NoFailurePause;
using test::TestServerCallback;
using test::unb64;

std::string hmacHex(const std::string& text, const std::string& key)
{
    // Room for 32 hex digits and a closing zero; the result string is built from the
    // zero-terminated text.
    char out[33];
    hmac_md5(out, text.data(), text.size(), key.data(), key.size());
    return out;
}

TEST(HmacMd5Test, PublishedVectors)
{
    // RFC 2104 and RFC 2202, the 80-byte keys included.
    struct Case {
        std::string key, text, digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
         "\x19",
         std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hmacHex(c.text, c.key), c.digest) << zt::test::toHex(c.key);
}

TEST(HmacMd5Test, AgreesWithPythonAroundTheBlockSize)
{
    // A fixed seed keeps the random keys and texts the same on every run.
    std::mt19937 rng(2195);
    std::ostringstream input;
    std::vector<std::string> ours;
    // Key lengths around 64 cover keys shorter than, equal to and longer than the MD5 block, where
    // a long key is hashed first. Length 0 gives an empty hex field, which Python's partition
    // still splits correctly.
    for (size_t keyLength : {0, 1, 16, 63, 64, 65, 80, 200}) {
        for (size_t textLength : {0, 1, 64, 300}) {
            auto key = zt::test::randomBytes<std::string>(keyLength, rng);
            auto text = zt::test::randomBytes<std::string>(textLength, rng);
            // One line per pair, "keyhex texthex", in the same order as ours, so the answers can
            // be matched line by line.
            input << zt::test::toHex(key) << ' ' << zt::test::toHex(text) << '\n';
            ours.push_back(hmacHex(text, key));
        }
    }
    const std::string script = R"(import hmac, hashlib, sys
for line in sys.stdin:
    key, _, text = line.rstrip('\n').partition(' ')
    print(hmac.new(bytes.fromhex(key), bytes.fromhex(text), hashlib.md5).hexdigest())
)";
    std::istringstream theirs(test::runPython(script, {}, input.str()));
    for (const std::string& digest : ours) {
        std::string line;
        // Fails at once if Python printed fewer digests than were computed here.
        ASSERT_TRUE(std::getline(theirs, line));
        EXPECT_EQ(digest, line);
    }
}

// A server whose greeting is given, to replay known exchanges.
class FixedGreetingServer : public CramMD5Server {
public:
    // Default server parameters suffice, since user names and passwords come from the host
    // callback.
    FixedGreetingServer(const std::string& greeting) : CramMD5Server(AuthParamServer()), greeting_(greeting)
    {
    }

protected:
    std::string makeGreeting() override { return greeting_; }

private:
    std::string greeting_;
};

const char kRfcGreeting[] = "<1896.697170952@postoffice.reston.mci.net>";
const char kRfcAnswer[] = "tim b913a602c7eda7a495b4e6e7334d3890";

TEST(CramMD5Test, RfcExampleClientSide)
{
    CramMD5Client client(AuthParamClient("tim", "", "tanstaaftanstaaf"));
    std::string message = b64(kRfcGreeting);
    // The greeting is passed base64-encoded, as the transport would deliver it; the answer is
    // decoded before it is compared.
    EXPECT_EQ(client.step(message), AuthContinue);
    EXPECT_EQ(unb64(message), kRfcAnswer);
    // Afterwards only the server's verdict is reported, the message untouched.
    message = "x";
    // No verdict has been recorded yet, so the step after the answer reports a failure.
    EXPECT_EQ(client.step(message), AuthFailed);
    client.setResultOfLastCommunicationWithSaslServer(AuthSuccess);
    EXPECT_EQ(client.step(message), AuthSuccess);
    EXPECT_EQ(message, "x");
}

TEST(CramMD5Test, ServerVerdicts)
{
    NoFailurePause noPause;
    struct Case {
        const char* label;
        std::string answer;
        int passwordResult;
        AuthenticationStatus status;
        const char* log; // the last log line
    } cases[] = {
        {"RFC answer", kRfcAnswer, 0, AuthSuccess, "CRAM-MD5 successfully authenticated user tim\n"},
        {"upper-case digest", "tim B913A602C7EDA7A495B4E6E7334D3890", 0, AuthSuccess,
         "CRAM-MD5 successfully authenticated user tim\n"},
        {"wrong digest", "tim b913a602c7eda7a495b4e6e7334d3891", 0, AuthFailed,
         "CRAM-MD5 authentication failed for user tim\n"},
        {"digest one digit short", "tim b913a602c7eda7a495b4e6e7334d389", 0, AuthFailed,
         "CRAM-MD5 authentication failed for user tim\n"},
        {"no such user", kRfcAnswer, kPasswordNoSuchUser, AuthFailed, "CRAM-MD5 user tim not found\n"},
        {"disabled", kRfcAnswer, kPasswordAccountDisabled, AuthFailed,
         "CRAM-MD5 user tim account disabled\n"},
        {"hashed password", kRfcAnswer, kPasswordNotClearText, AuthFailed,
         "CRAM-MD5 user tim has incompatible password type\n"},
        {"unknown code", kRfcAnswer, 1, AuthFailed, "CRAM-MD5 unknown error code 1 for user tim\n"},
        {"no space", "timb913a602c7eda7a495b4e6e7334d3890", 0, AuthFailed,
         "CRAM-MD5 started, sending greeting\n"},
        {"the first space ends the name", "tim x b913a602c7eda7a495b4e6e7334d3890", 0, AuthFailed,
         "CRAM-MD5 authentication failed for user tim\n"},
    };
    // Each case gets a fresh host and server. Names are translated to "local-" plus the received
    // name, so the password and the authenticated user live under "local-tim" while the log lines
    // show "tim".
    for (const Case& c : cases) {
        boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
        host->translatePrefix = "local-";
        host->passwords["local-tim"] = "tanstaaftanstaaf";
        // 0 lets the real lookup run. Any other value is returned by getUserPassword as it is,
        // which drives the other switch branches, and 1 drives the unknown-code branch.
        host->passwordResult = c.passwordResult;
        FixedGreetingServer server(kRfcGreeting);
        server.setCallback(host);
        std::string message = "ignored";
        // The first step ignores its input and replaces it with the greeting.
        ASSERT_EQ(server.step(message), AuthContinue);
        EXPECT_EQ(unb64(message), kRfcGreeting);
        message = b64(c.answer);
        EXPECT_EQ(server.step(message), c.status) << c.label;
        // In the no-space case verify returns before logging, so the last line is still the
        // greeting line.
        ASSERT_FALSE(host->lines.empty());
        EXPECT_EQ(host->lines.back().text, c.log) << c.label;
        // Only a success sets the authenticated user.
        EXPECT_EQ(server.getAuthenticatedUser(), c.status == AuthSuccess ? "local-tim" : "") << c.label;
        message.clear();
        // A third step always fails and logs an internal error.
        EXPECT_EQ(server.step(message), AuthFailed);
        EXPECT_EQ(host->lines.back().text, "CRAM-MD5 internal error\n");
    }
}

TEST(CramMD5Test, GreetingsAreFreshAndNameTheHost)
{
    boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
    char hostName[1024];
    utils::OSInfo::getHostname(hostName, sizeof hostName);
    // "<" digits "." digits "@" host ">"
    auto wellFormed = [&](const std::string& greeting) {
        // The size check requires at least four characters between "<" and the tail, such as
        // "12.3"; the remaining checks require exactly one dot, with digits on both sides of it.
        const std::string tail = std::string("@") + hostName + ">";
        if (greeting.size() <= tail.size() + 4 || greeting[0] != '<' ||
            greeting.compare(greeting.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        const std::string numbers = greeting.substr(1, greeting.size() - tail.size() - 1);
        const size_t dot = numbers.find('.');
        return dot != std::string::npos && dot > 0 && dot + 1 < numbers.size() &&
               numbers.find_first_not_of("0123456789.") == std::string::npos &&
               numbers.find('.', dot + 1) == std::string::npos;
    };
    std::set<std::string> seen;
    // Twenty servers are made in quick succession, likely within one second, so the random number
    // is what keeps the greetings apart.
    for (int i = 0; i < 20; ++i) {
        boost::shared_ptr<Sasl> server = SaslManServer(host).get("CRAM-MD5", AuthParamServer());
        std::string message;
        ASSERT_EQ(server->step(message), AuthContinue);
        // The greeting goes out as one base64 line with no line breaks.
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos);
        const std::string greeting = unb64(message);
        EXPECT_TRUE(wellFormed(greeting)) << greeting;
        seen.insert(greeting);
    }
    EXPECT_EQ(seen.size(), 20u) << "greetings made within one second must differ";
}

// A client written from RFC 2195 alone.
const char kPythonCramClient[] = R"(import base64, hmac, hashlib, sys
user, password = sys.argv[1], sys.argv[2]
challenge = base64.b64decode(sys.stdin.read().strip())
digest = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest()
print(base64.b64encode((user + ' ' + digest).encode()).decode())
)";

TEST(CramMD5Test, IndependentClientAgainstOurServer)
{
    NoFailurePause noPause;
    // The right password must succeed; its first half alone must fail and leave no authenticated
    // user.
    for (const char* password : {"tanstaaftanstaaf", "tanstaaf"}) {
        boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
        host->passwords["tim"] = "tanstaaftanstaaf";
        boost::shared_ptr<Sasl> server = SaslManServer(host).get("CRAM-MD5", AuthParamServer());
        std::string message;
        ASSERT_EQ(server->step(message), AuthContinue);
        // Python reads the greeting from standard input; trim removes the newline that print adds.
        message = utils::trim(test::runPython(kPythonCramClient, {"tim", password}, message));
        const bool right = std::string(password) == "tanstaaftanstaaf";
        EXPECT_EQ(server->step(message), right ? AuthSuccess : AuthFailed) << password;
        EXPECT_EQ(server->getAuthenticatedUser(), right ? "tim" : "");
    }
}

TEST(CramMD5Test, OurClientAgainstOurServer)
{
    boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
    host->passwords["tim"] = "tanstaaftanstaaf";
    // The registry is asked for the lower-case name while the client asks for upper case; the test
    // expects both to find the mechanism.
    boost::shared_ptr<Sasl> server = SaslManServer(host).get("cram-md5", AuthParamServer());
    test::InProcessTransport transport(server);
    boost::shared_ptr<CallbackClient> callback(new CallbackClient);
    // The transport steps the server in process, so the whole loop in authenticate runs: greeting,
    // answer, then the server's success.
    EXPECT_EQ(transport.authenticate("CRAM-MD5", AuthParamClient("tim", "", "tanstaaftanstaaf"), callback),
              AuthSuccess);
    EXPECT_EQ(server->getAuthenticatedUser(), "tim");
}

} // namespace
} // namespace zanto::auth
