/*
 * Tests Search against a slapd holding john and 600 generated users under the people branch. The
 * cases cover paging through every entry or one page at a time, base-scope and unpaged searches,
 * sorted virtual-list-view slices, the control helpers, and a server without the sort overlay.
 * They also check the setters' fallbacks and the refusal of a second run. pagedProviderFor gives
 * each test a provider limited to people with inetOrgPerson entries, and countEntries drains a
 * search. Request counts are read from the server log between marks.
 */
#include "ldapc/ldap_provider.h"
#include "ldapc/search.h"

#include "ldapc/ldapc_test_support.h"

#include <gtest/gtest.h>

using namespace zanto::ldapc;
using namespace zanto::ldapc::test;
using zt::test::Slapd;

namespace {

// A provider for the fixture that pages its searches (pageSize 0: unpaged) and finds only people.
std::unique_ptr<LdapProvider> pagedProviderFor(const Slapd& slapd, int pageSize = 250)
{
    // A page size of 0 keeps search() from adding a paged control, because it requires a size of
    // at least 1.
    return std::make_unique<LdapProvider>("Hostname", slapd.host().c_str(), "Port", slapd.port(), "BindDn", kJohnDn,
                                          "BindPassword", kJohnPassword, "SearchBaseDn", Slapd::kPeople, "Filter",
                                          "(objectClass=inetOrgPerson)", "UseSasl", 0, "PagedResultSize", pageSize,
                                          nullptr);
}

// 600 users with cn user000..user599.
void addSixHundred(const Slapd& slapd)
{
    std::string ldif;
    for (int i = 0; i < 600; ++i) {
        char uid[16];
        // Zero padding makes the names sort in numeric order, user000 to user599. The uid numbers
        // run from 3000 to 3599.
        snprintf(uid, sizeof uid, "user%03d", i);
        ldif += zt::test::Slapd::userLdif(uid, "pw", 3000 + i) + "\n";
    }
    slapd.add(ldif);
}

// Reads the search to its end; the number of entries it returned.
int countEntries(Search& search)
{
    int n = 0;
    while (search.getNextEntry())
        ++n;
    return n;
}

// john and 600 users.
class SearchTest : public SlapdWithJohnTest {
protected:
    static void SetUpTestSuite()
    {
        SlapdWithJohnTest::SetUpTestSuite();
        // The users are added once per suite and shared by every test in it.
        addSixHundred(*slapd);
    }
};

int searchRequests(const std::string& log)
{
    // Each request against the people base adds one such line to the server log, so paged searches
    // show one line per page.
    return occurrences(log, "SRCH base=\"ou=people,dc=example,dc=test\"");
}

TEST_F(SearchTest, SubtreeSearchPagesThroughAllEntries)
{
    LogCapture log;
    auto provider = pagedProviderFor(*slapd);
    size_t mark = slapd->logMark();
    Search search(provider.get());
    search.setBase("");
    search.setFilter("");
    EXPECT_EQ(log.count("provided base was empty. Using base from config (ou=people,dc=example,dc=test)."), 1);
    EXPECT_EQ(log.count("provided filter was empty. Using filter from config ((objectClass=inetOrgPerson))."), 1);
    // 600 users plus john makes 601 entries. At 250 per page, this takes three requests: 250, 250
    // and 101.
    EXPECT_EQ(countEntries(search), 601);
    EXPECT_EQ(search.getResult()->getTotalSize(), 601u);
    EXPECT_EQ(search.getResult()->pageCount(), 3u);
    EXPECT_EQ(searchRequests(slapd->logSince(mark)), 3);
    EXPECT_EQ(log.count("Performing LDAP search using page server side controls."), 3) << log.all();
    EXPECT_FALSE(search.getNextEntry());
    // Once run to its end, the object makes no further request.
    search.freeResult();
    mark = slapd->logMark();
    EXPECT_FALSE(search.getNextEntry());
    // After freeResult, morePages is already false, so completeSearch builds an empty result
    // without sending a request.
    EXPECT_EQ(searchRequests(slapd->logSince(mark)), 0);
}

TEST_F(SearchTest, PagesOneAtATimeAndBaseScopeHasNoPaging)
{
    auto provider = pagedProviderFor(*slapd);
    Search paged(provider.get());
    std::vector<unsigned> sizes;
    while (paged.getNextPage())
        sizes.push_back(paged.getResult()->getTotalSize());
    EXPECT_EQ(sizes, (std::vector<unsigned>{250, 250, 101}));
    EXPECT_FALSE(paged.getNextPage());

    size_t mark = slapd->logMark();
    Search base(provider.get());
    base.setBase(kJohnDn);
    // Base scope is 0, so no paged control is added and a single request is made.
    base.setScope(0);
    ASSERT_TRUE(base.getNextEntry());
    EXPECT_EQ(base.getEntryDN(), kJohnDn);
    ValuesPtr uid = base.getValues("uid");
    ASSERT_TRUE(uid && uid.get()[0]);
    EXPECT_STREQ(uid.get()[0], "john");
    // An attribute the entry lacks yields a pointer that tests false.
    EXPECT_FALSE(base.getValues("mail"));
    EXPECT_FALSE(base.hasControl(LdapServerEntry::pagedResults));
    EXPECT_EQ(occurrences(slapd->logSince(mark), "SRCH base=\"uid=john"), 1);

    auto unpaged = pagedProviderFor(*slapd, 0);
    Search whole(unpaged.get());
    // With paging off, all 601 entries come back from one request.
    EXPECT_EQ(countEntries(whole), 601);
    EXPECT_FALSE(whole.hasControl(LdapServerEntry::pagedResults));
}

TEST_F(SearchTest, SortedViewGivesTheRequestedSliceInOrder)
{
    LogCapture log;
    auto provider = pagedProviderFor(*slapd);
    struct Case {
        Search::Orientation orientation;
        unsigned offset;
        std::vector<std::string> first3;
    };
    // Ascending order puts john before the users. An offset of 5 skips john and user000 to
    // user003, so the slice starts at user004.
    const Case cases[] = {
        {Search::Ascending, 0, {"john", "user000", "user001"}},
        {Search::Descending, 0, {"user599", "user598", "user597"}},
        {Search::Ascending, 5, {"user004", "user005", "user006"}},
    };
    for (const auto& c : cases) {
        Search search(provider.get());
        search.setSort("cn:caseIgnoreOrderingMatch", c.orientation);
        search.setOffsetAndLimit(c.offset, 10);
        std::vector<std::string> names;
        while (search.getNextEntry())
            names.push_back(search.getValues("cn").get()[0]);
        // A limit of 10 yields exactly 10 entries, not the whole result.
        ASSERT_EQ(names.size(), 10u);
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), c.first3);
        EXPECT_TRUE(search.getSorted());
        EXPECT_TRUE(search.getOffsetLimitApplied());
    }
    EXPECT_EQ(log.count("Performing LDAP search using vlv, sort server side controls."), 3) << log.all();

    // A view of no entries, or without a limit, is no view: every entry comes back.
    for (unsigned limit : {0u, Search::kNoLimit}) {
        Search search(provider.get());
        search.setOffsetAndLimit(3, limit);
        // Both limits leave the view control out, so no offset is applied.
        EXPECT_FALSE(search.hasControl(LdapServerEntry::virtualListView));
        EXPECT_EQ(countEntries(search), 601);
        EXPECT_FALSE(search.getOffsetLimitApplied());
    }
}

TEST(ControlsTest, RequestValuesAndTheControlLine)
{
    SortControlLdap descending(nullptr, "cn", false);
    // A descending key is written with a leading "-". A view from offset 0 with limit 10 has an
    // after-count of 9 and a 1-based target of 1.
    EXPECT_EQ(descending.keyText(), "-cn");
    SortControlLdap ascending(nullptr, "cn:caseIgnoreOrderingMatch", true);
    EXPECT_EQ(ascending.keyText(), "cn:caseIgnoreOrderingMatch");
    VirtualListViewControlLdap view(nullptr, 0, 10);
    EXPECT_EQ(view.afterCount(), 9);
    EXPECT_EQ(view.targetOffset(), 1);
    // Without a pool (no connection) nothing is built.
    LDAPControl* slot = nullptr;
    // A null list pointer is a parameter error. A null pool gives -1 even when a slot is supplied.
    EXPECT_EQ(descending.addToList(nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(descending.addToList(&slot), -1);
    LogCapture log;
    ControlList empty(nullptr);
    EXPECT_EQ(empty.getServerControls(), nullptr);
    EXPECT_EQ(log.count("ControlList: Performing LDAP search using no server side controls. ThreadID: "), 1) << log.all();
}

TEST(SearchWithoutSortTest, ServerWithoutSortRecordsNoSort)
{
    zt::test::SlapdOptions options;
    options.sortOverlay = false;
    // Without the sort overlay, neither the sort control nor the view control is added. The limit
    // of 2 therefore has no effect, and every matching entry is returned.
    Slapd plain(options);
    addUsers(plain, 3);
    auto provider = pagedProviderFor(plain);
    Search search(provider.get());
    search.setSort("cn", Search::Ascending);
    search.setOffsetAndLimit(0, 2);
    EXPECT_FALSE(search.hasControl(LdapServerEntry::serverSideSort));
    EXPECT_FALSE(search.hasControl(LdapServerEntry::virtualListView));
    EXPECT_EQ(countEntries(search), 4);
    EXPECT_FALSE(search.getSorted());
}

TEST_F(SearchTest, SettersRefuseBadValuesAndASecondRunIsRefused)
{
    LogCapture log;
    // With no provider, booking fails at construction, and the setters fall back to their fixed
    // defaults.
    Search orphan(nullptr);
    EXPECT_EQ(orphan.getError(), -1);
    EXPECT_EQ(log.count("Failed to book LDAP connection for LDAP search."), 1);
    orphan.setFilter("");
    EXPECT_EQ(orphan.getFilter(), "(objectClass=*)");
    orphan.setBase("");
    EXPECT_EQ(orphan.getBase(), "");
    orphan.setScope(7);
    EXPECT_EQ(orphan.getScope(), 2);
    EXPECT_EQ(log.count("provided scope is not supported (7). Scope was reset to subtree."), 1);
    // Negative scopes are also reset to subtree, since the unsigned cast makes them exceed 2.
    orphan.setScope(-1);
    EXPECT_EQ(orphan.getScope(), 2);
    EXPECT_FALSE(orphan.getNextEntry());

    auto provider = pagedProviderFor(*slapd);
    Search search(provider.get());
    search.setFilter("(uid=john)");
    ASSERT_TRUE(search.completeSearch(false));
    // The second run is refused, but the first result remains readable.
    EXPECT_FALSE(search.completeSearch(false));
    EXPECT_EQ(log.count("Internal error. LDAP search already performed."), 1);
    ASSERT_TRUE(search.getNextEntry());
    EXPECT_EQ(search.getEntryDN(), kJohnDn);

    Search bad(provider.get());
    // A malformed filter is rejected by the server with LDAP_FILTER_ERROR, and no entry is
    // returned.
    bad.setFilter("(uid=john");
    EXPECT_FALSE(bad.getNextEntry());
    EXPECT_EQ(bad.getError(), LDAP_FILTER_ERROR);
}

} // namespace
