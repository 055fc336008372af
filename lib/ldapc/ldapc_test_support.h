// Test helpers of the directory client: the library's log captured with levels, and the
// users and entries the tests put into a slapd of their own (one per suite for SlapdWithJohnTest).
#pragma once

#include "ldapc/connection.h"
#include "ldapc/ldap_provider.h"

#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zanto::ldapc::test {

struct LoggedLine {
    unsigned level;
    std::string text;
};

// Installs a log function that keeps every line; restores "no logging" on destruction.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LoggedLine> lines() const;
    std::string all() const;
    // Lines containing text (at the given level when level is not 0).
    int count(const std::string& text, unsigned level = 0) const;
    void clear();
    // Waits until `count` lines contain text; false after timeoutMs.
    bool waitFor(const std::string& text, int count, int timeoutMs) const;

private:
    static void record(unsigned level, const char* context, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
};

inline constexpr const char* kJohnPassword = "johnpw";
inline constexpr const char* kJohnDn = "uid=john,ou=people,dc=example,dc=test";

// Adds uid=john (password johnpw) and the given number of extra users user0..userN-1.
void addUsers(const zt::test::Slapd& slapd, int extra = 0);

// A suite whose tests share one slapd holding john (see addUsers), started before the
// suite's first test and stopped after its last.
class SlapdWithJohnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        slapd = new zt::test::Slapd();
        addUsers(*slapd);
    }
    static void TearDownTestSuite()
    {
        delete slapd;
        slapd = nullptr;
    }
    inline static zt::test::Slapd* slapd = nullptr;
};

// Details for a connection to the fixture, as the monitor would hand them out.
ServerConnectionDetails detailsFor(const zt::test::Slapd& slapd, const std::string& user = "john",
                                   const std::string& password = kJohnPassword, bool useSasl = true);

// A provider for the fixture that binds as john (simple bind) and searches the people.
std::unique_ptr<LdapProvider> providerFor(const zt::test::Slapd& slapd);

// Count of occurrences of text in haystack.
int occurrences(const std::string& haystack, const std::string& text);

} // namespace zanto::ldapc::test
