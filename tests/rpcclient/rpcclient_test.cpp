// The command-line RPC client against the service's RPC server in process, with a recording
// worker behind the registry: commands and their lines, status events and waiting, the
// certificate question answered by MD5 fingerprint or as the desktop programs answer it (trust
// panel and tunnelctl), and a service that goes away and returns.
#include "tunnelsvc/src/rpc/rpc_server.h"
#include "tunnelsvc/src/rpc/rpc_service_fixture.h"

#include "ssl/test_pki.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using vpncrpc::RpcServer;
using Status = vpncmgr::IVpnClientCtrl::Status;

namespace {

constexpr size_t kRecordSize = 1284;

// How long the program may take for what the test waits on, counted from the test's own step
// (the program's start, a command sent, the status sent). On a loaded machine the AddressSanitizer
// build has taken 15 s from its start to its first line, and 9 s from the certificate question to
// its answer, most of it in the system store the chain is verified against; only a program that
// goes wrong waits it out.
constexpr int kProgramMs = 30000;

X509* loadCert(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return nullptr;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return cert;
}

// "AB:CD:..." as openssl prints the MD5 fingerprint of the certificate file.
std::string opensslMd5(const std::string& path)
{
    const std::string out =
        zt::test::runOrFail({"openssl", "x509", "-in", path, "-noout", "-fingerprint", "-md5"});
    const size_t equals = out.find('=');
    return out.substr(equals + 1, out.find('\n') - equals - 1);
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

class RpcClientProgramTest : public vpncrpc::test::RpcServiceFixture {
protected:
    void SetUp() override
    {
        RpcServiceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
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

    zt::test::ChildProcess& start(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv = {RPCCLIENT_PATH, "--port", std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        programs.push_back(std::make_unique<zt::test::ChildProcess>(argv));
        return *programs.back();
    }

    // The program logged in as the user running the test; waits for its "ready" line and for
    // its registration to be taken (the server marks a status owed to it), so that the statuses
    // sent from then on reach it.
    zt::test::ChildProcess& run(const std::vector<std::string>& extra = {})
    {
        const size_t owed = worker.owedCallers().size();
        auto& program = start(extra);
        EXPECT_TRUE(program.waitForOutput("ready user=root eligible=1\n", kProgramMs)) << written(program);
        EXPECT_TRUE(worker.waitForOwed(owed + 1, kProgramMs)) << "the registration was not taken:\n"
                                                               << written(program);
        return program;
    }

    // Sends a command and waits for the line it should produce.
    void expectLine(zt::test::ChildProcess& program, const std::string& command, const std::string& line)
    {
        ASSERT_TRUE(program.send(command + "\n"));
        EXPECT_TRUE(program.waitForOutput(line, kProgramMs)) << "after " << command << ":\n"
                                                             << written(program);
    }

    // Waits for the worker's call; a failure shows the calls and what the program wrote.
    void expectCall(zt::test::ChildProcess& program, const std::string& prefix)
    {
        ASSERT_TRUE(worker.waitForCall(prefix, kProgramMs))
            << "calls: " << testing::PrintToString(worker.calls()) << "\nprogram:\n"
            << written(program);
    }

    // Everything the program has written by now, also what its pipe holds and no wait has read.
    static std::string written(zt::test::ChildProcess& program)
    {
        program.lineCount();
        return program.output();
    }

    // The server's chain for certificate questions: the test PKI's server and CA certificates.
    void serveTestChain()
    {
        const auto& pki = zt::test::testPki();
        vpn::CertVector chain = {loadCert(pki.serverCert), loadCert(pki.caCert)};
        worker.setServerChain(&chain);
        for (X509* cert : chain)
            X509_free(cert);
    }

    // The connection is the program's; then the service asks about its certificate. The wait
    // for the answer starts here.
    void askCertificate(zt::test::ChildProcess& program, bool persistent)
    {
        expectLine(program, std::string("connect gw:4090 joe pw") + (persistent ? " 1" : ""),
                   "connect code=0 id=");
        Status asking = status;
        asking.status = Status::ES_Ssl;
        asking.persistent = persistent;
        worker.setStatus(asking);
        worker.clearCalls();
        manager.notify();
    }

    Status status{};
    std::vector<std::unique_ptr<zt::test::ChildProcess>> programs;
};

TEST_F(RpcClientProgramTest, CommandsReachTheServiceAndAnswerOneLineEach)
{
    auto& program = run();
    expectLine(program, "status",
               "status code=0 id=7 state=3 error=0 server=gw.example port=4090 user=joe owner=0 persistent=0 "
               "sameuser=0 safelan=0 since=1234 totp=0 name=connected\n");
    // Quotes and backslashes reach the service as typed.
    expectLine(program, "connect gw:4090 jo\"e p\\w\"\\ 1", "connect code=0 id=1\n");
    ASSERT_NO_FATAL_FAILURE(expectCall(program, "connect gw:4090 jo\"e p\\w\"\\ 1 eligible=1"));
    expectLine(program, "disconnect 1", "disconnect code=0\n");
    expectLine(program, "disconnect 1 1", "disconnect code=0\n");
    expectLine(program, "reload", "reload code=0\n");
    worker.setCode("reloadConfig", 4);
    expectLine(program, "reload", "reload code=4\n");
    expectLine(program, "disconnect x", "error bad number in: disconnect x\n");
    expectLine(program, "connect gw joe", "error usage: connect SERVER USER PASSWORD [1]\n");
    expectLine(program, "jump", "error unknown command jump\n");
    const std::vector<std::string> expected = {"connect gw:4090 jo\"e p\\w\"\\ 1 eligible=1",
                                               "disconnect 1 0", "disconnect 1 1", "reloadConfig",
                                               "reloadConfig"};
    EXPECT_EQ(worker.calls(), expected);
    ASSERT_TRUE(program.send("quit\n"));
    EXPECT_EQ(program.stop(0), 0);
}

TEST_F(RpcClientProgramTest, NoServiceWithinTheTimeOutEndsTheProgram)
{
    stopServer();
    auto& program = start({"--connect-timeout", "300"});
    EXPECT_TRUE(program.waitForOutput("error cannot connect to the service on port " + std::to_string(port),
                                      kProgramMs))
        << written(program);
    EXPECT_EQ(program.stop(0), 1);
}

// The owner is asked about the certificate when status 2 arrives; only the given MD5 passes.
TEST_F(RpcClientProgramTest, CertificateAcceptedOnlyByItsMd5Fingerprint)
{
    serveTestChain();
    const auto& pki = zt::test::testPki();
    const std::string md5 = opensslMd5(pki.serverCert);
    const struct {
        std::vector<std::string> options;
        const char* verdict;
        const char* action;
    } cases[] = {
        {{"--fingerprint", md5}, "accepted", "1"},
        {{"--fingerprint", lowerCase(md5)}, "accepted", "1"},
        {{"--fingerprint", opensslMd5(pki.caCert)}, "refused", "0"},
        {{}, "refused", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict + std::string(" ") + (c.options.empty() ? "no fingerprint" : c.options[1]));
        programs.clear();
        auto& program = run(c.options);
        askCertificate(program, false);
        ASSERT_NO_FATAL_FAILURE(expectCall(program, "acceptCertificate"));
        EXPECT_TRUE(
            program.waitForOutput(std::string(" md5=") + md5 + " " + c.verdict + " code=0\n", kProgramMs))
            << written(program);
        const auto calls = worker.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].rfind("getServerCertificate ", 0), 0u);
        EXPECT_EQ(calls[1].rfind("acceptCertificate ", 0), 0u);
        EXPECT_EQ(calls[1].substr(calls[1].size() - 7), std::string(" ") + c.action + " root");
        EXPECT_NE(program.output().find("event status id=7 state=2 "), std::string::npos);
        worker.setStatus(status);
    }
}

// As the desktop programs answer: the trust panel (which continues only for the fingerprint)
// and, for a persistent connection, the record of the connect command handed to tunnelctl
// before the certificate is accepted.
TEST_F(RpcClientProgramTest, DesktopAnswerPinsThePersistentConnectionThroughTheTool)
{
    serveTestChain();
    const std::string md5 = opensslMd5(zt::test::testPki().serverCert);
    zt::test::TempDir tools;
    const std::string tool = tools.file("tunnelctl");
    const std::string record = tools.file("record");
    zt::test::writeFile(tool, "#!/bin/sh\n[ \"$#\" = 1 ] || exit 9\ncat > '" + record + "'\nprintf OK\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);

    const struct {
        const char* name;
        bool persistent;
        std::string fingerprint;
        const char* panel;
        bool toolRuns;
        const char* action;
    } cases[] = {
        {"persistent, right fingerprint", true, md5, "continue", true, "1"},
        {"persistent, wrong fingerprint", true, opensslMd5(zt::test::testPki().caCert), "cancel", false, "0"},
        {"user connection", false, lowerCase(md5), "continue", false, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        programs.clear();
        unlink(record.c_str());
        auto& program = run({"--fingerprint", c.fingerprint, "--tunnelctl", tool});
        askCertificate(program, c.persistent);
        ASSERT_NO_FATAL_FAILURE(expectCall(program, "acceptCertificate"));
        EXPECT_TRUE(program.waitForOutput("trust md5=" + md5 + " " + c.panel + "\n", kProgramMs))
            << written(program);
        const auto calls = worker.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().substr(calls.back().size() - 7), std::string(" ") + c.action + " root");
        // The tool runs before the answer goes out: its line is written by now.
        const std::string seen = written(program);
        EXPECT_EQ(seen.find("certificate id="), std::string::npos);
        if (!c.toolRuns) {
            EXPECT_EQ(seen.find("tunnelctl exit="), std::string::npos) << seen;
            EXPECT_EQ(access(record.c_str(), F_OK), -1);
            continue;
        }
        EXPECT_NE(seen.find("tunnelctl exit=0 output=OK\n"), std::string::npos) << seen;
        const std::string stored = zt::test::readFile(record);
        ASSERT_EQ(stored.size(), kRecordSize);
        for (const std::string& text : {std::string("gw:4090"), std::string("joe"), std::string("pw"), md5})
            EXPECT_NE(stored.find(std::string(1, '\0') + text + '\0'), std::string::npos) << text;
    }
}

TEST_F(RpcClientProgramTest, StatusEventsAndWaitingHoldLaterCommands)
{
    auto& watcher = run();
    expectLine(watcher, "wait 3 100", "wait timeout\n");
    const size_t waiting = watcher.lineCount();
    // The program's wait is as long as the test's: only a status that never comes ends it.
    ASSERT_TRUE(watcher.send("wait 3 " + std::to_string(kProgramMs) + "\n"));
    manager.notify();
    // The event and the end of the wait, in either order.
    EXPECT_TRUE(
        watcher.waitForOutput("event status id=7 state=3 error=0 server=gw.example port=4090 user=joe "
                              "owner=0 persistent=0 sameuser=0 safelan=0 since=1234 totp=0 name=connected\n",
                              kProgramMs, waiting))
        << written(watcher);
    EXPECT_TRUE(watcher.waitForOutput("wait ok state=3\n", kProgramMs, waiting)) << written(watcher);
    // The last status already has the state; a wait holds the commands behind it until it ends.
    const size_t mark = watcher.lineCount();
    expectLine(watcher, "wait 3 100\nwait 9 300\nreload", "reload code=0\n");
    const std::vector<std::string>& lines = watcher.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end()),
              (std::vector<std::string>{"wait ok state=3", "wait timeout", "reload code=0"}));
}

// The program starts with SIGPIPE at its default (as ChildProcess starts it); the service stops
// and comes back, with the connection up and not.
TEST_F(RpcClientProgramTest, ServiceGoneReadsStatusSevenAndReturnsWithAFullStatus)
{
    for (const Status::EngineStatus engineStatus : {Status::ES_Connected, Status::ES_Disconnected}) {
        SCOPED_TRACE(static_cast<int>(engineStatus));
        status.status = engineStatus;
        worker.setStatus(status);
        const std::string state = "state=" + std::to_string(static_cast<int>(engineStatus)) + " ";
        auto& program = run();
        // The lost service's event and the status answer may come in either order.
        const size_t stopped = program.lineCount();
        stopServer();
        expectLine(program, "status", "status code=2 id=0 state=7 ");
        ASSERT_TRUE(program.waitForOutput("event status id=0 state=7 ", kProgramMs, stopped))
            << written(program);
        const size_t restarted = program.lineCount();
        startServer();
        EXPECT_TRUE(program.waitForOutput("event status id=7 " + state, kProgramMs, restarted))
            << written(program);
        expectLine(program, "reload", "reload code=0\n");
        ASSERT_TRUE(program.send("quit\n"));
        EXPECT_EQ(program.stop(0), 0);
    }
}

} // namespace
