/*
 * Builds the test PKI with the openssl program and starts openssl s_server with it. testPki makes
 * two self-signed CAs, then a key and request for CN=localhost, and signs the server certificate
 * with the first CA, adding subject alternative names from an extension file. The function-local
 * static builds the PKI on the first call only, and C++ makes that first initialisation
 * thread-safe. OpensslServer starts s_server on a system-chosen port for one connection and reads
 * the port from its ACCEPT line.
 */
#include "test_pki.h"

#include <gtest/gtest.h>

#include <memory>

namespace zt::test {

namespace {

void makeCa(const std::string& dir, const std::string& name, const std::string& subject)
{
    // The certificate is self-signed and its key is unencrypted (-nodes), so later openssl runs
    // need no passphrase. The files are written as name.key and name.crt in dir.
    runOrFail({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "3650",
               "-subj", subject, "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt"});
}

} // namespace

const TestPki& testPki()
{
    static const TestPki pki = [] {
        TestPki p;
        p.dir = processTempDir();
        makeCa(p.dir, "ca", "/CN=Zanto Test CA");
        makeCa(p.dir, "other", "/CN=Unrelated CA");
        // The tests' host checks go by these subject alternative names: "localhost" matches, and
        // any other name is refused.
        writeFile(p.dir + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        runOrFail({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                   p.dir + "/server.key", "-out", p.dir + "/server.csr"});
        // -CAcreateserial creates the CA serial file that signing needs.
        runOrFail({"openssl", "x509", "-req", "-sha256", "-days", "3650", "-in", p.dir + "/server.csr", "-CA",
                   p.dir + "/ca.crt", "-CAkey", p.dir + "/ca.key", "-CAcreateserial", "-extfile",
                   p.dir + "/ext.cnf", "-out", p.dir + "/server.crt"});
        p.caCert = p.dir + "/ca.crt";
        p.caKey = p.dir + "/ca.key";
        p.serverCert = p.dir + "/server.crt";
        p.serverKey = p.dir + "/server.key";
        p.otherCaCert = p.dir + "/other.crt";
        return p;
    }();
    return pki;
}

OpensslServer::OpensslServer(const std::vector<std::string>& extraArgs) : port_(-1)
{
    const TestPki& pki = testPki();
    // Port 0: the server binds a port of the system's choosing and names it in its ACCEPT line.
    std::vector<std::string> argv{"openssl",  "s_server",
                                  "-accept",  "127.0.0.1:0",
                                  "-cert",    pki.serverCert,
                                  "-key",     pki.serverKey,
                                  "-naccept", "1"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(argv);
    const std::optional<std::string> accept = process_->waitForLine("ACCEPT 127.0.0.1:");
    // ADD_FAILURE does not stop the test, so on failure port_ stays -1 and the caller sees that
    // port.
    if (!accept) ADD_FAILURE() << "s_server did not start: " << process_->output();
    else port_ = numberAfter(*accept, "ACCEPT 127.0.0.1:");
}

} // namespace zt::test
