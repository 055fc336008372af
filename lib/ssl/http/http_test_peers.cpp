/*
 * Starts each local test peer as a child process and reads its port from the peer's own output.
 * The handler and http.server are given port 0 and report the port they got. tinyproxy is written
 * a configuration for a chosen port, and the start function reports whether that port was taken. A
 * peer that does not start is a test failure and leaves port_ at -1.
 */
#include "http_test_peers.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zt::test {

void clearProxyEnvironment()
{
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
}

PythonHandlerServer::PythonHandlerServer() : port_(-1)
{
    clearProxyEnvironment();
    // Port argument 0 lets the system choose a free port; the script then prints a line starting
    // "ready port " followed by the number.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", sourceDir() + "/lib/ssl/http/http_test_server.py", "0"});
    const std::optional<std::string> ready = process_->waitForLine("ready port ");
    // ADD_FAILURE does not stop the test, so port_ stays -1 and the URLs built from it contain
    // that port.
    if (!ready) ADD_FAILURE() << "handler did not start: " << process_->output();
    else port_ = numberAfter(*ready, "ready port ");
}

std::string PythonHandlerServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

PythonFileServer::PythonFileServer(const std::string& directory) : port_(-1)
{
    clearProxyEnvironment();
    // -u keeps Python's output unbuffered, so the "Serving HTTP" banner reaches the pipe while the
    // server runs; the port is read after " port " in that banner.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", directory, "0"});
    const std::optional<std::string> serving = process_->waitForLine("Serving HTTP");
    if (!serving) ADD_FAILURE() << "http.server did not start: " << process_->output();
    else port_ = numberAfter(*serving, " port ");
}

std::string PythonFileServer::url(const std::string& name) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password) : port_(-1)
{
    clearProxyEnvironment();
    const std::string config = dir_.file("tinyproxy.conf");
    // tinyproxy cannot bind port 0 and tell which port it got: it is told one.
    port_ = startOnFreshPort([&](int port) {
        writeFile(config, "Port " + std::to_string(port) +
                              "\n"
                              "Listen 127.0.0.1\n"
                              "Timeout 30\n"
                              "MaxClients 10\n"
                              "Allow 127.0.0.1\n"
                              "BasicAuth " +
                              user + " " + password + "\n");
        // -d keeps tinyproxy in the foreground, so it stays this object's child and its log can be
        // read.
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config});
        if (process_->waitForOutput("Accepting connections")) return PortStart::Started;
        if (process_->output().find("Could not create listening sockets") != std::string::npos)
            return PortStart::Taken;
        ADD_FAILURE() << "tinyproxy did not start: " << process_->output();
        return PortStart::Failed;
    });
}

} // namespace zt::test
