/*
 * Tests verifyCertChain through checkCertValidity against a small PKI built once per suite with
 * the openssl program. Each test points SSL_CERT_FILE at the test root and SSL_CERT_DIR at an
 * empty directory, so only that root is trusted. The original values are saved before each test
 * and restored after it. The table test pairs chains of named certificates with server names and
 * expected outcomes. The second test shows that trust comes only from the store, never from the
 * chain.
 */
#include "cert_validity.h"

#include "test_support.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <memory>

namespace {

using zt::test::runOrFail;
using zt::test::writeFile;

// A PKI made with the openssl program: a root CA and an intermediate, leaves for the names the
// table asks about, an expired leaf, a client-only leaf and a leaf of an unrelated CA.
class CertValidity : public ::testing::Test {
protected:
    // The PKI is built once and shared by every test of the suite; dir_ is deleted, with its
    // files, in TearDownTestSuite.
    static void SetUpTestSuite()
    {
        dir_ = new zt::test::TempDir();
        makeCa("root", "/CN=Validity Root");
        makeCa("unrelated", "/CN=Unrelated Root");
        // ca.ext makes the intermediate a CA allowed to sign certificates, so leaves signed by
        // "inter" chain up to the root.
        writeFile(file("ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
        makeLeaf("inter", "/CN=Validity Intermediate", "root", "ca.ext");
        writeFile(file("vpn.ext"), "subjectAltName=DNS:vpn.test,IP:10.1.2.3,IP:::1\nextendedKeyUsage=serverAuth\n");
        makeLeaf("vpn", "/CN=vpn.test", "inter", "vpn.ext");
        // Same subject and names as vpn, but issued under a root the store never holds.
        makeLeaf("foreign", "/CN=vpn.test", "unrelated", "vpn.ext");
        writeFile(file("client.ext"), "subjectAltName=DNS:client.test\nextendedKeyUsage=clientAuth\n");
        // Signed directly by the trusted root but marked for client use only, so the TLS server
        // purpose rejects it.
        makeLeaf("client", "/CN=client.test", "root", "client.ext");
        makeExpired();
        // SSL_CERT_DIR points here so no hashed system directory adds trust.
        mkdir(file("empty-dir").c_str(), 0700);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        // Saved per test because OnlyTheSystemStoreDecides changes SSL_CERT_FILE; TearDown puts
        // back the values from before the suite set them.
        saveEnv("SSL_CERT_FILE", savedFile_);
        saveEnv("SSL_CERT_DIR", savedDir_);
        // Only the test root is trusted.
        setenv("SSL_CERT_FILE", file("root.crt").c_str(), 1);
        setenv("SSL_CERT_DIR", file("empty-dir").c_str(), 1);
    }
    void TearDown() override
    {
        restoreEnv("SSL_CERT_FILE", savedFile_);
        restoreEnv("SSL_CERT_DIR", savedDir_);
    }

    static std::string file(const std::string& name) { return dir_->file(name); }

    // A new chain (the test frees it) of the named certificates, in order.
    static vpn::CertVector* chain(std::initializer_list<const char*> names)
    {
        // The caller owns the vector and frees it with certVectorFree. An unreadable file fails
        // the test and is left out. A certificate PEM_read_X509 cannot parse is stored as null,
        // which verifyCertChain rejects when it is first.
        auto* certificates = new vpn::CertVector;
        for (const char* name : names) {
            FILE* in = fopen(file(std::string(name) + ".crt").c_str(), "rb");
            EXPECT_NE(in, nullptr) << name;
            if (!in) continue;
            certificates->push_back(PEM_read_X509(in, nullptr, nullptr, nullptr));
            fclose(in);
        }
        return certificates;
    }

private:
    static void makeCa(const std::string& name, const std::string& subject)
    {
        runOrFail({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "3650", "-subj",
                   subject, "-keyout", file(name + ".key"), "-out", file(name + ".crt")});
    }
    static void makeLeaf(const std::string& name, const std::string& subject, const std::string& issuer,
                         const std::string& extensions)
    {
        // Two steps: a key and request, then the issuer signs it. -CAcreateserial creates the
        // issuer's serial file on first use.
        runOrFail({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout",
                   file(name + ".key"), "-out", file(name + ".csr")});
        runOrFail({"openssl", "x509", "-req", "-sha256", "-days", "3650", "-in", file(name + ".csr"), "-CA",
                   file(issuer + ".crt"), "-CAkey", file(issuer + ".key"), "-CAcreateserial", "-extfile",
                   file(extensions), "-out", file(name + ".crt")});
    }
    // openssl ca is the command that takes a validity in the past.
    static void makeExpired()
    {
        // openssl ca needs an empty index database and a serial file; the serial text is read as
        // hexadecimal.
        writeFile(file("index.txt"), "");
        writeFile(file("serial"), "1000\n");
        writeFile(file("expired.ext"), "subjectAltName=DNS:expired.test\nextendedKeyUsage=serverAuth\n");
        // policy any requires only a supplied commonName, which the request's subject has.
        writeFile(file("ca.cnf"), "[ca]\ndefault_ca = test\n[test]\ndatabase = " + file("index.txt") +
                                      "\nnew_certs_dir = " + dir_->path() + "\nserial = " + file("serial") +
                                      "\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n");
        runOrFail({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=expired.test", "-keyout",
                   file("expired.key"), "-out", file("expired.csr")});
        // The start and end dates are both in the past, so the certificate is expired whenever the
        // test runs; -notext keeps the output file pure PEM.
        runOrFail({"openssl", "ca", "-batch", "-config", file("ca.cnf"), "-cert", file("root.crt"), "-keyfile",
                   file("root.key"), "-in", file("expired.csr"), "-out", file("expired.crt"), "-startdate",
                   "20200101000000Z", "-enddate", "20210101000000Z", "-extfile", file("expired.ext"), "-notext"});
    }
    static void saveEnv(const char* name, std::unique_ptr<std::string>& saved)
    {
        const char* value = std::getenv(name);
        // A null pointer records "unset", distinct from a variable set to "".
        saved = value ? std::make_unique<std::string>(value) : nullptr;
    }
    static void restoreEnv(const char* name, const std::unique_ptr<std::string>& saved)
    {
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }

    static zt::test::TempDir* dir_;
    std::unique_ptr<std::string> savedFile_;
    std::unique_ptr<std::string> savedDir_;
};

zt::test::TempDir* CertValidity::dir_ = nullptr;

TEST_F(CertValidity, Table)
{
    struct Case {
        std::initializer_list<const char*> chain;
        const char* serverName;
        bool valid;
        const char* why;
    };
    // The root is itself in the store but has no vpn.test name, so it fails the name check. The
    // empty chain and the empty name fail before verification, through the -1 result.
    const Case cases[] = {
        {{"vpn", "inter"}, "vpn.test", true, "host name through the intermediate"},
        {{"vpn", "inter"}, "VPN.Test", true, "host names ignore case"},
        {{"vpn", "inter"}, "10.1.2.3", true, "IPv4 address"},
        {{"vpn", "inter"}, "::1", true, "IPv6 address"},
        {{"vpn", "inter"}, "wrong.test", false, "wrong host"},
        {{"vpn", "inter"}, "10.1.2.4", false, "wrong address"},
        {{"vpn", "inter"}, "sub.vpn.test", false, "no wildcard in the certificate"},
        {{"vpn"}, "vpn.test", false, "intermediate missing"},
        {{"foreign"}, "vpn.test", false, "unrelated CA"},
        {{"expired"}, "expired.test", false, "expired"},
        {{"client"}, "client.test", false, "not for TLS servers"},
        {{"root"}, "vpn.test", false, "the root itself is no server of that name"},
        {{}, "vpn.test", false, "empty chain"},
        {{"vpn", "inter"}, "", false, "no server name"},
    };
    for (const Case& c : cases) {
        // Each case builds a fresh chain and frees it after the check.
        vpn::CertVector* certificates = chain(c.chain);
        EXPECT_EQ(checkCertValidity(certificates, c.serverName), c.valid) << c.why;
        vpn::certVectorFree(certificates);
    }
    EXPECT_FALSE(checkCertValidity(nullptr, "vpn.test"));
}

TEST_F(CertValidity, OnlyTheSystemStoreDecides)
{
    // The same chain is not trusted once the store holds another root.
    setenv("SSL_CERT_FILE", file("unrelated.crt").c_str(), 1);
    vpn::CertVector* certificates = chain({"vpn", "inter"});
    EXPECT_FALSE(checkCertValidity(certificates, "vpn.test"));
    // A chain that carries its own root does not make it trusted either.
    vpn::CertVector* withRoot = chain({"vpn", "inter", "root"});
    EXPECT_FALSE(checkCertValidity(withRoot, "vpn.test"));
    vpn::certVectorFree(certificates);
    vpn::certVectorFree(withRoot);
}

} // namespace
