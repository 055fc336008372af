/*
 * Checks the context through its public calls. A fresh context is pending with no chain, and
 * setCert moves it to loaded or failed. A later setCert overrides an earlier one. Four reader
 * threads and one writer thread go through the same lock while the state keeps changing.
 */
#include "detect_certificate_context.h"

#include "common_test_support.h"
#include "ssl/test_pki.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

using vpn::test::readPemCertificate;
using vpncmgr::DetectCertificateContext;

// A chain of the test server's certificate and its CA, freed at the end of the scope.
struct TestChain {
    TestChain()
    {
        // Both certificates are read from the test PKI's files; each entry is null if its file
        // cannot be read.
        chain.push_back(readPemCertificate(zt::test::testPki().serverCert));
        chain.push_back(readPemCertificate(zt::test::testPki().caCert));
    }
    ~TestChain()
    {
        for (X509* cert : chain)
            X509_free(cert);
    }
    vpn::CertVector chain;
};

TEST(DetectCertificateContext, StatesAndResults)
{
    TestChain source;
    // readPemCertificate yields null for an unreadable file, so the first certificate is checked
    // before any case relies on it.
    ASSERT_NE(source.chain[0], nullptr);
    const vpn::CertVector empty;
    struct Case {
        const char* name;
        const vpn::CertVector* chain;
        int error;
        uint32_t state;
        size_t length; // of the chain getCert yields when loaded
    };
    // State 1 is loaded and 2 is failed. The error code is kept as given even when loaded, and
    // only a null chain fails.
    const Case cases[] = {
        {"chain", &source.chain, 0, 1, 2},
        {"empty chain", &empty, 0, 1, 0},
        {"chain with an error code", &source.chain, 5, 1, 2},
        {"no chain", nullptr, 7, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetectCertificateContext context("gw.example", 4091);
        DetectCertificateContext::Status status = context.getStatus();
        EXPECT_EQ(status.state, 0u);
        EXPECT_EQ(status.error, 0);
        EXPECT_EQ(status.host, "gw.example");
        EXPECT_EQ(status.port, 4091);
        // The pointer starts non-null, so the pending check proves that getCert writes null rather
        // than leaving the pointer untouched.
        vpn::CertVector* chain = &source.chain;
        context.getCert(&chain);
        EXPECT_EQ(chain, nullptr) << "pending";

        context.setCert(c.chain, c.error);
        status = context.getStatus();
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.error, c.error);
        context.getCert(&chain);
        if (c.state != 1) {
            EXPECT_EQ(chain, nullptr);
            continue;
        }
        ASSERT_NE(chain, nullptr);
        ASSERT_EQ(chain->size(), c.length);
        // The context holds copies of its own.
        EXPECT_NE(chain, c.chain);
        for (size_t i = 0; i < c.length; ++i) {
            // Distinct pointers with X509_cmp equal to 0 show that each certificate was copied by
            // content, not shared with the source.
            EXPECT_NE((*chain)[i], (*c.chain)[i]);
            EXPECT_EQ(X509_cmp((*chain)[i], (*c.chain)[i]), 0);
        }
    }
}

TEST(DetectCertificateContext, LaterResultReplacesEarlier)
{
    TestChain source;
    DetectCertificateContext context("gw", 4090);
    context.setCert(&source.chain, 0);
    // A failed result after a loaded one hides the chain from getCert; the next success brings
    // back a chain of two certificates.
    context.setCert(nullptr, 9);
    vpn::CertVector* chain = nullptr;
    context.getCert(&chain);
    EXPECT_EQ(chain, nullptr);
    EXPECT_EQ(context.getStatus().state, 2u);
    context.setCert(&source.chain, 0);
    context.getCert(&chain);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->size(), 2u);
}

// The detecting thread stores its result while controllers read the status and the chain.
TEST(DetectCertificateContext, ResultAndReadersOnThreads)
{
    TestChain source;
    DetectCertificateContext context("gw", 4090);
    std::vector<std::thread> readers;
    // Four readers make 200 reads each while the writer stores 50 results, so reads overlap frees
    // and copies of the chain.
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const auto status = context.getStatus();
                EXPECT_EQ(status.host, "gw");
                EXPECT_LE(status.state, 2u);
                // Only the pointer: a later setCert frees the chain it names.
                vpn::CertVector* chain = nullptr;
                context.getCert(&chain);
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i)
            context.setCert(i % 2 ? nullptr : &source.chain, i);
    });
    writer.join();
    for (auto& reader : readers)
        reader.join();
    // The last write has i = 49, which is odd, so the final error is 49 and the state is failed.
    EXPECT_EQ(context.getStatus().error, 49);
}

} // namespace
