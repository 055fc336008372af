// The process-wide server monitor: exists while at least one connection pool is registered.
// It turns each pool's configuration into server records (first host primary, the others
// secondary; pools naming the same server with the same credentials share a record), keeps
// per pool a group with the number of its available servers, names the server a pool should
// use, probes the servers marked down from its own thread and sweeps idle connections.
// Lock order: instanceGuard, then the monitor's read/write lock, then a pool's lock.
#pragma once

#include "ldapc/connection.h"

#include "utils/thread/zevent.h"
#include "utils/thread/zmutex.h"
#include "utils/thread/zrwmutex.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace zanto::ldapc {

class LdapServerEntry;

class ServerMonitor {
public:
    struct ServerEntry : ServerConnectionDetails {
        std::vector<const LdapServerEntry*> clientPools; // one element per registration
        uint64_t refreshInterval = 0;                    // ms
        uint64_t lastDown = 0;                           // getMs64 when marked down or last probed
    };
    struct ServerGroupEntry {
        std::vector<std::shared_ptr<ServerEntry>> members; // the pool's host-list order
        int64_t availableCount = 0;                        // 0: the group is dead
        uint64_t lastSweep = 0;
    };

    static void addLdapClient(const LdapServerEntry* pool);
    static void removeLdapClient(const LdapServerEntry* pool);
    static ServerMonitor* getInstance();
    // ldapcSignalShutdown: forbids all connections when an instance exists.
    static void signalShutdown();

    // The first available server of the pool's group; its first server (not available) when
    // none is; a record with empty texts when the pool has no group.
    ServerConnectionDetails getDetailsForPoolsConnection(const LdapServerEntry* pool);
    void markServerAsDown(const ServerConnectionDetails& server);
    // Caller holds the write lock.
    void updateAvailableCountInGroups(const std::vector<const LdapServerEntry*>& pools, bool up);
    void forbidAllConnections();
    bool isForbidden() const { return forbidden.load(); }
    void closeInactiveConnections(uint64_t now, uint64_t& nextWait);

    // Cuts the thread's current wait short (tests move a fake clock, then wake it).
    void wake() { wakeEvent.signal(); }
    // Copies of the server records and a pool's available count (for callers that report).
    std::vector<ServerEntry> servers() const;
    int64_t availableCount(const LdapServerEntry* pool) const;
    // How many times the thread has swept and gone to wait; waitForIdle awaits a count
    // above `after` (tests await a sweep). False after timeoutMs.
    uint64_t idleWaits() const;
    bool waitForIdle(uint64_t after, int timeoutMs) const;

private:
    ServerMonitor();
    ~ServerMonitor();

    void startMonitorThread();
    static void monitorThread(void* monitor);
    void monitorThreadStop();
    void run();
    // Index of the first record not different from details, or -1. Caller holds a lock.
    int findServer(const ServerConnectionDetails& details) const;
    void probe(ServerEntry& copy, bool deadGroupProbe, uint64_t& now);

    mutable zanto::tiny::ZRwMutex rwLock;
    std::vector<std::shared_ptr<ServerEntry>> serverList;
    std::map<const LdapServerEntry*, ServerGroupEntry> groups;
    std::atomic<bool> forbidden{false};
    pthread_t thread{};
    zanto::tiny::ZEvent wakeEvent;
    bool threadRunning = false;
    zanto::tiny::ZMutex threadMutex;
    mutable std::mutex waitsMutex;
    mutable std::condition_variable waitsChanged;
    uint64_t waits = 0;

    static ServerMonitor* monitor;
    static std::atomic<int> clientCount;
    static zanto::tiny::ZMutex instanceGuard;
};

} // namespace zanto::ldapc
