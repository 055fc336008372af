// Kerberos and SPNEGO acceptors against a real MIT KDC of the test's own (loopback, every file
// in a temporary directory) and python3-gssapi as the initiator, talking over pipes.
#include "auth/auth_test_support.h"
#include "auth/gss_api.h"
#include "auth/sasl_registry.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>
#include <thread>

namespace zanto::auth::test {
namespace {

using zt::test::ChildProcess;
using zt::test::TempDir;

// The realm the KDC database is created for, and the realm the host is expected to see for alice.
const char* const kRealm = "ZT.TEST";

// The initiator: "STEP b64" steps the context and answers "TOKEN b64 complete|open";
// "WRAP b64" unwraps the offer, answers "OFFER hex" and "REPLY b64" (argv[2], hex, wrapped).
const char* const kInitiator = R"(import base64, sys, gssapi
mode, reply = sys.argv[1], bytes.fromhex(sys.argv[2])
flags = [gssapi.RequirementFlag.mutual_authentication, gssapi.RequirementFlag.integrity]
if mode == 'dce':
    flags.append(gssapi.RequirementFlag.dce_style)
mech = gssapi.OID.from_int_seq('1.3.6.1.5.5.2') if mode == 'spnego' else gssapi.MechType.kerberos
name = gssapi.Name('HTTP@localhost', gssapi.NameType.hostbased_service)
ctx = gssapi.SecurityContext(name=name, mech=mech, flags=flags, usage='initiate')
count = 0
def say(*words):
    global count
    count += 1
    print(*words, '#%d#' % count, flush=True)
for line in sys.stdin:
    kind, _, data = line.strip().partition(' ')
    token = base64.b64decode(data)
    if kind == 'STEP':
        out = ctx.step(token if token else None) or b''
        say('TOKEN', base64.b64encode(out).decode() or '-', 'complete' if ctx.complete else 'open')
    elif kind == 'WRAP':
        say('OFFER', ctx.unwrap(token).message.hex())
        say('REPLY', base64.b64encode(ctx.wrap(reply, False).message).decode())
)";

class Host : public TestServerCallback {
public:
    bool checkKerberosRealm(const std::string& name, const std::string& realm, std::string& domain) override
    {
        seenName = name;
        seenRealm = realm;
        domain = "example.org";
        return realmAllowed;
    }
    std::string seenName, seenRealm;
    bool realmAllowed = true;
};

// Talks to one initiator child line by line.
class Initiator {
public:
    // Starts the script with the mode and the hex reply it wraps for a WRAP request; the default
    // repeats the server's four offer bytes.
    Initiator(const std::string& script, const std::string& mode, const std::string& replyHex = "01000000")
        : child_({"/usr/bin/python3", script, mode, replyHex})
    {
    }
    // Sends "KIND b64" and returns the value after tag in the next answer line.
    std::string ask(const std::string& kind, const std::string& b64, const std::string& tag)
    {
        // Base64 keeps each request on one line; an empty b64 asks the script for its first token.
        child_.send(kind + " " + b64 + "\n");
        return next(tag);
    }
    // The next answer line (numbered by the script), which must carry tag.
    std::string next(const std::string& tag)
    {
        // The script numbers each answer " #N#"; waiting for the next expected number means no
        // line is read twice or taken from a later answer.
        const std::string mark = " #" + std::to_string(++lines_) + "#";
        const std::optional<std::string> numbered = child_.waitForLine(mark, 10000);
        // Failures become a descriptive string instead of an exception, so the caller's assertion
        // prints the child's output.
        if (!numbered) return "(none: " + child_.output() + ")";
        const std::string line = numbered->substr(0, numbered->find(mark));
        if (line.rfind(tag + " ", 0) != 0) return "(unexpected: " + line + ")";
        // For example "TOKEN abc= open" with tag "TOKEN" yields "abc= open".
        return line.substr(tag.size() + 1);
    }

private:
    ChildProcess child_;
    int lines_ = 0;
};

// Whether a replay cache file (krb5_<uid>.rcache2) is in the directory.
bool replayCacheIn(const std::string& dir)
{
    // Looks only at the top level of dir, matching any file name containing "rcache".
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find("rcache") != std::string::npos) return true;
    return false;
}

std::string firstWord(const std::string& s) { return s.substr(0, s.find(' ')); }
// The script prints "-" for an empty token, so "- complete" maps to an empty message while "abc=
// open" gives "abc=".
std::string b64Token(const std::string& answer)
{
    std::string w = firstWord(answer);
    return w == "-" ? std::string() : w;
}

class KdcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Any missing tool turns the whole suite into skips with that reason, before any directory
        // is made.
        for (const char* tool : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit"})
            if (!zt::test::pathExists(tool)) {
                skip = std::string("missing ") + tool;
                return;
            }
        dir = new TempDir;
        const std::string d = dir->path();
        // Both files name the KDC's port: written again for each port tried.
        const auto writeConfig = [&d](int port) {
            // Reverse DNS and DNS lookups are off, so the service host and the KDC address come
            // only from this file.
            zt::test::writeFile(d + "/krb5.conf", "[libdefaults]\n default_realm = " + std::string(kRealm) +
                                                      "\n rdns = false\n dns_canonicalize_hostname = false\n"
                                                      " dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                                      "[realms]\n " + kRealm + " = {\n  kdc = 127.0.0.1:" +
                                                      std::to_string(port) + "\n }\n"
                                                      "[domain_realm]\n localhost = " + kRealm + "\n");
            zt::test::writeFile(d + "/kdc.conf", "[kdcdefaults]\n kdc_ports = " + std::to_string(port) +
                                                     "\n kdc_tcp_ports = " + std::to_string(port) + "\n[realms]\n " +
                                                     kRealm + " = {\n  database_name = " + d + "/principal\n"
                                                     "  key_stash_file = " + d + "/stash\n  acl_file = " + d +
                                                     "/kadm5.acl\n }\n[logging]\n kdc = FILE:" + d + "/kdc.log\n");
        };
        // The database tools need both files before any KDC runs; the port written here is
        // rewritten for each candidate below.
        writeConfig(0);
        ::setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
        ::setenv("KRB5_KDC_PROFILE", (d + "/kdc.conf").c_str(), 1);
        ::setenv("KRB5CCNAME", ("FILE:" + d + "/cc").c_str(), 1);
        ::setenv("KRB5_KTNAME", ("FILE:" + d + "/keytab").c_str(), 1);
        // The acceptor's replay cache, else a file of root's in $TMPDIR or /var/tmp that outlives the run.
        ::setenv("KRB5RCACHEDIR", d.c_str(), 1);
        // Keeps only the first failing command's output as the skip reason, and its false result
        // stops the chain below.
        auto run = [&](const std::vector<std::string>& argv, const std::string& in = {}) {
            auto r = zt::test::runCommand(argv, in);
            if (r.exitCode != 0 && skip.empty()) skip = argv[0] + ": " + r.out + r.err;
            return r.exitCode == 0;
        };
        // Creates the stashed database, alice with a known password for kinit, and the random-key
        // HTTP/localhost service whose key goes into the keytab that KRB5_KTNAME names for the
        // acceptor.
        if (!run({"/usr/sbin/kdb5_util", "create", "-s", "-r", kRealm, "-P", "master-pw"}) ||
            !run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", "addprinc -pw alice-pw alice"}) ||
            !run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", "addprinc -randkey HTTP/localhost"}) ||
            !run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", "ktadd -k " + d + "/keytab HTTP/localhost"}))
            return;
        const std::string log = d + "/kdc.log";
        // Each candidate gets a fresh KDC: the previous one is deleted, the configuration
        // rewritten and the old log removed, so a bind error from an earlier attempt cannot be
        // read.
        const int port = zt::test::startOnFreshPort([&](int candidate) {
            delete kdc;
            writeConfig(candidate);
            std::error_code ec;
            std::filesystem::remove(log, ec);
            // -n keeps the KDC in the foreground, so this ChildProcess owns it until deleted.
            kdc = new ChildProcess({"/usr/sbin/krb5kdc", "-n", "-r", kRealm, "-P", d + "/pid"});
            // The KDC is ready once a ticket can be had; the bound only catches a hang.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) {
                // A successful kinit also leaves alice's ticket in the KRB5CCNAME cache, which the
                // python initiator uses.
                if (zt::test::runCommand({"/usr/bin/kinit", "alice"}, "alice-pw\n").exitCode == 0)
                    return zt::test::PortStart::Started;
                // "Address already in use - Cannot bind server socket on 127.0.0.1.PORT"
                if (zt::test::pathExists(log) && zt::test::readFile(log).find("Cannot bind") != std::string::npos)
                    return zt::test::PortStart::Taken;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // Neither a ticket nor a bind error before the deadline ends this attempt as failed.
            return zt::test::PortStart::Failed;
        });
        // A negative port means no attempt started; the KDC log goes into the skip message.
        if (port < 0) {
            skip = "kinit failed: " + zt::test::readFile(d + "/kdc.log");
            return;
        }
        // Written only after the KDC works, so script is set exactly when skip is empty.
        script = d + "/initiator.py";
        zt::test::writeFile(script, kInitiator);
    }
    static void TearDownTestSuite()
    {
        delete kdc; // killed by id and reaped
        kdc = nullptr;
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        // Every test skips when setup recorded a reason, so none runs without a working KDC.
        if (!skip.empty()) GTEST_SKIP() << skip;
    }

    // Static so the directory and the KDC are shared by every test of the suite.
    static inline TempDir* dir = nullptr;
    static inline ChildProcess* kdc = nullptr;
    static inline std::string skip, script;
};

TEST_F(KdcTest, SpnegoOneLegGivesTheMappedUser)
{
    NoFailurePause noPause;
    boost::shared_ptr<Host> host(new Host);
    host->passwords["alice@example.org"] = "x";
    auto server = getSpnegoSaslServer(host, AuthParamServer());
    ASSERT_TRUE(server);
    EXPECT_EQ(server->getName(), "Negotiate");
    std::string message;
    // The first step only acquires credentials; with no client token yet it continues with an
    // empty message.
    ASSERT_EQ(server->step(message), AuthContinue) << host->allLog();
    EXPECT_EQ(message, "");

    Initiator client(script, "spnego");
    // An empty STEP makes the initiator produce its first SPNEGO token.
    std::string answer = client.ask("STEP", "", "TOKEN");
    message = b64Token(answer);
    // One leg suffices: the context completes and the name check runs in the same step.
    ASSERT_EQ(server->step(message), AuthSuccess) << answer << host->allLog();
    EXPECT_EQ(server->getAuthenticatedUser(), "alice@example.org");
    EXPECT_EQ(host->seenName, "alice");
    EXPECT_EQ(host->seenRealm, kRealm);
    // Feeding the server's final token back completes the client's context, which the
    // mutual-authentication flag makes necessary.
    EXPECT_NE(client.ask("STEP", message, "TOKEN").find("complete"), std::string::npos);
    // KRB5RCACHEDIR points into the temporary directory, so the acceptor's replay cache is found
    // there.
    EXPECT_TRUE(replayCacheIn(dir->path())) << "no replay cache in " << dir->path();

    // Any data after success fails, since stepCounter has passed the last step.
    message = "AAAA";
    EXPECT_EQ(server->step(message), AuthFailed);
    EXPECT_NE(host->allLog().find("SPNEGO: Unexpected data received after auth."), std::string::npos);
}

// GSSAPI: the context, the offer of no layer, then the client's reply decides.
TEST_F(KdcTest, GssapiLayerStep)
{
    NoFailurePause noPause;
    // Each case gives the initiator's mode, the hex reply it wraps, and the status and log text
    // expected once the server reads that reply.
    struct Case {
        const char* mode;
        const char* reply;
        AuthenticationStatus status;
        const char* logged;
    } cases[] = {
        {"krb5", "01000000", AuthSuccess, "authentication of user alice@example.org succeeded"},
        {"krb5", "01ffffff616c696365", AuthSuccess, "succeeded"},
        {"krb5", "010000", AuthFailed, "returned a too short (3 bytes) ssf response"},
        {"krb5", "02000000", AuthFailed, "sent ssf=2 different from ours=1"},
        {"krb5", "04000000", AuthFailed, "sent ssf=4 different from ours=1"},
        {"dce", "01000000", AuthSuccess, "succeeded"},
    };
    // A fresh host, acceptor and initiator per case, so no context or counter carries over.
    for (const Case& c : cases) {
        boost::shared_ptr<Host> host(new Host);
        host->passwords["alice@example.org"] = "x";
        GssApiServerUnix server{AuthParamServer()};
        server.setCallback(host);
        Initiator client(script, c.mode, c.reply);
        std::string message = b64Token(client.ask("STEP", "", "TOKEN"));
        // The initial token is non-empty, so step 0 acquires credentials and falls into step 1
        // within this call.
        AuthenticationStatus status = server.step(message);
        ASSERT_EQ(status, AuthContinue) << c.mode << host->allLog();
        // A DCE-style context is not complete after the first leg: no client name yet.
        const bool completeAtOnce = host->allLog().find("sent valid credentials") != std::string::npos;
        EXPECT_EQ(completeAtOnce, std::string(c.mode) != "dce") << host->allLog();
        // Context tokens go to the client until it is complete; the server's next answer
        // is then the offer.
        for (;;) {
            std::string answer = client.ask("STEP", message, "TOKEN");
            message = b64Token(answer);
            EXPECT_EQ(server.getAuthenticatedUser(), "");
            // Every server answer before the reply is a continue: another context token or, once
            // the client is complete, the wrapped offer.
            ASSERT_EQ(server.step(message), AuthContinue) << c.mode << host->allLog();
            // The client's last context answer may carry an empty token; the server then sends the
            // offer from step 2.
            if (answer.find("complete") != std::string::npos) break;
        }
        EXPECT_EQ(client.ask("WRAP", message, "OFFER"), "01000000");
        // The second answer to the same WRAP request is the client's wrapped reply, already in
        // base64.
        message = client.next("REPLY");
        EXPECT_EQ(server.step(message), c.status) << c.mode << " " << c.reply << host->allLog();
        EXPECT_NE(host->allLog().find(c.logged), std::string::npos) << c.reply << host->allLog();
        // The user is published only when the reply was accepted.
        EXPECT_EQ(server.getAuthenticatedUser(), c.status == AuthSuccess ? "alice@example.org" : "");
        message = "";
        // stepCounter is now 4, so even an empty message fails.
        EXPECT_EQ(server.step(message), AuthFailed);
        EXPECT_NE(host->allLog().find("GSS-API: Unexpected data received after auth."), std::string::npos);
    }
}

TEST_F(KdcTest, HostRefusals)
{
    NoFailurePause noPause;
    // No password is ever set, so with the realm allowed the lookup refuses; with the realm
    // refused the lookup never runs.
    for (bool realmAllowed : {false, true}) {
        boost::shared_ptr<Host> host(new Host);
        host->realmAllowed = realmAllowed; // the user is never known
        auto server = getSpnegoSaslServer(host, AuthParamServer());
        Initiator client(script, "spnego");
        std::string message;
        ASSERT_EQ(server->step(message), AuthContinue);
        message = b64Token(client.ask("STEP", "", "TOKEN"));
        // Both refusals fail the step and withhold the final token.
        EXPECT_EQ(server->step(message), AuthFailed);
        EXPECT_EQ(message, "");
        EXPECT_EQ(server->getAuthenticatedUser(), "");
        EXPECT_NE(host->allLog().find(realmAllowed ? "user lookup failed for user alice@example.org"
                                                   : "user alice in realm ZT.TEST not allowed"),
                  std::string::npos);
        EXPECT_NE(host->allLog().find("login not allowed"), std::string::npos);
    }
}

TEST_F(KdcTest, BadTokensAndMissingKeys)
{
    NoFailurePause noPause;
    boost::shared_ptr<Host> host(new Host);
    auto server = getSpnegoSaslServer(host, AuthParamServer());
    // The token starts with NTLMSSP, so the note is logged and the acceptor then rejects it; this
    // first step falls from step 0 into step 1.
    std::string message = toBase64Line("NTLMSSP\0\1\0\0\0garbage");
    EXPECT_EQ(server->step(message), AuthFailed);
    EXPECT_NE(host->allLog().find("SPNEGO: NTLM instead of GSS-API used by the client"), std::string::npos);
    EXPECT_NE(host->allLog().find("GSS-API: error while accepting security context. Main error:"),
              std::string::npos);

    auto second = getSpnegoSaslServer(host, AuthParamServer());
    // A fresh acceptor fails at base64 decoding, before its context is used.
    message = "not base64!";
    EXPECT_EQ(second->step(message), AuthFailed);

    // No key for any service: an error at the first step.
    const std::string saved = std::getenv("KRB5_KTNAME");
    ::setenv("KRB5_KTNAME", ("FILE:" + dir->file("empty.keytab")).c_str(), 1);
    boost::shared_ptr<Host> keyless(new Host);
    // With KRB5_KTNAME at empty.keytab the default acceptor credentials cannot be had, so step 0
    // returns AuthError; the real keytab is restored afterwards for later tests.
    auto third = getSpnegoSaslServer(keyless, AuthParamServer());
    message = "";
    EXPECT_EQ(third->step(message), AuthError);
    EXPECT_NE(keyless->allLog().find("acquiring credentials failed"), std::string::npos) << keyless->allLog();
    ::setenv("KRB5_KTNAME", saved.c_str(), 1);
}

// Eight acceptors at once: each thread runs a whole Negotiate exchange on its own object.
TEST_F(KdcTest, EightExchangesAtOnce)
{
    NoFailurePause noPause;
    constexpr int kCount = 8;
    std::vector<std::unique_ptr<Initiator>> clients;
    std::vector<std::string> tokens;
    // Initial tokens are collected first, on this thread, so each worker touches only its own
    // acceptor and host.
    for (int i = 0; i < kCount; ++i) {
        clients.push_back(std::make_unique<Initiator>(script, "spnego"));
        tokens.push_back(b64Token(clients.back()->ask("STEP", "", "TOKEN")));
    }
    std::vector<boost::shared_ptr<Host>> hosts;
    // Preset to AuthError so a thread whose first step fails shows up as a failure.
    std::vector<AuthenticationStatus> results(kCount, AuthError);
    std::vector<std::string> users(kCount);
    for (int i = 0; i < kCount; ++i) {
        hosts.emplace_back(new Host);
        hosts.back()->passwords["alice@example.org"] = "x";
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i)
        threads.emplace_back([&, i] {
            // Each thread runs its own acceptor; their GSS calls are serialized by LibGssApiUnix's
            // shared lock.
            auto server = getSpnegoSaslServer(hosts[i], AuthParamServer());
            std::string message;
            if (server->step(message) != AuthContinue) return;
            message = tokens[i];
            results[i] = server->step(message);
            users[i] = server->getAuthenticatedUser();
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kCount; ++i) {
        // Every exchange must succeed and map to alice.
        EXPECT_EQ(results[i], AuthSuccess) << i << hosts[i]->allLog();
        EXPECT_EQ(users[i], "alice@example.org") << i;
    }
}

} // namespace
} // namespace zanto::auth::test
