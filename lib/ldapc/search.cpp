// ldap_get_values hands out the plain string arrays that getEntryValues shares.
#define LDAP_DEPRECATED 1

#include "ldapc/search.h"

#include "ldapc/ldap_provider.h"

namespace zanto::ldapc {

// ---- one page ----

SearchResultPage::SearchResultPage(LdapProvider* provider, LDAPMessage* message)
    : provider(provider), bookingProvider(provider), message(message), log(new DebugLog("ldapc::SearchResultPage"))
{
    // The page books the calling thread's connection while it holds the message. booked records
    // whether a return is owed in the destructor.
    booked = provider && provider->bookConnection();
}

SearchResultPage::~SearchResultPage()
{
    // The message is released first, and the connection is returned only if this page booked it. A
    // failed booking is therefore never given back.
    freeResult();
    delete log;
    if (booked) bookingProvider->returnConnection();
}

void SearchResultPage::freeResult()
{
    if (message) ldap_msgfree(message);
    message = nullptr;
    // current points into the message, so it is cleared together with it. Both walk methods then
    // return false, because message is null.
    current = nullptr;
}

bool SearchResultPage::verifyConnection()
{
    // If the constructor's booking failed, it is retried here on each use, before the pool and its
    // connection are checked.
    if (!booked && provider) booked = provider->bookConnection();
    LdapServerEntry* pool = provider ? provider->getServerEntry() : nullptr;
    if (!pool || !pool->getConnection()) {
        log->log("Failed to obtain connection to LDAP server.");
        return false;
    }
    return true;
}

bool SearchResultPage::verifyEntry()
{
    if (!current) {
        log->log("Cannot perform LDAP query, no LDAP entry given.");
        return false;
    }
    return true;
}

// A null current means the walk starts at the first entry; otherwise it advances one entry. At the
// end current is null again, so another call would start over. SearchResult avoids this by moving
// to the next page.
bool SearchResultPage::getNextEntry()
{
    if (!message) return false;
    if (!current) {
        if (!verifyConnection()) return false;
        current = ldap_first_entry(provider->getServerEntry()->getConnection(), message);
    } else {
        if (!verifyConnection() || !verifyEntry()) return false;
        current = ldap_next_entry(provider->getServerEntry()->getConnection(), current);
    }
    return current != nullptr;
}

bool SearchResultPage::getFirst()
{
    if (!message || !verifyConnection()) return false;
    current = ldap_first_entry(provider->getServerEntry()->getConnection(), message);
    return current != nullptr;
}

bool SearchResultPage::getNext()
{
    if (!message || !verifyConnection() || !verifyEntry()) return false;
    current = ldap_next_entry(provider->getServerEntry()->getConnection(), current);
    return current != nullptr;
}

unsigned SearchResultPage::getPageSize()
{
    if (!message || !verifyConnection()) return 0;
    int n = ldap_count_entries(provider->getServerEntry()->getConnection(), message);
    // ldap_count_entries returns a negative value on error, which is reported as an empty page.
    return n < 0 ? 0 : static_cast<unsigned>(n);
}

std::string SearchResultPage::getEntryDN()
{
    if (!verifyConnection() || !verifyEntry()) return {};
    char* dn = ldap_get_dn(provider->getServerEntry()->getConnection(), current);
    if (!dn) {
        log->log("Failed to get DN for given entry");
        return {};
    }
    std::string text(dn);
    // The DN from ldap_get_dn is copied into a std::string before its buffer is released with
    // ldap_memfree.
    ldap_memfree(dn);
    return text;
}

ValuesPtr SearchResultPage::getEntryValues(const std::string& attribute)
{
    if (!verifyConnection() || !verifyEntry()) return {};
    char** values = ldap_get_values(provider->getServerEntry()->getConnection(), current, attribute.c_str());
    // The deleter releases the array with ldap_value_free. An absent attribute produces a null
    // array, so the returned pointer tests false.
    return ValuesPtr(values, [](char** v) {
        if (v) ldap_value_free(v);
    });
}

ValuesLenPtr SearchResultPage::getEntryValuesLen(const std::string& attribute)
{
    if (!verifyConnection() || !verifyEntry()) return {};
    berval** values = ldap_get_values_len(provider->getServerEntry()->getConnection(), current, attribute.c_str());
    return ValuesLenPtr(values, [](berval** v) {
        if (v) ldap_value_free_len(v);
    });
}

// ---- all pages ----

SearchResult::~SearchResult()
{
    // The result owns its pages. Deleting each page frees that page's message and returns its
    // booking.
    for (auto* page : pages)
        delete page;
}

bool SearchResult::addPage(SearchResultPage* page)
{
    // Once complete() has been called, the page list is closed and further pages are refused.
    if (completed) return false;
    pages.push_back(page);
    return true;
}

void SearchResult::complete()
{
    if (completed) return;
    completed = true;
    // Completion rewinds reading to the first page. Entries can only be read after this, because
    // verifyPage also requires completed.
    currentPage = 0;
}

bool SearchResult::verifyPage() const
{
    return completed && currentPage < pages.size();
}

bool SearchResult::getNextEntry()
{
    // When a page is exhausted, the walk moves on to the next one. With pages of 250, 250 and 101
    // entries, this yields 601 entries in order and then false.
    while (verifyPage()) {
        if (pages[currentPage]->getNextEntry()) return true;
        ++currentPage;
    }
    return false;
}

unsigned SearchResult::getTotalSize()
{
    // Sums the entry counts of every page, whether or not the result has been completed.
    unsigned total = 0;
    for (auto* page : pages)
        total += page->getPageSize();
    return total;
}

std::string SearchResult::getEntryDN()
{
    return verifyPage() ? pages[currentPage]->getEntryDN() : std::string();
}

ValuesPtr SearchResult::getEntryValues(const std::string& attribute)
{
    return verifyPage() ? pages[currentPage]->getEntryValues(attribute) : ValuesPtr();
}

ValuesLenPtr SearchResult::getEntryValuesLen(const std::string& attribute)
{
    return verifyPage() ? pages[currentPage]->getEntryValuesLen(attribute) : ValuesLenPtr();
}

// ---- the search ----

Search::Search(LdapProvider* provider)
    : provider(provider), bookingProvider(provider), log(new DebugLog("ldapc::Search"))
{
    // A failed booking does not abort construction; it sets error to -1. verifyConnection retries
    // the booking later.
    booked = provider && provider->bookConnection();
    if (!booked) {
        log->log("Failed to book LDAP connection for LDAP search.");
        error = -1;
    }
}

Search::~Search()
{
    // The result and its pages go first, each returning its own booking, before this search
    // returns its own.
    delete result;
    result = nullptr;
    delete log;
    controls.clear();
    if (booked) bookingProvider->returnConnection();
    attributes.clear();
}

LdapServerEntry* Search::pool() const
{
    return provider ? provider->getServerEntry() : nullptr;
}

void Search::setBase(const std::string& b)
{
    // An empty base falls back to the configured searchBaseDn. With no configuration, the base is
    // left empty.
    if (!b.empty()) {
        base = b;
        return;
    }
    auto config = provider ? provider->getConfiguration() : nullptr;
    if (config) {
        base = config->searchBaseDn;
        log->logValue("provided base was empty. Using base from config (%s).", base.c_str());
    } else {
        base.clear();
        log->log("provided base was empty. Cleared.");
    }
}

void Search::setScope(int s)
{
    // The unsigned cast turns negative values into large numbers, so one comparison accepts
    // exactly 0, 1 and 2. For example, -1 or 7 is reset to 2 (subtree).
    if (static_cast<unsigned>(s) <= 2) {
        scope = s;
        return;
    }
    scope = 2;
    log->logValue("provided scope is not supported (%d). Scope was reset to subtree.", s);
}

void Search::setFilter(const std::string& f)
{
    // An empty filter falls back to the configured filter, or to "(objectClass=*)" when there is
    // no configuration.
    if (!f.empty()) {
        filter = f;
        return;
    }
    auto config = provider ? provider->getConfiguration() : nullptr;
    if (config) {
        filter = config->filter;
        log->logValue("provided filter was empty. Using filter from config (%s).", filter.c_str());
    } else {
        filter = "(objectClass=*)";
        log->logValue("provided filter was empty. Filter was reset to default: %s.", filter.c_str());
    }
}

void Search::setSort(const std::string& attribute, Orientation orientation)
{
    LdapServerEntry* p = pool();
    // The sort control is kept only when the server advertises sort support, the attribute is
    // non-empty, and the orientation is valid. Otherwise any earlier sort control is removed.
    const bool supported = p && (p->getSupportedControls() & LdapServerEntry::serverSideSort);
    if (supported && (orientation == Ascending || orientation == Descending) && !attribute.empty())
        controls[LdapServerEntry::serverSideSort] =
            std::make_shared<SortControlLdap>(p, attribute.c_str(), orientation == Ascending);
    else
        controls.erase(LdapServerEntry::serverSideSort);
}

void Search::setOffsetAndLimit(unsigned offset, unsigned limit)
{
    LdapServerEntry* p = pool();
    const bool supported = p && (p->getSupportedControls() & LdapServerEntry::virtualListView);
    // A view needs a count of at least one entry that fits the control's integers.
    const bool expressible = limit != 0 && limit != kNoLimit && limit <= 0x7FFFFFFFu && offset < 0x7FFFFFFFu;
    if (supported && expressible)
        controls[LdapServerEntry::virtualListView] =
            std::make_shared<VirtualListViewControlLdap>(p, static_cast<int>(offset), static_cast<int>(limit));
    else
        controls.erase(LdapServerEntry::virtualListView);
}

bool Search::verifyConnection()
{
    // Booking is retried on each check, so a search created while the pool had no free connection
    // can still run later.
    if (!booked && provider) booked = provider->bookConnection();
    LdapServerEntry* p = pool();
    if (!p || !p->getConnection()) {
        log->log("Failed to obtain connection to LDAP server.");
        error = -1;
        return false;
    }
    return true;
}

LDAPMessage* Search::search()
{
    // Empty settings are filled in only when the search runs, so configuration defaults apply even
    // if the setters were never called.
    if (filter.empty()) setFilter({});
    if (base.empty()) setBase({});
    LdapServerEntry* p = pool();
    auto config = provider ? provider->getConfiguration() : nullptr;
    // The paged control is added only for non-base scopes, when the server supports it and the
    // configured page size is at least 1. Once present, it is reused for every later page request
    // instead of being rebuilt.
    if (scope != 0 && p && (p->getSupportedControls() & LdapServerEntry::pagedResults) && config &&
        config->pagedResultSize >= 1 && !controls.count(LdapServerEntry::pagedResults))
        controls[LdapServerEntry::pagedResults] =
            std::make_shared<PageControl>(p, static_cast<unsigned>(config->pagedResultSize));

    logLdapRequest("search", base.empty() ? nullptr : base.c_str(), scope, filter.empty() ? nullptr : filter.c_str());
    bool renewed = false;
    // Each pass makes one request. renewed lives outside the loop, so canLdapOperationRepeat sees
    // its own earlier decision when deciding whether to retry again.
    while (verifyConnection()) {
        timeval tv{};
        const timeval* limit = ldapTimeLimit(config ? config->ldapNetworkTimeout : -1, tv);
        // The control list is rebuilt on every attempt from the current control map.
        ControlList list(controls, p);
        std::vector<char*> names;
        for (const auto& a : attributes)
            names.push_back(const_cast<char*>(a.c_str()));
        // The attribute name array must end in a null pointer. Its entries point into the set's
        // strings, which outlive the call.
        names.push_back(nullptr);
        LDAPControl** serverControls = list.getServerControls();
        LDAPMessage* message = nullptr;
        int rc = ldap_search_ext_s(p->getConnection(), base.empty() ? nullptr : base.c_str(), scope,
                                   filter.empty() ? nullptr : filter.c_str(), attributes.empty() ? nullptr : names.data(),
                                   0, serverControls, nullptr, const_cast<timeval*>(limit), 0, &message);
        error = rc;
        if (rc == LDAP_SUCCESS && message) {
            // Only a successful response is checked against the controls, to record whether sort
            // and view were actually applied.
            list.testResponse(message);
            sorted = list.getOperationResult(LdapServerEntry::serverSideSort);
            offsetLimitApplied = list.getOperationResult(LdapServerEntry::virtualListView);
        } else if (message) {
            // On failure, any message received is released here, because only a successful call
            // hands its message to the caller.
            ldap_msgfree(message);
            message = nullptr;
        } else if (rc == LDAP_SUCCESS) {
            // A success code with no message is turned into LDAP_NO_RESULTS_RETURNED, so the
            // caller never gets a null message with error 0.
            error = LDAP_NO_RESULTS_RETURNED;
        }
        if (error != 0) {
            if (p->canLdapOperationRepeat(error, &renewed)) continue;
            // A timeout that cannot be repeated is reported as -1, the same value as a missing
            // connection.
            if (error == LDAP_TIMEOUT) error = -1;
        }
        logLdapResult("search", error);
        // The caller takes ownership of the message, which is returned only when error is 0.
        return error == 0 ? message : nullptr;
    }
    return nullptr;
}

bool Search::completeSearch(bool onePage)
{
    // A search runs at most once until its result is deleted, through freeResult or getNextPage.
    if (result) {
        log->log("Internal error. LDAP search already performed.");
        return false;
    }
    result = new SearchResult();
    auto fetch = [this]() {
        LDAPMessage* message = search();
        if (!message) return false;
        auto it = controls.find(LdapServerEntry::pagedResults);
        // Without a paged control, morePages becomes false after the first request, so an unpaged
        // or base-scope search makes exactly one request.
        morePages = it != controls.end() && it->second->getResult();
        result->addPage(new SearchResultPage(provider, message));
        return true;
    };
    bool ok = true;
    if (!onePage) {
        // For a full run, requests continue until the control reports no further pages. In
        // one-page mode, at most one page is fetched.
        while (ok && morePages)
            ok = fetch();
    } else if (morePages) {
        ok = fetch();
    }
    // A result is kept only if every fetch succeeded. Otherwise any pages already fetched are
    // discarded. If morePages is already false, an empty result is completed without contacting
    // the server.
    if (ok && error == 0) {
        result->complete();
        return true;
    }
    delete result;
    result = nullptr;
    return false;
}

bool Search::getNextEntry()
{
    // The first call runs the whole search. Later calls only walk the stored result.
    if (!result && !completeSearch(false)) return false;
    return result->getNextEntry();
}

bool Search::getNextPage()
{
    // The previous page is discarded before the next one is fetched. For 601 entries with a page
    // size of 250, the calls yield 250, 250 and 101 entries, and then false.
    delete result;
    result = nullptr;
    if (!morePages) return false;
    return completeSearch(true);
}

void Search::freeResult()
{
    delete result;
    result = nullptr;
}

std::string Search::getEntryDN()
{
    return result ? result->getEntryDN() : std::string();
}

ValuesPtr Search::getValues(const std::string& attribute)
{
    return result ? result->getEntryValues(attribute) : ValuesPtr();
}

ValuesLenPtr Search::getValuesLen(const std::string& attribute)
{
    return result ? result->getEntryValuesLen(attribute) : ValuesLenPtr();
}

} // namespace zanto::ldapc
