// The client against a real server: aiosmtpd with LOGIN, PLAIN and CRAM-MD5, proven with swaks.
#include "smtp/smtp_client_stream.h"
#include "smtp_test_support.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zanto::smtp {
namespace {

using zanto::utils::Inet4Address;
using zanto::utils::InetSocketAddress;
using zanto::utils::InetSSLSocketAddress;
using zt::test::AiosmtpdOptions;
using zt::test::AiosmtpdServer;

// The default options supply the user and password the fixture accepts, passed to swaks and to
// each client.
const AiosmtpdOptions kDefaults;

InetSocketAddress loopback(int port)
{
    return InetSocketAddress(Inet4Address(INADDR_LOOPBACK), port);
}

TEST(SmtpAiosmtpdTest, SwaksProvesTheFixture)
{
    AiosmtpdServer server;
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    // Each mechanism must deliver through swaks, and each run's output must show the fixture's
    // AUTH capability line.
    for (const char* mechanism : {"LOGIN", "PLAIN", "CRAM-MD5"}) {
        const zt::test::CommandResult result = zt::test::runCommand(
            {"swaks", "--server", target, "--from", "log@example.org", "--to", "ops@example.org", "--auth",
             mechanism, "--auth-user", kDefaults.user, "--auth-password", kDefaults.password});
        EXPECT_EQ(result.exitCode, 0) << mechanism << "\n" << result.out << result.err;
        EXPECT_NE(result.out.find("AUTH CRAM-MD5 LOGIN PLAIN"), std::string::npos) << result.out;
    }
    // LOGIN asks with the prompts Postfix and Exim send.
    const zt::test::CommandResult login =
        zt::test::runCommand({"swaks", "--server", target, "--quit-after", "AUTH", "--auth", "LOGIN",
                              "--auth-user", kDefaults.user, "--auth-password", kDefaults.password});
    EXPECT_NE(login.out.find("334 VXNlcm5hbWU6"), std::string::npos) << login.out;
    EXPECT_NE(login.out.find("334 UGFzc3dvcmQ6"), std::string::npos) << login.out;
    const zt::test::CommandResult wrong = zt::test::runCommand(
        {"swaks", "--server", target, "--from", "log@example.org", "--to", "ops@example.org", "--auth",
         "LOGIN", "--auth-user", kDefaults.user, "--auth-password", "not-the-password"});
    EXPECT_NE(wrong.exitCode, 0);
    // Three mails in all, one from each loop run; the run stopped after AUTH and the
    // wrong-password run add none.
    EXPECT_EQ(server.mails(3).size(), 3u);
}

// Sends one message with the client; the result of the AUTH step (-1 without one).
struct Delivery {
    int authResult = -1;
    bool accepted = false;
    // Bit mask from getAuthCapa; 0 when the server named no AUTH.
    unsigned authCapa = 0;
};

Delivery deliver(SMTPClientStream& client, const std::string& user, const std::string& password)
{
    Delivery out;
    client.connect();
    client.getAuthCapa(out.authCapa);
    if (!user.empty()) out.authResult = client.authenticate(user, password, false);
    // Failures are not checked between steps: once the stream is bad, later steps send nothing,
    // and the outcome shows in accepted.
    client.initializeSending("log@example.org", "ops@example.org", 6);
    client << "Subject: hello\r\n\r\nbody\r\n";
    // disconnect() ends the body with the "." line and evaluates its reply, so isDataAccepted is
    // read only afterwards.
    client.disconnect();
    out.accepted = client.isDataAccepted();
    return out;
}

TEST(SmtpAiosmtpdTest, AuthLoginThenDelivery)
{
    AiosmtpdServer server;
    SMTPClientStream client(InetSocketAddress::any(), loopback(server.port()), 4096, 4096);
    const Delivery delivery = deliver(client, kDefaults.user, kDefaults.password);
    // Set from the fixture's AUTH capability line.
    EXPECT_EQ(delivery.authCapa, kAuthCramMd5 | kAuthLogin | kAuthPlain);
    EXPECT_EQ(delivery.authResult, 0);
    EXPECT_TRUE(delivery.accepted);
    // One AUTH attempt, with the method upper-cased as the client sends it.
    EXPECT_EQ(server.authAttempts(), std::vector<std::string>{"LOGIN"});
    const auto mails = server.mails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].login, kDefaults.user);
    EXPECT_EQ(mails[0].from, "log@example.org");
    EXPECT_EQ(mails[0].to, std::vector<std::string>{"ops@example.org"});
    EXPECT_EQ(mails[0].content, "Subject: hello\r\n\r\nbody\r\n");
    // The fixture's captured output must not contain the password.
    EXPECT_EQ(server.output().find(kDefaults.password), std::string::npos);
}

TEST(SmtpAiosmtpdTest, WrongPasswordSendsNoMail)
{
    AiosmtpdServer server;
    SMTPClientStream client(InetSocketAddress::any(), loopback(server.port()), 4096, 4096);
    const Delivery delivery = deliver(client, kDefaults.user, "wrong");
    // The fixture answers 535, which doAuthenticate maps to 4; the stream is then bad, so no mail
    // transaction is sent.
    EXPECT_EQ(delivery.authResult, 4);
    EXPECT_FALSE(delivery.accepted);
    unsigned code = 0;
    client.getLastError(&code, nullptr, nullptr);
    // getLastError still holds 535 because it was the last reply of 400 or more.
    EXPECT_EQ(code, 535u);
    EXPECT_TRUE(server.mails(0).empty());
}

TEST(SmtpAiosmtpdTest, LoginClientAnswersAiosmtpdsOwnPrompts)
{
    // The authentication library's LOGIN client answers the first prompt with the user name and
    // the second with the password whatever their text, so aiosmtpd's "User Name" works too.
    AiosmtpdOptions options;
    options.builtinLoginPrompts = true;
    // builtinLoginPrompts makes the fixture ask with its own LOGIN prompt texts instead of the
    // default ones.
    AiosmtpdServer server(options);
    SMTPClientStream client(InetSocketAddress::any(), loopback(server.port()), 4096, 4096);
    const Delivery delivery = deliver(client, options.user, options.password);
    EXPECT_EQ(delivery.authResult, 0);
    EXPECT_TRUE(delivery.accepted);
    EXPECT_EQ(server.mails(1).size(), 1u);
}

TEST(SmtpAiosmtpdTest, ImplicitTls)
{
    const zt::test::TestPki& pki = zt::test::testPki();
    AiosmtpdOptions options;
    options.implicitTlsCert = pki.serverCert;
    options.implicitTlsKey = pki.serverKey;
    AiosmtpdServer server(options);
    const InetSSLSocketAddress remote(Inet4Address(INADDR_LOOPBACK), server.port(), "", "");
    {
        ::setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
        // The last argument turns on TLS from the first byte of the connection.
        SMTPClientStream client(InetSSLSocketAddress::any(), remote, 4096, 4096, true);
        const Delivery delivery = deliver(client, options.user, options.password);
        EXPECT_EQ(delivery.authResult, 0);
        EXPECT_TRUE(delivery.accepted);
    }
    {
        // A chain the system does not trust: nothing is sent.
        ::setenv("SSL_CERT_FILE", pki.otherCaCert.c_str(), 1);
        SMTPClientStream client(InetSSLSocketAddress::any(), remote, 4096, 4096, true);
        const Delivery delivery = deliver(client, options.user, options.password);
        // A failed handshake leaves the stream bad, so authenticate returns a non-zero result
        // without sending AUTH.
        EXPECT_NE(delivery.authResult, 0);
        EXPECT_FALSE(delivery.accepted);
    }
    ::unsetenv("SSL_CERT_FILE");
    // Only the first client's mail arrives, received over TLS, and only that client's AUTH attempt
    // reached the server.
    const auto mails = server.mails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(server.authAttempts().size(), 1u);
}

} // namespace
} // namespace zanto::smtp
