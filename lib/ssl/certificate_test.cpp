/*
 * Tests the key and certificate wrappers against the openssl command-line tool and a shared test
 * PKI. It covers fingerprints compared with openssl's output, PEM round trips and bad input,
 * self-signed creation checked with openssl verify, encrypted keys, whole-file key writes and
 * loading from a TLS context. A fixture then turns the server certificate into DER, PKCS#7 and
 * PKCS#12 files with openssl. It checks that X509Tractor guesses a format from the file name and
 * still finds the certificate when that guess is wrong.
 */
#include "ssl/certificate.h"
#include "ssl/ssl_context.h"
#include "ssl/x509_tractor.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace zanto::crypto {
namespace {

using zt::test::readFile;
using zt::test::runOrFail;
using zt::test::testPki;

TEST(Certificate, FingerprintMatchesOpenssl)
{
    Certificate certificate;
    std::string fingerprint = "untouched";
    // With no certificate the call fails and leaves the output string as it was.
    EXPECT_FALSE(certificate.getFingerprint(fingerprint, ":"));
    EXPECT_EQ(fingerprint, "untouched");

    ASSERT_TRUE(certificate.loadCertificate(testPki().serverCert));
    ASSERT_TRUE(certificate.getFingerprint(fingerprint, ":"));
    std::string expected =
        runOrFail({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", testPki().serverCert});
    // openssl prints a label, '=', upper-case colon-separated hex and a newline. The label,
    // newline and case are stripped to match getFingerprint's format.
    expected = expected.substr(expected.find('=') + 1);
    expected.erase(expected.find_last_not_of("\n") + 1);
    std::transform(expected.begin(), expected.end(), expected.begin(), ::tolower);
    EXPECT_EQ(fingerprint, expected);
    // 20 digest bytes give 40 hex digits plus 19 colons, 59 characters.
    EXPECT_EQ(fingerprint.size(), 59u);
}

TEST(Certificate, PemRoundTripAndBadInput)
{
    Certificate certificate;
    // A failed parse leaves both the certificate and its public key empty.
    EXPECT_FALSE(certificate.setCertificate("not a certificate", nullptr));
    EXPECT_EQ(certificate.certificate(), nullptr);
    EXPECT_EQ(certificate.publicKey().key(), nullptr);

    const std::string pem = readFile(testPki().serverCert);
    ASSERT_TRUE(certificate.setCertificate(pem, nullptr));
    EXPECT_NE(certificate.publicKey().key(), nullptr);
    // Writing back is expected to reproduce the file's exact PEM text.
    EXPECT_EQ(certificate.getCertificate(), pem);
}

TEST(Certificate, CreateSelfSignedThatVerifiesWithItsOwnKey)
{
    Certificate certificate;
    Certificate::Details details;
    details.serialNumber = 7;
    // Five years in seconds; notBefore stays 0, which means now.
    details.notAfter = 3600L * 24 * 365 * 5;
    details.keyBits = 2048;
    // The organisation value holds a non-ASCII UTF-8 sequence, added as MBSTRING_UTF8.
    details.subject = {{"C", "DE"}, {"O", "Zanto Test \xC3\x96rg"}};
    ASSERT_TRUE(certificate.create(details));
    X509* x509 = certificate.certificate();
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x509), X509_get_subject_name(x509)), 0);
    // The embedded key both signed the certificate and verifies it.
    EXPECT_EQ(X509_verify(x509, certificate.publicKey().key()), 1);
    EXPECT_EQ(X509_get_signature_nid(x509), NID_sha256WithRSAEncryption);

    zt::test::TempDir dir;
    const std::string key = certificate.publicKey().getKey(nullptr, Key::PRIVATE, nullptr);
    // With no cipher the private key comes out unencrypted in PKCS#8 form, which has this header.
    EXPECT_NE(key.find("BEGIN PRIVATE KEY"), std::string::npos);

    // openssl itself accepts the certificate as self-signed
    zt::test::writeFile(dir.file("self.crt"), certificate.getCertificate());
    // Using the certificate as its own CA file checks that openssl accepts it as self-signed.
    EXPECT_NE(
        runOrFail({"openssl", "verify", "-CAfile", dir.file("self.crt"), dir.file("self.crt")}).find("OK"),
        std::string::npos);
}

TEST(Key, EncryptedPrivateKeyNeedsItsPassword)
{
    Key key;
    key.generateRSAKey(2048, 65537);
    ASSERT_NE(key.key(), nullptr);
    Password password(std::string("s3cret"));
    const std::string encrypted = key.getKey(EVP_aes_256_cbc(), Key::PRIVATE, &password);
    // A cipher plus a password gives an encrypted PEM, marked ENCRYPTED.
    EXPECT_NE(encrypted.find("ENCRYPTED"), std::string::npos);

    Key back;
    EXPECT_TRUE(back.setKey(encrypted, Key::PRIVATE, &password));
    Password none;
    // A Password of method NONE supplies no pass phrase, so reading the encrypted key fails here.
    EXPECT_FALSE(back.setKey(encrypted, Key::PRIVATE, &none));

    const std::string publicPem = key.getKey(nullptr, Key::PUBLIC, nullptr);
    // A public-key PEM is rejected when read as private and accepted when read as public.
    EXPECT_FALSE(back.setKey(publicPem, Key::PRIVATE, nullptr));
    EXPECT_TRUE(back.setKey(publicPem, Key::PUBLIC, nullptr));
}

TEST(CrtKeyFile, WritesPrivateFilesWhole)
{
    zt::test::TempDir dir;
    Key key;
    key.generateRSAKey(2048, 65537);
    CrtKeyFile file;
    // Writing before open fails.
    EXPECT_FALSE(file.write(key)) << "not open";
    ASSERT_TRUE(file.open(dir.file("key.pem").c_str()));
    ASSERT_TRUE(file.write(key));
    ASSERT_TRUE(file.close());
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("key.pem").c_str(), &st), 0);
    // The mode of 0600 survives the rename onto the target path.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Key back;
    EXPECT_TRUE(back.setKey(readFile(dir.file("key.pem")), Key::PRIVATE, nullptr));

    // A failed write keeps the old file.
    Certificate empty;
    ASSERT_TRUE(file.open(dir.file("key.pem").c_str()));
    // An empty Certificate has nothing to write, so the file is marked failed and close discards
    // the temporary file.
    EXPECT_FALSE(file.write(empty));
    EXPECT_FALSE(file.close());
    // The key from the first write is still there and readable.
    EXPECT_TRUE(back.setKey(readFile(dir.file("key.pem")), Key::PRIVATE, nullptr));
}

TEST(Certificate, LoadFromContext)
{
    zanto::ssl::SSLContext empty;
    Certificate certificate;
    // A context without a certificate yields no certificate.
    EXPECT_FALSE(certificate.loadFromContext(empty));
    zanto::ssl::SSLContext loaded;
    ASSERT_EQ(loaded.certificate(testPki().serverCert.c_str(), 1), 0);
    EXPECT_TRUE(certificate.loadFromContext(loaded));
    std::string a, b;
    certificate.getFingerprint(a, ":");
    Certificate fromFile;
    fromFile.loadCertificate(testPki().serverCert);
    fromFile.getFingerprint(b, ":");
    // Equal fingerprints show the context holds the same certificate as the file.
    EXPECT_EQ(a, b);
}

// ---- Certificate extractor

class X509TractorTest : public ::testing::Test {
protected:
    // Runs an openssl command with -out appended and returns the file it wrote.
    static std::string make(const std::vector<std::string>& argv, const std::string& out)
    {
        std::vector<std::string> full = argv;
        full.push_back("-out");
        full.push_back(out);
        runOrFail(full);
        return readFile(out);
    }
    zt::test::TempDir dir;
};

TEST_F(X509TractorTest, FormatsGuessedAndExtracted)
{
    const auto& pki = testPki();
    const std::string pem = readFile(pki.serverCert);
    const std::string der =
        make({"openssl", "x509", "-in", pki.serverCert, "-outform", "der"}, dir.file("c.der"));
    const std::string p7 =
        make({"openssl", "crl2pkcs7", "-nocrl", "-certfile", pki.serverCert}, dir.file("c.p7b"));
    const std::string p7der =
        make({"openssl", "crl2pkcs7", "-nocrl", "-certfile", pki.serverCert, "-outform", "der"},
             dir.file("d.p7b"));
    // "pass:" exports with an empty password.
    const std::string p12 = make(
        {"openssl", "pkcs12", "-export", "-in", pki.serverCert, "-inkey", pki.serverKey, "-passout", "pass:"},
        dir.file("c.p12"));
    // -legacy makes openssl use its older PKCS#12 encryption algorithms.
    const std::string p12legacy = make({"openssl", "pkcs12", "-export", "-legacy", "-in", pki.serverCert,
                                        "-inkey", pki.serverKey, "-passout", "pass:"},
                                       dir.file("l.p12"));
    // -nokeys gives a PKCS#12 that holds only the CA certificate and no key.
    const std::string caOnly =
        make({"openssl", "pkcs12", "-export", "-nokeys", "-in", pki.caCert, "-passout", "pass:"},
             dir.file("ca.p12"));
    // Each case pairs a file name, whose extension sets the guessed format regardless of case
    // (server.CRT), with content that need not match that guess. found is the format name reported
    // after extraction. Example: server.der holds PEM, so the guess is DER but PEM is what
    // succeeds.
    const struct {
        const char* name;
        const std::string& content;
        ssl::X509Tractor::CertFormat guess;
        const char* found;
    } cases[] = {
        {"server.CRT", pem, ssl::X509Tractor::PEM, "PEM"},
        {"server.der", pem, ssl::X509Tractor::DER, "PEM"}, // DER fails twice, PEM finds it
        {"server.cer", der, ssl::X509Tractor::DER, "DER"},
        {"bundle.p7b", p7, ssl::X509Tractor::PKCS7_PEM, "PKCS#7"},
        {"bundle.p7c", p7der, ssl::X509Tractor::PKCS7_DER, "PKCS#7"},
        {"id.pfx", p12, ssl::X509Tractor::PKCS12, "PKCS#12"},
        {"old.p12", p12legacy, ssl::X509Tractor::PKCS12, "PKCS#12"},
        {"ca.p12", caOnly, ssl::X509Tractor::PKCS12, "PKCS#12"},
        {"noextension", der, ssl::X509Tractor::NONE, "DER"},
    };
    Certificate reference;
    reference.loadCertificate(pki.serverCert);
    for (const auto& c : cases) {
        ssl::X509Tractor tractor(c.name, c.content);
        EXPECT_EQ(tractor.guessedFormat(), c.guess) << c.name;
        X509* x509 = tractor.extract();
        ASSERT_NE(x509, nullptr) << c.name;
        EXPECT_STREQ(tractor.formatName(), c.found) << c.name;
        // extract() hands over a certificate that the caller must free.
        X509_free(x509);
    }
}

TEST_F(X509TractorTest, Pkcs7WithTwoCertificatesYieldsNothing)
{
    const auto& pki = testPki();
    const std::string two =
        make({"openssl", "crl2pkcs7", "-nocrl", "-certfile", pki.serverCert, "-certfile", pki.caCert},
             dir.file("two.p7b"));
    ssl::X509Tractor tractor("two.p7b", two);
    // A PKCS#7 bundle with two certificates yields null, and formatName reports Unknown.
    EXPECT_EQ(tractor.extract(), nullptr);
    EXPECT_STREQ(tractor.formatName(), "Unknown");
}

} // namespace
} // namespace zanto::crypto
