// Fixtures of the client-server tests: the server, its login and the registration hook's log.
#include "tinydb/client_server_fixture.h"

#include "tinydb/result_set.h"
#include "tinydb/tinydb_client.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_functions.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_server_core.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace zanto::tinydb;

namespace zt::test::client_server {
namespace {

// The SQL functions the tests call: every value type, rows to sort, an update to the caller,
// and one that fails.
int everyType(tinydb_result** result, int, char**, tinydb_client_session*)
{
    *result = tinydb_result_new(0);
    // One header per value type. The row below adds one cell of each type in the same order.
    tinydb_result_header(*result, "Text", TINYDB_STRING, 1);
    tinydb_result_header(*result, "number", TINYDB_INT, 0);
    tinydb_result_header(*result, "big", TINYDB_INT64, 0);
    tinydb_result_header(*result, "address", TINYDB_IPADDR, 0);
    tinydb_result_header(*result, "secret", TINYDB_PWD, 0);
    tinydb_result_header(*result, "blob", TINYDB_BINARY, 0);
    tinydb_result_header(*result, "port", TINYDB_PORT, 0);
    tinydb_result_header(*result, "ids", TINYDB_IDLIST, 0);
    tinydb_result_row_start(*result, TINYDB_ROW_END);
    tinydb_result_string(*result, "some text");
    tinydb_result_int(*result, 0xA1B2C3D4);
    (*result)->addInt64(0x0102030405060708ULL);
    tinydb_result_ipaddr(*result, inet_addr("10.1.2.3"));
    // The TINYDB_PWD column is filled with a string cell.
    tinydb_result_string(*result, "M7Q:abc");
    const unsigned char bytes[] = {0, 1, 0xFF};
    tinydb_result_binary(*result, bytes, sizeof bytes);
    tinydb_result_port(*result, htons(443));
    tinydb_result_idlist(*result, nullptr);
    return 0;
}

// Rows to sort: name, number, port.
int unsorted(tinydb_result** result, int, char**, tinydb_client_session*)
{
    *result = tinydb_result_new(0);
    tinydb_result_header(*result, "name", TINYDB_STRING, 0);
    tinydb_result_header(*result, "number", TINYDB_INT, 0);
    struct Row {
        const char* name;
        uint32_t number;
    };
    // Neither column is in order. By name, ignoring case, the rows sort as alpha, Bravo, charlie,
    // delta. By number they sort as 3, 7, 40, 100000, an order that differs from sorting the
    // numbers as text.
    for (const Row& row : {Row{"delta", 40}, Row{"Bravo", 3}, Row{"charlie", 100000}, Row{"alpha", 7}}) {
        tinydb_result_row_start(*result, TINYDB_ROW_END);
        tinydb_result_string(*result, row.name);
        tinydb_result_int(*result, row.number);
    }
    return 0;
}

int notifyCaller(tinydb_result**, int argc, char** argv, tinydb_client_session* session)
{
    // The first argument, or empty text when there is none, goes to the calling session as an
    // update. The function returns the send's status and builds no result.
    const std::string payload = argc > 0 ? argv[0] : "";
    return tinydb_send_update_pkt(payload.data(), payload.size(), session);
}

int failing(tinydb_result**, int, char**, tinydb_client_session*)
{
    return TINYDB_ERR_FUNC_NOT_FOUND;
}

// Finds the slot whose session record is this very session, compared by pointer. The port stays 0
// if no slot matches.
void recordRegistration(tinydb_client_session* session)
{
    uint16_t port = 0;
    for (int index = 0; index < kSlotCount; ++index) {
        if (theServer().slot(index).session() == session)
            port = ntohs(theServer().slot(index).updatePort.load());
    }
    // The entry is appended under the log's mutex, and any await blocked on the condition is
    // woken.
    std::lock_guard lock(registrations.mutex);
    registrations.seen.push_back(Registration{session->sessionId, port});
    registrations.ran.notify_all();
}

} // namespace

RegistrationLog registrations;

std::string nextUpdate(void* handle)
{
    // The polling stops after 10 seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[100];
    for (;;) {
        int length = static_cast<int>(sizeof buffer);
        // Returns at once on an error, with the length clamped to zero, or when an update arrived.
        // A success with length 0 means nothing is waiting yet, so the loop polls again after 5
        // ms.
        if (tinydb_getupdatedata(handle, buffer, &length) != 0 || length > 0)
            return std::string(buffer, static_cast<size_t>(std::max(length, 0)));
        if (std::chrono::steady_clock::now() > until)
            return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::ostream& operator<<(std::ostream& out, const Registration& seen)
{
    return out << "{session " << seen.sessionId << ", port " << seen.port << "}";
}

std::vector<Registration> RegistrationLog::await(size_t count)
{
    std::unique_lock lock(mutex);
    // Returns on the count or at the timeout. The log is copied either way, so callers must check
    // its size.
    ran.wait_for(lock, std::chrono::milliseconds(zt::test::kAwaitMs), [&] { return seen.size() >= count; });
    return seen;
}

::testing::AssertionResult onOneProcessor(const std::function<::testing::AssertionResult()>& send)
{
    cpu_set_t all;
    cpu_set_t one;
    CPU_ZERO(&one);
    // Pins the calling thread to the processor it is running on now.
    CPU_SET(static_cast<unsigned>(sched_getcpu()), &one);
    // The earlier mask is saved before pinning. If either call fails, send never runs.
    if (sched_getaffinity(0, sizeof all, &all) != 0 || sched_setaffinity(0, sizeof one, &one) != 0)
        return ::testing::AssertionFailure() << "affinity: " << std::strerror(errno);
    ::testing::AssertionResult sent = send();
    // The saved mask is restored whatever send returned. This call's own status is ignored.
    sched_setaffinity(0, sizeof all, &all);
    return sent;
}

std::pair<uint32_t, int> onlySession()
{
    int position = 0;
    tinydb_client_session session{};
    // tinydb_enum_client moves position past the session it returns, so the slot index is position
    // - 1. Only the first session found is read.
    if (tinydb_enum_client(&position, &session) != 0) return {0, -1};
    return {session.sessionId, position - 1};
}

void ClientServerTest::SetUpTestSuite()
{
    // The database is created once per process. Each suite then registers the four functions on
    // that same database.
    if (!tinydb_get_database()) tinydb_init("client test seed", nullptr);
    tinydb_create_function("everyType", everyType, 0, TINYDB_FUNC_END);
    tinydb_create_function("unsorted", unsorted, 0, TINYDB_FUNC_END);
    tinydb_create_function("notifyCaller", notifyCaller, 0, TINYDB_FUNC_END);
    tinydb_create_function("failing", failing, 0, TINYDB_FUNC_END);
}

void ClientServerTest::SetUp()
{
    // HOME is saved before it is pointed at a temporary directory, and TearDown puts it back. If
    // HOME was unset before, TearDown unsets it again.
    const char* previous = std::getenv("HOME");
    if (previous != nullptr) previousHome_ = previous;
    ::setenv("HOME", home_.path().c_str(), 1);
    // The skip comes after HOME is changed. TearDown still runs after a skip in SetUp, so HOME is
    // restored.
    if (!zt::test::isRoot()) GTEST_SKIP() << "loopback servers must be root's; needs root";
    params_.appId = 10;
    params_.major = 0;
    params_.minor = 8;
    params_.baseDir = base_.path().c_str();
    params_.handshakeTimeout = 10000;
    params_.loopbackOnly = 1;
    // Lets RegistrationTest hand in its own sockets before startup. A fatal assertion inside it
    // ends SetUp here.
    bindSockets();
    if (HasFatalFailure()) return;
    {
        // The log is emptied before the hook is installed and the server starts, so every entry
        // comes from this test.
        std::lock_guard lock(registrations.mutex);
        registrations.seen.clear();
    }
    ASSERT_EQ(tinydb_set_registration_hook(recordRegistration), 0);
    ASSERT_EQ(tinydb_server_startup(&params_), 0) << params_.errorMessage;
    // The port is read from params_ only after startup.
    port_ = std::to_string(params_.port);
    // accept answers true to every check it is asked.
    ASSERT_EQ(tinydb_open(&handle_, "127.0.0.1", port_.c_str(), &sysError_, accept, &fingerprint_, 5), 0)
        << sysError_;
    uint32_t rights = 0;
    int version = 0;
    // Logs in as root with no password.
    ASSERT_EQ(tinydb_authenticate(handle_, "root", nullptr, &rights, &version, nullptr, nullptr, nullptr, "test", 1),
              0);
    EXPECT_EQ(version, 22);
}

void ClientServerTest::TearDown()
{
    // The client closes before the server stops, and the hook is removed last.
    if (handle_ != nullptr) tinydb_close(handle_);
    tinydb_server_stop();
    EXPECT_EQ(tinydb_set_registration_hook(nullptr), 0);
    if (previousHome_)
        ::setenv("HOME", previousHome_->c_str(), 1);
    else
        ::unsetenv("HOME");
}

::testing::AssertionResult ClientServerTest::loginRegistrationTaken()
{
    const std::vector<Registration> seen = registrations.await(1);
    if (seen.size() != 1)
        return ::testing::AssertionFailure() << "the login's registration ran the hook " << seen.size() << " times";
    return ::testing::AssertionSuccess();
}

void RegistrationTest::TearDown()
{
    // The base teardown runs first, then reading registrations on arrival is turned back on.
    ClientServerTest::TearDown();
    setReadRegistrationsOnArrival(true);
}

void RegistrationTest::bindSockets()
{
    // Turned off before the server starts, so registrations stay on the update socket until the
    // test or a send reads them.
    setReadRegistrationsOnArrival(false);
    const auto [tcp, udp] = zt::test::tcpAndUdpOnOnePort();
    ASSERT_GE(tcp, 0);
    listening_.reset(tcp);
    updates_.reset(udp);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The listening socket's bound address is where the marker datagrams go.
    ASSERT_EQ(::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    serverAddress_ = address;
    params_.listenSocket = listening_.get();
    params_.updateSocket = updates_.get();
}

std::optional<std::vector<uint8_t>> RegistrationTest::queued(bool peek)
{
    pollfd ready{updates_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return std::nullopt;
    // A datagram longer than 600 bytes is cut to 600.
    std::vector<uint8_t> bytes(600);
    // MSG_DONTWAIT is enough because poll has already reported the socket readable. With MSG_PEEK
    // the datagram stays queued.
    const ssize_t got = ::recv(updates_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(got));
    return bytes;
}

::testing::AssertionResult RegistrationTest::repeatSendsNothing(void* handle)
{
    const uint8_t mark = 0x7f;
    ::testing::AssertionResult sent = onOneProcessor([&]() -> ::testing::AssertionResult {
        int sysError = 0;
        const int repeated = tinydb_repeat_registration(handle, &sysError);
        // The marker goes out from a fresh socket right after the repeat, on the same pinned
        // processor, even when the repeat failed.
        zanto::utils::UniqueFd marker(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const ssize_t marked = ::sendto(marker.get(), &mark, 1, 0,
                                        reinterpret_cast<const sockaddr*>(&serverAddress_), sizeof serverAddress_);
        // A failed repeat is reported before a failed marker send.
        if (repeated != 0)
            return ::testing::AssertionFailure() << "repeat " << repeated << ": " << std::strerror(sysError);
        if (marked != 1) return ::testing::AssertionFailure() << "marker: " << std::strerror(errno);
        return ::testing::AssertionSuccess();
    });
    if (!sent) return sent;
    // The first datagram is taken off the queue. Anything other than the single marker byte means
    // the repeat sent something first.
    const auto first = queued(false);
    if (!first) return ::testing::AssertionFailure() << "the marker never reached the server's socket";
    if (*first != std::vector<uint8_t>{mark})
        return ::testing::AssertionFailure() << "a datagram of " << first->size() << " bytes came first";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RegistrationTest::readBySend(const char* update)
{
    tinydb_query_result result;
    // Calls notifyCaller with the given text, which the server sends back to this handle as an
    // update.
    const std::string query = std::string("select notifyCaller('") + update + "')";
    if (const int called = tinydb_send_query(handle_, query.c_str(), &result); called != 0)
        return ::testing::AssertionFailure() << "call: " << called;
    return ::testing::AssertionSuccess();
}

} // namespace zt::test::client_server
