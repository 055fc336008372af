// The registration loop, the two server-side searches and the handling of one changed entry.
#include "ldapc/persistent_search.h"

#include "ldapc/ldap_log.h"
#include "ldapc/ldap_provider.h"
#include "ldapc/server_entry.h"

#include "utils/crypto/uuid.h"
#include "utils/thread/zclock.h"

#include <lber.h>
#include <strings.h>

#include <cstring>
#include <vector>

namespace zanto::ldapc {

namespace {

// Control OID requested when the server reports the changeNotification capability.
constexpr const char* kChangeNotificationOid = "1.2.840.113556.1.4.528";
constexpr const char* kSyncRequestOid = "1.3.6.1.4.1.4203.1.9.1.1";
constexpr const char* kSyncStateOid = "1.3.6.1.4.1.4203.1.9.1.2";
// Mode value placed in the sync request control.
constexpr int kRefreshAndPersist = 3;
// Sync state value that marks an entry as deleted.
constexpr int kSyncStateDelete = 3;

// Every bit of the changeNotification flag must be set, not just one of them.
bool isChangeNotification(int32_t supported)
{
    return (supported & LdapServerEntry::changeNotification) == LdapServerEntry::changeNotification;
}

// The first value of an attribute as raw bytes; empty when there is none.
bool firstValue(LDAP* ld, LDAPMessage* entry, const char* attribute, std::string& out)
{
    // Also false for a null or empty attribute name; the values are freed before returning either
    // way.
    out.clear();
    if (!attribute || !*attribute) return false;
    berval** values = ldap_get_values_len(ld, entry, attribute);
    if (!values) return false;
    bool found = values[0] != nullptr;
    if (found) out.assign(values[0]->bv_val, values[0]->bv_len);
    ldap_value_free_len(values);
    return found;
}

// Parses the entry's Sync State control: 0 when parsed.
int parseSyncState(LDAP* ld, LDAPMessage* entry, int& state, std::string& uuid, bool& haveUuid)
{
    // Returns LDAP_CONTROL_NOT_FOUND when the entry has no sync state control. state and uuid are
    // written only after a successful decode, and uuid only when the control carries one.
    haveUuid = false;
    LDAPControl** controls = nullptr;
    int rc = ldap_get_entry_controls(ld, entry, &controls);
    if (rc != LDAP_SUCCESS) return rc;
    rc = LDAP_CONTROL_NOT_FOUND;
    if (LDAPControl* control = ldap_control_find(kSyncStateOid, controls, nullptr)) {
        BerElement* ber = ber_init(&control->ldctl_value);
        if (ber) {
            ber_int_t st = 0;
            berval id{0, nullptr};
            // Reads the leading enumerated state and octet string without consuming the rest of
            // the sequence.
            if (ber_scanf(ber, "{em", &st, &id) != LBER_ERROR) {
                state = st;
                if (id.bv_val) {
                    uuid.assign(id.bv_val, id.bv_len);
                    haveUuid = true;
                }
                rc = LDAP_SUCCESS;
            } else {
                rc = LDAP_DECODING_ERROR;
            }
            ber_free(ber, 1);
        } else {
            rc = LDAP_NO_MEMORY;
        }
    }
    if (controls) ldap_controls_free(controls);
    return rc;
}

void terminate(char* buffer)
{
    // Forces termination even when the callback filled all 128 bytes.
    buffer[127] = 0;
}

} // namespace

// ---- server side ----

int LdapServerEntry::registerChangeNotification(LdapAcquireData* data, const PersistentSearchCallback*,
                                                char** attributes)
{
    // The control is marked critical. The message id is not kept, because replies are read later
    // with LDAP_RES_ANY.
    LDAPControl* control = nullptr;
    int rc = ldap_control_create(kChangeNotificationOid, 1, nullptr, 0, &control);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPControl* controls[] = {control, nullptr};
    int messageId = 0;
    rc = ldap_search_ext(data->ldap, config->searchBaseDn.c_str(), LDAP_SCOPE_SUBTREE, "(objectclass=*)", attributes, 0,
                         controls, nullptr, nullptr, LDAP_NO_LIMIT, &messageId);
    ldap_control_free(control);
    return rc;
}

int LdapServerEntry::registerPersistentSearch(LdapAcquireData* data, const PersistentSearchCallback* callback,
                                              char** attributes)
{
    // syncRequestValue ::= SEQUENCE { mode ENUMERATED, cookie OCTET STRING OPTIONAL (absent) }
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    // The control value is a sequence holding only the refreshAndPersist mode, with no cookie.
    if (!ber) return LDAP_NO_MEMORY;
    berval value{0, nullptr};
    if (ber_printf(ber, "{e}", kRefreshAndPersist) == -1 || ber_flatten2(ber, &value, 0) == -1) {
        ber_free(ber, 1);
        return LDAP_ENCODING_ERROR;
    }
    LDAPControl* control = nullptr;
    // The value is duplicated into the control, so the BER element is freed right after.
    int rc = ldap_control_create(kSyncRequestOid, 1, &value, 1, &control);
    ber_free(ber, 1);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPControl* controls[] = {control, nullptr};
    int first = 0;
    rc = ldap_search_ext(data->ldap, config->searchBaseDn.c_str(), LDAP_SCOPE_SUBTREE, nullptr, attributes, 0, controls,
                         nullptr, nullptr, LDAP_NO_LIMIT, &first);
    if (rc == LDAP_SUCCESS && callback) {
        const std::string groupBase = const_cast<PersistentSearchCallback*>(callback)->getGroupSearchBase();
        // A second search on the group base runs only when it differs from the people base
        // ignoring case; if it fails, the first one is abandoned so no half registration stays
        // open.
        if (strcasecmp(groupBase.c_str(), config->searchBaseDn.c_str()) != 0) {
            int second = 0;
            rc = ldap_search_ext(data->ldap, groupBase.c_str(), LDAP_SCOPE_SUBTREE, nullptr, attributes, 0, controls,
                                 nullptr, nullptr, LDAP_NO_LIMIT, &second);
            if (rc != LDAP_SUCCESS) ldap_abandon_ext(data->ldap, first, nullptr, nullptr);
        }
    }
    ldap_control_free(control);
    return rc;
}

int LdapServerEntry::registerPersistentSearch(const PersistentSearchCallback* callback, char** attributes)
{
    // Each pass fetches the connection record again, because canLdapOperationRepeat may have
    // replaced the connection.
    bool newlyCreated = false;
    for (;;) {
        LdapAcquireData* data = record();
        if (!data) {
            logNotAcquired("register-persistent-search", config->searchBaseDn.c_str());
            return -1;
        }
        int rc;
        // Change notification wins when both capabilities are reported; with neither, the server
        // is refused without retrying.
        if (isChangeNotification(data->supportedControls))
            rc = registerChangeNotification(data, callback, attributes);
        else if (data->supportedControls & persistentSearch)
            rc = registerPersistentSearch(data, callback, attributes);
        else
            return LDAP_NOT_SUPPORTED;
        if (rc == LDAP_SUCCESS) {
            ldapLog(kLogDetail, "Persistent search: '%s'- registered for persistent search", config->searchBaseDn.c_str());
            return 0;
        }
        ldapLog(kLogDetail, "Persistent search: '%s' - registerPersistentSearch: Asynchronous search failed, error code %d",
                config->searchBaseDn.c_str(), rc);
        if (canLdapOperationRepeat(rc, &newlyCreated)) continue;
        // Once retries end, a timeout is reported as -1 and other codes as they are.
        return rc == LDAP_TIMEOUT ? -1 : rc;
    }
}

int LdapServerEntry::unregisterPersistentSearch(int messageId)
{
    LdapAcquireData* data = record();
    if (!data) {
        logNotAcquired("unregister-change-notification", config->searchBaseDn.c_str());
        return -1;
    }
    // A failed abandon is only logged, so 0 comes back whenever a connection record existed.
    int rc = ldap_abandon_ext(data->ldap, messageId, nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        ldapLog(kLogDetail, "Persistent search: '%s' - unregisterPersistentSearch: Asynchronous abandon failed, error code %d",
                config->searchBaseDn.c_str(), rc);
    else
        ldapLog(kLogDetail, "Persistent search: '%s' - unregistered from persistent search, messageid: %d",
                config->searchBaseDn.c_str(), messageId);
    return 0;
}

// ---- provider side ----

int LdapProvider::unregisterPersistentSearch(int messageId)
{
    // Books and returns the connection by hand, without the Booking guard used elsewhere.
    if (!serverEntry) {
        ldapLog(kLogDetail, "LDAP server entry is missing: %s (ThreadId=%zu)\n", "can't unregister change notification",
                logThreadId());
        return -1;
    }
    if (!bookConnection()) return -1;
    int rc = serverEntry->unregisterPersistentSearch(messageId);
    logLdapResult("unregister-change-notification", rc);
    returnConnection();
    return rc;
}

int LdapProvider::registerPersistentSearch(PersistentSearchCallback& callback, int waitSeconds)
{
    if (!serverEntry) {
        ldapLog(kLogDetail, "LDAP server entry is missing: %s (ThreadId=%zu)\n", "can't register change notification",
                logThreadId());
        return -1;
    }
    // The whole loop runs on this one booking; both exit paths below release it.
    if (!bookConnection()) return -1;
    PersistentSearchMap map;
    int result = 0;
    try {
        PersistentSearchAttributes a;
        callback.getUserNameAttribute(a.userNameAttribute, 128);
        terminate(a.userNameAttribute);
        callback.getUserIdAttribute(a.userIdAttribute, 128, &a.userIdIsGuid);
        terminate(a.userIdAttribute);
        callback.getUserPresenceAttribute(a.userPresenceAttribute, 128);
        terminate(a.userPresenceAttribute);
        callback.getUserActiveAttribute(a.userActiveAttribute, 128);
        terminate(a.userActiveAttribute);
        callback.getGroupNameAttribute(a.groupNameAttribute, 128);
        terminate(a.groupNameAttribute);
        callback.getGroupIdAttribute(a.groupIdAttribute, 128, &a.groupIdIsGuid);
        terminate(a.groupIdAttribute);
        callback.getGroupPresenceAttribute(a.groupPresenceAttribute, 128);
        terminate(a.groupPresenceAttribute);

        const bool changeNotification = isChangeNotification(serverEntry->getSupportedControls());
        // list points into the strings of names, so names must not change once list is built.
        std::vector<std::string> names{"objectClass"};
        if (changeNotification) {
            names.push_back("uSNChanged");
            names.push_back("isDeleted");
        } else {
            names.push_back("modifyTimestamp");
        }
        for (const char* n : {a.userNameAttribute, a.userIdAttribute, a.userPresenceAttribute, a.userActiveAttribute})
            names.push_back(n);
        // A group attribute equal to its user counterpart, ignoring case, is not requested twice.
        auto addUnlessSame = [&names](const char* group, const char* user) {
            if (strcasecmp(group, user) != 0) names.push_back(group);
        };
        addUnlessSame(a.groupNameAttribute, a.userNameAttribute);
        addUnlessSame(a.groupIdAttribute, a.userIdAttribute);
        addUnlessSame(a.groupPresenceAttribute, a.userPresenceAttribute);
        std::vector<char*> list;
        for (auto& n : names)
            list.push_back(n.data());
        list.push_back(nullptr);

        auto config = serverEntry->getConfig();
        bool failed = false;
        if (changeNotification) {
            // The initial content, by two ordinary searches.
            const std::pair<std::string, std::string> initial[] = {
                {config->searchBaseDn, callback.getUserFilter()},
                {callback.getGroupSearchBase(), callback.getGroupFilter()}};
            // The first failing search stops the setup and its code is returned. A missing
            // connection counts as -1.
            for (const auto& [base, filter] : initial) {
                LDAP* ld = serverEntry->getConnection();
                LDAPMessage* res = nullptr;
                int rc = ld ? ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.empty() ? nullptr : filter.c_str(),
                                                list.data(), 0, nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &res)
                            : -1;
                // The entries found are processed as change-notification items.
                if (rc == LDAP_SUCCESS)
                    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e))
                        processPersistentSearchItem(callback, map, e, a, true);
                if (res) ldap_msgfree(res);
                if (rc != LDAP_SUCCESS) {
                    result = rc;
                    failed = true;
                    break;
                }
            }
        }
        if (!failed) {
            // A failure to register ends the call before any waiting.
            int rc = serverEntry->registerPersistentSearch(&callback, list.data());
            if (rc != 0) {
                result = rc;
                failed = true;
            }
        }
        if (!failed) {
            // Waits for messages. A failed wait (the connection broke) or a search the server
            // ended starts the search again through the repeat policy; after a failure the
            // next try follows waitSeconds later, so nothing spins.
            bool mustRestart = false;
            while (callback.shouldContinue()) {
                if (mustRestart) {
                    // The pause is waitSeconds in milliseconds, or one second when waitSeconds is
                    // not positive; waitSeconds 5 sleeps 5000 ms.
                    zanto::tiny::msleep(waitSeconds > 0 ? waitSeconds * 1000 : 1000, true);
                    bool newlyCreated = false;
                    if (!serverEntry->getConnection()) {
                        // With no connection and none acquired, the loop retries after the next
                        // pause.
                        if (!serverEntry->acquireConnection(&newlyCreated)) continue;
                    }
                    int rc = serverEntry->registerPersistentSearch(&callback, list.data());
                    if (rc != 0) {
                        // Only a dead server or -1 drops the connection; other errors retry on the
                        // same one.
                        if (rc == LDAP_SERVER_DOWN || rc == -1) serverEntry->destroyConnection();
                        continue;
                    }
                    mustRestart = false;
                }
                LDAP* ld = serverEntry->getConnection();
                if (!ld) {
                    mustRestart = true;
                    continue;
                }
                timeval tv{waitSeconds, 0};
                LDAPMessage* message = nullptr;
                // A return of 0 means the wait timed out, and the loop only checks shouldContinue
                // again.
                result = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ONE, &tv, &message);
                if (result == -1) {
                    // The default stays LDAP_SERVER_DOWN if the option cannot be read, so a broken
                    // connection is dropped.
                    int code = LDAP_SERVER_DOWN;
                    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
                    if (code == LDAP_SERVER_DOWN || code == LDAP_TIMEOUT)
                        serverEntry->destroyConnection();
                    mustRestart = true;
                } else if (result > 0 && message) {
                    // A final search result means the server closed one of the searches, so
                    // everything is registered again.
                    if (result == LDAP_RES_SEARCH_RESULT) {
                        int code = 0;
                        ldap_parse_result(ld, message, &code, nullptr, nullptr, nullptr, nullptr, 0);
                        ldapLog(kLogDetail, "Persistent search: '%s' - the server ended the search, error code %d",
                                config->searchBaseDn.c_str(), code);
                        mustRestart = true;
                    } else {
                        for (LDAPMessage* e = ldap_first_entry(ld, message); e; e = ldap_next_entry(ld, e))
                            processPersistentSearchItem(callback, map, e, a, changeNotification);
                    }
                }
                // Every received message is freed before the next wait, whichever branch handled
                // it.
                if (message) ldap_msgfree(message);
            }
            // result holds the last ldap_result return value, which is also what the call returns
            // after a normal exit.
            logLdapResult("register-change-notification", result);
        }
    } catch (...) {
        // The connection goes back before the exception moves on.
        map.clear();
        returnConnection();
        throw;
    }
    map.clear();
    returnConnection();
    return result;
}

int LdapProvider::persistentSearchDelete(PersistentSearchCallback& callback, PersistentSearchMap& map, LDAPMessage* entry)
{
    // Reports a sync-mode delete for an entry first seen earlier. The entry's state must be delete
    // and its uuid must be in map; the remembered name and id are used because the message itself
    // may not carry them.
    LDAP* ld = serverEntry ? serverEntry->getConnection() : nullptr;
    if (!ld) return -1;
    int state = 0;
    std::string uuid;
    bool haveUuid = false;
    int rc = parseSyncState(ld, entry, state, uuid, haveUuid);
    if (rc == LDAP_SUCCESS && state == kSyncStateDelete && haveUuid) {
        auto it = map.find(uuid);
        if (it != map.end()) {
            std::string id = it->second.id;
            if (it->second.isUser)
                callback.onUserDeleted(it->second.name.c_str(), id);
            else
                callback.onGroupDeleted(it->second.name.c_str(), id);
        }
    }
    // Returns the control parse result, or -1 without a connection.
    return rc;
}

void LdapProvider::processPersistentSearchItem(PersistentSearchCallback& callback, PersistentSearchMap& map,
                                               LDAPMessage* entry, const PersistentSearchAttributes& a,
                                               bool changeNotification)
{
    LDAP* ld = serverEntry ? serverEntry->getConnection() : nullptr;
    if (!ld) return;
    const std::string userClass = callback.getUserObjectClass();
    const std::string groupClass = callback.getGroupObjectClass();
    // For each objectClass value, the user class is tested before the group class, and the first
    // match ends the scan.
    int kind = 0; // 1 user, 2 group
    if (berval** classes = ldap_get_values_len(ld, entry, "objectClass")) {
        for (berval** v = classes; *v && !kind; ++v) {
            const std::string value((*v)->bv_val, (*v)->bv_len);
            if (strcasecmp(value.c_str(), userClass.c_str()) == 0)
                kind = 1;
            else if (strcasecmp(value.c_str(), groupClass.c_str()) == 0)
                kind = 2;
        }
        ldap_value_free_len(classes);
    }
    if (!kind) {
        // In sync mode an entry of neither class is handed to persistentSearchDelete; in
        // change-notification mode it is dropped.
        if (!changeNotification) persistentSearchDelete(callback, map, entry);
        return;
    }
    const bool user = kind == 1;
    const char* nameAttr = user ? a.userNameAttribute : a.groupNameAttribute;
    const char* idAttr = user ? a.userIdAttribute : a.groupIdAttribute;
    const char* presenceAttr = user ? a.userPresenceAttribute : a.groupPresenceAttribute;
    std::string scratch;
    // Presence means only that the presence attribute has some value.
    const bool presence = firstValue(ld, entry, presenceAttr, scratch);
    bool active = true;
    // A missing active attribute counts as active; "0" makes the user inactive, and any other
    // number keeps it active.
    if (user && firstValue(ld, entry, a.userActiveAttribute, scratch)) active = std::atol(scratch.c_str()) != 0;

    std::string stamp, id, uuid;
    bool deleted = false, haveUuid = false;
    if (changeNotification) {
        firstValue(ld, entry, "uSNChanged", stamp);
        // In change-notification mode any value of isDeleted marks the entry deleted.
        deleted = firstValue(ld, entry, "isDeleted", scratch);
        firstValue(ld, entry, idAttr, id);
    } else {
        firstValue(ld, entry, "modifyTimestamp", stamp);
        firstValue(ld, entry, idAttr, id);
        int state = 0;
        // In sync mode, deletion comes from the sync state control instead.
        if (parseSyncState(ld, entry, state, uuid, haveUuid) == LDAP_SUCCESS) deleted = state == kSyncStateDelete;
    }
    std::string name;
    // An entry without a name value is ignored entirely, with no log or callback.
    if (!firstValue(ld, entry, nameAttr, name)) return;
    char* dn = ldap_get_dn(ld, entry);
    ldapLog(kLogDetail, "Persistent search event: dn=%s, name=%s, stamp=%s, delete=%d", dn ? dn : "", name.c_str(),
            stamp.c_str(), deleted ? 1 : 0);
    if (dn) ldap_memfree(dn);
    // An id shorter than a GUID is passed on as it came.
    if ((user ? a.userIdIsGuid : a.groupIdIsGuid) && id.size() >= 16) {
        // Only the first 16 bytes of the id become the UUID.
        zanto::utils::Uuid guid;
        guid.putData(id.data());
        id = guid.toString();
    }
    if (deleted) {
        if (user)
            callback.onUserDeleted(name.c_str(), id);
        else
            callback.onGroupDeleted(name.c_str(), id);
    } else if (user) {
        callback.onUserChanged(name.c_str(), id, presence, active, stamp);
    } else {
        callback.onGroupChanged(name.c_str(), id, presence, stamp);
    }
    // Only sync mode fills the map, keyed by the entry's uuid, or by the empty key when it has
    // none. The first sighting is kept and later changes do not update it.
    if (!changeNotification && map.find(haveUuid ? uuid : std::string()) == map.end())
        map[haveUuid ? uuid : std::string()] = PersistentSearchInfo{id, name, user};
}

} // namespace zanto::ldapc
