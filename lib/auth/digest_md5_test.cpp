/*
 * Tests the DIGEST-MD5 directive parser, client and server. The RFC 2831 example exchange is
 * replayed on both sides: FixedNonceServer pins the server nonce and FixedCnonceClient pins the
 * client cnonce. chris() and elwood() build client parameters and a host callback whose realm and
 * password match that example. Server refusals are checked through the host's log lines and the
 * names it was asked to translate. A separate Python client written from the RFC checks that both
 * sides agree with it, that nonces are fresh and that a recorded response cannot be replayed.
 */
#include "auth/auth_test_support.h"
#include "auth/digest_md5.h"
#include "auth/sasl_registry.h"
#include "utils/base/str_edit.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace zanto::auth {
namespace {

using test::b64;
using test::FixedCnonceClient;
using test::NoFailurePause;
using test::TestServerCallback;
using test::unb64;
using Directives = std::map<std::string, std::string>;

TEST(DigestParserTest, Table)
{
    // Each case gives the input, the expected return value and the exact map left behind. A failed
    // parse keeps the entries read before the fault, so "a=1, " yields false with a=1 stored. A
    // doubled comma puts the second comma into the next key (",b"). An entry with an empty key is
    // not kept. Text after a closing quote, even a space, fails the parse. A backslash and the
    // character it protects both stay in the value.
    struct Case {
        const char* text;
        bool ok;
        Directives result;
    } cases[] = {
        {"a=1, b=\"x,y\",c=", true, {{"a", "1"}, {"b", "x,y"}, {"c", ""}}},
        {" key = spaced value ,k2=v2", true, {{"key", "spaced value"}, {"k2", "v2"}}},
        {"a=1,", true, {{"a", "1"}}},
        {"a=\"q\\\"uote\",b=u\\,v", true, {{"a", "q\\\"uote"}, {"b", "u\\,v"}}},
        {"a=1,,b=2", true, {{"a", "1"}, {",b", "2"}}},
        {"=1,a=2", true, {{"a", "2"}}},
        {"a=1,b=\"x\" ,c=2", false, {{"a", "1"}}},
        {"a=1, ", false, {{"a", "1"}}},
        {"novalue", false, {}},
        {"", false, {}},
        {"a=\"open", false, {}},
        {"a=\"x\"y", false, {}},
    };
    for (const Case& c : cases) {
        Directives directives;
        EXPECT_EQ(parseResponse(c.text, directives), c.ok) << c.text;
        EXPECT_EQ(directives, c.result) << c.text;
    }
    // Parsing into a map that already has entries overwrites only the keys found in the text; z
    // keeps its value.
    Directives kept{{"a", "old"}, {"z", "stays"}};
    EXPECT_TRUE(parseResponse("a=new", kept));
    EXPECT_EQ(kept, (Directives{{"a", "new"}, {"z", "stays"}}));
}

// RFC 2831's example exchange.
const char kRfcChallenge[] =
    "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,"
    "charset=utf-8";
// The client must produce this exact text, in this directive order. It starts with charset=utf-8
// because the challenge carried that directive.
const char kRfcResponse[] =
    "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
    "digest-uri=\"imap/elwood.innosoft.com\",qop=auth,nc=00000001,cnonce=\"OA6MHXh6VqTrRk\","
    "response=d388dad90d4bbd760a152321f2143af7";
// The server must send exactly this rspauth after accepting kRfcResponse, and the client must
// accept it.
const char kRfcRspauth[] = "rspauth=ea40f60335c427b5527b84dbabcdfffd";

// The nonce is pinned to the RFC value through the virtual makeNonce, so both the challenge text
// and the expected digests are known in advance.
class FixedNonceServer : public DigestMD5Server {
public:
    explicit FixedNonceServer(std::string nonce)
        : DigestMD5Server(AuthParamServer()), nonce_(std::move(nonce))
    {
    }

protected:
    std::string makeNonce() override { return nonce_; }

private:
    std::string nonce_;
};

// Service and host form the digest-uri "imap/elwood.innosoft.com". The empty second argument is
// the realm fallback, which is not used here because the RFC challenge names a realm.
AuthParamClient chris()
{
    AuthParamClient params("chris", "", "secret");
    params.setService("imap");
    params.setHost("elwood.innosoft.com");
    return params;
}

// The host answers for the RFC realm and knows chris's password. Its recorded log lines and
// translated names are what the server tests inspect.
boost::shared_ptr<TestServerCallback> elwood()
{
    boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
    host->digestRealm = "elwood.innosoft.com";
    host->passwords["chris"] = "secret";
    return host;
}

TEST(DigestMD5Test, RfcExampleClientSide)
{
    // With the cnonce pinned, the computed response must match the RFC digest byte for byte.
    FixedCnonceClient client(chris(), "OA6MHXh6VqTrRk");
    std::string message = b64(kRfcChallenge);
    ASSERT_EQ(client.step(message), AuthContinue);
    EXPECT_EQ(unb64(message), kRfcResponse);
    message = b64(kRfcRspauth);
    EXPECT_EQ(client.step(message), AuthContinue); // the caller's status, 2 unless set
    EXPECT_EQ(message, "");
    message = b64(kRfcRspauth);
    EXPECT_EQ(client.step(message), AuthFailed); // a step too many

    // Here the transport reports success before the proof is checked, and the rspauth differs from
    // the expected one only in its last digit. The client must still fail.
    FixedCnonceClient forged(chris(), "OA6MHXh6VqTrRk");
    message = b64(kRfcChallenge);
    forged.step(message);
    forged.setResultOfLastCommunicationWithSaslServer(AuthSuccess);
    message = b64("rspauth=ea40f60335c427b5527b84dbabcdfffe");
    EXPECT_EQ(forged.step(message), AuthFailed);
}

TEST(DigestMD5Test, RfcExampleServerSide)
{
    auto host = elwood();
    FixedNonceServer server("OA6MG9tEQGm2hh");
    server.setCallback(host);
    std::string message;
    // The server starts with an empty message. Its challenge carries no charset directive, unlike
    // the RFC challenge.
    ASSERT_EQ(server.step(message), AuthContinue);
    EXPECT_EQ(unb64(message),
              "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess");
    message = b64(kRfcResponse);
    ASSERT_EQ(server.step(message), AuthContinue) << host->allLog();
    EXPECT_EQ(unb64(message), kRfcRspauth);
    // The user stays unset after the proof is verified. Only the client's empty final message
    // completes the exchange.
    EXPECT_EQ(server.getAuthenticatedUser(), "");
    message.clear();
    EXPECT_EQ(server.step(message), AuthSuccess);
    EXPECT_EQ(server.getAuthenticatedUser(), "chris");
    EXPECT_EQ(host->lines.back().text, "DIGEST: user chris authenticated\n");
}

// Replaces one directive of the RFC response.
std::string rfcResponseWith(const std::string& key, const std::string& value, bool drop = false)
{
    // Rebuilds the RFC response from the parsed map. Keys therefore come out in std::map order
    // (charset, cnonce, digest-uri, …), and every value is quoted, including nc, qop and response.
    // The named key gets the new value, or is left out when drop is set. For example, ("nonce",
    // "", true) gives the response with no nonce directive at all.
    Directives d;
    parseResponse(kRfcResponse, d);
    std::string text;
    for (auto& [k, v] : d) {
        std::string shown = k == key ? value : v;
        if (k == key && drop) continue;
        text += (text.empty() ? "" : ",") + k + "=\"" + shown + "\"";
    }
    return text;
}

TEST(DigestMD5Test, ServerRefusals)
{
    // Each case runs the challenge and then a response, and checks the status, the log line and
    // which user names the host was asked to translate. An empty log marks a case that must still
    // continue.
    NoFailurePause noPause;
    struct Case {
        const char* label;
        std::string response;
        const char* realm;      // the host's realm
        const char* translated; // the name handed to translateUserName; empty: not asked
        const char* log;
    } cases[] = {
        {"no nonce", rfcResponseWith("nonce", "", true), "elwood.innosoft.com", "",
         "DIGEST: client sent no nonce\n"},
        {"no user", rfcResponseWith("username", ""), "elwood.innosoft.com", "",
         "DIGEST: client sent no username\n"},
        {"foreign nonce", rfcResponseWith("nonce", "OA6MG9tEQGm2hX"), "elwood.innosoft.com", "",
         "DIGEST: our nonce doesn't match nonce sent by the client\n"},
        {"upper-case response", rfcResponseWith("response", "D388DAD90D4BBD760A152321F2143AF7"),
         "elwood.innosoft.com", "chris", "DIGEST: second step, auth failed\n"},
        {"other realm names the user with it", kRfcResponse, "other.example", "chris@elwood.innosoft.com",
         "DIGEST: cannot get password for user chris@elwood.innosoft.com\n"},
        {"realm in another case keeps the name", kRfcResponse, "ELWOOD.Innosoft.COM", "chris", ""},
        {"a name with @ is never extended", rfcResponseWith("username", "chris@x"), "other.example",
         "chris@x", "DIGEST: cannot get password for user chris@x\n"},
        {"unreadable", "username=\"chris", "elwood.innosoft.com", "",
         "DIGEST: second step, the token was invalid\n"},
    };
    for (const Case& c : cases) {
        auto host = elwood();
        host->digestRealm = c.realm;
        FixedNonceServer server("OA6MG9tEQGm2hh");
        server.setCallback(host);
        std::string message;
        server.step(message);
        message = b64(c.response);
        const AuthenticationStatus status = server.step(message);
        // An empty log string means the response must be accepted and the exchange must continue
        // to the rspauth step.
        if (*c.log == 0) {
            EXPECT_EQ(status, AuthContinue) << c.label << "\n" << host->allLog();
        } else {
            EXPECT_EQ(status, AuthFailed) << c.label;
            EXPECT_NE(host->allLog().find(c.log), std::string::npos) << c.label << "\n" << host->allLog();
            // A failed check can never turn into success on a later step.
            message.clear();
            // An empty final message after a refusal still fails and leaves no authenticated user.
            EXPECT_EQ(server.step(message), AuthFailed) << c.label;
            EXPECT_EQ(server.getAuthenticatedUser(), "") << c.label;
        }
        if (*c.translated)
            EXPECT_EQ(host->translated, std::vector<std::string>{c.translated}) << c.label;
        else
            EXPECT_TRUE(host->translated.empty()) << c.label;
    }
}

TEST(DigestMD5Test, ServerRefusesDataAfterTheProof)
{
    NoFailurePause noPause;
    auto host = elwood();
    FixedNonceServer server("OA6MG9tEQGm2hh");
    server.setCallback(host);
    std::string message;
    server.step(message);
    message = b64(kRfcResponse);
    ASSERT_EQ(server.step(message), AuthContinue);
    // After the rspauth the server accepts only an empty message. Any data fails the exchange, and
    // the failure is logged with the data shown in parentheses.
    message = "extra";
    EXPECT_EQ(server.step(message), AuthFailed);
    EXPECT_EQ(host->lines.back().text, "DIGEST: client sent data (extra) but he wasn't supposed to do so\n");
    message.clear();
    // A step after that failure logs an internal error and stays failed, with no user set.
    EXPECT_EQ(server.step(message), AuthFailed);
    EXPECT_EQ(host->lines.back().text, "DIGEST: internal error\n");
    EXPECT_EQ(server.getAuthenticatedUser(), "");
}

TEST(DigestMD5Test, ClientChallengeTable)
{
    // "DOM" is the realm the client falls back on when the challenge names none, as the first case
    // shows.
    AuthParamClient params("chris", "DOM", "secret");
    params.setService("ldap");
    params.setHost("h");
    // The accepted cases show that algorithm and qop values are compared ignoring case, that a
    // trailing space and a spaced qop list are tolerated, and that maxbuf is echoed between nc and
    // cnonce. An algorithm of plain md5 fails, as does a qop list without auth or a challenge with
    // no qop.
    struct Case {
        const char* challenge;
        AuthenticationStatus status;
        const char* mustHold; // in the response text
    } cases[] = {
        {"nonce=\"n\",qop=\"auth\",algorithm=MD5-SESS ", AuthContinue, "realm=\"DOM\""},
        {"realm=\"r\",nonce=\"n\",qop=\"auth-int, AUTH\",algorithm=md5-sess", AuthContinue, "realm=\"r\""},
        {"realm=\"r\",nonce=\"n\",qop=\"auth\",algorithm=md5-sess,maxbuf=65536", AuthContinue,
         "nc=00000001,maxbuf=65536,cnonce="},
        {"realm=\"r\",nonce=\"n\",qop=\"auth\",algorithm=md5", AuthFailed, ""},
        {"realm=\"r\",nonce=\"n\",qop=\"auth-int,auth-conf\",algorithm=md5-sess", AuthFailed, ""},
        {"realm=\"r\",nonce=\"n\",algorithm=md5-sess", AuthFailed, ""},
    };
    for (const Case& c : cases) {
        DigestMD5Client client(params);
        std::string message = b64(c.challenge);
        EXPECT_EQ(client.step(message), c.status) << c.challenge;
        if (c.status == AuthContinue) {
            const std::string text = unb64(message);
            EXPECT_NE(text.find(c.mustHold), std::string::npos) << text;
            // rfind at position 0 checks a prefix: without charset in the challenge, the response
            // starts with username.
            EXPECT_EQ(text.rfind("username=\"chris\"", 0), 0u) << text;
            EXPECT_NE(text.find("digest-uri=\"ldap/h\""), std::string::npos) << text;
        }
    }
}

TEST(DigestMD5Test, ClientReportsUnreadableMessagesOnStandardError)
{
    // The client writes the same line to standard error in both cases: an unreadable first
    // challenge, and an empty message where rspauth was expected.
    for (bool afterChallenge : {false, true}) {
        DigestMD5Client client(chris());
        std::string message = b64(kRfcChallenge);
        if (afterChallenge) {
            ASSERT_EQ(client.step(message), AuthContinue);
        }
        message = afterChallenge ? "" : b64("nothing to read");
        testing::internal::CaptureStderr();
        EXPECT_EQ(client.step(message), AuthFailed);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "buffer parse error\n");
    }
}

// A client written from RFC 2831 alone: prints the response (Base64), then the rspauth it expects.
const char kPythonDigestClient[] = R"PY(import base64, hashlib, os, re, sys
user, password, service, host = sys.argv[1:5]
cnonce = sys.argv[5] if len(sys.argv) > 5 else os.urandom(16).hex()
challenge = base64.b64decode(sys.stdin.read().strip()).decode('utf-8')
d = {k: (q if q else u) for k, q, u in re.findall(r'\s*([\w-]+)=(?:"([^"]*)"|([^,]*))', challenge)}
assert d['algorithm'] == 'md5-sess' and 'auth' in d['qop'].split(',')
utf8 = d.get('charset') == 'utf-8'
def enc(s):
    if utf8:
        try:
            return s.encode('latin-1')
        except UnicodeEncodeError:
            pass
    return s.encode('utf-8')
realm, nonce, uri = d['realm'], d['nonce'], service + '/' + host
h = lambda b: hashlib.md5(b).hexdigest()
x = hashlib.md5(enc(user) + b':' + enc(realm) + b':' + enc(password)).digest()
a1 = x + (':' + nonce + ':' + cnonce).encode()
def kd(a2):
    return h((h(a1) + ':' + nonce + ':00000001:' + cnonce + ':auth:' + h(a2.encode())).encode())
text = ('charset=utf-8,' if utf8 else '') + 'username="%s",realm="%s",nonce="%s",cnonce="%s",nc=00000001,qop=auth,digest-uri="%s",response=%s' % (
    user, realm, nonce, cnonce, uri, kd('AUTHENTICATE:' + uri))
print(base64.b64encode(text.encode('utf-8')).decode())
print(kd(':' + uri))
)PY";

std::vector<std::string> pythonDigest(const std::vector<std::string>& args, const std::string& challenge)
{
    std::istringstream out(test::runPython(kPythonDigestClient, args, challenge));
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    return lines;
}

TEST(DigestMD5Test, IndependentClientAgainstOurServerAndReplay)
{
    NoFailurePause noPause;
    auto host = elwood();
    SaslManServer registry(host);
    // A registry-built server makes its own random nonce, so the Python client must read it from
    // the challenge.
    boost::shared_ptr<Sasl> server = registry.get("DIGEST-MD5", AuthParamServer());
    std::string message;
    ASSERT_EQ(server->step(message), AuthContinue);
    auto lines = pythonDigest({"chris", "secret", "imap", "elwood.innosoft.com"}, message);
    ASSERT_EQ(lines.size(), 2u);
    const std::string recorded = lines[0];
    message = recorded;
    ASSERT_EQ(server->step(message), AuthContinue) << host->allLog();
    EXPECT_EQ(unb64(message), "rspauth=" + lines[1]);
    message.clear();
    EXPECT_EQ(server->step(message), AuthSuccess);

    // The recorded response is worthless to a new server: its nonce is new.
    boost::shared_ptr<Sasl> second = registry.get("DIGEST-MD5", AuthParamServer());
    message.clear();
    ASSERT_EQ(second->step(message), AuthContinue);
    message = recorded;
    // The replayed response carries the first server's nonce, so the second server refuses it at
    // the nonce check.
    EXPECT_EQ(second->step(message), AuthFailed);
    EXPECT_NE(host->allLog().find("DIGEST: our nonce doesn't match nonce sent by the client\n"),
              std::string::npos);

    // A wrong password is refused.
    boost::shared_ptr<Sasl> third = registry.get("DIGEST-MD5", AuthParamServer());
    message.clear();
    third->step(message);
    // The password differs only in the case of its last letter, so the response digest no longer
    // matches.
    message = pythonDigest({"chris", "secreT", "imap", "elwood.innosoft.com"}, message)[0];
    EXPECT_EQ(third->step(message), AuthFailed);
}

TEST(DigestMD5Test, NoncesAndCnoncesAreFresh)
{
    auto host = elwood();
    SaslManServer registry(host);
    std::set<std::string> nonces, cnonces;
    // Across 50 exchanges the nonce is always 24 characters, which is Base64 of 16 bytes with
    // padding, and the cnonce is 32 characters, which is hex of 16 bytes. All values must be
    // distinct.
    for (int i = 0; i < 50; ++i) {
        boost::shared_ptr<Sasl> server = registry.get("DIGEST-MD5", AuthParamServer());
        std::string message;
        server->step(message);
        Directives d;
        ASSERT_TRUE(parseResponse(unb64(message), d));
        EXPECT_EQ(d["nonce"].size(), 24u);
        nonces.insert(d["nonce"]);

        DigestMD5Client client(chris());
        client.step(message);
        Directives response;
        ASSERT_TRUE(parseResponse(unb64(message), response));
        EXPECT_EQ(response["cnonce"].size(), 32u);
        cnonces.insert(response["cnonce"]);
    }
    EXPECT_EQ(nonces.size(), 50u);
    EXPECT_EQ(cnonces.size(), 50u);
}

TEST(DigestMD5Test, ClientFoldsLatin1WhenTheServerSpeaksUtf8)
{
    // User and password hold non-ASCII UTF-8 sequences. When the challenge has charset=utf-8, the
    // Python client hashes text that fits Latin-1 in that form and falls back to UTF-8 otherwise.
    // Our client must produce the same response digest both with and without the charset
    // directive, and must accept the Python client's rspauth.
    AuthParamClient params("ch\xc3\xafs", "",
                           "s\xc3\xa9"
                           "cret");
    params.setService("imap");
    params.setHost("elwood.innosoft.com");
    for (bool utf8 : {true, false}) {
        const std::string challenge =
            b64(std::string("realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\","
                            "algorithm=md5-sess") +
                (utf8 ? ",charset=utf-8" : ""));
        FixedCnonceClient client(params, "OA6MHXh6VqTrRk");
        std::string message = challenge;
        ASSERT_EQ(client.step(message), AuthContinue);
        Directives ours, theirs;
        parseResponse(unb64(message), ours);
        auto lines = pythonDigest({"ch\xc3\xafs",
                                   "s\xc3\xa9"
                                   "cret",
                                   "imap", "elwood.innosoft.com", "OA6MHXh6VqTrRk"},
                                  challenge);
        ASSERT_EQ(lines.size(), 2u);
        parseResponse(unb64(lines[0]), theirs);
        EXPECT_EQ(ours["response"], theirs["response"]) << "utf8 " << utf8;
        message = b64("rspauth=" + lines[1]);
        EXPECT_EQ(client.step(message), AuthContinue) << "utf8 " << utf8;
    }
}

TEST(DigestMD5Test, OurClientAgainstOurServer)
{
    auto host = elwood();
    // The lower-case lookup works because registry names are matched ignoring ASCII case. The
    // in-process transport runs the whole exchange between our own client and server.
    boost::shared_ptr<Sasl> server = SaslManServer(host).get("digest-md5", AuthParamServer());
    test::InProcessTransport transport(server);
    boost::shared_ptr<CallbackClient> callback(new CallbackClient);
    EXPECT_EQ(transport.authenticate("DIGEST-MD5", chris(), callback), AuthSuccess) << host->allLog();
    EXPECT_EQ(server->getAuthenticatedUser(), "chris");
}

} // namespace
} // namespace zanto::auth
