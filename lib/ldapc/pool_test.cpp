/*
 * Tests the per-thread connection pool, the server monitor and failover against test LDAP servers.
 * A thread books a connection, gets it from the server entry, and returns it. Bookings nest, each
 * thread gets its own connection, and a connection limit refuses further threads. The
 * ServerMonitor singleton is shared by all providers. It sweeps idle connections, probes servers
 * that are down at spaced intervals, and merges providers that name the same host into one server
 * record. Most tests use a fake clock and wake the monitor with monitorUntil so each pass runs at
 * a known time.
 */
#include "ldapc/ldap_provider.h"
#include "ldapc/ldapc.h"
#include "ldapc/search.h"
#include "ldapc/server_monitor.h"

#include "ldapc/ldapc_test_support.h"
#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

using namespace zanto::ldapc;
using namespace zanto::ldapc::test;
using zt::test::Slapd;
using zt::test::SlapdOptions;

namespace {

std::unique_ptr<LdapProvider> providerAt(const std::string& hosts, int port, const std::string& password = kJohnPassword,
                                         int connectionLimit = 0, int networkTimeout = 5, int inactiveTimeout = 60)
{
    // LdapProvider takes name and value pairs ended by nullptr. The zero connection limit and the
    // time-outs in seconds are the defaults used here.
    return std::make_unique<LdapProvider>("Hostname", hosts.c_str(), "Port", port, "BindDn", kJohnDn, "BindPassword",
                                          password.c_str(), "SearchBaseDn", Slapd::kBase, "UseSasl", 0,
                                          "ConnectionLimit", connectionLimit, "LdapNetworkTimeout", networkTimeout,
                                          "InactiveConnectionTimeout", inactiveTimeout, nullptr);
}

// Wakes the monitor until cond holds, each time after one of its passes; false after a few.
template <class Cond> bool monitorUntil(Cond cond)
{
    for (int i = 0; i < 20 && !cond(); ++i) {
        ServerMonitor* m = ServerMonitor::getInstance();
        if (!m) return false;
        // Reading the idle count before waking lets waitForIdle return only after the pass caused
        // by this wake has finished, waiting up to 3000 ms.
        uint64_t w = m->idleWaits();
        m->wake();
        m->waitForIdle(w, 3000);
    }
    return cond();
}

// Connections slapd counts as open (the counting ldapsearch itself included).
int slapdConnections(const Slapd& slapd)
{
    std::string out = slapd.search("cn=Current,cn=Connections,cn=Monitor", "(objectClass=*)", {"monitorCounter"}, "base");
    auto pos = out.find("monitorCounter: ");
    // 16 is the length of "monitorCounter: "; stoi reads the digits after it. Returns -1 when the
    // counter is absent.
    return pos == std::string::npos ? -1 : std::stoi(out.substr(pos + 16));
}

bool isAvailable(const std::string& host)
{
    ServerMonitor* m = ServerMonitor::getInstance();
    if (!m) return false;
    // Looks the host up in the monitor's shared server records; an unknown host counts as
    // unavailable.
    for (const auto& s : m->servers())
        if (s.host == host) return s.available;
    return false;
}

class PoolTest : public SlapdWithJohnTest {};

TEST_F(PoolTest, NestedBookingsShareOneConnection)
{
    auto provider = providerAt(slapd->host(), slapd->port());
    LdapServerEntry* pool = provider->getServerEntry();
    ASSERT_TRUE(provider->bookConnection());
    LDAP* first = pool->getConnection();
    ASSERT_NE(first, nullptr);
    // acquireConnection returns the connection this thread already holds instead of taking
    // another.
    EXPECT_EQ(pool->acquireConnection(nullptr), first);
    ASSERT_TRUE(provider->bookConnection());
    // A second booking on the same thread adds to the count and keeps the same connection.
    EXPECT_EQ(pool->getConnection(), first);
    provider->returnConnection();
    EXPECT_EQ(pool->getConnection(), first) << "one booking is still open";
    // Another thread cannot have the held connection.
    LDAP* other = nullptr;
    std::thread([&] {
        if (provider->bookConnection()) {
            other = pool->getConnection();
            provider->returnConnection();
        }
    }).join();
    EXPECT_NE(other, nullptr);
    // The other thread's connection is a second slot, so slotCount is 2 once both are returned.
    EXPECT_NE(other, first);
    provider->returnConnection();
    // Only when the last nested booking is returned does the thread lose its connection.
    EXPECT_EQ(pool->getConnection(), nullptr);
    EXPECT_EQ(pool->slotCount(), 2u);
    // Idle connections are reused in slot order.
    ASSERT_TRUE(provider->bookConnection());
    EXPECT_EQ(pool->getConnection(), first);
    provider->returnConnection();
}

TEST_F(PoolTest, LimitOfTwoRefusesTheThirdThreadUntilOneIsReleased)
{
    LogCapture log;
    auto provider = providerAt(slapd->host(), slapd->port(), kJohnPassword, 2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::promise<LDAP*>> held(2);
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i)
        holders.emplace_back([&, i] {
            bool ok = provider->bookConnection();
            held[i].set_value(ok ? provider->getServerEntry()->getConnection() : nullptr);
            released.wait();
            if (ok) provider->returnConnection();
        });
    LDAP* a = held[0].get_future().get();
    LDAP* b = held[1].get_future().get();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    bool third = true;
    std::thread([&] { third = provider->bookConnection(); }).join();
    EXPECT_FALSE(third);
    // The refusal is logged once, with the host, the current number of connections and the limit.
    EXPECT_EQ(log.count("Too many connections to LDAP servers (127.0.0.1). Number of actual connections is 2 and is "
                        "limited to 2.\n", 1), 1)
        << log.all();
    release.set_value();
    for (auto& t : holders)
        t.join();
    LDAP* reused = nullptr;
    std::thread([&] {
        if (provider->bookConnection()) {
            reused = provider->getServerEntry()->getConnection();
            provider->returnConnection();
        }
    }).join();
    // After release, a new thread gets one of the two idle connections back instead of opening a
    // third.
    EXPECT_TRUE(reused == a || reused == b);
}

TEST_F(PoolTest, ThreadEndingWithABookingGivesItBack)
{
    auto provider = providerAt(slapd->host(), slapd->port());
    // The thread ends without returnConnection; ASSERT_TRUE here only leaves the lambda.
    std::thread([&] { ASSERT_TRUE(provider->bookConnection()); }).join();
    EXPECT_EQ(provider->getServerEntry()->openConnections(), 0u) << "the ended thread's connection is closed";
    LDAP* mine = nullptr;
    std::thread([&] {
        // A new thread (perhaps with the old pthread handle) inherits nothing.
        mine = provider->getServerEntry()->getConnection();
    }).join();
    EXPECT_EQ(mine, nullptr);
    // Destroying the provider does not wait, because no slot is held.
    provider.reset(); // returns at once: nobody holds a slot
}

TEST_F(PoolTest, MonitorSweepsIdleConnections)
{
    zt::test::FakeClock clock;
    auto provider = providerAt(slapd->host(), slapd->port());
    // Waits for the monitor to have idled once, so the connection count is read while the monitor
    // is between passes.
    ASSERT_TRUE(monitorUntil([] { return ServerMonitor::getInstance()->idleWaits() > 0; }));
    const int before = slapdConnections(*slapd);
    ASSERT_TRUE(provider->bookConnection());
    provider->returnConnection();
    EXPECT_EQ(provider->getServerEntry()->openConnections(), 1u);
    // The slapd count includes its own counting search, so only the difference from before
    // matters.
    EXPECT_EQ(slapdConnections(*slapd), before + 1);
    clock.advanceSeconds(30);
    // 30 fake seconds is within the 60-second inactive time-out, so twenty passes must leave the
    // idle connection open.
    monitorUntil([] { return false; }); // a few passes: not yet due
    EXPECT_EQ(provider->getServerEntry()->openConnections(), 1u);
    clock.advanceSeconds(31);
    // At 61 seconds the connection has been idle too long and a pass closes it, on the server as
    // well.
    EXPECT_TRUE(monitorUntil([&] { return provider->getServerEntry()->openConnections() == 0; }));
    EXPECT_EQ(slapdConnections(*slapd), before);
}

TEST_F(PoolTest, ShutdownSignalForbidsConnectionsOnce)
{
    // No monitor exists yet, so nothing is logged; the log capture starts after this call.
    ldapcSignalShutdown(); // without a monitor: nothing
    LogCapture log;
    auto provider = providerAt(slapd->host(), slapd->port());
    ldapcSignalShutdown();
    ldapcSignalShutdown();
    // Repeated signals forbid connections only once, so the message appears once.
    EXPECT_EQ(log.count("Connections to LDAP servers were forbidden."), 1);
    EXPECT_FALSE(provider->bookConnection());
    // The woken monitor thread sees the flag and ends; unwoken, it would sleep out its 60 s sweep.
    const auto bound = zt::test::scaled(std::chrono::seconds(5));
    EXPECT_TRUE(log.waitFor("ServerMonitor stopped monitorThread().", 1, static_cast<int>(bound.count())))
        << log.all();
    provider.reset();
    // Once the last provider is gone and the monitor thread has ended, the singleton is released.
    EXPECT_EQ(ServerMonitor::getInstance(), nullptr);
    // A later registration makes a fresh monitor.
    auto again = providerAt(slapd->host(), slapd->port());
    EXPECT_TRUE(again->bookConnection());
    again->returnConnection();
}

TEST(MonitorTest, DeadGroupIsProbedMemberByMemberAtLeastTenSecondsApart)
{
    zt::test::FakeClock clock;
    LogCapture log;
    // The port is one nobody listens on, so every connect to both loopback addresses fails.
    const zt::test::ClosedLoopbackPort closed; // nobody listens on either address
    const int port = closed.port();
    auto provider = providerAt("127.0.0.1 127.0.0.2", port);
    EXPECT_FALSE(provider->bookConnection());
    EXPECT_EQ(ServerMonitor::getInstance()->availableCount(provider->getServerEntry()), 0);
    // The failed booking marks both members down and logs once that no server is available.
    EXPECT_EQ(log.count("Cannot init new LDAP server connection. No LDAP server available."), 1);
    const std::string probe = "Reason: All servers in server group are dead.";
    clock.advanceSeconds(5);
    ServerMonitor::getInstance()->wake();
    // Five fake seconds after the mark-down is too early, so a pass must not probe.
    EXPECT_FALSE(log.waitFor(probe, 1, 1500)) << "probed sooner than 10 s after the mark-down";
    clock.advanceSeconds(6);
    ServerMonitor::getInstance()->wake();
    ASSERT_TRUE(log.waitFor("Secondary LDAP server 127.0.0.2:" + std::to_string(port) + " is still down.", 1, 5000))
        << log.all();
    // At 11 seconds one pass probes both members: the primary with a reconnect line, the secondary
    // with a still-down line, each giving the dead-group reason, so the reason appears twice.
    EXPECT_EQ(log.count("Trying to reconnect to primary LDAP server 127.0.0.1:" + std::to_string(port) + ". " + probe), 1);
    EXPECT_EQ(log.count(probe), 2);
    // Both were just probed: the next round waits for another 10 s.
    ServerMonitor::getInstance()->wake();
    // Waking at once does not bring a third probe, because both members were just probed.
    EXPECT_FALSE(log.waitFor(probe, 3, 1500));
    clock.advanceSeconds(10);
    ServerMonitor::getInstance()->wake();
    // After ten more fake seconds the next round probes both again, bringing the reason to four.
    EXPECT_TRUE(log.waitFor(probe, 4, 5000)) << log.all();
}

TEST_F(PoolTest, SharedRecordsKeepTheSmallerLimitAndNoLimitIsTheLargest)
{
    // Providers naming the same host and bind user share one server record. A time-out of -1
    // counts as no limit, the largest, so b's 7 wins; the shorter refresh interval, 5 minutes,
    // wins and is stored in milliseconds as 300000.
    auto a = std::make_unique<LdapProvider>("Hostname", "h1 h2", "Port", 1, "BindDn", "u", "LdapNetworkTimeout", -1,
                                            "PrimaryRefreshInt", 30, nullptr);
    auto b = std::make_unique<LdapProvider>("Hostname", "h1", "Port", 1, "BindDn", "u", "LdapNetworkTimeout", 7,
                                            "PrimaryRefreshInt", 5, nullptr);
    // A different BindDn gives a separate record for h1, hence three records.
    auto c = std::make_unique<LdapProvider>("Hostname", "h1", "Port", 1, "BindDn", "other", nullptr);
    auto servers = ServerMonitor::getInstance()->servers();
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].host, "h1");
    EXPECT_TRUE(servers[0].primary);
    EXPECT_EQ(servers[0].networkTimeout, 7);
    EXPECT_EQ(servers[0].refreshInterval, 5u * 60000u);
    EXPECT_EQ(servers[0].clientPools.size(), 2u);
    EXPECT_EQ(servers[1].host, "h2");
    EXPECT_FALSE(servers[1].primary);
    EXPECT_EQ(servers[2].user, "other");
    // Marking the shared record down lowers both groups.
    ServerMonitor::getInstance()->markServerAsDown(servers[0]);
    EXPECT_EQ(ServerMonitor::getInstance()->availableCount(a->getServerEntry()), 1);
    EXPECT_EQ(ServerMonitor::getInstance()->availableCount(b->getServerEntry()), 0);
    EXPECT_EQ(ServerMonitor::getInstance()->getDetailsForPoolsConnection(a->getServerEntry()).host, "h2");

    LogCapture log;
    // A blank host list adds no server to the monitor, so booking fails.
    auto blank = std::make_unique<LdapProvider>("Hostname", "   ", "BindDn", "u", "BindPassword", "topsecret", nullptr);
    EXPECT_EQ(log.count("No LDAP server configuration has been added to server monitor"), 1) << log.all();
    // The bind password must never be written to the log.
    EXPECT_EQ(log.count("topsecret"), 0);
    EXPECT_FALSE(blank->bookConnection());
}

// Two servers with the same data: the primary on 127.0.0.1, the secondary on 127.0.0.2.
class FailoverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        primary = std::make_unique<Slapd>();
        SlapdOptions second;
        second.host = "127.0.0.2";
        second.port = primary->port();
        second.pki = std::make_shared<zt::test::TestLdapPki>();
        secondary = std::make_unique<Slapd>(second);
        addUsers(*primary, 3);
        addUsers(*secondary, 3);
    }
    std::string description(const Slapd& s)
    {
        return s.search(kJohnDn, "(objectClass=*)", {"description"}, "base");
    }
    int modifyDescription(LdapProvider& provider, const std::string& text)
    {
        std::vector<LdapProvider::ModDescr> mods{{"description", {text}, LDAP_MOD_REPLACE}};
        // The mod array is built by the provider and must be freed with destroyLdapMods after the
        // operation, whatever its result.
        LDAPMod** array = LdapProvider::createLdapMods(mods);
        int rc = provider.ldapModify(kJohnDn, array);
        LdapProvider::destroyLdapMods(array);
        return rc;
    }
    std::unique_ptr<Slapd> primary, secondary;
};

TEST_F(FailoverTest, KilledPrimaryIsReplacedAndComesBackAfterItsRefreshInterval)
{
    zt::test::FakeClock clock;
    LogCapture log;
    // Idle connections stay for the two hours this test moves the clock.
    auto provider = providerAt("127.0.0.1 127.0.0.2", primary->port(), kJohnPassword, 0, 5, 7200);
    ASSERT_EQ(modifyDescription(*provider, "one"), 0);
    EXPECT_NE(description(*primary).find("description: one"), std::string::npos);

    primary->kill();
    // The modify fails on the dead connection, which is closed; the primary is marked down and the
    // operation is retried on a new connection to the secondary.
    ASSERT_EQ(modifyDescription(*provider, "two"), 0) << log.all();
    EXPECT_NE(description(*secondary).find("description: two"), std::string::npos);
    EXPECT_EQ(log.count("LDAP operation failed (Can't contact LDAP server), opened connection will be closed."), 1)
        << log.all();
    EXPECT_EQ(log.count("LDAP server 127.0.0.1:" + std::to_string(primary->port()) + " is now marked as not available."), 1);
    EXPECT_EQ(log.count("New LDAP connection to secondary server"), 1);
    EXPECT_FALSE(isAvailable("127.0.0.1"));

    // Back up: probed once its 30 minutes have passed, then it replaces the secondary connection.
    ASSERT_TRUE(primary->start());
    // The 30-minute refresh interval is not yet over at 29 minutes, so the primary stays marked
    // down.
    clock.advanceSeconds(29 * 60);
    monitorUntil([] { return false; });
    EXPECT_FALSE(isAvailable("127.0.0.1"));
    clock.advanceSeconds(2 * 60);
    ASSERT_TRUE(monitorUntil([] { return isAvailable("127.0.0.1"); })) << log.all();
    // The monitor marks the server available before it writes the line.
    EXPECT_TRUE(log.waitFor("Primary LDAP server 127.0.0.1:" + std::to_string(primary->port()) + " is up.", 1, 5000));
    // The next operation sees that its connection leads to the secondary while the primary is up,
    // logs it, and goes to the primary.
    ASSERT_EQ(modifyDescription(*provider, "three"), 0);
    EXPECT_EQ(log.count("This connection leads to secondary LDAP server, although primary LDAP server is running"), 1)
        << log.all();
    EXPECT_NE(description(*primary).find("description: three"), std::string::npos);
}

TEST_F(FailoverTest, StoppedPrimaryTimesOutAndTheSearchMovesOn)
{
    LogCapture log;
    // The stopped primary is only seen through this time-out, and the secondary must answer within
    // it too: long enough for a loaded machine.
    auto provider = providerAt("127.0.0.1 127.0.0.2", primary->port(), kJohnPassword, 0, 6);
    {
        Search warm(provider.get());
        // The warm-up search opens the connection to the primary before it is stopped.
        ASSERT_TRUE(warm.getNextEntry());
    }
    // A stopped process keeps its socket open but never answers, so only the network time-out
    // reveals it.
    primary->signal(SIGSTOP);
    Search search(provider.get());
    search.setFilter("(uid=john)");
    ASSERT_TRUE(search.getNextEntry()) << log.all();
    EXPECT_EQ(search.getEntryDN(), kJohnDn);
    EXPECT_EQ(log.count("LDAP operation failed (Timed out)"), 1) << log.all() << primary->logSince(0);
    EXPECT_EQ(log.count("New LDAP connection to secondary server"), 1);
    // The stopped primary is killed so the test does not leave it stopped.
    primary->kill();
}

TEST_F(FailoverTest, PagedSearchWhoseServerDiesBetweenPagesFailsWhole)
{
    auto provider = std::make_unique<LdapProvider>("Hostname", "127.0.0.1 127.0.0.2", "Port", primary->port(), "BindDn",
                                                   kJohnDn, "BindPassword", kJohnPassword, "SearchBaseDn", Slapd::kBase,
                                                   "UseSasl", 0, "PagedResultSize", 2, nullptr);
    Search search(provider.get());
    search.setFilter("(objectClass=inetOrgPerson)");
    ASSERT_TRUE(search.getNextPage());
    EXPECT_EQ(search.getResult()->getTotalSize(), 2u);
    primary->kill();
    // The next page is not fetched from the secondary: the search fails as a whole and reports an
    // error, and no further entries are returned.
    EXPECT_FALSE(search.getNextPage());
    EXPECT_NE(search.getError(), 0);
    EXPECT_FALSE(search.getNextEntry());
}

TEST(PasswordPolicyTest, WrongPasswordNeverLocksTheAccount)
{
    zt::test::FakeClock clock;
    SlapdOptions options;
    options.ppolicy = true;
    auto slapd = std::make_unique<Slapd>(options);
    addUsers(*slapd);
    auto failures = [&] {
        // Counts the failed-bind times the password policy recorded on john.
        return occurrences(slapd->search(kJohnDn, "(objectClass=*)", {"pwdFailureTime"}, "base"), "pwdFailureTime:");
    };
    LogCapture log;
    auto provider = providerAt(slapd->host(), slapd->port(), "wrong");
    EXPECT_FALSE(provider->bookConnection());
    EXPECT_EQ(failures(), 1);
    // A refused bind marks the server neither down nor failed.
    EXPECT_TRUE(isAvailable(slapd->host())) << "a refused password is no server failure";

    // An outage: the server is marked down, comes back, and the probe's one refused bind
    // counts it up; no further probes follow.
    slapd->kill();
    EXPECT_FALSE(provider->bookConnection());
    EXPECT_FALSE(isAvailable(slapd->host()));
    ASSERT_TRUE(slapd->start());
    clock.advanceSeconds(11);
    // The monitor's probe after the outage binds with the wrong password once; that refused bind
    // is enough to count the server as up.
    ASSERT_TRUE(monitorUntil([&] { return isAvailable(slapd->host()); })) << log.all();
    clock.advanceSeconds(3600);
    monitorUntil([] { return false; });
    // Two failures: the first booking and the single probe. The hour of further passes added none,
    // so the account is not locked.
    EXPECT_EQ(failures(), 2);
    EXPECT_EQ(occurrences(slapd->search(kJohnDn, "(objectClass=*)", {"pwdAccountLockedTime"}, "base"),
                          "pwdAccountLockedTime:"),
              0);
    EXPECT_EQ(log.count("wrong"), 0);
}

} // namespace
