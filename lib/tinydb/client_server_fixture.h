// Fixtures of the tests of the client library against our own server, in process, on a loopback
// port: a server with one login of root's, or the same on sockets the test binds and keeps, and
// what the server's registration hook saw.
#pragma once

#include "tinydb/tinydb_server.h"
#include "utils/sys/unique_fd.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zt::test::client_server {

// The next update for the handle: the server sends it before its reply, but on a loaded machine
// the datagram can still be in loopback when the reply has been read. Empty after 10 s.
std::string nextUpdate(void* handle);

// What the registration hook saw, one entry per run: the session's id and its slot's update
// port (host order) at the time.
struct Registration {
    uint32_t sessionId;
    uint16_t port;
    bool operator==(const Registration&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Registration& seen);

struct RegistrationLog {
    std::mutex mutex;
    std::condition_variable ran;
    std::vector<Registration> seen;

    // The log once it has `count` entries; what it has after the bound otherwise.
    std::vector<Registration> await(size_t count);
};

// Filled by the hook that every fixture's server runs; emptied as each test starts.
extern RegistrationLog registrations;

// Runs `send` on one processor: loopback delivers one processor's datagrams in order.
::testing::AssertionResult onOneProcessor(const std::function<::testing::AssertionResult()>& send);

// The one live session: its id and slot index (-1 when there is none).
std::pair<uint32_t, int> onlySession();

// Our server on a loopback port, with root's program logged in (handle_).
class ClientServerTest : public ::testing::Test {
protected:
    // The database and the SQL functions the tests call.
    static void SetUpTestSuite();

    void SetUp() override;
    void TearDown() override;

    // Sockets for the server to serve on instead of its own (params_.listenSocket, updateSocket).
    virtual void bindSockets() {}

    // The login's registration taken: the server proves a registration on its registration
    // thread, after reading it, so a call's answer does not mean that its updates reach the
    // program yet; the hook does.
    ::testing::AssertionResult loginRegistrationTaken();

    static bool accept(const std::string&, const std::string&, const std::string&, uint16_t, const std::string&)
    {
        return true;
    }

    TempDir home_;
    TempDir base_;
    std::optional<std::string> previousHome_;
    startupParamsAdv params_{};
    std::string port_;
    void* handle_ = nullptr;
    int sysError_ = 0;
    std::string fingerprint_;
};

// The server serves on sockets the test bound and keeps: the test reads the update socket's
// queue itself, and so can take a registration away before the server sees it (the server
// reads registrations only as it sends or accepts; its registration thread proves what they
// read).
class RegistrationTest : public ClientServerTest {
protected:
    void TearDown() override;
    void bindSockets() override;

    // The first datagram waiting on the server's update socket, taken off it or (peek) left
    // there; none after 10 s.
    std::optional<std::vector<uint8_t>> queued(bool peek);

    // Whether tinydb_repeat_registration sent nothing: a marker sent after it from the same
    // processor (loopback delivers one processor's datagrams in order) is the first datagram
    // that reaches the server's socket.
    ::testing::AssertionResult repeatSendsNothing(void* handle);

    // A call whose send reads what waits on the update socket; its update to the caller.
    ::testing::AssertionResult readBySend(const char* update);

    zanto::utils::UniqueFd listening_;
    zanto::utils::UniqueFd updates_;
    sockaddr_in serverAddress_{};
};

} // namespace zt::test::client_server
