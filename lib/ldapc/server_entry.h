// The connection pool of one directory configuration. Each calling thread gets a connection
// of its own for as long as it holds a booking: it acquires one, may book it again for nested
// work, and gives it back with its last booking. Connections go to the server the monitor
// names; each connection's server is asked once which controls it supports. An operation
// that fails because the server went away or did not answer in time is repeated on another
// connection (the repeat policy). Lock rule: poolMutex and the per-thread map's lock are never
// held together, and no lock is held while a connection is opened or used.
#pragma once

#include "ldapc/connection.h"
#include "ldapc/ldap_config.h"

#include "utils/thread/unlimited_tls.h"
#include "utils/thread/zevent.h"
#include "utils/thread/zmutex.h"

#include <ldap.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace zanto::ldapc {

class LdapProvider;
class PersistentSearchCallback;

class LdapServerEntry {
public:
    // Control kinds a connection's server supports (root DSE "supportedControl").
    enum ldapControls : int32_t {
        pagedResults = 1,
        serverSideSort = 2,
        virtualListView = 4,
        persistentSearch = 8,
        changeNotification = 0x16, // with sort and view: all three bits must be set
    };

    struct ConnectionEntry {
        std::shared_ptr<Connection> connection;
        uint64_t ownerThread = 0; // uniqueThreadKey of the holder; 0 = none
        int32_t supportedControls = 0;
    };

    // One thread's held connection.
    struct LdapAcquireData {
        LDAP* ldap = nullptr;
        uint64_t bookCount = 0;
        uint64_t poolSlot = 0;
        int32_t supportedControls = 0;
    };

    explicit LdapServerEntry(const std::shared_ptr<const LdapConfig>& config);
    ~LdapServerEntry();
    LdapServerEntry(const LdapServerEntry&) = delete;
    LdapServerEntry& operator=(const LdapServerEntry&) = delete;

    LDAP* acquireConnection(bool* newlyCreated);
    bool bookConnection();
    void returnConnection();
    void releaseConnection();
    void destroyConnection();
    // Closes the slot's connection and clears it; takes no lock.
    void destroyConnection(size_t slot);
    void dropInactiveConnections();
    // After a failed operation: true when the caller should repeat it on the (new) connection.
    bool canLdapOperationRepeat(int code, bool* newlyCreated);
    void queryRootDSE(ConnectionEntry& slot);

    LDAP* getConnection() const;
    int32_t getSupportedControls() const;
    bool testLdapConnection();

    int ldapAdd(const char* dn, LDAPMod** mods);
    int ldapDelete(const char* dn);
    int ldapModify(const char* dn, LDAPMod** mods);
    int ldapRemove(const char* filter, LdapProvider* provider);

    // Persistent searches on the calling thread's connection.
    int registerPersistentSearch(const PersistentSearchCallback* callback, char** attributes);
    int registerChangeNotification(LdapAcquireData* record, const PersistentSearchCallback* callback,
                                   char** attributes);
    int registerPersistentSearch(LdapAcquireData* record, const PersistentSearchCallback* callback,
                                 char** attributes);
    int unregisterPersistentSearch(int messageId);

    std::shared_ptr<const LdapConfig> getConfig() const { return config; }
    // Slots: their number, and how many hold a connection (for callers that report).
    size_t slotCount() const;
    size_t openConnections() const;

private:
    LdapAcquireData* record() const { return acquireData.getValue(); }
    enum class Op { add, del, modify };
    int runOperation(Op op, const char* dn, LDAPMod** mods);
    // An ending thread's booking: its connection is closed and the slot emptied.
    void threadEnded(LdapAcquireData* data);
    void closeSlot(size_t slot); // under poolMutex

    mutable zanto::tiny::ZMutex poolMutex;
    std::vector<ConnectionEntry> connections;
    zanto::tiny::UnlimitedTLS<LdapAcquireData> acquireData;
    std::shared_ptr<const LdapConfig> config;
    zanto::tiny::ZEvent slotFreed; // wakes the destructor
};

} // namespace zanto::ldapc
