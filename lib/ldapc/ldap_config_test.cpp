/*
 * Tests LdapConfig's option-pair parsing, its clamping and port rules, host-name refusal and its
 * log lines, and copying. fromPairs wraps a variadic list into the va_list that fromOptionPairs
 * reads, and each list ends with a nullptr key. Tests that count log lines create a LogCapture
 * first and then query it.
 */
#include "ldapc/ldap_config.h"

#include "ldapc/ldapc_test_support.h"

#include <gtest/gtest.h>

#include <memory>

using zanto::ldapc::LdapConfig;
using zanto::ldapc::test::LogCapture;

namespace {

// va_end runs only after fromOptionPairs returns. The config is returned by value, so nothing
// keeps the va_list afterwards.
LdapConfig fromPairs(const char* first, ...)
{
    va_list args;
    va_start(args, first);
    LdapConfig config = LdapConfig::fromOptionPairs(first, args);
    va_end(args);
    return config;
}

TEST(LdapConfigTest, OptionDefaultsWhenNoPairIsGiven)
{
    // A null first key ends the parse loop immediately, so every field shows its fromOptionPairs
    // default.
    LdapConfig c = fromPairs(nullptr);
    EXPECT_EQ(c.port, 389);
    EXPECT_EQ(c.primaryRefreshInt, 30);
    EXPECT_EQ(c.ldapNetworkTimeout, 10);
    EXPECT_EQ(c.connectionLimit, 0);
    EXPECT_FALSE(c.secureConnection);
    EXPECT_EQ(c.pagedResultSize, 250);
    EXPECT_TRUE(c.useSasl);
    EXPECT_EQ(c.inactiveConnectionTimeout, 60);
    EXPECT_TRUE(c.hostname.empty() && c.bindDn.empty() && c.bindPassword.empty() && c.filter.empty() &&
                c.searchBaseDn.empty() && c.tlsCaFile.empty());
    EXPECT_TRUE(c.tlsVerify);
}

TEST(LdapConfigTest, OptionPairsSetFieldsWithClampingAndPortRules)
{
    struct Case {
        const char* name;
        LdapConfig config;
        int port;
        bool secure;
        int networkTimeout;
        int inactive;
    };
    // Each config is built while the array is initialised and then compared field by field. Some
    // traces: "Port",70000 keeps 70000 − 65536 = 4464. "SecureConnection",1 then 0 keeps 636,
    // because switching secure on moved the port and switching it off does not move it back.
    const Case cases[] = {
        {"mixed-case keys", fromPairs("hOsTnAmE", "dc1 dc2", "PORT", 1389, nullptr), 1389, false, 10, 60},
        {"clamped timeouts", fromPairs("InactiveConnectionTimeout", 10, "LdapNetworkTimeout", -7, nullptr), 389, false, -1, 60},
        {"zero network timeout kept", fromPairs("LdapNetworkTimeout", 0, nullptr), 389, false, 0, 60},
        {"port keeps 16 bits", fromPairs("Port", 70000, nullptr), 4464, false, 10, 60},
        {"secure alone", fromPairs("SecureConnection", 1, nullptr), 636, true, 10, 60},
        {"secure then port", fromPairs("SecureConnection", 1, "Port", 1389, nullptr), 1389, true, 10, 60},
        {"port then secure", fromPairs("Port", 1389, "SecureConnection", 1, nullptr), 1389, true, 10, 60},
        {"secure on then off", fromPairs("SecureConnection", 1, "SecureConnection", 0, nullptr), 636, false, 10, 60},
        {"last value wins", fromPairs("Port", 1, "Port", 2, nullptr), 2, false, 10, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.config.port, c.port);
        EXPECT_EQ(c.config.secureConnection, c.secure);
        EXPECT_EQ(c.config.ldapNetworkTimeout, c.networkTimeout);
        EXPECT_EQ(c.config.inactiveConnectionTimeout, c.inactive);
    }
    // Covers each key not exercised in the table; UseSasl and TlsVerify receive 0 as an int.
    LdapConfig full = fromPairs("Hostname", "h", "BindDn", "u", "BindPassword", "p", "Filter", "(f=1)", "SearchBaseDn",
                                "dc=x", "PrimaryRefreshInt", 5, "ConnectionLimit", 3, "PagedResultSize", 7, "UseSasl", 0,
                                "TlsCaFile", "/ca.pem", "TlsVerify", 0, nullptr);
    EXPECT_EQ(full.hostname, "h");
    EXPECT_EQ(full.bindDn, "u");
    EXPECT_EQ(full.bindPassword, "p");
    EXPECT_EQ(full.filter, "(f=1)");
    EXPECT_EQ(full.searchBaseDn, "dc=x");
    EXPECT_EQ(full.primaryRefreshInt, 5);
    EXPECT_EQ(full.connectionLimit, 3);
    EXPECT_EQ(full.pagedResultSize, 7);
    EXPECT_FALSE(full.useSasl);
    EXPECT_EQ(full.tlsCaFile, "/ca.pem");
    EXPECT_FALSE(full.tlsVerify);
}

TEST(LdapConfigTest, UnknownKeyIsSkippedAndReportedWhenLogging)
{
    // The first parse runs without a LogCapture. It must still skip the "Bogus",5 pair and read
    // the BindDn after it.
    LdapConfig quiet = fromPairs("Port", 1000, "Bogus", 5, "BindDn", "after", nullptr);
    EXPECT_EQ(quiet.port, 1000);
    EXPECT_EQ(quiet.bindDn, "after");

    LogCapture log;
    LdapConfig c = fromPairs("Port", 1000, "Bogus", 5, "BindDn", "after", nullptr);
    EXPECT_EQ(c.port, 1000);
    EXPECT_EQ(c.bindDn, "after");
    EXPECT_EQ(log.count("Wrong option \"Bogus\" is set to \"5\" value.", 4), 1) << log.all();
}

TEST(LdapConfigTest, EmptyHostnameIsRefusedWithALineNullSilently)
{
    LogCapture log;
    // A null host name logs nothing. A timeout of -5 clamps to -1, and an inactive timeout of 0
    // rises to 60.
    LdapConfig fromNull(nullptr, 389, nullptr, nullptr, nullptr, nullptr, 0, -5, 0, false, 0, true, 0);
    EXPECT_TRUE(fromNull.hostname.empty());
    EXPECT_EQ(fromNull.ldapNetworkTimeout, -1);
    EXPECT_EQ(fromNull.inactiveConnectionTimeout, 60);
    EXPECT_EQ(log.count("Can't set LDAP server host name"), 0);

    // The empty host name gives one log line. setHostname("") then keeps "keep" and adds a second
    // line.
    LdapConfig fromEmpty("", 389, nullptr, nullptr, nullptr, nullptr, 0, 10, 0, false, 0, true, 90);
    EXPECT_EQ(log.count("Can't set LDAP server host name. hostnames is empty string.", 6), 1);
    fromEmpty.setHostname("keep");
    fromEmpty.setHostname("");
    EXPECT_EQ(fromEmpty.hostname, "keep");
    EXPECT_EQ(log.count("Can't set LDAP server host name", 6), 2);
}

TEST(LdapConfigTest, AssignmentCopiesEverythingAndDestructionLeavesOtherCopiesIntact)
{
    // useSasl false and an inactive timeout of 70 (already at least 60) must survive assignment
    // unchanged.
    LdapConfig a("h", 1, "u", "secret", "f", "b", 2, 3, 4, true, 5, false, 70);
    LdapConfig b;
    b = a;
    EXPECT_FALSE(b.useSasl);
    EXPECT_EQ(b.inactiveConnectionTimeout, 70);
    std::string shared;
    {
        // The heap copy is destroyed at the end of the block and wipes only its own password.
        // shared copied the text first, and a still holds "secret".
        auto c = std::make_unique<LdapConfig>(a);
        shared = c->bindPassword;
    }
    EXPECT_EQ(shared, "secret");
    EXPECT_EQ(a.bindPassword, "secret");
}

} // namespace
