/*
 * Unit tests for the service settings, the directory preparation, the process record and the route
 * journal. The journal tests run against the fake iph layer, reset before and after each test, and
 * drive the journal through the facade's ZVpnSysRouteAdd and ZVpnSysRouteDelete once it is
 * attached, so they cover the hook as well as the file. Environment variables are set per case
 * through ScopedEnv and restored when it leaves scope.
 */
#include "tunnelsvc/src/common/product_version.h"
#include "tunnelsvc/src/service/global_data.h"
#include "tunnelsvc/src/service/route_journal.h"
#include "tunnelsvc/src/service/service_settings.h"

#include "core/facade/zvpn.h"
#include "core/iph/fake_iph.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace {

using tunnelsvc::RouteJournal;
using tunnelsvc::ServiceSettings;
using zt::test::TempDir;

std::uint32_t ip(const char* text)
{
    std::uint32_t address = 0;
    inet_pton(AF_INET, text, &address);
    return address;
}

// Builds entries the way the journal does, with the fifth field 0; sameRoute below compares only
// the four fields the journal keeps.
iph::RtEntry route(const char* network, const char* mask, const char* gateway, std::uint32_t ifIndex)
{
    return iph::RtEntry{ip(network), ip(mask), ip(gateway), ifIndex, 0};
}

bool sameRoute(const iph::RtEntry& a, const iph::RtEntry& b)
{
    return a.network == b.network && a.mask == b.mask && a.gateway == b.gateway && a.ifIndex == b.ifIndex;
}

// Sets or clears an environment variable for the test's duration.
class ScopedEnv {
public:
    // Remembers the earlier value, if any, and the destructor puts it back or unsets the name;
    // nullopt unsets the variable for the scope.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// lstat describes a link itself rather than its target, and the mask keeps only the permission
// bits, so 0700 compares directly.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

ServiceSettings paths(const char* config, const char* state, const char* probe)
{
    ServiceSettings settings;
    settings.configDir = config;
    settings.stateDir = state;
    settings.lockProbeDir = probe;
    return settings;
}

TEST(ServiceSettings, EnvironmentReplacesEachPathThatIsSetAndNotEmpty)
{
    struct Case {
        std::optional<std::string> config, state, probe;
        ServiceSettings expected;
    };
    // Unset and empty both leave the defaults. Given values: the state and probe paths gain a
    // trailing slash ("/srv/state" becomes "/srv/state/") while the config path is taken as it is,
    // so "/srv/cfg" stays without one.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, ServiceSettings{}},
        {"", "", "", ServiceSettings{}},
        {"/srv/cfg", "/srv/state", "/srv/probe", paths("/srv/cfg", "/srv/state/", "/srv/probe/")},
        {"/srv/cfg/", "/srv/state/", "/srv/probe/", paths("/srv/cfg/", "/srv/state/", "/srv/probe/")},
    };
    for (const Case& c : cases) {
        ScopedEnv config("ZT_CONFIG_DIR", c.config);
        ScopedEnv state("ZT_STATE_DIR", c.state);
        ScopedEnv probe("ZT_LOCK_PROBE_DIR", c.probe);
        const ServiceSettings settings = ServiceSettings::fromEnvironment();
        EXPECT_EQ(settings.configDir, c.expected.configDir);
        EXPECT_EQ(settings.stateDir, c.expected.stateDir);
        EXPECT_EQ(settings.lockProbeDir, c.expected.lockProbeDir);
    }
    const ServiceSettings defaults;
    EXPECT_EQ(defaults.configDir, "/usr/local/zanto/vpnclient/config");
    EXPECT_EQ(defaults.stateDir, "/run/tunnelsvc/");
    EXPECT_EQ(defaults.lockProbeDir, "/tmp/");
}

TEST(ServiceSettings, LogSizeLimitIsAWholeNumberOfBytesAboveZero)
{
    constexpr unsigned long long kDefault = ServiceSettings::kDefaultLogSizeLimit;
    struct Case {
        std::optional<std::string> value;
        unsigned long long limit;
        bool taken;
    };
    // The largest accepted value is 2^64-1; one more overflows strtoull and is refused. Signs,
    // spaces, suffixes and exponents fail the digits-only check, and "000" parses to 0, which is
    // refused too; each refused case keeps the default.
    const Case cases[] = {
        {std::nullopt, kDefault, true},
        {"", kDefault, true},
        {"100000", 100000, true},
        {"1", 1, true},
        {"18446744073709551615", 18446744073709551615ULL, true},
        // 0 would never rotate the logs.
        {"0", kDefault, false},
        {"000", kDefault, false},
        {"18446744073709551616", kDefault, false},
        {"-1", kDefault, false},
        {"+5", kDefault, false},
        {" 5", kDefault, false},
        {"5 ", kDefault, false},
        {"100k", kDefault, false},
        {"1e6", kDefault, false},
    };
    EXPECT_EQ(kDefault, 10000000u);
    for (const Case& c : cases) {
        ScopedEnv limit("ZT_LOG_SIZE_LIMIT", c.value);
        const ServiceSettings settings = ServiceSettings::fromEnvironment();
        const std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
        EXPECT_EQ(settings.logSizeLimit, c.limit) << shown;
        EXPECT_EQ(settings.invalid.empty(), c.taken) << shown << ": " << settings.invalid;
        if (!c.taken) {
            EXPECT_EQ(settings.invalid, "ZT_LOG_SIZE_LIMIT must be a whole number of bytes above 0") << shown;
        }
    }
}

TEST(ServiceSettings, StateDirectoryIsMadeOrTightenedToOwnerOnly)
{
    TempDir dir;
    std::string error;
    const std::string fresh = dir.file("fresh/");
    ASSERT_TRUE(tunnelsvc::prepareStateDirectory(fresh, error)) << error;
    EXPECT_EQ(modeOf(dir.file("fresh")), 0700u);

    const std::string open = dir.file("open");
    // chmod follows mkdir because mkdir's mode passes through the umask; 0777 is what the call
    // must tighten.
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ::chmod(open.c_str(), 0777);
    ASSERT_TRUE(tunnelsvc::prepareStateDirectory(open, error)) << error;
    EXPECT_EQ(modeOf(open), 0700u);
}

TEST(ServiceSettings, StateDirectoryRefusesLinksFilesAndMissingParents)
{
    TempDir dir;
    const std::string target = dir.file("target");
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    zt::test::writeFile(dir.file("file"), "x");
    // The link is refused because it is opened without following it, the file because it is no
    // directory, and missing/state because mkdir does not make parents.
    for (const std::string& path : {dir.file("link"), dir.file("file"), dir.file("missing/state")}) {
        std::string error;
        EXPECT_FALSE(tunnelsvc::prepareStateDirectory(path, error)) << path;
        EXPECT_NE(error, "") << path;
    }
    // The link's target was left alone.
    EXPECT_EQ(modeOf(target), 0755u);
}

// A missing base directory is made for the owner only; an existing one is used as it is; one
// that cannot be made, or a file, is refused with the reason.
TEST(ServiceSettings, BaseDirectoryIsMadeOwnerOnlyOrRefused)
{
    TempDir dir;
    std::string error;
    ASSERT_TRUE(tunnelsvc::prepareBaseDirectory(dir.file("fresh"), error)) << error;
    EXPECT_EQ(modeOf(dir.file("fresh")), 0700u);

    // An existing directory keeps its mode: 0755 is set explicitly, past the umask, and must still
    // read 0755 afterwards.
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ::chmod(shared.c_str(), 0755);
    ASSERT_TRUE(tunnelsvc::prepareBaseDirectory(shared, error)) << error;
    EXPECT_EQ(modeOf(shared), 0755u);

    zt::test::writeFile(dir.file("file"), "x");
    // Each reason is checked as a prefix with rfind at position 0, since the strerror text after
    // it depends on the system.
    const std::pair<std::string, std::string> refused[] = {
        {dir.file("missing/base"), "cannot create the base directory " + dir.file("missing/base") + ": "},
        {dir.file("file"), "the base directory " + dir.file("file") + " is not a directory"}};
    for (const auto& [path, reason] : refused) {
        error.clear();
        EXPECT_FALSE(tunnelsvc::prepareBaseDirectory(path, error)) << path;
        EXPECT_EQ(error.rfind(reason, 0), 0u) << error;
    }
    EXPECT_FALSE(zt::test::pathExists(dir.file("missing")));
}

TEST(GlobalData, RecordIsFilledAndTheBaseDirectoryCutToItsBuffer)
{
    // The one process-wide record is used; after initGlobalData both stop flags read false and the
    // failure flag 0.
    GlobalData& g = globalData();
    TempDir dir;
    // 600 characters: 511 are kept (whether the logs open below that is not asked here).
    const std::string longPath = dir.path() + "/" + std::string(599 - dir.path().size(), 'd');
    g.initGlobalData(longPath.c_str());
    EXPECT_EQ(std::string(g.baseDirectory), longPath.substr(0, 511));
    EXPECT_STREQ(g.displayName, "Zanto Tarvel VPN Client Service");
    EXPECT_STREQ(g.shortName, "tunnelsvc");
    EXPECT_STREQ(g.threadName, "Zanto_VPN_Client_Service_thread");
    EXPECT_STREQ(g.productVersion, getProductVersion());
    EXPECT_FALSE(g.stopClaimed.load());
    EXPECT_FALSE(g.stopFlag.load());
    EXPECT_EQ(g.failureFlag, 0);
}

class RouteJournalTest : public ::testing::Test {
protected:
    void SetUp() override { iph::fake::reset(); }
    // Detaching in TearDown keeps the facade's hook from reaching a journal destroyed with the
    // test, even when an assertion ended it early.
    void TearDown() override
    {
        RouteJournal::attach(nullptr);
        iph::fake::reset();
    }

    TempDir dir;
    // The journal appends "routes" to the state directory as given, so it needs the trailing
    // slash.
    std::string stateDir = dir.path() + "/";
};

TEST_F(RouteJournalTest, FacadeRoutesAreRecordedAsTheSystemShowsThemAndForgottenOnDelete)
{
    RouteJournal journal(stateDir);
    RouteJournal::attach(&journal);
    // The system shows the server's host route through the gateway it was given, and a route
    // whose gateway was an own address as a route to the interface (gateway 0).
    iph::fake::setRoutes({route("192.0.2.10", "255.255.255.255", "10.77.0.1", 4),
                          route("198.51.100.0", "255.255.255.0", "0.0.0.0", 9)});
    ASSERT_EQ(ZVpnSysRouteAdd(ip("192.0.2.10"), ip("255.255.255.255"), ip("10.77.0.1"), 4), ZVPN_STATUS_SUCCESS);
    ASSERT_EQ(ZVpnSysRouteAdd(ip("198.51.100.7"), ip("255.255.255.0"), ip("198.51.100.2"), 9), ZVPN_STATUS_SUCCESS);
    // A route the system refused is not the service's to remove later.
    iph::fake::setResult("rtAdd", iph::kSyscallFailed);
    // The test expects the facade to report only routes the system took, so this refused add
    // leaves the journal at two.
    EXPECT_NE(ZVpnSysRouteAdd(ip("203.0.113.1"), ip("255.255.255.255"), ip("10.77.0.1"), 4), ZVPN_STATUS_SUCCESS);

    std::vector<iph::RtEntry> recorded = journal.entries();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_TRUE(sameRoute(recorded[0], route("192.0.2.10", "255.255.255.255", "10.77.0.1", 4)));
    EXPECT_TRUE(sameRoute(recorded[1], route("198.51.100.0", "255.255.255.0", "0.0.0.0", 9)));
    // The file holds the same, so a later run sees it.
    recorded = RouteJournal(stateDir).entries();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_TRUE(sameRoute(recorded[1], route("198.51.100.0", "255.255.255.0", "0.0.0.0", 9)));
    EXPECT_EQ(modeOf(journal.path()), 0600u);

    // The delete names gateway and interface, but the journal forgets by network and mask alone.
    ASSERT_EQ(ZVpnSysRouteDelete(ip("192.0.2.10"), ip("255.255.255.255"), ip("10.77.0.1"), 4), ZVPN_STATUS_SUCCESS);
    recorded = RouteJournal(stateDir).entries();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(sameRoute(recorded[0], route("198.51.100.0", "255.255.255.0", "0.0.0.0", 9)));

    // Detached, the facade reports to nobody.
    RouteJournal::attach(nullptr);
    iph::fake::setResult("rtAdd", iph::kOk);
    ASSERT_EQ(ZVpnSysRouteAdd(ip("192.0.2.20"), ip("255.255.255.255"), ip("10.77.0.1"), 4), ZVPN_STATUS_SUCCESS);
    EXPECT_EQ(journal.entries().size(), 1u);
}

TEST_F(RouteJournalTest, RecoveryRemovesOnlyRoutesStillHeldExactlyAsRecorded)
{
    zt::test::writeFile(stateDir + "routes",
                        "192.0.2.10 255.255.255.255 10.77.0.1 4\n"    // still there: removed
                        "192.0.2.11 255.255.255.255 10.77.0.1 4\n"    // now through another gateway
                        "192.0.2.12 255.255.255.255 10.77.0.1 4\n"    // now on another interface
                        "192.0.2.13 255.255.255.255 10.77.0.1 4\n"    // gone already
                        "garbage line\n"
                        "192.0.2.14 255.255.255.0 10.77.0.1 4\n");    // another mask now
    iph::fake::setRoutes({route("0.0.0.0", "0.0.0.0", "10.77.0.1", 4),
                          route("192.0.2.10", "255.255.255.255", "10.77.0.1", 4),
                          route("192.0.2.11", "255.255.255.255", "10.77.0.254", 4),
                          route("192.0.2.12", "255.255.255.255", "10.77.0.1", 5),
                          route("192.0.2.14", "255.255.255.255", "10.77.0.1", 4)});
    RouteJournal journal(stateDir);
    EXPECT_EQ(journal.entries().size(), 5u);
    EXPECT_EQ(journal.recover(), 1);
    const auto deletes = iph::fake::calls("rtDelete");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].args[0], ip("192.0.2.10"));
    EXPECT_EQ(deletes[0].args[1], ip("255.255.255.255"));
    EXPECT_TRUE(journal.entries().empty());
    // The file is emptied even though four entries were not removed.
    EXPECT_EQ(zt::test::readFile(stateDir + "routes"), "");
    // Nothing left to do the next time.
    EXPECT_EQ(RouteJournal(stateDir).recover(), 0);
    // No new rtDelete: recover returns before listing when the journal is empty.
    EXPECT_EQ(iph::fake::calls("rtDelete").size(), 1u);
}

TEST_F(RouteJournalTest, RecoveryKeepsTheJournalWhenTheRoutesCannotBeListed)
{
    zt::test::writeFile(stateDir + "routes", "192.0.2.10 255.255.255.255 10.77.0.1 4\n");
    // rtList fails, so recover returns -1 before it saves, and memory and file both keep the
    // entry.
    iph::fake::setResult("rtList", iph::kNoSocket);
    RouteJournal journal(stateDir);
    EXPECT_EQ(journal.recover(), -1);
    EXPECT_EQ(journal.entries().size(), 1u);
    EXPECT_EQ(zt::test::readFile(stateDir + "routes"), "192.0.2.10 255.255.255.255 10.77.0.1 4\n");
}

TEST_F(RouteJournalTest, AJournalThatCannotBeWrittenReportsIt)
{
    // The state directory does not exist, so opening the temporary file fails and save reports
    // false.
    RouteJournal journal(dir.file("missing/"));
    EXPECT_FALSE(journal.added(ip("192.0.2.10"), ip("255.255.255.255"), ip("10.77.0.1"), 4));
    // routes_ is replaced only after a successful save, so the entry is not kept in memory either.
    EXPECT_TRUE(journal.entries().empty());
}

} // namespace
