// Test peers for the download client, all on 127.0.0.1 and started by the test: the Python
// request handler beside this file, Python's own http.server over a directory, and tinyproxy
// with Basic authentication. Each ends with its object.
#pragma once

#include "test_support.h"

#include <memory>
#include <string>

namespace zt::test {

// The environment's proxy settings would send test traffic elsewhere: removed for the run.
void clearProxyEnvironment();

class PythonHandlerServer {
public:
    PythonHandlerServer();
    int port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

class PythonFileServer {
public:
    explicit PythonFileServer(const std::string& directory);
    std::string url(const std::string& name) const;

private:
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

class TinyProxy {
public:
    TinyProxy(const std::string& user, const std::string& password);
    int port() const { return port_; }

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace zt::test
