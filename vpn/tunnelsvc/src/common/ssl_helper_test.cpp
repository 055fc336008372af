// boost::signals2 trips gcc 12's -Wmaybe-uninitialized inside its own headers, and the
// temporary-RSA callback hands out OpenSSL's RSA objects, whose functions are deprecated.
// Pragmas rather than OPENSSL_SUPPRESS_DEPRECATED, which a file earlier in the same unity batch
// would have defeated by including OpenSSL first; popped at the end so later files keep their
// warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "ssl_helper.h"

#include "callbacks.h"
#include "cert_vector.h"
#include "common_test_support.h"
#include "result_codes.h"
#include "ssl/dh_params.h"
#include "ssl/test_pki.h"
#include "ssl_helper_vpn.h"
#include "test_support.h"
#include "utils/thread/singleton.h"

#include <boost/make_shared.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace vpn {
namespace {

using test::vformat;
using zt::test::runOrFail;
using zt::test::testPki;

// Log lines of a helper's sink: both the context set-up's and the helper's own.
class RecordingLog : public zanto::utils::CallbackLogging {
public:
    // Both overloads record the line, so the test sees the same entry whether the helper logs with
    // or without a code. The code argument is discarded, and only the level and formatted text are
    // kept.
    void vlog(int level, const char* fmt, va_list args) override { add(level, vformat(fmt, args)); }
    void vlog(int level, int, const char* fmt, va_list args) override { add(level, vformat(fmt, args)); }
    // The match needs the exact level and the whole formatted text. A line that only contains
    // text, or that has the same text at another level, does not count.
    bool has(int level, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [l, t] : lines_) {
            if (l == level && t == text) return true;
        }
        return false;
    }

private:
    // Under mutex_, so lines added by the helper and lookups made by the test stay consistent even
    // when they run on different threads.
    void add(int level, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, text);
    }
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

using X509Ptr = std::unique_ptr<X509, void (*)(X509*)>;

// Returns an empty pointer when the file cannot be opened or holds no PEM certificate. Otherwise
// the caller owns the certificate, which X509_free releases.
X509Ptr readCertificate(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    X509* certificate = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) fclose(file);
    return X509Ptr(certificate, &X509_free);
}

// Because this helper returns void, gtest lets a failed ASSERT_NE end only this helper; the
// calling test keeps running.
void writeCertificate(const std::string& path, X509* certificate)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(PEM_write_X509(file, certificate), 1);
    fclose(file);
}

// The fingerprint as the openssl program prints it.
std::string opensslMd5(const std::string& path)
{
    // Keeps everything after the first '=' of the openssl output and drops trailing CR and LF. For
    // example, "X=AB:CD\n" yields "AB:CD", which is the colon-joined hex form that
    // getCertFingerprint produces.
    const std::string out = runOrFail({"openssl", "x509", "-noout", "-fingerprint", "-md5", "-in", path});
    const size_t equals = out.find('=');
    std::string text = out.substr(equals + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Runs the client handshake of ssl on a fresh loopback connection to port; 1 on success.
int handshake(SSL* ssl, int port)
{
    // Takes ownership of ssl and frees it together with the socket. The error queue is cleared so
    // a failed handshake leaves no entries behind for later tests that read OpenSSL errors.
    const int fd = zt::test::connectLoopback(port);
    EXPECT_GE(fd, 0);
    SSL_set_fd(ssl, fd);
    const int rc = SSL_connect(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    return rc;
}

// Every test gets the same process-wide instance. After the first successful init, later init
// calls return early and keep the same context.
SslHelperClient* clientContext()
{
    return zanto::utils::SingletonFactory<SslHelperClient, zanto::utils::DestroyAtExit>::getInstance();
}

// The second init must return 0 without building a new context, because initialised_ is already
// set. The option checks require SSLv3 off, TLS 1.0 through 1.2 allowed, and no server cipher
// preference on the client side.
TEST(ClientTlsContext, InitialSettingsMakeAClientContext)
{
    SslHelperClient* helper = clientContext();
    ASSERT_EQ(helper->init(true), 0);
    SSL* first = helper->newSSL();
    ASSERT_NE(first, nullptr);
    SSL_CTX* ctx = SSL_get_SSL_CTX(first);
    // A second init keeps the context.
    EXPECT_EQ(helper->init(true), 0);
    SSL* second = helper->newSSL();
    EXPECT_EQ(SSL_get_SSL_CTX(second), ctx);

    const uint64_t options = SSL_CTX_get_options(ctx);
    EXPECT_TRUE(options & SSL_OP_NO_SSLv3);
    EXPECT_FALSE(options & SSL_OP_NO_TLSv1);
    EXPECT_FALSE(options & SSL_OP_NO_TLSv1_1);
    EXPECT_FALSE(options & SSL_OP_NO_TLSv1_2);
    EXPECT_FALSE(options & SSL_OP_CIPHER_SERVER_PREFERENCE);

    // Its cipher list is the client list.
    SSL_CTX* reference = SSL_CTX_new(TLS_method());
    ASSERT_EQ(SSL_CTX_set_cipher_list(reference, zanto::ssl::SSLContextAdv::DEFAULT_CLIENT_CIPHER_LIST.c_str()), 1);
    STACK_OF(SSL_CIPHER)* expected = SSL_CTX_get_ciphers(reference);
    STACK_OF(SSL_CIPHER)* actual = SSL_CTX_get_ciphers(ctx);
    ASSERT_EQ(sk_SSL_CIPHER_num(actual), sk_SSL_CIPHER_num(expected));
    for (int i = 0; i < sk_SSL_CIPHER_num(actual); ++i)
        EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(actual, i)),
                     SSL_CIPHER_get_name(sk_SSL_CIPHER_value(expected, i)));
    SSL_CTX_free(reference);
    SSL_free(first);
    SSL_free(second);
}

// Both servers live only inside their own block, so each handshake gets its own listening port.
TEST(ClientTlsContext, HandshakeWithOpensslServer)
{
    SslHelperClient* helper = clientContext();
    ASSERT_EQ(helper->init(true), 0);
    {
        zt::test::OpensslServer server;
        EXPECT_EQ(handshake(helper->newSSL(), server.port()), 1);
    }
    {
        // A server that offers nothing but plain-RSA AES128-SHA finds no common cipher.
        zt::test::OpensslServer server({"-cipher", "AES128-SHA", "-tls1_2"});
        // The server is limited to AES128-SHA over TLS 1.2, which the client list does not offer,
        // so SSL_connect must return something other than 1.
        EXPECT_NE(handshake(helper->newSSL(), server.port()), 1);
    }
}

// setCipherList is static state that the context reads when it is created. It is reset right after
// createCtx so later tests see the default again, while this context keeps HIGH and server cipher
// preference.
TEST(TlsContextHelper, ACipherListMakesAServerContext)
{
    SSLHelper::setCipherList("HIGH");
    SslHelperClient helper;
    EXPECT_TRUE(helper.createCtx("test"));
    SSLHelper::setCipherList("");
    SSL* ssl = helper.newSSL();
    ASSERT_NE(ssl, nullptr);
    EXPECT_TRUE(SSL_CTX_get_options(SSL_get_SSL_CTX(ssl)) & SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_free(ssl);

    std::string ciphers, curve, protocols;
    // dh starts at 1 so the check below proves getCustomTlsCfg wrote 0 into it. The other fields
    // show the defaults after the reset, including "SSLv2,SSLv3" as the refused protocols.
    unsigned dh = 1;
    SSLHelper::getCustomTlsCfg(ciphers, curve, protocols, dh);
    EXPECT_EQ(ciphers, "");
    EXPECT_EQ(curve, "");
    EXPECT_EQ(protocols, "SSLv2,SSLv3");
    EXPECT_EQ(dh, 0u);
}

TEST(TlsContextHelper, RefusedProtocolsFollowTheSetting)
{
    // Like the cipher list, the refused protocols are read when the context is created. The value
    // is put back to "SSLv2,SSLv3" right after, and the context keeps TLS 1.0 and 1.1 refused
    // while 1.2 stays allowed.
    SSLHelper::setDisabledProtocols("SSLv2,SSLv3,TLSv1,TLSv1_1");
    SslHelperClient helper;
    EXPECT_TRUE(helper.createCtx("test"));
    SSLHelper::setDisabledProtocols("SSLv2,SSLv3");
    SSL* ssl = helper.newSSL();
    ASSERT_NE(ssl, nullptr);
    const uint64_t options = SSL_CTX_get_options(SSL_get_SSL_CTX(ssl));
    EXPECT_TRUE(options & SSL_OP_NO_TLSv1);
    EXPECT_TRUE(options & SSL_OP_NO_TLSv1_1);
    EXPECT_FALSE(options & SSL_OP_NO_TLSv1_2);
    SSL_free(ssl);
}

// With no context created, the helper hands out no connection and rejects an extra chain
// certificate.
TEST(TlsContextHelper, NoConnectionBeforeAContext)
{
    SslHelperVpn helper;
    EXPECT_EQ(helper.newSSL(), nullptr);
    EXPECT_FALSE(helper.addExtraChainCrt(nullptr));
}

TEST(TlsContextHelper, TemporaryCertificateOnlyOnce)
{
    // objCreate runs before any SSLHelper is built directly, as in the other tests here that build
    // one.
    SSLHelper::objCreate();
    auto log = boost::make_shared<RecordingLog>();
    SSLHelper helper(log, true);
    ASSERT_TRUE(helper.loadTempCertificate());
    SSL* ssl = helper.newSSL();
    ASSERT_NE(ssl, nullptr);
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    X509* certificate = SSL_get_certificate(ssl);
    ASSERT_NE(certificate, nullptr);

    // A second call returns false, logs at level 4, and leaves the context as it was, so the next
    // connection still comes from ctx.
    EXPECT_FALSE(helper.loadTempCertificate());
    EXPECT_TRUE(log->has(4, "Temporary certificate already generated"));
    SSL* again = helper.newSSL();
    EXPECT_EQ(SSL_get_SSL_CTX(again), ctx);

    zt::test::TempDir dir;
    writeCertificate(dir.file("temp.crt"), certificate);
    const std::string text = runOrFail({"openssl", "x509", "-noout", "-text", "-in", dir.file("temp.crt")});
    // 14 is the length of "Subject: CN = ", and 36 is the length of a UUID in its 8-4-4-4-12
    // hyphenated text form. Python's uuid module then checks that those 36 characters parse as a
    // UUID.
    const std::string cn = text.substr(text.find("Subject: CN = ") + 14, 36);
    EXPECT_TRUE(zt::test::runCommand({"/usr/bin/python3", "-c", "import uuid,sys; uuid.UUID(sys.argv[1])", cn})
                    .exitCode == 0)
        << cn;
    // The generated certificate must be X.509 version 3 with serial 0. It must be issued to and by
    // the same UUID with C = US, list the UUID as a DNS name, and carry the listed extended key
    // usages.
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 0 (0x0)"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = " + cn + ", C = US"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = " + cn + ", C = US"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:" + cn), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication, 1.3.6.1.5.5.8.2.2"), std::string::npos) << text;
    int days = -1;
    int seconds = -1;
    // The validity must be exactly 365 days with no leftover seconds.
    ASSERT_TRUE(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)));
    EXPECT_EQ(days, 365);
    EXPECT_EQ(seconds, 0);
    SSL_free(ssl);
    SSL_free(again);
}

TEST(TlsContextHelper, SelfSignedCertificateReadByOpenssl)
{
    SSLHelper::objCreate();
    SSLHelper::CertificateEntries entries;
    entries.commonName = "vpn.test";
    entries.organization = "Zanto Test";
    entries.organizationalUnit = "";
    entries.country = "DE";
    // The expected SAN line below shows the rules: the common name comes first, the empty entry is
    // skipped, and the repeated vpn.test appears once. The empty organizationalUnit is likewise
    // absent from the subject.
    entries.altNames = {"alt.test", "", "vpn.test", "second.test"};
    entries.notBefore = 1700000000; // 14 Nov 2023 22:13:20 UTC
    // 365 * 86400 = 31536000 seconds. Because 2024 has 29 February, this ends on 13 November 2024
    // at the same time of day, not on the 14th.
    entries.notAfter = 1700000000 + 365 * 86400;
    entries.serial = 7;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::string error;
    ASSERT_TRUE(SSLHelper::generateSelfSign(entries, true, &key, &certificate, error)) << error;

    zt::test::TempDir dir;
    writeCertificate(dir.file("self.crt"), certificate);
    FILE* keyFile = fopen(dir.file("self.key").c_str(), "wb");
    ASSERT_NE(keyFile, nullptr);
    PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(keyFile);

    const std::string text = runOrFail({"openssl", "x509", "-noout", "-text", "-in", dir.file("self.crt")});
    for (const char* expected : {"Version: 3 (0x2)", "Serial Number: 7 (0x7)",
                                 "Signature Algorithm: sha256WithRSAEncryption",
                                 "Issuer: CN = vpn.test, O = Zanto Test, C = DE",
                                 "Subject: CN = vpn.test, O = Zanto Test, C = DE",
                                 "Not Before: Nov 14 22:13:20 2023 GMT", "Not After : Nov 13 22:13:20 2024 GMT",
                                 "Public-Key: (2048 bit)", "Exponent: 65537 (0x10001)",
                                 "DNS:vpn.test, DNS:alt.test, DNS:second.test",
                                 "TLS Web Server Authentication, 1.3.6.1.5.5.8.2.2", "X509v3 Basic Constraints: critical",
                                 "CA:TRUE"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // Self-issued and signed by its own key, which is the key handed out.
    EXPECT_NE(runOrFail({"openssl", "verify", "-no_check_time", "-CAfile", dir.file("self.crt"), dir.file("self.crt")})
                  .find("OK"),
              std::string::npos);
    // Identical public key PEMs tie the returned key to the certificate.
    EXPECT_EQ(runOrFail({"openssl", "x509", "-noout", "-pubkey", "-in", dir.file("self.crt")}),
              runOrFail({"openssl", "pkey", "-pubout", "-in", dir.file("self.key")}));
    EVP_PKEY_free(key);
    X509_free(certificate);
}

TEST(TlsContextHelper, GenerationFailuresAreReported)
{
    // Without a commonName, generation must fail, set an error text, and leave both outputs null.
    SSLHelper::CertificateEntries entries; // no commonName
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::string error;
    EXPECT_FALSE(SSLHelper::generateSelfSign(entries, false, &key, &certificate, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(certificate, nullptr);

    X509_NAME* name = X509_NAME_new();
    // An empty or null value is accepted but adds no entry. Only an unknown field name is an
    // error, and its text is at most 127 characters long.
    EXPECT_TRUE(SSLHelper::addSubjEntry("commonName", "", name, error));
    EXPECT_TRUE(SSLHelper::addSubjEntry("commonName", nullptr, name, error));
    EXPECT_EQ(X509_NAME_entry_count(name), 0);
    EXPECT_FALSE(SSLHelper::addSubjEntry("noSuchField", "x", name, error));
    EXPECT_FALSE(error.empty());
    EXPECT_LE(error.size(), 127u);
    X509_NAME_free(name);
}

TEST(TlsContextHelper, LowLevelErrorTextsEmptyTheQueue)
{
    // The queue is emptied first so the empty result proves nothing was left over from earlier
    // tests.
    ERR_clear_error();
    EXPECT_EQ(SSLHelper::getSslLowLevelError(), "");
    BIO* junk = BIO_new_mem_buf("junk", 4);
    EXPECT_EQ(PEM_read_bio_X509(junk, nullptr, nullptr, nullptr), nullptr);
    BIO_free(junk);
    // The failed PEM read leaves at least one error. The text starts with OpenSSL's "error:" form
    // and ends in a space, and reading it empties the queue.
    const std::string text = SSLHelper::getSslLowLevelError();
    EXPECT_NE(text.find("error:"), std::string::npos) << text;
    EXPECT_EQ(text.back(), ' ');
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CertificateFingerprint, MatchesOpenssl)
{
    const std::string path = testPki().serverCert;
    X509Ptr certificate = readCertificate(path);
    ASSERT_TRUE(certificate);
    std::string text;
    ASSERT_EQ(SslHelperVpn::getCertFingerprint(certificate.get(), text), 0);
    EXPECT_EQ(text, opensslMd5(path));
    // 47 characters = 16 hex pairs × 2 + 15 colons.
    EXPECT_EQ(text.size(), 47u);

    unsigned char raw[16];
    // With 8 bytes offered, the call fails with kBufferTooSmall and writes the needed 16 into
    // length. That makes the second call succeed with the same variable.
    unsigned length = 8;
    EXPECT_EQ(SslHelperVpn::getCertFingerprint(certificate.get(), raw, length), result::kBufferTooSmall);
    EXPECT_EQ(length, 16u);
    ASSERT_EQ(SslHelperVpn::getCertFingerprint(certificate.get(), raw, length), 0);
    std::string hex = zt::test::toHex(raw, sizeof raw);
    std::string expectedHex = text;
    // Removing the colons and lowercasing the openssl fingerprint gives the same form as toHex of
    // the raw bytes.
    expectedHex.erase(std::remove(expectedHex.begin(), expectedHex.end(), ':'), expectedHex.end());
    for (char& c : expectedHex)
        c = static_cast<char>(tolower(c));
    EXPECT_EQ(hex, expectedHex);

    std::string unchanged = "kept";
    // A null certificate fails in the digest step, and the text keeps its earlier value.
    EXPECT_EQ(SslHelperVpn::getCertFingerprint(nullptr, unchanged), result::kOutOfMemory);
    EXPECT_EQ(unchanged, "kept");
}

TEST(CertificateFingerprint, LoadFromFile)
{
    zt::test::TempDir dir;
    zt::test::writeFile(dir.file("empty.pem"), "no certificate here\n");
    SslHelperVpn helper;
    EXPECT_EQ(helper.loadCertFingerprint(dir.file("missing.pem").c_str()), result::kCertFileUnreadable);
    EXPECT_EQ(helper.loadCertFingerprint(dir.file("empty.pem").c_str()), result::kCertFileWithoutCert);
    // A PEM file holding only a key has no certificate block, so it is reported the same way as
    // plain text.
    EXPECT_EQ(helper.loadCertFingerprint(testPki().serverKey.c_str()), result::kCertFileWithoutCert);
    EXPECT_EQ(helper.loadCertFingerprint(testPki().serverCert.c_str()), 0);
}

struct HubLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    // These are C-style hooks: c is the HubLines passed at registration. Each line is prefixed
    // "dbg " or "err <code> " so the tests can check where the line went and what code it carried.
    static void dbg(void* c, const char* fmt, va_list args)
    {
        auto* self = static_cast<HubLines*>(c);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back("dbg " + vformat(fmt, args));
    }
    static void err(void* c, uint32_t code, const char* fmt, va_list args)
    {
        auto* self = static_cast<HubLines*>(c);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back("err " + std::to_string(code) + " " + vformat(fmt, args));
    }
};

class HubTlsLogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        Callbacks::getInstance()->set(&Callbacks::logSSLDbgSlot, LogDbgFn(&HubLines::dbg), &lines_);
        Callbacks::getInstance()->set(&Callbacks::logSSLErrSlot, LogErrFn(&HubLines::err), &lines_);
    }
    void TearDown() override
    {
        // Both hooks are removed so later tests never write into the lines_ of a destroyed
        // fixture.
        Callbacks::getInstance()->set(&Callbacks::logSSLDbgSlot, LogDbgFn(nullptr), nullptr);
        Callbacks::getInstance()->set(&Callbacks::logSSLErrSlot, LogErrFn(nullptr), nullptr);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(lines_.mutex);
        return lines_.lines;
    }
    HubLines lines_;
};

TEST_F(HubTlsLogs, LevelsGoToTheHubsTlsLogs)
{
    SslHelperVpn helper;
    helper.log(1, 11, "error %d", 1);
    helper.log(2, 12, "warning %d", 2);
    helper.log(3, 13, "dropped %d", 3);
    helper.log(4, 14, "debug %d", 4);
    // Level 3 is dropped. Levels 1 and 2 keep their codes, and debug lines carry no code.
    EXPECT_EQ(lines(), (std::vector<std::string>{"err 11 error 1", "err 12 warning 2", "dbg debug 4"}));
}

TEST_F(HubTlsLogs, LoadedCertificateLogsItsFingerprint)
{
    SslHelperVpn helper;
    ASSERT_TRUE(helper.loadCertificate(testPki().serverCert.c_str(), testPki().serverKey.c_str()));
    EXPECT_TRUE(helper.certificateLoaded());
    std::string expected = opensslMd5(testPki().serverCert);
    for (char& c : expected)
        c = static_cast<char>(tolower(c));
    // The fingerprint is logged in lowercase hex, which is why the openssl text is lowercased
    // here. Loading the certificate must log nothing else.
    EXPECT_EQ(lines(), (std::vector<std::string>{"dbg SSL certificate loaded, fingerprint = " + expected}));
    // certUnload only clears the flag and returns 0.
    EXPECT_EQ(helper.certUnload(), 0);
    EXPECT_FALSE(helper.certificateLoaded());

    // A key that does not belong to the certificate.
    SslHelperVpn other;
    EXPECT_FALSE(other.loadCertificate(testPki().serverCert.c_str(), testPki().caKey.c_str()));
    const auto all = lines();
    // The first line comes from the earlier load. The mismatched key adds exactly one error line
    // and no fingerprint line, and leaves no context behind.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].rfind("err ", 0), 0u);
    // OpenSSL already refuses the key as it is loaded.
    EXPECT_NE(all[1].find("SSL certificate key file error: "), std::string::npos) << all[1];
    EXPECT_NE(all[1].find("key values mismatch"), std::string::npos) << all[1];
    EXPECT_EQ(other.newSSL(), nullptr);
}

TEST(TemporaryRsaKeys, CachedPerLength)
{
    // The keys live in a process-wide cache that this test never frees; the SslHelperClient
    // destructor empties it. The first two arguments are ignored.
    RSA* large = SslHelperClient::tmp_rsa_callback(nullptr, 0, 1024);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(RSA_bits(large), 1024);
    EXPECT_EQ(SslHelperClient::tmp_rsa_callback(nullptr, 0, 1024), large);
    RSA* small = SslHelperClient::tmp_rsa_callback(nullptr, 1, 512);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(RSA_bits(small), 512);
    // A length other than 512 or 1024 gets the cached 1024-bit key if there is one, otherwise the
    // 512-bit key.
    EXPECT_EQ(SslHelperClient::tmp_rsa_callback(nullptr, 0, 2048), large);
}

TEST(CertVector, CopiesAreIndependent)
{
    // Null in gives null out, and freeing null is accepted.
    EXPECT_EQ(certVectorDup(nullptr), nullptr);
    certVectorFree(nullptr);
    CertVector empty;
    CertVector* emptyCopy = certVectorDup(&empty);
    ASSERT_NE(emptyCopy, nullptr);
    EXPECT_TRUE(emptyCopy->empty());
    certVectorFree(emptyCopy);

    auto* chain = new CertVector{readCertificate(testPki().serverCert).release(),
                                 readCertificate(testPki().caCert).release()};
    CertVector* copy = certVectorDup(chain);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Each copy holds different X509 objects with equal contents, so the copy still works
        // after the original vector is freed.
        EXPECT_NE((*copy)[i], (*chain)[i]);
        EXPECT_EQ(X509_cmp((*copy)[i], (*chain)[i]), 0);
    }
    certVectorFree(chain);
    std::string text;
    EXPECT_EQ(SslHelperVpn::getCertFingerprint((*copy)[0], text), 0); // still valid after the original is gone
    certVectorFree(copy);

    // A vector holding a null entry cannot be duplicated, and the result is null.
    CertVector withHole{nullptr};
    EXPECT_EQ(certVectorDup(&withHole), nullptr);
}

} // namespace
} // namespace vpn

namespace vpn {
namespace {

TEST(TlsContextHelper, CopySharesTheKeysButNotTheContext)
{
    SSLHelper::objCreate();
    auto log = boost::make_shared<RecordingLog>();
    SSLHelper original(log, true);
    ASSERT_TRUE(original.loadTempCertificate());
    // The copy shares the key pair but has no context of its own until createContext builds one.
    SSLHelper copy(original);
    EXPECT_EQ(copy.newSSL(), nullptr);
    // The key pair is shared: the copy finds a temporary certificate already there.
    EXPECT_FALSE(copy.loadTempCertificate());
    // And can make a server context from it.
    EXPECT_TRUE(copy.createContext(nullptr, nullptr));
    SSL* fromCopy = copy.newSSL();
    SSL* fromOriginal = original.newSSL();
    ASSERT_NE(fromCopy, nullptr);
    ASSERT_NE(fromOriginal, nullptr);
    // The contexts are separate objects but serve the same certificate.
    EXPECT_NE(SSL_get_SSL_CTX(fromCopy), SSL_get_SSL_CTX(fromOriginal));
    EXPECT_EQ(X509_cmp(SSL_get_certificate(fromCopy), SSL_get_certificate(fromOriginal)), 0);
    SSL_free(fromCopy);
    SSL_free(fromOriginal);
}

TEST(TlsContextHelper, FollowsTheDhGeneratorSignalWhileItLives)
{
    // The DhParams instance is never destroyed, so the signal outlives every helper connected to
    // it.
    auto& signal =
        zanto::utils::SingletonFactory<zanto::ssl::DhParams, zanto::utils::NoDestroy>::getInstance()->generatedSignal;
    auto log = boost::make_shared<RecordingLog>();
    {
        SSLHelper helper(log, false);
        ASSERT_TRUE(helper.createCtx("dh"));
        // While the helper exists, firing the signal reaches it, and it logs at level 4.
        signal();
        EXPECT_TRUE(log->has(4, "Generator callback called."));
    }
    // A destroyed helper is disconnected: firing again must not reach it.
    signal();
}

TEST(TlsContextHelper, TemporaryCertificateServesOpensslClient)
{
    SSLHelper::objCreate();
    SSLHelper helper(boost::make_shared<RecordingLog>(), true);
    ASSERT_TRUE(helper.loadTempCertificate());
    zt::test::BoundLoopbackSocket listener;
    // s_client connects to the socket the test is listening on. The handshake itself runs through
    // the helper's context on the accepted descriptor.
    zt::test::ChildProcess client(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()), "-servername", "x"});
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    SSL* ssl = helper.newSSL();
    ASSERT_NE(ssl, nullptr);
    SSL_set_fd(ssl, fd);
    EXPECT_EQ(SSL_accept(ssl), 1);
    // The string holds 36 characters, the UUID length, and data() has room for the terminator, so
    // a size of 37 fits. With no certificate, the string is left empty.
    std::string cn(SSL_get_certificate(ssl) ? 36 : 0, ' ');
    X509_NAME_get_text_by_NID(X509_get_subject_name(SSL_get_certificate(ssl)), NID_commonName, cn.data(), 37);
    EXPECT_TRUE(client.waitForOutput("subject=CN = " + cn + ", C = US")) << client.output();
    EXPECT_TRUE(client.waitForOutput("Verify return code: 18")) << client.output(); // self-signed
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
}

} // namespace
} // namespace vpn

#pragma GCC diagnostic pop
