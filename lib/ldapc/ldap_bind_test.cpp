/*
 * Tests Connection and the bind classes against a test directory server that holds the user john.
 * The server's own log shows which bind requests reached it, and a captured client log shows the
 * library's lines. The cases cover the choice and order of bind methods, fallback after a wrong
 * password, each SASL mechanism on its own, simple-only binds, unreachable servers and TLS checks.
 * The table tests cover name rewriting per method and server kind, the SASL log-level mapping, log
 * line truncation and the cap on socket time-outs.
 */
#include "ldapc/connection.h"
#include "ldapc/ldap_bind.h"
#include "ldapc/ldap_log.h"

#include "ldapc/ldapc_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/socket.h>

using namespace zanto::ldapc;
using namespace zanto::ldapc::test;
using zt::test::Slapd;

namespace {

class BindTest : public SlapdWithJohnTest {};

TEST_F(BindTest, DigestMd5IsTriedFirstAndUsed)
{
    LogCapture log;
    size_t mark = slapd->logMark();
    Connection c;
    ASSERT_TRUE(c.init(detailsFor(*slapd))) << log.all();
    std::string server = slapd->logSince(mark);
    // Exactly one DIGEST-MD5 bind with john's DN, and no CRAM-MD5 request and no simple bind
    // (method=128, as noted further down).
    EXPECT_EQ(occurrences(server, "BIND dn=\"uid=john,ou=people,dc=example,dc=test\" mech=DIGEST-MD5"), 1) << server;
    EXPECT_EQ(occurrences(server, "mech=CRAM-MD5"), 0);
    EXPECT_EQ(occurrences(server, "method=128"), 0);
    EXPECT_EQ(log.count("Successfuly authenticated to LDAP server 127.0.0.1 as user john@example.test using "
                        "SASL/DIGEST-MD5 authentication.", 4), 1)
        << log.all();
    // The bound identity is john's entry.
    berval* authzid = nullptr;
    // whoami shows that the server mapped the SASL identity to john's DN.
    ASSERT_EQ(ldap_whoami_s(c.handle(), &authzid, nullptr, nullptr), LDAP_SUCCESS);
    ASSERT_NE(authzid, nullptr);
    EXPECT_EQ(std::string(authzid->bv_val, authzid->bv_len), std::string("dn:") + kJohnDn);
    ber_bvfree(authzid);
}

TEST_F(BindTest, WrongPasswordFallsThroughEveryMethodAndWarnsOnce)
{
    LogCapture log;
    size_t mark = slapd->logMark();
    Connection c;
    EXPECT_FALSE(c.init(detailsFor(*slapd, "john", "wrong")));
    // A failed init closes the connection, so no handle remains.
    EXPECT_EQ(c.handle(), nullptr);
    // The refusal flag separates bad credentials from a server failure.
    EXPECT_TRUE(c.bindRefused());
    EXPECT_EQ(c.lastBindResult(), LDAP_INVALID_CREDENTIALS);
    std::string server = slapd->logSince(mark);
    // Each of the three methods was sent exactly once.
    EXPECT_EQ(occurrences(server, "sasl_bind: dn=\"\" mech=DIGEST-MD5"), 1) << server;
    EXPECT_EQ(occurrences(server, "sasl_bind: dn=\"\" mech=CRAM-MD5"), 1) << server;
    EXPECT_EQ(occurrences(server, "method=128"), 1) << server; // the simple bind
    // A single warning covers the whole fallback, not one per method.
    EXPECT_EQ(log.count("using any supported authentication method", 1), 1) << log.all();
    EXPECT_EQ(log.count("wrong"), 0) << "a password reached the log";
}

// Each SASL mechanism alone against the server: the opening request carries no credentials,
// so the server-first CRAM-MD5 is judged on the password like DIGEST-MD5.
TEST_F(BindTest, SaslMechanismsAloneBindWithTheRightPasswordOnly)
{
    struct Case {
        const char* mechanism;
        const char* password;
        int result;
    };
    const Case cases[] = {
        {"CRAM-MD5", kJohnPassword, LDAP_SUCCESS},
        {"CRAM-MD5", "wrong", LDAP_INVALID_CREDENTIALS},
        {"DIGEST-MD5", kJohnPassword, LDAP_SUCCESS},
        {"DIGEST-MD5", "wrong", LDAP_INVALID_CREDENTIALS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mechanism) + " with " + c.password);
        LDAP* ld = nullptr;
        ASSERT_EQ(ldap_initialize(&ld, slapd->uri().c_str()), LDAP_SUCCESS);
        const int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        boost::shared_ptr<zanto::auth::CallbackClient> callback(new SaslAuthCb);
        // The caller allows only this mechanism, and the mask ~0u accepts any server kind.
        FallbackBinder binder(5, callback, {c.mechanism}, ~0u);
        const size_t mark = slapd->logMark();
        // "john" with the realm becomes "john@" plus the realm before the exchange; bind returns
        // true only for the success cases.
        EXPECT_EQ(binder.bind(ld, "127.0.0.1", "john", Slapd::kRealm, c.password), c.result == LDAP_SUCCESS);
        EXPECT_EQ(binder.lastResult(), c.result);
        // Only that mechanism is tried; with no "simple" in the caller's list there is no simple
        // fallback.
        EXPECT_EQ(binder.tried(), std::vector<std::string>{c.mechanism});
        const std::string server = slapd->logSince(mark);
        EXPECT_EQ(occurrences(server, "Remote sent first"), 0) << server;
        // The server must log exactly one request with no data, the opening one.
        EXPECT_EQ(occurrences(server, std::string("sasl_bind: dn=\"\" mech=") + c.mechanism + " datalen=0"), 1)
            << server;
        if (c.result == LDAP_SUCCESS) {
            berval* authzid = nullptr;
            ASSERT_EQ(ldap_whoami_s(ld, &authzid, nullptr, nullptr), LDAP_SUCCESS);
            ASSERT_NE(authzid, nullptr);
            EXPECT_EQ(std::string(authzid->bv_val, authzid->bv_len), std::string("dn:") + kJohnDn);
            ber_bvfree(authzid);
        }
        ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
}

TEST_F(BindTest, SimpleOnlyWithoutSaslAndNothingSentWithoutPassword)
{
    size_t mark = slapd->logMark();
    Connection c;
    // With false as the fourth argument, the server log shows one simple bind with the given DN
    // and no method=163 line.
    ASSERT_TRUE(c.init(detailsFor(*slapd, kJohnDn, kJohnPassword, false)));
    std::string server = slapd->logSince(mark);
    EXPECT_EQ(occurrences(server, "BIND dn=\"uid=john,ou=people,dc=example,dc=test\" method=128"), 1) << server;
    EXPECT_EQ(occurrences(server, "method=163"), 0) << server;

    Connection empty;
    // An empty password fails with the fourth argument false or true, and no bind for that DN
    // reaches the server log.
    EXPECT_FALSE(empty.init(detailsFor(*slapd, "uid=nobody,ou=people,dc=example,dc=test", "", false)));
    EXPECT_FALSE(empty.init(detailsFor(*slapd, "uid=nobody,ou=people,dc=example,dc=test", "", true)));
    EXPECT_EQ(occurrences(slapd->log(), "BIND dn=\"uid=nobody"), 0);
}

TEST_F(BindTest, UnreachablePortFailsWithoutBind)
{
    LogCapture log;
    auto d = detailsFor(*slapd);
    const zt::test::ClosedLoopbackPort closed;
    // The port comes from a closed loopback port, so the connect is refused.
    d.port = static_cast<uint16_t>(closed.port());
    Connection c;
    // A null handle gives a negative code without any network use.
    EXPECT_LT(Connection::testLdapConnection(nullptr, 5), 0);
    EXPECT_FALSE(c.init(d));
    // An unreachable server is not a refusal; it logs one failure line with code -1 and no
    // "Connecting to" line.
    EXPECT_FALSE(c.bindRefused());
    EXPECT_EQ(log.count("LDAP Connection failed Err. code: -1"), 1) << log.all();
    EXPECT_EQ(log.count("Connecting to"), 0);
}

TEST_F(BindTest, LdapsChecksTheChainAndTheHost)
{
    auto otherCa = std::make_shared<zt::test::TestLdapPki>();
    struct Case {
        const char* name;
        std::string host;
        std::string caFile;
        bool verify;
        bool bound;
    };
    // Only the test CA with a matching host binds, or a run with the checks turned off; another
    // CA, the system store or a host name the certificate does not match all fail.
    const Case cases[] = {
        {"test CA", "127.0.0.1", slapd->pki().caFile(), true, true},
        {"another CA", "127.0.0.1", otherCa->caFile(), true, false},
        {"system store", "127.0.0.1", "", true, false},
        {"host mismatch", "localhost", slapd->pki().caFile(), true, false},
        {"checks turned off", "127.0.0.1", otherCa->caFile(), false, true},
    };
    ::unsetenv("SSL_CERT_FILE");
    // SSL_CERT_FILE was unset just above, so the system-store case cannot reach the test CA
    // through the environment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto d = detailsFor(*slapd);
        d.host = c.host;
        d.port = static_cast<uint16_t>(slapd->tlsPort());
        d.secure = true;
        d.tlsCaFile = c.caFile;
        d.tlsVerify = c.verify;
        Connection conn;
        EXPECT_EQ(conn.init(d), c.bound) << log.all();
        if (!c.bound) {
            // TLS failures are connection failures with code -1, not refusals.
            EXPECT_FALSE(conn.bindRefused());
            EXPECT_EQ(log.count("LDAP Connection failed Err. code: -1"), 1) << log.all();
        } else {
            EXPECT_EQ(log.count("Connection is secure."), 1) << log.all();
        }
    }
}

TEST(ActiveDirectoryBindTest, SimpleBindNameTakesTheAdFormFromTheCapability)
{
    zt::test::SlapdOptions options;
    options.adCapability = true;
    Slapd ad(options);
    addUsers(ad);
    size_t mark = ad.logMark();
    Connection c;
    EXPECT_FALSE(c.init(detailsFor(ad, "john", kJohnPassword, false)));
    std::string server = ad.logSince(mark);
    EXPECT_EQ(occurrences(server, "do_bind: invalid dn (john@example.test)"), 1) << server;
}

TEST(BindNameTest, UserNamesAreRewrittenPerMethodAndServerKind)
{
    struct Case {
        const char* method;
        unsigned kind;
        const char* user;
        const char* domain;
        const char* expected;
    };
    // Trace of the first row: a simple bind on an Other server turns "one.two" into
    // "DC=one,DC=two", giving "uid=john,cn=users,DC=one,DC=two".
    const Case cases[] = {
        {"simple", static_cast<unsigned>(kServerKindOther), "john", "one.two", "uid=john,cn=users,DC=one,DC=two"},
        {"simple", static_cast<unsigned>(kServerKindOther), "john", "DC=one,DC=two", "uid=john,cn=users,DC=one,DC=two"},
        {"simple", static_cast<unsigned>(kServerKindOther), "john", "", "uid=john,cn=users,DC="},
        {"simple", static_cast<unsigned>(kServerKindOther), "cn=John,dc=one,dc=two", "one.two", "cn=John,dc=one,dc=two"},
        {"simple", kServerKindActiveDirectory, "john", "DC=one,DC=two", "john@one.two"},
        {"simple", kServerKindActiveDirectory, "john", "OU=Sales,DC=one,DC=two", "john@one.two"},
        {"simple", kServerKindActiveDirectory, "john@x.y", "DC=one,DC=two", "john@x.y"},
        {"simple", kServerKindActiveDirectory, "CN=john,DC=one", "DC=one,DC=two", "CN=john,DC=one"},
        {"DIGEST-MD5", static_cast<unsigned>(kServerKindOther), "CN=John Smith,OU=Staff,DC=one,DC=two", "DC=one,DC=two", "John Smith@one.two"},
        {"DIGEST-MD5", static_cast<unsigned>(kServerKindOther), "cn=a\\,b,dc=x", "DC=one,DC=two", "a\\,b@one.two"},
        {"CRAM-MD5", static_cast<unsigned>(kServerKindOther), "uid=john,ou=people", "example.test", "john@example.test"},
        {"CRAM-MD5", static_cast<unsigned>(kServerKindOther), "john", "", "john"},
        {"CRAM-MD5", static_cast<unsigned>(kServerKindOther), "john@a.b", "DC=one", "john@a.b"},
    };
    boost::shared_ptr<zanto::auth::CallbackClient> cb(new SaslAuthCb());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.user + " / " + c.domain);
        // A null handle is enough here, since only construction and name rewriting run.
        std::unique_ptr<LdapBind> b(LdapBind::getInstance(c.method, nullptr, "h", c.user, c.domain, "pw", 5, cb, c.kind));
        EXPECT_EQ(b->userName(), c.expected);
    }
    // "SIMPLE" in any case makes a simple bind named "simple", while a SASL name keeps the
    // caller's spelling after "SASL/".
    std::unique_ptr<LdapBind> simple(LdapBind::getInstance("SIMPLE", nullptr, "h", "u", "", "pw", 5, cb, 1));
    EXPECT_EQ(simple->methodName(), "simple");
    std::unique_ptr<LdapBind> sasl(LdapBind::getInstance("digest-md5", nullptr, "h", "u", "", "pw", 5, cb, 1));
    EXPECT_EQ(sasl->methodName(), "SASL/digest-md5");
}

TEST(BindNameTest, SaslLevelsSwapBitsZeroAndOne)
{
    // Levels 1 and 2 swap, 3 and 4 stay, 5 and 6 swap, and 16 loses its high bit and becomes 0.
    const std::pair<int, unsigned> cases[] = {{1, 2}, {2, 1}, {3, 3}, {4, 4}, {5, 6}, {6, 5}, {16, 0}};
    for (auto [in, out] : cases)
        EXPECT_EQ(SaslAuthCb::mapLevel(in), out) << in;
    LogCapture log;
    SaslAuthCb cb;
    cb.log(1, "mechanism says %d", 7);
    // A line logged at level 1 appears at level 2.
    EXPECT_EQ(log.count("mechanism says 7", 2), 1);
}

std::string friendlyLine;
void friendlySink(unsigned, const char* context, const char* line)
{
    friendlyLine = std::string(context) + "|" + line;
}

TEST(BindNameTest, FriendlyLogCutsLinesAt1023Characters)
{
    setUserFriendlyLdapcLogCallback(friendlySink);
    std::string longText(3000, 'x');
    // A 3000-character line with a null context reaches the sink as 1023 characters with an empty
    // context.
    log_func(4, nullptr, "%s", longText.c_str());
    EXPECT_EQ(friendlyLine, "|" + std::string(1023, 'x'));
    // Clears the callback so later tests do not write to the sink.
    setLogCallback(nullptr);
}

TEST(BindNameTest, SocketTimeoutsAreCappedAt300Seconds)
{
    // A configured 600 seconds is capped to 300, and 10 seconds is kept.
    for (auto [configured, expected] : {std::pair<long, long>{600, 300}, {10, 10}}) {
        LDAP* ld = nullptr;
        ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:1"), LDAP_SUCCESS);
        Connection::setLdapConnectionOptions(ld, 3, configured, false);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // With a handle and a socket the call succeeds and applies the capped value to both socket
        // time-outs.
        EXPECT_EQ(zantoSetSocketOptions(ld, fd), 0);
        timeval tv{};
        socklen_t len = sizeof tv;
        getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
        EXPECT_EQ(tv.tv_sec, expected);
        getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
        EXPECT_EQ(tv.tv_sec, expected);
        timeval* inHandle = nullptr;
        // The handle's own network time-out holds the capped value too; the returned timeval is
        // freed afterwards.
        ldap_get_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &inHandle);
        ASSERT_NE(inHandle, nullptr);
        EXPECT_EQ(inHandle->tv_sec, expected);
        ldap_memfree(inHandle);
        close(fd);
        ldap_unbind_ext(ld, nullptr, nullptr);
    }
    // A null handle gives -1.
    EXPECT_EQ(zantoSetSocketOptions(nullptr, 0), -1);
}

} // namespace
