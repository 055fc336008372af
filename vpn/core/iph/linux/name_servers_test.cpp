// The tunnel's name servers in /etc/resolv.conf. Each test runs in a private mount namespace
// with a temporary file bind-mounted over /etc/resolv.conf, so the machine's own file is never
// touched, and with a state directory of its own.
#include "core/iph/iph.h"
#include "core/iph/linux/name_server_state.h"
#include "private_resolv_conf.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <optional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using zt::test::ipv4;
using zt::test::readFile;
using zt::test::runThenKill;
using zt::test::TempDir;
using zt::test::writeFile;

const char* const kResolvConf = "/etc/resolv.conf";
// The fixture's starting file: two servers, one search domain and an options line; the options
// line is the 23 bytes that AnotherProgramsRewriteKeepsItsChange erases.
const std::string kOriginal = "# written by the network manager\nnameserver 192.168.1.1\n"
                              "nameserver 192.168.1.2\nsearch home.lan\noptions edns0 trust-ad\n";

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Dotted texts of what dnsServers reports, in file order; every entry must carry ifIndex -1, since
// readServers never ties a server to an interface.
std::vector<std::string> servers()
{
    std::list<iph::IpAddressWithInterface> list;
    EXPECT_EQ(iph::dnsServers(list), iph::kOk);
    std::vector<std::string> out;
    for (const auto& s : list) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &s.address, text, sizeof text);
        out.push_back(text);
        EXPECT_EQ(s.ifIndex, -1);
    }
    return out;
}

// dnsSearchDomains answers kOk even when the file cannot be read, so a failure shows up here only
// as an empty list.
std::vector<std::string> domains()
{
    std::list<std::string> list;
    EXPECT_EQ(iph::dnsSearchDomains(list), iph::kOk);
    return {list.begin(), list.end()};
}

class NameServerTest : public ::testing::Test {
protected:
    // The temporary file gets its content before it is mounted over /etc/resolv.conf. The state
    // directory is a not yet existing subdirectory, which dnsSet creates with a single mkdir.
    // Setting it also clears recovered_ and dnsActive_, so each test's first call recovers from
    // its own directory only.
    void SetUp() override
    {
        ZT_REQUIRE_ROOT();
        writeFile(dir.file("resolv.conf"), kOriginal);
        resolvConf.emplace(dir.file("resolv.conf"));
        ASSERT_TRUE(resolvConf->ok()) << resolvConf->error();
        stateDir = dir.file("state");
        iph::setNameServerStateDirectory(stateDir);
    }
    void TearDown() override { resolvConf.reset(); }

    TempDir dir;
    std::string stateDir;
    std::optional<zt::test::PrivateResolvConf> resolvConf;
};

TEST_F(NameServerTest, TunnelServersGoFirstAndTheFileComesBackByteForByte)
{
    // Each original must come back byte for byte: nothing touches the file between dnsSet and
    // dnsRestore, so it still equals resolv.conf.written and the saved bytes are written back.
    // This holds even for an empty file or one without a final newline.
    const std::string originals[] = {
        kOriginal,
        "nameserver 192.168.1.1",           // no final newline
        "",                                 // empty
        "domain lab.lan\nnameserver ::1\n", // the domain keyword, an IPv6 server
    };
    for (const std::string& original : originals) {
        SCOPED_TRACE(original);
        writeFile(kResolvConf, original);
        // The interface index 7 is ignored on Linux, since the name-server functions leave it
        // unnamed.
        ASSERT_EQ(iph::dnsSet(7, ipv4("10.1.1.1"), ipv4("10.1.1.2"), "corp.example"), iph::kOk);
        std::vector<std::string> now = servers();
        ASSERT_GE(now.size(), 2u);
        EXPECT_EQ(now[0], "10.1.1.1");
        EXPECT_EQ(now[1], "10.1.1.2");
        ASSERT_FALSE(domains().empty());
        EXPECT_EQ(domains()[0], "corp.example");
        EXPECT_TRUE(exists(stateDir + "/resolv.conf.saved"));

        ASSERT_EQ(iph::dnsRestore(7), iph::kOk);
        EXPECT_EQ(readFile(kResolvConf), original);
        EXPECT_FALSE(exists(stateDir + "/resolv.conf.saved"));
        EXPECT_FALSE(exists(stateDir + "/resolv.conf.lines"));
    }
    // The own search domains stay behind the tunnel's.
    ASSERT_EQ(iph::dnsSet(7, ipv4("10.1.1.1"), 0, "corp.example"), iph::kOk);
    // After the loop the file is the last original, so its "domain lab.lan" shows as a search
    // domain behind the tunnel's, and the ::1 server is dropped because inet_pton with AF_INET
    // rejects it.
    EXPECT_EQ(domains(), (std::vector<std::string>{"corp.example", "lab.lan"}));
    EXPECT_EQ(servers(), (std::vector<std::string>{"10.1.1.1"})) << "the IPv6 server is not listed";
    ASSERT_EQ(iph::dnsRestore(7), iph::kOk);
}

// The second dnsSet first restores the first one's file, so corp.example leaves. Its empty domain
// adds no search line, which leaves home.lan alone.
TEST_F(NameServerTest, SettingTwiceAddsTheLinesOnce)
{
    ASSERT_EQ(iph::dnsSet(7, ipv4("10.1.1.1"), 0, "corp.example"), iph::kOk);
    ASSERT_EQ(iph::dnsSet(7, ipv4("10.2.2.2"), ipv4("10.2.2.3"), ""), iph::kOk);
    EXPECT_EQ(servers(), (std::vector<std::string>{"10.2.2.2", "10.2.2.3", "192.168.1.1", "192.168.1.2"}));
    EXPECT_EQ(domains(), (std::vector<std::string>{"home.lan"}));
    ASSERT_EQ(iph::dnsRestore(7), iph::kOk);
    EXPECT_EQ(readFile(kResolvConf), kOriginal);
    // With the lines record gone, restoreDns clears any remaining state and reports success.
    EXPECT_EQ(iph::dnsRestore(7), iph::kOk) << "nothing left to restore";
    EXPECT_EQ(readFile(kResolvConf), kOriginal);
}

TEST_F(NameServerTest, BadInputChangesNothingUnsafe)
{
    // A zero dns1 is refused before the state object is reached, so no state file is written.
    EXPECT_EQ(iph::dnsSet(7, 0, ipv4("10.1.1.2"), "corp.example"), iph::kZeroAddress);
    EXPECT_EQ(readFile(kResolvConf), kOriginal);

    // A suffix that is no host name is left out; the servers still go in.
    for (const char* suffix : {"corp.example\nnameserver 6.6.6.6", "bad_name.example", "a b"}) {
        SCOPED_TRACE(suffix);
        ASSERT_EQ(iph::dnsSet(7, ipv4("10.1.1.1"), 0, suffix), iph::kOk);
        EXPECT_EQ(servers(), (std::vector<std::string>{"10.1.1.1", "192.168.1.1", "192.168.1.2"}));
        EXPECT_EQ(domains(), (std::vector<std::string>{"home.lan"}));
        ASSERT_EQ(iph::dnsRestore(7), iph::kOk);
        EXPECT_EQ(readFile(kResolvConf), kOriginal);
    }
}

TEST_F(NameServerTest, AnotherProgramsRewriteKeepsItsChange)
{
    ASSERT_EQ(iph::dnsSet(7, ipv4("10.1.1.1"), 0, "corp.example"), iph::kOk);
    // A program adds a server of its own and drops the options line.
    std::string edited = readFile(kResolvConf);
    edited.insert(0, "nameserver 192.168.1.53\n");
    edited.erase(edited.find("options edns0 trust-ad\n"), 23);
    writeFile(kResolvConf, edited);
    ASSERT_EQ(iph::dnsRestore(7), iph::kOk);
    EXPECT_EQ(readFile(kResolvConf),
              "nameserver 192.168.1.53\n# written by the network manager\nnameserver 192.168.1.1\n"
              "nameserver 192.168.1.2\nsearch home.lan\n");

    // A program replaces the file altogether: nothing of the tunnel is left to take out.
    ASSERT_EQ(iph::dnsSet(7, ipv4("10.1.1.1"), 0, ""), iph::kOk);
    // No tunnel line is found, so restored equals current and the file is not rewritten.
    writeFile(kResolvConf, "nameserver 9.9.9.9\n");
    ASSERT_EQ(iph::dnsRestore(7), iph::kOk);
    EXPECT_EQ(readFile(kResolvConf), "nameserver 9.9.9.9\n");
}

TEST_F(NameServerTest, NextStartAfterACrashRestoresTheFile)
{
    EXPECT_TRUE(runThenKill(
        [] { return iph::dnsSet(7, ipv4("10.1.1.1"), ipv4("10.1.1.2"), "corp.example") == iph::kOk; }));
    EXPECT_NE(readFile(kResolvConf), kOriginal) << "the killed run left its lines";
    // Clearing recovered_ is what makes recoverNameServerSettings read the state files again in
    // this process.
    iph::setNameServerStateDirectory(stateDir); // as a fresh start of the service
    EXPECT_EQ(iph::recoverNameServerSettings(), iph::kOk);
    EXPECT_EQ(readFile(kResolvConf), kOriginal);
    EXPECT_FALSE(exists(stateDir + "/resolv.conf.lines"));

    // Without an explicit recovery the first name-server call does it.
    EXPECT_TRUE(runThenKill([] { return iph::dnsSet(7, ipv4("10.1.1.1"), 0, "") == iph::kOk; }));
    iph::setNameServerStateDirectory(stateDir);
    // dnsRestore first recovers through recoverOnce. Because of the edit, the file no longer
    // matches resolv.conf.written, so only the tunnel's lines go and the appended server stays at
    // the end.
    std::string edited = readFile(kResolvConf) + "nameserver 192.168.1.54\n";
    writeFile(kResolvConf, edited);
    EXPECT_EQ(iph::dnsRestore(7), iph::kOk);
    EXPECT_EQ(readFile(kResolvConf), kOriginal + "nameserver 192.168.1.54\n");
}

TEST_F(NameServerTest, NormalExitRestoresTheFile)
{
    // The child inherits the test's mount namespace, so its writes reach the same private file.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = iph::dnsSet(7, ipv4("10.1.1.1"), 0, "") == iph::kOk && servers()[0] == "10.1.1.1";
        // dnsActive_ is true in the child, so the NameServerState destructor restores the file
        // during exit.
        std::exit(ok ? 0 : 1); // runs the static destructors
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(kResolvConf), kOriginal);
}

TEST_F(NameServerTest, WinsServersGoToTheStateFile)
{
    // A zero wins1 is refused before the directory or the state file is made.
    EXPECT_EQ(iph::winsSet(7, 0, ipv4("10.1.1.9")), iph::kZeroAddress);
    EXPECT_FALSE(exists(stateDir + "/wins"));
    ASSERT_EQ(iph::winsSet(7, ipv4("10.1.1.8"), ipv4("10.1.1.9")), iph::kOk);
    EXPECT_EQ(readFile(stateDir + "/wins"), "10.1.1.8\n10.1.1.9\n");
    // Each winsSet replaces the whole file by rename, so the second server of the earlier call is
    // gone.
    ASSERT_EQ(iph::winsSet(7, ipv4("10.1.1.7"), 0), iph::kOk);
    EXPECT_EQ(readFile(stateDir + "/wins"), "10.1.1.7\n");
    EXPECT_EQ(iph::winsRestore(7), iph::kOk);
    EXPECT_FALSE(exists(stateDir + "/wins"));
    // A preloaded entry shows that winsServers clears the list and adds nothing.
    std::list<iph::IpAddressWithInterface> list{{1, 1}};
    EXPECT_EQ(iph::winsServers(list), iph::kOk);
    EXPECT_TRUE(list.empty());

    // A record a killed run left behind goes at the next start.
    EXPECT_TRUE(runThenKill([] { return iph::winsSet(7, ipv4("10.1.1.8"), 0) == iph::kOk; }));
    EXPECT_TRUE(exists(stateDir + "/wins"));
    iph::setNameServerStateDirectory(stateDir);
    // recoverOnce removes the WINS record whether or not any DNS state exists.
    EXPECT_EQ(iph::recoverNameServerSettings(), iph::kOk);
    EXPECT_FALSE(exists(stateDir + "/wins"));
}

TEST_F(NameServerTest, ServerListsOfTheFile)
{
    writeFile(kResolvConf, "nameserver 10.0.0.1\nnameserver 010.0.0.1\nnameserver 255.255.255.255\n"
                           "nameserver fe80::1\nsearch a.example " +
                               std::string(32, 'x') + " b.example\n");
    EXPECT_EQ(servers(), (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(domains(), (std::vector<std::string>{"a.example", "b.example"}));
    writeFile(kResolvConf, "search a.example\n");
    std::list<iph::IpAddressWithInterface> list;
    // A file that reads fine but has no nameserver line still gives kNoMemory, because readServers
    // treats an empty list as failure.
    EXPECT_EQ(iph::dnsServers(list), iph::kNoMemory) << "no server list";
}

} // namespace
