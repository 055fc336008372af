#!/usr/bin/python3
"""The kernel as the judge of the offloaded TAP paths: a TCP stream through a real tunnel (test
VPN server with its TAP in one network namespace, tunnel driver in another), 200 MB each way.
The bytes received must be the bytes sent (SHA-256), neither namespace may count a checksum
error (nstat), and the server's TAP must have taken fewer, larger frames than the segments
sent, so the merging was really used. The client's TAP runs once with offload (the kernel hands
it super-frames to split, it writes merged frames) and once in the plain mode, without virtio-net
headers (ZT_TAP_OFFLOAD=off); its frame counts show which mode carried the stream. Needs root."""

import hashlib
import json
import os
import socket
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from netns_support import IP, Namespaces, Program, inside, key_text, unique_name, write_key_file  # noqa: E402

SERVER = os.environ.get("VPN_TEST_SERVER", "")
DRIVER = os.environ.get("TUNNEL_DRIVER", "")
OUTER_SERVER, OUTER_CLIENT, PORT = "10.78.0.1", "10.78.0.2", 4500
TAP_ADDRESS, STREAM_PORT = "10.201.0.1", 5001
MEGABYTES = int(os.environ.get("TRANSFER_MB", "200"))
COUNTERS = ("TcpInCsumErrors", "UdpInCsumErrors")


def send_stream(sock, megabytes):
    digest = hashlib.sha256()
    for _ in range(megabytes):
        block = os.urandom(1 << 20)
        digest.update(block)
        sock.sendall(block)
    return digest.hexdigest()


def receive_stream(sock):
    digest, total = hashlib.sha256(), 0
    while True:
        block = sock.recv(1 << 20)
        if not block:
            return digest.hexdigest(), total
        digest.update(block)
        total += len(block)


CLIENT_TAP = "vifnet0"
MAX_FRAME = 1434 + 14  # one frame of the tunnel's MTU with its Ethernet header


@unittest.skipUnless(os.geteuid() == 0 and SERVER and DRIVER, "needs root, VPN_TEST_SERVER and TUNNEL_DRIVER")
class TunnelTransferTest(unittest.TestCase):
    offload = True

    def setUp(self):
        self.namespaces = Namespaces()
        self.addCleanup(self.namespaces.__exit__, None, None, None)
        self.server_ns = self.namespaces.create("zts")
        self.client_ns = self.namespaces.create("ztc")
        self.namespaces.veth(self.server_ns, OUTER_SERVER + "/24", self.client_ns, OUTER_CLIENT + "/24")
        work = tempfile.TemporaryDirectory(prefix="zt-transfer-")
        self.addCleanup(work.cleanup)
        secret, key = os.urandom(128), os.urandom(16)
        self.tap = unique_name("ztt")
        key_file = write_key_file(os.path.join(work.name, "keys"), secret, key)
        server = Program(Namespaces.cmd(self.server_ns, [
            SERVER, "--listen", f"{OUTER_SERVER}:{PORT}", "--tap", self.tap, "--key-file", key_file,
            "--client-net", "10.200.0.0/24"]), "server")
        self.addCleanup(server.kill)
        server.expect("listening")
        for argv in (["addr", "add", TAP_ADDRESS + "/24", "dev", self.tap],
                     ["link", "set", self.tap, "mtu", "1434", "up"],
                     ["route", "add", "10.200.0.0/24", "dev", self.tap]):
            self.namespaces.run(self.server_ns, [IP] + argv)
        state = os.path.join(work.name, "state")
        os.mkdir(state, 0o700)
        resolv = os.path.join(work.name, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 192.0.2.53\n")
        driver = Program(Namespaces.cmd(self.client_ns, [
            DRIVER, "--server", f"{OUTER_SERVER}:{PORT}", "--adapter", "10.200.0.2/24", "--key-file", "-",
            "--route", "10.201.0.0/24", "--gateway", "10.200.0.1", "--state-dir", state,
            "--resolv-conf", resolv]), "driver", env=dict(os.environ, ZT_TAP_OFFLOAD="on" if self.offload else "off"))
        self.addCleanup(driver.kill)
        driver.send(key_text(secret, key))
        driver.expect(r"^up$", timeout=40)
        self.assertTrue(any(("TAP offload: on" if self.offload else "TAP offload: off") in line
                            for line in driver.lines), "the mode is logged at open")

    def counters(self, ns):
        out = self.namespaces.run(ns, ["nstat", "-asz"] + list(COUNTERS)).stdout
        values = dict.fromkeys(COUNTERS, 0)
        for line in out.splitlines():
            fields = line.split()
            if len(fields) >= 2 and fields[0] in values:
                values[fields[0]] = int(fields[1])
        return values

    def tap_counts(self, ns, tap, direction):
        """(frames, bytes) a TAP took from its program (rx) or handed to it (tx)."""
        shown = json.loads(self.namespaces.run(ns, [IP, "-s", "-j", "link", "show", tap]).stdout)
        counts = shown[0]["stats64"][direction]
        return counts["packets"], counts["bytes"]

    def tap_received(self):
        return self.tap_counts(self.server_ns, self.tap, "rx")

    def bytes_per_frame(self, before, after):
        return (after[1] - before[1]) / max(1, after[0] - before[0])

    def check_client_frames(self, per_frame, what):
        """Offloaded, the client's TAP moves frames larger than one MTU; plain, never."""
        if self.offload:
            self.assertGreater(per_frame, MAX_FRAME, f"{what}: {per_frame:.0f} bytes per frame")
        else:
            self.assertLessEqual(per_frame, MAX_FRAME, f"{what}: {per_frame:.0f} bytes per frame")

    def transfer(self, sender, receiver, what):
        """Sends MEGABYTES from sender to receiver; the receiver gets every byte, digest equal."""
        received = {}
        reader = threading.Thread(target=lambda: received.update(result=receive_stream(receiver)))
        reader.start()
        sent = send_stream(sender, MEGABYTES)
        sender.shutdown(socket.SHUT_WR)
        reader.join(120)
        self.assertFalse(reader.is_alive(), f"{what} did not finish")
        self.assertEqual(received["result"], (sent, MEGABYTES << 20))

    def test_large_transfers_both_ways_arrive_intact(self):
        before = {ns: self.counters(ns) for ns in (self.server_ns, self.client_ns)}
        with inside(self.server_ns):
            listener = socket.create_server((TAP_ADDRESS, STREAM_PORT))
        self.addCleanup(listener.close)
        with inside(self.client_ns):
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(client.close)
        client.settimeout(60)
        client.connect((TAP_ADDRESS, STREAM_PORT))
        listener.settimeout(10)
        accepted, _ = listener.accept()
        self.addCleanup(accepted.close)
        accepted.settimeout(60)

        # Upload: the server's TAP writes carry the client's segments, merged.
        frames_before, bytes_before = self.tap_received()
        client_before = self.tap_counts(self.client_ns, CLIENT_TAP, "tx")
        self.transfer(client, accepted, "upload")
        frames_after, bytes_after = self.tap_received()
        per_frame = (bytes_after - bytes_before) / max(1, frames_after - frames_before)
        # Without merging a frame holds at most 1448 bytes (MTU 1434 plus Ethernet).
        self.assertGreater(per_frame, 2000, f"{per_frame:.0f} bytes per TAP frame")
        self.check_client_frames(
            self.bytes_per_frame(client_before, self.tap_counts(self.client_ns, CLIENT_TAP, "tx")), "upload")

        # Download: the server's TAP writes carry the client's acknowledgements.
        client_before = self.tap_counts(self.client_ns, CLIENT_TAP, "rx")
        self.transfer(accepted, client, "download")
        self.check_client_frames(
            self.bytes_per_frame(client_before, self.tap_counts(self.client_ns, CLIENT_TAP, "rx")), "download")

        after = {ns: self.counters(ns) for ns in (self.server_ns, self.client_ns)}
        self.assertEqual(after, before, "checksum errors counted")


class PlainTapTransferTest(TunnelTransferTest):
    """The same transfer with the client's TAP in the plain mode."""
    offload = False


if __name__ == "__main__":
    unittest.main()
