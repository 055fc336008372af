#include "certificate_getter.h"

#include "callbacks.h"
#include "name_servers.h"
#include "result_codes.h"
#include "ssl/test_pki.h"
#include "ssl_helper_vpn.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

uint16_t netPort(int port)
{
    return htons(static_cast<uint16_t>(port));
}

// Threads of this process.
size_t threadCount()
{
    size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

// Results that reach the hub, with the server certificate's fingerprint of each. A test can
// hold a getter's thread in its debug line: a getter that cannot end yet, however it is stopped.
class FetchReports : public ::testing::Test {
protected:
    struct Report {
        void* request;
        int result;
        bool hadChain;
        std::string firstFingerprint;
        std::chrono::steady_clock::time_point at;
        int64_t caller; // whose the report is (CallerScope)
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
    // Each debug line with its caller (CallerScope) in front: "[uid] text".
    std::vector<std::string> chargedDebugLines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return chargedDebugLines_;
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

    // The first getter thread that logs a line containing text stays in it until release().
    void holdAt(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdText_ = text;
    }
    bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Releases the held thread when the test leaves, also on a failed assertion: declared after
    // the list, it goes before the list joins its getters.
    struct ReleaseAtEnd {
        FetchReports* reports;
        ~ReleaseAtEnd() { reports->release(); }
    };
    ReleaseAtEnd releaseAtEnd() { return ReleaseAtEnd{this}; }

private:
    static void record(void* context, void* request, int result, CertVector* chain)
    {
        auto* self = static_cast<FetchReports*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->reports_.push_back(
            {request, result, chain != nullptr, fingerprintOf(chain, 0), std::chrono::steady_clock::now(),
             vpncmgr::CallerScope::current()});
        self->changed_.notify_all();
    }

    static void debugLine(void* context, const char* fmt, va_list args)
    {
        auto* self = static_cast<FetchReports*>(context);
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, args);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->debugLines_.push_back(text);
        self->chargedDebugLines_.push_back("[" + std::to_string(vpncmgr::CallerScope::current()) + "] " + text);
        if (self->holdText_.empty() || self->held_ || std::string(text).find(self->holdText_) == std::string::npos)
            return;
        self->held_ = true;
        self->changed_.notify_all();
        self->changed_.wait(lock, [&] { return self->released_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::vector<std::string> debugLines_;
    std::vector<std::string> chargedDebugLines_;
    std::string holdText_;
    bool held_ = false;
    bool released_ = false;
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
    getter.setTimeLimit(std::chrono::milliseconds(500));
    CertVector* chain = reinterpret_cast<CertVector*>(1);
    EXPECT_EQ(getter.getCertificate("127.0.0.1:" + std::to_string(silent.port()), &chain), result::kTimeout);
    EXPECT_EQ(chain, nullptr);
}

// After the client's hello the peer announces a 16-KiB handshake record and sends one byte of
// it every 100 ms: each byte ends a wait, but not the fetch's time limit.
TEST(CertificateGetter, TricklingPeerCannotStretchTheTimeLimit)
{
    // The limit, one wait period and room for a loaded machine.
    const auto bound = zt::test::scaled(std::chrono::seconds(4));
    zt::test::BoundLoopbackSocket listener;
    std::mutex mutex;
    std::condition_variable done;
    bool fetched = false;
    std::thread trickler([&] {
        const int fd = listener.accept();
        if (fd < 0) return;
        char hello[4096];
        (void)recv(fd, hello, sizeof hello, 0);
        const unsigned char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        (void)send(fd, header, sizeof header, MSG_NOSIGNAL);
        std::unique_lock<std::mutex> lock(mutex);
        // A byte every 100 ms for twice the bound: enough to outlast any wait of the getter.
        const auto bytes = 2 * bound / std::chrono::milliseconds(100);
        for (int sent = 0;
             sent < bytes && !done.wait_for(lock, std::chrono::milliseconds(100), [&] { return fetched; }); ++sent) {
            const char byte = 0;
            (void)send(fd, &byte, 1, MSG_NOSIGNAL);
        }
        close(fd);
    });
    CertificateGetter getter;
    getter.setTimeLimit(std::chrono::seconds(1));
    CertVector* chain = reinterpret_cast<CertVector*>(1);
    const auto started = std::chrono::steady_clock::now();
    const int rc = getter.getCertificate("127.0.0.1:" + std::to_string(listener.port()), &chain);
    const auto took = std::chrono::steady_clock::now() - started;
    {
        std::lock_guard<std::mutex> lock(mutex);
        fetched = true;
    }
    done.notify_all();
    trickler.join();
    EXPECT_EQ(rc, result::kTimeout);
    EXPECT_EQ(chain, nullptr);
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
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

// A detection's thread writes its lines and reports on behalf of its requester's local user, so
// that the bound on that user's lines holds them; root's and unknown users' alike.
TEST_F(FetchReports, ADetectionsLinesAndReportAreChargedToItsRequestersUser)
{
    const zt::test::ClosedLoopbackPort closed;
    const int64_t users[] = {65534, 0, CertificateGetterList::kUnknownUser};
    int requests[std::size(users)] = {};
    CertificateGetterList list;
    for (size_t i = 0; i < std::size(users); ++i) {
        const int64_t uid = users[i];
        SCOPED_TRACE("uid " + std::to_string(uid));
        const size_t linesBefore = debugLines().size();
        ASSERT_EQ(list.getCertificateAsync("localhost", netPort(closed.port()), &requests[i], &requests[i], uid), 0);
        ASSERT_TRUE(waitForReports(i + 1));
        const Report report = reports()[i];
        EXPECT_EQ(report.request, &requests[i]);
        EXPECT_EQ(report.result, result::kConnectFailed);
        EXPECT_EQ(report.caller, uid);
        const std::string charge = "[" + std::to_string(uid) + "] ";
        const auto lines = chargedDebugLines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
                  (std::vector<std::string>{
                      charge + "CertificateGetter - remote endpoint name resolved - 127.0.0.1",
                      charge + "CertificateGetter - unable to establish connection - call to connect() failed"}));
    }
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
    const auto took = since(started);
    EXPECT_LT(took, zt::test::scaled(std::chrono::seconds(5))) << took.count() << " ms"; // not the 60 s limit
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(reports()[0].result, result::kAborted);
    EXPECT_FALSE(reports()[0].hadChain);
}

// One request in flight per requester: a new one stops the one it replaces, stop() stops the
// requester's, and another requester's request goes on.
TEST_F(FetchReports, ARequestersNewOrStoppedRequestEndsItsEarlierOne)
{
    zt::test::BoundLoopbackSocket silent;
    int program = 0;
    int otherProgram = 0;
    int first = 1;
    int second = 2;
    int other = 3;
    CertificateGetterList list;
    ASSERT_EQ(list.getCertificateAsync("127.0.0.1", netPort(silent.port()), &other, &otherProgram), 0);
    ASSERT_EQ(list.getCertificateAsync("127.0.0.1", netPort(silent.port()), &first, &program), 0);
    ASSERT_EQ(list.getCertificateAsync("127.0.0.1", netPort(silent.port()), &second, &program), 0);
    ASSERT_TRUE(waitForReports(1));
    list.stop(&program);
    ASSERT_TRUE(waitForReports(2));
    const auto all = reports();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].request, &first);
    EXPECT_EQ(all[1].request, &second);
    for (const auto& report : all)
        EXPECT_EQ(report.result, result::kAborted);
    list.cleanup();
    EXPECT_EQ(list.size(), 1u); // the other program's, still waiting for its silent peer
}

// However many requests come, from programs of as many users, kMaxInFlight getters run; killAll
// stops them all at once, not one after another.
TEST_F(FetchReports, ListBoundsItsGettersAndKillsThemAllAtOnce)
{
    // Where a stop waits for the flag's check, one period is a quarter of the bound; one after
    // another the stops would take about half a period each. The time runs from the stop to the
    // last report: the threads' ends and joins, which a loaded machine may hold up for seconds,
    // do not count.
    const auto bound = zt::test::scaled(std::chrono::milliseconds(2000));
    zt::test::BoundLoopbackSocket silent;
    constexpr size_t kRequests = 200;
    std::vector<int> requests(kRequests);
    CertificateGetterList list;
    list.setPeriodForTest(bound / 4);
    const size_t threadsBefore = threadCount();
    size_t started = 0;
    for (size_t i = 0; i < kRequests; ++i) {
        const auto user = static_cast<std::int64_t>(1000 + i);
        const int rc = list.getCertificateAsync("127.0.0.1", netPort(silent.port()), &requests[i], &requests[i], user);
        if (rc == result::kSuccess)
            ++started;
        else
            EXPECT_EQ(rc, result::kThreadNotStarted);
    }
    EXPECT_EQ(started, CertificateGetterList::kMaxInFlight);
    EXPECT_EQ(list.size(), started);
    EXPECT_EQ(threadCount(), threadsBefore + started);

    const auto stopping = std::chrono::steady_clock::now();
    list.killAll();
    EXPECT_EQ(list.size(), 0u);
    ASSERT_TRUE(waitForReports(started));
    std::chrono::steady_clock::time_point last = stopping;
    for (const auto& report : reports()) {
        EXPECT_EQ(report.result, result::kAborted);
        last = std::max(last, report.at);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(last - stopping);
    EXPECT_LT(took, bound) << took.count() << " ms from the stop to the last report";
}

// A program's new request stops its earlier detection and waits for it to end. While that one
// cannot end yet, the program's place stays taken and the request is refused; another program
// of the same user starts. Once the earlier one ended, the new request starts, with the one it
// replaced already reported and gone.
TEST_F(FetchReports, AProgramsStoppingDetectionCountsAgainstThatProgramOnly)
{
    zt::test::BoundLoopbackSocket silent; // accepts TCP, never answers the handshake
    const uint16_t port = netPort(silent.port());
    constexpr std::int64_t kUser = 1000;
    int program = 0;
    int otherProgram = 0;
    int held = 1;
    int refused = 2;
    int other = 3;
    int third = 4;
    int fourth = 5;
    CertificateGetterList list;
    const auto releaser = releaseAtEnd();
    holdAt("remote endpoint name resolved");
    ASSERT_EQ(list.getCertificateAsync("127.0.0.1", port, &held, &program, kUser), 0);
    ASSERT_TRUE(waitHeld());
    EXPECT_EQ(list.getCertificateAsync("127.0.0.1", port, &refused, &program, kUser), result::kThreadNotStarted);
    EXPECT_EQ(list.getCertificateAsync("127.0.0.1", port, &other, &otherProgram, kUser), 0);

    release();
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(reports()[0].request, &held);
    EXPECT_EQ(reports()[0].result, result::kAborted);
    ASSERT_EQ(list.getCertificateAsync("127.0.0.1", port, &third, &program, kUser), 0);
    ASSERT_EQ(list.getCertificateAsync("127.0.0.1", port, &fourth, &program, kUser), 0);
    const auto all = reports();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].request, &third);
    EXPECT_EQ(all[1].result, result::kAborted);
    EXPECT_EQ(list.size(), 2u); // the fourth and the other program's
}

// The programs of one local user, root's included, hold kMaxPerUser detections however many
// they are, a stopping one included; another user's request still starts.
TEST_F(FetchReports, OneUsersProgramsHoldTheirShareOfDetectionsOnly)
{
    zt::test::BoundLoopbackSocket silent;
    const uint16_t port = netPort(silent.port());
    constexpr size_t kShare = CertificateGetterList::kMaxPerUser;
    const std::int64_t users[] = {0, 1000};
    // Each int is a program, and its address the program's request too.
    std::array<std::array<int, kShare + 1>, 2> programs{};
    CertificateGetterList list;
    const auto releaser = releaseAtEnd();
    holdAt("remote endpoint name resolved");
    for (size_t u = 0; u < 2; ++u) {
        for (size_t i = 0; i < kShare; ++i) {
            ASSERT_EQ(list.getCertificateAsync("127.0.0.1", port, &programs[u][i], &programs[u][i], users[u]), 0)
                << users[u];
            // The held getter is root's first program's.
            if (u == 0 && i == 0) {
                ASSERT_TRUE(waitHeld());
            }
        }
        int& extra = programs[u][kShare];
        EXPECT_EQ(list.getCertificateAsync("127.0.0.1", port, &extra, &extra, users[u]), result::kThreadNotStarted)
            << users[u];
    }
    int another = 0;
    EXPECT_EQ(list.getCertificateAsync("127.0.0.1", port, &another, &another, 1001), 0);
    EXPECT_EQ(list.size(), 2 * kShare + 1);

    // Root's first program leaves: its getter stops but cannot end yet, and still counts.
    list.stop(&programs[0][0]);
    int& rootsExtra = programs[0][kShare];
    EXPECT_EQ(list.getCertificateAsync("127.0.0.1", port, &rootsExtra, &rootsExtra, 0), result::kThreadNotStarted);
    release();
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(reports()[0].request, &programs[0][0]);
    EXPECT_EQ(reports()[0].result, result::kAborted);
    EXPECT_EQ(list.getCertificateAsync("127.0.0.1", port, &rootsExtra, &rootsExtra, 0), 0);
}

// A name goes to the name server that resolv.conf names. One that never answers holds a fetch
// until the fetch's deadline at most, and a stop ends the fetch at once: the getter waits in
// periods of five times the bound there, and the resolver asks again as long after its first
// query, so a wait that missed the stop's signal would cost seconds against the bound (1 s in a
// plain build). That time runs from the stop to the report (the thread's end and join come
// after it).
TEST_F(FetchReports, NameResolutionFollowsResolvConfAndEndsByTheDeadlineOrAtOnceOnAStop)
{
    using std::chrono::milliseconds;
    ZT_REQUIRE_ROOT();
    if (!zt::test::haveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq missing";
    zt::test::NameServers servers;

    servers.withAnswering([&] {
        CertificateGetter getter;
        CertVector* chain = nullptr;
        // Nothing listens on alpha.zt.test's address in the namespace.
        EXPECT_EQ(getter.getCertificate("alpha.zt.test", &chain), result::kConnectFailed);
        const auto lines = debugLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "CertificateGetter - remote endpoint name resolved - 127.0.0.3");
    });

    servers.withSilent([&] {
        CertificateGetter getter;
        getter.setTimeLimit(std::chrono::seconds(1));
        CertVector* chain = nullptr;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(getter.getCertificate("silent.zt.test", &chain), result::kTimeout);
        const auto took = since(started);
        EXPECT_GE(took, milliseconds(1000));
        // The limit and room for a loaded machine; without the deadline the resolver's own
        // tries would take over a minute.
        EXPECT_LT(took, milliseconds(1000) + zt::test::scaled(milliseconds(3000))) << took.count() << " ms";
        EXPECT_GE(servers.takeQueries(0), 1);
    });

    const auto stopBound = zt::test::scaled(milliseconds(1000));
    const auto period = 5 * stopBound;
    servers.withSilent(
        [&] {
            int request = 0;
            CertificateGetter getter;
            getter.setPeriodForTest(period);
            ASSERT_EQ(getter.getCertificateAsync("silent.zt.test", netPort(4090), &request), 0);
            ASSERT_GE(servers.takeQueries(10000), 1);
            // The resolver waits for the answer.
            ASSERT_TRUE(zt::test::awaitThreadInPoll(zt::test::threadNamed("vpn::Certificat")));
            const auto stopping = std::chrono::steady_clock::now();
            getter.kill();
            ASSERT_TRUE(waitForReports(1));
            const auto took = std::chrono::duration_cast<milliseconds>(reports()[0].at - stopping);
            EXPECT_LT(took, stopBound) << took.count() << " ms from the stop to the report";
            EXPECT_EQ(reports()[0].result, result::kAborted);
        },
        "retrans:" + std::to_string(period.count()) + " retry:2");
}

} // namespace
} // namespace vpn
