/*
 * Implements a per-thread LDAP connection pool. A shared vector of slots, guarded by poolMutex,
 * records which thread key owns which connection, and each thread's thread-local acquire data
 * points at its one slot. acquireConnection reuses an idle slot first. Failing that, it reserves
 * an empty slot or a new one (bounded by connectionLimit) and opens the connection outside the
 * lock to the server the ServerMonitor names, marking failing servers down and asking again.
 * bookConnection and returnConnection count nested uses, and the last return calls
 * releaseConnection, which frees the slot but keeps its connection open. destroyConnection and
 * thread exit close the connection instead, and every path that frees a slot signals slotFreed for
 * the waiting destructor.
 */
#include "ldapc/server_entry.h"

#include "ldapc/ldap_log.h"
#include "ldapc/server_monitor.h"

#include <cstring>

namespace zanto::ldapc {

using zanto::tiny::uniqueThreadKey;
using PoolLock = zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex>;

namespace {

// Ties a control bit to the OID string compared with the root DSE values and to the word used in
// the log line.
struct ControlInfo {
    int32_t bits;
    const char* oid;
    const char* word;
};

const ControlInfo kControls[] = {
    {LdapServerEntry::pagedResults, "1.2.840.113556.1.4.319", "page"},
    {LdapServerEntry::serverSideSort, "1.2.840.113556.1.4.473", "sort"},
    {LdapServerEntry::virtualListView, "2.16.840.1.113730.3.4.9", "vlv"},
    {LdapServerEntry::persistentSearch, "1.3.6.1.4.1.4203.1.9.1.1", "persistent-search"},
    {LdapServerEntry::changeNotification, "1.2.840.113556.1.4.528", "change-notification"},
};

// Used only for log text; any value other than 0 or 1 reads as "modify", following Op's enumerator
// order add, del, modify.
const char* actionName(int op)
{
    return op == 0 ? "add" : op == 1 ? "delete" : "modify";
}

} // namespace

LdapServerEntry::LdapServerEntry(const std::shared_ptr<const LdapConfig>& config) : config(config)
{
    // A thread that exits while still holding a booking gets its slot closed through threadEnded
    // instead of leaving it owned.
    acquireData.setThreadExitHandler([this](LdapAcquireData* data) { threadEnded(data); });
}

LdapServerEntry::~LdapServerEntry()
{
    // Each round closes the idle connections and counts owned slots, then waits on slotFreed or
    // 500 ms, so slots given back meanwhile are handled on the next round.
    for (;;) {
        size_t owned = 0;
        {
            PoolLock lock(poolMutex);
            for (auto& slot : connections) {
                if (slot.ownerThread == 0)
                    slot.connection.reset();
                else
                    ++owned;
            }
        }
        if (owned == 0) break;
        slotFreed.timedwait(500);
    }
    PoolLock lock(poolMutex);
    connections.clear();
}

// Caller holds poolMutex. The slot stays in the vector, empty and unowned, so acquireConnection's
// reservation loop can reuse it.
void LdapServerEntry::closeSlot(size_t slot)
{
    auto& entry = connections[slot];
    if (entry.connection) {
        entry.connection.reset();
        ldapLog(kLogDetail, "Closed LDAP connection. Pool slot: %zu. (ThreadId=%zu)\n", slot, logThreadId());
    }
    entry.ownerThread = 0;
    entry.supportedControls = 0;
}

// newlyCreated is set true only when this call opened a brand new connection; on return with
// nullptr from a missing or forbidden monitor it is left untouched.
LDAP* LdapServerEntry::acquireConnection(bool* newlyCreated)
{
    ServerMonitor* monitor = ServerMonitor::getInstance();
    if (!monitor || monitor->isForbidden()) return nullptr;
    if (newlyCreated) *newlyCreated = false;
    // A thread that already holds a connection gets the same handle back; the booking count is not
    // changed here, that is bookConnection's job.
    if (LdapAcquireData* existing = record()) return existing->ldap;

    const uint64_t me = uniqueThreadKey();
    // Fetched without poolMutex, since the monitor takes its own lock and the two are never held
    // together here.
    ServerConnectionDetails details = monitor->getDetailsForPoolsConnection(this);
    auto* data = new LdapAcquireData();

    // An idle connection first, in slot order.
    bool haveIdle = false;
    std::shared_ptr<Connection> idle;
    {
        PoolLock lock(poolMutex);
        for (size_t i = 0; i < connections.size(); ++i) {
            // Ownership is claimed under the lock, so two threads never take the same idle
            // connection.
            if (connections[i].connection && connections[i].ownerThread == 0) {
                connections[i].ownerThread = me;
                idle = connections[i].connection;
                data->ldap = idle->handle();
                data->bookCount = 1;
                data->poolSlot = i;
                data->supportedControls = connections[i].supportedControls;
                haveIdle = true;
                break;
            }
        }
    }
    if (haveIdle) {
        acquireData.setValue(data);
        ldapLog(kLogDetail, "LDAP connection acquired: hostname=\"%s\", poolSlot=%zu. (ThreadId=%zu)\n",
                idle->hostname().c_str(), static_cast<size_t>(data->poolSlot), logThreadId());
        // A kept connection to a secondary server is reused unless the monitor now offers the
        // primary; then its slot is closed and the code falls through to open a new connection,
        // reusing data.
        if (idle->details().primary || !details.primary) return data->ldap;
        ldapLog(kLogDetail,
                "This connection leads to secondary LDAP server, although primary LDAP server is running (it was done "
                "earlier). The connection will be closed now: poolSlot=%zu. (ThreadId=%zu)\n",
                static_cast<size_t>(data->poolSlot), logThreadId());
        idle.reset();
        PoolLock lock(poolMutex);
        closeSlot(static_cast<size_t>(data->poolSlot));
    }

    // Reserve a slot: the first empty one, else a new one within the limit.
    bool reserved = false;
    const char* slotKind = "existing slot";
    size_t slotCountNow = 0;
    {
        PoolLock lock(poolMutex);
        for (size_t i = 0; i < connections.size(); ++i) {
            // Empty unowned slots are those left by closeSlot or dropInactiveConnections.
            if (!connections[i].connection && connections[i].ownerThread == 0) {
                connections[i].ownerThread = me;
                connections[i].supportedControls = 0;
                data->poolSlot = i;
                reserved = true;
                break;
            }
        }
        // A connectionLimit of 0 means no limit; with a limit of 4 and four slots all owned,
        // nothing is reserved and nullptr is returned.
        if (!reserved && !(config->connectionLimit != 0 &&
                           connections.size() >= static_cast<size_t>(config->connectionLimit))) {
            ConnectionEntry entry;
            entry.ownerThread = me;
            connections.push_back(entry);
            data->poolSlot = connections.size() - 1;
            slotKind = "new pool slot";
            reserved = true;
        }
        slotCountNow = connections.size();
    }
    if (!reserved) {
        ldapLog(kLogWarning,
                "Too many connections to LDAP servers (%s). Number of actual connections is %zu and is limited to %d.\n",
                config->hostname.c_str(), slotCountNow, config->connectionLimit);
        // Leaves no acquire data behind for this thread.
        acquireData.setValue(nullptr);
        delete data;
        return nullptr;
    }

    bool refused = false;
    // The reserved slot is owned by this thread, so the network work runs without poolMutex; each
    // ordinary failure marks the server down and asks the monitor again, and the loop ends once
    // the details come back unavailable.
    while (details.available) {
        auto connection = std::make_shared<Connection>();
        if (!connection->init(details)) {
            if (connection->bindRefused()) {
                // Wrong credentials are no server failure: nothing is marked down, no retry.
                refused = true;
                ldapLog(kLogDetail,
                        "LDAP server %s:%hu refused the credentials; no connection was made. (ThreadId=%zu)\n",
                        details.host.c_str(), details.port, logThreadId());
                break;
            }
            monitor->markServerAsDown(details);
            details = monitor->getDetailsForPoolsConnection(this);
            continue;
        }
        ConnectionEntry entry;
        entry.connection = connection;
        // The root DSE query is a network round trip, so it runs before the lock is taken.
        queryRootDSE(entry);
        if (newlyCreated) *newlyCreated = true;
        data->ldap = connection->handle();
        data->bookCount = 1;
        data->supportedControls = entry.supportedControls;
        {
            PoolLock lock(poolMutex);
            auto& slot = connections[static_cast<size_t>(data->poolSlot)];
            slot.connection = connection;
            slot.ownerThread = me;
            slot.supportedControls = entry.supportedControls;
        }
        ldapLog(kLogDetail, "New LDAP connection to %s server (%s): poolSlot=%zu. (ThreadId=%zu)\n",
                details.primary ? "primary" : "secondary", slotKind, static_cast<size_t>(data->poolSlot),
                logThreadId());
        acquireData.setValue(data);
        return data->ldap;
    }
    // On failure the reserved slot is handed back empty and slotFreed is signalled, so the
    // destructor does not wait on it.
    if (!refused)
        ldapLog(kLogDetail, "Cannot init new LDAP server connection. No LDAP server available. (ThreadId=%zu)\n",
                logThreadId());
    {
        PoolLock lock(poolMutex);
        closeSlot(static_cast<size_t>(data->poolSlot));
    }
    slotFreed.signal();
    acquireData.setValue(nullptr);
    delete data;
    return nullptr;
}

// Increments the count when this thread already holds a connection; otherwise acquires one, which
// starts at a count of 1.
bool LdapServerEntry::bookConnection()
{
    if (LdapAcquireData* data = record()) {
        ++data->bookCount;
        return true;
    }
    return acquireConnection(nullptr) != nullptr;
}

void LdapServerEntry::returnConnection()
{
    LdapAcquireData* data = record();
    if (!data) return;
    // Post-decrement: releases only when the count was 1, e.g. acquire plus one book gives 2, the
    // first return leaves 1 and the second releases.
    if (data->bookCount-- == 1) releaseConnection();
}

// Frees the slot for other threads but keeps its connection open; the thread's record is deleted
// whether or not the slot was found.
void LdapServerEntry::releaseConnection()
{
    LdapAcquireData* data = record();
    if (!data) {
        ldapLog(kLogError, "Failed to release LDAP connection. No connection acquired by this thread. (ThreadID=%zu)\n",
                logThreadId());
        return;
    }
    bool freed = false;
    {
        PoolLock lock(poolMutex);
        const auto slot = static_cast<size_t>(data->poolSlot);
        // The owner check keeps a slot that was closed and taken by another thread from being
        // freed by mistake.
        if (slot < connections.size() && connections[slot].ownerThread == uniqueThreadKey()) {
            connections[slot].ownerThread = 0;
            freed = true;
        }
    }
    acquireData.setValue(nullptr);
    if (freed)
        ldapLog(kLogDetail, "LDAP connection was released: poolSlot=%zu. (ThreadId=%zu)\n",
                static_cast<size_t>(data->poolSlot), logThreadId());
    else
        ldapLog(kLogError,
                "Failed to release LDAP connection (address: %p), because it isn't in the pool. (ThreadID=%zu)\n",
                static_cast<void*>(data->ldap), logThreadId());
    delete data;
    slotFreed.signal();
}

// Unlike release, closes the connection, but only when the slot still holds the very handle this
// thread recorded.
void LdapServerEntry::destroyConnection()
{
    LdapAcquireData* data = record();
    if (!data) {
        ldapLog(kLogError, "Failed to destroy LDAP connection. No connection acquired by this thread. (ThreadId=%zu)\n",
                logThreadId());
        return;
    }
    acquireData.setValue(nullptr);
    bool closed = false;
    {
        PoolLock lock(poolMutex);
        const auto slot = static_cast<size_t>(data->poolSlot);
        if (slot < connections.size() && connections[slot].connection &&
            connections[slot].connection->handle() == data->ldap) {
            closeSlot(slot);
            closed = true;
        }
    }
    if (!closed)
        ldapLog(kLogError, "Failed to close LDAP connection (address: %p), because it isn't in the pool. (ThreadId=%zu)\n",
                static_cast<void*>(data->ldap), logThreadId());
    delete data;
    slotFreed.signal();
}

void LdapServerEntry::destroyConnection(size_t slot)
{
    if (slot < connections.size()) closeSlot(slot);
}

// Closes the slot only while it is still owned by the current thread key, then deletes the record
// and wakes the destructor.
void LdapServerEntry::threadEnded(LdapAcquireData* data)
{
    {
        PoolLock lock(poolMutex);
        const auto slot = static_cast<size_t>(data->poolSlot);
        if (slot < connections.size() && connections[slot].ownerThread == uniqueThreadKey()) closeSlot(slot);
    }
    delete data;
    slotFreed.signal();
}

// Called from the monitor's sweep while it holds its write lock; closes connections of unowned
// slots but keeps the slots.
void LdapServerEntry::dropInactiveConnections()
{
    PoolLock lock(poolMutex);
    for (auto& slot : connections)
        if (slot.ownerThread == 0) {
            slot.connection.reset();
            slot.supportedControls = 0;
        }
}

// Only server-down and time-out codes allow a repeat, and the failing connection is always
// destroyed first. If that connection was freshly opened, no replacement is tried. Trace from
// runOperation: a pooled connection fails, a new one is opened (newlyCreated true), the repeat
// fails too, and false is returned. A replacement taken from the idle pool leaves newlyCreated
// false and allows a further repeat.
bool LdapServerEntry::canLdapOperationRepeat(int code, bool* newlyCreated)
{
    if (code != LDAP_SERVER_DOWN && code != LDAP_TIMEOUT) return false;
    ldapLog(kLogDetail, "LDAP operation failed (%s), opened connection will be closed. (ThreadId=%zu)\n",
            ldap_err2string(code), logThreadId());
    destroyConnection();
    if (newlyCreated && *newlyCreated) {
        ldapLog(kLogDetail, "Can't renew LDAP connection. Previous connection was newly acquired. (ThreadId=%zu)\n",
                logThreadId());
        return false;
    }
    if (acquireConnection(newlyCreated)) return true;
    ldapLog(kLogDetail, "Failed to acquire new LDAP connection. (ThreadId=%zu)\n", logThreadId());
    return false;
}

// Bits are ORed into slot.supportedControls, so the caller passes an entry starting at 0; each
// known control counts once even if listed twice, and the words follow kControls' order.
void LdapServerEntry::queryRootDSE(ConnectionEntry& slot)
{
    std::vector<std::string> values;
    if (slot.connection)
        zanto::ldapc::queryRootDSE(slot.connection->handle(), static_cast<long>(slot.connection->details().networkTimeout),
                                   "supportedControl", values);
    std::string words;
    for (const auto& control : kControls) {
        for (const auto& v : values)
            if (v == control.oid) {
                slot.supportedControls |= control.bits;
                words += (words.empty() ? "" : ", ") + std::string(control.word);
                break;
            }
    }
    ldapLog(kLogDetail, "Connection to LDAP server %s:%d supports %s server side controls. (ThreadId=%zu)\n",
            slot.connection ? slot.connection->hostname().c_str() : "", slot.connection ? slot.connection->port() : 0,
            words.empty() ? "no" : words.c_str(), logThreadId());
}

// Reads only the calling thread's record, so a thread holding no connection gets nullptr here and
// 0 from getSupportedControls.
LDAP* LdapServerEntry::getConnection() const
{
    LdapAcquireData* data = record();
    return data ? data->ldap : nullptr;
}

int32_t LdapServerEntry::getSupportedControls() const
{
    LdapAcquireData* data = record();
    return data ? data->supportedControls : 0;
}

// Opens and closes a throwaway connection to the monitor's current choice without touching the
// pool or marking any server down.
bool LdapServerEntry::testLdapConnection()
{
    ServerMonitor* monitor = ServerMonitor::getInstance();
    if (!monitor) return false;
    ServerConnectionDetails details = monitor->getDetailsForPoolsConnection(this);
    Connection connection;
    bool ok = connection.init(details);
    connection.close();
    return ok;
}

// Returns 0 on success, -1 when the thread holds no connection or the last error was a time-out,
// else the LDAP result code.
int LdapServerEntry::runOperation(Op op, const char* dn, LDAPMod** mods)
{
    bool newlyCreated = false;
    for (;;) {
        // Read again each round because a repeat replaces the thread's record.
        LdapAcquireData* data = record();
        if (!data) {
            logNotAcquired(actionName(static_cast<int>(op)), dn ? dn : "<no_basedn>");
            return -1;
        }
        int rc;
        switch (op) {
        case Op::add: rc = ldap_add_ext_s(data->ldap, dn, mods, nullptr, nullptr); break;
        case Op::del: rc = ldap_delete_ext_s(data->ldap, dn, nullptr, nullptr); break;
        default: rc = ldap_modify_ext_s(data->ldap, dn, mods, nullptr, nullptr); break;
        }
        if (rc == LDAP_SUCCESS) return 0;
        if (canLdapOperationRepeat(rc, &newlyCreated)) continue;
        return rc == LDAP_TIMEOUT ? -1 : rc;
    }
}

int LdapServerEntry::ldapAdd(const char* dn, LDAPMod** mods)
{
    return runOperation(Op::add, dn, mods);
}

int LdapServerEntry::ldapDelete(const char* dn)
{
    return runOperation(Op::del, dn, nullptr);
}

int LdapServerEntry::ldapModify(const char* dn, LDAPMod** mods)
{
    return runOperation(Op::modify, dn, mods);
}

size_t LdapServerEntry::slotCount() const
{
    PoolLock lock(poolMutex);
    return connections.size();
}

size_t LdapServerEntry::openConnections() const
{
    PoolLock lock(poolMutex);
    size_t n = 0;
    for (const auto& slot : connections)
        if (slot.connection) ++n;
    return n;
}

} // namespace zanto::ldapc
