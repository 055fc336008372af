// The update port flooded while programs register and updates go out: the client library against
// our own server, in process, in a network namespace of the test's own.
#include "tinydb/client_server_fixture.h"
#include "tinydb/tinydb_client.h"
#include "tinydb/tinydb_server.h"
#include "tinydb/tinydb_server_core.h"
#include "utils/sys/shared_port_test_support.h"
#include "utils/sys/unique_fd.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace zanto::tinydb;

namespace {

using namespace zt::test::client_server;

// The server reads its update socket as datagrams arrive, on sockets the test keeps, with the
// receive buffer the kernel gives such a socket (the service sets none either). A flood comes
// from thousands of sockets on 0.0.0.0, as a user's registrations do, for a few seconds, while a
// program registers from fresh sockets, each sent again once a second (as the client library
// repeats a registration) until it is taken, and updates go out without pause. The flood keeps
// the socket's queue full much of the time, so the kernel drops some of the program's
// registrations, and each repeat is a new chance: every registration must be taken within a
// number of repeats that only a lost registration reaches, and then hear updates; no send may
// wait longer than a bound that a loaded machine meets. Each test runs in a network namespace of
// its own: the thousands of ports it holds are no other test's concern.
class UpdatePortFloodTest : public RegistrationTest {
protected:
    static constexpr auto kFlood = std::chrono::seconds(6);
    // The client library's repeat of a registration (the RPC client's, after each keepalive).
    static constexpr auto kRepeat = std::chrono::seconds(1);
    // On two busy cores the kernel dropped 13-41 % of the flood's datagrams; of 1,228
    // registrations 1,032 were taken at their first sending, none after its fourth. Without the
    // refusals' memory, some needed 8 and 15.
    static constexpr int kMostSendings = 20;
    // One new registration of the program's in this time at most: a few a second, within its
    // slot's share of look-ups.
    static constexpr auto kProgramsPace = std::chrono::milliseconds(250);
    // Unloaded, sends took at most 15 ms; on two busy cores, up to 280 ms beside other tests and
    // up to 221 ms alone (ThreadSanitizer). Scaled for the tree.
    static constexpr auto kSendBound = std::chrono::milliseconds(1000);

    void bindSockets() override
    {
        RegistrationTest::bindSockets();
        setReadRegistrationsOnArrival(true);
    }

    // The test's thread enters the namespace before the server starts: the server's threads and
    // sockets, the program's and the flood's are made there.
    void SetUp() override
    {
        if (!zt::test::isRoot()) GTEST_SKIP() << "a network namespace of its own needs root";
        namespace_.emplace();
        inside_.emplace(*namespace_);
        if (HasFailure()) return;
        RegistrationTest::SetUp();
    }

    void TearDown() override
    {
        floodSockets_.clear();
        if (raisedFrom_) ::setrlimit(RLIMIT_NOFILE, &*raisedFrom_);
        RegistrationTest::TearDown();
        // Out of it before it goes: its deletion kills every process inside.
        inside_.reset();
    }

    // `count` sockets of `owner` on 0.0.0.0, each on a port of its own.
    void openFloodSockets(int count, uid_t owner)
    {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlim_t needed = static_cast<rlim_t>(count) + 1024;
        if (limit.rlim_cur < needed) {
            ASSERT_GE(limit.rlim_max, needed) << "the flood needs " << needed << " descriptors";
            raisedFrom_ = limit;
            limit.rlim_cur = needed;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
        }
        for (int i = 0; i < count; ++i) {
            floodSockets_.emplace_back(zanto::utils::test::socketOwnedBy(owner, SOCK_DGRAM));
            sockaddr_in any{};
            any.sin_family = AF_INET;
            ASSERT_EQ(::bind(floodSockets_.back().get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0)
                << std::strerror(errno);
        }
    }

    struct Outcome {
        long flooded = 0;
        uint32_t dropped = 0;
        int receiveBuffer = 0;
        // Per registration taken, the sending that was taken, and how long after the first.
        std::vector<int> takenAt;
        std::vector<std::chrono::steady_clock::duration> takenAfter;
        std::vector<Registration> missed;
        std::vector<Registration> unheard;
        long sends = 0;
        std::chrono::steady_clock::duration longestSend{};
        std::chrono::steady_clock::duration lasted{};
        uint64_t lookUps = 0;

        std::string said() const
        {
            const auto ms = [](std::chrono::steady_clock::duration duration) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
            };
            const auto slowest = takenAfter.empty() ? std::chrono::steady_clock::duration{}
                                                    : *std::max_element(takenAfter.begin(), takenAfter.end());
            std::string at;
            for (const int sending : takenAt) {
                if (!at.empty()) at += ',';
                at += std::to_string(sending);
            }
            return std::to_string(flooded) + " datagrams flooded in " + std::to_string(ms(lasted)) + " ms, " +
                   std::to_string(dropped) + " dropped by the server's socket (" + std::to_string(receiveBuffer) +
                   " bytes of receive buffer); " + std::to_string(takenAt.size()) +
                   " registrations taken, at sendings " + at + ", the slowest after " + std::to_string(ms(slowest)) +
                   " ms, " + std::to_string(missed.size()) + " not in " + std::to_string(kMostSendings) +
                   " sendings, " + std::to_string(unheard.size()) + " taken without an update; " +
                   std::to_string(sends) + " sends, the longest " + std::to_string(ms(longestSend)) + " ms; " +
                   std::to_string(lookUps) + " look-ups";
        }
    };

    // The datagrams the server's update socket dropped so far (its queue full).
    uint32_t droppedByTheServer()
    {
        uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof info;
        EXPECT_EQ(::getsockopt(updates_.get(), SOL_SOCKET, SO_MEMINFO, info, &length), 0) << std::strerror(errno);
        return info[SK_MEMINFO_DROPS];
    }

    // Floods with registrations naming `floodedSlot` from every flood socket, while the session
    // `sessionId` registers its slot `slot` from fresh sockets of ours, each sent again at the
    // library's repeat until it is taken; once taken, an update must reach the socket.
    Outcome floodWhileRegistering(int floodedSlot, uint32_t sessionId, int slot)
    {
        Outcome outcome;
        socklen_t length = sizeof outcome.receiveBuffer;
        EXPECT_EQ(::getsockopt(updates_.get(), SOL_SOCKET, SO_RCVBUF, &outcome.receiveBuffer, &length), 0);
        const uint32_t floodedIndex = htonl(static_cast<uint32_t>(floodedSlot));
        const uint32_t index = htonl(static_cast<uint32_t>(slot));
        const uint64_t lookUpsBefore = theServer().registrationLookUps();
        const uint32_t droppedBefore = droppedByTheServer();
        const auto started = std::chrono::steady_clock::now();
        std::atomic<bool> flooding{true};
        std::atomic<long> flooded{0};
        std::vector<std::thread> flooders;
        for (int half = 0; half < 2; ++half) {
            flooders.emplace_back([&, half] {
                while (flooding.load()) {
                    for (size_t i = static_cast<size_t>(half); i < floodSockets_.size() && flooding.load(); i += 2) {
                        if (::sendto(floodSockets_[i].get(), &floodedIndex, sizeof floodedIndex, MSG_DONTWAIT,
                                     reinterpret_cast<const sockaddr*>(&serverAddress_), sizeof serverAddress_) > 0)
                            ++flooded;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            while (sending.load()) {
                const auto sendStarted = std::chrono::steady_clock::now();
                EXPECT_EQ(tinydb_send_update_pkt("x", 1, nullptr), 0);
                outcome.longestSend = std::max(outcome.longestSend, std::chrono::steady_clock::now() - sendStarted);
                ++outcome.sends;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

        const auto floodEnds = started + kFlood;
        while (std::chrono::steady_clock::now() < floodEnds) {
            zt::test::DatagramSocketOnEveryAddress fresh;
            const Registration wanted{sessionId, static_cast<uint16_t>(fresh.port())};
            // A closed socket's port may come again: only takings told from now on count.
            const size_t told = registrations.await(0).size();
            const auto registered = std::chrono::steady_clock::now();
            int sendings = 0;
            bool taken = false;
            while (!taken && sendings < kMostSendings) {
                EXPECT_EQ(::sendto(fresh.fd(), &index, sizeof index, 0,
                                   reinterpret_cast<const sockaddr*>(&serverAddress_), sizeof serverAddress_),
                          static_cast<ssize_t>(sizeof index))
                    << std::strerror(errno);
                ++sendings;
                // Other sessions' takings may be told after it: looked for among all.
                std::unique_lock lock(registrations.mutex);
                taken = registrations.ran.wait_for(lock, kRepeat, [&] {
                    return std::find(registrations.seen.begin() + static_cast<std::ptrdiff_t>(told),
                                     registrations.seen.end(), wanted) != registrations.seen.end();
                });
            }
            if (!taken) {
                outcome.missed.push_back(wanted);
                continue;
            }
            outcome.takenAt.push_back(sendings);
            outcome.takenAfter.push_back(std::chrono::steady_clock::now() - registered);
            pollfd update{fresh.fd(), POLLIN, 0};
            if (::poll(&update, 1, static_cast<int>(zt::test::scaled(kSendBound).count())) != 1)
                outcome.unheard.push_back(wanted);
            std::this_thread::sleep_until(registered + kProgramsPace);
        }
        flooding = false;
        for (std::thread& flooder : flooders)
            flooder.join();
        sending = false;
        sender.join();
        outcome.flooded = flooded.load();
        outcome.lasted = std::chrono::steady_clock::now() - started;
        outcome.lookUps = theServer().registrationLookUps() - lookUpsBefore;
        outcome.dropped = droppedByTheServer() - droppedBefore;
        return outcome;
    }

    void expectNothingWaited(const Outcome& outcome)
    {
        const std::string said = outcome.said();
        std::cerr << said << "\n";
        EXPECT_TRUE(outcome.missed.empty()) << "the first not taken: " << outcome.missed.front() << "; " << said;
        EXPECT_TRUE(outcome.unheard.empty()) << "the first without an update: " << outcome.unheard.front() << "; "
                                             << said;
        EXPECT_FALSE(outcome.takenAt.empty()) << said;
        EXPECT_LE(outcome.longestSend, zt::test::scaled(kSendBound)) << said;
        EXPECT_GT(outcome.flooded, 100000) << "the flood was too thin to tell: " << said;
    }

    std::optional<zt::test::NetNamespace> namespace_;
    std::optional<zt::test::NetNamespace::Enter> inside_;
    std::vector<zanto::utils::UniqueFd> floodSockets_;
    std::optional<rlimit> raisedFrom_;
};

// Another user floods with registrations naming the program's slot, from more ports than a
// memory of a few thousand would hold. Each flooding port is refused and then remembered, so it
// costs about one look-up for each time its refusal stands, however fast it floods.
TEST_F(UpdatePortFloodTest, NeitherSendsNorTheUsersRegistrationsWaitForAFloodsLookUps)
{
    constexpr int kFloodPorts = 6000;
    ASSERT_TRUE(readBySend("reads the login registration"));
    ASSERT_TRUE(loginRegistrationTaken());
    const auto [sessionId, slot] = onlySession();
    ASSERT_GE(slot, 0) << "no live session";
    openFloodSockets(kFloodPorts, zanto::utils::test::otherUser());
    if (HasFatalFailure()) return;

    const Outcome outcome = floodWhileRegistering(slot, sessionId, slot);
    expectNothingWaited(outcome);
    // Each port's refusals within the flood, and one more for a look-up at either end.
    const auto refusals = outcome.lasted / kRefusalMemory + 2;
    EXPECT_LE(outcome.lookUps, kFloodPorts * static_cast<uint64_t>(refusals) + outcome.takenAt.size() + 64)
        << "more than a look-up per flooding port and refusal; " << outcome.said();
}

// The session's own user moves its own slot's registration between thousands of its own sockets
// on 0.0.0.0 as fast as it can: every one of them would be proven. It spends its slot's share of
// look-ups and no more, and another program's registrations are taken as they come.
TEST_F(UpdatePortFloodTest, AUsersOwnRegistrationsCostABoundedShareAndHoldUpNoOtherProgram)
{
    constexpr int kOwnPorts = 2000;
    ASSERT_TRUE(readBySend("reads the login registration"));
    ASSERT_TRUE(loginRegistrationTaken());
    const auto [floodingSession, floodingSlot] = onlySession();
    ASSERT_GE(floodingSlot, 0) << "no live session";
    void* other = nullptr;
    ASSERT_EQ(tinydb_open(&other, "127.0.0.1", port_.c_str(), &sysError_, accept, nullptr, 5), 0) << sysError_;
    const std::unique_ptr<void, int (*)(void*)> closed(other, tinydb_close);
    uint32_t rights = 0;
    ASSERT_EQ(tinydb_authenticate(other, "root", nullptr, &rights, nullptr, nullptr, nullptr, nullptr, "test", 0), 0);
    uint32_t otherSession = 0;
    int otherSlot = -1;
    int position = 0;
    for (tinydb_client_session session{}; tinydb_enum_client(&position, &session) == 0;) {
        if (session.sessionId != floodingSession) {
            otherSession = session.sessionId;
            otherSlot = position - 1;
        }
    }
    ASSERT_GE(otherSlot, 0) << "the second login has no session";
    openFloodSockets(kOwnPorts, geteuid());
    if (HasFatalFailure()) return;

    const Outcome outcome = floodWhileRegistering(floodingSlot, otherSession, otherSlot);
    expectNothingWaited(outcome);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(outcome.lasted).count() + 1;
    EXPECT_LE(outcome.lookUps, static_cast<uint64_t>(seconds) * (ProofBudget::kMostProofs + 16) + 64)
        << "the flooding slot's look-ups are not bounded; " << outcome.said();
}

} // namespace
