/*
 * Tests LdapProvider in two ways: built from name/value option lists or with no configuration at
 * all, and, through the ProviderTest fixture, against a running slapd that holds john's account.
 * The pure tests cover default and secure port selection, the failure paths of a provider with no
 * configuration, and the static helpers that build LDAPMod values and null-terminated LDAPMod
 * arrays. The directory tests add, modify and remove organizational units and test connections.
 * They check both return codes and the log lines that LogCapture records while it is alive.
 */
#include "ldapc/ldap_provider.h"

#include "ldapc/ldapc_test_support.h"

#include <gtest/gtest.h>

using namespace zanto::ldapc;
using namespace zanto::ldapc::test;
using zt::test::Slapd;

namespace {

class ProviderTest : public SlapdWithJohnTest {
protected:
    // Builds a provider bound as john against the fixture's server. The options are name/value
    // pairs, and the trailing nullptr ends the list. A caller may pass a different password.
    std::unique_ptr<LdapProvider> provider(const char* password = kJohnPassword)
    {
        return std::make_unique<LdapProvider>("Hostname", slapd->host().c_str(), "Port", slapd->port(), "BindDn",
                                              kJohnDn, "BindPassword", password, "SearchBaseDn", Slapd::kBase,
                                              "UseSasl", 0, nullptr);
    }
};

TEST(ProviderOptionsTest, OptionPairsReachTheConfiguration)
{
    // A null first option means an empty option list. The test expects port 389, a page size of
    // 250, and no init failure.
    LdapProvider defaults(static_cast<const char*>(nullptr));
    auto c = defaults.getConfiguration();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->port, 389);
    EXPECT_EQ(c->pagedResultSize, 250);
    EXPECT_FALSE(defaults.initFailedState());

    // SecureConnection without an explicit Port is expected to select 636, and the CA file path is
    // carried into the configuration unchanged.
    LdapProvider secure("SecureConnection", 1, "TlsCaFile", "/x/ca.pem", nullptr);
    EXPECT_EQ(secure.getConfiguration()->port, 636);
    EXPECT_EQ(secure.getConfiguration()->tlsCaFile, "/x/ca.pem");
}

TEST(ProviderOptionsTest, ProviderWithoutConfigurationHasNoPool)
{
    LogCapture log;
    // An empty configuration pointer leaves the provider in the init-failed state, with no
    // configuration and no connection to book.
    LdapProvider none(std::shared_ptr<LdapConfig>{});
    EXPECT_TRUE(none.initFailedState());
    EXPECT_FALSE(none.getConfiguration());
    EXPECT_FALSE(none.bookConnection());
    // The cast picks the LDAPMod** overload of ldapAdd rather than the container-list overload.
    // Both add and remove fail with -1 and log exactly one line each.
    EXPECT_EQ(none.ldapAdd("cn=x", static_cast<LDAPMod**>(nullptr)), -1);
    EXPECT_EQ(log.count("LDAP server entry is missing: can't send add request"), 1);
    EXPECT_EQ(none.ldapRemove("(cn=x)"), -1);
    EXPECT_EQ(log.count("LDAP server entry is missing: can't send remove request"), 1);
    EXPECT_FALSE(none.testLdapConnection(nullptr, 0, nullptr, nullptr));
}

TEST(ProviderOptionsTest, ModificationBuilders)
{
    // An empty value is stored as the placeholder "<NIL>", and the value array stays
    // null-terminated after it.
    LDAPMod* empty = LdapProvider::make_ldap_add_mod("description", "");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->mod_op, LDAP_MOD_ADD);
    EXPECT_STREQ(empty->mod_values[0], "<NIL>");
    EXPECT_EQ(empty->mod_values[1], nullptr);
    LDAPModContainer owner(empty);
    // An empty or null attribute name, an empty value vector, and an empty name given to
    // createLdapModification each yield nullptr instead of a modification.
    EXPECT_EQ(LdapProvider::make_ldap_add_mod("", "v"), nullptr);
    EXPECT_EQ(LdapProvider::make_ldap_add_mod(nullptr, "v"), nullptr);
    EXPECT_EQ(LdapProvider::make_ldap_add_mod(std::string("a"), std::vector<std::string>{}), nullptr);
    EXPECT_EQ(LdapProvider::createLdapModification(LDAP_MOD_ADD, "", 1), nullptr);

    // An empty value in the middle of a vector gets the same "<NIL>" placeholder, and its
    // neighbours keep their positions.
    LDAPModContainer many(LdapProvider::make_ldap_add_mod(std::string("cn"), {"a", "", "c"}));
    EXPECT_STREQ(many.mod->mod_values[1], "<NIL>");
    EXPECT_STREQ(many.mod->mod_values[2], "c");

    // A null modification in the middle ends the array there.
    LDAPModContainerList list = std::make_shared<std::vector<LDAPModContainerPtr>>();
    LDAPModContainerPtr first, second, third;
    LdapProvider::makeLdapAddMod(first, "cn", "x");
    // With an empty attribute name, a container is still created but holds a null mod. That null
    // is what cuts the array short below.
    LdapProvider::makeLdapAddMod(second, "", "x");
    LdapProvider::makeLdapAddMod(third, "sn", "y");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->mod, nullptr);
    *list = {first, second, third};
    // makeCompatibleMod copies each container's mod pointer into an array. Only the array is
    // released with ldap_memfree, while the mods remain with their containers.
    LDAPMod** array = LdapProvider::makeCompatibleMod(list);
    EXPECT_EQ(array[0], first->mod);
    EXPECT_EQ(array[1], nullptr);
    ldap_memfree(array);
    auto emptyList = std::make_shared<std::vector<LDAPModContainerPtr>>();
    // An empty list produces nullptr, not an array holding only a terminator.
    EXPECT_EQ(LdapProvider::makeCompatibleMod(emptyList), nullptr);

    // createLdapMods takes {attribute, values, operation} triples and returns a null-terminated
    // array, which destroyLdapMods releases as a whole.
    LDAPMod** built = LdapProvider::createLdapMods({{"cn", {"a", "b"}, LDAP_MOD_REPLACE}});
    EXPECT_EQ(built[0]->mod_op, LDAP_MOD_REPLACE);
    EXPECT_STREQ(built[0]->mod_values[1], "b");
    EXPECT_EQ(built[1], nullptr);
    LdapProvider::destroyLdapMods(built);
}

TEST_F(ProviderTest, AddModifyAndRemoveReachTheDirectory)
{
    LogCapture log;
    auto p = provider();
    // Builds the two attributes an organizationalUnit entry needs: objectClass and ou.
    auto entry = [](const std::string& ou) {
        auto list = std::make_shared<std::vector<LDAPModContainerPtr>>();
        LDAPModContainerPtr oc, name;
        LdapProvider::makeLdapAddMod(oc, "objectClass", "organizationalUnit");
        LdapProvider::makeLdapAddMod(name, "ou", ou);
        *list = {oc, name};
        return list;
    };
    auto parent = entry("temp");
    // The captured log is printed if the add fails, to show the server's answer.
    ASSERT_EQ(p->ldapAdd(std::string("ou=temp,") + Slapd::kBase, parent), 0) << log.all();
    auto child = entry("tempchild");
    ASSERT_EQ(p->ldapAdd(std::string("ou=tempchild,ou=temp,") + Slapd::kBase, child), 0);
    EXPECT_EQ(log.count("LDAP result: action=add, errcode=0, message=\"Success\""), 2);
    // Adding the same DN again returns the server's own result code rather than -1.
    EXPECT_EQ(p->ldapAdd(std::string("ou=temp,") + Slapd::kBase, parent), LDAP_ALREADY_EXISTS);

    auto mods = std::make_shared<std::vector<LDAPModContainerPtr>>();
    // Passing a count of 1 gives the modification a value slot, which the next line fills with a
    // string from ldap_strdup.
    mods->push_back(std::make_shared<LDAPModContainer>(LdapProvider::createLdapModification(LDAP_MOD_REPLACE, "description", 1)));
    (*mods)[0]->mod->mod_values[0] = ldap_strdup("changed by the provider");
    ASSERT_EQ(p->ldapModify(std::string("ou=temp,") + Slapd::kBase, mods), 0);
    // The change is checked by reading the entry back at base scope from the server itself.
    EXPECT_NE(slapd->search(std::string("ou=temp,") + Slapd::kBase, "(objectClass=*)", {"description"}, "base")
                  .find("description: changed by the provider"),
              std::string::npos);

    // Entries go in delivery order (here the parent first): the first refusal ends the walk.
    EXPECT_EQ(p->ldapRemove("(ou=temp*)"), LDAP_NOT_ALLOWED_ON_NONLEAF);
    // The failure log names both the entry that was refused and the search base.
    EXPECT_EQ(log.count("Delete request failed - can't delete entry: entryDn=\"ou=temp,dc=example,dc=test\", "
                        "baseDn=\"dc=example,dc=test\""), 1) << log.all();
    // Both entries still exist, because the walk stopped at the parent before it reached the
    // child.
    EXPECT_EQ(occurrences(slapd->search(Slapd::kBase, "(ou=temp*)", {"dn"}), "dn: "), 2);
    ASSERT_EQ(p->ldapRemove("(ou=tempchild)"), 0);
    ASSERT_EQ(p->ldapRemove("(ou=temp)"), 0);
    EXPECT_EQ(slapd->search(Slapd::kBase, "(ou=temp*)", {"dn"}), "");
    auto a = entry("leafa");
    auto b = entry("leafb");
    ASSERT_EQ(p->ldapAdd(std::string("ou=leafa,") + Slapd::kBase, a), 0);
    ASSERT_EQ(p->ldapAdd(std::string("ou=leafb,") + Slapd::kBase, b), 0);
    // A single filter that matches two leaf entries removes both of them.
    EXPECT_EQ(p->ldapRemove("(ou=leaf*)"), 0);
    EXPECT_EQ(slapd->search(Slapd::kBase, "(ou=leaf*)", {"dn"}), "");
    // A filter that matches nothing counts as success (0), not as an error.
    EXPECT_EQ(p->ldapRemove("(ou=nothing-like-this)"), 0);
}

TEST_F(ProviderTest, ConnectionTestsNeverLogThePassword)
{
    LogCapture log;
    auto p = provider();
    // Null arguments test the provider's own configuration, which is expected to bind
    // successfully.
    EXPECT_TRUE(p->testLdapConnection(nullptr, 0, nullptr, nullptr));
    // A wrong password fails. The log shows the masked form once, and the plain text never
    // appears.
    EXPECT_FALSE(p->testLdapConnection(nullptr, 0, nullptr, "not-the-password"));
    EXPECT_EQ(log.count("password = \"<secret>\""), 1);
    EXPECT_EQ(log.count("not-the-password"), 0);
    // An empty host name is logged as such, yet the call is still expected to succeed.
    EXPECT_TRUE(p->testLdapConnection("", 0, nullptr, nullptr));
    EXPECT_EQ(log.count("Can't set LDAP server host name. hostnames is empty string.", 6), 1);
    const zt::test::ClosedLoopbackPort closed;
    // Connecting to a loopback port with nothing listening is expected to fail.
    EXPECT_FALSE(p->testLdapConnection("127.0.0.1", static_cast<unsigned short>(closed.port()), nullptr, nullptr));
    EXPECT_EQ(log.count("New LDAP server configuration works."), 1);

    // A copy of the working configuration is passed to testConnAndCreateNewProvider. The provider
    // it returns is owned here, and a connection can be booked on it and then given back.
    auto config = std::make_shared<LdapConfig>(*p->getConfiguration());
    std::unique_ptr<LdapProvider> fresh(LdapProvider::testConnAndCreateNewProvider(config));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->bookConnection());
    fresh->returnConnection();
}

} // namespace
