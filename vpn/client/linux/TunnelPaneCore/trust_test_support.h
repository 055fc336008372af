// What the certificate and agent tests share: a PKI made with the openssl program, SSL_CERT_FILE
// naming its CA, DER holders, trace capture, and the real RPC server with a recording worker
// behind the registry, a stand-in tunnelctl that keeps the record it reads.
#pragma once
#include "client/linux/TunnelPaneCore/admin_authorization.h"
#include "client/linux/TunnelPaneCore/admin_runner.h"
#include "client/linux/TunnelPaneCore/certificate.h"
#include "client/linux/TunnelPaneCore/certificate_question.h"
#include "client/linux/TunnelPaneCore/main_thread_queue.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/trust_panel.h"
#include "client/linux/TunnelPaneCore/utils.h"
#include "client/linux/TunnelPaneCore/vpn_cfg.h"
#include "client/linux/TunnelPaneCore/vpn_client_control.h"

#include "tunnelsvc/src/rpc/rpc_server.h"
#include "tunnelsvc/src/rpc/rpc_service_fixture.h"
#include "tunnelctl/persistent_record.h"
#include "tunnelsvc/src/logs/logs.h"
#include "tunnelsvc/src/mgr/vpn_manager.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace trusttest {

// CA, certificates for vpn.test signed by it (one for TLS servers, one for clients only), one
// signed by a CA nobody trusts, and a self-signed one.
struct Pki {
    zt::test::TempDir dir;
    std::string file(const std::string& name) const { return dir.file(name); }

    Pki()
    {
        auto run = [](const std::vector<std::string>& argv) { zt::test::runOrFail(argv); };
        const std::string days = "3650";
        for (const char* ca : {"ca", "rogue-ca"}) {
            run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", days, "-subj",
                 std::string("/CN=Test ") + ca, "-keyout", file(std::string(ca) + ".key"), "-out",
                 file(std::string(ca) + ".pem"), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
        }
        zt::test::writeFile(file("server.ext"), "subjectAltName=DNS:vpn.test\nextendedKeyUsage=serverAuth\n");
        zt::test::writeFile(file("client.ext"), "subjectAltName=DNS:vpn.test\nextendedKeyUsage=clientAuth\n");
        leaf("good", "ca", "server.ext");
        leaf("client-only", "ca", "client.ext");
        leaf("rogue", "rogue-ca", "server.ext");
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", days, "-subj",
             "/CN=vpn.test", "-keyout", file("self.key"), "-out", file("self.pem"), "-addext",
             "subjectAltName=DNS:vpn.test"});
    }

    void leaf(const std::string& name, const std::string& ca, const std::string& extensions)
    {
        zt::test::runOrFail({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=vpn.test",
                             "-keyout", file(name + ".key"), "-out", file(name + ".csr")});
        zt::test::runOrFail({"openssl", "x509", "-req", "-in", file(name + ".csr"), "-CA", file(ca + ".pem"), "-CAkey",
                             file(ca + ".key"), "-CAcreateserial", "-sha256", "-days", "3650", "-extfile",
                             file(extensions), "-out", file(name + ".pem")});
    }

    std::string der(const std::string& name) const
    {
        return zt::test::runOrFail({"openssl", "x509", "-in", file(name + ".pem"), "-outform", "DER"});
    }
    // The fingerprint text as `openssl x509 -fingerprint -md5` prints it.
    std::string md5(const std::string& name) const
    {
        std::string line = zt::test::runOrFail({"openssl", "x509", "-in", file(name + ".pem"), "-noout",
                                                "-fingerprint", "-md5"});
        line = line.substr(line.find('=') + 1);
        return line.substr(0, line.find('\n'));
    }
    X509* load(const std::string& name) const
    {
        FILE* in = fopen(file(name + ".pem").c_str(), "r");
        X509* cert = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
        if (in) fclose(in);
        return cert;
    }
};

inline const Pki& pki()
{
    static const Pki made; // its directory goes at the binary's exit
    return made;
}

// Holders with the given DER texts, freed as freeX509 frees them.
class Holders {
public:
    explicit Holders(const std::vector<std::string>& ders)
    {
        for (const std::string& der : ders) {
            auto* bytes = static_cast<unsigned char*>(OPENSSL_malloc(der.size() ? der.size() : 1));
            std::memcpy(bytes, der.data(), der.size());
            list.push_back(new CertHolder());
            list.back()->set(bytes, static_cast<uint32_t>(der.size()));
        }
    }
    ~Holders()
    {
        for (CertHolder* holder : list) {
            unsigned char* bytes = nullptr;
            holder->get(&bytes, nullptr);
            OPENSSL_free(bytes);
            delete holder;
        }
    }
    std::vector<CertHolder*> list;
};

// SSL_CERT_FILE names the test CA and SSL_CERT_DIR an empty directory: the machine's own store
// plays no part.
class TrustEnvironment {
public:
    TrustEnvironment()
    {
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"})
            if (const char* value = std::getenv(name)) saved[name] = value;
        ::setenv("SSL_CERT_FILE", pki().file("ca.pem").c_str(), 1);
        ::setenv("SSL_CERT_DIR", emptyDir.path().c_str(), 1);
    }
    ~TrustEnvironment()
    {
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            if (saved.count(name))
                ::setenv(name, saved[name].c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

private:
    zt::test::TempDir emptyDir;
    std::map<std::string, std::string> saved;
};

class TraceCapture {
public:
    // The RPC client's notify thread traces too (each status it receives), so the lines are
    // guarded.
    TraceCapture()
    {
        previous = tunnelpane::setTraceSink([this](const std::string& l) {
            std::lock_guard<std::mutex> lock(mutex);
            captured.push_back(l);
            added.notify_all();
        });
    }
    ~TraceCapture() { tunnelpane::setTraceSink(previous); }
    bool has(const std::string& line) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(captured.begin(), captured.end(), line) != captured.end();
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    // Waits until the line has been traced; false after timeout.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        return added.wait_for(lock, timeout, [&] {
            return std::find(captured.begin(), captured.end(), line) != captured.end();
        });
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable added;
    std::vector<std::string> captured;
    tunnelpane::TraceSink previous;
};

using vpncrpc::RpcServer;
using vpncrpc::test::RecordingWorker;

class NoOwner : public VpnStatusOwner {
public:
    void processVpnStatus(std::unique_ptr<VpnStatus>) override {}
};

class FakeAuthorization : public tunnelpane::AdminAuthorization {
public:
    bool grant = true;
    int requests = 0;
    bool isUnlocked() override { return false; }
    bool requestUnlock() override
    {
        ++requests;
        return grant;
    }
};

inline std::string myUserName()
{
    const std::string name = zt::test::runOrFail({"id", "-un"});
    return name.substr(0, name.find('\n'));
}

// The real RPC server on a free loopback port (root only), HOME in a temporary directory, and a
// stand-in tunnelctl.
class ServiceFixture : public vpncrpc::test::RpcServiceFixture {
protected:
    // The bridge opens its program's log pair in this process: the service side writes none.
    ServiceFixture() : RpcServiceFixture(false) {}

    void SetUp() override
    {
        RpcServiceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        record = home.file("record");
        tool = home.file("tunnelctl stand-in");
        zt::test::writeFile(tool, "#!/bin/sh\ncat > '" + record + "'\nprintf OK\n");
        ::chmod(tool.c_str(), 0755);
        runner = std::make_unique<tunnelpane::DirectRunner>(tool);
    }

    static std::unique_ptr<VpnStatus> status(uint32_t vpnId, uint32_t engineStatus, bool persistent,
                                             bool totpRequired = false)
    {
        return std::make_unique<VpnStatus>(vpnId, engineStatus, persistent, 0, "vpn.test", htons(4090),
                                           myUserName().c_str(), true, true, false, 0, "", totpRequired);
    }
    static std::unique_ptr<VpnStatus> checking(uint32_t vpnId, bool persistent) { return status(vpnId, 2, persistent); }

    void serve(const std::string& name)
    {
        X509* cert = pki().load(name);
        vpn::CertVector chain{cert};
        worker.setServerChain(&chain);
        X509_free(cert);
    }

    // The certificate answers so far: "acceptCertificate <vpn id> <0 or 1>".
    std::vector<std::string> answers()
    {
        std::vector<std::string> found;
        for (const std::string& line : worker.calls())
            if (line.rfind("acceptCertificate ", 0) == 0) found.push_back(line.substr(0, line.rfind(' ')));
        return found;
    }

    TrustEnvironment trust;
    std::string record;
    std::string tool;
    std::unique_ptr<tunnelpane::DirectRunner> runner;
};

} // namespace trusttest
