// NTLM mechanisms against a stand-in helper script that speaks ntlm_auth's line protocol:
// the relay of both sides, the user check after "AF", and every way the helper can fail.
#include "auth/auth_test_support.h"
#include "auth/ntlm.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zanto::auth::test {
namespace {

using zt::test::TempDir;
using Replies = std::map<std::string, std::string>;

// A helper script: records its arguments and every input line, answers each line by the
// first two characters it starts with.
struct StandIn {
    TempDir dir;
    std::string path = dir.file("ntlm_auth");

    // replies: code -> reply line ("" means read the line and never answer, "EXIT" exits).
    explicit StandIn(const std::map<std::string, std::string>& replies)
    {
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.file("argv") +
                             "'\nwhile IFS= read -r line; do\n  printf '%s\\n' \"$line\" >> '" +
                             dir.file("input") + "'\n  case \"$line\" in\n";
        for (const auto& [code, reply] : replies) {
            script += "    " + code + "*) ";
            if (reply == "EXIT") script += "exit 0;;\n";
            else if (reply.empty()) script += "read -r never;;\n"; // silent until its input closes
            else script += "printf '%s\\n' '" + reply + "';;\n";
        }
        script += "  esac\ndone\n";
        zt::test::writeFile(path, script);
        ::chmod(path.c_str(), 0755);
        ::chmod(dir.path().c_str(), 0755);
    }
    std::string input() const { return zt::test::pathExists(dir.file("input")) ? zt::test::readFile(dir.file("input")) : ""; }
    std::string argv() const { return zt::test::pathExists(dir.file("argv")) ? zt::test::readFile(dir.file("argv")) : ""; }
};

// Points the mechanisms at a helper (and sudo) and a short answer time; restored afterwards.
class HelperSettings {
public:
    HelperSettings(const std::string& helper, int timeoutMs = 5000, const std::string& sudo = "/usr/bin/sudo")
        : saved_(NtlmHelperSettings::get())
    {
        NtlmHelperSettings s;
        s.ntlmAuthPath = helper;
        s.sudoPath = sudo;
        s.readTimeoutMs = timeoutMs;
        NtlmHelperSettings::set(s);
    }
    ~HelperSettings() { NtlmHelperSettings::set(saved_); }

private:
    NtlmHelperSettings saved_;
};

// A host that records what the NT domain check received and answers with a set realm.
class DomainHost : public TestServerCallback {
public:
    bool checkNTDomainBindIp(const std::string& user, const std::string& domain, std::string& realm,
                             const zanto::utils::IPAddress&) override
    {
        seenUser = user;
        seenDomain = domain;
        realm = giveRealm;
        return allow;
    }
    std::string seenUser, seenDomain, giveRealm;
    bool allow = true;
};

bool processGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

std::unique_ptr<NtlmServer> makeServer(const boost::shared_ptr<CallbackServer>& host)
{
    auto server = std::make_unique<NtlmServer>(AuthParamServer());
    server->setCallback(host);
    return server;
}

TEST(NtlmServerTest, RelaysBothMessagesAndMapsTheHelpersUser)
{
    NoFailurePause noPause;
    struct Case {
        const char* af;       // payload of the helper's "AF" answer
        const char* realm;    // realm the host returns
        const char* domain;   // domain the host is asked about
        const char* user;     // user the host is asked about
        const char* lookedUp; // name translated and looked up
    } cases[] = {
        {"TESTHOST\\alice", "", "TESTHOST", "alice", "alice"},
        {"alice", "", "", "alice", "alice"},
        {"A\\B\\C", "", "A", "B\\C", "B\\C"},
        {"DOM\\alice", "EXAMPLE.ORG", "DOM", "alice", "alice@EXAMPLE.ORG"},
    };
    for (const Case& c : cases) {
        StandIn helper({{"YR", "TT Q0hBTExFTkdF"}, {"KK", std::string("AF ") + c.af}});
        HelperSettings settings(helper.path);
        boost::shared_ptr<DomainHost> host(new DomainHost);
        host->giveRealm = c.realm;
        host->passwords[c.lookedUp] = "x";
        auto server = makeServer(host);

        std::string message;
        ASSERT_EQ(server->step(message), AuthContinue) << c.af;
        EXPECT_EQ(message, "");
        message = " TlRMTVNTUAAB\r\n";
        ASSERT_EQ(server->step(message), AuthContinue);
        EXPECT_EQ(message, "Q0hBTExFTkdF");
        message = "TlRMTVNTUAAD";
        EXPECT_EQ(server->step(message), AuthSuccess) << c.af;
        EXPECT_EQ(message, "TlRMTVNTUAAD");
        EXPECT_EQ(server->getAuthenticatedUser(), c.lookedUp);
        EXPECT_EQ(host->seenDomain, c.domain);
        EXPECT_EQ(host->seenUser, c.user);
        EXPECT_EQ(helper.input(), "YR TlRMTVNTUAAB\nKK TlRMTVNTUAAD\n");
        EXPECT_NE(host->allLog().find(std::string("NTLM successfully authenticated user ") + c.lookedUp),
                  std::string::npos);
    }
}

TEST(NtlmServerTest, FirstMessageWithTheFirstStepGetsTheChallengeAtOnce)
{
    StandIn helper(Replies{{"YR", "TT Q0g="}});
    HelperSettings settings(helper.path);
    auto server = makeServer(boost::shared_ptr<CallbackServer>(new TestServerCallback));
    std::string message = "TlRMTVNTUAAB";
    EXPECT_EQ(server->step(message), AuthContinue);
    EXPECT_EQ(message, "Q0g=");
    EXPECT_EQ(server->getName(), "NTLM");
}

TEST(NtlmServerTest, RefusalsByTheHost)
{
    NoFailurePause noPause;
    for (bool domainAllowed : {false, true}) {
        StandIn helper({{"YR", "TT Q0g="}, {"KK", "AF DOM\\bob"}});
        HelperSettings settings(helper.path);
        boost::shared_ptr<DomainHost> host(new DomainHost);
        host->allow = domainAllowed; // bob is never a known user
        auto server = makeServer(host);
        std::string message = "TlRMTVNTUAAB";
        ASSERT_EQ(server->step(message), AuthContinue);
        message = "TlRMTVNTUAAD";
        EXPECT_EQ(server->step(message), AuthFailed);
        EXPECT_EQ(server->getAuthenticatedUser(), "");
        if (domainAllowed) {
            EXPECT_NE(host->allLog().find("NTLM cannot find user bob"), std::string::npos);
        } else {
            EXPECT_EQ(message, "");
            EXPECT_EQ(host->allLog(), "");
        }
    }
}

// Every way the helper or the peer can break the server's exchange.
TEST(NtlmServerTest, HelperAndPeerFailures)
{
    NoFailurePause noPause;
    struct Case {
        const char* name;
        std::map<std::string, std::string> replies;
        std::string first, second;      // peer messages; second empty: stop after the first
        AuthenticationStatus last;      // status of the last step
        const char* logged;             // text expected in the log
        bool helperKilled;
        int answerMs;                   // the helper's answer time: short only where it stays silent
    } cases[] = {
        {"silent helper", {{"YR", ""}}, "TlRMTVNTUAAB", "", AuthError, "no response", true, 300},
        {"helper exits", {{"YR", "EXIT"}}, "TlRMTVNTUAAB", "", AuthError, "no response", true, 300},
        {"BH to YR", {{"YR", "BH internal error"}}, "TlRMTVNTUAAB", "", AuthError,
         "unexpected response from NTLM server.(BH internal error)", false, 5000},
        {"garbage to YR", {{"YR", "xyz"}}, "TlRMTVNTUAAB", "", AuthError, "(xyz)", false, 5000},
        {"NA to KK", {{"YR", "TT Q0g="}, {"KK", "NA Logon failure"}}, "TlRMTVNTUAAB", "TlRMTVNTUAAD",
         AuthFailed, "authentication has failed. - NA Logon failure", false, 5000},
        {"BH to KK", {{"YR", "TT Q0g="}, {"KK", "BH broken"}}, "TlRMTVNTUAAB", "TlRMTVNTUAAD", AuthFailed,
         "authentication has failed. - BH broken", false, 5000},
        // The first answer must come in time, so the silence at KK costs the whole wait.
        {"silent at KK", {{"YR", "TT Q0g="}, {"KK", ""}}, "TlRMTVNTUAAB", "TlRMTVNTUAAD", AuthError,
         "no response", true, 3000},
    };
    for (const Case& c : cases) {
        StandIn helper(c.replies);
        HelperSettings settings(helper.path, c.answerMs);
        boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
        pid_t pid;
        {
            auto server = makeServer(host);
            std::string message = c.first;
            AuthenticationStatus status = server->step(message);
            if (!c.second.empty()) {
                ASSERT_EQ(status, AuthContinue) << c.name;
                message = c.second;
                status = server->step(message);
            }
            EXPECT_EQ(status, c.last) << c.name;
            EXPECT_NE(host->allLog().find(c.logged), std::string::npos) << c.name << ": " << host->allLog();
            EXPECT_EQ(server->getAuthenticatedUser(), "");
            pid = server->helperPid();
            if (c.helperKilled) {
                // Ended already (a silent helper only by the kill, its input is still open);
                // reaped once the mechanism goes.
                siginfo_t info{};
                ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << c.name;
                EXPECT_TRUE(info.si_code == CLD_KILLED || info.si_code == CLD_EXITED) << c.name;
            }
        }
        EXPECT_TRUE(processGone(pid)) << c.name;
    }
}

TEST(NtlmServerTest, PeerTextThatIsNotOneBase64LineNeverReachesTheHelper)
{
    NoFailurePause noPause;
    for (const char* bad : {"TlRM\nKK TlRMTVNTUAAD", "TlRM TlRM", "TlRM;rm", "\n", "TlRM\r\nYR"}) {
        for (bool atSecondStep : {false, true}) {
            StandIn helper({{"YR", "TT Q0g="}, {"KK", "AF DOM\\alice"}});
            HelperSettings settings(helper.path);
            boost::shared_ptr<TestServerCallback> host(new TestServerCallback);
            host->passwords["alice"] = "x";
            auto server = makeServer(host);
            std::string message;
            ASSERT_EQ(server->step(message), AuthContinue);
            if (atSecondStep) {
                message = "TlRMTVNTUAAB";
                ASSERT_EQ(server->step(message), AuthContinue);
            }
            message = bad;
            EXPECT_EQ(server->step(message), AuthFailed) << bad;
            EXPECT_EQ(server->getAuthenticatedUser(), "");
            EXPECT_EQ(helper.input(), atSecondStep ? "YR TlRMTVNTUAAB\n" : "");
        }
    }
}

TEST(NtlmServerTest, HelperThatCannotRunIsAnErrorWithoutPause)
{
    TempDir dir;
    zt::test::writeFile(dir.file("not-executable"), "#!/bin/sh\n");
    for (const std::string& path : {dir.file("missing"), dir.file("not-executable")}) {
        HelperSettings settings(path);
        auto server = makeServer(boost::shared_ptr<CallbackServer>(new TestServerCallback));
        std::string message;
        EXPECT_EQ(server->step(message), AuthError) << path;
    }
}

// A helper that never answers is given its whole answer time as the caller measures it on the
// steady clock: the time left is never cut to whole milliseconds below what is left.
TEST(NtlmHelperProcessTest, ASilentHelperHasItsWholeAnswerTime)
{
    constexpr int kAnswerMs = 5;
    constexpr int kTries = 20;
    HelperSettings settings("/bin/sleep", kAnswerMs);
    const std::chrono::milliseconds answerTime(kAnswerMs);
    int early = 0;
    std::chrono::nanoseconds shortest = std::chrono::nanoseconds::max();
    for (int i = 0; i < kTries; ++i) {
        NtlmHelperProcess helper;
        ASSERT_TRUE(helper.start({"/bin/sleep", "60"}));
        std::string answer;
        const auto started = std::chrono::steady_clock::now();
        const bool answered = helper.exchange("YR TlRMTVNTUAAB", answer);
        const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(answered) << answer;
        if (took < answerTime) ++early;
        shortest = std::min(shortest, took);
    }
    EXPECT_EQ(early, 0) << early << " of " << kTries << " exchanges gave up before " << kAnswerMs
                        << " ms, the soonest after " << shortest.count() << " ns";
}

// Not root: the helper runs through sudo with the helper's path and protocol as arguments.
TEST(NtlmServerTest, RunsTheHelperThroughSudoWhenNotRoot)
{
    StandIn fakeSudo(Replies{{"YR", "TT Q0g="}});
    auto run = [&]() {
        HelperSettings settings("/somewhere/ntlm_auth", 5000, fakeSudo.path);
        auto server = makeServer(boost::shared_ptr<CallbackServer>(new TestServerCallback));
        std::string message = "TlRMTVNTUAAB";
        return server->step(message) == AuthContinue && message == "Q0g=";
    };
    if (::geteuid() == 0) {
        ::chmod(fakeSudo.dir.path().c_str(), 0777);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
            _exit(run() ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(::waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    } else {
        EXPECT_TRUE(run());
    }
    EXPECT_EQ(fakeSudo.argv(), "/somewhere/ntlm_auth\n--helper-protocol=squid-2.5-ntlmssp\n");
}

TEST(NtlmClientTest, SendsThePasswordOverInputAndRelaysBothMessages)
{
    NoFailurePause noPause;
    StandIn helper({{"PW", "OK"}, {"YR", "YR TlRMTVNTUAAB"}, {"TT", "AF TlRMTVNTUAAD"}});
    HelperSettings settings(helper.path);
    NtlmClient client(AuthParamClient("alice", "DOM", "s3cret pass"));
    std::string message = "ignored";
    ASSERT_EQ(client.step(message), AuthContinue);
    EXPECT_EQ(message, "TlRMTVNTUAAB\n"); // the answer's line feed stays
    message = "Q0hBTExFTkdF";
    EXPECT_EQ(client.step(message), AuthSuccess);
    EXPECT_EQ(message, "TlRMTVNTUAAD\n");
    EXPECT_EQ(helper.input(), "PW " + toBase64Line("s3cret pass") + "\nYR\nTT Q0hBTExFTkdF\n");
    EXPECT_EQ(helper.argv(), "--helper-protocol=ntlmssp-client-1\n--username=alice\n--domain=DOM\n");
    EXPECT_EQ(client.getName(), "NTLM");
}

TEST(NtlmClientTest, AnswersARepeatedPasswordRequest)
{
    // The stand-in asks for the password until told twice: a marker file flips it.
    StandIn helper(Replies{{"PW", "OK"}});
    std::string flag = helper.dir.file("asked");
    std::string script = "#!/bin/sh\nwhile IFS= read -r line; do\n printf '%s\\n' \"$line\" >> '" +
                         helper.dir.file("input") + "'\n case \"$line\" in\n  PW*) echo OK;;\n  YR*) if [ -e '" +
                         flag + "' ]; then echo 'YR TlRM'; else : > '" + flag + "'; echo PW; fi;;\n esac\ndone\n";
    zt::test::writeFile(helper.path, script);
    HelperSettings settings(helper.path);
    NtlmClient client(AuthParamClient("alice", "DOM", "pw"));
    std::string message;
    EXPECT_EQ(client.step(message), AuthContinue);
    EXPECT_EQ(message, "TlRM\n");
    std::string pw = "PW " + toBase64Line("pw") + "\n";
    EXPECT_EQ(helper.input(), pw + "YR\n" + pw + "YR\n");
}

TEST(NtlmClientTest, Failures)
{
    NoFailurePause noPause;
    struct Case {
        const char* name;
        std::map<std::string, std::string> replies;
        bool reachSecond;  // the first step succeeds
        std::string serverMessage;
    } cases[] = {
        {"silent at PW", {{"PW", ""}}, false, ""},
        {"exit at YR", {{"PW", "OK"}, {"YR", "EXIT"}}, false, ""},
        {"BH at YR", {{"PW", "OK"}, {"YR", "BH no"}}, false, ""},
        {"PW refused", {{"PW", "BH bad password"}}, false, ""},
        {"silent at TT", {{"PW", "OK"}, {"YR", "YR TlRM"}, {"TT", ""}}, true, "Q0g="},
        {"NA at TT", {{"PW", "OK"}, {"YR", "YR TlRM"}, {"TT", "NA no"}}, true, "Q0g="},
        {"line feed injection", {{"PW", "OK"}, {"YR", "YR TlRM"}, {"TT", "AF x"}}, true, "Q0g=\nPW eA=="},
        {"empty server message", {{"PW", "OK"}, {"YR", "YR TlRM"}, {"TT", "AF x"}}, true, ""},
    };
    for (const Case& c : cases) {
        StandIn helper(c.replies);
        // Where the first step fails anyway a short wait does; the second step needs a timely first answer.
        HelperSettings settings(helper.path, c.reachSecond ? 3000 : 300);
        pid_t pid;
        {
            NtlmClient client(AuthParamClient("alice", "DOM", "pw"));
            std::string message;
            AuthenticationStatus status = client.step(message);
            if (c.reachSecond) {
                ASSERT_EQ(status, AuthContinue) << c.name;
                message = c.serverMessage;
                status = client.step(message);
            }
            EXPECT_EQ(status, AuthFailed) << c.name;
            pid = client.helperPid();
        }
        EXPECT_TRUE(processGone(pid)) << c.name;
        EXPECT_EQ(helper.input().find("TT Q0g=\nPW"), std::string::npos) << c.name;
    }
    HelperSettings missing("/nonexistent/ntlm_auth");
    NtlmClient client(AuthParamClient("alice", "DOM", "pw"));
    std::string message;
    EXPECT_EQ(client.step(message), AuthFailed);
}

} // namespace
} // namespace zanto::auth::test
