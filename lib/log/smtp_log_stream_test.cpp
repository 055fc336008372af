// The mail log stream against aiosmtpd (and the scripted server for refusals): envelope,
// header and body as the server receives them, AUTH, STARTTLS to a non-loopback server in a
// namespace of the test, and failures that return false without stopping the log.
#include "log/log.h"
#include "log/log_manager.h"
#include "log/smtp_log_stream.h"
#include "smtp_test_support.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>

namespace zanto::log {
namespace {

using zanto::utils::Url;
using zt::test::AiosmtpdOptions;
using zt::test::AiosmtpdServer;

const char kSender[] = "log@example.org";
const char kRecipientUrl[] = "smtp://ops@example.org";

StreamParam streamParam(const std::string& url)
{
    return StreamParam(Url(url), 0, 0, RotateNone, 0, NEVER_ROTATE, 0, 0, 1);
}

// A manager with the given mail settings and one log.
struct MailLog {
    explicit MailLog(const std::string& smtpHost, const std::string& from = kSender)
        : manager(LogManParams(dir.path())), log(&manager, "debug", DefaultLogParam())
    {
        manager.setSmtpHost(Url(smtpHost));
        manager.setSmtpFrom(from);
        manager.setDefaultConfig();
    }

    // The mail stream of url (added on first use).
    boost::shared_ptr<LogStream> stream(const std::string& url = kRecipientUrl)
    {
        if (!log.findStream(Url(url))) {
            EXPECT_EQ(log.addStream(streamParam(url)), 0u) << url;
        }
        return log.findStream(Url(url));
    }

    zt::test::TempDir dir;
    LogMan manager;
    Log log;
};

// The mail's header block before the body, Date line checked and removed.
std::string withoutDate(const std::string& content)
{
    // The header block must open with "Date:<" followed by 24 characters of ctime text and then
    // ">\r\n", so the closing bracket sits at offset 6 + 24 = 30; anything else is reported with
    // its first 40 bytes.
    EXPECT_EQ(content.compare(0, 6, "Date:<"), 0) << content.substr(0, 40);
    const std::size_t end = content.find(">\r\n");
    EXPECT_EQ(end, 6 + 24u) << "ctime text: " << content.substr(0, 40);
    // Skips the three bytes of ">\r\n", so the caller compares From, To, Subject and body exactly;
    // when no closing bracket is found, the whole content is returned so the comparison fails
    // visibly.
    return end == std::string::npos ? content : content.substr(end + 3);
}

TEST(SmtpLogStreamTest, EnvelopeHeaderAndBodyAsTheServerReceivesThem)
{
    // The 3000-byte line gives worked numbers: the body is cut into lines of 998 bytes, 3 × 998 =
    // 2994 with 6 left over, and the subject keeps 989 bytes because "Subject: " adds 9 to make
    // 998.
    const std::string longLine(3000, 'y');
    const struct {
        const char* what;
        std::string text;
        std::string subject;
        std::string body;
    } cases[] = {
        {"one line", "disk full", "disk full", "disk full\r\n"},
        {"lines", "first\r\nsecond\r\nthird", "first", "first\r\nsecond\r\nthird\r\n"},
        {"dots", ".\r\n..\r\n.x", ".", ".\r\n..\r\n.x\r\n"},
        {"bare CR and LF", "a\rb\nc\r\n", "a", "a\r\nb\r\nc\r\n\r\n"},
        {"CR dot CR", "x\r.\rz", "x", "x\r\n.\r\nz\r\n"},
        {"3000-byte line", longLine, std::string(989, 'y'),
         std::string(998, 'y') + "\r\n" + std::string(998, 'y') + "\r\n" + std::string(998, 'y') + "\r\n" +
             std::string(6, 'y') + "\r\n"},
        {"byte 0xFF", "caf\xff", "caf\xff", "caf\xff\r\n"},
    };
    AiosmtpdServer server;
    MailLog mail("smtp://127.0.0.1:" + std::to_string(server.port()));
    std::size_t sent = 0;
    for (const auto& c : cases) {
        EXPECT_TRUE(mail.stream()->logToStream(c.text, 0)) << c.what;
        // Asks for as many mails as have been sent so far, so each case checks the newest one,
        // taken from the back.
        const auto mails = server.mails(++sent);
        ASSERT_EQ(mails.size(), sent) << c.what;
        const zt::test::ReceivedMail& received = mails.back();
        EXPECT_EQ(received.from, kSender);
        EXPECT_EQ(received.to, std::vector<std::string>{"ops@example.org"});
        // With no user in the host URL the stream connects without credentials, so the server
        // records no login.
        EXPECT_EQ(received.login, "") << "no user, no AUTH";
        EXPECT_EQ(withoutDate(received.content),
                  "From:<log@example.org>\r\nTo:<ops@example.org>\r\nSubject: " + c.subject + "\r\n\r\n" +
                      c.body)
            << c.what;
    }
    // Across all seven mails not one AUTH attempt may reach the server.
    EXPECT_TRUE(server.authAttempts().empty());
}

TEST(SmtpLogStreamTest, AuthOnLoopbackThenDelivery)
{
    AiosmtpdServer server;
    const AiosmtpdOptions options;
    const std::string port = std::to_string(server.port());
    MailLog mail("smtp://" + options.user + ":" + options.password + "@127.0.0.1:" + port);
    EXPECT_TRUE(mail.stream()->logToStream("authenticated", 0));
    const auto mails = server.mails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].login, options.user);
    EXPECT_FALSE(mails[0].tls) << "loopback stays plain";
    EXPECT_EQ(server.authAttempts(), std::vector<std::string>{"LOGIN"});

    // A wrong password makes logToStream return false, and the server's count stays at the single
    // earlier mail.
    MailLog wrong("smtp://" + options.user + ":wrong@127.0.0.1:" + port);
    EXPECT_FALSE(wrong.stream()->logToStream("refused", 0));
    EXPECT_EQ(server.mails(0).size(), 1u);
}

TEST(SmtpLogStreamTest, RefusalsReturnFalseAtOnce)
{
    // Each script refuses one stage: MAIL, RCPT, DATA, or the end of the data.
    const char* scripts[] = {
        R"({"rules": [["mail", "550 5.7.1 sender refused\r\n"]]})",
        R"({"rules": [["rcpt", "550 5.1.1 no such user\r\n"]]})",
        R"({"rules": [["data", "554 5.3.0 no\r\n"]]})",
        R"({"data_end": "552 5.3.4 too big\r\n"})",
    };
    // Under the 30 s receive time-out that a needless wait for a reply would meet.
    const auto bound = zt::test::scaled(std::chrono::seconds(10));
    for (const char* script : scripts) {
        zt::test::ScriptedSmtpServer server(script);
        MailLog mail("smtp://127.0.0.1:" + std::to_string(server.port()));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(mail.stream()->logToStream("lost", 0)) << script;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Each refusal must return well before the receive time-out, so the stream cannot be
        // waiting for a reply it will never get.
        EXPECT_LT(took, bound) << script << ": " << took.count() << " ms";
        server.transcript();
    }
}

// True when a connection waits on the listening socket.
bool connectionPending(const zt::test::BoundLoopbackSocket& listener)
{
    pollfd wait{listener.fd(), POLLIN, 0};
    return poll(&wait, 1, 0) > 0;
}

TEST(SmtpLogStreamTest, UnsafeAddressesSendNothing)
{
    zt::test::BoundLoopbackSocket listener;
    const std::string host = "smtp://127.0.0.1:" + std::to_string(listener.port());
    // A sender holding a line break and an angle bracket would add a RCPT command of its own;
    // isSafeMailAddress rejects it before any socket is opened.
    MailLog badSender(host, "log@example.org>\r\nrcpt to:<evil@example.org");
    EXPECT_FALSE(badSender.stream()->logToStream("x", 0));
    MailLog badRecipient(host);
    EXPECT_FALSE(badRecipient.stream("smtp://o<ps@example.org")->logToStream("x", 0));
    // Nothing accepts on the bound socket, so a connection attempt by either stream would still be
    // waiting here.
    EXPECT_FALSE(connectionPending(listener));
}

TEST(SmtpLogStreamTest, UnresolvableHostFailsWithoutStoppingTheLog)
{
    // Names under .invalid never resolve, so the InetSocketAddress construction fails and the
    // exception is caught inside the stream.
    MailLog mail("smtp://no-such-host.invalid:25");
    ASSERT_EQ(mail.log.addStream(streamParam("file:///debug.log")), 0u);
    EXPECT_FALSE(mail.stream()->logToStream("lost", 0));
    mail.log.log(std::string("first"));
    mail.log.log(std::string("second"));
    std::string line;
    // Entry 1 of the file log is the second message, which shows that logging went on after the
    // failed mail.
    ASSERT_TRUE(mail.log.read(Url("file:///debug.log"), line, 1));
    EXPECT_NE(line.find("second"), std::string::npos) << line;
}

TEST(SmtpLogStreamTest, LogDriverMailsThroughTheManagersSettings)
{
    AiosmtpdServer server;
    zt::test::TempDir root;
    // The driver binary gets the smtp stream, a file stream and the manager's mail settings from
    // its command line, and it logs one message to both streams.
    const zt::test::CommandResult result = zt::test::runCommand(
        {zt::test::buildDir() + "/tests/logdriver/log_driver", "--root", root.path(), "--url", kRecipientUrl,
         "--url", "file:///driver.log", "--smtp-host", "smtp://127.0.0.1:" + std::to_string(server.port()),
         "--smtp-from", kSender, "from the driver"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto mails = server.mails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].content.find("Subject: from the driver\r\n"), std::string::npos) << mails[0].content;
    EXPECT_NE(zt::test::readFile(root.file("driver.log")).find("from the driver"), std::string::npos);
}

TEST(SmtpLogStreamTest, NewManagerKnowsAllSixSchemes)
{
    LogMan manager{LogManParams()};
    // The six schemes are compared in sorted order.
    EXPECT_EQ(manager.getProtocols(),
              (std::vector<std::string>{"file", "radius", "smtp", "stderr", "syslog", "winlog"}));
}

TEST(SmtpLogStreamTest, ManagerListsTheTcpEndpoint)
{
    // The manager's server uses port 2525, but the endpoint listed is 2526, taken from the stream
    // URL's host and port, with protocol TCP from getProtocolType.
    MailLog mail("smtp://127.0.0.1:2525");
    mail.stream("smtp://ops@127.0.0.1:2526/");
    std::vector<IpConfig> endpoints;
    mail.manager.getIpConfig(endpoints);
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].protocolType, IpConfig::ProtocolTcp);
    EXPECT_EQ(endpoints[0].ip, 0x7F000001u);
    EXPECT_EQ(endpoints[0].port, 2526u);
}

// --- A mail server that is not on loopback: 192.0.2.1 on a dummy interface in a namespace ---

class SmtpLogStreamTlsTest : public ::testing::Test {
protected:
    // An address from the documentation range, not loopback, so the client must secure the
    // connection with STARTTLS before it sends credentials.
    static constexpr const char* kAddress = "192.0.2.1";

    // A server certificate for the address from the test CA, made once for the suite.
    static void SetUpTestSuite()
    {
        // Without root nothing is created; SetUp skips each test the same way, so certDir is only
        // used when it was made.
        if (!zt::test::isRoot()) return;
        certDir = new zt::test::TempDir();
        const zt::test::TempDir& dir = *certDir;
        const zt::test::TestPki& pki = zt::test::testPki();
        // The subjectAltName carries the IP, so a certificate check against the connected address
        // can succeed.
        zt::test::writeFile(dir.file("ext.cnf"), std::string("subjectAltName=IP:") + kAddress + "\n");
        zt::test::runOrFail({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj",
                             std::string("/CN=") + kAddress, "-keyout", dir.file("mail.key"), "-out",
                             dir.file("mail.csr")});
        // Signed by the test CA, which SetUp names in SSL_CERT_FILE for the client.
        zt::test::runOrFail({"openssl", "x509", "-req", "-sha256", "-days", "3650", "-in",
                             dir.file("mail.csr"), "-CA", pki.caCert, "-CAkey", pki.caKey, "-set_serial", "7",
                             "-extfile", dir.file("ext.cnf"), "-out", dir.file("mail.crt")});
    }

    static void TearDownTestSuite()
    {
        delete certDir;
        certDir = nullptr;
    }

    void SetUp() override
    {
        ZT_REQUIRE_ROOT();
        ns = std::make_unique<zt::test::NetNamespace>();
        // A dummy interface where the kernel has the driver, else the namespace's own lo: either
        // way the address is not a loopback address to the client.
        std::string device = "mail0";
        // If creating the dummy link fails, the address goes on the namespace's own lo, which is
        // still not 127.0.0.1.
        if (ns->run({"ip", "link", "add", device, "type", "dummy"}).exitCode != 0) device = "lo";
        zt::test::runOrFail(ns->exec({"ip", "addr", "add", std::string(kAddress) + "/24", "dev", device}));
        zt::test::runOrFail(ns->exec({"ip", "link", "set", device, "up"}));
        ::setenv("SSL_CERT_FILE", zt::test::testPki().caCert.c_str(), 1);
    }

    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // aiosmtpd on port 25 of the address, with STARTTLS when asked.
    std::unique_ptr<AiosmtpdServer> startServer(bool starttls)
    {
        AiosmtpdOptions options;
        options.host = kAddress;
        // Port 25 matches the default that LSSmtp uses when the host URL names no port, as in
        // every URL these tests build.
        options.port = 25;
        options.netns = ns.get();
        if (starttls) {
            options.starttlsCert = certDir->file("mail.crt");
            options.starttlsKey = certDir->file("mail.key");
        }
        return std::make_unique<AiosmtpdServer>(options);
    }

    // One mail from inside the namespace; the stream's result.
    bool send(const std::string& smtpHost)
    {
        MailLog mail(smtpHost);
        const zt::test::NetNamespace::Enter inside(*ns);
        return mail.stream()->logToStream("over TLS", 0);
    }

    std::string credentials() const
    {
        const AiosmtpdOptions options;
        return options.user + ":" + options.password + "@";
    }

    static zt::test::TempDir* certDir;
    std::unique_ptr<zt::test::NetNamespace> ns;
};

zt::test::TempDir* SmtpLogStreamTlsTest::certDir = nullptr;

TEST_F(SmtpLogStreamTlsTest, AuthOnlyAfterStartTls)
{
    auto server = startServer(true);
    // Succeeds only if STARTTLS came first; the mail then shows tls and a single LOGIN attempt.
    EXPECT_TRUE(send("smtp://" + credentials() + kAddress));
    const auto mails = server->mails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].login, AiosmtpdOptions().user);
    EXPECT_EQ(server->authAttempts(), std::vector<std::string>{"LOGIN"});
}

TEST_F(SmtpLogStreamTlsTest, UntrustedServerGetsNoCredentials)
{
    auto server = startServer(true);
    ::setenv("SSL_CERT_FILE", zt::test::testPki().otherCaCert.c_str(), 1);
    // With a CA the server's certificate does not chain to, the TLS check fails, so the send fails
    // and no credentials or mail reach the server.
    EXPECT_FALSE(send("smtp://" + credentials() + kAddress));
    EXPECT_TRUE(server->authAttempts().empty());
    EXPECT_TRUE(server->mails(0).empty());
}

TEST_F(SmtpLogStreamTlsTest, NoStartTlsOfferedNoCredentials)
{
    auto server = startServer(false);
    // With credentials but no STARTTLS offered the stream refuses to send at all, while the mail
    // without credentials below is delivered in plain text.
    EXPECT_FALSE(send("smtp://" + credentials() + kAddress));
    EXPECT_TRUE(server->authAttempts().empty());
    EXPECT_TRUE(server->mails(0).empty());
    // Mail without AUTH stays plain.
    EXPECT_TRUE(send(std::string("smtp://") + kAddress));
    const auto mails = server->mails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_FALSE(mails[0].tls);
}

} // namespace
} // namespace zanto::log
