/*
 * Checks the download client's TLS checks against a local `openssl s_server` that is started for
 * each case. Each case downloads "/" through NetDownloader and compares the return code: 0 on
 * success, and 2 when the chain, the host name or the peer function refuses the connection. On
 * success it also looks for the server's status page in the output stream. The cases cover a CA
 * file against a CA directory, system trust via SSL_CERT_FILE, a wrong host name, a peer
 * verification function, and the host and context callbacks.
 */
#include "ssl/http/net_downloader.h"

#include "http_test_peers.h"
#include "ssl/certificate.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace zanto::znetio {
namespace {

using zt::test::OpensslServer;
using zt::test::testPki;

// `openssl s_server -www` answers "GET /" with a status page.
struct TlsDownload {
    // The URL always names localhost on the server's port; useSsl is handed on as the
    // constructor's fourth argument.
    explicit TlsDownload(const OpensslServer& server, bool useSsl = true)
        : downloader("https://localhost:" + std::to_string(server.port()) + "/", &out, nullptr, useSsl)
    {
    }
    int run() { return downloader.startDownload(nullptr); }
    // Declared before the downloader so the stream it writes to is built first and destroyed after
    // it.
    std::ostringstream out;
    NetDownloader downloader;
};

const std::vector<std::string> www{"-www"};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // The comma expression keeps both the old value and the fact that one existed, so the
        // destructor can tell "was empty" from "was unset".
        if (const char* old = getenv(name)) old_ = old, hadOld_ = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (hadOld_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the callers pass string
    // literals.
    const char* name_;
    std::string old_;
    bool hadOld_ = false;
};

TEST(NetDownloaderTls, ChainIsVerifiedAgainstTheGivenOrSystemTrust)
{
    zt::test::clearProxyEnvironment();
    const auto& pki = testPki();
    zt::test::TempDir caDir;
    zt::test::writeFile(caDir.file("ca.pem"), zt::test::readFile(pki.caCert));
    // A CA directory is looked up through hash-named links, which rehash creates; without them the
    // directory case would find no CA.
    zt::test::runOrFail({"openssl", "rehash", caDir.path()});

    // "file wins over directory" pairs the unrelated CA file with the good directory and still
    // expects 2. "system store by default" expects 2 because the test CA is not in the real system
    // trust.
    struct Case {
        const char* name;
        std::string caFile;
        std::string caDir;
        bool verify;
        int expected;
    } cases[] = {
        {"test CA file", pki.caCert, "", true, 0},
        {"test CA directory", "", caDir.path(), true, 0},
        {"unrelated CA", pki.otherCaCert, "", true, 2},
        {"file wins over directory", pki.otherCaCert, caDir.path(), true, 2},
        {"system store by default", "", "", true, 2},
        {"verification turned off", "", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpensslServer server(www);
        TlsDownload download(server);
        if (!c.caFile.empty()) download.downloader.setCertificate(c.caFile);
        if (!c.caDir.empty()) download.downloader.setCertPath(c.caDir);
        if (!c.verify) download.downloader.setCertVerification(false);
        EXPECT_EQ(download.run(), c.expected) << download.downloader.getLastError();
        // Only successful runs are checked for the status page, which contains the text
        // "s_server".
        if (c.expected == 0) {
            EXPECT_NE(download.out.str().find("s_server"), std::string::npos);
        }
    }
}

TEST(NetDownloaderTls, DefaultVerificationUsesTheSystemStore)
{
    // OpenSSL's default paths honour SSL_CERT_FILE: the test CA becomes the system's trust.
    ScopedEnv trust("SSL_CERT_FILE", testPki().caCert);
    OpensslServer server(www);
    // Passes useSsl as false with an https URL and no CA set, yet expects success, because
    // SSL_CERT_FILE makes the test CA the default trust.
    TlsDownload download(server, false);
    EXPECT_EQ(download.run(), 0) << download.downloader.getLastError();
}

TEST(NetDownloaderTls, HostNameMustMatchTheCertificate)
{
    zt::test::clearProxyEnvironment();
    // A certificate from the trusted test CA, but for another name than the one connected to.
    const auto& pki = testPki();
    zt::test::TempDir dir;
    const std::string key = dir.file("wrong.key");
    const std::string cert = dir.file("wrong.crt");
    // Both the CN here and the subjectAltName below say wrong.example, so the name check fails
    // whichever field it reads.
    zt::test::runOrFail({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=wrong.example",
                         "-keyout", key, "-out", dir.file("wrong.csr")});
    zt::test::writeFile(dir.file("ext.cnf"), "subjectAltName=DNS:wrong.example\n");
    // The certificate is signed by the trusted test CA, so only the name can fail. The serial file
    // is kept in the temporary directory.
    zt::test::runOrFail({"openssl", "x509", "-req", "-sha256", "-days", "30", "-in", dir.file("wrong.csr"),
                         "-CA", pki.caCert, "-CAkey", pki.caKey, "-CAcreateserial", "-CAserial",
                         dir.file("serial"), "-extfile", dir.file("ext.cnf"), "-out", cert});
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verification on" : "verification off");
        // Port 0 lets the system pick a free port. -naccept 1 makes the server exit after one
        // connection, so each loop pass starts its own server.
        zt::test::ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
                                       "-naccept", "1", "-www"});
        const std::optional<std::string> accept = server.waitForLine("ACCEPT 127.0.0.1:");
        ASSERT_TRUE(accept) << server.output();
        const int port = zt::test::numberAfter(*accept, "ACCEPT 127.0.0.1:");
        std::ostringstream out;
        NetDownloader download("https://localhost:" + std::to_string(port) + "/", &out, nullptr, true);
        download.setCertificate(pki.caCert);
        download.setCertVerification(verify);
        EXPECT_EQ(download.startDownload(nullptr), verify ? 2 : 0) << download.getLastError();
        if (verify) {
            // The error must name the host that was connected to.
            EXPECT_NE(download.getLastError().find("localhost"), std::string::npos)
                << download.getLastError();
        }
    }
}

// Globals because recordPeer is passed as a plain function pointer and cannot capture. Each case
// resets them before running.
int peerCalls = 0;
bool peerAnswer = true;
std::string peerSubject;

bool recordPeer(zanto::crypto::Certificate* certificate)
{
    ++peerCalls;
    char subject[256] = {};
    // Writes the subject in slash form, e.g. "/CN=localhost", truncated to the 256-byte buffer.
    X509_NAME_oneline(X509_get_subject_name(certificate->certificate()), subject, sizeof subject);
    peerSubject = subject;
    return peerAnswer;
}

// A refusing function fails the download even with a trusted chain or with verification off. With
// the unrelated CA the chain alone makes it fail.
TEST(NetDownloaderTls, PeerFunctionAddsToTheChainCheck)
{
    const auto& pki = testPki();
    struct Case {
        const char* name;
        bool useSsl;
        bool verify;
        std::string caFile;
        bool answer;
        int expected;
    } cases[] = {
        {"trusted chain, function accepts", true, true, pki.caCert, true, 0},
        {"trusted chain, function refuses", true, true, pki.caCert, false, 2},
        {"untrusted chain, function accepts", true, true, pki.otherCaCert, true, 2},
        {"verification off, function refuses", true, false, "", false, 2},
        {"verification off, function accepts", true, false, "", true, 0},
        {"TLS not asked for by name, function refuses", false, false, "", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpensslServer server(www);
        TlsDownload download(server, c.useSsl);
        download.downloader.setPeerVerificationFunction(&recordPeer);
        download.downloader.setCertVerification(c.verify);
        if (!c.caFile.empty()) download.downloader.setCertificate(c.caFile);
        peerCalls = 0;
        peerAnswer = c.answer;
        peerSubject.clear();
        EXPECT_EQ(download.run(), c.expected) << download.downloader.getLastError();
        // The unrelated-CA case makes no claim about calls, since the chain is refused anyway.
        if (c.caFile != pki.otherCaCert) {
            EXPECT_GE(peerCalls, 1);
            EXPECT_EQ(peerSubject, "/CN=localhost");
        }
    }
}

// The host callback must see "localhost" before the context callback gets a non-null context. Both
// are called once even for an untrusted chain, whose run must still fail.
TEST(NetDownloaderTls, ContextFunctionSeesTheHostAndKeepsVerification)
{
    const auto& pki = testPki();
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        OpensslServer server(www);
        TlsDownload download(server);
        std::vector<std::string> events;
        download.downloader.setHostFunction(
            [&](const std::string& host) { events.push_back("host " + host); });
        download.downloader.setTlsContextFunction(
            [&](SSL_CTX* context) { events.push_back(context ? "context" : "no context"); });
        download.downloader.setCertificate(trusted ? pki.caCert : pki.otherCaCert);
        EXPECT_EQ(download.run(), trusted ? 0 : 2) << download.downloader.getLastError();
        EXPECT_EQ(events, (std::vector<std::string>{"host localhost", "context"}));
    }
}

} // namespace
} // namespace zanto::znetio
