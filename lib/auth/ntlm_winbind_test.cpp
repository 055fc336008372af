// NTLM with Samba's real helper: a standalone winbindd in a private mount namespace (its own
// /run on tmpfs, every state directory in a temporary one), the local user "nobody" added to
// its password database, and the helper reached through a wrapper that names that smb.conf.
#include "auth/auth_test_support.h"
#include "auth/ntlm.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zanto::auth::test {
namespace {

using zt::test::ChildProcess;
using zt::test::TempDir;

const char* const kPassword = "Wb-pass 7!x";

// Accepts the NT domain and returns a realm, recording what it was asked.
class RealmHost : public TestServerCallback {
public:
    bool checkNTDomainBindIp(const std::string& user, const std::string& domain, std::string& realm,
                             const zanto::utils::IPAddress&) override
    {
        seenUser = user;
        seenDomain = domain;
        realm = "EXAMPLE.ORG";
        return true;
    }
    std::string seenUser, seenDomain;
};

// Processes whose parent is pid, from /proc.
std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// The processes whose command line contains text, each as its pid and command line.
std::vector<std::string> processesNaming(const std::string& text)
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (cmdline.find(text) == std::string::npos) continue;
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        out.push_back(name + ": " + cmdline);
    }
    return out;
}

class WinbindTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zt::test::isRoot()) {
            skip = "needs root for a private mount namespace";
            return;
        }
        dir = new TempDir;
        const std::string d = dir->path();
        for (const char* sub : {"private", "state", "cache", "lock", "pid", "ncalrpc"})
            ::mkdir((d + "/" + sub).c_str(), 0700);
        conf = d + "/smb.conf";
        zt::test::writeFile(conf, "[global]\n"
                                  "server role = standalone server\n"
                                  "netbios name = TESTHOST\n"
                                  "workgroup = TESTGROUP\n"
                                  "passdb backend = tdbsam:" + d + "/passdb.tdb\n"
                                  "private dir = " + d + "/private\n"
                                  "state directory = " + d + "/state\n"
                                  "cache directory = " + d + "/cache\n"
                                  "lock directory = " + d + "/lock\n"
                                  "pid directory = " + d + "/pid\n"
                                  "ncalrpc dir = " + d + "/ncalrpc\n"
                                  "log file = " + d + "/log.%m\n");
        // Single-threaded still: the whole process moves to a namespace of its own.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/samba", 0755) != 0) {
            skip = std::string("private /run: ") + std::strerror(errno);
            return;
        }
        // From here on, whatever the suite starts stays below it (see endDescendants).
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        subreaper = true;
        auto added = zt::test::runCommand({"/usr/bin/smbpasswd", "-c", conf, "-a", "-s", "nobody"},
                                          std::string(kPassword) + "\n" + kPassword + "\n");
        if (added.exitCode != 0) {
            skip = "smbpasswd: " + added.err;
            return;
        }
        winbindd = new ChildProcess({"/usr/sbin/winbindd", "-s", conf, "-F", "--no-process-group"});
        const std::string pipe = "/run/samba/winbindd/pipe";
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!zt::test::pathExists(pipe) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!zt::test::pathExists(pipe)) {
            skip = "winbindd did not come up: " + winbindd->output();
            return;
        }
        wrapper = d + "/ntlm_auth";
        zt::test::writeFile(wrapper, "#!/bin/sh\nexec /usr/bin/ntlm_auth --configfile=" + conf + " \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
        NtlmHelperSettings settings;
        settings.ntlmAuthPath = wrapper;
        NtlmHelperSettings::set(settings);
    }

    static void TearDownTestSuite()
    {
        if (winbindd != nullptr) {
            winbindd->stop(SIGTERM);
            delete winbindd;
            winbindd = nullptr;
        }
        if (subreaper) endDescendants();
        if (dir != nullptr) {
            // Nothing the suite started may outlive it: no process names its configuration.
            for (const std::string& process : processesNaming(dir->path() + "/"))
                ADD_FAILURE() << "a process outlived the suite: " << process;
        }
        ::umount2("/run", MNT_DETACH);
        delete dir;
        dir = nullptr;
    }

    // Ends every process this one started, also those its children started: winbindd starts
    // samba-dcerpcd, which daemonizes (a session of its own, its first process gone) and starts
    // rpcd_* workers, so neither names, process groups nor sessions find them. This process is a
    // subreaper, so an orphan below it comes to it rather than to init: until it ends, whatever it
    // started stays its descendant. Each round kills its children (which only it reaps, so their
    // pids cannot be reused under it) and reaps the ended ones; their children come to it next
    // round. No child left means no descendant left.
    static void endDescendants()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(zt::test::kAwaitMs);
        for (;;) {
            pid_t reaped;
            while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
            }
            if (reaped < 0 && errno == ECHILD) return;
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "descendants of the test did not end";
                return;
            }
            for (pid_t pid : childrenOf(::getpid()))
                ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void SetUp() override
    {
        if (!skip.empty()) GTEST_SKIP() << skip;
    }

    static inline TempDir* dir = nullptr;
    static inline ChildProcess* winbindd = nullptr;
    static inline bool subreaper = false;
    static inline std::string conf, wrapper, skip;
};

TEST_F(WinbindTest, OurClientAgainstOurServer)
{
    NoFailurePause noPause;
    for (bool right : {true, false}) {
        boost::shared_ptr<RealmHost> host(new RealmHost);
        host->passwords["nobody@EXAMPLE.ORG"] = "unused";
        NtlmServer server{AuthParamServer()};
        server.setCallback(host);
        NtlmClient client(AuthParamClient("nobody", "TESTHOST", right ? kPassword : "wrong one"));

        std::string message;
        ASSERT_EQ(server.step(message), AuthContinue);
        ASSERT_EQ(client.step(message), AuthContinue);
        // The client's helper never holds the password on its command line.
        std::string cmdline = zt::test::readFile("/proc/" + std::to_string(client.helperPid()) + "/cmdline");
        EXPECT_NE(cmdline.find("--username=nobody"), std::string::npos);
        EXPECT_EQ(cmdline.find(right ? kPassword : "wrong one"), std::string::npos);
        EXPECT_EQ(cmdline.find("--password"), std::string::npos);

        ASSERT_EQ(server.step(message), AuthContinue);
        ASSERT_EQ(client.step(message), AuthSuccess);
        if (right) {
            EXPECT_EQ(server.step(message), AuthSuccess) << host->allLog();
            EXPECT_EQ(server.getAuthenticatedUser(), "nobody@EXAMPLE.ORG");
            EXPECT_EQ(host->seenUser, "nobody");
            EXPECT_EQ(host->seenDomain, "TESTHOST");
        } else {
            EXPECT_EQ(server.step(message), AuthFailed);
            EXPECT_EQ(server.getAuthenticatedUser(), "");
            EXPECT_NE(host->allLog().find("NTLM: authentication has failed."), std::string::npos);
        }
    }
}

// python3-ntlm-auth: an NTLMv2 client of its own, fed the challenge over its input.
TEST_F(WinbindTest, IndependentPythonClientAgainstOurServer)
{
    NoFailurePause noPause;
    const std::string script = dir->file("client.py");
    zt::test::writeFile(script, "import base64, sys\n"
                                "from ntlm_auth.ntlm import NtlmContext\n"
                                "ctx = NtlmContext(sys.argv[1], sys.argv[2], 'TESTHOST', 'CLIENT', ntlm_compatibility=3)\n"
                                "print('NEG ' + base64.b64encode(ctx.step()).decode(), flush=True)\n"
                                "challenge = base64.b64decode(sys.stdin.readline().strip())\n"
                                "print('AUTH ' + base64.b64encode(ctx.step(challenge)).decode(), flush=True)\n");
    const std::string opensslConf = dir->file("openssl.cnf");
    zt::test::writeFile(opensslConf, "openssl_conf = init\n[init]\nproviders = providers\n"
                                     "[providers]\ndefault = on\nlegacy = on\n"
                                     "[on]\nactivate = 1\n");
    for (bool right : {true, false}) {
        boost::shared_ptr<RealmHost> host(new RealmHost);
        host->passwords["nobody@EXAMPLE.ORG"] = "unused";
        NtlmServer server{AuthParamServer()};
        server.setCallback(host);
        ChildProcess python({"/usr/bin/env", "OPENSSL_CONF=" + opensslConf, "/usr/bin/python3", script, "nobody",
                             right ? kPassword : "not it"});
        const std::optional<std::string> negotiate = python.waitForLine("NEG ");
        ASSERT_TRUE(negotiate) << python.output();
        std::string message = negotiate->substr(negotiate->find("NEG ") + 4);
        ASSERT_EQ(server.step(message), AuthContinue) << host->allLog();
        ASSERT_TRUE(python.send(message + "\n"));
        const std::optional<std::string> authenticate = python.waitForLine("AUTH ");
        ASSERT_TRUE(authenticate) << python.output();
        message = authenticate->substr(authenticate->find("AUTH ") + 5);
        EXPECT_EQ(server.step(message), right ? AuthSuccess : AuthFailed) << host->allLog();
        EXPECT_EQ(server.getAuthenticatedUser(), right ? "nobody@EXAMPLE.ORG" : "");
    }
}

} // namespace
} // namespace zanto::auth::test
