// Name servers of a test's own in a network namespace: dnsmasq at 127.0.0.1, which knows
// alpha.zt.test (127.0.0.3), and at 127.0.0.2 a UDP socket that takes queries and never
// answers. A body runs on a thread inside the namespace that sees a resolv.conf naming one of
// them. Needs root and dnsmasq.
#pragma once

#include "test_support.h"

#include <functional>
#include <string>
#include <vector>

namespace zt::test {

class NameServers {
public:
    // Without a stop or a deadline, a resolver waits 10 s and more for the silent one.
    static constexpr const char* kSlowOptions = "timeout:5 attempts:2";

    NameServers();
    ~NameServers();
    NameServers(const NameServers&) = delete;
    NameServers& operator=(const NameServers&) = delete;

    // Runs body on a thread that lives in the namespace and sees the resolv.conf: a mount
    // namespace of that thread's own, which the threads it starts share. options: resolv.conf's
    // "options" line for the silent name server.
    void withAnswering(const std::function<void()>& body);
    void withSilent(const std::function<void()>& body, const std::string& options = kSlowOptions);

    // Waits up to timeoutMs for a query at the silent name server, then reads every one there:
    // their number.
    int takeQueries(int timeoutMs);
    // The same, with the name each query asks for ("h1.zt.test"; "?" for one it cannot read).
    std::vector<std::string> takeQueryNames(int timeoutMs);

private:
    void inSandbox(const std::string& resolvConf, const std::function<void()>& body);

    TempDir dir_;
    NetNamespace ns_;
    std::string answering_;
    int silentSocket_ = -1;
    int silentFiles_ = 0;
};

} // namespace zt::test
