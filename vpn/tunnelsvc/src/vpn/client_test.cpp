#include "tunnelsvc/src/vpn/client.h"

#include "core/cmn/clock.h"
#include "name_servers.h"
#include "test_pki.h"
#include "test_support.h"
#include "tunnelsvc/src/vpn/client_test_server.h"
#include "tunnelsvc/src/vpn/lib_vpn.h"
#include "tunnelsvc/src/vpn/test_engine_api.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace vpn;
using vpn::test::Frame;
using vpn::test::ScriptedServer;
using vpn::test::ServerPeer;
using zt::test::ipv4;
using zt::test::toHex;

namespace {

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "S3cr3t-pw";

void advanceClockSeconds(int seconds)
{
    cmn::ms64Offset += static_cast<std::uint64_t>(seconds) * 1000;
}

// Moves the clock on in steps until the condition holds: the client arms a timer at a moment of
// its own, so one step could land before it does. False after 50 steps. Where each step must be
// seen by the client before the next (a deadline further on would end the test otherwise),
// passes counts something the client does once per step, and a step waits for it.
bool advanceUntil(int stepSeconds, const std::function<bool()>& done,
                  const std::function<std::size_t()>& passes = nullptr)
{
    for (int step = 0; step < 50; ++step) {
        const std::size_t before = passes ? passes() : 0;
        advanceClockSeconds(stepSeconds);
        const int polls = passes ? 500 : 10;
        for (int poll = 0; poll < polls; ++poll) {
            if (done()) return true;
            if (passes && passes() > before) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return done();
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

IpConfig standardConfig()
{
    IpConfig config;
    config.clientAddress = ipv4("10.1.2.7");
    config.mask = ipv4("255.255.255.0");
    config.period = 3600;
    config.dns1 = ipv4("127.0.0.1");
    config.dns2 = ipv4("9.9.9.9");
    std::strcpy(config.dnsSuffix, "corp.test");
    for (std::size_t i = 0; i < kSecretSize; ++i)
        config.secret[i] = static_cast<std::uint8_t>(0xA0 ^ i);
    return config;
}

// The server's half of a successful start at a protocol version, step by step.
void answerVersion(ServerPeer& peer, std::uint8_t version)
{
    const Frame offer = peer.expect(VPNMESSAGE_VERSION);
    EXPECT_EQ(offer.payload, bytes({4}));
    peer.send(VPNMESSAGE_VERSION, {version});
}

void answerLogin(ServerPeer& peer, const std::vector<std::uint8_t>& passwordReply = {0})
{
    const Frame user = peer.expect(VPNMESSAGE_USER);
    EXPECT_EQ(std::string(user.payload.begin(), user.payload.end()), std::string(kUser, 6));
    peer.send(VPNMESSAGE_OK, {0});
    const Frame password = peer.expect(VPNMESSAGE_PASSWORD);
    EXPECT_EQ(std::string(password.payload.begin(), password.payload.end()), std::string(kPassword, 10));
    peer.send(VPNMESSAGE_OK, passwordReply);
}

Frame answerIpConfig(ServerPeer& peer, std::uint8_t version, const IpConfig& config = standardConfig())
{
    const Frame query = peer.expect(VPNMESSAGE_Q_IPCONFIG);
    peer.send(VPNMESSAGE_R_IPCONFIG, buildIpConfigAnswer(version, config));
    return query;
}

void upTo(ServerPeer& peer, std::uint8_t version, const IpConfig& config = standardConfig())
{
    answerVersion(peer, version);
    answerLogin(peer);
    answerIpConfig(peer, version, config);
    peer.send(VPNMESSAGE_SECRET_RECEIVED, {0});
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

struct ClientFixture : ::testing::Test {
    test::RecordingEngine engine;
    test::HubCapture hub;
    std::unique_ptr<Client> client;

    void SetUp() override
    {
        zt::test::testPki(); // made before any server thread needs it
        int error = 0;
        ASSERT_EQ(LibVpn::init(&error, false), 0);
        client.reset(Client::create(&error, 3600));
        ASSERT_NE(client, nullptr) << error;
    }

    void TearDown() override { client.reset(); }

    void start(const ScriptedServer& server) { start(server.address()); }
    void start(const std::string& server)
    {
        ASSERT_EQ(client->connectToServer(server, kUser, kPassword, 7, nullptr), 0);
    }

    int firstStatus()
    {
        EXPECT_TRUE(hub.waitForStatuses(1));
        const auto statuses = hub.statuses();
        return statuses.empty() ? -1 : statuses.front();
    }

    // Disconnects once the client's thread waits in poll, where only the stop's signal ends the
    // wait before its period is over: the time from the stop to the attempt's last status.
    std::chrono::milliseconds disconnectInTheWait()
    {
        EXPECT_TRUE(zt::test::awaitThreadInPoll(zt::test::threadNamed("vpn::Client")))
            << "the client's thread never waited in poll";
        return timedDisconnect();
    }

    // The time from the stop to the attempt's last status; the thread's end and join, which
    // a loaded machine may hold up for seconds, come after it and do not count.
    std::chrono::milliseconds timedDisconnect()
    {
        const auto stopping = std::chrono::steady_clock::now();
        client->disconnect();
        const std::vector<std::chrono::steady_clock::time_point> reported = hub.statusTimes();
        if (reported.empty()) {
            ADD_FAILURE() << "no status";
            return std::chrono::milliseconds::max();
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(reported.back() - stopping);
    }

    // The client thread has ended and nothing of the connection is left in the engine.
    void expectClosedAndClean()
    {
        client->disconnect();
        EXPECT_FALSE(client->running());
        EXPECT_EQ(engine.callsStartingWith("connectionAdd").size(),
                  engine.callsStartingWith("connectionDelete").size());
        for (const std::string& line : hub.lines())
            EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
};

} // namespace

namespace {

// A point that a server's script reaches and the test awaits.
class Milestone {
public:
    void reset()
    {
        std::lock_guard<std::mutex> guard(lock_);
        reached_ = false;
    }
    void reach()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            reached_ = true;
        }
        changed_.notify_all();
    }
    bool await()
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [this] { return reached_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool reached_ = false;
};

// Reached by a script once it has sent all it will; the client then heads for its last wait.
Milestone scriptEnd;

void fallSilent(ServerPeer& p)
{
    scriptEnd.reach();
    p.drainUntilClosed();
}

} // namespace

TEST_F(ClientFixture, SequenceFailuresAreReportedWithTheirCodes)
{
    struct Case {
        const char* name;
        ScriptedServer::Script script;
        int code;
        int advanceSeconds = 0; // the client waits for a silent server: move its clock on
    };
    const Case cases[] = {
        {"version 0", [](ServerPeer& p) { answerVersion(p, 0); }, 137},
        {"version 5", [](ServerPeer& p) { answerVersion(p, 5); }, 138},
        {"version in a 6-byte frame",
         [](ServerPeer& p) {
             p.expect(VPNMESSAGE_VERSION);
             p.send(VPNMESSAGE_VERSION, {4, 0});
         },
         149},
        {"ERR to USER",
         [](ServerPeer& p) {
             answerVersion(p, 4);
             p.expect(VPNMESSAGE_USER);
             p.send(VPNMESSAGE_ERR, {3});
         },
         144},
        {"ERR to PASSWORD",
         [](ServerPeer& p) {
             answerVersion(p, 4);
             p.expect(VPNMESSAGE_USER);
             p.send(VPNMESSAGE_OK, {0});
             p.expect(VPNMESSAGE_PASSWORD);
             p.send(VPNMESSAGE_ERR, {1});
         },
         161},
        {"IP configuration ERR 154",
         [](ServerPeer& p) {
             answerVersion(p, 4);
             answerLogin(p);
             p.expect(VPNMESSAGE_Q_IPCONFIG);
             p.send(VPNMESSAGE_ERR, {154});
         },
         154},
        {"IP configuration ERR 155",
         [](ServerPeer& p) {
             answerVersion(p, 4);
             answerLogin(p);
             p.expect(VPNMESSAGE_Q_IPCONFIG);
             p.send(VPNMESSAGE_ERR, {155});
         },
         155},
        {"IP configuration ERR 7",
         [](ServerPeer& p) {
             answerVersion(p, 4);
             answerLogin(p);
             p.expect(VPNMESSAGE_Q_IPCONFIG);
             p.send(VPNMESSAGE_ERR, {7});
         },
         156},
        {"IP configuration answer a byte short",
         [](ServerPeer& p) {
             answerVersion(p, 4);
             answerLogin(p);
             p.expect(VPNMESSAGE_Q_IPCONFIG);
             auto answer = buildIpConfigAnswer(4, standardConfig());
             answer.pop_back();
             p.send(VPNMESSAGE_R_IPCONFIG, answer);
         },
         149},
        {"IP configuration answer of version 3 at protocol 3 is 410 bytes",
         [](ServerPeer& p) {
             answerVersion(p, 3);
             answerLogin(p);
             p.expect(VPNMESSAGE_Q_IPCONFIG);
             p.send(VPNMESSAGE_R_IPCONFIG, buildIpConfigAnswer(4, standardConfig())); // 411
         },
         149},
        {"ERR 226 for the secret",
         [](ServerPeer& p) {
             answerVersion(p, 4);
             answerLogin(p);
             answerIpConfig(p, 4);
             p.send(VPNMESSAGE_ERR, {226});
         },
         226},
        {"another message instead of SECRET_RECEIVED",
         [](ServerPeer& p) {
             answerVersion(p, 4);
             answerLogin(p);
             answerIpConfig(p, 4);
             p.send(VPNMESSAGE_R_KEEPALIVE, {0});
         },
         144},
        {"frame length 4",
         [](ServerPeer& p) {
             p.expect(VPNMESSAGE_VERSION);
             p.sendRaw(bytes({'Z', 4, 0, VPNMESSAGE_VERSION}));
         },
         149},
        {"frame length 64001",
         [](ServerPeer& p) {
             p.expect(VPNMESSAGE_VERSION);
             p.sendRaw(bytes({'Z', 0x01, 0xFA, VPNMESSAGE_VERSION}));
         },
         149},
        {"closed before the version", [](ServerPeer& p) { p.expect(VPNMESSAGE_VERSION); }, 142},
        {"silent before VERSION (clock advanced)",
         [](ServerPeer& p) {
             p.expect(VPNMESSAGE_VERSION);
             fallSilent(p);
         },
         145, 61},
        {"no SECRET_RECEIVED (clock advanced)",
         [](ServerPeer& p) {
             answerVersion(p, 4);
             answerLogin(p);
             answerIpConfig(p, 4);
             fallSilent(p);
         },
         167, 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.clear();
        engine.clearCalls();
        scriptEnd.reset();
        auto& hubRef = hub;
        auto& recording = engine;
        {
            ScriptedServer server(c.script);
            ASSERT_EQ(client->connectToServer(server.address(), kUser, kPassword, 7, nullptr), 0);
            if (c.advanceSeconds) {
                // The clock moves once the client waits in the step under test: moved sooner, it
                // would end an earlier step's wait.
                ASSERT_TRUE(scriptEnd.await()) << "the script never reached its end";
                ASSERT_TRUE(zt::test::awaitThreadInPoll(zt::test::threadNamed("vpn::Client")))
                    << "the client's thread never waited";
                EXPECT_TRUE(advanceUntil(c.advanceSeconds, [&] { return !hubRef.statuses().empty(); }));
            }
            ASSERT_TRUE(hubRef.waitForStatuses(1));
            EXPECT_EQ(hubRef.statuses(), std::vector<int>{c.code});
            client->disconnect();
        }
        EXPECT_EQ(recording.callsStartingWith("connectionAdd").size(),
                  recording.callsStartingWith("connectionDelete").size());
        EXPECT_TRUE(recording.callsStartingWith("localIpUp").empty());
    }
}

TEST_F(ClientFixture, ConnectsAtEveryVersionWithTheLoginsSecretAndSlotZero)
{
    for (std::uint8_t version = 1; version <= 4; ++version) {
        SCOPED_TRACE(int(version));
        hub.clear();
        engine.clearCalls();
        auto& capture = hub;
        auto& recording = engine;
        Frame query;
        {
            ScriptedServer server([&](ServerPeer& p) {
                answerVersion(p, version);
                answerLogin(p);
                query = answerIpConfig(p, version);
                p.send(VPNMESSAGE_SECRET_RECEIVED, {0});
                // Still connected: a keepalive answer is taken without a reply.
                p.send(VPNMESSAGE_R_KEEPALIVE, {0});
                p.send(VPNMESSAGE_ROUTES, {0x04, 0}); // safe LAN on: the hub hears it once
                p.send(VPNMESSAGE_ROUTES, {0x04, 0});
                p.send(VPNMESSAGE_ROUTES, {0x00, 0}); // and off again
            });
            ASSERT_EQ(client->connectToServer(server.address(), kUser, kPassword, 7, nullptr), 0);
            ASSERT_TRUE(capture.waitForStatuses(3));
            server.join();
        }
        client->disconnect(); // the second 142 comes before the clean-up: wait for the thread
        EXPECT_EQ(capture.statuses(), (std::vector<int>{10, 142, 142})); // peer close: reported twice
        EXPECT_EQ(capture.safeLanChanges(), (std::vector<bool>{true, false}));
        // The query: version 1 for protocols 1-2 (4-byte head), 2 for 3-4 (141-byte head).
        const std::size_t head = version >= 3 ? 141 : 4;
        ASSERT_EQ(query.payload.size(), head + 19);
        // The first key of the client's life uses slot 0; the toggle keeps alternating after.
        const int slot = (version - 1) % 2;
        EXPECT_EQ(query.payload[3], slot);
        if (version >= 3) {
            EXPECT_EQ(toHex(query.payload.data() + 9, 4), "00000003");
        }
        const auto adds = recording.callsStartingWith("connectionAdd");
        ASSERT_EQ(adds.size(), 1u);
        // 127.0.0.1 from the server becomes the VPN network's first address; the UDP peer port
        // is the TCP port.
        EXPECT_NE(adds[0].find("10.1.2.7/255.255.255.0"), std::string::npos) << adds[0];
        EXPECT_NE(adds[0].find("dns=10.1.2.1,9.9.9.9"), std::string::npos) << adds[0];
        EXPECT_NE(adds[0].find("proto=" + std::to_string(version)), std::string::npos) << adds[0];
        EXPECT_NE(adds[0].find(version >= 3 ? "suffix=corp.test" : "suffix="), std::string::npos);
        EXPECT_EQ(recording.callsStartingWith("cipherAdd"),
                  std::vector<std::string>{"cipherAdd slot=" + std::to_string(slot) + " type=1 primary"});
        // The key the engine got is the one the server got.
        ASSERT_EQ(recording.cipherBlocks.size(), 1u);
        EXPECT_EQ(recording.cipherBlocks[0],
                  std::vector<std::uint8_t>(query.payload.begin() + head, query.payload.end()));
        // The implicit route to the VPN network, local and permanent.
        EXPECT_EQ(recording.callsStartingWith("routeAdd"),
                  std::vector<std::string>{"routeAdd 10.1.2.0/255.255.255.0 mirror=0 gw=10.1.2.1"});
        EXPECT_EQ(recording.callsStartingWith("connectionDelete").size(), 1u);
        EXPECT_EQ(recording.callsStartingWith("arpDelete"), std::vector<std::string>{"arpDelete 10.1.2.1"});
        client->disconnect();
        // Neither the secret nor the password appear in a log line.
        const std::string secretHex = toHex(standardConfig().secret, 16);
        for (const std::string& line : capture.lines()) {
            EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
            EXPECT_EQ(line.find(secretHex), std::string::npos) << line;
        }
    }
}

TEST_F(ClientFixture, OneTimePasswordFlagTakenAndAFlagPastTheListIgnored)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> reply;
        bool required;
        std::string url;
    };
    const Case cases[] = {
        {"otp flag", bytes({1, 0, 5, 'h', 't', 't', 'p', 's', 0}), true, "https"},
        {"flag running past the list", bytes({1, 0, 0x40, 'a', 'b', 0}), false, ""},
        {"other flag then otp", bytes({9, 0, 1, 7, 1, 0, 2, 'u', 'v', 0}), true, "uv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.clear();
        auto& capture = hub;
        {
            ScriptedServer server([&](ServerPeer& p) {
                answerVersion(p, 4);
                answerLogin(p, c.reply);
                answerIpConfig(p, 4);
                p.send(VPNMESSAGE_SECRET_RECEIVED, {0});
                p.send(VPNMESSAGE_R_KEEPALIVE, {0});
            });
            ASSERT_EQ(client->connectToServer(server.address(), kUser, kPassword, 7, nullptr), 0);
            ASSERT_TRUE(capture.waitForStatuses(1));
            EXPECT_EQ(capture.statuses().front(), 10);
            EXPECT_EQ(client->otpRequired(), c.required);
            EXPECT_EQ(client->otpUrl(), c.url);
        }
        client->disconnect();
    }
}

TEST_F(ClientFixture, ConnectedLoopHandlesRoutesUnknownMessagesAndEndsOnBadRoutes)
{
    ScriptedServer server([&](ServerPeer& p) {
        upTo(p, 4);
        p.send(50, std::vector<std::uint8_t>(63996, 0x33)); // largest frame, unknown type: ignored
        p.send(VPNMESSAGE_ROUTES, {0x09, 0});               // default route flag, no entries
        p.send(VPNMESSAGE_ROUTES, {0x03, 1, 10, 0, 0, 0, 255, 0, 0, 0});
        p.send(VPNMESSAGE_ROUTES, {0x03, 2, 10, 0, 0, 0}); // count 2, half an entry: ends it
        p.drainUntilClosed();
    });
    start(server);
    ASSERT_TRUE(hub.waitForStatuses(2));
    server.join();
    client->disconnect();
    EXPECT_EQ(hub.statuses(), (std::vector<int>{10, 142}));
    EXPECT_EQ(engine.callsStartingWith("routeAdd"),
              (std::vector<std::string>{"routeAdd 10.1.2.0/255.255.255.0 mirror=0 gw=10.1.2.1",
                                        "routeAdd 0.0.0.0/128.0.0.0 mirror=1 gw=10.1.2.1",
                                        "routeAdd 128.0.0.0/128.0.0.0 mirror=1 gw=10.1.2.1",
                                        "routeAdd 10.0.0.0/255.0.0.0 mirror=1 gw=10.1.2.1"}));
    // The full list 0x03 replaced the halves.
    EXPECT_EQ(engine.callsStartingWith("routeDelete"),
              (std::vector<std::string>{"routeDelete 0.0.0.0/128.0.0.0", "routeDelete 128.0.0.0/128.0.0.0"}));
    EXPECT_TRUE(hub.contains("received ROUTES message with invalid structure"));
    expectClosedAndClean();
}

TEST_F(ClientFixture, SilentServerEndsTheConnectionWhenTheClockPassesTheDeadline)
{
    ScriptedServer server([&](ServerPeer& p) {
        upTo(p, 2);
        p.drainUntilClosed();
    });
    start(server);
    ASSERT_TRUE(hub.waitForStatuses(1));
    EXPECT_TRUE(advanceUntil(121, [&] { return hub.statuses().size() >= 2; }));
    server.join();
    EXPECT_EQ(hub.statuses(), (std::vector<int>{10, 142}));
    EXPECT_TRUE(hub.contains("connection timeout, terminating connection"));
    expectClosedAndClean();
}

TEST_F(ClientFixture, DeadTunnelEndsTheConnectionEvenWhileAKeyChangeIsUnacknowledged)
{
    std::atomic<int> keyChanges{0};
    std::vector<Frame> changes;
    ScriptedServer server([&](ServerPeer& p) {
        upTo(p, 4);
        Frame frame;
        while (p.receive(frame)) {
            if (frame.type == VPNMESSAGE_Q_KEYCHANGE) {
                changes.push_back(frame);
                ++keyChanges; // never acknowledged
            }
        }
    });
    start(server);
    ASSERT_TRUE(hub.waitForStatuses(1));
    // Packet ids past the limit: the engine check asks for a new key at once.
    engine.lastSentId = 0x2000001;
    // The server stays silent: each step waits for the client's engine check (every 30 s), so
    // both events come well before the 120 s connection deadline.
    const auto engineChecks = [&] { return engine.callsStartingWith("getStatus").size(); };
    ASSERT_TRUE(advanceUntil(31, [&] { return keyChanges > 0; }, engineChecks));
    // The tunnel dies while the change waits for its acknowledgement: the check still sees it.
    engine.tunnelDead = true;
    EXPECT_TRUE(advanceUntil(31, [&] { return hub.statuses().size() >= 2; }, engineChecks));
    server.join();
    client->disconnect();
    EXPECT_EQ(hub.statuses(), (std::vector<int>{10, 142}));
    EXPECT_TRUE(hub.contains("UDP packets not coming from the other side"));
    ASSERT_FALSE(changes.empty());
    // Every retry is the same message: same slot, same key; the engine got one secondary key.
    for (const Frame& change : changes) {
        EXPECT_EQ(change.payload.size(), 21u);
        EXPECT_EQ(change.payload, changes.front().payload);
    }
    EXPECT_EQ(changes.front().payload[1], 1); // the other slot
    EXPECT_EQ(
        engine.callsStartingWith("cipherAdd"),
        (std::vector<std::string>{"cipherAdd slot=0 type=1 primary", "cipherAdd slot=1 type=1 secondary"}));
    EXPECT_TRUE(engine.callsStartingWith("cipherSetAsPrimary").empty());
    expectClosedAndClean();
}

TEST_F(ClientFixture, StopDuringAWaitEndsItWithAborted)
{
    ScriptedServer server([&](ServerPeer& p) {
        p.expect(VPNMESSAGE_VERSION);
        client->disconnect(); // the client waits for the version now
        p.drainUntilClosed();
    });
    start(server);
    ASSERT_TRUE(hub.waitForStatuses(1));
    server.join();
    EXPECT_EQ(hub.statuses(), std::vector<int>{140});
    EXPECT_FALSE(client->running());
}

TEST_F(ClientFixture, SecondConnectWhileRunningIsRefused)
{
    ScriptedServer server([&](ServerPeer& p) {
        p.expect(VPNMESSAGE_VERSION);
        EXPECT_EQ(client->connectToServer("127.0.0.1:1", kUser, kPassword, 8, nullptr), 180);
        p.send(VPNMESSAGE_VERSION, {0});
        p.drainUntilClosed();
    });
    start(server);
    ASSERT_TRUE(hub.waitForStatuses(1));
    EXPECT_EQ(hub.statuses(), std::vector<int>{137});
}

TEST_F(ClientFixture, CertificateDecisionsDenyPendingThenDenyAndPendingThenAccept)
{
    {
        hub.certificateAnswer = 0;
        ScriptedServer server([](ServerPeer& p) { p.drainUntilClosed(); });
        start(server);
        ASSERT_TRUE(hub.waitForStatuses(1));
        EXPECT_EQ(hub.statuses().back(), 199);
        EXPECT_EQ(hub.lastChainLength, 1u);
        client->disconnect();
    }
    {
        // Pending, kept alive across a keepalive period, then accepted.
        hub.certificateAnswer = 2;
        const int asked = hub.certificateAsks;
        Milestone keptAlive;
        ScriptedServer server([&](ServerPeer& p) {
            p.expect(VPNMESSAGE_Q_KEEPALIVE);
            p.send(VPNMESSAGE_R_KEEPALIVE, {0});
            keptAlive.reach();
            client->checkServerCertificateResult(1);
            answerVersion(p, 0);
            p.drainUntilClosed();
        });
        start(server);
        ASSERT_TRUE(hub.waitForCertificateAsks(asked + 1));
        // One keepalive period, once the client pauses in its wait for the decision: a second
        // step of the clock would end the wait for the keepalive's answer.
        ASSERT_TRUE(zt::test::awaitThreadInPoll(zt::test::threadNamed("vpn::Client")));
        advanceClockSeconds(61);
        EXPECT_TRUE(keptAlive.await()) << "no keepalive during the decision";
        ASSERT_TRUE(hub.waitForStatuses(2));
        EXPECT_EQ(hub.statuses().back(), 137);
        client->disconnect();
    }
    {
        hub.certificateAnswer = 2;
        const int asked = hub.certificateAsks;
        ScriptedServer server([&](ServerPeer& p) {
            EXPECT_TRUE(hub.waitForCertificateAsks(asked + 1)); // decide once the user was asked
            client->checkServerCertificateResult(0);
            p.drainUntilClosed();
        });
        start(server);
        ASSERT_TRUE(hub.waitForStatuses(3));
        EXPECT_EQ(hub.statuses().back(), 199);
        client->disconnect();
    }
}

TEST_F(ClientFixture, ServerListTriesEachItemUntilOneReachesTls)
{
    ScriptedServer server([](ServerPeer& p) { answerVersion(p, 0); });
    const zt::test::ClosedLoopbackPort closed;
    const int closedPort = closed.port();
    const std::string list =
        " 127.0.0.1:" + std::to_string(closedPort) + " ,; ;" + server.address() + ";127.0.0.1:1";
    ASSERT_EQ(client->connectToServer(list, kUser, kPassword, 7, nullptr), 0);
    ASSERT_TRUE(hub.waitForStatuses(1));
    EXPECT_EQ(hub.statuses(), std::vector<int>{137});
    std::string host;
    std::uint16_t port = 0;
    client->getServerPort(host, port);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(ntohs(port), server.port());

    // From the connect on, the server shown is the new attempt's, never the last one's.
    client->disconnect();
    ASSERT_EQ(client->connectToServer(" ;, ", kUser, kPassword, 7, nullptr), 0);
    client->getServerPort(host, port);
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, 0);
    ASSERT_TRUE(hub.waitForStatuses(2));
    EXPECT_EQ(hub.statuses().back(), 191);
    client->disconnect();
    ASSERT_EQ(
        client->connectToServer("127.0.0.1:" + std::to_string(closedPort), kUser, kPassword, 7, nullptr), 0);
    client->getServerPort(host, port);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(ntohs(port), closedPort);
    ASSERT_TRUE(hub.waitForStatuses(3));
    EXPECT_EQ(hub.statuses().back(), 166);
    client->disconnect();
}

// Names that only the silent name server is asked for; fully qualified, so no search domain
// adds queries.
const std::string kSilentList = "h1.silent.zt.test.:4500, h2.silent.zt.test.; h3.silent.zt.test.:4501";

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += name + " ";
    return text;
}

// A stop while the first server name waits for a name server that never answers ends the
// attempt at once (the stop's signal wakes the resolution) and no later item is tried. The
// client's waits, the resolution's included, run in periods of five times the bound here, and
// the resolver asks the name server again as long after its first query; the stop comes once
// the client's thread waits in poll, so a wait that missed the stop's signal would cost seconds
// against the bound (1 s in a plain build). The time runs from the stop to the attempt's status.
TEST_F(ClientFixture, StopDuringANameResolutionEndsTheWalkAtThatItem)
{
    ZT_REQUIRE_ROOT();
    if (!zt::test::haveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq missing";
    zt::test::NameServers servers;
    const auto bound = zt::test::scaled(std::chrono::milliseconds(1000));
    const auto period = 5 * bound;
    client->setWaitPeriodForTest(period);
    servers.withSilent(
        [&] {
            ASSERT_EQ(client->connectToServer(kSilentList, kUser, kPassword, 7, nullptr), 0);
            std::vector<std::string> asked = servers.takeQueryNames(10000);
            ASSERT_FALSE(asked.empty()) << "no query for the first name";
            const auto took = disconnectInTheWait();
            EXPECT_LT(took, bound) << took.count() << " ms from the stop to the status";
            ASSERT_TRUE(hub.waitForStatuses(1));
            EXPECT_EQ(hub.statuses(), std::vector<int>{140});
            // The thread is joined: every query it sent is there.
            const std::vector<std::string> later = servers.takeQueryNames(0);
            asked.insert(asked.end(), later.begin(), later.end());
            for (const std::string& name : asked)
                EXPECT_EQ(name, "h1.silent.zt.test") << joined(asked);
            EXPECT_FALSE(hub.contains("unable to resolve server name"));
        },
        "retrans:" + std::to_string(period.count()) + " retry:2");
}

// Servers that hold one step of the connection with a byte now and then (or a flood of bytes):
// the TLS handshake, the version's frame, or the connected main loop. Each byte wakes the
// client's wait, and none of them ends the step.
struct HostileServer {
    const char* name;
    test::TricklingServer::Kind kind;
    std::chrono::milliseconds interval; // between bytes; 0: as fast as they go
    bool connected;                     // the trickle starts once the connection is up
    // Then the server falls silent: a step's end must not move with its last byte.
    std::chrono::milliseconds trickleFor = test::TricklingServer::kLongest;
};

// interval: between bytes, below the client's wait period, so that a wait which each byte
// renewed, or which looked at the stop only after an empty period, would never end.
// quietAfter: when the one server that falls silent does.
std::vector<HostileServer> hostileServers(std::chrono::milliseconds interval, std::chrono::milliseconds quietAfter)
{
    using Kind = test::TricklingServer::Kind;
    using std::chrono::milliseconds;
    return {
        {"a TLS record trickled byte by byte", Kind::TlsRecord, interval, false},
        {"bytes that never start a frame", Kind::NoFrame, interval, false},
        {"bytes that never start a frame, as fast as they go", Kind::NoFrame, milliseconds(0), false},
        {"a frame's header, then its bytes trickled", Kind::FrameHeader, interval, false},
        {"a frame's header, its bytes trickled for a while, then silence", Kind::FrameHeader, interval, false,
         quietAfter},
        {"a silent server", Kind::Silent, interval, false},
        {"connected, then bytes that never start a frame", Kind::NoFrame, interval, true},
        {"connected, then a frame's header and its bytes trickled", Kind::FrameHeader, interval, true},
    };
}

test::TricklingServer hostileServer(const HostileServer& server)
{
    if (!server.connected) return test::TricklingServer(server.kind, server.interval, nullptr, server.trickleFor);
    return test::TricklingServer(server.kind, server.interval, [](ServerPeer& p) { upTo(p, 4); }, server.trickleFor);
}

// A stop while the client waits for the next byte ends the attempt at once: 140, or 142 from the
// connected loop. The waits run in periods of five times the bound (1 s in a plain build) here
// and the server sends a byte every two (the one that falls silent: two bytes); the stop comes
// just after a byte, once the client's thread waits in poll again. A wait that missed the stop
// would last until the next byte, over a bound on, or to the end of its period; one that sees it
// ends the attempt well within the bound also on a loaded machine. The time runs from the stop
// to the attempt's status (the thread's end and join come after). A flood never lets the thread
// wait: the stop comes while it reads.
TEST_F(ClientFixture, AStopEndsTheWaitOfEveryHostileServerAtOnce)
{
    using std::chrono::milliseconds;
    const milliseconds bound = zt::test::scaled(milliseconds(1000));
    const milliseconds interval = 2 * bound;
    client->setWaitPeriodForTest(5 * bound);
    for (const HostileServer& c : hostileServers(interval, interval + milliseconds(500))) {
        SCOPED_TRACE(c.name);
        hub.clear();
        engine.clearCalls();
        {
            test::TricklingServer server = hostileServer(c);
            start(server.address());
            if (c.connected) {
                ASSERT_TRUE(hub.waitForStatuses(1));
            }
            ASSERT_TRUE(server.awaitNextWrite()) << "the server never sent";
            if (c.interval.count() != 0) {
                ASSERT_TRUE(zt::test::awaitThreadInPoll(zt::test::threadNamed("vpn::Client")))
                    << "the client's thread never waited in poll";
            }
            const auto took = timedDisconnect();
            EXPECT_LT(took, bound) << took.count() << " ms from the stop to the status";
        }
        EXPECT_EQ(hub.statuses(), c.connected ? (std::vector<int>{10, 142}) : std::vector<int>{140});
        EXPECT_EQ(engine.callsStartingWith("connectionAdd").size(),
                  engine.callsStartingWith("connectionDelete").size());
    }
}

// A stop while the certificate waits for the user's decision ends the wait at once, not at the
// end of its pass: the passes last five times the bound here and the stop comes as the first has
// begun, so a pass that missed the stop would cost seconds against the bound (1 s in a plain
// build). The time runs from the stop to the attempt's status.
TEST_F(ClientFixture, StopDuringAPendingCertificateDecisionEndsTheWaitAtOnce)
{
    const auto bound = zt::test::scaled(std::chrono::milliseconds(1000));
    hub.certificateAnswer = 2;
    client->setCertificatePassForTest(5 * bound);
    ScriptedServer server([](ServerPeer& p) { p.drainUntilClosed(); });
    start(server);
    ASSERT_TRUE(hub.waitForCertificateAsks(1));
    const auto took = disconnectInTheWait();
    EXPECT_LT(took, bound) << took.count() << " ms from the stop to the status";
    ASSERT_TRUE(hub.waitForStatuses(1));
    EXPECT_EQ(hub.statuses(), std::vector<int>{140});
}

// Without a stop, a step ends within the wait time as a whole however the server trickles: the
// handshake and a frame's receive with 145 once the wait count's periods have passed (a small
// count here: 2 s), the connected loop at its 120 s deadline (the test moves the clock on) with
// 142. The step's time runs from the server's opening (the ClientHello or the VERSION read),
// so the TCP connect, the handshake and the certificate check before it do not count, to the
// status; it has 1.5 s of room (stretched by the slowdown factor). The server that falls silent
// sends its last byte as the room runs out: a wait time counted from that byte would end a
// whole wait time past the bound. The attempt's lower bound is the wait time itself, unstretched.
TEST_F(ClientFixture, HostileServersEndWithinTheWaitTime)
{
    using std::chrono::milliseconds;
    constexpr int kWaitCount = 4;
    const milliseconds waitTime(kWaitCount * CommunicationObject::kWaitPeriodMs);
    const milliseconds room = zt::test::scaled(milliseconds(1500));
    client->setWaitCountForTest(kWaitCount);
    for (const HostileServer& c : hostileServers(milliseconds(400), waitTime + room)) {
        SCOPED_TRACE(c.name);
        hub.clear();
        engine.clearCalls();
        {
            test::TricklingServer server = hostileServer(c);
            const auto started = std::chrono::steady_clock::now();
            start(server.address());
            if (c.connected) {
                ASSERT_TRUE(hub.waitForStatuses(1));
                ASSERT_TRUE(server.awaitNextWrite()) << "the server never sent";
                EXPECT_TRUE(advanceUntil(121, [&] { return hub.statuses().size() >= 2; }));
                EXPECT_TRUE(hub.contains("connection timeout, terminating connection"));
            } else {
                ASSERT_TRUE(hub.waitForStatuses(1));
                const auto opened = server.openedAt();
                ASSERT_TRUE(opened) << "the server's opening never ended";
                const auto ended = hub.statusTimes().front();
                // The step begins after the connect: the whole attempt lasts at least its wait time.
                const auto took = std::chrono::duration_cast<milliseconds>(ended - started);
                EXPECT_GE(took, waitTime) << took.count() << " ms from the connect";
                const auto stepTook = std::chrono::duration_cast<milliseconds>(ended - *opened);
                EXPECT_LT(stepTook, waitTime + room) << stepTook.count() << " ms from the server's opening";
            }
            client->disconnect();
        }
        EXPECT_EQ(hub.statuses(), c.connected ? (std::vector<int>{10, 142}) : std::vector<int>{145});
        EXPECT_EQ(engine.callsStartingWith("connectionAdd").size(),
                  engine.callsStartingWith("connectionDelete").size());
    }
}

// Without a stop, a name that is never answered fails with 191 when the resolver's limits from
// resolv.conf end it, or the client's own bound when that comes first; the walk goes on to the
// next item and the last one's failure is reported.
TEST_F(ClientFixture, NameNeverAnsweredFailsWithResolveFailedWithinTheBound)
{
    using std::chrono::milliseconds;
    ZT_REQUIRE_ROOT();
    if (!zt::test::haveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq missing";
    struct Case {
        const char* what;
        std::string options;
        milliseconds limit;
        milliseconds perName; // the expected wait for one name
    };
    const Case cases[] = {
        // c-ares of Debian 12 takes its limits from these (1 s, one try), not "timeout:"/"attempts:".
        {"resolv.conf's limit", "retrans:1000 retry:1", milliseconds(Client::kResolveLimit), milliseconds(1000)},
        {"the client's bound", zt::test::NameServers::kSlowOptions, milliseconds(1000), milliseconds(1000)},
    };
    zt::test::NameServers servers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hub.clear();
        servers.takeQueryNames(0);
        client->setResolveLimitForTest(c.limit);
        servers.withSilent(
            [&] {
                const auto started = std::chrono::steady_clock::now();
                ASSERT_EQ(client->connectToServer("h1.silent.zt.test., h2.silent.zt.test.", kUser, kPassword, 7,
                                                  nullptr),
                          0);
                ASSERT_TRUE(hub.waitForStatuses(1, std::chrono::seconds(60)));
                const auto took = since(started);
                EXPECT_EQ(hub.statuses(), std::vector<int>{191});
                // Two names; a resolver without these limits would wait 10 s and more for each.
                EXPECT_GE(took, 2 * c.perName - milliseconds(100)) << took.count() << " ms";
                const auto room = zt::test::scaled(milliseconds(4000));
                EXPECT_LT(took, 2 * c.perName + room) << took.count() << " ms";
                client->disconnect();
            },
            c.options);
        std::size_t failures = 0;
        for (const std::string& line : hub.lines())
            failures += line == "VPNClient[0007] - unable to resolve server name";
        EXPECT_EQ(failures, 2u);
        const std::vector<std::string> asked = servers.takeQueryNames(0);
        EXPECT_NE(std::find(asked.begin(), asked.end(), "h2.silent.zt.test"), asked.end()) << joined(asked);
    }
}

TEST_F(ClientFixture, KeyChangeIsAcknowledgedAndAZeroPeriodDoesNotRekeyEveryPass)
{
    IpConfig config = standardConfig();
    config.period = 0; // the next exchange still lies at least 10 s ahead
    std::atomic<int> keyChanges{0};
    Milestone keyChanged;
    std::vector<Frame> received;
    ScriptedServer server([&](ServerPeer& p) {
        upTo(p, 4, config);
        Frame frame;
        while (p.receive(frame)) {
            received.push_back(frame);
            if (frame.type == VPNMESSAGE_Q_KEYCHANGE && ++keyChanges == 1) {
                keyChanged.reach();
                p.send(VPNMESSAGE_R_KEYCHANGE, {0});
                p.send(VPNMESSAGE_R_KEEPALIVE, {0}); // each frame is followed by an exchange check
                p.send(VPNMESSAGE_R_KEEPALIVE, {0});
                p.send(VPNMESSAGE_ROUTES, {0x04, 0}); // marker: the hub hears the safe-LAN change
            }
        }
    });
    start(server);
    ASSERT_TRUE(hub.waitForStatuses(1));
    // One step past the exchange, once the connected loop waits: a second step could bring a
    // second exchange.
    ASSERT_TRUE(zt::test::awaitThreadInPoll(zt::test::threadNamed("vpn::Client")));
    advanceClockSeconds(11);
    ASSERT_TRUE(keyChanged.await()) << "no key change";
    ASSERT_TRUE(hub.waitForSafeLanChanges(1));
    ASSERT_EQ(hub.safeLanChanges(), std::vector<bool>{true});
    EXPECT_EQ(client->exchangeState(), Client::kExchangeIdle);
    client->disconnect();
    server.join();
    EXPECT_EQ(keyChanges, 1);
    EXPECT_EQ(
        engine.callsStartingWith("cipherAdd"),
        (std::vector<std::string>{"cipherAdd slot=0 type=1 primary", "cipherAdd slot=1 type=1 secondary"}));
    EXPECT_EQ(engine.callsStartingWith("cipherSetAsPrimary"),
              std::vector<std::string>{"cipherSetAsPrimary slot=1"});
    // The announced key is the one the engine holds in slot 1.
    ASSERT_EQ(engine.cipherBlocks.size(), 2u);
    for (const Frame& f : received) {
        if (f.type == VPNMESSAGE_Q_KEYCHANGE) {
            EXPECT_EQ(std::vector<std::uint8_t>(f.payload.begin() + 2, f.payload.end()),
                      engine.cipherBlocks[1]);
        }
    }
}

TEST_F(ClientFixture, DefaultRouteHalvesAddTheHostRouteToTheServerFirst)
{
    // The server lies behind a default route through 10.0.0.254.
    engine.haveBestRoute = true;
    engine.bestGateway = ipv4("10.0.0.254");
    engine.bestMask = 0;
    engine.bestIndex = 3;
    ScriptedServer server([&](ServerPeer& p) {
        upTo(p, 4);
        p.send(VPNMESSAGE_ROUTES, {0x0B, 0}); // full list with the default route flag
        p.send(VPNMESSAGE_ROUTES, {0x04, 0}); // marker
        p.drainUntilClosed();
    });
    start(server);
    ASSERT_TRUE(hub.waitForStatuses(1));
    ASSERT_TRUE(hub.waitForSafeLanChanges(1));
    client->disconnect();
    server.join();
    const auto calls = engine.calls();
    const auto at = [&](const std::string& line) {
        return std::find(calls.begin(), calls.end(), line) - calls.begin();
    };
    const auto hostRoute = at("sysRouteAdd 127.0.0.1/255.255.255.255 gw=10.0.0.254");
    ASSERT_LT(hostRoute, static_cast<long>(calls.size()));
    EXPECT_LT(hostRoute, at("routeAdd 0.0.0.0/128.0.0.0 mirror=1 gw=10.1.2.1"));
    EXPECT_LT(at("routeAdd 0.0.0.0/128.0.0.0 mirror=1 gw=10.1.2.1"), static_cast<long>(calls.size()));
    EXPECT_LT(at("routeAdd 128.0.0.0/128.0.0.0 mirror=1 gw=10.1.2.1"), static_cast<long>(calls.size()));
    // Added once, removed on close.
    EXPECT_EQ(engine.callsStartingWith("sysRouteAdd").size(), 1u);
    EXPECT_EQ(engine.callsStartingWith("sysRouteDelete"),
              std::vector<std::string>{"sysRouteDelete 127.0.0.1/255.255.255.255 gw=10.0.0.254"});
}

TEST_F(ClientFixture, UnacknowledgedKeyChangeIsResentUnchangedAndLeavesTheEngineAlone)
{
    IpConfig config = standardConfig();
    config.period = 20; // an exchange every 10 s
    std::mutex mutex;
    std::vector<Frame> changes;
    ScriptedServer server([&](ServerPeer& p) {
        upTo(p, 4, config);
        Frame frame;
        while (p.receive(frame)) {
            if (frame.type == VPNMESSAGE_Q_KEYCHANGE) {
                std::lock_guard<std::mutex> guard(mutex);
                changes.push_back(frame); // never acknowledged
            }
        }
    });
    const auto count = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return changes.size();
    };
    start(server);
    ASSERT_TRUE(hub.waitForStatuses(1));
    // Each step waits for its resend, so the connection deadline is not passed first.
    ASSERT_TRUE(advanceUntil(11, [&] { return count() >= 3; }, count));
    EXPECT_EQ(client->exchangeState(), Client::kExchangePending);
    client->disconnect();
    server.join();
    for (const Frame& change : changes)
        EXPECT_EQ(change.payload, changes.front().payload); // same slot, same key
    EXPECT_EQ(changes.front().payload[1], 1);
    EXPECT_EQ(
        engine.callsStartingWith("cipherAdd"),
        (std::vector<std::string>{"cipherAdd slot=0 type=1 primary", "cipherAdd slot=1 type=1 secondary"}));
    EXPECT_TRUE(engine.callsStartingWith("cipherSetAsPrimary").empty());
}
