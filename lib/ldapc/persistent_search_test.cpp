/*
 * Runs the persistent search provider against a test LDAP server and checks what reaches a
 * recording callback. Each test starts registerPersistentSearch on its own thread, because the
 * call blocks until the callback's shouldContinue returns false. The test thread then waits on the
 * recorded events, changes the directory or kills the server, and finally clears running so the
 * registration returns. The tests cover content synchronisation of users and groups, recovery
 * after the server is lost without busy looping, Active Directory change notification with GUID
 * ids, and refusal when there is no pool.
 */
#include "ldapc/ldap_provider.h"
#include "ldapc/persistent_search.h"
#include "ldapc/server_monitor.h"

#include "ldapc/ldapc_test_support.h"
#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>

using namespace zanto::ldapc;
using namespace zanto::ldapc::test;
using zt::test::Slapd;

namespace {

// One recorded callback call; deletion events leave presence and active at false.
struct Event {
    std::string kind; // "user", "user-deleted", "group", "group-deleted"
    std::string name;
    std::string id;
    bool presence = false;
    bool active = false;
};

// Records every call; stops when told.
class RecordingCallback : public PersistentSearchCallback {
public:
    // The group base defaults to the test server's groups branch, which differs from the user
    // base, so two searches are expected.
    explicit RecordingCallback(std::string groupBase = Slapd::kGroups) : groupBase(std::move(groupBase)) {}

    bool shouldContinue() override
    {
        ++continueCalls;
        // The registering thread reads this flag while the test thread clears it, hence the
        // atomic.
        return running.load();
    }
    // The stamp argument is ignored; only what the assertions compare is kept.
    void onUserChanged(const char* name, std::string& id, bool presence, bool active, std::string&) override
    {
        add({"user", name, id, presence, active});
    }
    void onUserDeleted(const char* name, std::string& id) override { add({"user-deleted", name, id}); }
    void onGroupChanged(const char* name, std::string& id, bool presence, std::string&) override
    {
        add({"group", name, id, presence});
    }
    void onGroupDeleted(const char* name, std::string& id) override { add({"group-deleted", name, id}); }
    void getUserNameAttribute(char* b, size_t n) override { copy(b, n, "uid"); }
    // userIdAttribute and userIdIsGuid are set by a test before registering, for example
    // objectGUID with true for the Active Directory case.
    void getUserIdAttribute(char* b, size_t n, bool* guid) override
    {
        copy(b, n, userIdAttribute.c_str());
        *guid = userIdIsGuid;
    }
    void getUserPresenceAttribute(char* b, size_t n) override { copy(b, n, "mail"); }
    // The user active attribute; an entry without it is reported as active.
    void getUserActiveAttribute(char* b, size_t n) override { copy(b, n, "departmentNumber"); }
    void getGroupNameAttribute(char* b, size_t n) override { copy(b, n, "cn"); }
    void getGroupIdAttribute(char* b, size_t n, bool* guid) override
    {
        copy(b, n, "gidNumber");
        *guid = false;
    }
    // A group whose description is set is reported as present.
    void getGroupPresenceAttribute(char* b, size_t n) override { copy(b, n, "description"); }
    std::string getGroupSearchBase() override { return groupBase; }
    std::string getUserObjectClass() override { return "inetOrgPerson"; }
    std::string getGroupObjectClass() override { return "posixGroup"; }
    std::string getUserFilter() override { return "(objectClass=inetOrgPerson)"; }
    std::string getGroupFilter() override { return "(objectClass=posixGroup)"; }

    // Waits until an event of that kind and name has arrived (counting from `from`).
    bool waitFor(const std::string& kind, const std::string& name, size_t from = 0, Event* out = nullptr)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(15), [&] {
            for (size_t i = from; i < events.size(); ++i)
                if (events[i].kind == kind && events[i].name == name) {
                    if (out) *out = events[i];
                    return true;
                }
            return false;
        });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }

    std::atomic<bool> running{true};
    std::atomic<int> continueCalls{0};
    std::string userIdAttribute = "uidNumber";
    bool userIdIsGuid = false;

private:
    // snprintf cuts the text to the buffer size and terminates it, whatever the length of the
    // text.
    static void copy(char* buffer, size_t size, const char* text) { snprintf(buffer, size, "%s", text); }
    // The lock is released before notify_all, so woken waiters do not block on it at once.
    void add(Event e)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::move(e));
        }
        changed.notify_all();
    }
    std::string groupBase;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
};

// A posixGroup with gidNumber 100 and a description, so it is reported with id "100" and present.
const char* kGroupLdif = "dn: cn=staff,ou=groups,dc=example,dc=test\nobjectClass: posixGroup\ncn: staff\n"
                         "gidNumber: 100\ndescription: everyone\n";

// CPU time used by all threads of the process; the server-loss test compares two readings to
// detect a spinning thread.
double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(PersistentSearchTest, ContentSynchronisationFollowsChangesAndDeletes)
{
    Slapd slapd;
    addUsers(slapd, 2);
    slapd.add(kGroupLdif);
    // user1 gets departmentNumber 0 and a mail, so it is expected as inactive and present; john
    // gets neither.
    slapd.modify(std::string("dn: uid=user1,") + Slapd::kPeople +
                 "\nchangetype: modify\nadd: departmentNumber\ndepartmentNumber: 0\n-\nadd: mail\nmail: u1@example.test\n");
    auto provider = providerFor(slapd);
    RecordingCallback callback;
    size_t mark = slapd.logMark();
    // The second argument is the same number unregisterPersistentSearch takes.
    auto result = std::async(std::launch::async, [&] { return provider->registerPersistentSearch(callback, 1); });

    Event john, user1, staff;
    ASSERT_TRUE(callback.waitFor("user", "john", 0, &john));
    ASSERT_TRUE(callback.waitFor("user", "user1", 0, &user1));
    ASSERT_TRUE(callback.waitFor("group", "staff", 0, &staff));
    EXPECT_EQ(john.id, "1000");
    // john has no departmentNumber, so active defaults to true; he has no mail, so presence is
    // false.
    EXPECT_TRUE(john.active) << "no active value: active";
    EXPECT_FALSE(john.presence);
    EXPECT_FALSE(user1.active);
    EXPECT_TRUE(user1.presence);
    EXPECT_EQ(staff.id, "100");
    EXPECT_TRUE(staff.presence);
    // Two searches (the group base differs), no filter of ours.
    std::string server = slapd.logSince(mark);
    EXPECT_EQ(occurrences(server, "SRCH base=\"ou=people,dc=example,dc=test\" scope=2"), 1) << server;
    EXPECT_EQ(occurrences(server, "SRCH base=\"ou=groups,dc=example,dc=test\" scope=2"), 1) << server;

    size_t before = callback.count();
    // Adding a mail to john must arrive as a new user event with presence true, counted from the
    // mark taken before the change.
    slapd.modify(std::string("dn: ") + kJohnDn + "\nchangetype: modify\nreplace: mail\nmail: john@example.test\n");
    Event changed;
    ASSERT_TRUE(callback.waitFor("user", "john", before, &changed));
    EXPECT_TRUE(changed.presence);

    before = callback.count();
    // Deleting user0 must come through as a deletion that still carries its uidNumber.
    ASSERT_EQ(slapd.tool("ldapdelete", {std::string("uid=user0,") + Slapd::kPeople}).exitCode, 0);
    Event deleted;
    ASSERT_TRUE(callback.waitFor("user-deleted", "user0", before, &deleted));
    EXPECT_EQ(deleted.id, "2000");

    callback.running = false;
    // Once running is false, the next shouldContinue check ends the registration within the wait.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GE(result.get(), 0);
}

TEST(PersistentSearchTest, ServerLossLeavesTheThreadIdleUntilTheServerIsBack)
{
    // The fake clock drives the monitor's timing; the test moves it forward instead of waiting.
    zt::test::FakeClock clock;
    Slapd slapd;
    addUsers(slapd);
    auto provider = providerFor(slapd);
    RecordingCallback callback;
    auto result = std::async(std::launch::async, [&] { return provider->registerPersistentSearch(callback, 1); });
    ASSERT_TRUE(callback.waitFor("user", "john"));

    slapd.kill();
    const double cpuBefore = processCpuSeconds();
    const int callsBefore = callback.continueCalls;
    // Over 2.5 seconds, a thread that kept retrying would use far more CPU than 0.5 s and ask
    // shouldContinue far more than 10 times.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // time for the thread to spin, if it did
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.5);
    EXPECT_LT(callback.continueCalls - callsBefore, 10);

    // Counted before the server is back: the search can return at once after that.
    const size_t before = callback.count();
    ASSERT_TRUE(slapd.start());
    // The server was marked down: the monitor finds it up 10 s (of the fake clock) later.
    clock.advanceSeconds(11);
    ServerMonitor* monitor = ServerMonitor::getInstance();
    ASSERT_NE(monitor, nullptr);
    // Each wake gives the monitor a pass in which it may find the server up; once reconnected, the
    // search resends john.
    for (int i = 0; i < 20 && !callback.waitFor("user", "john", before) ; ++i)
        monitor->wake();
    size_t again = callback.count();
    // A change made after recovery must still arrive, showing the search runs in persistent mode
    // again and did not only refresh.
    slapd.modify(std::string("dn: ") + kJohnDn + "\nchangetype: modify\nreplace: mail\nmail: back@example.test\n");
    EXPECT_TRUE(callback.waitFor("user", "john", again));

    callback.running = false;
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(PersistentSearchTest, ChangeNotificationRunsItsInitialSearchesAndConvertsGuids)
{
    zt::test::SlapdOptions options;
    // Makes the test server announce Active Directory change notification, so that mode is chosen
    // instead of content synchronisation.
    options.adCapability = true;
    Slapd ad(options);
    addUsers(ad);
    ad.add(kGroupLdif);
    // john gets a binary objectGUID and a uSNChanged value.
    ad.modify(std::string("dn: ") + kJohnDn +
              "\nchangetype: modify\nadd: objectClass\nobjectClass: adEntry\n-\nadd: objectGUID\n"
              "objectGUID:: AAECAwQFBgcICQoLDA0ODw==\n-\nadd: uSNChanged\nuSNChanged: 42\n");
    auto provider = providerFor(ad);
    RecordingCallback callback;
    callback.userIdAttribute = "objectGUID";
    callback.userIdIsGuid = true;
    size_t mark = ad.logMark();
    int result = 0;
    std::thread runner([&] { result = provider->registerPersistentSearch(callback, 1); });
    Event john;
    ASSERT_TRUE(callback.waitFor("user", "john", 0, &john));
    // The GUID is reported in its textual dashed form, not as raw bytes.
    EXPECT_EQ(john.id, "03020100-0504-0706-0809-0a0b0c0d0e0f");
    EXPECT_TRUE(callback.waitFor("group", "staff"));
    // Wait for the server's refusal of the critical control, then stop.
    for (int i = 0; i < 100 && occurrences(ad.logSince(mark), "err=12") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    callback.running = false;
    runner.join();
    std::string server = ad.logSince(mark);
    // Each host filter appears exactly once in the server log, from the initial searches.
    EXPECT_EQ(occurrences(server, "filter=\"(objectClass=inetOrgPerson)\""), 1) << server;
    EXPECT_EQ(occurrences(server, "filter=\"(objectClass=posixGroup)\""), 1) << server;
    EXPECT_GE(occurrences(server, "err=12"), 1) << server;
}

TEST(PersistentSearchTest, WithoutAPoolOrSupportTheRegistrationFails)
{
    // A provider without configuration has no pool, so both registering and unregistering return
    // -1.
    LdapProvider none(std::shared_ptr<LdapConfig>{});
    RecordingCallback callback;
    EXPECT_EQ(none.registerPersistentSearch(callback, 1), -1);
    EXPECT_EQ(none.unregisterPersistentSearch(1), -1);
}

} // namespace
