// The client library against our own server, in process, on a loopback port.
#include "tinydb/client_server_fixture.h"
#include "tinydb/known_hosts.h"
#include "tinydb/tinydb_client.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_server.h"
#include "tinydb/tinydb_server_core.h"
#include "utils/sys/shared_port_test_support.h"
#include "utils/sys/unique_fd.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace zanto::tinydb;

namespace {

using namespace zt::test::client_server;

std::vector<uint8_t> cell(tinydb_query_result& result, int row, int column)
{
    int length = 0;
    tinydb_read_result(&result, row, column, nullptr, &length);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    EXPECT_EQ(tinydb_read_result(&result, row, column, bytes.data(), &length), 0);
    return bytes;
}

template <class Number> std::vector<uint8_t> hostBytes(Number value)
{
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

std::vector<uint8_t> textBytes(const char* text)
{
    return std::vector<uint8_t>(text, text + std::strlen(text) + 1);
}

TEST_F(ClientServerTest, PinsTheServersCertificateAndReadsEveryType)
{
    EXPECT_EQ(fingerprint_, tinydb_get_fingerprint());
    std::string stored;
    EXPECT_EQ(KnownHostsFile::getSetFingerprint(true, "127.0.0.1", port_.c_str(), stored), 0);
    EXPECT_EQ(stored, fingerprint_);

    tinydb_query_result result;
    ASSERT_EQ(tinydb_send_query(handle_, "select everyType()", &result), 0);
    ASSERT_EQ(result.columnCount, 8);
    ASSERT_EQ(result.rowCount, 1u);
    struct Expected {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> value;
    };
    const std::vector<Expected> expected = {
        {"Text", TINYDB_STRING, textBytes("some text")},
        {"number", TINYDB_INT, hostBytes<uint32_t>(0xA1B2C3D4)},
        {"big", TINYDB_INT64, hostBytes<uint64_t>(0x0102030405060708ULL)},
        {"address", TINYDB_IPADDR, {10, 1, 2, 3}},
        {"secret", TINYDB_PWD, textBytes("M7Q:abc")},
        {"blob", TINYDB_BINARY, {0, 1, 0xFF}},
        {"port", TINYDB_PORT, {0x01, 0xBB}},
        {"ids", TINYDB_IDLIST, {0, 0, 0, 0}},
    };
    for (int column = 0; column < 8; ++column) {
        const Expected& want = expected[static_cast<size_t>(column)];
        SCOPED_TRACE(want.name);
        tinydb_column_desc desc{};
        ASSERT_EQ(tinydb_get_column_desc(&result, column, &desc), 0);
        EXPECT_STREQ(desc.name, want.name);
        EXPECT_EQ(desc.type, want.type);
        EXPECT_EQ(cell(result, 0, column), want.value);
    }
    EXPECT_EQ(tinydb_get_column_index(&result, "TEXT"), 0);
    tinydb_column_desc text{};
    tinydb_get_column_desc(&result, 0, &text);
    EXPECT_EQ(text.flags, 1u);

    // One byte short of the text and its NUL: 402 and the size needed.
    char buffer[9];
    int length = static_cast<int>(sizeof buffer);
    EXPECT_EQ(tinydb_read_result(&result, 0, 0, buffer, &length), TINYDB_ERR_BUFFER);
    EXPECT_EQ(length, 10);
    tinydb_free_result(&result);

    EXPECT_EQ(tinydb_send_query(handle_, "select failing()", &result), TINYDB_ERR_FUNC_NOT_FOUND);
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(tinydb_send_query(handle_, "select nosuch()", &result), TINYDB_ERR_FUNC_NOT_FOUND);
}

TEST_F(ClientServerTest, SortsRowsByTextIgnoringCaseAndByNumber)
{
    tinydb_query_result result;
    ASSERT_EQ(tinydb_send_query(handle_, "select unsorted()", &result), 0);
    auto names = [&] {
        std::vector<std::string> out;
        for (int row = 0; row < static_cast<int>(result.rowCount); ++row)
            out.emplace_back(reinterpret_cast<const char*>(cell(result, row, 0).data()));
        return out;
    };
    ASSERT_EQ(tinydb_sort_result(&result, 0, 0), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "Bravo", "charlie", "delta"}));
    ASSERT_EQ(tinydb_sort_result(&result, 1, 0), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"Bravo", "alpha", "delta", "charlie"}));
    tinydb_free_result(&result);
}

TEST_F(ClientServerTest, PollsTheUpdatesSentToTheCaller)
{
    char buffer[100];
    int length = static_cast<int>(sizeof buffer);
    EXPECT_EQ(tinydb_getupdatedata(handle_, buffer, &length), 0);
    EXPECT_EQ(length, 0);

    ASSERT_TRUE(loginRegistrationTaken());
    tinydb_query_result result;
    ASSERT_EQ(tinydb_send_query(handle_, "select notifyCaller('first event')", &result), 0);
    EXPECT_EQ(nextUpdate(handle_), "first event");

    // A payload that fills the buffer exactly fits.
    const std::string full(sizeof buffer, 'f');
    ASSERT_EQ(tinydb_send_query(handle_, ("select notifyCaller('" + full + "')").c_str(), &result), 0);
    EXPECT_EQ(nextUpdate(handle_), full);

    // A datagram larger than the buffer is consumed and not copied.
    const std::string large(150, 'x');
    ASSERT_EQ(tinydb_send_query(handle_, ("select notifyCaller('" + large + "')").c_str(), &result), 0);
    length = static_cast<int>(sizeof buffer);
    EXPECT_EQ(tinydb_getupdatedata(handle_, buffer, &length), 0);
    EXPECT_EQ(length, 0);
    length = static_cast<int>(sizeof buffer);
    EXPECT_EQ(tinydb_getupdatedata(handle_, buffer, &length), 0);
    EXPECT_EQ(length, 0);
}

// The program's update socket takes only the server's datagrams: one in the update format sent to
// its port from another socket of this host never shows, and the server's next update does.
TEST_F(ClientServerTest, TheUpdateSocketTakesOnlyTheServersDatagrams)
{
    ASSERT_TRUE(loginRegistrationTaken());
    const auto [sessionId, slot] = onlySession();
    ASSERT_GE(slot, 0) << "no live session";
    const sockaddr_in program = zt::test::loopbackAddress(ntohs(theServer().slot(slot).updatePort.load()));
    const char forged[] = "\x16" "forged"; // the version byte, then a payload
    for (const in_addr_t from : {INADDR_LOOPBACK, INADDR_ANY}) {
        zanto::utils::UniqueFd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(from);
        ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        ASSERT_EQ(::sendto(other.get(), forged, sizeof forged - 1, 0, reinterpret_cast<const sockaddr*>(&program),
                           sizeof program),
                  static_cast<ssize_t>(sizeof forged - 1))
            << std::strerror(errno);
    }
    tinydb_query_result result;
    ASSERT_EQ(tinydb_send_query(handle_, "select notifyCaller('genuine')", &result), 0);
    EXPECT_EQ(nextUpdate(handle_), "genuine");
}

// The RPC client polls on one thread while another makes calls on the same handle, and results
// are sorted on several threads at once.
TEST_F(ClientServerTest, PollingAndSortingRunBesideCalls)
{
    ASSERT_TRUE(loginRegistrationTaken());
    constexpr int kEvents = 20;
    std::mutex mutex;
    std::condition_variable sentMore;
    int sent = 0;
    std::vector<std::string> received;
    std::thread poller([&] {
        for (int seen = 0; seen < kEvents; ++seen) {
            {
                std::unique_lock lock(mutex);
                sentMore.wait(lock, [&] { return sent > seen; });
            }
            received.push_back(nextUpdate(handle_));
        }
    });
    tinydb_query_result sortedByName;
    tinydb_query_result sortedByNumber;
    EXPECT_EQ(tinydb_send_query(handle_, "select unsorted()", &sortedByName), 0);
    EXPECT_EQ(tinydb_send_query(handle_, "select unsorted()", &sortedByNumber), 0);
    std::thread byName([&] { EXPECT_EQ(tinydb_sort_result(&sortedByName, 0, 0), 0); });
    std::thread byNumber([&] { EXPECT_EQ(tinydb_sort_result(&sortedByNumber, 1, 0), 0); });
    for (int i = 0; i < kEvents; ++i) {
        tinydb_query_result result;
        const std::string query = "select notifyCaller('event " + std::to_string(i) + "')";
        EXPECT_EQ(tinydb_send_query(handle_, query.c_str(), &result), 0);
        std::lock_guard lock(mutex);
        ++sent;
        sentMore.notify_one();
    }
    poller.join();
    byName.join();
    byNumber.join();
    ASSERT_EQ(received.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i)
        EXPECT_EQ(received[static_cast<size_t>(i)], "event " + std::to_string(i));
    EXPECT_STREQ(reinterpret_cast<const char*>(cell(sortedByName, 0, 0).data()), "alpha");
    EXPECT_STREQ(reinterpret_cast<const char*>(cell(sortedByNumber, 0, 0).data()), "Bravo");
    tinydb_free_result(&sortedByName);
    tinydb_free_result(&sortedByNumber);
}

// The login's registration is taken as it arrives, with nothing sent or accepted after it (only
// the server's own reading of its update socket can take it); its hook runs once.
TEST_F(ClientServerTest, ARegistrationIsTakenAsItArrives)
{
    const auto [sessionId, slot] = onlySession();
    ASSERT_GE(slot, 0) << "no live session";
    const std::vector<Registration> seen = registrations.await(1);
    ASSERT_EQ(seen.size(), 1u) << "the registration hook did not run within " << zt::test::kAwaitMs << " ms";
    EXPECT_EQ(seen[0].sessionId, sessionId);
    EXPECT_NE(seen[0].port, 0);
}

// The hook runs for each port a session takes: a repeat from its port runs nothing, a
// registration from another port runs it again. The hook runs on the server's registration
// thread, so each new port's hook is awaited before the next registration: takings that wait
// together are told once, for the newest port.
TEST_F(ClientServerTest, TheRegistrationHookRunsOncePerPortTaken)
{
    const auto [sessionId, slot] = onlySession();
    ASSERT_GE(slot, 0) << "no live session";
    const std::vector<Registration> login = registrations.await(1);
    ASSERT_EQ(login.size(), 1u) << "the login's registration never ran the hook";
    const sockaddr_in server = zt::test::loopbackAddress(params_.port);
    const uint32_t index = htonl(static_cast<uint32_t>(slot));
    zt::test::DatagramSocketOnEveryAddress second;
    zt::test::DatagramSocketOnEveryAddress third;
    // Sends a registration, then a call whose update reads what waits on the update socket. Both
    // leave from one processor, so the registration is there before the call reaches the server:
    // it is read before anything sent after the reply is.
    auto readAfter = [&](const std::function<::testing::AssertionResult()>& registration) {
        return onOneProcessor([&]() -> ::testing::AssertionResult {
            if (::testing::AssertionResult sent = registration(); !sent) return sent;
            tinydb_query_result result;
            if (const int called = tinydb_send_query(handle_, "select notifyCaller('read')", &result); called != 0)
                return ::testing::AssertionFailure() << "call: " << called;
            return ::testing::AssertionSuccess();
        });
    };
    auto from = [&](const zt::test::DatagramSocketOnEveryAddress& socket) {
        return [&]() -> ::testing::AssertionResult {
            if (::sendto(socket.fd(), &index, sizeof index, 0, reinterpret_cast<const sockaddr*>(&server),
                         sizeof server) != static_cast<ssize_t>(sizeof index))
                return ::testing::AssertionFailure() << "sendto: " << std::strerror(errno);
            return ::testing::AssertionSuccess();
        };
    };
    ASSERT_TRUE(readAfter([&]() -> ::testing::AssertionResult {
        int sysError = 0;
        if (const int repeated = tinydb_repeat_registration(handle_, &sysError); repeated != 0)
            return ::testing::AssertionFailure() << "repeat " << repeated << ": " << std::strerror(sysError);
        return ::testing::AssertionSuccess();
    })) << "the login's port again";
    ASSERT_TRUE(readAfter(from(second))) << "a second port";
    ASSERT_EQ(registrations.await(2).size(), 2u) << "the second port ran no hook";
    ASSERT_TRUE(readAfter(from(second))) << "the second port again";
    ASSERT_TRUE(readAfter(from(third))) << "a third port";
    const std::vector<Registration> seen = registrations.await(3);
    const std::vector<Registration> expected{login[0], {sessionId, static_cast<uint16_t>(second.port())},
                                             {sessionId, static_cast<uint16_t>(third.port())}};
    EXPECT_EQ(seen, expected);
}


// A registration that a send reads is proven and announced at once: the send wakes the
// registration thread, which here waits for nothing else (it does not watch the update socket,
// and nothing else is sent or accepted).
TEST_F(RegistrationTest, ARegistrationReadByASendIsTakenAndAnnouncedAtOnce)
{
    const auto waiting = queued(true);
    ASSERT_TRUE(waiting && waiting->size() == 4u) << "the login's registration never reached the server's socket";
    ASSERT_TRUE(readBySend("reads it"));
    EXPECT_TRUE(loginRegistrationTaken());
}

// A registration counts only from a UDP socket of the session's user that holds its port alone on
// every address: bound to 0.0.0.0, unconnected, without SO_REUSEADDR. On loopback the source
// address proves nothing, nor does a socket bound to one address: another user could bind its
// port on 127.0.0.2 and send "from" 127.0.0.1; with SO_REUSEADDR another user can do that beside
// a socket on 0.0.0.0 too (SO_REUSEPORT lets only the holder's own user). Each row's registration
// follows one from a fresh socket that counts, and one send reads both, so both are proven
// together and in order: the hook then names the last port taken, the row's own when the row's
// registration was wrongly taken. Each registration costs one look-up; a trial bind follows only
// when the look-up found a socket of the session's user on every address (the holder may still
// share its port), never for another user's port.
TEST_F(RegistrationTest, ARegistrationCountsOnlyFromASocketOfTheSessionsUserThatHoldsItsPortAlone)
{
    ASSERT_TRUE(queued(false)) << "the login sent no registration"; // nothing taken yet
    const auto [sessionId, slot] = onlySession();
    ASSERT_GE(slot, 0) << "no live session";
    const uint32_t index = htonl(static_cast<uint32_t>(slot));
    struct Row {
        const char* what;
        in_addr_t address;
        bool connected;
        bool otherUser;
        bool closedBeforeTheReading;
        int sharing; // 0, SO_REUSEADDR or SO_REUSEPORT, set before the bind
        bool besideOwnWildcard; // the port is also the session's user's on 0.0.0.0 (SO_REUSEPORT)
        bool trialBind;         // the row's registration costs a trial bind
        bool counts;
    };
    for (const Row& row :
         {Row{"the session's user, 0.0.0.0", INADDR_ANY, false, false, false, 0, false, true, true},
          Row{"the session's user, 127.0.0.1", INADDR_LOOPBACK, false, false, false, 0, false, false, false},
          Row{"the session's user, 127.0.0.1, connected", INADDR_LOOPBACK, true, false, false, 0, false, false,
              false},
          Row{"the session's user, 0.0.0.0, then connected", INADDR_ANY, true, false, false, 0, false, false, false},
          Row{"another user, 0.0.0.0", INADDR_ANY, false, true, false, 0, false, false, false},
          Row{"no socket by the time it is read", INADDR_ANY, false, false, true, 0, false, false, false},
          Row{"the session's user, 0.0.0.0 with SO_REUSEADDR", INADDR_ANY, false, false, false, SO_REUSEADDR, false,
              true, false},
          Row{"the session's user, 0.0.0.0 with SO_REUSEPORT", INADDR_ANY, false, false, false, SO_REUSEPORT, false,
              true, true},
          Row{"the session's user, 127.0.0.1 beside its own 0.0.0.0", INADDR_LOOPBACK, false, false, false,
              SO_REUSEPORT, true, false, false}}) {
        SCOPED_TRACE(row.what);
        zt::test::DatagramSocketOnEveryAddress proven;
        zanto::utils::UniqueFd candidate(
            row.otherUser ? zanto::utils::test::socketOwnedBy(zanto::utils::test::otherUser(), SOCK_DGRAM)
                          : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        if (row.sharing != 0) {
            ASSERT_EQ(::setsockopt(candidate.get(), SOL_SOCKET, row.sharing, &on, sizeof on), 0)
                << std::strerror(errno);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(row.address);
        zanto::utils::UniqueFd wildcard;
        if (row.besideOwnWildcard) {
            wildcard.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in any{};
            any.sin_family = AF_INET;
            socklen_t anyLength = sizeof any;
            ASSERT_EQ(::setsockopt(wildcard.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
            ASSERT_EQ(::bind(wildcard.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
            ASSERT_EQ(::getsockname(wildcard.get(), reinterpret_cast<sockaddr*>(&any), &anyLength), 0);
            address.sin_port = any.sin_port;
        }
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(candidate.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        if (row.connected) {
            ASSERT_EQ(::connect(candidate.get(), reinterpret_cast<const sockaddr*>(&serverAddress_),
                                sizeof serverAddress_),
                      0)
                << std::strerror(errno);
        }
        ASSERT_EQ(::getsockname(candidate.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        const size_t before = registrations.await(0).size();
        const uint64_t lookUpsBefore = theServer().registrationLookUps();
        const uint64_t trialBindsBefore = theServer().registrationTrialBinds();
        ASSERT_TRUE(onOneProcessor([&]() -> ::testing::AssertionResult {
            for (const int fd : {proven.fd(), candidate.get()}) {
                if (::sendto(fd, &index, sizeof index, 0, reinterpret_cast<const sockaddr*>(&serverAddress_),
                             sizeof serverAddress_) != static_cast<ssize_t>(sizeof index))
                    return ::testing::AssertionFailure() << "sendto: " << std::strerror(errno);
            }
            if (row.closedBeforeTheReading) candidate.reset();
            return readBySend("reads both");
        }));
        const std::vector<Registration> seen = registrations.await(before + 1);
        ASSERT_EQ(seen.size(), before + 1) << "no hook for the registrations";
        const uint16_t expected = static_cast<uint16_t>(row.counts ? ntohs(address.sin_port) : proven.port());
        EXPECT_EQ(seen.back(), (Registration{sessionId, expected}))
            << "the row's port " << ntohs(address.sin_port) << ", the proven one's " << proven.port();
        // Both registrations were proven before the hook ran.
        EXPECT_EQ(theServer().registrationLookUps() - lookUpsBefore, 2u)
            << "look-ups for the row's registration and the proven one's";
        EXPECT_EQ(theServer().registrationTrialBinds() - trialBindsBefore, row.trialBind ? 2u : 1u)
            << "trial binds for the row's registration and the proven one's";
    }
}

// Another user's registration from a port is refused and remembered; that user closes its socket
// and the session's user binds the port on 0.0.0.0. Its registrations, repeated once a second as
// the client library repeats them, are taken by the second at the latest: a remembered refusal
// delays the next socket on its port by one repeat at most, whoever held the port before.
TEST_F(RegistrationTest, ARefusedPortDelaysTheNextSocketOnItByOneRepeatAtMost)
{
    ASSERT_TRUE(queued(false)) << "the login sent no registration"; // nothing taken yet
    const auto [sessionId, slot] = onlySession();
    ASSERT_GE(slot, 0) << "no live session";
    const uint32_t index = htonl(static_cast<uint32_t>(slot));
    auto registerFrom = [&](int fd) -> ::testing::AssertionResult {
        if (::sendto(fd, &index, sizeof index, 0, reinterpret_cast<const sockaddr*>(&serverAddress_),
                     sizeof serverAddress_) != static_cast<ssize_t>(sizeof index))
            return ::testing::AssertionFailure() << "sendto: " << std::strerror(errno);
        return readBySend("reads the registration");
    };
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t length = sizeof any;
    zanto::utils::UniqueFd others(zanto::utils::test::socketOwnedBy(zanto::utils::test::otherUser(), SOCK_DGRAM));
    ASSERT_EQ(::bind(others.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    ASSERT_EQ(::getsockname(others.get(), reinterpret_cast<sockaddr*>(&any), &length), 0);
    const uint64_t lookUps = theServer().registrationLookUps();
    ASSERT_TRUE(registerFrom(others.get()));
    ASSERT_TRUE(zt::test::eventually([&] { return theServer().registrationLookUps() > lookUps; }))
        << "the other user's registration was never looked up";
    others.reset();

    zanto::utils::UniqueFd ours(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(ours.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    const size_t before = registrations.await(0).size();
    ASSERT_TRUE(registerFrom(ours.get()));
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the library's repeat
    ASSERT_TRUE(registerFrom(ours.get()));
    const std::vector<Registration> seen = registrations.await(before + 1);
    ASSERT_EQ(seen.size(), before + 1) << "neither registration from port " << ntohs(any.sin_port) << " was taken";
    EXPECT_EQ(seen.back(), (Registration{sessionId, ntohs(any.sin_port)}));
}

// What the server remembered of refused ports belongs to its run: after a restart on the same
// sockets, a registration from a port refused just before is taken at its first sending.
TEST_F(RegistrationTest, ARefusalDoesNotOutliveTheServersRun)
{
    ASSERT_TRUE(queued(false)) << "the login sent no registration"; // nothing taken yet
    auto [sessionId, slot] = onlySession();
    ASSERT_GE(slot, 0) << "no live session";
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t length = sizeof any;
    zanto::utils::UniqueFd others(zanto::utils::test::socketOwnedBy(zanto::utils::test::otherUser(), SOCK_DGRAM));
    ASSERT_EQ(::bind(others.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    ASSERT_EQ(::getsockname(others.get(), reinterpret_cast<sockaddr*>(&any), &length), 0);
    uint32_t index = htonl(static_cast<uint32_t>(slot));
    ASSERT_EQ(::sendto(others.get(), &index, sizeof index, 0, reinterpret_cast<const sockaddr*>(&serverAddress_),
                       sizeof serverAddress_),
              static_cast<ssize_t>(sizeof index));
    const uint64_t lookUps = theServer().registrationLookUps();
    ASSERT_TRUE(readBySend("reads the refused registration"));
    ASSERT_TRUE(zt::test::eventually([&] { return theServer().registrationLookUps() > lookUps; }))
        << "the other user's registration was never looked up";
    others.reset();

    tinydb_close(handle_);
    handle_ = nullptr;
    tinydb_server_stop();
    ASSERT_EQ(tinydb_server_startup(&params_), 0) << params_.errorMessage;
    ASSERT_EQ(tinydb_open(&handle_, "127.0.0.1", port_.c_str(), &sysError_, accept, nullptr, 5), 0) << sysError_;
    uint32_t rights = 0;
    ASSERT_EQ(tinydb_authenticate(handle_, "root", nullptr, &rights, nullptr, nullptr, nullptr, nullptr, "test", 0), 0);
    std::tie(sessionId, slot) = onlySession();
    ASSERT_GE(slot, 0) << "no live session after the restart";
    index = htonl(static_cast<uint32_t>(slot));
    zanto::utils::UniqueFd ours(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(ours.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    const size_t before = registrations.await(0).size();
    ASSERT_EQ(::sendto(ours.get(), &index, sizeof index, 0, reinterpret_cast<const sockaddr*>(&serverAddress_),
                       sizeof serverAddress_),
              static_cast<ssize_t>(sizeof index));
    ASSERT_TRUE(readBySend("reads our registration"));
    const std::vector<Registration> seen = registrations.await(before + 1);
    ASSERT_EQ(seen.size(), before + 1) << "the registration from port " << ntohs(any.sin_port) << " was not taken";
    EXPECT_EQ(seen.back(), (Registration{sessionId, ntohs(any.sin_port)}));
}

// The bytes a socket's receive queue holds (each datagram of one size counts the same).
uint32_t queuedBytes(int socket)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    return ::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 ? info[SK_MEMINFO_RMEM_ALLOC] : 0u;
}

// Another user's registrations come again from many ports just after their refusals ran out, and
// in the same reading a program registers from a new port: the reading looks the new port up and
// only so many of the others, so a flood from more ports than the thread can look up as fast as
// their refusals run out costs each reading a bounded number of look-ups, and the program's
// registration is taken at once.
TEST_F(RegistrationTest, AReadingLooksUpABoundedNumberOfPortsWhoseRefusalRanOut)
{
    constexpr int kRefusedPorts = 3 * kMostLookUpsAgainPerReading;
    ASSERT_TRUE(readBySend("reads the login registration"));
    ASSERT_TRUE(loginRegistrationTaken());
    const auto [sessionId, slot] = onlySession();
    ASSERT_GE(slot, 0) << "no live session";
    const uint32_t index = htonl(static_cast<uint32_t>(slot));
    std::vector<zanto::utils::UniqueFd> others;
    for (int i = 0; i < kRefusedPorts; ++i) {
        others.emplace_back(zanto::utils::test::socketOwnedBy(zanto::utils::test::otherUser(), SOCK_DGRAM));
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ASSERT_EQ(::bind(others.back().get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0)
            << std::strerror(errno);
    }
    const auto registerFrom = [&](int fd) {
        return ::sendto(fd, &index, sizeof index, 0, reinterpret_cast<const sockaddr*>(&serverAddress_),
                        sizeof serverAddress_) == static_cast<ssize_t>(sizeof index);
    };
    // Loopback may deliver the last datagrams later on a loaded machine: a reading takes only what
    // has arrived, so every one is awaited first.
    ASSERT_TRUE(registerFrom(others.front().get())) << std::strerror(errno);
    ASSERT_TRUE(queued(true)) << "the first registration never arrived";
    const uint32_t each = queuedBytes(updates_.get());
    ASSERT_GT(each, 0u);
    const auto allQueued = [&](int count) {
        return zt::test::eventually(
            [&] { return queuedBytes(updates_.get()) == each * static_cast<uint32_t>(count); });
    };
    for (size_t i = 1; i < others.size(); ++i)
        ASSERT_TRUE(registerFrom(others[i].get())) << std::strerror(errno);
    ASSERT_TRUE(allQueued(kRefusedPorts)) << queuedBytes(updates_.get()) << " bytes queued, " << each
                                          << " for each of " << kRefusedPorts;
    const uint64_t firstLookUps = theServer().registrationLookUps();
    ASSERT_TRUE(readBySend("reads the other users registrations"));
    ASSERT_TRUE(zt::test::eventually(
        [&] { return theServer().registrationLookUps() - firstLookUps == static_cast<uint64_t>(kRefusedPorts); }))
        << "look-ups of the other user's new ports: " << theServer().registrationLookUps() - firstLookUps;
    std::this_thread::sleep_for(kRefusalMemory);

    zt::test::DatagramSocketOnEveryAddress fresh;
    for (const zanto::utils::UniqueFd& other : others)
        ASSERT_TRUE(registerFrom(other.get())) << std::strerror(errno);
    ASSERT_TRUE(registerFrom(fresh.fd())) << std::strerror(errno);
    ASSERT_TRUE(allQueued(kRefusedPorts + 1)) << queuedBytes(updates_.get()) << " bytes queued, " << each
                                              << " for each of " << kRefusedPorts + 1;
    const size_t told = registrations.await(0).size();
    const uint64_t lookUps = theServer().registrationLookUps();
    ASSERT_TRUE(readBySend("reads them again and the programs"));
    const std::vector<Registration> seen = registrations.await(told + 1);
    ASSERT_EQ(seen.size(), told + 1) << "the program's registration from port " << fresh.port() << " was not taken";
    EXPECT_EQ(seen.back(), (Registration{sessionId, static_cast<uint16_t>(fresh.port())}));
    EXPECT_EQ(theServer().registrationLookUps() - lookUps, 1u + kMostLookUpsAgainPerReading)
        << "look-ups in the reading of the program's new port and " << kRefusedPorts
        << " ports whose refusal ran out";
}

TEST_F(RegistrationTest, ALostRegistrationIsSentAgainUntilAnUpdateComes)
{
    // The login's registration, taken before the server reads it: lost.
    const auto first = queued(false);
    ASSERT_TRUE(first) << "the login sent no registration";
    ASSERT_EQ(first->size(), 4u);
    ASSERT_TRUE(readBySend("unheard"));

    int sysError = 0;
    ASSERT_EQ(tinydb_repeat_registration(handle_, &sysError), 0) << std::strerror(sysError);
    const auto again = queued(true);
    ASSERT_TRUE(again) << "the registration was not sent again";
    EXPECT_EQ(*again, *first);
    ASSERT_TRUE(readBySend("read before its registration is taken"));
    ASSERT_TRUE(loginRegistrationTaken());
    ASSERT_TRUE(readBySend("heard"));
    // Had the server kept the first registration, its first update would come first.
    EXPECT_EQ(nextUpdate(handle_), "heard");

    EXPECT_TRUE(repeatSendsNothing(handle_)) << "after an update came";
}

// Nothing to repeat: no handle, a login without a registration.
TEST_F(RegistrationTest, NothingIsSentWithoutARegistration)
{
    // The fixture's registration out of the way (the next accept would drain it).
    ASSERT_TRUE(queued(false)) << "the login sent no registration";
    EXPECT_EQ(tinydb_repeat_registration(nullptr, nullptr), 0);
    void* unregistered = nullptr;
    ASSERT_EQ(tinydb_open(&unregistered, "127.0.0.1", port_.c_str(), &sysError_, accept, nullptr, 5), 0) << sysError_;
    uint32_t rights = 0;
    EXPECT_EQ(
        tinydb_authenticate(unregistered, "root", nullptr, &rights, nullptr, nullptr, nullptr, nullptr, "test", 0), 0);
    EXPECT_TRUE(repeatSendsNothing(unregistered));
    tinydb_close(unregistered);
}

// Repeats while nobody is on the server's port change nothing (the update socket is not
// connected, so the kernel reports no "port unreachable" to it): the next one arrives.
TEST_F(RegistrationTest, ARepeatWhileTheServersPortIsClosedChangesNothing)
{
    ASSERT_TRUE(queued(false)) << "the login sent no registration";
    ASSERT_EQ(tinydb_server_stop(), 0);
    updates_.reset(); // nobody on the port: the kernel answers "port unreachable"
    int sysError = 0;
    for (int repeat = 0; repeat < 3; ++repeat)
        EXPECT_EQ(tinydb_repeat_registration(handle_, &sysError), 0) << std::strerror(sysError);

    updates_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(updates_.get(), reinterpret_cast<sockaddr*>(&serverAddress_), sizeof serverAddress_), 0)
        << std::strerror(errno);
    sysError = 0;
    EXPECT_EQ(tinydb_repeat_registration(handle_, &sysError), 0) << std::strerror(sysError);
    const auto again = queued(true);
    EXPECT_TRUE(again && again->size() == 4u) << "no registration after the failed send";
}

// The registration thread's look-ups held in the hook until the test lets them go.
struct HeldLookUps {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

HeldLookUps heldLookUps;

void holdLookUp()
{
    std::unique_lock lock(heldLookUps.mutex);
    heldLookUps.held = true;
    heldLookUps.changed.notify_all();
    heldLookUps.changed.wait(lock, [] { return heldLookUps.released; });
}

// Holds every look-up that proves a registration until release() or its end.
class LookUpHold {
public:
    LookUpHold()
    {
        std::lock_guard lock(heldLookUps.mutex);
        heldLookUps.held = false;
        heldLookUps.released = false;
        setBeforeRegistrationLookUp(holdLookUp);
    }
    ~LookUpHold()
    {
        release();
        setBeforeRegistrationLookUp(nullptr);
    }
    LookUpHold(const LookUpHold&) = delete;
    LookUpHold& operator=(const LookUpHold&) = delete;

    // Whether a look-up came to the hold.
    bool awaitHeld()
    {
        std::unique_lock lock(heldLookUps.mutex);
        return heldLookUps.changed.wait_for(lock, std::chrono::milliseconds(zt::test::kAwaitMs),
                                            [] { return heldLookUps.held; });
    }

    void release()
    {
        std::lock_guard lock(heldLookUps.mutex);
        heldLookUps.released = true;
        heldLookUps.changed.notify_all();
    }
};

// A send reads registrations and sends its update under the lock that reading takes, and the
// registration thread looks up what it read with no lock held: while another user's registration
// is being looked up (held there by the test), a send still ends at once.
TEST_F(RegistrationTest, ASendNeverWaitsForTheLookUpOfARegistration)
{
    ASSERT_TRUE(readBySend("reads the login registration"));
    ASSERT_TRUE(loginRegistrationTaken());
    const int slot = onlySession().second;
    ASSERT_GE(slot, 0) << "no live session";
    LookUpHold hold;
    zanto::utils::UniqueFd others(zanto::utils::test::socketOwnedBy(zanto::utils::test::otherUser(), SOCK_DGRAM));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(others.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    const uint32_t index = htonl(static_cast<uint32_t>(slot));
    ASSERT_EQ(::sendto(others.get(), &index, sizeof index, 0, reinterpret_cast<const sockaddr*>(&serverAddress_),
                       sizeof serverAddress_),
              static_cast<ssize_t>(sizeof index))
        << std::strerror(errno);
    ASSERT_TRUE(readBySend("reads the other users registration"));
    ASSERT_TRUE(hold.awaitHeld()) << "the other user's registration was never looked up";

    const auto bound = zt::test::scaled(std::chrono::milliseconds(1000));
    std::mutex mutex;
    std::condition_variable sent;
    bool done = false;
    int result = -1;
    std::thread sender([&] {
        const int sending = tinydb_send_update_pkt("x", 1, nullptr);
        std::lock_guard lock(mutex);
        result = sending;
        done = true;
        sent.notify_all();
    });
    bool ended = false;
    {
        std::unique_lock lock(mutex);
        ended = sent.wait_for(lock, bound, [&] { return done; });
    }
    hold.release();
    sender.join();
    EXPECT_TRUE(ended) << "a send had not ended " << bound.count() << " ms into a registration's held look-up";
    EXPECT_EQ(result, 0);
}

// A user floods the update port: more datagrams wait than one reading takes. A send reads a
// bounded part of them and sends its update; the next sends read the rest.
TEST_F(RegistrationTest, ASendReadsABoundedPartOfABacklog)
{
    ASSERT_TRUE(readBySend("reads the login registration"));
    ASSERT_TRUE(loginRegistrationTaken());
    tinydb_query_result result;
    ASSERT_EQ(tinydb_send_query(handle_, "select notifyCaller('before')", &result), 0);
    ASSERT_EQ(nextUpdate(handle_), "before");

    constexpr int kBacklog = 3 * kRegistrationReadsPerDrain + 10;
    const int room = 4 << 20; // doubled by the kernel: room for every 1-byte datagram (under 1 KiB each)
    ASSERT_EQ(::setsockopt(updates_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0) << std::strerror(errno);
    zanto::utils::UniqueFd flooder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(flooder.get(), reinterpret_cast<const sockaddr*>(&serverAddress_), sizeof serverAddress_), 0)
        << std::strerror(errno);
    ASSERT_EQ(::send(flooder.get(), "x", 1, 0), 1) << std::strerror(errno);
    ASSERT_TRUE(queued(true)) << "the first datagram never arrived";
    const uint32_t each = queuedBytes(updates_.get());
    ASSERT_GT(each, 0u);
    for (int i = 1; i < kBacklog; ++i)
        ASSERT_EQ(::send(flooder.get(), "x", 1, 0), 1) << "datagram " << i << ": " << std::strerror(errno);
    // Loopback may deliver the last ones later (a loaded machine defers it): a reading takes only
    // what has arrived, so every datagram is awaited first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queuedBytes(updates_.get()) < each * kBacklog && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(queuedBytes(updates_.get()), each * kBacklog) << "bytes queued, " << each << " for each of " << kBacklog;

    ASSERT_EQ(tinydb_send_query(handle_, "select notifyCaller('during')", &result), 0);
    EXPECT_EQ(nextUpdate(handle_), "during");
    const auto waiting = [this] {
        char byte = 0;
        return ::recv(updates_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    };
    // Each reading takes the bound, but the last: the backlog needs this many, one more allowed.
    constexpr int kReadings = (kBacklog + kRegistrationReadsPerDrain - 1) / kRegistrationReadsPerDrain;
    int sends = 0;
    while (waiting() && 1 + sends < kReadings + 1) {
        ASSERT_EQ(tinydb_send_query(handle_, "select notifyCaller('later')", &result), 0);
        ++sends;
    }
    EXPECT_FALSE(waiting()) << "still queued after " << 1 + sends << " sends; " << kBacklog << " datagrams need "
                            << kReadings << " readings of " << kRegistrationReadsPerDrain;
    EXPECT_GE(sends, 2) << "after the first send, " << sends << " more read the rest of " << kBacklog
                        << " queued datagrams";
}

} // namespace
