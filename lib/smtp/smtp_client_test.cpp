// The client against the scripted server: exact transcripts, refusals, hostile replies.
#include "smtp/smtp_client_stream.h"
#include "smtp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace zanto::smtp {
namespace {

using zanto::utils::Inet4Address;
using zanto::utils::InetSocketAddress;
using zt::test::ScriptedSmtpServer;

// Each test gets its own plain-TCP client aimed at the scripted server's loopback port, with
// 4096-octet input and output buffers; nothing is connected until connect().
std::unique_ptr<SMTPClientStream> clientFor(int port)
{
    return std::make_unique<SMTPClientStream>(
        InetSocketAddress::any(), InetSocketAddress(Inet4Address(INADDR_LOOPBACK), port), 4096, 4096);
}

// The steady clock is used so that changes to the wall clock cannot distort the measured times.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A receive time-out three times the bound: a needless wait for a reply, which would meet it,
// then shows however far the bound is stretched.
void setReceiveTimeOutFarPast(SMTPClientStream& client, std::chrono::milliseconds bound)
{
    // Integer division truncates: an unscaled 10 s bound gives 3 * 10000 / 1000 = 30 seconds,
    // while a bound under 334 ms would give 0.
    client.setTimeoutInSeconds(static_cast<unsigned>(3 * bound.count() / 1000));
}

// The transcript's lines, each without its CR LF.
std::vector<std::string> commands(const std::string& transcript)
{
    // Splits at LF and drops the trailing CR. A transcript ending in CR LF yields no empty last
    // entry, because getline fails at the end of input.
    std::vector<std::string> out;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The verb of every transcript line ("ehlo host" -> "ehlo").
std::vector<std::string> verbs(const std::string& transcript)
{
    std::vector<std::string> out;
    for (const std::string& line : commands(transcript))
        out.push_back(line.substr(0, line.find(' ')));
    return out;
}

using Strings = std::vector<std::string>;

// notify 6 is DELAY | FAILURE, so no NOTIFY parameter goes out. The body's ".first" must arrive
// dot-stuffed as "..first", and the unterminated "last" gets CR LF before the closing ".". The
// transcript holds only what the client sent.
TEST(SmtpClientTest, WholeTransactionExactBytes)
{
    ScriptedSmtpServer server("{}");
    auto client = clientFor(server.port());
    client->connect();
    // Read after connect so that it matches the name the EHLO line carried.
    const std::string name = client->getClientName();
    client->initializeSending("log@example.org", "ops@example.org", 6);
    *client << "Subject: x\r\n\r\n.first\r\nlast";
    client->disconnect();
    // True only because disconnect sent the closing "." and the server's default reply accepted
    // it.
    EXPECT_TRUE(client->isDataAccepted());
    EXPECT_EQ(server.transcript(), "ehlo " + name +
                                       "\r\n"
                                       "mail from:<log@example.org>\r\n"
                                       "rcpt to:<ops@example.org>\r\n"
                                       "data\r\n"
                                       "Subject: x\r\n\r\n..first\r\nlast\r\n.\r\n"
                                       "quit\r\n");
}

// A 550 to MAIL fails the stream, so RCPT, DATA, the body and even QUIT are never written. The
// whole run must also end without waiting for a reply that will not come.
TEST(SmtpClientTest, RefusedSenderEndsTheTransactionAtOnce)
{
    ScriptedSmtpServer server(R"({"rules": [["mail", "550 5.1.0 sender rejected\r\n"]]})");
    auto client = clientFor(server.port());
    const auto bound = zt::test::scaled(std::chrono::seconds(10));
    // With the receive time-out at three times the bound, any needless wait would push the run
    // past the bound and fail the elapsed-time check below.
    setReceiveTimeOutFarPast(*client, bound);
    const auto start = std::chrono::steady_clock::now();
    client->connect();
    client->initializeSending("log@example.org", "ops@example.org", 6);
    *client << "never sent\r\n";
    EXPECT_TRUE(client->error());
    client->disconnect();
    const auto took = since(start);
    EXPECT_LT(took, bound) << took.count() << " ms";
    EXPECT_EQ(verbs(server.transcript()), (Strings{"ehlo", "mail"}));
    unsigned code = 0;
    std::string text, description;
    // 550 is a 5yz reply, so the result is 2. The text is the reply after its code, and the
    // description comes from SMTPError's table.
    EXPECT_EQ(client->getLastError(&code, &text, &description), 2);
    EXPECT_EQ(code, 550u);
    EXPECT_EQ(text, "5.1.0 sender rejected");
    EXPECT_EQ(description, "Requested action not taken: mailbox unavailable");
    EXPECT_FALSE(client->isDataAccepted());
    std::string classText;
    // 550 splits into class digit 5 and subject digit 5; a null output pointer is accepted.
    EXPECT_EQ(client->getReplyClass(&classText), 5);
    EXPECT_EQ(classText, SMTPError::getClassText(5));
    EXPECT_EQ(client->getReplySubject(nullptr), 5);
}

// Both lines carry a space after the code, so the second is no continuation. It is read only
// because it is already waiting, and the expected text joins the first line's text with the
// second's, without its code and its "4.5.3".
TEST(SmtpClientTest, FurtherLineAfterRefusalIsReadOnlyWhenAlreadyThere)
{
    // A server that sends a line after its refusal: the line extends the error text.
    ScriptedSmtpServer server(R"({"rules": [["rcpt", "452 too many\r\n452 4.5.3 try later\r\n"]]})");
    auto client = clientFor(server.port());
    client->connect();
    client->initializeSending("a@example.org", "b@example.org", 6);
    std::string text;
    EXPECT_EQ(client->getLastError(nullptr, &text, nullptr), 2);
    EXPECT_EQ(text, "too many try later");
    client->disconnect();
    // The stream failed on RCPT, so disconnect sends no QUIT.
    EXPECT_EQ(verbs(server.transcript()), (Strings{"ehlo", "mail", "rcpt"}));
}

// After a 502 to EHLO, HELO is sent and its default 250 becomes the last reply. The stream stays
// healthy, so QUIT goes out, and no capabilities are stored.
TEST(SmtpClientTest, RefusedExtendedHelloFallsBackToHello)
{
    ScriptedSmtpServer server(R"({"rules": [["ehlo", "502 5.5.1 no ESMTP here\r\n"]]})");
    auto client = clientFor(server.port());
    client->connect();
    EXPECT_FALSE(client->error());
    unsigned code = 0;
    EXPECT_EQ(client->getLastReply(&code, nullptr, nullptr), 0);
    EXPECT_EQ(code, 250u);
    std::vector<std::string> params;
    EXPECT_FALSE(client->getCapability("size", params));
    client->disconnect();
    EXPECT_EQ(verbs(server.transcript()), (Strings{"ehlo", "helo", "quit"}));
}

// Two AUTH lines in different case both feed one "auth" entry, and the double space produces no
// empty parameter. Lookups by "Auth" or "8bitmime" still find entries, so the name is matched
// without regard to case.
TEST(SmtpClientTest, CapabilitiesAndReplyTexts)
{
    ScriptedSmtpServer server(R"({"rules": [
        ["ehlo", "250-scripted greets you\r\n250-AUTH LOGIN  PLAIN\r\n250-auth CRAM-MD5\r\n250-8BITMIME\r\n250 SIZE 1000\r\n"],
        ["mail", "250-first\r\n250 second\r\n"],
        ["rcpt", "250\r\n"]]})");
    auto client = clientFor(server.port());
    client->connect();
    std::vector<std::string> params;
    ASSERT_TRUE(client->getCapability("Auth", params));
    EXPECT_EQ(params, (Strings{"LOGIN", "PLAIN", "CRAM-MD5"}));
    ASSERT_TRUE(client->getCapability("SIZE", params));
    EXPECT_EQ(params, (Strings{"1000"}));
    ASSERT_TRUE(client->getCapability("8bitmime", params));
    EXPECT_TRUE(params.empty());
    EXPECT_FALSE(client->getCapability("scripted", params)) << "the greeting line is no capability";
    unsigned mask = 0;
    EXPECT_TRUE(client->getAuthCapa(mask));
    // 0x1C is CRAM-MD5 0x4 | LOGIN 0x8 | PLAIN 0x10; GSSAPI, DIGEST-MD5 and NTLM were not offered.
    EXPECT_EQ(mask, 0x1Cu);

    // A two-line reply keeps the second line's code; getLastReply drops one CR.
    client->sendMailFromCommand("a@example.org");
    std::string text;
    EXPECT_EQ(client->getLastReply(nullptr, &text, nullptr), 0);
    EXPECT_EQ(text, "first250 second");
    // A bare code has an empty text.
    client->sendRecipientCommand("b@example.org", 6);
    unsigned code = 0;
    EXPECT_EQ(client->getLastReply(&code, &text, nullptr), 0);
    EXPECT_EQ(code, 250u);
    EXPECT_EQ(text, "");
    EXPECT_FALSE(client->error());
    client->disconnect();
}

// Each notify mask paired with the parameter it must produce. 0 gives NEVER, and 8 has no known
// bit, so it gives an empty list. 14 is 8 + 4 + 2: the unknown bit is ignored, but since 14 is not
// exactly DELAY | FAILURE, the parameter is still sent.
TEST(SmtpClientTest, NotifyForms)
{
    const struct {
        unsigned long notify;
        std::string part;
    } cases[] = {
        {6, ""},
        {0, " NOTIFY=NEVER"},
        {5, " NOTIFY=SUCCESS,FAILURE"},
        {1, " NOTIFY=SUCCESS"},
        {7, " NOTIFY=SUCCESS,DELAY,FAILURE"},
        {8, " NOTIFY="},
        {14, " NOTIFY=DELAY,FAILURE"},
    };
    ScriptedSmtpServer server("{}");
    auto client = clientFor(server.port());
    client->connect();
    // One MAIL opens the transaction, and each added recipient then sends its own RCPT line.
    client->initializeSendingPrepare("a@example.org");
    Strings expected{"mail from:<a@example.org>"};
    for (const auto& c : cases) {
        client->initializeSendingAddRecipient("b@example.org", c.notify);
        expected.push_back("rcpt to:<b@example.org>" + c.part);
    }
    client->disconnect();
    Strings sent = commands(server.transcript());
    // The first line carries the host-dependent client name, so it is dropped before comparing.
    sent.erase(sent.begin()); // ehlo
    // No body was opened, so disconnect ends with QUIT and no ".".
    expected.push_back("quit");
    EXPECT_EQ(sent, expected);
}

TEST(SmtpClientTest, UnsafeAddressesInjectNothing)
{
    // The std::string with length 5 keeps the embedded NUL, which a plain literal would cut. The
    // list also covers CR LF and bare LF, ESC, angle brackets and DEL.
    const std::string unsafe[] = {"a@example.org>\r\nrcpt to:<evil@example.org",
                                  "a@example.org\nrset",
                                  std::string("a@x\0y", 5),
                                  "a@example.org\x1b",
                                  "<a@example.org>",
                                  "a@example.org\x7f"};
    EXPECT_TRUE(isSafeMailAddress("first.last+tag@example.org"));
    // The empty address passes the check.
    EXPECT_TRUE(isSafeMailAddress(""));
    for (const std::string& address : unsafe) {
        EXPECT_FALSE(isSafeMailAddress(address)) << address;
        for (const bool asSender : {true, false}) {
            // A fresh server for each address and role keeps each transcript to one attempt.
            ScriptedSmtpServer server("{}");
            auto client = clientFor(server.port());
            client->connect();
            if (asSender)
                client->initializeSending(address, "b@example.org", 6);
            else
                client->initializeSending("a@example.org", address, 6);
            EXPECT_TRUE(client->error());
            client->disconnect();
            // An unsafe sender stops the stream before MAIL. An unsafe recipient stops it after
            // MAIL, before RCPT. QUIT follows in neither case.
            const Strings expected = asSender ? Strings{"ehlo"} : Strings{"ehlo", "mail"};
            EXPECT_EQ(verbs(server.transcript()), expected) << address;
        }
    }
}

// Each script keeps replying without end or sends an oversized line; 5000 octets is past
// kMaxReplyLine's 4096. Because the receive time-out is far past the bound, only the line and
// line-count limits can end each case in time.
TEST(SmtpClientTest, HostileRepliesFailTheReadWithinTheirBounds)
{
    const struct {
        const char* what;
        std::string script;
    } cases[] = {
        {"endless multi-line reply", R"({"rules": [["mail", "@endless"]]})"},
        {"endless line", R"({"rules": [["mail", "@longline"]]})"},
        {"endless capabilities", R"({"rules": [["ehlo", "@endless"]]})"},
        {"line over the limit", R"({"rules": [["mail", "250 )" + std::string(5000, 'x') + R"(\r\n"]]})"},
    };
    const auto bound = zt::test::scaled(std::chrono::seconds(10));
    for (const auto& c : cases) {
        ScriptedSmtpServer server(c.script);
        auto client = clientFor(server.port());
        setReceiveTimeOutFarPast(*client, bound);
        const auto start = std::chrono::steady_clock::now();
        client->connect();
        client->initializeSending("a@example.org", "b@example.org", 6);
        EXPECT_TRUE(client->error()) << c.what;
        EXPECT_FALSE(client->good()) << c.what;
        client->disconnect();
        const auto took = since(start);
        EXPECT_LT(took, bound) << c.what << ": " << took.count() << " ms";
        const Strings sent = verbs(server.transcript());
        // How far each case got differs, so only the absence of DATA is checked.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "data"), 0) << c.what;
    }
}

TEST(SmtpClientTest, SilentServerEndsAtTheReceiveTimeOut)
{
    // The server never greets. connect then fails on the first read, and not even EHLO is written.
    ScriptedSmtpServer server(R"({"greeting": "@silent"})");
    auto client = clientFor(server.port());
    // 0 s plus 300000 µs sets a 300 ms time-out; the 250 ms floor below leaves room for timer
    // slack.
    client->setTimeoutInSeconds(0);
    client->setTimeoutInuSeconds(300000);
    const auto start = std::chrono::steady_clock::now();
    client->connect();
    client->initializeSending("a@example.org", "b@example.org", 6);
    const auto elapsed = since(start);
    EXPECT_TRUE(client->error());
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    // Not the 30 s default.
    EXPECT_LT(elapsed, zt::test::scaled(std::chrono::seconds(10))) << elapsed.count() << " ms";
    client->disconnect();
    // No greeting: no QUIT either.
    EXPECT_EQ(verbs(server.transcript()), (Strings{}));
}

TEST(SmtpClientTest, WaitForTheCloseAfterQuitIsBoundedInTotal)
{
    // The server keeps the connection open after QUIT. disconnect must wait at least roughly the
    // 400 ms time-out, but only one time-out in all.
    ScriptedSmtpServer server(R"({"rules": [["quit", "@linger"]]})");
    auto client = clientFor(server.port());
    client->setTimeoutInSeconds(0);
    client->setTimeoutInuSeconds(400000);
    client->connect();
    const auto start = std::chrono::steady_clock::now();
    client->disconnect();
    const auto elapsed = since(start);
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, zt::test::scaled(std::chrono::seconds(3))) << elapsed.count() << " ms";
    EXPECT_EQ(verbs(server.transcript()), (Strings{"ehlo", "quit"}));
}

TEST(SmtpClientTest, FailedStreamSendsNeitherEndOfDataNorQuit)
{
    // A 554 to DATA fails the stream, so neither the body, the closing "." nor QUIT is written.
    ScriptedSmtpServer server(R"({"rules": [["data", "554 no\r\n"]]})");
    auto client = clientFor(server.port());
    client->connect();
    client->initializeSending("a@example.org", "b@example.org", 6);
    *client << "body\r\n";
    client->disconnect();
    EXPECT_EQ(verbs(server.transcript()), (Strings{"ehlo", "mail", "rcpt", "data"}));
    EXPECT_EQ(client->getLastError(nullptr, nullptr, nullptr), 2);
}

TEST(SmtpClientTest, BodyFromAnInputStream)
{
    ScriptedSmtpServer server("{}");
    auto client = clientFor(server.port());
    client->connect();
    client->initializeSending("a@example.org", "b@example.org", 6);
    // The body mixes CR LF and bare LF, a line starting with ".", a 0xff octet, a lone CR and an
    // unterminated last line.
    std::istringstream body(std::string("one\r\n.two\n\xff\rthree\nunterminated"));
    // The operator returns the same client so that further writes can chain.
    SMTPClientStream& same = *client << body;
    EXPECT_EQ(&same, client.get());
    client->disconnect();
    const std::string transcript = server.transcript();
    // The 6 skips "data\r\n", leaving only the body, its end and QUIT.
    const std::string data = transcript.substr(transcript.find("data\r\n") + 6);
    // The lone CR is dropped, which joins the 0xff octet to "three", and the unterminated last
    // line still gets CR LF.
    EXPECT_EQ(data, "one\r\n..two\r\n\xffthree\r\nunterminated\r\n.\r\nquit\r\n");
}

TEST(SmtpClientTest, Authentication)
{
    // Rules key on the client's lines: "auth" and the first answer line each draw a 334 prompt,
    // and the case's reply follows the second answer.
    const std::string prompts = R"(["auth", "334 VXNlcm5hbWU6\r\n"], ["dGlt", "334 UGFzc3dvcmQ6\r\n"], )";
    const struct {
        std::string passwordReply;
        int result;
        bool healthy;
    } cases[] = {
        {"235 2.7.0 ok", 0, true},
        {"534 5.7.9 too weak", 1, false},
        {"538 5.7.11 encrypt first", 2, false},
        {"535 5.7.8 wrong", 4, false},
        {"334 VGhpcmQ6", 4, false}, // a third prompt: the mechanism has nothing more to say
    };
    for (const auto& c : cases) {
        ScriptedSmtpServer server(R"({"rules": [)" + prompts + R"(["cGFzcw==", ")" + c.passwordReply +
                                  R"(\r\n"]]})");
        auto client = clientFor(server.port());
        client->connect();
        EXPECT_EQ(client->authenticate("tim", "pass", false), c.result) << c.passwordReply;
        EXPECT_EQ(client->good(), c.healthy) << c.passwordReply;
        // A second unforced call answers 3 after success without sending anything, and 4 on a
        // failed stream.
        if (c.result == 0) {
            EXPECT_EQ(client->authenticate("tim", "pass", false), 3);
        } else {
            EXPECT_EQ(client->authenticate("tim", "pass", false), 4) << "failed stream, not forced";
        }
        client->disconnect();
        Strings sent = commands(server.transcript());
        sent.erase(sent.begin());
        // The mechanism name goes out upper-cased; nothing is sent a second time.
        Strings expected{"auth LOGIN", "dGlt", "cGFzcw=="};
        // QUIT is written only while the stream is healthy.
        if (c.healthy) expected.push_back("quit");
        EXPECT_EQ(sent, expected) << c.passwordReply;
    }
}

// AUTH must follow EHLO within connect, and a normal transaction must follow it. The "." appears
// because disconnect ends the open body.
TEST(SmtpClientTest, ConnectWithCredentialsAuthenticatesAfterTheHello)
{
    ScriptedSmtpServer server(
        R"({"rules": [["auth", "334 VXNlcm5hbWU6\r\n"], ["dGlt", "334 UGFzc3dvcmQ6\r\n"], ["cGFzcw==", "235 ok\r\n"]]})");
    auto client = clientFor(server.port());
    client->connect("tim", "pass");
    EXPECT_FALSE(client->error());
    client->initializeSending("a@example.org", "b@example.org", 6);
    client->disconnect();
    EXPECT_EQ(verbs(server.transcript()),
              (Strings{"ehlo", "auth", "dGlt", "cGFzcw==", "mail", "rcpt", "data", ".", "quit"}));
}

TEST(SmtpClientTest, RefusedConnection)
{
    // Nothing listens on this port, so the TCP connect is refused.
    const zt::test::ClosedLoopbackPort closed;
    auto client = clientFor(closed.port());
    client->connect();
    EXPECT_TRUE(client->error());
    // The stream already failed, so these commands write nothing and data is never accepted.
    client->initializeSending("a@example.org", "b@example.org", 6);
    client->disconnect();
    EXPECT_FALSE(client->isDataAccepted());
}

} // namespace
} // namespace zanto::smtp
