// The directory client's public entry for one configuration: owns the connection pool,
// registers it with the server monitor, and offers connection tests, add, modify and subtree
// remove, the LDAPMod builders and persistent searches. Every server operation runs on the
// calling thread's pooled connection (book, work, return).
#pragma once

#include "ldapc/ldap_config.h"
#include "ldapc/server_entry.h"

#include <ldap.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zanto::ldapc {

// Declared only; registerPersistentSearch and its helpers take it by reference.
class PersistentSearchCallback;

// Owns one LDAPMod (name and values included) allocated with libldap's allocator.
class LDAPModContainer {
public:
    // Takes ownership of mod, which must come from libldap's allocator because the destructor
    // frees it with ldap_mods_free.
    explicit LDAPModContainer(LDAPMod* mod = nullptr) : mod(mod) {}
    ~LDAPModContainer();
    LDAPModContainer(const LDAPModContainer&) = delete;
    LDAPModContainer& operator=(const LDAPModContainer&) = delete;
    // Public so makeCompatibleMod can borrow it into an LDAPMod array; whatever is stored here
    // when the container dies gets freed.
    LDAPMod* mod;
};

using LDAPModContainerPtr = std::shared_ptr<LDAPModContainer>;
using LDAPModContainerList = std::shared_ptr<std::vector<LDAPModContainerPtr>>;

class LdapProvider {
public:
    // One modification for createLdapMods: an attribute, its values in order and the LDAP_MOD_*
    // operation, which defaults to add.
    struct ModDescr {
        std::string attribute;
        std::vector<std::string> values;
        int32_t operation = LDAP_MOD_ADD;
    };

    // Filled by the callback when a persistent search starts.
    struct PersistentSearchAttributes {
        // Each 128-byte buffer is filled by the callback and then has byte 127 forced to zero
        // before use.
        char userNameAttribute[128] = {};
        char userIdAttribute[128] = {};
        char userPresenceAttribute[128] = {};
        char userActiveAttribute[128] = {};
        char groupNameAttribute[128] = {};
        char groupIdAttribute[128] = {};
        char groupPresenceAttribute[128] = {};
        // When set, a user id of at least 16 bytes is turned into UUID text before it reaches the
        // callback.
        bool userIdIsGuid = false;
        bool groupIdIsGuid = false;
    };
    // What a sync-mode entry looked like when first seen, kept so a later delete that carries only
    // its uuid can still be reported by name and id.
    struct PersistentSearchInfo {
        std::string id;
        std::string name;
        bool isUser = false;
    };
    using PersistentSearchMap = std::map<std::string, PersistentSearchInfo>;

    // A null configuration leaves the provider in the failed state, without a server entry.
    explicit LdapProvider(const std::shared_ptr<LdapConfig>& configuration);
    // Option pairs: key (const char*), value, ..., a null key.
    LdapProvider(const char* name, ...);
    ~LdapProvider();
    LdapProvider(const LdapProvider&) = delete;
    LdapProvider& operator=(const LdapProvider&) = delete;

    // False only for a null configuration; a previous entry is unregistered and replaced.
    bool initConnectionPool(const std::shared_ptr<const LdapConfig>& configuration);
    std::shared_ptr<const LdapConfig> getConfiguration() const;
    bool bookConnection();
    void returnConnection();
    // True unless the constructor's pool setup accepted a configuration.
    bool initFailedState() const { return initFailed; }
    // A raw pointer, valid only while this provider still holds the entry.
    LdapServerEntry* getServerEntry() const { return serverEntry.get(); }

    bool testLdapConnection(const char* hostnames, unsigned short port, const char* username, const char* password);
    // Static: builds a standalone provider that the caller must delete.
    static LdapProvider* testConnAndCreateNewProvider(const std::shared_ptr<LdapConfig>& configuration);

    // These return -1 when no connection can be booked, otherwise the LDAP result code.
    int ldapAdd(const char* dn, LDAPMod** mods);
    int ldapModify(const char* dn, LDAPMod** mods);
    int ldapAdd(const std::string& dn, LDAPModContainerList& mods);
    int ldapModify(const std::string& dn, LDAPModContainerList& mods);
    int ldapRemove(const std::string& filter);

    static LDAPMod** makeCompatibleMod(LDAPModContainerList& mods);
    static LDAPMod** createLdapMods(const std::vector<ModDescr>& descriptions);
    static void destroyLdapMods(LDAPMod** mods);
    static LDAPMod* createLdapModification(int operation, const char* attribute, size_t valueCount);
    static LDAPMod* make_ldap_add_mod(const char* attribute, const char* value);
    static LDAPMod* make_ldap_add_mod(const std::string& attribute, const std::vector<std::string>& values);
    static void makeLdapAddMod(LDAPModContainerPtr& out, const std::string& attribute, const std::string& value);

    // Blocks on this thread's booked connection until callback.shouldContinue() turns false or
    // setup fails; waitSeconds is both the receive timeout and the pause before a restart.
    int registerPersistentSearch(PersistentSearchCallback& callback, int waitSeconds);
    void processPersistentSearchItem(PersistentSearchCallback& callback, PersistentSearchMap& map, LDAPMessage* entry,
                                     const PersistentSearchAttributes& attributes, bool changeNotification);
    int persistentSearchDelete(PersistentSearchCallback& callback, PersistentSearchMap& map, LDAPMessage* entry);
    int unregisterPersistentSearch(int messageId);

private:
    // Chooses between the add and modify paths of request.
    enum class Request { add, modify };
    int request(Request kind, const char* dn, LDAPMod** mods);
    int runRequestWithList(Request kind, const std::string& dn, LDAPModContainerList& mods);

    // Null until initConnectionPool accepts a configuration; every server call checks it first.
    std::shared_ptr<LdapServerEntry> serverEntry;
    // Cleared only by a successful pool setup in a constructor.
    bool initFailed = true;
};

} // namespace zanto::ldapc
