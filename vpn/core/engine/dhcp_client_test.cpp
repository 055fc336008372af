// The DHCP server answering a real DHCP client (busybox udhcpc) on a TAP adapter inside a
// network namespace of the test. Needs root.
#include "core/adapter/linux/tap_device.h"
#include "core/engine/connection_list_impl.h"
#include "core/engine/dhcp_server.h"
#include "core/engine/iface_ip_list.h"
#include "core/iph/fake_iph.h"
#include "engine_test_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace vpncore {
namespace {

using test::ip;

// Prints what the client was given, in one line per event.
const char* kScript = R"(#!/bin/sh
echo "$1 ip=$ip subnet=$subnet dns=$dns domain=$domain wins=$wins serverid=$serverid lease=$lease"
)";

class TapDhcpMode {
public:
    TapDhcpMode() { vpnapi::setTapDhcpModeForTests(true); }
    ~TapDhcpMode() { vpnapi::setTapDhcpModeForTests(false); }
};

TEST(DhcpServerWithRealClient, UdhcpcGetsTheTunnelAddressMaskAndNameServers)
{
    ZT_REQUIRE_ROOT();
    if (!zt::test::haveProgram("busybox")) GTEST_SKIP() << "needs busybox";
    iph::fake::reset();
    zt::test::TempDir dir;
    const std::string script = dir.file("print.sh");
    zt::test::writeFile(script, kScript);
    zt::test::runOrFail({"chmod", "755", script});

    zt::test::NetNamespace ns;
    zt::test::NetNamespace::Enter inside(ns); // the adapter and the engine's threads live in it
    TapDhcpMode dhcpMode;
    std::unique_ptr<VpnCore> core(
        VpnCore::create(false, nullptr, nullptr, nullptr, std::make_unique<vpnapi::TapDevice>()));
    ASSERT_NE(core, nullptr);

    Secret secret;
    std::memset(secret.bytes, 0x33, sizeof secret.bytes);
    VpnInterfaceConfig ifc;
    ifc.ip = ip("10.8.0.2");
    ifc.mask = ip("255.255.255.0");
    ifc.dns1 = ip("10.8.0.53");
    ifc.dns2 = ip("10.8.0.54");
    ifc.dnsSuffix = "corp.example";
    ifc.wins1 = ip("10.8.0.137");
    UdpConnectionConfig udp;
    udp.peerIp = ip("127.0.0.1");
    udp.peerPort = htons(4999);
    udp.secret = secret;
    VpnTunnelConfig tunnel;
    tunnel.type = 2;
    tunnel.version = 2;
    ASSERT_TRUE(core->list().add(ifc, udp, tunnel));

    // The address list waits for the address that the client will take; once the client has
    // its lease the system-route double reports the address, as the system would.
    ASSERT_TRUE(core->engine().addressList().ifaceUp());
    bool up = false;
    std::thread waiter(
        [&] { up = core->list().localIpUp(udp.peerIp, uint16_t(udp.peerPort), secret, nullptr); });

    const auto result = ns.run({"busybox", "udhcpc", "-i", "vifnet0", "-f", "-q", "-n", "-t", "5", "-T", "1",
                                "-O", "wins", "-s", script});
    uint32_t ifIndex = 0;
    MacAddress mac;
    core->list().vpnAdapterInfo(ifIndex, mac);
    iph::fake::setAddresses({{ifc.ip, ifc.mask, ifIndex, true}});
    waiter.join();
    EXPECT_TRUE(up);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("bound ip=10.8.0.2 subnet=255.255.255.0 dns=10.8.0.53 10.8.0.54 "
                              "domain=corp.example wins=10.8.0.137 serverid=10.8.0.1 lease=86400"),
              std::string::npos)
        << result.out << result.err;
    EXPECT_GE(core->engine().dhcpServer().handledPacketsCount(), 2u); // OFFER and ACK
    core.reset();
    iph::fake::reset();
}

} // namespace
} // namespace vpncore
