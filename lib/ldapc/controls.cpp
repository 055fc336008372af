/*
 * Builds the request-control array that a search sends, and reads the matching response controls
 * back afterwards. Each control class creates its request control on the pool's current connection
 * handle. It later parses its own response control and sets the result flag that
 * getOperationResult reports. ControlList owns the built array and frees and rebuilds it on every
 * getServerControls call. It skips kinds that the pool's supported-control mask lacks, and it
 * repeats a failed step for as long as the pool says the operation can be repeated.
 */
#include "ldapc/controls.h"

#include <cstring>

namespace zanto::ldapc {

namespace {

constexpr const char* kSortResponseOid = "1.2.840.113556.1.4.474";
constexpr const char* kViewResponseOid = "2.16.840.1.113730.3.4.10";

// A function-local static: one logger is made on first use and shared by every list.
const DebugLog& controlsLog()
{
    static const DebugLog log("ControlList");
    return log;
}

// The kind is a bit mask and must be fully contained in the supported mask. Example: supported 6
// (binary 110) with kind 4 gives 4 == 4, so true; with kind 1 it gives 0, so false.
bool supports(int32_t supported, int kind)
{
    return (supported & kind) == kind;
}

} // namespace

// ---- paged results ----

PageControl::~PageControl()
{
    // The cookie is this object's own copy from the last response, so it is released here.
    if (cookie) ber_bvfree(cookie);
}

int PageControl::addToList(LDAPControl** slot)
{
    if (!slot) return LDAP_PARAM_ERROR;
    // The request is built on the pool's current handle. With no pool or no handle the result is
    // -1, which getServerControls hands to canLdapOperationRepeat.
    LDAP* ld = pool ? pool->getConnection() : nullptr;
    if (!ld) return -1;
    // The cookie is null on the first page and after a final page. The 1 marks the control as
    // critical.
    return ldap_create_page_control(ld, pageSize, cookie, 1, slot);
}

int PageControl::testResponse(LDAPControl** serverControls)
{
    // The old cookie goes first, so every early return below leaves no cookie and the next request
    // starts without one.
    if (cookie) {
        ber_bvfree(cookie);
        cookie = nullptr;
    }
    seen = false;
    // A response without the paged-results control ends the paging.
    result = false;
    if (!serverControls) return 0;
    LDAP* ld = pool ? pool->getConnection() : nullptr;
    if (!ld) return -1;
    LDAPControl* control = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, serverControls, nullptr);
    if (!control) return 0;
    ber_int_t estimate = 0;
    berval next{0, nullptr};
    int rc = ldap_parse_pageresponse_control(ld, control, &estimate, &next);
    if (rc == LDAP_CONTROL_NOT_FOUND) return 0;
    if (rc != LDAP_SUCCESS) return rc;
    seen = true;
    // More pages follow only for a non-empty cookie. An empty cookie (length 0) ends paging, even
    // though seen is true.
    result = next.bv_val != nullptr && next.bv_len != 0;
    if (result)
        cookie = ber_bvdup(&next);
    if (next.bv_val) ber_memfree(next.bv_val);
    return 0;
}

// ---- server-side sort ----

int SortControlLdap::addToList(LDAPControl** slot)
{
    if (!slot) return LDAP_PARAM_ERROR;
    LDAP* ld = pool ? pool->getConnection() : nullptr;
    if (!ld) return -1;
    // An empty attribute is refused before any key list is built. keyText gives "-cn" for a
    // descending sort on "cn".
    if (attribute.empty()) return LDAP_PARAM_ERROR;
    std::string text = keyText();
    LDAPSortKey** keys = nullptr;
    if (ldap_create_sort_keylist(&keys, text.data()) != LDAP_SUCCESS || !keys) return LDAP_PARAM_ERROR;
    int rc = ldap_create_sort_control(ld, keys, 1, slot);
    // The key list is freed once the control is encoded; the creation code is still returned.
    ldap_free_sort_keylist(keys);
    return rc;
}

int SortControlLdap::testResponse(LDAPControl** serverControls)
{
    if (!serverControls) return 0;
    LDAP* ld = pool ? pool->getConnection() : nullptr;
    if (!ld) return -1;
    LDAPControl* control = ldap_control_find(kSortResponseOid, serverControls, nullptr);
    if (!control) return 0;
    ber_int_t sortResult = -1;
    int rc = ldap_parse_sortresponse_control(ld, control, &sortResult, nullptr);
    if (rc == LDAP_CONTROL_NOT_FOUND) return 0;
    if (rc != LDAP_SUCCESS) return rc;
    // True only when the server's sort result code is 0.
    result = sortResult == 0;
    return 0;
}

// ---- virtual list view ----

int VirtualListViewControlLdap::addToList(LDAPControl** slot)
{
    if (!slot) return LDAP_PARAM_ERROR;
    LDAP* ld = pool ? pool->getConnection() : nullptr;
    if (!ld) return -1;
    // A view needs at least one entry; the search refuses counts that give none.
    if (count < 1 || offset < 0) return LDAP_PARAM_ERROR;
    LDAPVLVInfo info{};
    info.ldvlv_version = 1;
    info.ldvlv_before_count = 0;
    // Example: offset 0 and count 10 give target offset 1 and after-count 9, so the view holds the
    // target and the nine entries after it, ten in all, with none before.
    info.ldvlv_after_count = afterCount();
    info.ldvlv_offset = targetOffset();
    info.ldvlv_count = 0;
    info.ldvlv_attrvalue = nullptr;
    info.ldvlv_context = nullptr;
    info.ldvlv_extradata = nullptr;
    int rc = ldap_create_vlv_control(ld, &info, slot);
    return rc;
}

int VirtualListViewControlLdap::testResponse(LDAPControl** serverControls)
{
    if (!serverControls) return 0;
    LDAP* ld = pool ? pool->getConnection() : nullptr;
    if (!ld) return -1;
    LDAPControl* control = ldap_control_find(kViewResponseOid, serverControls, nullptr);
    if (!control) return 0;
    ber_int_t target = 0, listCount = 0;
    int viewResult = -1;
    int rc = ldap_parse_vlvresponse_control(ld, control, &target, &listCount, nullptr, &viewResult);
    if (rc == LDAP_CONTROL_NOT_FOUND) return 0;
    if (rc != LDAP_SUCCESS) return rc;
    // True only when the server's view result code is 0.
    result = viewResult == 0;
    return 0;
}

// ---- the list ----

ControlList::~ControlList()
{
    freeBuilt();
}

void ControlList::freeBuilt()
{
    if (built) {
        ldap_controls_free(built);
        built = nullptr;
    }
}

void ControlList::addControl(int kind, GeneralControl* control)
{
    // The shared_ptr takes ownership; replacing a kind drops this list's hold on the previous
    // control.
    controls[kind] = std::shared_ptr<GeneralControl>(control);
}

LDAPControl** ControlList::getServerControls()
{
    // Collects the added controls' names for the log line; it stays "no" when none are added or
    // the build fails.
    std::string text = "no";
    auto finish = [&](LDAPControl** answer) {
        controlsLog().logValue("Performing LDAP search using %s server side controls.", text.c_str());
        return answer;
    };
    if (controls.empty()) return finish(nullptr);
    // Any earlier array is freed first, so a pointer returned by a previous call is no longer
    // valid.
    freeBuilt();
    // One slot per control plus a terminating null; for example, 3 controls give 4 pointers. The
    // memset keeps unfilled slots null.
    const size_t bytes = (controls.size() + 1) * sizeof(LDAPControl*);
    built = static_cast<LDAPControl**>(ldap_memalloc(bytes));
    if (!built) return finish(nullptr);
    std::memset(built, 0, bytes);
    bool renewed = false;
    bool viewAdded = false;
    size_t filled = 0;
    bool any = false;
    // Keys are walked in reverse order; a paged-results control is skipped when a virtual list
    // view was already added in this pass.
    for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
        const int kind = it->first;
        if (!supports(pool ? pool->getSupportedControls() : 0, kind)) continue;
        if (kind == LdapServerEntry::pagedResults && viewAdded) continue;
        int rc;
        // A failing addToList is tried again while the pool allows repeating, with renewed carried
        // across attempts. Otherwise the whole array is dropped and null is returned.
        while ((rc = it->second->addToList(&built[filled])) != 0) {
            if (!pool || !pool->canLdapOperationRepeat(rc, &renewed)) {
                text = "no";
                freeBuilt();
                return finish(nullptr);
            }
        }
        // filled advances only on success, so skipped kinds leave no gaps.
        ++filled;
        if (kind == LdapServerEntry::virtualListView) viewAdded = true;
        text = any ? text + ", " + it->second->getName() : std::string(it->second->getName());
        any = true;
    }
    built[filled] = nullptr;
    return finish(built);
}

void ControlList::testResponse(LDAPMessage* message)
{
    bool renewed = false;
    // The loop ends when the pool has no handle. The final 0 leaves the message owned by the
    // caller.
    while (LDAP* ld = pool ? pool->getConnection() : nullptr) {
        LDAPControl** serverControls = nullptr;
        int code = ldap_parse_result(ld, message, nullptr, nullptr, nullptr, nullptr, &serverControls, 0);
        if (code == LDAP_SUCCESS) {
            const int32_t supported = pool->getSupportedControls();
            // Controls are checked in ascending key order, and the check stops at the first one
            // that reports an error.
            for (auto& [kind, control] : controls) {
                if (!supports(supported, kind)) continue;
                code = control->testResponse(serverControls);
                if (code != 0) break;
            }
            if (serverControls) ldap_controls_free(serverControls);
            if (code == 0) return;
        } else if (serverControls) {
            ldap_controls_free(serverControls);
        }
        // Parse or control errors ask the pool whether to retry; renewed keeps its state between
        // passes.
        if (!pool->canLdapOperationRepeat(code, &renewed)) return;
    }
}

bool ControlList::getOperationResult(LdapServerEntry::ldapControls kind) const
{
    auto it = controls.find(kind);
    // False both for a kind that is absent and for a control the server did not apply.
    return it != controls.end() && it->second->getResult();
}

} // namespace zanto::ldapc
