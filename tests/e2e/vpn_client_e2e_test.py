#!/usr/bin/python3
"""The VPN protocol client end to end: the test VPN server (TLS control side, TAP) in one network
namespace, vpn_client_driver (client, engine, adapter vifnet0) in another, joined by a veth pair.
The tunnel comes up by login alone: secret and key come from the control connection. Checks
pings at protocol 4 and 1, the server's route, DNS and suffix while up and gone after down,
reconnection after a server restart, a wrong password, key changes under a ping flood, and the
certificate decisions. Needs root."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_support import IP, Namespaces, Program, cmdline, unique_name  # noqa: E402
from control_protocol_test import make_pki  # noqa: E402

SERVER = os.environ.get("VPN_TEST_SERVER", "")
DRIVER = os.environ.get("VPN_CLIENT_DRIVER", "")

OUTER_SERVER, OUTER_CLIENT = "10.77.0.1", "10.77.0.2"
SERVER_PORT = 4500
TAP_NET, TAP_ADDRESS = "10.201.0.0/24", "10.201.0.1"
CLIENT_ADDRESS = "10.200.0.2"
TUNNEL_DNS, TUNNEL_DOMAIN = "10.201.0.53", "corp.example"
ORIGINAL_RESOLV = b"# resolver of the test machine\nnameserver 192.0.2.53\nsearch home.example\n"
USER = "alice"


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class VpnClientEndToEndTest(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="zt-vpnc-")
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.pki = make_pki(self.work)
        with open(self.pki["password"]) as f:
            self.password = f.readline().strip()
        self.namespaces = Namespaces()
        self.addCleanup(self.namespaces.__exit__, None, None, None)
        self.server_ns = self.namespaces.create("zvs")
        self.client_ns = self.namespaces.create("zvc")
        self.namespaces.veth(self.server_ns, OUTER_SERVER + "/24", self.client_ns, OUTER_CLIENT + "/24")
        self.resolv = os.path.join(self.work, "resolv.conf")
        with open(self.resolv, "wb") as f:
            f.write(ORIGINAL_RESOLV)
        self.state_dir = os.path.join(self.work, "state")
        os.mkdir(self.state_dir, 0o700)
        self.server = None

    # ---- helpers --------------------------------------------------------------------------

    def start_server(self, version=4, extra=(), listen=OUTER_SERVER, routes="0x03," + TAP_NET):
        tap = unique_name("zvt")
        self.server = Program(Namespaces.cmd(self.server_ns, [
            SERVER, "--listen", f"{listen}:{SERVER_PORT}", "--tap", tap,
            "--tls-cert", self.pki["chain"], "--tls-key", self.pki["key"],
            "--user", USER, "--password-file", self.pki["password"], "--version", str(version),
            "--client-ip", CLIENT_ADDRESS + "/24", "--dns1", TUNNEL_DNS, "--dns-suffix", TUNNEL_DOMAIN,
            "--routes", routes] + list(extra)), "server")
        self.addCleanup(self.server.kill)
        self.server.expect("listening")
        self.namespaces.run(self.server_ns, [IP, "addr", "add", TAP_ADDRESS + "/24", "dev", tap])
        self.namespaces.run(self.server_ns, [IP, "link", "set", tap, "mtu", "1434", "up"])
        self.namespaces.run(self.server_ns, [IP, "route", "replace", "10.200.0.0/24", "dev", tap])
        return self.server

    def start_driver(self, cert="accept", password_file=None, reconnect_ms=0, server=OUTER_SERVER, env=None):
        driver = Program(Namespaces.cmd(self.client_ns, [
            DRIVER, "--server", f"{server}:{SERVER_PORT}", "--user", USER,
            "--password-file", password_file or self.pki["password"], "--cert", cert,
            "--reconnect-ms", str(reconnect_ms), "--debug", "1", "--resolv-conf", self.resolv, "--state-dir", self.state_dir]),
            "driver", env=env)
        self.addCleanup(driver.kill)
        return driver

    def wait_for_tunnel_route(self, timeout=20.0):
        """The server's route arrives in the main loop, just after "up"; the system shows no
        event for it that a test could await, so its table is read until the route is there."""
        deadline = time.monotonic() + timeout
        while TAP_NET not in self.routes():
            if time.monotonic() > deadline:
                self.fail("no route to the server's network:\n" + self.routes())
            time.sleep(0.05)

    def up(self, driver):
        driver.expect(r"^up$", timeout=40)
        self.wait_for_tunnel_route()

    def ping(self, count=3, interval="0.2"):
        return self.namespaces.run(self.client_ns, ["ping", "-c", str(count), "-i", interval, "-W", "2",
                                                    TAP_ADDRESS], check=False)

    def assert_ping(self):
        result = self.ping()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def routes(self):
        return self.namespaces.run(self.client_ns, [IP, "-4", "route", "show"]).stdout

    def resolv_bytes(self):
        with open(self.resolv, "rb") as f:
            return f.read()

    def assert_up_state(self):
        self.assertIn(TAP_NET, self.routes())
        resolv = self.resolv_bytes()
        self.assertIn(f"nameserver {TUNNEL_DNS}".encode(), resolv)
        self.assertIn(TUNNEL_DOMAIN.encode(), resolv)

    def assert_down_state(self):
        self.assertNotIn(TAP_NET, self.routes())
        self.assertEqual(self.resolv_bytes(), ORIGINAL_RESOLV)

    def take_down(self, driver):
        driver.send("down")
        driver.expect(r"^down$")
        self.assertEqual(driver.finish(), 0, driver.tail())

    def assert_no_secrets(self, driver):
        text = "\n".join(driver.lines) + driver.tail(10 ** 6)
        self.assertNotIn(self.password, text)
        self.assertNotIn(self.password, cmdline(driver.proc.pid) if driver.proc.poll() is None else "")

    # ---- the tests ------------------------------------------------------------------------

    def test_pings_at_protocol_4_and_1_with_route_and_dns_then_clean_down(self):
        for version in (4, 1):
            with self.subTest(version=version):
                server = self.start_server(version=version)
                driver = self.start_driver()
                driver.expect(r"^status 10$", timeout=40)
                self.up(driver)
                self.assert_ping()
                if version == 4:
                    self.assert_up_state()
                else:
                    self.assertIn(TAP_NET, self.routes())
                self.assert_no_secrets(driver)
                self.take_down(driver)
                self.assert_down_state()
                server.kill()

    def test_wrong_password_is_reported_and_leaves_nothing(self):
        self.start_server()
        wrong = os.path.join(self.work, "wrong")
        fd = os.open(wrong, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("not-the-password\n")
        driver = self.start_driver(password_file=wrong)
        driver.expect(r"^status 161$", timeout=40)
        driver.expect(r"^ended$")  # the report comes before the client's clean-up
        self.assert_down_state()
        self.take_down(driver)

    def test_server_restart_reconnects_and_pings_again(self):
        self.start_server()
        driver = self.start_driver(reconnect_ms=500)
        self.up(driver)
        self.assert_ping()
        self.server.kill()
        driver.expect(r"^status 142$", timeout=30)
        driver.expect(r"^ended$")  # the report comes before the client's clean-up
        self.assert_down_state()
        self.start_server()
        self.up(driver)
        self.assert_ping()
        self.assert_up_state()
        self.take_down(driver)
        self.assert_down_state()

    def test_key_changes_under_a_ping_flood_lose_nothing(self):
        # A short period: every "advance" of 11 s makes the client change its key. The server
        # also answers late, so traffic flows while the change waits for its acknowledgement.
        for ack_delay in ("0", "300"):
            with self.subTest(ack_delay=ack_delay):
                server = self.start_server(extra=["--cep", "20", "--ack-delay-ms", ack_delay])
                driver = self.start_driver()
                self.up(driver)
                flood = Program(Namespaces.cmd(self.client_ns, ["ping", "-c", "600", "-i", "0.01", "-W", "2",
                                                                TAP_ADDRESS]), "ping")
                self.addCleanup(flood.kill)
                slots = []
                for _ in range(4):
                    driver.send("advance 11000")
                    driver.expect(r"cipher set as primary in driver", timeout=15)
                    driver.send("status")
                    slots.append(int(driver.expect(r"^state running=1 exchange=0 slot=(\d)").group(1)))
                found = flood.expect(r"(\d+) packets transmitted, (\d+) received", timeout=60)
                self.assertEqual(found.group(1), found.group(2), flood.tail())
                self.assertEqual(slots, [1, 0, 1, 0])
                self.assert_ping()
                self.take_down(driver)
                server.kill()

    def test_certificate_ask_accept_and_deny(self):
        self.start_server()
        driver = self.start_driver(cert="ask")
        driver.expect(r"^certificate ask$", timeout=40)
        driver.send("advance 61000")  # kept alive while the user decides
        driver.send("accept")
        self.up(driver)
        self.assert_ping()
        self.take_down(driver)

        denied = self.start_driver(cert="deny")
        denied.expect(r"^status 199$", timeout=40)
        self.take_down(denied)
        self.assert_down_state()

    def test_certificate_verified_against_the_system_store(self):
        """vpn.test resolves through the client namespace's own hosts file (ip netns exec binds
        /etc/netns/NAME/hosts over /etc/hosts); the store is the file SSL_CERT_FILE names."""
        self.start_server()
        netns_etc = os.path.join("/etc/netns", self.client_ns)
        os.makedirs(netns_etc)
        self.addCleanup(os.rmdir, netns_etc)
        hosts = os.path.join(netns_etc, "hosts")
        with open(hosts, "w") as f:
            f.write(f"127.0.0.1 localhost\n{OUTER_SERVER} vpn.test\n")
        self.addCleanup(os.remove, hosts)
        other_ca = os.path.join(self.work, "other.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                        "-subj", "/CN=Another CA", "-keyout", os.path.join(self.work, "other.key"),
                        "-out", other_ca], check=True, capture_output=True)

        trusted = self.start_driver(cert="verify", server="vpn.test",
                                    env=dict(os.environ, SSL_CERT_FILE=self.pki["ca"]))
        trusted.expect(r"^certificate verified$", timeout=40)
        self.up(trusted)
        self.assert_ping()
        self.take_down(trusted)

        untrusted = self.start_driver(cert="verify", server="vpn.test", env=dict(os.environ, SSL_CERT_FILE=other_ca))
        untrusted.expect(r"^certificate not verified$", timeout=40)
        untrusted.expect(r"^status 199$")
        self.take_down(untrusted)
        self.assert_down_state()

    def test_default_route_flag_keeps_the_server_behind_its_gateway(self):
        """The server's address lies behind the client's default gateway; the default-route
        halves through the tunnel would capture it, so the host route to it comes first."""
        behind = "10.78.0.1"
        self.namespaces.run(self.server_ns, [IP, "addr", "add", behind + "/32", "dev", "lo"])
        self.namespaces.run(self.client_ns, [IP, "route", "add", "default", "via", OUTER_SERVER])
        self.start_server(listen=behind, routes="0x0b," + TAP_NET)
        driver = self.start_driver(server=behind)
        self.up(driver)
        routes = self.routes()
        self.assertIn(f"{behind} via {OUTER_SERVER}", routes)
        self.assertIn("0.0.0.0/1", routes)
        self.assertIn("128.0.0.0/1", routes)
        self.assert_ping()
        # The control connection still runs past the host route.
        driver.send("status")
        driver.expect(r"^state running=1 ")
        self.take_down(driver)
        routes = self.routes()
        for gone in (f"{behind} via", "0.0.0.0/1", "128.0.0.0/1", TAP_NET):
            self.assertNotIn(gone, routes)

    def expect_status_advancing(self, driver, code, step_ms):
        """Moves the client's clock on until the report arrives: the client arms its timer at a
        moment of its own, so a single step could land before it."""
        for _ in range(20):
            driver.send(f"advance {step_ms}")
            try:
                return driver.expect(rf"^status {code}$", timeout=1.5)
            except AssertionError:
                continue
        self.fail(f"no status {code}:\n" + driver.tail())

    def test_misbehaving_server_table(self):
        """Server misbehaviours and the client's reports (clock advanced where it waits 60 s or
        120 s); every row ends with nothing of the tunnel left."""
        rows = [
            (["--version", "0"], [137], 0),
            (["--version", "5"], [138], 0),
            (["--misbehave", "version-frame6"], [149], 0),
            (["--misbehave", "version-length=4"], [149], 0),
            (["--misbehave", "version-length=64001"], [149], 0),
            (["--misbehave", "err-user=3"], [144], 0),
            (["--misbehave", "ipconfig-err=154"], [154], 0),
            (["--misbehave", "ipconfig-err=155"], [155], 0),
            (["--misbehave", "ipconfig-err=7"], [156], 0),
            (["--misbehave", "ipconfig-short"], [149], 0),
            (["--misbehave", "secret-err=226"], [226], 0),
            (["--misbehave", "junk"], [10], 0),
            (["--misbehave", "otp=https://otp.example/v"], [10], 0),
            (["--misbehave", "otp-overrun"], [10], 0),
            (["--misbehave", "silent-before-version"], [145], 61000),
            (["--misbehave", "no-secret-received"], [167], 61000),
            (["--misbehave", "silent-when-connected"], [10, 142], 121000),
        ]
        for extra, codes, step in rows:
            with self.subTest(server=" ".join(extra)):
                server = self.start_server(extra=extra)
                driver = self.start_driver()
                for code in codes:
                    if step and code != 10:
                        self.expect_status_advancing(driver, code, step)
                    else:
                        driver.expect(rf"^status {code}$", timeout=40)
                self.take_down(driver)
                self.assert_down_state()
                server.kill()


if __name__ == "__main__":
    unittest.main()
