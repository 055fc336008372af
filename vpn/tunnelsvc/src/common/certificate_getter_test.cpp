#include "certificate_getter.h"

#include "callbacks.h"
#include "result_codes.h"
#include "ssl/test_pki.h"
#include "ssl_helper_vpn.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <condition_variable>
#include <mutex>

namespace vpn {
namespace {

using zt::test::testPki;

std::string fingerprintOfFile(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    X509* certificate = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) fclose(file);
    std::string text;
    SslHelperVpn::getCertFingerprint(certificate, text);
    X509_free(certificate);
    return text;
}

std::string fingerprintOf(const CertVector* chain, size_t index)
{
    std::string text;
    if (chain && index < chain->size()) SslHelperVpn::getCertFingerprint((*chain)[index], text);
    return text;
}

uint16_t netPort(int port)
{
    return htons(static_cast<uint16_t>(port));
}

// Results that reach the hub, with the server certificate's fingerprint of each.
class FetchReports : public ::testing::Test {
protected:
    struct Report {
        void* request;
        int result;
        bool hadChain;
        std::string firstFingerprint;
    };

    void SetUp() override
    {
        Callbacks::getInstance()->set(&Callbacks::remoteEndpointCertificateReadSlot, &FetchReports::record, this);
        Callbacks::getInstance()->set(&Callbacks::logSSLDbgSlot, &FetchReports::debugLine, this);
    }
    void TearDown() override
    {
        Callbacks::getInstance()->set(&Callbacks::remoteEndpointCertificateReadSlot, nullptr, nullptr);
        Callbacks::getInstance()->set(&Callbacks::logSSLDbgSlot, nullptr, nullptr);
    }
    std::vector<std::string> debugLines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return debugLines_;
    }
    bool waitForReports(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reports_.size() >= count; });
    }
    std::vector<Report> reports()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    static void record(void* context, void* request, int result, CertVector* chain)
    {
        auto* self = static_cast<FetchReports*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->reports_.push_back({request, result, chain != nullptr, fingerprintOf(chain, 0)});
        self->changed_.notify_all();
    }

    static void debugLine(void* context, const char* fmt, va_list args)
    {
        auto* self = static_cast<FetchReports*>(context);
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, args);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->debugLines_.push_back(text);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::vector<std::string> debugLines_;
};

TEST(CertificateGetter, ReadsTheChainOfAnOpensslServer)
{
    zt::test::OpensslServer server({"-cert_chain", testPki().caCert});
    CertificateGetter getter;
    CertVector* chain = nullptr;
    ASSERT_EQ(getter.getCertificate("localhost:" + std::to_string(server.port()), &chain), 0);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(chain->size(), 2u);
    EXPECT_EQ(fingerprintOf(chain, 0), fingerprintOfFile(testPki().serverCert));
    EXPECT_EQ(fingerprintOf(chain, 1), fingerprintOfFile(testPki().caCert));
    certVectorFree(chain);
}

TEST(CertificateGetter, Failures)
{
    const zt::test::ClosedLoopbackPort closed;
    const int closedPort = closed.port();
    struct Case {
        std::string servers;
        int result;
    };
    zt::test::OpensslServer weakServer({"-cipher", "AES128-SHA", "-tls1_2"});
    const Case cases[] = {
        {"no-such-host.invalid", result::kResolveFailed},
        {"", result::kResolveFailed},
        {" ; , ", result::kResolveFailed},
        {"127.0.0.1:" + std::to_string(closedPort), result::kConnectFailed},
        // A server that offers nothing the client accepts.
        {"127.0.0.1:" + std::to_string(weakServer.port()), result::kSslError},
    };
    for (const Case& c : cases) {
        CertificateGetter getter;
        CertVector* chain = reinterpret_cast<CertVector*>(1);
        EXPECT_EQ(getter.getCertificate(c.servers, &chain), c.result) << c.servers;
        EXPECT_EQ(chain, nullptr) << c.servers;
    }
}

TEST(CertificateGetter, ServerListIsTriedInOrder)
{
    zt::test::OpensslServer server;
    const zt::test::ClosedLoopbackPort closed;
    const int closedPort = closed.port();
    CertificateGetter getter;
    CertVector* chain = nullptr;
    const std::string list =
        " 127.0.0.1:" + std::to_string(closedPort) + " ;\tlocalhost:" + std::to_string(server.port()) + "\r\n";
    ASSERT_EQ(getter.getCertificate(list, &chain), 0);
    EXPECT_EQ(fingerprintOf(chain, 0), fingerprintOfFile(testPki().serverCert));
    certVectorFree(chain);
}

TEST(CertificateGetter, PeerClosingDuringTheHandshake)
{
    zt::test::BoundLoopbackSocket listener;
    CertificateGetter getter;
    CertVector* chain = nullptr;
    std::thread closer([&] {
        // Read the client's hello first, so the close is a clean end of stream.
        const int fd = listener.accept();
        if (fd < 0) return;
        char hello[4096];
        (void)recv(fd, hello, sizeof hello, 0);
        close(fd);
    });
    EXPECT_EQ(getter.getCertificate("127.0.0.1:" + std::to_string(listener.port()), &chain), result::kClosedByPeer);
    EXPECT_EQ(chain, nullptr);
    closer.join();
}

TEST(CertificateGetter, SilentServerTimesOut)
{
    zt::test::BoundLoopbackSocket silent; // accepts TCP, never answers the handshake
    CertificateGetter getter;
    getter.setWaitCount(1); // one 500-ms period instead of 120
    CertVector* chain = reinterpret_cast<CertVector*>(1);
    EXPECT_EQ(getter.getCertificate("127.0.0.1:" + std::to_string(silent.port()), &chain), result::kTimeout);
    EXPECT_EQ(chain, nullptr);
}

TEST_F(FetchReports, AsyncFetchReportsThroughTheHub)
{
    zt::test::OpensslServer server;
    int request = 0;
    CertificateGetterList list;
    ASSERT_EQ(list.getCertificateAsync("localhost", netPort(server.port()), &request), 0);
    ASSERT_TRUE(waitForReports(1));
    const auto all = reports();
    EXPECT_EQ(all[0].request, &request);
    EXPECT_EQ(all[0].result, 0);
    EXPECT_TRUE(all[0].hadChain);
    EXPECT_EQ(all[0].firstFingerprint, fingerprintOfFile(testPki().serverCert));
    EXPECT_EQ(debugLines(), (std::vector<std::string>{"CertificateGetter - remote endpoint name resolved - 127.0.0.1",
                                                      "CertificateGetter - SSL connection successfully established"}));
}

TEST_F(FetchReports, SecondRequestCleansUpTheFinishedGetter)
{
    CertificateGetterList list;
    int first = 1;
    int second = 2;
    ASSERT_EQ(list.getCertificateAsync("no-such-host.invalid", netPort(4090), &first), 0);
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(list.size(), 1u);
    ASSERT_EQ(list.getCertificateAsync("no-such-host.invalid", netPort(4090), &second), 0);
    // The first one had reported and is gone; the second is the only one left.
    EXPECT_EQ(list.size(), 1u);
    ASSERT_TRUE(waitForReports(2));
    const auto all = reports();
    EXPECT_EQ(all[0].request, &first);
    EXPECT_EQ(all[1].request, &second);
    for (const auto& report : all) {
        EXPECT_EQ(report.result, result::kResolveFailed);
        EXPECT_FALSE(report.hadChain);
    }
    EXPECT_EQ(debugLines(), (std::vector<std::string>{"CertificateGetter - unable to resolve remote endpoint name",
                                                      "CertificateGetter - unable to resolve remote endpoint name"}));
}

TEST_F(FetchReports, RestartWhileRunningIsRefused)
{
    zt::test::BoundLoopbackSocket silent; // accepts TCP, never answers the handshake
    CertificateGetter getter;
    ASSERT_EQ(getter.getCertificateAsync("127.0.0.1", netPort(silent.port()), nullptr), 0);
    EXPECT_EQ(getter.getCertificateAsync("127.0.0.1", netPort(silent.port()), nullptr), result::kFetchRunning);
    getter.kill();
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(reports()[0].result, result::kAborted);
    EXPECT_FALSE(getter.isRunning());
}

TEST_F(FetchReports, DestroyingTheListStopsAWaitingGetterPromptly)
{
    zt::test::BoundLoopbackSocket silent;
    int request = 0;
    auto list = std::make_unique<CertificateGetterList>();
    ASSERT_EQ(list->getCertificateAsync("127.0.0.1", netPort(silent.port()), &request), 0);
    const auto started = std::chrono::steady_clock::now();
    list.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(5));
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(reports()[0].result, result::kAborted);
    EXPECT_FALSE(reports()[0].hadChain);
}

} // namespace
} // namespace vpn
