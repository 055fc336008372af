#!/usr/bin/python3
"""A real tunnel between two network namespaces: the test VPN server with its TAP in one, the
tunnel driver (engine through the facade, adapter vifnet0) in the other, joined by a veth pair.
Checks pings both ways, the mirrored system route, the resolver file while up and after, the
replay window, the dead-tunnel report on the engine clock, and recovery of the resolver file
after a killed driver. Needs root."""

import os
import re
import socket
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_support import (IP, Namespaces, Program, aes_open, cmdline, inside, key_text,  # noqa: E402
                           unique_name, write_key_file)

SERVER = os.environ.get("VPN_TEST_SERVER", "")
DRIVER = os.environ.get("TUNNEL_DRIVER", "")

OUTER_SERVER, OUTER_CLIENT = "10.77.0.1", "10.77.0.2"
SERVER_PORT = 4500
TAP_NET, TAP_ADDRESS = "10.201.0.0/24", "10.201.0.1"      # the VPN side
ADAPTER, ADAPTER_ADDRESS = "10.200.0.2/24", "10.200.0.2"  # the client's adapter
GATEWAY = "10.200.0.1"
TUNNEL_DNS, TUNNEL_DOMAIN = "10.201.0.53", "corp.example"
ORIGINAL_RESOLV = b"# resolver of the test machine\nnameserver 192.0.2.53\nsearch home.example\noptions edns0\n"
DEAD_AFTER_MS = 33000


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class TunnelEndToEndTest(unittest.TestCase):
    def setUp(self):
        self.namespaces = Namespaces()
        self.addCleanup(self.namespaces.__exit__, None, None, None)
        self.server_ns = self.namespaces.create("zes")
        self.client_ns = self.namespaces.create("zec")
        self.namespaces.veth(self.server_ns, OUTER_SERVER + "/24", self.client_ns, OUTER_CLIENT + "/24")

        self.key, self.secret = os.urandom(16), os.urandom(128)
        self.tap = unique_name("zst")

        work = tempfile.TemporaryDirectory(prefix="zt-e2e-")
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.resolv = os.path.join(work.name, "resolv.conf")
        with open(self.resolv, "wb") as f:
            f.write(ORIGINAL_RESOLV)
        self.state_dir = os.path.join(work.name, "state")
        os.mkdir(self.state_dir, 0o700)

    # ---- helpers --------------------------------------------------------------------------

    def start_server(self, cipher_args=(), iv=None):
        """The server with its TAP on the VPN side; the driver uses the same cipher arguments.
        The server reads the secret and key from a private file, the driver from its input."""
        self.cipher_args = list(cipher_args)
        self.iv = iv
        key_file = write_key_file(os.path.join(self.work, "keys"), self.secret, self.key, iv)
        self.server = Program(Namespaces.cmd(self.server_ns, [
            SERVER, "--listen", f"{OUTER_SERVER}:{SERVER_PORT}", "--tap", self.tap,
            "--key-file", key_file, "--client-net", "10.200.0.0/24"] + self.cipher_args), "server")
        self.addCleanup(self.server.kill)
        self.server.expect("listening")
        self.in_server(IP, "addr", "add", TAP_ADDRESS + "/24", "dev", self.tap)
        self.in_server(IP, "link", "set", self.tap, "mtu", "1434", "up")
        self.in_server(IP, "route", "add", "10.200.0.0/24", "dev", self.tap)

    def in_server(self, *argv):
        return self.namespaces.run(self.server_ns, list(argv))

    def in_client(self, *argv, check=True):
        return self.namespaces.run(self.client_ns, list(argv), check=check)

    def start_driver(self):
        argv = Namespaces.cmd(self.client_ns, [
            DRIVER, "--server", f"{OUTER_SERVER}:{SERVER_PORT}", "--adapter", ADAPTER,
            "--key-file", "-", "--route", TAP_NET, "--gateway", GATEWAY,
            "--dns", TUNNEL_DNS, "--domain", TUNNEL_DOMAIN, "--resolv-conf", self.resolv,
            "--state-dir", self.state_dir] + self.cipher_args)
        driver = Program(argv, "driver")
        self.addCleanup(driver.kill)
        driver.send(key_text(self.secret, self.key, self.iv))  # and an empty line
        driver.expect(r"^up$", timeout=40)
        # What every local user can read of both programs holds no secret.
        for program in (driver, self.server):
            shown = cmdline(program.proc.pid)
            self.assertIn("--key-file", shown)
            for value in (self.secret, self.key) + ((self.iv,) if self.iv else ()):
                self.assertNotIn(value.hex(), shown)
        return driver

    def resolv_bytes(self):
        with open(self.resolv, "rb") as f:
            return f.read()

    def tunnel_route(self):
        routes = self.in_client(IP, "-4", "route", "show").stdout
        return [line for line in routes.splitlines() if line.startswith(TAP_NET)]

    def status(self, driver):
        driver.send("status")
        found = driver.expect(r"^status primary=(\d+) sent=(\d+) received=(\d+) dead=(\d)$")
        return {"primary": int(found.group(1)), "sent": int(found.group(2)),
                "received": int(found.group(3)), "dead": found.group(4) == "1"}

    def take_down(self, driver):
        driver.send("down")
        driver.expect(r"^down$")
        self.assertEqual(driver.finish(), 0, driver.tail())

    # ---- the tests ------------------------------------------------------------------------

    def test_tunnel(self):
        self.start_server()
        driver = self.start_driver()
        self.check_route_and_resolver_while_up()
        self.check_pings_both_ways()
        self.check_replayed_datagram_is_dropped(driver)
        self.take_down(driver)
        self.check_everything_gone()

        # A driver killed with the tunnel up leaves the resolver file changed; the next start
        # restores it before it adds the tunnel's lines again, and its teardown ends at the
        # original bytes.
        killed = self.start_driver()
        killed.kill()
        self.assertIn(TUNNEL_DNS.encode(), self.resolv_bytes())
        driver = self.start_driver()
        self.assertEqual(self.resolv_bytes().count(f"nameserver {TUNNEL_DNS}".encode()), 1, self.resolv_bytes())
        self.check_pings_both_ways()
        self.check_dead_after_silence(driver)
        self.take_down(driver)
        self.check_everything_gone()

    def test_tunnel_with_blowfish_slot_1(self):
        self.start_server(["--cipher", "blowfish", "--slot", "1"], iv=os.urandom(8))
        driver = self.start_driver()
        self.assertEqual(self.status(driver)["primary"], 1)
        self.check_pings_both_ways()
        self.check_replayed_datagram_is_dropped(driver)
        self.take_down(driver)
        self.check_everything_gone()

    def test_own_datagrams_sent_back_do_not_cut_the_tunnel(self):
        """A node on the path captures the client's datagrams and sends them back to it with the
        server's source. They decrypt under the shared key, but are the client's own frames:
        dropped before the replay window, so the server's datagrams keep arriving."""
        self.start_server()
        driver = self.start_driver()
        self.check_pings_both_ways()
        with inside(self.server_ns):
            capture = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
            sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.addCleanup(capture.close)
        self.addCleanup(sender.close)
        # Pings to a host nobody answers: the client's packet ids run far ahead of the server's.
        self.in_client("ping", "-c", "200", "-i", "0.005", "-W", "1", "10.201.0.77", check=False)
        captured = []
        capture.settimeout(0.5)
        try:
            while True:
                packet = capture.recv(65536)
                header = (packet[0] & 15) * 4
                source_port, destination_port = struct.unpack("!HH", packet[header:header + 4])
                payload = packet[header + 8:]
                if (socket.inet_ntoa(packet[12:16]) == OUTER_CLIENT and destination_port == SERVER_PORT
                        and len(payload) > 32 and payload[2] == 0):
                    captured.append((source_port, payload))
        except socket.timeout:
            pass
        # Those whose ids lie beyond the replay window of the server's ids: taken in, they would
        # make every datagram of the server look old.
        before = self.status(driver)
        opened = [(port, payload, packet_id) for port, payload in captured
                  if (packet_id := self.packet_id_or_none(payload)) is not None]
        reflected = [(port, payload) for port, payload, packet_id in opened if packet_id > before["received"] + 64]
        self.assertGreaterEqual(len(reflected), 100)
        client_ids = [packet_id for _, _, packet_id in opened if packet_id > before["received"] + 64]

        for source_port, payload in reflected:
            sender.sendto(udp_packet(OUTER_SERVER, OUTER_CLIENT, SERVER_PORT, source_port, payload),
                          (OUTER_CLIENT, 0))
        driver.expect(r"dropping our own frame sent back \(sender 10\.200\.0\.2\)")
        self.check_pings_both_ways()
        after = self.status(driver)
        self.assertLess(after["received"], min(client_ids), "the client's own ids reached the window")
        self.assertGreater(after["received"], before["received"])
        self.take_down(driver)

    def packet_id_or_none(self, payload):
        """The packet id of a captured data datagram; None for one that does not open under the
        tunnel's key (the capture also sees datagrams that are not the tunnel's data)."""
        from cryptography.exceptions import InvalidTag
        try:
            return aes_open(self.key, payload)[2]
        except InvalidTag:
            return None

    def check_route_and_resolver_while_up(self):
        routes = self.tunnel_route()
        self.assertEqual(len(routes), 1, routes)
        self.assertRegex(routes[0], rf"via {re.escape(GATEWAY)} dev vifnet0")
        resolv = self.resolv_bytes().decode()
        nameservers = re.findall(r"^nameserver\s+(\S+)", resolv, re.M)
        self.assertEqual(nameservers[0], TUNNEL_DNS, resolv)
        self.assertIn("192.0.2.53", nameservers, resolv)
        self.assertIn(TUNNEL_DOMAIN, resolv)

    def check_pings_both_ways(self):
        for ns, target in ((self.client_ns, TAP_ADDRESS), (self.server_ns, ADAPTER_ADDRESS)):
            result = self.namespaces.run(ns, ["ping", "-c", "3", "-i", "0.2", "-W", "5", target], check=False)
            self.assertEqual(result.returncode, 0, f"ping {target}:\n{result.stdout}{result.stderr}")

    def check_replayed_datagram_is_dropped(self, driver):
        self.server.send("replay")
        packet_id = self.server.expect(r"replayed id (0x[0-9A-F]{8})").group(1)
        driver.expect(rf"dropping duplicate packet with id {packet_id}")
        self.assertFalse(self.status(driver)["dead"])

    def check_dead_after_silence(self, driver):
        before = self.status(driver)
        self.assertFalse(before["dead"])
        self.assertGreater(before["received"], 0)
        self.server.send("mute")
        self.server.expect("muted")
        # The last input was at most a keepalive period ago; 20 s more are within the limit.
        driver.send("advance 20000")
        driver.expect("advanced 20000")
        self.assertFalse(self.status(driver)["dead"])
        # Past the limit. A tick may still have counted input that arrived before the mute and
        # moved the last activity to the advanced clock; one more step then passes the limit.
        for step in (DEAD_AFTER_MS + 1000 - 20000, DEAD_AFTER_MS + 1000):
            driver.send(f"advance {step}")
            driver.expect(f"advanced {step}")
            if self.status(driver)["dead"]:
                return
        self.fail("the tunnel is not reported dead after the server went silent")

    def check_everything_gone(self):
        self.assertEqual(self.tunnel_route(), [])
        self.assertEqual(self.resolv_bytes(), ORIGINAL_RESOLV)
        links = self.in_client(IP, "-o", "link", "show").stdout
        self.assertNotIn("vifnet0", links)


def udp_packet(source, destination, source_port, destination_port, payload):
    """An IPv4/UDP packet for a raw socket (the system fills in the IP checksum)."""
    udp = struct.pack("!HHHH", source_port, destination_port, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(source), socket.inet_aton(destination))
    return header + udp


if __name__ == "__main__":
    unittest.main()
