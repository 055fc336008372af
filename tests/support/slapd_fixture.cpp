/*
 * Runs a throwaway slapd for LDAP tests. TestLdapPki issues a CA and a server certificate with
 * openssl. Slapd writes slapd.conf from its options, starts slapd on a plain port and a TLS port
 * chosen fresh, and loads the base entries with ldapadd. Tests then use tool, add, modify and
 * search as the root DN, and stop or restart the server with signal, kill, end and start. pid_ at
 * -1 means no server is running. stopped_ records a SIGSTOP already waited for. held_ and heldTls_
 * keep both ports between kill and the next start.
 */
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zt::test {

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kModulePath = "/usr/lib/ldap";
constexpr const char* kSchemaDir = "/etc/ldap/schema";

// Attributes and a class that mimic what the client reads from Active Directory.
constexpr const char* kAdSchema = R"(attributetype ( 1.3.6.1.4.1.99999.1.1 NAME 'uSNChanged'
  EQUALITY integerMatch ORDERING integerOrderingMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.99999.1.2 NAME 'isDeleted'
  EQUALITY booleanMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.99999.1.3 NAME 'objectGUID'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.99999.2.1 NAME 'adEntry' SUP top AUXILIARY
  MAY ( uSNChanged $ isDeleted $ objectGUID ) )
)";

// The root DSE attribute that names the server's capabilities (a user attribute: slapd
// refuses operational ones from schema files).
constexpr const char* kCapabilitySchema =
    "attributetype ( 1.3.6.1.4.1.99999.1.9 NAME 'supportedCapabilities' "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 )\n";

// Set in this process so that the ldap command-line tools it runs inherit it; the OpenLDAP library
// then reads no system or user ldap.conf.
void setNoInit()
{
    ::setenv("LDAPNOINIT", "1", 1);
}

} // namespace

TestLdapPki::TestLdapPki()
{
    caFile_ = dir_.file("ca.pem");
    certFile_ = dir_.file("server.pem");
    keyFile_ = dir_.file("server.key");
    const std::string caKey = dir_.file("ca.key");
    const std::string csr = dir_.file("server.csr");
    const std::string ext = dir_.file("ext.cnf");
    writeFile(ext, "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    runOrFail({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", caKey, "-out", caFile_, "-days", "3650", "-subj", "/CN=ldapc test CA " + uniqueName()});
    runOrFail({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               keyFile_, "-out", csr, "-subj", "/CN=ldap.example.test"});
    // -CAcreateserial creates the CA's serial file beside it, so signing needs no file made
    // beforehand.
    runOrFail({"openssl", "x509", "-req", "-in", csr, "-CA", caFile_, "-CAkey", caKey, "-CAcreateserial",
               "-out", certFile_, "-days", "3650", "-extfile", ext});
    ::chmod(keyFile_.c_str(), 0644); // slapd may drop privileges
}

Slapd::Slapd(const SlapdOptions& options) : options_(options)
{
    setNoInit();
    // A PKI passed in the options is used as it is; without one, this server gets a CA and
    // certificate of its own.
    if (!options_.pki) options_.pki = std::make_shared<TestLdapPki>();
    writeConfig();
    // The lambda is called with two fresh ports: the first is used unless options_.port fixes the
    // plain port, and the second always becomes the TLS port. Taken reports an "address in use"
    // bind failure, and Failed reports any other failed start.
    const std::vector<int> ports = startOnFreshPorts(2, [this](const std::vector<int>& fresh) {
        port_ = options_.port ? options_.port : fresh[0];
        tlsPort_ = fresh[1];
        // The log length before this attempt, so logSince reads only this attempt's lines and a
        // bind error from an earlier try is not counted again.
        const size_t mark = logMark();
        if (start()) return PortStart::Started;
        // "daemon: bind(N) failed errno=98 (Address already in use)"
        return logSince(mark).find("errno=98 ") != std::string::npos ? PortStart::Taken : PortStart::Failed;
    });
    // With no ports, slapd is not running and the base entries are not added.
    if (ports.empty()) {
        ADD_FAILURE() << "slapd did not start:\n" << log();
        return;
    }
    std::string base = std::string("dn: ") + kBase +
                       "\nobjectClass: dcObject\nobjectClass: organization\no: example\ndc: example\n\n"
                       "dn: " + kPeople + "\nobjectClass: organizationalUnit\nou: people\n\n"
                       "dn: " + kGroups + "\nobjectClass: organizationalUnit\nou: groups\n";
    // The default password policy applies to userPassword and locks an account after three failed
    // binds.
    if (options_.ppolicy) {
        base += std::string("\ndn: ou=policies,") + kBase + "\nobjectClass: organizationalUnit\nou: policies\n\n"
                "dn: cn=default,ou=policies," + kBase +
                "\nobjectClass: device\nobjectClass: pwdPolicy\ncn: default\npwdAttribute: userPassword\n"
                "pwdLockout: TRUE\npwdMaxFailure: 3\npwdFailureCountInterval: 0\n";
    }
    // add binds as the root DN through the running server, so it must come after a successful
    // start.
    add(base);
}

Slapd::~Slapd()
{
    // The held ports are released only after the process is gone.
    end();
    held_.reset();
    heldTls_.reset();
}

std::string Slapd::uri() const
{
    return "ldap://" + options_.host + ":" + std::to_string(port_) + "/";
}

void Slapd::writeConfig()
{
    ::mkdir(dir_.file("db").c_str(), 0700);
    std::string conf;
    for (const char* schema : {"core", "cosine", "inetorgperson", "nis"})
        conf += std::string("include ") + kSchemaDir + "/" + schema + ".schema\n";
    // Extra schema for the AD-like attributes and a root DSE file that adds supportedCapabilities
    // and supportedControl values to the server's root entry.
    if (options_.adCapability) {
        writeFile(dir_.file("ad.schema"), kAdSchema);
        writeFile(dir_.file("cap.schema"), kCapabilitySchema);
        conf += "include " + dir_.file("ad.schema") + "\ninclude " + dir_.file("cap.schema") + "\n";
        writeFile(dir_.file("rootdse.ldif"), "dn:\nsupportedCapabilities: 1.2.840.113556.1.4.800\n"
                                             "supportedControl: 1.2.840.113556.1.4.528\n");
        conf += "rootDSE " + dir_.file("rootdse.ldif") + "\n";
    }
    conf += std::string("modulepath ") + kModulePath + "\nmoduleload back_mdb\nmoduleload back_monitor\n"
            "moduleload syncprov\n";
    if (options_.sortOverlay) conf += "moduleload sssvlv\n";
    if (options_.ppolicy) conf += "moduleload ppolicy\n";
    // authz-regexp maps a SASL identity such as uid=john,cn=example,cn=auth to uid=john under
    // kPeople. The ACLs let an entry write its own userPassword, let anonymous clients use it only
    // to bind, and hide it from everyone else. uid=john may write everything, and all other
    // attributes are readable by anyone.
    conf += "pidfile " + dir_.file("slapd.pid") + "\nargsfile " + dir_.file("slapd.args") + "\n"
            "sizelimit unlimited\n"
            "sasl-realm " + std::string(kRealm) + "\n"
            "authz-regexp \"^uid=([^,]*),.*cn=auth$\" \"uid=$1," + kPeople + "\"\n"
            "TLSCACertificateFile " + options_.pki->caFile() + "\n"
            "TLSCertificateFile " + options_.pki->certFile() + "\n"
            "TLSCertificateKeyFile " + options_.pki->keyFile() + "\n"
            "database mdb\nmaxsize 104857600\nsuffix \"" + kBase + "\"\nrootdn \"" + kRootDn + "\"\n"
            "rootpw " + kRootPw + "\ndirectory " + dir_.file("db") + "\n"
            "index objectClass eq\nindex uid eq\nindex entryUUID,entryCSN eq\n"
            "access to attrs=userPassword by self write by anonymous auth by * none\n"
            "access to * by dn.exact=\"uid=john," + kPeople + "\" write by * read\n"
            "overlay syncprov\n";
    if (options_.sortOverlay) conf += "overlay sssvlv\n";
    if (options_.ppolicy) conf += std::string("overlay ppolicy\nppolicy_default \"cn=default,ou=policies,") + kBase + "\"\n";
    // The monitor database can be read only by the root DN.
    conf += "database monitor\naccess to * by dn.exact=\"" + std::string(kRootDn) + "\" read by * none\n";
    writeFile(dir_.file("slapd.conf"), conf);
}

bool Slapd::start()
{
    // Already running: nothing to do, and the ports stay as they are.
    if (pid_ > 0) return true;
    const std::string urls = "ldap://" + options_.host + ":" + std::to_string(port_) + "/ ldaps://" + options_.host +
                             ":" + std::to_string(tlsPort_) + "/";
    const std::string logPath = dir_.file("slapd.log");
    const std::string conf = dir_.file("slapd.conf");
    pid_t pid = ::fork();
    if (pid < 0) return false;
    // In the child, stdout and stderr are appended to the one log across restarts, stdin comes
    // from /dev/null, and exit 127 marks an exec that failed.
    if (pid == 0) {
        int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = ::open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (null >= 0) ::dup2(null, 0);
        ::execl(kSlapd, kSlapd, "-h", urls.c_str(), "-f", conf.c_str(), "-d", "260", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    stopped_ = false;
    // Ready when both ports accept; the server ending meanwhile is a failed start. Held ports
    // stay held until then: slapd binds (with SO_REUSEADDR) and listens beside the holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polls every 20 ms for up to 15 s; a connect succeeds only once slapd listens on that port.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A reaped child means slapd exited during startup; its log holds the reason, for example
        // a port already in use.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        bool ready = true;
        for (int port : {port_, tlsPort_}) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr.s_addr = ipv4(options_.host.c_str());
            // Either port refusing leaves ready false for this round; each probe socket is closed
            // at once.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ready = false;
            ::close(fd);
        }
        if (ready) {
            held_.reset();
            heldTls_.reset();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Not ready in time: the server is killed and reaped before start reports failure.
    end();
    return false;
}

void Slapd::signal(int sig)
{
    // SIGKILL goes through kill() so the ports are taken over instead of freed.
    if (sig == SIGKILL) {
        kill();
        return;
    }
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    // A second SIGSTOP does not wait again, since the stop was already reported and waitpid would
    // block.
    if (sig == SIGSTOP && !stopped_) {
        // The stop reaches every thread a moment after kill() returns: until then a request
        // would still be answered.
        int status = 0;
        // WUNTRACED returns once the child has stopped; the wait is retried when a signal
        // interrupts it.
        while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        stopped_ = true;
    }
    // Clearing stopped_ makes a later SIGSTOP wait for the stop again.
    if (sig == SIGCONT) stopped_ = false;
}

void Slapd::kill()
{
    if (pid_ <= 0) return;
    // Down until start() brings it back on the same ports: its listening sockets, taken over
    // while it stands stopped, keep the ports from the moment they stop listening, so nobody
    // else can take them in between.
    signal(SIGSTOP);
    held_.emplace(PortHold::takingOver(listeningSocketOf(pid_, port_, options_.host)));
    heldTls_.emplace(PortHold::takingOver(listeningSocketOf(pid_, tlsPort_, options_.host)));
    end();
}

void Slapd::end()
{
    // SIGKILL also ends a stopped process. Reaping it, with the wait retried on EINTR, leaves no
    // zombie, and the reset fields let start() fork a new server.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    stopped_ = false;
}

std::string Slapd::log() const
{
    CommandResult r = runCommand({"cat", dir_.file("slapd.log")});
    return r.out;
}

std::string Slapd::logSince(size_t mark) const
{
    std::string all = log();
    // A mark at or beyond the end gives an empty string; for example, mark 100 on an 80-byte log.
    return mark < all.size() ? all.substr(mark) : std::string();
}

CommandResult Slapd::tool(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input) const
{
    // Simple bind as the root DN on the plain URI. The caller's arguments follow, and input goes
    // to the tool's stdin.
    std::vector<std::string> argv{program, "-x", "-H", uri(), "-D", kRootDn, "-w", kRootPw};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, input);
}

void Slapd::add(const std::string& ldif) const
{
    CommandResult r = tool("ldapadd", {}, ldif);
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
}

void Slapd::modify(const std::string& ldif) const
{
    CommandResult r = tool("ldapmodify", {}, ldif);
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
}

std::string Slapd::search(const std::string& base, const std::string& filter,
                          const std::vector<std::string>& attributes, const std::string& scope) const
{
    // -LLL prints plain LDIF without comments or version line, and ldif-wrap=no keeps each value
    // on one line, so callers can search the text directly.
    std::vector<std::string> args{"-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", scope, filter};
    args.insert(args.end(), attributes.begin(), attributes.end());
    CommandResult r = tool("ldapsearch", args);
    // ldapsearch exits with the LDAP result code, and 32 (noSuchObject) for a missing base counts
    // as an empty result, not a failure.
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 32) << r.err;
    return r.out;
}

std::string Slapd::userLdif(const std::string& uid, const std::string& password, int uidNumber)
{
    // The entry is both inetOrgPerson and posixAccount, with gidNumber 100 and home /home/UID. The
    // password is stored as given; for example, userLdif("ann", "pw", 1001) makes uid=ann with
    // uidNumber 1001.
    return "dn: uid=" + uid + "," + kPeople + "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n" +
           "uid: " + uid + "\ncn: " + uid + "\nsn: " + uid + "\nuidNumber: " + std::to_string(uidNumber) +
           "\ngidNumber: 100\nhomeDirectory: /home/" + uid + "\nuserPassword: " + password + "\n";
}

} // namespace zt::test
