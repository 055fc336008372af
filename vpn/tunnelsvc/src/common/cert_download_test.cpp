/*
 * Tests the certificate download helpers against real OpenSSL objects and real servers. The issuer
 * and CRL tests build self-signed certificates with the openssl program and read the URIs back
 * through the helpers. The fingerprint test checks the text against the openssl program's own
 * fingerprint output. The served tests write one CA certificate in several encodings into a
 * temporary directory, then fetch it over plain HTTP from Python's server and over HTTPS from
 * openssl s_server. They check that every found certificate equals the original, and that refused,
 * oversized or missing answers give null.
 */
#include "cert_download.h"

#include "common_test_support.h"
#include "ssl/test_pki.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using zt::test::runOrFail;
using zt::test::testPki;

// Deleter so that CertPtr frees a certificate with X509_free when the pointer goes out of scope.
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// Takes ownership of whatever readPemCertificate returns, so a null result gives an empty CertPtr.
CertPtr loadPem(const std::string& path)
{
    return CertPtr(vpn::test::readPemCertificate(path));
}

// Sections that -addext refers to: a directory name and distribution points of every kind.
const char* const kExtensionSections = R"([req]
distinguished_name = dn
[dn]
[issuer_dir]
CN = Issuer Directory
[point_b]
fullname = URI:http://b.example/two.crl
[point_a]
fullname = URI:http://a.example/one.crl
[point_dns]
fullname = DNS:crl.example
[point_relative]
relativename = relative_rdn
[relative_rdn]
CN = Relative
)";

// A self-signed certificate with the given extensions.
CertPtr makeCertificate(const zt::test::TempDir& dir, const std::string& name, const std::vector<std::string>& addext)
{
    // The config is rewritten on every call; -config must name it because the -addext values refer
    // to its sections, for example dirName:issuer_dir and the point_ sections.
    zt::test::writeFile(dir.file("ext.cnf"), kExtensionSections);
    // -nodes leaves the key unencrypted so the command needs no passphrase; each name gets its own
    // key and certificate file in the directory.
    std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                                     "-days", "30", "-subj", "/CN=" + name, "-config", dir.file("ext.cnf"),
                                     "-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".crt")};
    for (const auto& ext : addext) {
        argv.push_back("-addext");
        argv.push_back(ext);
    }
    runOrFail(argv);
    return loadPem(dir.file(name + ".crt"));
}

TEST(CertDownload, IssuerAndCrlPoints)
{
    zt::test::TempDir dir;
    // The caIssuers list repeats one URI, adds a directory name and mixes in an OCSP entry. The
    // distribution points cover two URIs in reverse order, a DNS name and a relative name, so each
    // filtering rule is exercised.
    CertPtr withPoints = makeCertificate(
        dir, "points",
        {"authorityInfoAccess=caIssuers;URI:http://z.example/ca.crt,caIssuers;URI:http://z.example/ca.crt,"
         "caIssuers;URI:http://y.example/ca.p7c,caIssuers;dirName:issuer_dir,OCSP;URI:http://ocsp.example/",
         "crlDistributionPoints=point_b,point_a,point_dns,point_relative"});
    CertPtr plain = makeCertificate(dir, "plain", {});
    ASSERT_TRUE(withPoints && plain);

    // The set starts with "kept" to show that the helper adds to the set rather than replacing it.
    // The duplicate z URI appears once, the dirName adds nothing and the OCSP URI is left out by
    // the NID.
    std::set<std::string> issuers = {"kept"};
    getIssuerListFromAccessInfo(issuers, withPoints.get(), NID_ad_ca_issuers);
    EXPECT_EQ(issuers, (std::set<std::string>{"http://y.example/ca.p7c", "http://z.example/ca.crt", "kept"}));
    std::set<std::string> ocsp;
    getIssuerListFromAccessInfo(ocsp, withPoints.get(), NID_ad_OCSP);
    EXPECT_EQ(ocsp, (std::set<std::string>{"http://ocsp.example/"}));

    std::set<std::string> crls;
    // Only the URI full names survive, and the set sorts them, so a comes before b even though
    // point_b is listed first.
    getCrlListFromDistPoint(crls, withPoints.get());
    EXPECT_EQ(crls, (std::set<std::string>{"http://a.example/one.crl", "http://b.example/two.crl"}));

    // A certificate without either extension adds nothing through either helper.
    std::set<std::string> none;
    getIssuerListFromAccessInfo(none, plain.get(), NID_ad_ca_issuers);
    getCrlListFromDistPoint(none, plain.get());
    EXPECT_TRUE(none.empty());
}

TEST(CertDownload, GeneralNameUri)
{
    struct Case {
        const char* value; // as openssl's configuration writes a general name
        std::string uri;
    };
    const Case cases[] = {
        {"URI:http://x.example/ca.crt", "http://x.example/ca.crt"},
        {"DNS:x.example", ""},
        {"email:a@x.example", ""},
        {"IP:127.0.0.1", ""},
    };
    for (const auto& c : cases) {
        const std::string text = c.value;
        const size_t colon = text.find(':');
        GENERAL_NAME* name =
            a2i_GENERAL_NAME(nullptr, nullptr, nullptr,
                             text.compare(0, colon, "URI") == 0   ? GEN_URI
                             : text.compare(0, colon, "DNS") == 0 ? GEN_DNS
                             : text.compare(0, colon, "IP") == 0  ? GEN_IPADD
                                                                  : GEN_EMAIL,
                             text.substr(colon + 1).c_str(), 0);
        ASSERT_NE(name, nullptr) << text;
        EXPECT_EQ(sslGeneralName2Uri(name), c.uri) << text;
        GENERAL_NAME_free(name);
    }
    // A URI name with an empty string.
    GENERAL_NAME* empty = GENERAL_NAME_new();
    ASN1_IA5STRING* string = ASN1_IA5STRING_new();
    // set0 hands the string to the name, so freeing the name below frees the string too.
    GENERAL_NAME_set0_value(empty, GEN_URI, string);
    EXPECT_EQ(sslGeneralName2Uri(empty), "");
    GENERAL_NAME_free(empty);
    // A null name is also expected to give "".
    EXPECT_EQ(sslGeneralName2Uri(nullptr), "");
}

TEST(CertDownload, FingerprintText)
{
    // Two bytes give two lowercase pairs and one colon: 0xAB, 0xCD becomes "ab:cd".
    const unsigned char abcd[] = {0xAB, 0xCD};
    std::string out = "unchanged";
    EXPECT_TRUE(decodeCaFingerprint(abcd, 2, out));
    EXPECT_EQ(out, "ab:cd");

    // Sixty-five identical bytes let one buffer serve both the refused lengths, 0 and 65, and the
    // largest accepted length, 64.
    std::vector<unsigned char> bytes(65, 0x5a);
    out = "unchanged";
    EXPECT_FALSE(decodeCaFingerprint(bytes.data(), 0, out));
    EXPECT_FALSE(decodeCaFingerprint(bytes.data(), 65, out));
    EXPECT_EQ(out, "unchanged");
    ASSERT_TRUE(decodeCaFingerprint(bytes.data(), 64, out));
    // 64 bytes give 64 pairs and 63 colons: 128 + 63 = 191 characters.
    EXPECT_EQ(out.size(), 191u);
    EXPECT_EQ(out.substr(0, 6), "5a:5a:");

    // The MD5 digest of a certificate reads as openssl prints its fingerprint (in lowercase).
    CertPtr ca = loadPem(testPki().caCert);
    // EVP_MAX_MD_SIZE fits any digest; MD5 fills 16 bytes and sets length to 16.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ASSERT_EQ(X509_digest(ca.get(), EVP_md5(), digest, &length), 1);
    ASSERT_TRUE(decodeCaFingerprint(digest, length, out));
    std::string printed = runOrFail({"openssl", "x509", "-noout", "-fingerprint", "-md5", "-in", testPki().caCert});
    // openssl prints a label, then '=', then uppercase pairs joined by colons. The label and the
    // trailing line end are cut, and the rest is lowercased to compare with decodeCaFingerprint.
    printed = printed.substr(printed.find('=') + 1);
    printed.erase(printed.find_last_not_of("\r\n") + 1);
    std::transform(printed.begin(), printed.end(), printed.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(out, printed);
}

// The test CA in every form the extractor knows, served over HTTP by Python and over HTTPS by
// openssl s_server.
class CertDownloadServed : public ::testing::Test {
protected:
    // Every file is made from the same test CA certificate, so each successful download can be
    // compared with expected_ using X509_cmp.
    void SetUp() override
    {
        const std::string ca = testPki().caCert;
        expected_ = loadPem(ca);
        ASSERT_TRUE(expected_);
        runOrFail({"cp", ca, files_.file("ca.pem")});
        runOrFail({"openssl", "x509", "-in", ca, "-outform", "DER", "-out", files_.file("ca.der")});
        // ca.p7c is a DER PKCS#7 bundle and ca.p7b the same bundle in PEM; -nocrl puts only the
        // certificate in.
        runOrFail({"openssl", "crl2pkcs7", "-nocrl", "-certfile", ca, "-outform", "DER", "-out", files_.file("ca.p7c")});
        runOrFail({"openssl", "crl2pkcs7", "-nocrl", "-certfile", ca, "-out", files_.file("ca.p7b")});
        // The PKCS#12 file has no key and an empty password, matching the password-less form the
        // extractor reads.
        runOrFail({"openssl", "pkcs12", "-export", "-nokeys", "-in", ca, "-passout", "pass:", "-out",
                   files_.file("ca.p12")});
        zt::test::writeFile(files_.file("junk.txt"), "no certificate here\n");
        const std::string pem = zt::test::readFile(ca);
        // Text in front of a PEM block is allowed; one file just under the limit, one over it.
        zt::test::writeFile(files_.file("near-limit.pem"),
                            std::string(kMaxCertificateDownload - pem.size() - 1, 'x') + "\n" + pem);
        // kMax fillers + 1 + pem bytes, so this file is longer than the limit by the whole PEM
        // block plus one.
        zt::test::writeFile(files_.file("over-limit.pem"), std::string(kMaxCertificateDownload, 'x') + "\n" + pem);
    }

    // python3 -m http.server on a port of its choosing.
    std::unique_ptr<zt::test::ChildProcess> startHttp(int& port)
    {
        // Port 0 lets the server pick a free port; -u keeps its output unbuffered so the "Serving
        // HTTP" line arrives at once.
        auto server = std::make_unique<zt::test::ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", files_.path(), "0"});
        const std::optional<std::string> serving = server->waitForLine("Serving HTTP");
        EXPECT_TRUE(serving) << server->output();
        // The port is read from the number after " port " in that line; 0 when the line never
        // came, which the tests' ASSERT_GT catches.
        port = serving ? zt::test::numberAfter(*serving, " port ") : 0;
        return server;
    }

    // openssl s_server -WWW serves files relative to its working directory.
    std::unique_ptr<zt::test::OpensslServer> startHttps()
    {
        char previous[4096];
        EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
        // The working directory is switched only while the server starts, so the child inherits
        // the files directory; the old one is restored at once.
        EXPECT_EQ(chdir(files_.path().c_str()), 0);
        auto server = std::make_unique<zt::test::OpensslServer>(std::vector<std::string>{"-WWW"});
        EXPECT_EQ(chdir(previous), 0);
        return server;
    }

    zt::test::TempDir files_;
    CertPtr expected_;
};

TEST_F(CertDownloadServed, EveryFormOverHttp)
{
    int port = 0;
    auto server = startHttp(port);
    ASSERT_GT(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    struct Case {
        const char* path;
        bool found;
    };
    // Python sends a Content-Length, so over-limit.pem can be refused from its announced size.
    // near-limit.pem is exactly at the limit and is accepted.
    const Case cases[] = {
        {"ca.pem", true},      {"ca.der", true},      {"ca.p7c", true},   {"ca.p7b", true},
        {"ca.p12", true},      {"near-limit.pem", true},
        {"over-limit.pem", false}, // announced larger than the limit
        {"junk.txt", false},   {"missing.crt", false}, // 404
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CertPtr cert(downloadCertificate(base + c.path));
        if (!c.found) {
            EXPECT_EQ(cert, nullptr);
            continue;
        }
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(X509_cmp(cert.get(), expected_.get()), 0);
    }
    // A loopback port that ClosedLoopbackPort provides; a connection to it must end in null, not
    // in a hang.
    const zt::test::ClosedLoopbackPort closed;
    EXPECT_EQ(downloadCertificate("http://127.0.0.1:" + std::to_string(closed.port()) + "/ca.pem"), nullptr);
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // had_ tells an unset variable from one set to "", so the destructor can restore either state
    // exactly.
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals do here.
    const char* name_;
    bool had_;
    std::string old_;
};

TEST_F(CertDownloadServed, HttpsIsVerified)
{
    {
        // SSL_CERT_FILE makes the test CA the only system trust for the download; it is set before
        // the server starts, and the server is destroyed before the variable is restored.
        ScopedEnv trust("SSL_CERT_FILE", testPki().caCert);
        auto server = startHttps();
        CertPtr cert(downloadCertificate("https://localhost:" + std::to_string(server->port()) + "/ca.der"));
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(X509_cmp(cert.get(), expected_.get()), 0);
    }
    {
        // s_server sends no length: the limit is enforced while the body arrives.
        ScopedEnv trust("SSL_CERT_FILE", testPki().caCert);
        auto server = startHttps();
        EXPECT_EQ(downloadCertificate("https://localhost:" + std::to_string(server->port()) + "/over-limit.pem"),
                  nullptr);
    }
    {
        // With another CA as the only trust anchor, the same server must be refused.
        ScopedEnv trust("SSL_CERT_FILE", testPki().otherCaCert);
        auto server = startHttps();
        EXPECT_EQ(downloadCertificate("https://localhost:" + std::to_string(server->port()) + "/ca.der"), nullptr)
            << "a server the system does not trust";
    }
}

// Over HTTPS the body has no announced length, so this checks that the running count also accepts
// a body of exactly kMaxCertificateDownload bytes.
TEST_F(CertDownloadServed, NearLimitWithoutLengthOverHttps)
{
    ScopedEnv trust("SSL_CERT_FILE", testPki().caCert);
    auto server = startHttps();
    CertPtr cert(downloadCertificate("https://localhost:" + std::to_string(server->port()) + "/near-limit.pem"));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_cmp(cert.get(), expected_.get()), 0);
}

} // namespace
