/*
 * Tests the client iostream against real peers on the loopback interface. The main peer is a
 * Python script that echoes lines in plain text and switches to TLS on "STARTTLS"; one test uses
 * socat echoing through cat instead. SetUp writes the script, starts it on port 0 and reads the
 * bound port from its READY line. It also points SSL_CERT_FILE at the test CA, so verification
 * against the default store trusts the test server certificate. Each peer serves one connection,
 * so a test that needs a second client calls SetUp again, which replaces the peer.
 */
#include "ssl/tcp_iostream.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <poll.h>

namespace zanto::utils {
namespace {

using zt::test::ChildProcess;
using zt::test::testPki;

// A mail-server-like peer in Python: plain text until "STARTTLS", then TLS with the test
// server certificate; it answers each line with the line prefixed by the mode. "RESET" closes
// the connection with a zero linger time: the client gets an RST instead of a FIN.
const char* kPeerScript = R"(
import socket, ssl, struct, sys
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
listener = socket.socket()
listener.bind(("127.0.0.1", port))
listener.listen(1)
print("READY port", listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
stream = conn.makefile("rwb")
mode = b"PLAIN:"
while True:
    line = stream.readline()
    if not line:
        break
    if line == b"STARTTLS\n":
        stream.write(b"GO\n"); stream.flush()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        try:
            conn = context.wrap_socket(conn, server_side=True)
        except ssl.SSLError as error:
            print("HANDSHAKE FAILED", error, flush=True)
            break
        stream = conn.makefile("rwb")
        mode = b"TLS:"
        continue
    if line == b"RESET\n":
        stream.close()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        print("RESET", flush=True)
        break
    stream.write(mode + line); stream.flush()
)";

class TcpIostreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zt::test::writeFile(dir.file("peer.py"), kPeerScript);
        // The "0" argument makes the script bind port 0, so the system picks a free port and the
        // script prints it.
        peer = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/python3", dir.file("peer.py"), "0",
                                                                       testPki().serverCert, testPki().serverKey});
        const std::optional<std::string> ready = peer->waitForLine("READY port ");
        ASSERT_TRUE(ready) << peer->output();
        // The port is read from the READY line, because nothing else shows which port the system
        // chose.
        port = zt::test::numberAfter(*ready, "READY port ");
        ::setenv("SSL_CERT_FILE", testPki().caCert.c_str(), 1);
    }
    // The variable is removed so the test CA set in SetUp does not carry over into other tests in
    // the binary.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    InetSSLSocketAddress remote()
    {
        return InetSSLSocketAddress(Inet4Address(INADDR_LOOPBACK), port, "", "");
    }

    // The flush makes the buffer send the line before the read. The answer comes back without its
    // newline, because getline drops it.
    std::string exchange(std::iostream& stream, const std::string& line)
    {
        stream << line << "\n" << std::flush;
        std::string answer;
        std::getline(stream, answer);
        return answer;
    }

    zt::test::TempDir dir;
    int port = 0;
    std::unique_ptr<ChildProcess> peer;
};

TEST_F(TcpIostreamTest, PlainThenStartTlsVerifiedAgainstTheSystemStore)
{
    // The test calls tlsBuffer() without a null check, so it relies on this InetSSLSocketAddress
    // constructor giving a TLS-capable buffer. With tls false, the buffer starts in plain text
    // until startSSL().
    basic_tcpclientiostream stream(remote(), InetSSLSocketAddress::any(), 4096, 4096, false);
    stream.tlsBuffer()->setExpectedHostName("localhost");
    stream.create(nullptr);
    ASSERT_TRUE(stream.good());
    EXPECT_EQ(exchange(stream, "hello"), "PLAIN:hello");
    EXPECT_EQ(exchange(stream, "STARTTLS"), "GO");
    stream.startSSL();
    ASSERT_TRUE(stream.tlsBuffer()->isTlsActive());
    EXPECT_EQ(exchange(stream, "secret"), "TLS:secret");
    EXPECT_NE(stream.getHost().getPort(), 0u) << "the actual local port, not the wildcard";
}

TEST_F(TcpIostreamTest, WrongHostNameIsRefused)
{
    basic_tcpclientiostream stream(remote(), InetSSLSocketAddress::any(), 4096, 4096, false);
    stream.tlsBuffer()->setExpectedHostName("mail.example.org");
    stream.create(nullptr);
    EXPECT_EQ(exchange(stream, "STARTTLS"), "GO");
    stream.startSSL();
    EXPECT_FALSE(stream.tlsBuffer()->isTlsActive());
    EXPECT_TRUE(peer->waitForOutput("HANDSHAKE FAILED"));
}

// SSL_CERT_FILE now points at the unrelated CA, which did not sign the server certificate, so the
// chain check fails.
TEST_F(TcpIostreamTest, UntrustedChainIsRefusedUnlessCheckingIsTurnedOff)
{
    ::setenv("SSL_CERT_FILE", testPki().otherCaCert.c_str(), 1);
    {
        basic_tcpclientiostream stream(remote(), InetSSLSocketAddress::any(), 4096, 4096, false);
        stream.create(nullptr);
        EXPECT_EQ(exchange(stream, "STARTTLS"), "GO");
        stream.startSSL();
        EXPECT_FALSE(stream.tlsBuffer()->isTlsActive());
    }
    // The peer serves one connection: start another for the unchecked client.
    SetUp();
    ::setenv("SSL_CERT_FILE", testPki().otherCaCert.c_str(), 1);
    // The SetUp call above also pointed SSL_CERT_FILE back at the test CA, so it is set to the
    // unrelated CA again before this client is made.
    basic_tcpclientiostream stream(remote(), InetSSLSocketAddress::any(), 4096, 4096, false);
    // With verification off, the untrusted chain is accepted and the exchange runs over TLS.
    stream.tlsBuffer()->setVerifyPeer(false);
    stream.create(nullptr);
    EXPECT_EQ(exchange(stream, "STARTTLS"), "GO");
    stream.startSSL();
    EXPECT_TRUE(stream.tlsBuffer()->isTlsActive());
    EXPECT_EQ(exchange(stream, "x"), "TLS:x");
}

// A reset of a TLS connection marks the socket failed (-1) whether a read or a write meets it
// first, as in plain TCP: the TLS calls fail with -1 there, not with the 0 of a clean end.
TEST_F(TcpIostreamTest, ResetDuringTlsMarksTheSocketFailed)
{
    // The first pass uses the peer from the fixture's SetUp. The second pass needs a fresh peer,
    // because the first connection was reset.
    for (const bool readFirst : {true, false}) {
        SCOPED_TRACE(readFirst ? "read first" : "write first");
        if (!readFirst) SetUp(); // the peer serves one connection
        basic_tcpclientiostream stream(remote(), InetSSLSocketAddress::any(), 4096, 4096, false);
        stream.tlsBuffer()->setExpectedHostName("localhost");
        stream.create(nullptr);
        EXPECT_EQ(exchange(stream, "STARTTLS"), "GO");
        stream.startSSL();
        ASSERT_TRUE(stream.tlsBuffer()->isTlsActive());
        EXPECT_EQ(exchange(stream, "before"), "TLS:before");

        // The peer closes with a zero linger time, so the client's socket receives an RST instead
        // of a FIN.
        stream << "RESET\n" << std::flush;
        ASSERT_TRUE(peer->waitForOutput("RESET")) << peer->output();
        // The state is still 0 here, because the client has not yet read or written after the
        // reset.
        ASSERT_EQ(stream.getSocketState(), 0);
        if (readFirst) {
            std::string line;
            EXPECT_FALSE(std::getline(stream, line));
        } else {
            // Wait until the RST has arrived, so the write meets it.
            pollfd reset{stream.tlsBuffer()->getSocket(), POLLIN, 0};
            // Poll reports the socket ready once the RST has arrived. The write below therefore
            // meets the reset, not a still-open connection.
            ASSERT_EQ(::poll(&reset, 1, 10000), 1);
            stream << "after\n" << std::flush;
            // The write fails only at the flush, so the badbit comes from the failed send of the
            // buffered data.
            EXPECT_TRUE(stream.bad());
        }
        EXPECT_EQ(stream.getSocketState(), -1);
    }
}

TEST(TcpIostream, ClosedPortAndEmptyFlush)
{
    {
        // Nothing listens on this port, so the connect is refused. create() then sets badbit and
        // leaves the stream unconnected.
        const zt::test::ClosedLoopbackPort closed;
        basic_tcpclientiostream refused(InetSocketAddress(Inet4Address(INADDR_LOOPBACK), closed.port()),
                                        InetSocketAddress::any(), 1024, 1024);
        refused.create(nullptr);
        EXPECT_TRUE(refused.bad());
        EXPECT_FALSE(refused.isConnected());
    }

    // socat names the port it bound in its "listening on" line.
    zt::test::ChildProcess echo({"socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1", "EXEC:cat"});
    const std::optional<std::string> listening = echo.waitForLine("listening on AF=2 127.0.0.1:");
    ASSERT_TRUE(listening) << echo.output();
    basic_tcpclientiostream stream(
        InetSocketAddress(Inet4Address(INADDR_LOOPBACK), zt::test::numberAfter(*listening, "127.0.0.1:")),
        InetSocketAddress::any(), 1024, 1024);
    stream.create(nullptr);
    ASSERT_TRUE(stream.good());
    stream.flush();
    EXPECT_TRUE(stream.bad()) << "a flush with nothing to send is a failure";
    // clear() removes the badbit from the empty flush; without it, the stream would skip the
    // following write and read.
    stream.clear();
    stream << "echo me\n" << std::flush;
    std::string line;
    // The answer comes back through socat's cat, so it equals the line sent.
    std::getline(stream, line);
    EXPECT_EQ(line, "echo me");
}

} // namespace
} // namespace zanto::utils
