/*
 * Implements LdapProvider. Each provider builds a server entry from a configuration and registers
 * it with ServerMonitor, and the destructor unregisters it. Add, modify and remove log the
 * request, then book this thread's connection through the server entry. They run the operation
 * there and log its result code; a missing server entry or a refused booking yields -1. The
 * LDAPMod builders allocate with libldap's allocator, so their results go back through
 * ldap_mods_free. LDAPModContainer owns the single mods that the list-based overloads pass on.
 */
#include "ldapc/ldap_provider.h"

#include "ldapc/ldap_log.h"
#include "ldapc/search.h"
#include "ldapc/server_monitor.h"

#include <cstdarg>
#include <cstring>
#include <new>

namespace zanto::ldapc {

namespace {

// Returns the booked connection on every path, exceptions included.
class Booking {
public:
    // The booking is attempted in the constructor, so booked records whether a later
    // returnConnection is owed.
    explicit Booking(LdapProvider& provider) : provider(provider), booked(provider.bookConnection()) {}
    ~Booking()
    {
        if (booked) provider.returnConnection();
    }
    explicit operator bool() const { return booked; }

private:
    LdapProvider& provider;
    bool booked;
};

// Copies text with libldap's allocator so ldap_mods_free can release it later; a null copy becomes
// std::bad_alloc instead of a null pointer stored in a mod.
char* ldapCopy(const std::string& text)
{
    char* copy = ldap_strdup(text.c_str());
    if (!copy) throw std::bad_alloc();
    return copy;
}

} // namespace

LDAPModContainer::~LDAPModContainer()
{
    if (mod) {
        // The stack array holds the one mod plus a terminator, and freemods 0 frees the mod, its
        // type and values but not this array.
        LDAPMod* list[] = {mod, nullptr};
        ldap_mods_free(list, 0);
    }
}

// initFailed stays true only when configuration is null, because initConnectionPool fails in no
// other case.
LdapProvider::LdapProvider(const std::shared_ptr<LdapConfig>& configuration)
{
    initFailed = !initConnectionPool(configuration);
}

LdapProvider::LdapProvider(const char* name, ...)
{
    va_list args;
    va_start(args, name);
    // The option pairs are read from args before va_end, so the configuration must be fully built
    // here.
    auto configuration = std::make_shared<LdapConfig>(LdapConfig::fromOptionPairs(name, args));
    va_end(args);
    initFailed = !initConnectionPool(configuration);
}

LdapProvider::~LdapProvider()
{
    // The monitor was given a raw pointer to the entry, so it is unregistered before reset can
    // destroy the entry.
    if (serverEntry) {
        ServerMonitor::removeLdapClient(serverEntry.get());
        serverEntry.reset();
    }
}

bool LdapProvider::initConnectionPool(const std::shared_ptr<const LdapConfig>& configuration)
{
    if (!configuration) return false;
    // On a repeated call the old entry leaves the monitor before the shared pointer is replaced
    // and possibly freed.
    if (serverEntry) ServerMonitor::removeLdapClient(serverEntry.get());
    serverEntry = std::make_shared<LdapServerEntry>(configuration);
    ServerMonitor::addLdapClient(serverEntry.get());
    return true;
}

std::shared_ptr<const LdapConfig> LdapProvider::getConfiguration() const
{
    // Null when no configuration was ever accepted.
    return serverEntry ? serverEntry->getConfig() : nullptr;
}

bool LdapProvider::bookConnection()
{
    // Without a server entry nothing can be booked, so callers see false and report -1.
    return serverEntry && serverEntry->bookConnection();
}

void LdapProvider::returnConnection()
{
    if (serverEntry) serverEntry->returnConnection();
}

bool LdapProvider::testLdapConnection(const char* hostnames, unsigned short port, const char* username,
                                      const char* password)
{
    // The password itself is never written; only whether one was given.
    ldapLog(kLogDetail,
            "Testing new LDAP connection. Host names = \"%s\", port = %u, username = \"%s\", password = \"%s\", "
            "ThreadID: %zu\n",
            hostnames ? hostnames : "<NULL>", static_cast<unsigned>(port), username ? username : "<NULL>",
            password ? "<secret>" : "<NULL>", logThreadId());
    if (!serverEntry) return false;
    // With no overrides at all, the current entry's connection is tested as it stands.
    if (!hostnames && port == 0 && !username && !password) return serverEntry->testLdapConnection();
    // Overrides go into a copy, so the live configuration is untouched; e.g. (nullptr, 636,
    // nullptr, nullptr) tests the current host and credentials on port 636 only.
    auto copy = std::make_shared<LdapConfig>(*serverEntry->getConfig());
    if (hostnames) copy->setHostname(hostnames);
    if (port) copy->port = port;
    if (username) copy->bindDn = username;
    if (password) {
        // The copied password is wiped before being overwritten with the new one.
        wipeString(copy->bindPassword);
        copy->bindPassword = password;
    }
    // The temporary provider registers with the monitor and unregisters when deleted; only whether
    // it was created matters here.
    LdapProvider* provider = testConnAndCreateNewProvider(copy);
    delete provider;
    return provider != nullptr;
}

// The caller owns the returned provider. It is null for a null configuration or when the
// connection test fails, in which case the provider has already been deleted and unregistered.
LdapProvider* LdapProvider::testConnAndCreateNewProvider(const std::shared_ptr<LdapConfig>& configuration)
{
    if (!configuration) return nullptr;
    auto* provider = new LdapProvider(configuration);
    if (provider->serverEntry && provider->serverEntry->testLdapConnection()) {
        ldapLog(kLogDetail,
                "New LDAP server configuration works. Old LDAP server connections were (probably) destroyed. "
                "ThreadID: %zu\n",
                logThreadId());
        return provider;
    }
    delete provider;
    return nullptr;
}

// Returns -1 without a server entry or booking, otherwise the LDAP result code of the server
// entry's add or modify.
int LdapProvider::request(Request kind, const char* dn, LDAPMod** mods)
{
    const char* action = kind == Request::add ? "add" : "modify";
    if (!serverEntry) {
        ldapLog(kLogDetail, "LDAP server entry is missing: %s (ThreadId=%zu)\n",
                kind == Request::add ? "can't send add request" : "can't send modify request", logThreadId());
        return -1;
    }
    // Add and modify carry no scope or filter, so those two fields of the logged request are
    // empty.
    ldapLog(kLogDetail, "LDAP request: action=%s, params=\"%s??%s?%s\" (ThreadId=%zu)\n", action,
            dn ? dn : "<no_basedn>", "", "", logThreadId());
    // The booking is held through the server call and released on scope exit, even if the call
    // throws.
    Booking booking(*this);
    if (!booking) return -1;
    int code = kind == Request::add ? serverEntry->ldapAdd(dn, mods) : serverEntry->ldapModify(dn, mods);
    logLdapResult(action, code);
    return code;
}

int LdapProvider::ldapAdd(const char* dn, LDAPMod** mods)
{
    return request(Request::add, dn, mods);
}

int LdapProvider::ldapModify(const char* dn, LDAPMod** mods)
{
    return request(Request::modify, dn, mods);
}

int LdapProvider::runRequestWithList(Request kind, const std::string& dn, LDAPModContainerList& mods)
{
    // The array only borrows the mods owned by the containers, so ldap_memfree frees the array and
    // leaves the mods to their containers. A null or empty list yields a null array, which is
    // passed on as is.
    LDAPMod** array = makeCompatibleMod(mods);
    int code = request(kind, dn.c_str(), array);
    if (array) ldap_memfree(array);
    return code;
}

int LdapProvider::ldapAdd(const std::string& dn, LDAPModContainerList& mods)
{
    return runRequestWithList(Request::add, dn, mods);
}

int LdapProvider::ldapModify(const std::string& dn, LDAPModContainerList& mods)
{
    return runRequestWithList(Request::modify, dn, mods);
}

int LdapProvider::ldapRemove(const std::string& filter)
{
    if (!serverEntry) {
        ldapLog(kLogDetail, "LDAP server entry is missing: %s (ThreadId=%zu)\n", "can't send remove request",
                logThreadId());
        return -1;
    }
    ldapLog(kLogDetail, "LDAP request: action=%s, params=\"%s??%s?%s\" (ThreadId=%zu)\n", "delete", "", "sub",
            filter.c_str(), logThreadId());
    Booking booking(*this);
    if (!booking) return -1;
    // The provider is handed over so the removal's search works through it while this booking is
    // held.
    int code = serverEntry->ldapRemove(filter.c_str(), this);
    logLdapResult("delete", code);
    return code;
}

// Subtree removal: entries are deleted in the order the search delivers them; the first
// failed delete ends the walk.
int LdapServerEntry::ldapRemove(const char* filter, LdapProvider* provider)
{
    // Entries whose DN comes back empty are skipped. base serves only the log messages. With every
    // delete succeeding, the result is the search's own error code, 0 after a clean walk.
    Search search(provider);
    // A null filter leaves the Search's own default filter in place.
    if (filter) search.setFilter(filter);
    const std::string base = config->searchBaseDn.empty() ? "<no_basedn>" : config->searchBaseDn;
    while (search.getNextEntry()) {
        std::string dn = search.getEntryDN();
        if (dn.empty()) continue;
        ldapLog(kLogDetail, "LDAP request (InternalOp): action=%s, params=\"%s??%s?%s\". (ThreadId=%zu)\n", "delete",
                dn.c_str(), "", "", logThreadId());
        int code = ldapDelete(dn.c_str());
        ldapLog(kLogDetail, "LDAP result (InternalOp): action=%s, errcode=%d, message=\"%s\". (ThreadId=%zu)\n",
                "delete", code, ldap_err2string(code), logThreadId());
        if (code != 0) {
            ldapLog(kLogError, "Delete request failed - can't delete entry: entryDn=\"%s\", baseDn=\"%s\", message=\"%s\".\n",
                    dn.c_str(), base.c_str(), ldap_err2string(code));
            return code;
        }
    }
    int code = search.getError();
    if (code != 0)
        ldapLog(kLogError,
                "Delete request failed - can't get list of subtree entries: baseDn=\"%s\", filter=\"%s\", "
                "message=\"%s\".\n",
                base.c_str(), filter && *filter ? filter : "<no_filter>", ldap_err2string(code));
    return code;
}

LDAPMod** LdapProvider::makeCompatibleMod(LDAPModContainerList& mods)
{
    if (!mods || mods->empty()) return nullptr;
    // One extra slot holds the terminator; three containers give four slots, with array[3] null.
    auto** array = static_cast<LDAPMod**>(ldap_memalloc((mods->size() + 1) * sizeof(LDAPMod*)));
    if (!array) throw std::bad_alloc();
    size_t i = 0;
    for (const auto& container : *mods)
        array[i++] = container ? container->mod : nullptr;
    array[i] = nullptr;
    return array;
}

LDAPMod** LdapProvider::createLdapMods(const std::vector<ModDescr>& descriptions)
{
    // Zero-filled, so a partly built array stays null-terminated and destroyLdapMods frees exactly
    // the mods stored so far. An empty description list yields just the terminator.
    auto** array = static_cast<LDAPMod**>(ldap_memcalloc(descriptions.size() + 1, sizeof(LDAPMod*)));
    if (!array) throw std::bad_alloc();
    size_t i = 0;
    for (const auto& d : descriptions) {
        auto* mod = static_cast<LDAPMod*>(ldap_memcalloc(1, sizeof(LDAPMod)));
        if (!mod) {
            destroyLdapMods(array);
            throw std::bad_alloc();
        }
        // The mod is stored before it is filled, so a later failure frees it along with the
        // others.
        array[i++] = mod;
        mod->mod_op = d.operation;
        mod->mod_type = ldapCopy(d.attribute);
        // One slot more than the values, left null as the terminator.
        mod->mod_values = static_cast<char**>(ldap_memcalloc(d.values.size() + 1, sizeof(char*)));
        if (!mod->mod_values) {
            destroyLdapMods(array);
            throw std::bad_alloc();
        }
        for (size_t v = 0; v < d.values.size(); ++v)
            mod->mod_values[v] = ldapCopy(d.values[v]);
    }
    return array;
}

// freemods 1 also frees the array itself, unlike LDAPModContainer's destructor, which frees a
// single mod.
void LdapProvider::destroyLdapMods(LDAPMod** mods)
{
    if (mods) ldap_mods_free(mods, 1);
}

// Returns null for a null or empty attribute. The value array has valueCount + 1 zeroed slots; the
// caller fills the first valueCount, and the last stays the terminator.
LDAPMod* LdapProvider::createLdapModification(int operation, const char* attribute, size_t valueCount)
{
    if (!attribute || !*attribute) return nullptr;
    auto* mod = static_cast<LDAPMod*>(ldap_memcalloc(1, sizeof(LDAPMod)));
    if (!mod) throw std::bad_alloc();
    mod->mod_values = static_cast<char**>(ldap_memcalloc(valueCount + 1, sizeof(char*)));
    mod->mod_type = ldap_strdup(attribute);
    // Either allocation may have failed; ldap_mods_free frees whatever was set on the zeroed mod
    // before the throw.
    if (!mod->mod_values || !mod->mod_type) {
        LDAPMod* list[] = {mod, nullptr};
        ldap_mods_free(list, 0);
        throw std::bad_alloc();
    }
    mod->mod_op = operation;
    return mod;
}

LDAPMod* LdapProvider::make_ldap_add_mod(const char* attribute, const char* value)
{
    // Null when attribute or value is missing or the attribute is empty; an empty value is stored
    // as the literal text "<NIL>".
    if (!attribute || !value || !*attribute) return nullptr;
    LDAPMod* mod = createLdapModification(LDAP_MOD_ADD, attribute, 1);
    mod->mod_values[0] = ldap_strdup(*value ? value : "<NIL>");
    return mod;
}

LDAPMod* LdapProvider::make_ldap_add_mod(const std::string& attribute, const std::vector<std::string>& values)
{
    // Builds one add mod carrying every value in order, with empty values stored as "<NIL>"; an
    // empty attribute or value list gives null.
    if (attribute.empty() || values.empty()) return nullptr;
    LDAPMod* mod = createLdapModification(LDAP_MOD_ADD, attribute.c_str(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        mod->mod_values[i] = ldap_strdup(values[i].empty() ? "<NIL>" : values[i].c_str());
    return mod;
}

void LdapProvider::makeLdapAddMod(LDAPModContainerPtr& out, const std::string& attribute, const std::string& value)
{
    // The container frees the mod when its last owner goes; it holds null when make_ldap_add_mod
    // refused the input.
    out = std::make_shared<LDAPModContainer>(make_ldap_add_mod(attribute.c_str(), value.c_str()));
}

} // namespace zanto::ldapc
