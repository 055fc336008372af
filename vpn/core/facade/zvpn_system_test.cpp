// The facade over the real system: the TAP adapter, rtnetlink and resolv.conf, inside a network
// namespace of the test and a private mount namespace with a temporary resolv.conf. The tunnel
// is driven as the service drives it; a loopback socket plays the server's side far enough to
// see the secret arrive.
#include "core/facade/zvpn.h"

#include "core/cmn/engine_log.h"
#include "core/cmn/log_callback.h"
#include "core/iph/linux/name_server_state.h"
#include "private_resolv_conf.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <optional>
#include <vector>

namespace {

using zt::test::ipv4;
using zt::test::NetNamespace;
using zt::test::PrivateResolvConf;
using zt::test::readFile;
using zt::test::TempDir;
using zt::test::writeFile;

// Every read and check of the system's resolver file goes through this path, which, once
// resolvConf is in place, holds the temporary file.
const char* const kResolvConf = "/etc/resolv.conf";
// The temporary file starts with this text. Tests compare against it to prove a byte-for-byte
// restore, and home.lan must stay in the search line after the VPN domain.
const std::string kOriginal = "nameserver 192.168.1.1\nsearch home.lan\n";

// Engine lines go to the test's output, which helps when a step fails.
class PrintedLines : public cmn::LogCallback {
public:
    // vsnprintf truncates anything past 511 characters but always ends the buffer with a NUL, so a
    // long engine line cannot overrun text.
    void vlog(int level, int value, const char* fmt, va_list args) override
    {
        char text[512];
        vsnprintf(text, sizeof text, fmt, args);
        std::fprintf(stderr, "[engine %d/%d] %s\n", level, value, text);
    }
};

// The server's end: a UDP socket on 127.0.0.1 inside the namespace.
class ServerSocket {
public:
    // Network order, as the facade takes it.
    std::uint16_t port() const { return htons(static_cast<std::uint16_t>(socket_.port())); }
    // The next datagram, or empty after timeoutMs.
    std::vector<std::uint8_t> receive(int timeoutMs)
    {
        // poll returns 1 only when the socket is readable. A timeout (0) or an error (-1) both
        // give the empty vector.
        pollfd p{socket_.fd(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return {};
        std::vector<std::uint8_t> datagram(2048);
        // A failed recv gives n < 0, which resizes to zero, the same as a timeout. A datagram over
        // 2048 bytes would be cut to the buffer.
        ssize_t n = ::recv(socket_.fd(), datagram.data(), datagram.size(), 0);
        datagram.resize(n > 0 ? std::size_t(n) : 0);
        return datagram;
    }

private:
    // The socket is bound when the ServerSocket is built, and its port() is in host order, hence
    // the htons above.
    zt::test::BoundLoopbackSocket socket_{SOCK_DGRAM};
};

class FacadeOnLinux : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Namespaces, the TAP adapter, routes and the mount all need privileges, so this runs
        // before anything is set up.
        ZT_REQUIRE_ROOT();
        // The mount namespace first: it can only be entered while the process has one thread.
        writeFile(dir.file("resolv.conf"), kOriginal);
        // ok() false leaves the reason in error(), shown by the assert.
        resolvConf.emplace(dir.file("resolv.conf"));
        ASSERT_TRUE(resolvConf->ok()) << resolvConf->error();
        // The saved name-server state and the wins file land under dir, where the test reads
        // state/wins. Recovery on the fresh, empty directory must still answer kOk.
        iph::setNameServerStateDirectory(dir.file("state"));
        ASSERT_EQ(iph::recoverNameServerSettings(), iph::kOk);

        ns = std::make_unique<NetNamespace>();
        // Entering switches this thread into the namespace. Enter refers to *ns, so TearDown drops
        // inside before ns.
        inside = std::make_unique<NetNamespace::Enter>(*ns);
        vpncore::setLogCallback(boost::make_shared<PrintedLines>());
    }
    void TearDown() override
    {
        // Closing first, while still inside the namespace, removes the adapter and its routes
        // there. It also answers 0 when no engine is up, so a test that failed early still tears
        // down.
        ZVpnClose();
        vpncore::setLogCallback(nullptr);
        inside.reset();
        ns.reset();
        resolvConf.reset();
    }

    // Only standard output is returned. The exit code is ignored, so callers check the text.
    std::string show(const std::vector<std::string>& argv) { return ns->run(argv).out; }

    // Members are destroyed in reverse order, so dir outlives resolvConf and the namespace that
    // use its files.
    TempDir dir;
    std::optional<PrivateResolvConf> resolvConf;
    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<NetNamespace::Enter> inside;
};

TEST_F(FacadeOnLinux, TunnelUpPutsAddressRouteAndNameServersInPlaceAndTeardownTakesThemAway)
{
    // With the engine up, the real TAP adapter exists as vifnet0 in this namespace.
    ASSERT_EQ(ZVpnInit(false, nullptr, nullptr, nullptr), ZVPN_STATUS_SUCCESS);
    std::uint32_t adapter = 0;
    ASSERT_EQ(ZVpnGetVpnAdapterIndex(&adapter), 0);
    EXPECT_EQ(adapter, if_nametoindex("vifnet0"));

    ServerSocket server;
    const std::uint32_t peer = ipv4("127.0.0.1");
    // Distinct bytes 1, 8, 15, … (wrapping as uint8_t) make a match in the received datagram
    // meaningful.
    std::vector<std::uint8_t> secret(vpncore::Secret::kSize);
    for (std::size_t i = 0; i < secret.size(); ++i)
        secret[i] = std::uint8_t(i * 7 + 1);
    const std::uint8_t block[] = {16,   12,   16,   0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2,
                                  0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

    ASSERT_EQ(ZVpnConnectionAdd(1, ipv4("10.8.0.2"), ipv4("255.255.255.0"), peer, server.port(), 2, 5,
                                ipv4("10.8.0.53"), 0, peer, 2, secret.data(), "corp.example",
                                ipv4("10.8.0.54"), 0),
              0);
    ASSERT_EQ(ZVpnCipherAdd(peer, server.port(), nullptr, 0, 1, 1, sizeof block, block), 0);

    // The secret reaches the server.
    ASSERT_EQ(ZVpnSecretStartSending(peer, server.port()), 0);
    const std::vector<std::uint8_t> connect = server.receive(5000);
    // Only the last kSize bytes are compared, so whatever precedes the secret in the datagram is
    // not checked.
    ASSERT_GE(connect.size(), secret.size());
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), connect.end() - secret.size()));
    ASSERT_EQ(ZVpnSecretStopSending(peer, server.port()), 0);

    // Stays false, so the call is never asked to stop early.
    volatile bool abort = false;
    ASSERT_EQ(ZVpnConnectionLocalIpUp(1, peer, server.port(), secret.data(), &abort), 0);
    EXPECT_NE(show({"ip", "-4", "-o", "addr", "show", "dev", "vifnet0"}).find("inet 10.8.0.2/24"),
              std::string::npos);
    const std::string resolv = readFile(kResolvConf);
    // The first nameserver line must be the VPN's. If it were missing, find gives npos, which
    // differs from the position of the original line.
    EXPECT_EQ(resolv.find("nameserver 10.8.0.53"), resolv.find("nameserver")) << resolv;
    EXPECT_NE(resolv.find("search corp.example home.lan"), std::string::npos) << resolv;
    EXPECT_EQ(readFile(dir.file("state/wins")), "10.8.0.54\n");

    // Only a mirrored route with a gateway reaches the system.
    ASSERT_EQ(ZVpnRouteAdd(1, ipv4("192.168.100.0"), ipv4("255.255.255.0"), peer, server.port(), 1,
                           ipv4("10.8.0.1")),
              0);
    ASSERT_EQ(ZVpnRouteAdd(2, ipv4("192.168.101.0"), ipv4("255.255.255.0"), peer, server.port(), 0,
                           ipv4("10.8.0.1")),
              0);
    std::string routes = show({"ip", "-4", "route"});
    EXPECT_NE(routes.find("192.168.100.0/24 via 10.8.0.1 dev vifnet0"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("192.168.101.0"), std::string::npos) << routes;

    std::uint32_t gateway = 0;
    std::uint32_t ifIndex = 0;
    EXPECT_EQ(ZVpnGetRoute(ipv4("192.168.100.7"), &gateway, nullptr, &ifIndex, nullptr), 0);
    EXPECT_EQ(gateway, ipv4("10.8.0.1"));
    EXPECT_EQ(ifIndex, adapter);
    EXPECT_TRUE(ZVpnExactRouteExists(ipv4("192.168.100.0"), ipv4("255.255.255.0")));
    std::uint32_t count = 0;
    // With a null buffer, any counted route would give 26 (buffer too small), as the two-call test
    // shows, so 0 means the vifnet0 routes are not counted.
    EXPECT_EQ(ZVpnGetLocalRoutes(nullptr, &count, {}), 0) << "the adapter's routes are not local";

    // Teardown in reverse.
    ASSERT_EQ(ZVpnRouteDelete(1, ipv4("192.168.100.0"), ipv4("255.255.255.0")), 0);
    // Route 2 never reached the system, yet deleting it still answers 0.
    ASSERT_EQ(ZVpnRouteDelete(2, ipv4("192.168.101.0"), ipv4("255.255.255.0")), 0);
    EXPECT_EQ(show({"ip", "-4", "route"}).find("192.168.100.0"), std::string::npos);
    // Deleting the connection restores resolv.conf exactly and removes the wins file.
    ASSERT_EQ(ZVpnConnectionDelete(1, peer, server.port(), secret.data()), 0);
    EXPECT_EQ(readFile(kResolvConf), kOriginal);
    struct stat st;
    EXPECT_NE(::stat(dir.file("state/wins").c_str(), &st), 0);
    EXPECT_EQ(ZVpnClose(), 0);
    // if_nametoindex returns 0 for a name that does not exist.
    EXPECT_EQ(if_nametoindex("vifnet0"), 0u) << "the adapter goes with the engine";
}

TEST_F(FacadeOnLinux, NextStartAfterAKilledRunRestoresTheNameServers)
{
    // A run that brings its tunnel up and is killed with it.
    ASSERT_TRUE(zt::test::runThenKill([] {
        // Port 9 on loopback needs no listener: only the name-server changes are under test. The
        // domain is empty and WINS is 0.
        const std::vector<std::uint8_t> secret(vpncore::Secret::kSize, 3);
        volatile bool abort = false;
        return ZVpnInit(false, nullptr, nullptr, nullptr) == 0 &&
               ZVpnConnectionAdd(1, ipv4("10.8.0.2"), ipv4("255.255.255.0"), ipv4("127.0.0.1"), htons(9), 2,
                                 5, ipv4("10.8.0.53"), 0, ipv4("127.0.0.1"), 2, secret.data(), "", 0,
                                 0) == 0 &&
               ZVpnConnectionLocalIpUp(1, ipv4("127.0.0.1"), htons(9), secret.data(), &abort) == 0;
    }));
    // rfind with position 0 is a prefix test: the file must still start with the engine's header.
    EXPECT_EQ(readFile(kResolvConf).rfind("# tunnelsvc", 0), 0u) << "the killed run's lines are still there";

    // ZVpnInit then undoes what the killed run left, as EngineLife shows by its one dnsRestore
    // call at start.
    iph::setNameServerStateDirectory(dir.file("state")); // as a new process starts
    ASSERT_EQ(ZVpnInit(false, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(readFile(kResolvConf), kOriginal);
}

TEST_F(FacadeOnLinux, SystemRoutesOfAnotherInterface)
{
    ASSERT_EQ(ns->run({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"}).exitCode, 0);
    ASSERT_EQ(ns->run({"ip", "link", "set", "va", "up"}).exitCode, 0);
    ASSERT_EQ(ns->run({"ip", "addr", "add", "10.77.0.1/24", "dev", "va"}).exitCode, 0);
    const std::uint32_t va = if_nametoindex("va");

    // The route to the VPN server through the machine's gateway, as the service adds it.
    ASSERT_EQ(ZVpnSysRouteAdd(ipv4("198.51.100.7"), ipv4("255.255.255.255"), ipv4("10.77.0.254"), va), 0);
    EXPECT_NE(show({"ip", "-4", "route"}).find("198.51.100.7 via 10.77.0.254 dev va"), std::string::npos);
    std::uint32_t gateway = 0;
    // Starts non-zero so the check proves the /32 mask was written back.
    std::uint32_t mask = 1;
    EXPECT_EQ(ZVpnGetRoute(ipv4("198.51.100.7"), &gateway, &mask, nullptr, nullptr), 0);
    EXPECT_EQ(gateway, ipv4("10.77.0.254"));
    EXPECT_EQ(mask, ipv4("255.255.255.255"));
    // Only the /32 for .7 was added, so its neighbour .8 matches no route here.
    EXPECT_EQ(ZVpnGetRoute(ipv4("198.51.100.8"), nullptr, nullptr, nullptr, nullptr),
              ZVPN_STATUS_ROUTE_NOT_FOUND);
    // The same route a second time is refused.
    EXPECT_EQ(ZVpnSysRouteAdd(ipv4("198.51.100.7"), ipv4("255.255.255.255"), ipv4("10.77.0.254"), va),
              ZVPN_STATUS_ERROR);
    ASSERT_EQ(ZVpnSysRouteDelete(ipv4("198.51.100.7"), ipv4("255.255.255.255"), ipv4("10.77.0.254"), va), 0);
    EXPECT_EQ(show({"ip", "-4", "route"}).find("198.51.100.7"), std::string::npos);
    EXPECT_EQ(ZVpnSysRouteDelete(ipv4("198.51.100.7"), ipv4("255.255.255.255"), ipv4("10.77.0.254"), va), 0)
        << "a route that is gone is deleted";
}

} // namespace
