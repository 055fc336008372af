// Request controls a search can carry (simple paged results, server-side sort, virtual list
// view) and the checks of their response controls. A search keeps its controls by kind; each
// request copies them into a ControlList, which builds the array for ldap_search_ext_s,
// leaves out what the connection's server does not support, and lets every control read its
// response afterwards.
#pragma once

#include "ldapc/ldap_log.h"
#include "ldapc/server_entry.h"

#include <ldap.h>

#include <map>
#include <memory>
#include <string>

namespace zanto::ldapc {

class GeneralControl {
public:
    explicit GeneralControl(LdapServerEntry* pool) : pool(pool) {}
    virtual ~GeneralControl() = default;
    // 0 when a request control was stored in the slot.
    virtual int addToList(LDAPControl** slot) = 0;
    // 0 when the response was read or is absent.
    virtual int testResponse(LDAPControl** serverControls) = 0;
    virtual const char* getName() const = 0;
    // The server applied the control (meaning per class).
    bool getResult() const { return result; }

protected:
    bool result = false;
    LdapServerEntry* pool;
};

class PageControl : public GeneralControl {
public:
    PageControl(LdapServerEntry* pool, unsigned pageSize) : GeneralControl(pool), pageSize(pageSize) {}
    ~PageControl() override;
    int addToList(LDAPControl** slot) override;
    // The result flag: more pages follow (the server sent a non-empty cookie).
    int testResponse(LDAPControl** serverControls) override;
    const char* getName() const override { return "page"; }
    // Whether the last response carried a paged-results control at all.
    bool responseSeen() const { return seen; }

private:
    unsigned pageSize;
    berval* cookie = nullptr;
    bool seen = false;
};

class SortControlLdap : public GeneralControl {
public:
    SortControlLdap(LdapServerEntry* pool, const char* attribute, bool ascending)
        : GeneralControl(pool), attribute(attribute ? attribute : ""), ascending(ascending)
    {
    }
    int addToList(LDAPControl** slot) override;
    int testResponse(LDAPControl** serverControls) override;
    const char* getName() const override { return "sort"; }
    // The key-list text: "-attribute" when descending.
    std::string keyText() const { return (ascending ? "" : "-") + attribute; }

private:
    std::string attribute;
    bool ascending;
};

class VirtualListViewControlLdap : public GeneralControl {
public:
    VirtualListViewControlLdap(LdapServerEntry* pool, int offset, int count)
        : GeneralControl(pool), offset(offset), count(count)
    {
    }
    int addToList(LDAPControl** slot) override;
    int testResponse(LDAPControl** serverControls) override;
    const char* getName() const override { return "vlv"; }
    // The request's after-count (count - 1) and 1-based target offset.
    int afterCount() const { return count - 1; }
    int targetOffset() const { return offset + 1; }

private:
    int offset;
    int count;
};

class ControlList {
public:
    ControlList(const std::map<int, std::shared_ptr<GeneralControl>>& controls, LdapServerEntry* pool)
        : controls(controls), pool(pool)
    {
    }
    explicit ControlList(LdapServerEntry* pool) : pool(pool) {}
    ~ControlList();
    ControlList(const ControlList&) = delete;
    ControlList& operator=(const ControlList&) = delete;

    // Takes ownership; a control of the same kind is replaced.
    void addControl(int kind, GeneralControl* control);
    // The array for the request (owned by the list); null without controls or on failure.
    LDAPControl** getServerControls();
    void testResponse(LDAPMessage* result);
    bool getOperationResult(LdapServerEntry::ldapControls kind) const;

private:
    void freeBuilt();

    LDAPControl** built = nullptr;
    std::map<int, std::shared_ptr<GeneralControl>> controls;
    LdapServerEntry* pool;
};

} // namespace zanto::ldapc
