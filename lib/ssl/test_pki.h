// Test fixture: a small PKI made with the openssl program (a CA, a server certificate for
// localhost and 127.0.0.1 signed by it, and a second unrelated CA), once per test binary.
#pragma once

#include "test_support.h"

#include <memory>
#include <string>

namespace zt::test {

struct TestPki {
    std::string dir;
    std::string caCert;
    std::string caKey;
    std::string serverCert;
    std::string serverKey;
    std::string otherCaCert;
};

// Made on first use in the process's own temporary directory (processTempDir()).
const TestPki& testPki();

// A port where `openssl s_server` listens with the server certificate; extra arguments select
// protocol versions or ciphers. The process ends with the object.
class OpensslServer {
public:
    explicit OpensslServer(const std::vector<std::string>& extraArgs = {});
    int port() const { return port_; }
    ChildProcess& process() { return *process_; }

private:
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace zt::test
