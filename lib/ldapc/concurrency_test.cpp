/*
 * Runs LDAP lookups from several threads against one provider backed by a test slapd. One test
 * checks that connection booking stays correct while the server monitor sweeps; the other checks
 * that a shutdown signal stops new bookings. findUser books a connection, runs one Search inside
 * that booking and then returns the connection.
 */
#include "ldapc/ldap_provider.h"
#include "ldapc/ldapc.h"
#include "ldapc/search.h"
#include "ldapc/server_monitor.h"

#include "ldapc/ldapc_test_support.h"
#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace zanto::ldapc;
using namespace zanto::ldapc::test;
using zt::test::Slapd;

namespace {

// One search by uid; nested bookings around it.
bool findUser(LdapProvider& provider, int i)
{
    if (!provider.bookConnection()) return false;
    bool found = false;
    {
        // Scoped so the Search is destroyed before the connection is returned.
        Search search(&provider);
        // i % 8 keeps the uid within the eight users the tests add.
        search.setFilter("(uid=user" + std::to_string(i % 8) + ")");
        found = search.getNextEntry() && search.getEntryDN().rfind("uid=user", 0) == 0;
    }
    provider.returnConnection();
    return found;
}

TEST(LdapConcurrencyTest, EightThreadsShareOneProviderWhileTheMonitorSweeps)
{
    zt::test::FakeClock clock;
    Slapd slapd;
    addUsers(slapd, 8);
    auto provider = providerFor(slapd);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i)
                if (!findUser(*provider, t + i)) ++failures;
        });
    // Sweeps while the threads work: every wake finds a minute gone.
    std::thread sweeper([&] {
        while (!done) {
            ServerMonitor* m = ServerMonitor::getInstance();
            if (!m) break;
            // The idle count is read before waking, so waitForIdle waits for a sweep that starts
            // after this wake.
            uint64_t w = m->idleWaits();
            // Each sweep sees 61 seconds gone on the fake clock.
            clock.advanceSeconds(61);
            m->wake();
            m->waitForIdle(w, 1000);
        }
    });
    for (auto& t : threads)
        t.join();
    done = true;
    sweeper.join();
    EXPECT_EQ(failures, 0);
    // Eight threads never need more than eight slots, however the sweeps interleave.
    EXPECT_LE(provider->getServerEntry()->slotCount(), 8u);
}

TEST(LdapConcurrencyTest, ShutdownSignalStopsNewConnectionsWhileThreadsRun)
{
    Slapd slapd;
    addUsers(slapd, 8);
    auto provider = providerFor(slapd);
    std::atomic<bool> stop{false};
    std::atomic<int> successes{0};
    std::promise<void> working;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                if (!findUser(*provider, t + i)) break;
                // Only the eighth success equals 8, so the promise is set exactly once.
                if (++successes == 8) working.set_value();
            }
        });
    working.get_future().wait();
    ldapcSignalShutdown();
    // The threads still loop on !stop, so they end only when findUser starts failing after the
    // shutdown signal.
    for (auto& t : threads)
        t.join();
    stop = true;
    EXPECT_FALSE(provider->bookConnection());
    provider.reset(); // joins the monitor; no slot is left held
    EXPECT_EQ(ServerMonitor::getInstance(), nullptr);
}

} // namespace
