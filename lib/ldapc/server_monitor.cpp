/*
 * Keeps a process-wide registry of directory servers shared by all connection pools, tracks which
 * are available, and runs a background thread that re-probes down servers and sweeps idle pool
 * connections. The single instance is created by the first addLdapClient and deleted by the last
 * removeLdapClient under instanceGuard. Each pool's host list becomes a group whose first host is
 * primary, and servers with equal details are shared between groups through serverList. Pools ask
 * getDetailsForPoolsConnection for a server and report failures through markServerAsDown, which
 * lowers availableCount in every group using that server and wakes the thread. serverList and
 * groups are guarded by rwLock; the thread copies an entry under the read lock and probes it with
 * no lock held.
 */
#include "ldapc/server_monitor.h"

#include "ldapc/ldap_config.h"
#include "ldapc/ldap_log.h"
#include "ldapc/ldapc.h"
#include "ldapc/server_entry.h"

#include "utils/thread/zclock.h"
#include "utils/thread/zthread.h"

#include <chrono>
#include <cstring>
#include <limits>

namespace zanto::ldapc {

using zanto::tiny::getMs64;

ServerMonitor* ServerMonitor::monitor = nullptr;
std::atomic<int> ServerMonitor::clientCount{0};
zanto::tiny::ZMutex ServerMonitor::instanceGuard;

namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
// Milliseconds between a server being marked down or probed and its next probe.
constexpr uint64_t kMinProbeSpacingMs = 10000;

// A read guard that can be released early, as getDetailsForPoolsConnection does before logging;
// release is idempotent, so the destructor never unlocks twice.
class ReadLock {
public:
    explicit ReadLock(zanto::tiny::ZRwMutex& lock) : lock(lock) { lock.readLock(); }
    ~ReadLock() { release(); }
    void release()
    {
        if (held) {
            held = false;
            lock.unlock();
        }
    }

private:
    zanto::tiny::ZRwMutex& lock;
    bool held = true;
};

using WriteLock = zanto::tiny::ZCommonGuard<zanto::tiny::ZRwMutex>;
using InstanceLock = zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex>;

} // namespace

ServerMonitor::ServerMonitor()
{
    startMonitorThread();
}

ServerMonitor::~ServerMonitor()
{
    // exchange makes the message appear only if connections were not already forbidden.
    if (!forbidden.exchange(true))
        ldapLog(kLogDetail, "Connections to LDAP servers were forbidden. Subsequent LDAP operations will fail.");
    wakeEvent.signal();
    // The handle is taken out under threadMutex and joined outside it, so monitorThreadStop, which
    // takes threadMutex on the ending thread, can finish.
    threadMutex.lock();
    pthread_t t = thread;
    thread = pthread_t{};
    threadMutex.unlock();
    if (t) zanto::tiny::waitForThreadClose(t);
}

ServerMonitor* ServerMonitor::getInstance()
{
    InstanceLock guard(instanceGuard);
    return monitor;
}

void ServerMonitor::addLdapClient(const LdapServerEntry* pool)
{
    // Only the first missing-instance message is logged at bind-failure level; later ones drop to
    // detail.
    static int noInstanceCount = 0;
    InstanceLock guard(instanceGuard);
    // Every call counts, including those that return early below, so each addLdapClient needs a
    // matching removeLdapClient before the instance is deleted.
    if (clientCount.fetch_add(1) == 0) monitor = new ServerMonitor();
    ServerMonitor* self = monitor;
    if (!self) {
        ldapLog(noInstanceCount++ == 0 ? kLogBindFailure : kLogDetail,
                "Instance of LDAP server monitor not found. LDAP requests will fail.");
        return;
    }
    std::shared_ptr<const LdapConfig> config = pool ? pool->getConfig() : nullptr;
    if (!config) return;

    ServerEntry base;
    base.port = config->port;
    base.secure = config->secureConnection;
    base.networkTimeout = config->ldapNetworkTimeout;
    base.user = config->bindDn;
    base.password = config->bindPassword;
    base.domain = config->searchBaseDn;
    base.useSasl = config->useSasl;
    base.tlsCaFile = config->tlsCaFile;
    base.tlsVerify = config->tlsVerify;
    // primaryRefreshInt is in minutes; 5 becomes 300000 ms.
    base.refreshInterval = static_cast<uint64_t>(config->primaryRefreshInt) * 60000ULL;
    base.available = true;

    WriteLock lock(self->rwLock);
    std::vector<std::shared_ptr<ServerEntry>> members;
    std::string hosts = config->hostname;
    size_t pos = 0;
    // Hosts are split on single spaces and empty pieces are skipped, so "a  b" gives servers a and
    // b, with a primary.
    while (pos < hosts.size()) {
        size_t end = hosts.find(' ', pos);
        if (end == std::string::npos) end = hosts.size();
        if (end > pos) {
            auto entry = std::make_shared<ServerEntry>(base);
            entry->host = hosts.substr(pos, end - pos);
            entry->primary = members.empty();
            entry->clientPools = {pool};
            // A server whose details equal an existing record's reuses that record, so one
            // availability state serves every group naming it.
            int existing = self->findServer(*entry);
            if (existing >= 0) {
                auto& record = self->serverList[static_cast<size_t>(existing)];
                // No limit (-1, or 0 as libldap takes it) is the largest time-out.
                const int64_t a = record->networkTimeout, b = entry->networkTimeout;
                // An existing 30 with a new 10 gives 10; an existing 0 with a new 10 gives 10; an
                // existing 30 with a new 0 keeps 30.
                record->networkTimeout = a <= 0 ? b : b <= 0 ? a : std::min(a, b);
                record->refreshInterval = std::min(record->refreshInterval, entry->refreshInterval);
                record->clientPools.push_back(pool);
                members.push_back(record);
            } else {
                self->serverList.push_back(entry);
                members.push_back(entry);
            }
        }
        pos = end + 1;
    }
    // An empty or all-space host list registers no group, so this pool later gets unavailable
    // details.
    if (members.empty()) {
        lock.unlock();
        ldapLog(kLogBindFailure,
                "No LDAP server configuration has been added to server monitor for actual connection pool. "
                "Subsequent LDAP operations using this connection pool will fail. Input configuration: %s; %hu, "
                "%ssecure, %s, (password hidden)",
                config->hostname.c_str(), config->port, config->secureConnection ? "" : "not ", config->bindDn.c_str());
        return;
    }
    // Re-adding a known pool replaces its member list and wakes the thread to re-examine groups.
    auto it = self->groups.find(pool);
    if (it == self->groups.end()) {
        ServerGroupEntry group;
        // availableCount starts at the member count.
        group.availableCount = static_cast<int64_t>(members.size());
        group.members = std::move(members);
        group.lastSweep = getMs64();
        self->groups.emplace(pool, std::move(group));
    } else {
        it->second.availableCount = static_cast<int64_t>(members.size());
        it->second.members = std::move(members);
        self->wakeEvent.signal();
    }
}

// The call that takes the count from 1 to 0 deletes the instance, which stops its thread; other
// calls drop the pool's group and one entry for it from each server's client list.
void ServerMonitor::removeLdapClient(const LdapServerEntry* pool)
{
    InstanceLock guard(instanceGuard);
    int previous = clientCount.fetch_sub(1);
    if (previous == 1) {
        delete monitor;
        monitor = nullptr;
        return;
    }
    if (previous < 1 || !monitor) return;
    WriteLock lock(monitor->rwLock);
    monitor->groups.erase(pool);
    for (auto& server : monitor->serverList) {
        auto& pools = server->clientPools;
        for (auto p = pools.begin(); p != pools.end(); ++p)
            if (*p == pool) {
                pools.erase(p);
                break;
            }
    }
}

int ServerMonitor::findServer(const ServerConnectionDetails& details) const
{
    for (size_t i = 0; i < serverList.size(); ++i)
        if (!(*serverList[i] != details)) return static_cast<int>(i);
    return -1;
}

ServerConnectionDetails ServerMonitor::getDetailsForPoolsConnection(const LdapServerEntry* pool)
{
    ReadLock lock(rwLock);
    auto it = groups.find(pool);
    // Members are tried in group order, so the primary is preferred while up; when none is up, the
    // first member comes back with available false, ending the pool's retry loop.
    if (it != groups.end() && !it->second.members.empty()) {
        for (const auto& m : it->second.members)
            if (m->available) return *m;
        return *it->second.members.front();
    }
    lock.release();
    ldapLog(kLogDetail,
            "Can't provide connection details, because server group for connection pool %p hasn't been found in "
            "server monitor.",
            static_cast<const void*>(pool));
    // An unknown pool gets details marked unavailable, so callers open no connection.
    ServerConnectionDetails none;
    none.available = false;
    none.useSasl = true;
    return none;
}

// Caller holds rwLock for writing.
void ServerMonitor::updateAvailableCountInGroups(const std::vector<const LdapServerEntry*>& pools, bool up)
{
    for (const auto* pool : pools) {
        auto it = groups.find(pool);
        if (it != groups.end()) it->second.availableCount += up ? 1 : -1;
    }
}

void ServerMonitor::markServerAsDown(const ServerConnectionDetails& server)
{
    {
        WriteLock lock(rwLock);
        int pos = findServer(server);
        if (pos < 0) return;
        auto& record = *serverList[static_cast<size_t>(pos)];
        // A server already down is left alone, so group counts are not lowered twice for one
        // outage.
        if (!record.available) return;
        record.available = false;
        record.lastDown = getMs64();
        updateAvailableCountInGroups(record.clientPools, false);
    }
    ldapLog(kLogDetail, "LDAP%s server %s:%hu is now marked as not available.", server.secure ? "S" : "",
            server.host.c_str(), server.port);
    // Wakes the thread so it can find the group that may now have no available member.
    wakeEvent.signal();
}

void ServerMonitor::forbidAllConnections()
{
    if (forbidden.load()) return;
    ldapLog(kLogDetail, "Connections to LDAP servers were forbidden. Subsequent LDAP operations will fail.");
    forbidden = true;
    wakeEvent.signal();
}

// Sweeps each group on its pool's inactiveConnectionTimeout, in seconds (60 without a config).
// With 60 s, last sweep at 1000 ms and now at 31000 ms, the remaining 30000 ms can shorten
// nextWait. Lock order here is rwLock, then the pool's poolMutex.
void ServerMonitor::closeInactiveConnections(uint64_t now, uint64_t& nextWait)
{
    WriteLock lock(rwLock);
    for (auto& [pool, group] : groups) {
        std::shared_ptr<const LdapConfig> config = pool->getConfig();
        const uint64_t interval = static_cast<uint64_t>(config ? config->inactiveConnectionTimeout : 60) * 1000ULL;
        uint64_t remaining;
        if (now >= group.lastSweep + interval) {
            const_cast<LdapServerEntry*>(pool)->dropInactiveConnections();
            group.lastSweep = now;
            remaining = interval;
        } else {
            remaining = group.lastSweep + interval - now;
        }
        nextWait = std::min(nextWait, remaining);
    }
}

// Returns copies so callers read the entries without holding the lock.
std::vector<ServerMonitor::ServerEntry> ServerMonitor::servers() const
{
    ReadLock lock(rwLock);
    std::vector<ServerEntry> copies;
    for (const auto& s : serverList)
        copies.push_back(*s);
    return copies;
}

int64_t ServerMonitor::availableCount(const LdapServerEntry* pool) const
{
    ReadLock lock(rwLock);
    auto it = groups.find(pool);
    return it == groups.end() ? -1 : it->second.availableCount;
}

uint64_t ServerMonitor::idleWaits() const
{
    std::lock_guard<std::mutex> lock(waitsMutex);
    return waits;
}

// True once the thread has gone idle more times than after; passing the value from idleWaits waits
// for the next idle.
bool ServerMonitor::waitForIdle(uint64_t after, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(waitsMutex);
    return waitsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waits > after; });
}

void ServerMonitor::startMonitorThread()
{
    threadMutex.lock();
    // Only one monitor thread runs at a time; a thread that already finished is joined before a
    // new one starts.
    if (threadRunning) {
        threadMutex.unlock();
        return;
    }
    threadRunning = true;
    pthread_t previous = thread;
    thread = pthread_t{};
    threadMutex.unlock();
    if (previous) zanto::tiny::waitForThreadClose(previous);
    pthread_t started{};
    if (!zanto::tiny::createThread(&ServerMonitor::monitorThread, this, &started,
                                   zanto::tiny::defaultThreadAttributes)) {
        ldapLog(kLogDetail, "Failed to create thread for monitoring LDAP server availability.");
        threadMutex.lock();
        // A failed start leaves threadRunning false so a later call can try again.
        threadRunning = false;
        threadMutex.unlock();
        return;
    }
    threadMutex.lock();
    thread = started;
    threadMutex.unlock();
}

void ServerMonitor::monitorThread(void* arg)
{
    auto* self = static_cast<ServerMonitor*>(arg);
    ldapLog(kLogDetail, "ServerMonitor started monitorThread().");
    self->run();
    ldapLog(kLogDetail, "ServerMonitor stopped monitorThread().");
    self->monitorThreadStop();
}

void ServerMonitor::monitorThreadStop()
{
    threadMutex.lock();
    threadRunning = false;
    threadMutex.unlock();
}

// Works on a copy so no lock is held during the network attempt; now is advanced past the wait,
// and the shared record's lastDown is set to the probe time whether or not the server came up.
void ServerMonitor::probe(ServerEntry& copy, bool deadGroupProbe, uint64_t& now)
{
    // No server is probed sooner than 10 s after it was marked down or last probed. The pause
    // is measured on the monotonic clock; a wake only makes the thread look again.
    while (!forbidden.load() && getMs64() < copy.lastDown + kMinProbeSpacingMs)
        wakeEvent.timedwait(1000);
    if (forbidden.load()) return;
    now = std::max(now, getMs64());
    const uint64_t probeTime = now;
    copy.lastDown = probeTime;
    ldapLog(kLogDetail, "Trying to reconnect to %s LDAP server %s:%hu. Reason: %s.\n",
            copy.primary ? "primary" : "secondary", copy.host.c_str(), copy.port,
            deadGroupProbe ? "All servers in server group are dead." : "Refresh interval elapsed.");
    Connection connection;
    // A server that refuses the credentials is up: the refusal is the account's business.
    const bool up = connection.init(copy) || connection.bindRefused();
    connection.close();
    {
        WriteLock lock(rwLock);
        int pos = findServer(copy);
        if (pos >= 0) {
            auto& record = *serverList[static_cast<size_t>(pos)];
            // Only a down-to-up change raises group counts, so repeated successful probes do not
            // count twice; a failed probe just moves lastDown.
            if (up && !record.available) {
                record.available = true;
                updateAvailableCountInGroups(record.clientPools, true);
            }
            record.lastDown = probeTime;
        }
    }
    copy.available = up;
    ldapLog(kLogDetail, "%s LDAP server %s:%hu is %s. Thread ID: %zu\n", copy.primary ? "Primary" : "Secondary",
            copy.host.c_str(), copy.port, up ? "up" : "still down", logThreadId());
}

// Walks serverList one entry per round, probing a down server once its refresh interval has
// passed. After a pass it looks for a group with no available member and probes each of that
// group's members in turn, ignoring the interval. When neither is pending it sweeps idle
// connections and sleeps until the earliest due time or a wake.
void ServerMonitor::run()
{
    size_t serverIndex = 0;
    const LdapServerEntry* deadGroup = nullptr;
    bool haveDeadGroup = false;
    size_t memberIndex = 0;
    uint64_t nextWait = kUnlimited;

    auto idle = [this](uint64_t waitMs) {
        {
            std::lock_guard<std::mutex> lock(waitsMutex);
            // The counter and notify let waitForIdle observe that the thread reached an idle
            // point.
            ++waits;
        }
        waitsChanged.notify_all();
        // The unlimited wait is passed as -1; finite waits are capped to fit a long.
        wakeEvent.timedwait(waitMs == kUnlimited ? -1 : static_cast<long>(std::min<uint64_t>(waitMs, 0x7FFFFFFF)));
    };

    while (!forbidden.load()) {
        uint64_t now = getMs64();
        rwLock.readLock();
        if (serverList.empty()) {
            rwLock.unlock();
            idle(kUnlimited);
            continue;
        }
        ServerEntry copy;
        bool deadGroupProbe = false;
        // The dead group is remembered by key and looked up again each round, since groups may
        // change while the lock is released.
        auto dead = haveDeadGroup ? groups.find(deadGroup) : groups.end();
        if (dead != groups.end() && !dead->second.members.empty()) {
            const auto& members = dead->second.members;
            copy = *members[memberIndex % members.size()];
            int pos = findServer(copy);
            if (pos >= 0) copy = *serverList[static_cast<size_t>(pos)];
            deadGroupProbe = true;
        } else {
            copy = *serverList[serverIndex % serverList.size()];
            haveDeadGroup = false;
        }
        rwLock.unlock();

        // Dead-group probes skip the refresh interval but keep the 10 s spacing; a server down at
        // 0 with a 300000 ms interval is otherwise probed from 300000 ms.
        if (!copy.available && (deadGroupProbe || now >= copy.lastDown + copy.refreshInterval)) {
            probe(copy, deadGroupProbe, now);
            // One member coming up ends the dead-group handling.
            if (copy.available) haveDeadGroup = false;
            if (forbidden.load()) break;
        }
        if (!copy.available) {
            const uint64_t due = copy.lastDown + copy.refreshInterval;
            // Tracks the soonest time a down server is due, which bounds the idle sleep.
            nextWait = std::min(nextWait, due > now ? due - now : 0);
        }

        rwLock.readLock();
        if (groups.empty()) {
            rwLock.unlock();
            idle(kUnlimited);
            serverIndex = 0;
            haveDeadGroup = false;
            continue;
        }
        dead = haveDeadGroup ? groups.find(deadGroup) : groups.end();
        // More members of the dead group remain: probe the next one.
        if (dead != groups.end() && memberIndex + 1 < dead->second.members.size()) {
            ++memberIndex;
            rwLock.unlock();
            continue;
        }
        const size_t next = serverIndex + 1;
        // No dead group is being handled and servers remain in this pass.
        if (dead == groups.end() && next < serverList.size()) {
            serverIndex = next;
            haveDeadGroup = false;
            rwLock.unlock();
            continue;
        }
        // A pass is over (or the dead group's members were all tried): look for a dead group,
        // starting after the current one (or after the first), the start examined last.
        auto start = dead != groups.end() ? dead : groups.begin();
        auto it = start;
        const LdapServerEntry* found = nullptr;
        do {
            ++it;
            if (it == groups.end()) it = groups.begin();
            if (it->second.availableCount <= 0 && !it->second.members.empty()) {
                found = it->first;
                break;
            }
        } while (it != start);
        if (found) {
            deadGroup = found;
            haveDeadGroup = true;
            memberIndex = 0;
            rwLock.unlock();
            continue;
        }
        // A dead group was handled and no other was found; the pass resumes at the next server.
        if (next < serverList.size()) {
            serverIndex = next;
            haveDeadGroup = false;
            rwLock.unlock();
            continue;
        }
        rwLock.unlock();
        // The pass is over: sweep idle connections, sleep, then start again at the first server.
        closeInactiveConnections(now, nextWait);
        idle(nextWait);
        nextWait = kUnlimited;
        haveDeadGroup = false;
        serverIndex = 0;
    }
}

void ServerMonitor::signalShutdown()
{
    InstanceLock guard(instanceGuard);
    if (monitor) monitor->forbidAllConnections();
}

void ldapcSignalShutdown()
{
    ServerMonitor::signalShutdown();
}

} // namespace zanto::ldapc
