// Name look-ups against a real resolver: dnsmasq in a network namespace of the
// test's own, with a temporary resolv.conf bind-mounted over /etc/resolv.conf in
// a private mount namespace of a forked child, so the machine's files stay untouched.
#include "utils/net/inet_address.h"
#include "utils/net/inet_socket_address.h"
#include "utils/net/ip_address.h"
#include "utils/net/url.h"

#include "private_resolv_conf.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace zanto::utils {
namespace {

// Holds one dnsmasq instance and its resolv.conf for a single test, and is built anew in each
// SetUp.
class ResolverSandbox {
public:
    ResolverSandbox()
    {
        resolvConf_ = dir_.file("resolv.conf");
        zt::test::writeFile(resolvConf_, "nameserver 127.0.0.1\noptions attempts:2 timeout:5\n");
        // dnsmasq answers only from its own records. --local keeps zt.test and the 10.77 reverse
        // zone local, so unknown names fail at once. --host-record gives alpha both a forward and
        // a reverse (PTR) answer, which the reverse look-ups below rely on.
        zt::test::runOrFail(ns_.exec(
            {"dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
             "--bind-interfaces", "--user=root", "--group=root", "--pid-file=" + dir_.file("dnsmasq.pid"),
             "--local=/zt.test/", "--local=/77.10.in-addr.arpa/", "--host-record=alpha.zt.test,10.77.0.5",
             "--host-record=alpha6.zt.test,fd00::5", "--address=/bcast.zt.test/255.255.255.255"}));
    }

    // Runs body in a child that sees the sandbox's resolver; returns what body returned,
    // or a text starting with "setup failed" when the child could not enter the sandbox.
    std::string run(const std::function<std::string()>& body)
    {
        // A pipe carries the child's text back, because the child's memory is not shared with the
        // parent.
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return "setup failed: pipe";
        pid_t pid = fork();
        if (pid < 0) return "setup failed: fork";
        if (pid == 0) {
            close(pipeFds[0]);
            // The mount and namespace changes happen only in the child, so the test process and
            // later tests keep the host's resolver.
            const zt::test::PrivateResolvConf privateResolvConf(resolvConf_);
            // Thanks to the short-circuit, the network namespace is entered only once the
            // resolv.conf mount has succeeded.
            std::string out =
                privateResolvConf.ok() && enterNetNamespace() ? body() : "setup failed: namespaces";
            ssize_t ignored = write(pipeFds[1], out.data(), out.size());
            (void)ignored;
            // _exit keeps the child from returning into the test runner, which would go on running
            // tests there, and from flushing stdio buffers it inherited from the parent.
            _exit(0);
        }
        // The parent must close its own write end, or read would never see end of file and the
        // loop below would block.
        close(pipeFds[1]);
        std::string out;
        char buf[4096];
        // Reads until end of file or an error. A child that wrote nothing yields an empty text,
        // which no expected string matches.
        for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        close(pipeFds[0]);
        int status = 0;
        // The exit status is ignored: each test judges only the returned text.
        waitpid(pid, &status, 0);
        return out;
    }

    // The child bind-mounts this very file, so rewriting it changes what /etc/resolv.conf shows
    // inside run.
    const std::string& resolvConf() const { return resolvConf_; }

private:
    bool enterNetNamespace()
    {
        // The namespace is opened by its name under /run/netns, and setns accepts this descriptor
        // only if it refers to a network namespace.
        int netns = open(("/run/netns/" + ns_.name()).c_str(), O_RDONLY | O_CLOEXEC);
        return netns >= 0 && setns(netns, CLONE_NEWNET) == 0;
    }

    zt::test::TempDir dir_;
    zt::test::NetNamespace ns_;
    std::string resolvConf_;
};

// Runs f and returns "ok:<result>" or "throw:<message>".
template <class F> std::string attempt(F f)
{
    try {
        return "ok:" + f();
    } catch (const CantResolveException& e) {
        return std::string("throw:") + e.what();
    }
}

class Resolver : public testing::Test {
protected:
    void SetUp() override
    {
        // Namespaces, mounts and dnsmasq running as root all need root rights.
        ZT_REQUIRE_ROOT();
        if (!zt::test::haveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq missing";
        sandbox_ = std::make_unique<ResolverSandbox>();
    }
    std::unique_ptr<ResolverSandbox> sandbox_;
};

TEST_F(Resolver, Inet4AddressLookUps)
{
    std::string out = sandbox_->run([] {
        std::string r;
        r += attempt([] { return Inet4Address::getByName("alpha.zt.test").toString(); }) + "\n";
        r += attempt([] { return Inet4Address::getByName("alpha.zt.test").getHostName(); }) + "\n";
        r += attempt([] { return Inet4Address::getByName("nosuch.zt.test").toString(); }) + "\n";
        r += attempt([] { return Inet4Address::getByName("300.1.1.1").toString(); }) + "\n";
        r += attempt([] { return Inet4Address::getByName("bcast.zt.test").toString(); }) + "\n";
        r += attempt([] { return Inet4Address(0x0a4d0005).getHostName(); }) + "\n";
        r += attempt([] { return Inet4Address(0x0a4d0063).getHostName(); }) + "\n";
        std::string name;
        // ipToHostName reports failure through its return value, not by throwing, and fills name
        // only on success.
        r += Inet4Address::ipToHostName("10.77.0.5", name) ? name + "\n" : "none\n";
        r += Inet4Address::ipToHostName("not an address", name) ? "?\n" : "none\n";
        return r;
    });
    EXPECT_EQ(out, "ok:10.77.0.5\n"
                   "ok:alpha.zt.test\n"
                   "throw:Cant resolve host: nosuch.zt.test (error Name or service not known)\n"
                   "throw:Cant resolve host: 300.1.1.1 (error Name or service not known)\n"
                   // glibc's text for code 0
                   "throw:Resolve ok. No address for host: bcast.zt.test (error Unknown error)\n"
                   "ok:alpha.zt.test\n"
                   "throw:Can't resolve host: 10.77.0.99 (error Name or service not known)\n"
                   "alpha.zt.test\n"
                   "none\n");
}

TEST_F(Resolver, HostNameIsCachedAfterTheFirstAnswer)
{
    std::string resolvConf = sandbox_->resolvConf();
    std::string out = sandbox_->run([&] {
        Inet4Address a(0x0a4d0005);
        std::string r = attempt([&] { return a.getHostName(); }) + "\n";
        // Point the resolver nowhere: the cached name stays, a fresh value fails.
        zt::test::writeFile(resolvConf, "nameserver 127.0.0.9\noptions attempts:1 timeout:1\n");
        r += attempt([&] { return a.getHostName(); }) + "\n";
        // A fresh object has no cached name and must ask again. Only "throw:" is compared, because
        // the failure text for a timeout is not fixed.
        r += attempt([] { return Inet4Address(0x0a4d0005).getHostName(); }).substr(0, 6) + "\n";
        return r;
    });
    EXPECT_EQ(out, "ok:alpha.zt.test\nok:alpha.zt.test\nthrow:\n");
}

TEST_F(Resolver, Inet6AddressLookUps)
{
    std::string out = sandbox_->run([] {
        std::string r;
        r += attempt([] { return Inet6Address::getByName("alpha6.zt.test").toString(); }) + "\n";
        r += attempt([] { return Inet6Address::getByName("alpha6.zt.test").getHostName(); }) + "\n";
        r += attempt([] { return Inet6Address::getByName("nosuch.zt.test").toString(); }) + "\n";
        return r;
    });
    EXPECT_EQ(out, "ok:fd00::5\n"
                   "ok:alpha6.zt.test\n"
                   "throw:Cant resolve host: nosuch.zt.test (error Name or service not known)\n");
}

TEST_F(Resolver, UrlsAndSocketAddresses)
{
    std::string out = sandbox_->run([] {
        std::string r;
        Url url("http://alpha.zt.test:8080/x");
        // getIP returns host byte order, which is what the Inet4Address constructor takes here.
        r += url.resolve(false) ? Inet4Address(url.getIP()).toString() + "\n" : "false\n";
        Url missing("http://nosuch.zt.test/x");
        r += attempt([&] { return std::string(missing.resolve(true) ? "true" : "false"); }) + "\n";
        r += missing.getText() + "\n"; // resolve(true) keeps the URL
        r += missing.resolve(false) ? "true\n" : "false\n";
        r += '[';
        r += missing.getText() + "]\n"; // resolve(false) resets it
        r += attempt([] {
                 InetSocketAddress a("alpha.zt.test:8080");
                 return a.getAddress().toString() + ":" + std::to_string(a.getPort());
             }) +
             "\n";
        r += attempt([] {
                 InetSocketAddress a("nosuch.zt.test:25");
                 return std::string("?");
             }) +
             "\n";

        IPAddress ip;
        // createFromString accepts only numeric text and never looks a name up; createFromHostname
        // does the look-up.
        r += IPAddress::createFromString(ip, "alpha.zt.test") ? "numeric?\n" : "numeric refused\n";
        r += IPAddress::createFromHostname(ip, "alpha.zt.test") ? ip.getAddressAsString() + "\n" : "no\n";
        r += IPAddress::createFromHostname("nosuch.zt.test").isNoneAddress() ? "none\n" : "?\n";
        r += IPAddress::createFromString("10.77.0.5").getHostName() + "\n";
        // With no PTR record, getHostName falls back to the numeric text.
        r += IPAddress::createFromString("10.77.0.99").getHostName() + "\n";
        return r;
    });
    EXPECT_EQ(out, "10.77.0.5\n"
                   "throw:Cant resolve host: nosuch.zt.test (error Name or service not known)\n"
                   "http://nosuch.zt.test/x\n"
                   "false\n"
                   "[]\n"
                   "ok:10.77.0.5:8080\n"
                   "throw:Cant resolve host: nosuch.zt.test (error Name or service not known)\n"
                   "numeric refused\n"
                   "10.77.0.5\n"
                   "none\n"
                   "alpha.zt.test\n"
                   "10.77.0.99\n");
}

} // namespace
} // namespace zanto::utils
