// A directory search on the calling thread's pooled connection: base, scope, filter,
// attributes and optional sort and view; follows the paged-results protocol and hands the
// entries out one by one across all pages. A search and its pages belong to the thread that
// made them: they keep that thread's connection booked, since result messages can only be
// read with the handle that received them.
#pragma once

#include "ldapc/controls.h"
#include "ldapc/ldap_log.h"

#include <ldap.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zanto::ldapc {

class LdapProvider;

using ValuesPtr = std::shared_ptr<char*>;     // ldap_get_values array, freed by ldap_value_free
using ValuesLenPtr = std::shared_ptr<berval*>; // ldap_get_values_len array, freed by ldap_value_free_len

// One request's result message and the current entry in it.
class SearchResultPage {
public:
    SearchResultPage(LdapProvider* provider, LDAPMessage* message);
    ~SearchResultPage();
    SearchResultPage(const SearchResultPage&) = delete;
    SearchResultPage& operator=(const SearchResultPage&) = delete;

    void freeResult();
    bool getNextEntry();
    bool getFirst();
    bool getNext();
    unsigned getPageSize();
    bool verifyConnection();
    bool verifyEntry();
    std::string getEntryDN();
    ValuesPtr getEntryValues(const std::string& attribute);
    ValuesLenPtr getEntryValuesLen(const std::string& attribute);

private:
    LdapProvider* provider;
    LdapProvider* bookingProvider;
    bool booked = false;
    LDAPMessage* message;
    LDAPMessage* current = nullptr;
    DebugLog* log;
};

class SearchResult {
public:
    SearchResult() = default;
    ~SearchResult();
    SearchResult(const SearchResult&) = delete;
    SearchResult& operator=(const SearchResult&) = delete;

    bool addPage(SearchResultPage* page);
    void complete();
    bool getNextEntry();
    unsigned getTotalSize();
    std::string getEntryDN();
    bool verifyPage() const;
    ValuesPtr getEntryValues(const std::string& attribute);
    ValuesLenPtr getEntryValuesLen(const std::string& attribute);
    size_t pageCount() const { return pages.size(); }

private:
    std::vector<SearchResultPage*> pages;
    bool completed = false;
    size_t currentPage = 0;
};

class Search {
public:
    enum Orientation { Ascending = 1, Descending = 2 };
    // The no-limit value of setOffsetAndLimit.
    static constexpr unsigned kNoLimit = 0xFFFFFFFFu;

    explicit Search(LdapProvider* provider);
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    void setBase(const std::string& base);
    void setScope(int scope);
    void setFilter(const std::string& filter);
    // The attributes to return; empty = all.
    void addAttribute(const std::string& attribute) { attributes.insert(attribute); }
    void setSort(const std::string& attribute, Orientation orientation);
    // A view of `limit` entries from `offset` (0-based). A limit of 0 or kNoLimit asks for no
    // view: all entries are returned.
    void setOffsetAndLimit(unsigned offset, unsigned limit);
    bool getSorted() const { return sorted; }
    bool getOffsetLimitApplied() const { return offsetLimitApplied; }

    bool getNextEntry();
    bool getNextPage();
    bool completeSearch(bool onePage);
    LDAPMessage* search();
    bool verifyConnection();
    void freeResult();

    std::string getEntryDN();
    ValuesPtr getValues(const std::string& attribute);
    ValuesLenPtr getValuesLen(const std::string& attribute);

    int getError() const { return error; }
    SearchResult* getResult() const { return result; }
    const std::string& getBase() const { return base; }
    const std::string& getFilter() const { return filter; }
    int getScope() const { return scope; }
    bool hasControl(int kind) const { return controls.count(kind) != 0; }

private:
    LdapServerEntry* pool() const;

    LdapProvider* provider;
    std::string base;
    int scope = 2;
    std::string filter;
    std::set<std::string> attributes;
    SearchResult* result = nullptr;
    int error = 0;
    LdapProvider* bookingProvider;
    bool booked = false;
    std::map<int, std::shared_ptr<GeneralControl>> controls;
    DebugLog* log;
    bool sorted = false;
    bool offsetLimitApplied = false;
    bool morePages = true;
};

} // namespace zanto::ldapc
