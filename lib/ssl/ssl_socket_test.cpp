#include "ssl/dh_params.h"
#include "ssl/ssl_context.h"
#include "ssl/ssl_context_adv.h"
#include "ssl/ssl_socket.h"
#include "test_pki.h"
#include "utils/base/callback_logging.h"
#include "utils/crypto/ssl_err_handler.h"
#include "utils/thread/singleton.h"
#include "utils/thread/zclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/socket.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace zanto::ssl {
namespace {

using zt::test::BoundLoopbackSocket;
using zt::test::ChildProcess;
using zt::test::connectLoopback;
using zt::test::OpensslServer;
using zt::test::testPki;

std::string readLine(ZSslSocket& socket)
{
    char line[256];
    return socket.gets(line, sizeof line, true) ? std::string(line) : std::string();
}

TEST(ZSslSocket, ClientTalksToOpensslServerOverTls12And13)
{
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        OpensslServer server({version});
        SSLContext context;
        context.set_mode(1);
        ZSslSocket socket;
        ASSERT_TRUE(socket.init(&context));
        ASSERT_TRUE(socket.open(connectLoopback(server.port())));
        ASSERT_TRUE(socket.connect()) << version;
        EXPECT_EQ(SSL_version(socket.getSSL()),
                  std::string(version) == "-tls1_2" ? TLS1_2_VERSION : TLS1_3_VERSION);

        ASSERT_TRUE(socket.puts("hello from client\n"));
        ASSERT_EQ(socket.flush(), 0);
        EXPECT_TRUE(server.process().waitForOutput("hello from client")) << server.process().output();
        ASSERT_TRUE(server.process().send("hello from server\n"));
        EXPECT_EQ(readLine(socket), "hello from server\n");
        socket.close();
        EXPECT_FALSE(socket.isOpened());
    }
}

TEST(ZSslSocket, HandshakeFailsWhenTheClientDisablesTheServersOnlyProtocol)
{
    OpensslServer server({"-tls1_2"});
    SSLContext context;
    context.set_mode(1);
    boost::shared_ptr<utils::CallbackLogging> logger;
    SSLContextAdv adv(logger, false, "SSLv3,TLSv1,TLSv1_1,TLSv1_2", "prime256v1", "", 0, nullptr, {});
    adv.init(context.context());
    ZSslSocket socket;
    socket.init(&context);
    ASSERT_TRUE(socket.open(connectLoopback(server.port())));
    EXPECT_FALSE(socket.connect());
    socket.kill();
}

TEST(ZSslSocket, ServerAnswersOpensslClient)
{
    BoundLoopbackSocket listener;
    ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                         "-CAfile", testPki().caCert, "-verify_return_error", "-quiet"});
    ZSslSocket socket;
    ASSERT_TRUE(socket.init(testPki().serverCert, testPki().serverKey));
    ASSERT_TRUE(socket.open(listener.accept()));
    ASSERT_TRUE(socket.accept(5000));
    ASSERT_TRUE(socket.puts("greeting\n"));
    ASSERT_EQ(socket.flush(), 0);
    EXPECT_TRUE(client.waitForOutput("greeting")) << client.output();
    ASSERT_TRUE(client.send("reply\n"));
    EXPECT_EQ(readLine(socket), "reply\n");
    client.closeInput();
}

// A peer that ends with close_notify: the bytes before it arrive, then the raw read gives 0 and
// the buffered read reports the end, on every later call too.
TEST(ZSslSocket, CloseNotifyOfThePeerEndsTheData)
{
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        BoundLoopbackSocket listener;
        // Without ignoring the end of its input, s_client shuts the connection down cleanly there.
        ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                             version, "-CAfile", testPki().caCert, "-verify_return_error", "-quiet",
                             "-no_ign_eof"});
        ZSslSocket socket;
        ASSERT_TRUE(socket.init(testPki().serverCert, testPki().serverKey));
        ASSERT_TRUE(socket.open(listener.accept()));
        ASSERT_TRUE(socket.accept(5000));
        ASSERT_TRUE(client.send("last words\n"));
        client.closeInput();

        EXPECT_EQ(readLine(socket), "last words\n");
        char buf[64];
        EXPECT_EQ(socket.read(buf, sizeof buf), 0u);
        EXPECT_TRUE(socket.endOfData());
        EXPECT_TRUE(SSL_get_shutdown(socket.getSSL()) & SSL_RECEIVED_SHUTDOWN) << "not a close_notify";
        EXPECT_EQ(socket.i_read(buf, sizeof buf), 0);
        EXPECT_EQ(socket.read(buf, sizeof buf), 0u);
        EXPECT_TRUE(socket.endOfData());
    }
}

TEST(ZSslSocket, DheSuiteWithParametersFromTheStore)
{
    zt::test::TempDir dir;
    zt::test::runOrFail({"openssl", "dhparam", "-dsaparam", "-out", dir.file("dhparams_2048.pem"), "2048"});
    DhParams* store = utils::SingletonFactory<DhParams, utils::NoDestroy>::getInstance();
    store->init(dir.path(), boost::shared_ptr<utils::CallbackLogging>());

    SSLContext context;
    context.set_mode(13);
    ASSERT_EQ(context.certificate(testPki().serverCert.c_str(), 1), 0);
    ASSERT_EQ(context.private_key(testPki().serverKey.c_str(), 1), 0);
    boost::shared_ptr<utils::CallbackLogging> logger;
    SSLContextAdv adv(logger, true, "SSLv2,SSLv3", "prime256v1", "", 2048, nullptr, {});
    ASSERT_TRUE(adv.init(context.context()));

    BoundLoopbackSocket listener;
    ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                         "-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384", "-quiet"});
    ZSslSocket socket;
    socket.init(&context);
    ASSERT_TRUE(socket.open(listener.accept()));
    ASSERT_TRUE(socket.accept(5000));
    EXPECT_STREQ(SSL_get_cipher_name(socket.getSSL()), "DHE-RSA-AES256-GCM-SHA384");
    client.closeInput();
}

TEST(ZSslSocket, KillEndsAReadBlockedOnASilentPeer)
{
    OpensslServer server;
    SSLContext context;
    context.set_mode(1);
    ZSslSocket socket;
    socket.init(&context);
    ASSERT_TRUE(socket.open(connectLoopback(server.port())));
    ASSERT_TRUE(socket.connect());

    std::promise<pid_t> readerTid;
    std::atomic<int> readResult{1};
    std::thread reader([&] {
        readerTid.set_value(zt::test::threadId());
        char buf[16];
        readResult = socket.i_read(buf, sizeof buf);
    });
    // The kill must meet the reader asleep inside the read.
    EXPECT_TRUE(zt::test::awaitThreadAsleep(readerTid.get_future().get())) << "the reader never blocked";
    const uint64_t start = zanto::tiny::getMs64();
    socket.kill();
    reader.join();
    const auto bound = static_cast<uint64_t>(zt::test::scaled(std::chrono::seconds(10)).count());
    EXPECT_LT(zanto::tiny::getMs64() - start, bound); // without the kill the join never returns
    EXPECT_LE(readResult.load(), 0);
    EXPECT_TRUE(socket.isReadEof());
    EXPECT_EQ(socket.pending(), -1);
}

TEST(ZSslSocket, AcceptTimesOutOnASilentConnection)
{
    BoundLoopbackSocket listener;
    const int silent = connectLoopback(listener.port());
    ZSslSocket socket;
    ASSERT_TRUE(socket.init(testPki().serverCert, testPki().serverKey));
    const int fd = listener.accept();
    ASSERT_TRUE(socket.open(fd));
    const uint64_t start = zanto::tiny::getMs64();
    EXPECT_FALSE(socket.accept(zanto::tiny::getMs64(), 150));
    const uint64_t elapsed = zanto::tiny::getMs64() - start;
    EXPECT_GE(elapsed, 150u);
    const auto bound = static_cast<uint64_t>(zt::test::scaled(std::chrono::seconds(10)).count());
    EXPECT_LT(elapsed, bound); // without the time-out the accept waits for ever
    EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << "back in blocking mode";
    socket.kill();
    ::close(silent);
}

// The SSL_get_error code the socket recorded for its last failed call.
uint64_t lastRecordedTlsError()
{
    std::string text;
    return utils::SingletonFactory<SslErrHandler, utils::DestroyAtExit>::getInstance()->getLastError(text);
}

// A TLS server in Python that sends each line of its input to the client, and on "reset" closes
// the connection with a zero linger time, so that the client gets an RST instead of a FIN.
const char* kResettingPeerScript = R"(
import socket, ssl, struct, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("READY port", listener.getsockname()[1], flush=True)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
conn = context.wrap_socket(listener.accept()[0], server_side=True)
for command in sys.stdin:
    if command == "reset\n":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        print("RESET", flush=True)
        break
    conn.sendall(command.encode())
)";

// A reset connection is a failure (-1, SSL_ERROR_SYSCALL, errno set), as OpenSSL's own socket
// BIO reports it, for the read that meets the reset and for a write after it; 0 would read as a
// clean end of the data.
TEST(ZSslSocket, ResetByThePeerFailsReadAndWriteWithMinusOne)
{
    zt::test::TempDir dir;
    zt::test::writeFile(dir.file("peer.py"), kResettingPeerScript);
    ChildProcess peer({"/usr/bin/python3", dir.file("peer.py"), testPki().serverCert, testPki().serverKey});
    const std::optional<std::string> ready = peer.waitForLine("READY port ");
    ASSERT_TRUE(ready) << peer.output();
    SSLContext context;
    context.set_mode(1);
    ZSslSocket socket;
    ASSERT_TRUE(socket.init(&context));
    ASSERT_TRUE(socket.open(connectLoopback(zt::test::numberAfter(*ready, "READY port "))));
    ASSERT_TRUE(socket.connect());
    ASSERT_TRUE(peer.send("before the reset\n"));
    ASSERT_EQ(readLine(socket), "before the reset\n");

    ASSERT_TRUE(peer.send("reset\n"));
    ASSERT_TRUE(peer.waitForOutput("RESET")) << peer.output();
    char buf[64];
    errno = 0;
    EXPECT_EQ(socket.i_read(buf, sizeof buf), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(lastRecordedTlsError(), static_cast<uint64_t>(SSL_ERROR_SYSCALL));
    errno = 0;
    EXPECT_EQ(socket.i_write("x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(lastRecordedTlsError(), static_cast<uint64_t>(SSL_ERROR_SYSCALL));
    socket.kill();
}

// A receive time-out (SO_RCVTIMEO) fails the read with -1 and SSL_ERROR_WANT_READ, as with
// OpenSSL's socket BIO: the buffered stream sees no end of the data, and the connection carries
// what the peer sends afterwards.
TEST(ZSslSocket, ReceiveTimeOutFailsTheReadWithMinusOneAndKeepsTheConnection)
{
    OpensslServer server({"-tls1_3"});
    SSLContext context;
    context.set_mode(1);
    ZSslSocket socket;
    ASSERT_TRUE(socket.init(&context));
    const int fd = connectLoopback(server.port());
    ASSERT_TRUE(socket.open(fd));
    ASSERT_TRUE(socket.connect());
    const timeval timeout{0, 100000};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);

    char buf[64];
    errno = 0;
    EXPECT_EQ(socket.i_read(buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(lastRecordedTlsError(), static_cast<uint64_t>(SSL_ERROR_WANT_READ));
    EXPECT_EQ(socket.read(buf, sizeof buf), 0u);
    EXPECT_FALSE(socket.endOfData()) << "a time-out read as the end of the data";

    ASSERT_TRUE(server.process().send("after the time-out\n"));
    EXPECT_EQ(readLine(socket), "after the time-out\n");
    socket.kill();
}

// SIGPIPE counted instead of ignored while one test runs (test binaries ignore it).
class PipeSignalCounter {
public:
    PipeSignalCounter()
    {
        count_ = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { count_ = count_ + 1; };
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, &previous_);
    }
    ~PipeSignalCounter() { ::sigaction(SIGPIPE, &previous_, nullptr); }
    int count() const { return count_; }

private:
    static inline volatile sig_atomic_t count_ = 0;
    struct sigaction previous_ {};
};

// The peer's process is gone: writes and the close_notify of close() fail, and none raises
// SIGPIPE, which would end a program that keeps the default disposition.
TEST(ZSslSocket, WritingToAPeerThatWentAwayFailsWithoutSigpipe)
{
    OpensslServer server({"-tls1_2"});
    SSLContext context;
    context.set_mode(1);
    ZSslSocket socket;
    ASSERT_TRUE(socket.init(&context));
    const int fd = connectLoopback(server.port());
    ASSERT_TRUE(socket.open(fd));
    ASSERT_TRUE(socket.connect());
    server.process().stop(SIGKILL);

    PipeSignalCounter pipeSignals;
    // A write may still go out, to a port nobody holds now: the reset it draws is awaited (it
    // alone brings POLLERR and POLLHUP; the peer's end of the data is readable before it).
    if (socket.i_write("x", 1) == 1) {
        pollfd reset{fd, 0, 0};
        ASSERT_EQ(::poll(&reset, 1, 10000), 1) << "no reset";
    }
    EXPECT_LT(socket.i_write("x", 1), 1);
    socket.close();
    EXPECT_EQ(pipeSignals.count(), 0);
}

TEST(ZSslSocket, RefusesWithoutContextAndWhileOpened)
{
    ZSslSocket socket;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_FALSE(socket.open(fds[0]));
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1) << "the descriptor is left alone";
    SSLContext context;
    EXPECT_TRUE(socket.init(&context));
    EXPECT_TRUE(socket.open(fds[0]));
    SSLContext other;
    EXPECT_FALSE(socket.init(&other));
    socket.kill();
    EXPECT_TRUE(socket.init(&other));
    ::close(fds[1]);
}

} // namespace
} // namespace zanto::ssl
