// A real OpenLDAP server for directory-client tests: slapd started from a temporary directory
// (configuration, database, certificates, log) on loopback ports of its own, plain and TLS, and the
// ldap-utils programs pointed at it. The server is killed by its PID and the directory removed
// when the fixture ends, also when a test fails. LDAPNOINIT=1 keeps the machine's ldap.conf out.
#pragma once

#include "test_support.h"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zt::test {

// A test certificate authority and one server certificate (SAN IP:127.0.0.1, IP:127.0.0.2),
// made with the openssl command in its own directory.
class TestLdapPki {
public:
    TestLdapPki();
    const std::string& caFile() const { return caFile_; }
    const std::string& certFile() const { return certFile_; }
    const std::string& keyFile() const { return keyFile_; }

private:
    TempDir dir_;
    std::string caFile_, certFile_, keyFile_;
};

struct SlapdOptions {
    std::string host = "127.0.0.1"; // listening address (127.0.0.2 for a second server)
    bool sortOverlay = true;        // sssvlv (sort and view)
    bool adCapability = false;      // announce the AD capability and change notification
    bool ppolicy = false;           // password policy with lockout after 3 failures
    std::shared_ptr<TestLdapPki> pki; // shared between instances; made when empty
    int port = 0; // 0: a fresh port; else this one (a second server on another address, same port)
};

class Slapd {
public:
    static constexpr const char* kBase = "dc=example,dc=test";
    static constexpr const char* kPeople = "ou=people,dc=example,dc=test";
    static constexpr const char* kGroups = "ou=groups,dc=example,dc=test";
    static constexpr const char* kRootDn = "cn=admin,dc=example,dc=test";
    static constexpr const char* kRootPw = "rootsecret";
    static constexpr const char* kRealm = "example.test";

    explicit Slapd(const SlapdOptions& options = {});
    ~Slapd();
    Slapd(const Slapd&) = delete;
    Slapd& operator=(const Slapd&) = delete;

    const std::string& host() const { return options_.host; }
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    std::string uri() const;
    const std::string& dir() const { return dir_.path(); }
    const TestLdapPki& pki() const { return *options_.pki; }
    pid_t pid() const { return pid_; }

    // Starts slapd (again) on the same ports and data and waits until it accepts connections;
    // the ports stay held while it is down after kill().
    bool start();
    // Sends a signal; SIGSTOP returns once the process has stopped, SIGKILL is kill().
    void signal(int sig);
    // Kills and reaps the server, holding its ports (TCP: slapd binds no UDP) for start().
    void kill();
    bool running() const { return pid_ > 0; }

    // The server's level-260 log so far, and the log from a mark onwards.
    std::string log() const;
    size_t logMark() const { return log().size(); }
    std::string logSince(size_t mark) const;

    // An ldap-utils program (ldapsearch, ldapadd, ldapmodify, ldapdelete) against this server,
    // bound as the root DN; extra arguments follow.
    CommandResult tool(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input = {}) const;
    // LDIF through ldapadd / ldapmodify; failures fail the current test.
    void add(const std::string& ldif) const;
    void modify(const std::string& ldif) const;
    // ldapsearch -LLL output of base/filter/attributes.
    std::string search(const std::string& base, const std::string& filter,
                       const std::vector<std::string>& attributes = {}, const std::string& scope = "sub") const;

    // LDIF of a user below kPeople with uid and a clear-text password (cn = uid). The user
    // "john" may write the whole directory.
    static std::string userLdif(const std::string& uid, const std::string& password, int uidNumber = 1000);

private:
    void writeConfig();
    // Kills and reaps the server; its ports are left as they are.
    void end();

    SlapdOptions options_;
    TempDir dir_;
    int port_ = -1;
    int tlsPort_ = -1;
    pid_t pid_ = -1;
    bool stopped_ = false; // by SIGSTOP
    std::optional<PortHold> held_, heldTls_;
};

} // namespace zt::test
