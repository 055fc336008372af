// The command-line RPC client against the service's RPC server in process, with a recording
// worker behind the registry: commands and their lines, status and notification events, the
// certificate question answered by MD5 fingerprint, and a service that goes away and returns.
#include "tunnelsvc/src/rpc/rpc_service_fixture.h"
#include "tunnelsvc/src/rpc/rpc_server.h"

#include "tunnelsvc/src/logs/logs.h"
#include "tunnelsvc/src/mgr/vpn_manager.h"

#include "ssl/test_pki.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using vpncrpc::RpcServer;
using vpncrpc::test::RecordingWorker;
using Status = vpncmgr::IVpnClientCtrl::Status;

namespace {

X509* loadCert(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return nullptr;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return cert;
}

// "AB:CD:..." as openssl prints the MD5 fingerprint of the certificate file.
std::string opensslMd5(const std::string& path)
{
    const std::string out = zt::test::runOrFail({"openssl", "x509", "-in", path, "-noout", "-fingerprint", "-md5"});
    const size_t equals = out.find('=');
    return out.substr(equals + 1, out.find('\n') - equals - 1);
}

class RpcClientProgramTest : public vpncrpc::test::RpcServiceFixture {
protected:
    void SetUp() override
    {
        RpcServiceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        memset(&status, 0, sizeof(status));
        status.vpnId = 7;
        status.status = Status::ES_Connected;
        strcpy(status.server, "gw.example");
        status.port = htons(4090);
        strcpy(status.user, "joe");
        status.connectedSince = 1234;
        worker.setStatus(status);
    }

    void TearDown() override
    {
        programs.clear();
        RpcServiceFixture::TearDown();
    }

    // The program logged in as user, with extra options; waits for its "ready" line.
    zt::test::ChildProcess& run(const std::string& user, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv = {RPCCLIENT_PATH, "--port", std::to_string(port), "--user", user};
        argv.insert(argv.end(), extra.begin(), extra.end());
        programs.push_back(std::make_unique<zt::test::ChildProcess>(argv));
        EXPECT_TRUE(programs.back()->waitForOutput("ready user=" + user)) << programs.back()->output();
        return *programs.back();
    }

    // Sends a command and waits for the line it should produce.
    void expectLine(zt::test::ChildProcess& program, const std::string& command, const std::string& line)
    {
        ASSERT_TRUE(program.send(command + "\n"));
        EXPECT_TRUE(program.waitForOutput(line, 5000)) << "after " << command << ":\n" << program.output();
    }

    Status status{};
    std::vector<std::unique_ptr<zt::test::ChildProcess>> programs;
};

TEST_F(RpcClientProgramTest, CommandsReachTheServiceAndAnswerOneLineEach)
{
    auto& program = run("alice");
    expectLine(program, "status",
               "status code=0 id=7 state=3 error=0 server=gw.example port=4090 user=joe owner=0 persistent=0 "
               "sameuser=0 safelan=0 since=1234 totp=0 name=connected\n");
    // Quotes and backslashes reach the service as typed.
    expectLine(program, "connect gw:4090 jo\"e p\\w\"\\ 1", "connect code=0 id=1\n");
    EXPECT_TRUE(worker.waitForCall("connect gw:4090 jo\"e p\\w\"\\ 1 eligible=1"));
    expectLine(program, "disconnect 1", "disconnect code=0\n");
    expectLine(program, "reload", "reload code=0\n");
    expectLine(program, "detect gw 4090", "detect code=0\n");
    expectLine(program, "detected", "detected code=0 state=0 error=0 md5=-\n");
    expectLine(program, "version", "version code=0 driver=adapter 2.1 product=9.9.9 (build 7)\n");
    expectLine(program, "totp", "totp code=0 url=https://gw.example/otp?id=1\n");
    expectLine(program, "keepalive", "keepalive code=0\n");
    expectLine(program, "disconnect x", "error bad number in: disconnect x\n");
    expectLine(program, "jump", "error unknown command jump\n");
    std::vector<std::string> expected = {"connect gw:4090 jo\"e p\\w\"\\ 1 eligible=1", "disconnect 1 0", "reloadConfig",
                                         "detectRemoteCertificate gw 4090", "getDetectedRemoteCertificate",
                                         "getVersion", "getTotpVerifyUrl"};
    EXPECT_EQ(worker.calls(), expected);
    ASSERT_TRUE(program.send("quit\n"));
    EXPECT_EQ(program.stop(0), 0);
}

TEST_F(RpcClientProgramTest, WatcherWithoutDescriptionCannotOwn)
{
    auto& program = run("bob", {"--description", ""});
    expectLine(program, "connect gw joe pw", "connect code=0 id=1\n");
    EXPECT_TRUE(worker.waitForCall("connect gw joe pw 0 eligible=0"));
}

// The owner is asked about the certificate when status 2 arrives; only the given MD5 passes.
TEST_F(RpcClientProgramTest, CertificateAcceptedOnlyByItsMd5Fingerprint)
{
    const auto& pki = zt::test::testPki();
    vpn::CertVector chain = {loadCert(pki.serverCert), loadCert(pki.caCert)};
    worker.setServerChain(&chain);
    for (X509* cert : chain)
        X509_free(cert);
    const std::string md5 = opensslMd5(pki.serverCert);
    std::string lower = md5;
    for (char& c : lower)
        c = static_cast<char>(tolower(c));
    const struct {
        std::vector<std::string> options;
        const char* verdict;
        const char* action;
    } cases[] = {
        {{"--fingerprint", md5}, "accepted", "1"},
        {{"--fingerprint", lower}, "accepted", "1"},
        {{"--fingerprint", opensslMd5(pki.caCert)}, "refused", "0"},
        {{}, "refused", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict + std::string(" ") + (c.options.empty() ? "no fingerprint" : c.options[1]));
        programs.clear();
        auto& program = run("alice", c.options);
        expectLine(program, "connect gw joe pw", "connect code=0 id=");
        Status asking = status;
        asking.status = Status::ES_Ssl;
        worker.setStatus(asking);
        worker.clearCalls();
        manager.notify();
        ASSERT_TRUE(worker.waitForCall("acceptCertificate"));
        EXPECT_TRUE(program.waitForOutput(std::string(" md5=") + md5 + " " + c.verdict + " code=0\n"))
            << program.output();
        const auto calls = worker.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].rfind("getServerCertificate ", 0), 0u);
        EXPECT_EQ(calls[1].rfind("acceptCertificate ", 0), 0u);
        EXPECT_EQ(calls[1].substr(calls[1].size() - 8), std::string(" ") + c.action + " alice");
        EXPECT_NE(program.output().find("event status id=7 state=2 "), std::string::npos);
        worker.setStatus(status);
    }
}

TEST_F(RpcClientProgramTest, StatusAndNotificationEventsAndWaiting)
{
    auto& watcher = run("alice");
    auto& sender = run("alice");
    expectLine(watcher, "wait 3 100", "wait timeout\n");
    manager.notify();
    EXPECT_TRUE(watcher.waitForOutput("event status id=7 state=3 error=0 server=gw.example port=4090 user=joe "
                                      "owner=0 persistent=0 sameuser=0 safelan=0 since=1234 totp=0 name=connected\n"));
    expectLine(watcher, "wait 3 100", "wait ok state=3\n");
    expectLine(sender, "notify 0 hello  there", "notify code=0\n");
    EXPECT_TRUE(watcher.waitForOutput("event notification hello  there\n")) << watcher.output();
}

TEST_F(RpcClientProgramTest, ReconnectsWhenTheServiceReturns)
{
    auto& program = run("alice");
    RpcServer::destroyServer();
    ASSERT_TRUE(program.waitForOutput("event lost\n", 5000)) << program.output();
    startServer();
    ASSERT_TRUE(program.waitForOutput("event reconnected\n", 5000)) << program.output();
    EXPECT_TRUE(program.waitForOutput("event status id=7 state=3 ", 5000)) << program.output();
    expectLine(program, "reload", "reload code=0\n");
}

} // namespace
