#!/usr/bin/python3
"""The test VPN server against a client written here from the protocol description (Python's
cryptography for AES-128-GCM and Blowfish): CONNECT with a wrong and the right secret, an ICMP
echo through the server's TAP and back (which needs the server's ARP answers), the replay
window, the replay command, keepalives and a clean stop. Needs root (network namespace, TAP)."""

import os
import socket
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_support import (IP, KEEPALIVE, MARKER, Namespaces, Program, aes_open, aes_seal,  # noqa: E402
                           blowfish_open, blowfish_seal, cmdline, connect_packet, icmp_echo, inside, key_text,
                           unique_name, write_key_file)

SERVER = os.environ.get("VPN_TEST_SERVER", "")
TAP_ADDRESS, CLIENT_ADDRESS = "10.201.0.1", "10.200.0.2"


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ServerProtocolTest(unittest.TestCase):
    """Over AES-128-GCM."""

    def cipher_args(self):
        return []

    def iv(self):
        return None

    def seal(self, slot, frame, packet_id):
        return aes_seal(self.key, slot, frame, packet_id)

    def open(self, datagram):
        return aes_open(self.key, datagram)

    def setUp(self):
        self.namespaces = Namespaces()
        self.addCleanup(self.namespaces.__exit__, None, None, None)
        self.ns = self.namespaces.create("zts")
        self.key = os.urandom(16)
        self.secret = os.urandom(128)
        self.tap = unique_name("zsv")
        work = tempfile.TemporaryDirectory(prefix="zt-server-")
        self.addCleanup(work.cleanup)
        self.work = work.name
        key_file = write_key_file(os.path.join(self.work, "keys"), self.secret, self.key, self.iv())
        self.server = Program(Namespaces.cmd(self.ns, [
            SERVER, "--listen", "127.0.0.1:0", "--tap", self.tap, "--key-file", key_file, "--slot", "1",
            "--client-net", "10.200.0.0/24", "--keepalive-ms", "300"] + self.cipher_args()), "server")
        self.addCleanup(self.server.kill)
        self.port = int(self.server.expect(r"listening 127\.0\.0\.1:(\d+)").group(1))
        for value in (self.secret, self.key):
            self.assertNotIn(value.hex(), cmdline(self.server.proc.pid))
        self.namespaces.run(self.ns, [IP, "addr", "add", TAP_ADDRESS + "/24", "dev", self.tap])
        self.namespaces.run(self.ns, [IP, "link", "set", self.tap, "mtu", "1434", "up"])
        self.namespaces.run(self.ns, [IP, "route", "add", "10.200.0.0/24", "dev", self.tap])
        with inside(self.ns):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(10)

    def send(self, datagram):
        self.sock.sendto(datagram, ("127.0.0.1", self.port))

    def receive_data(self):
        """The next data datagram, skipping keepalives."""
        while True:
            datagram, _ = self.sock.recvfrom(65536)
            if datagram[2] != KEEPALIVE:
                return datagram

    def connect(self):
        self.send(connect_packet(self.secret))
        self.server.expect(r"connect 127\.0\.0\.1:%d" % self.sock.getsockname()[1])
        slot, frame, packet_id = self.open(self.receive_data())
        return slot, frame, packet_id

    def test_wrong_secret_is_refused_and_right_one_answered(self):
        wrong = bytearray(self.secret)
        wrong[-1] ^= 1
        self.send(connect_packet(bytes(wrong)))
        self.server.expect("refused CONNECT")
        self.send(connect_packet(self.secret)[:100])  # short: ignored
        slot, frame, packet_id = self.connect()
        self.assertEqual((slot, packet_id), (1, 1))
        self.assertEqual(frame[:2], b"\x88\xb5")
        # A repeated CONNECT from the same client is not answered again: the next datagram is
        # the answer to the ping below, with the next id.
        self.send(connect_packet(self.secret))
        self.send(self.seal(1, b"\x08\x00" + icmp_echo(CLIENT_ADDRESS, TAP_ADDRESS, 7, 1), 1))
        slot, frame, packet_id = self.open(self.receive_data())
        self.assertEqual(packet_id, 2)
        self.assertEqual(frame[:2], b"\x08\x00")

    def test_ping_through_tap_with_replay_window_and_replay_command(self):
        self.connect()
        requests = [self.seal(1, b"\x08\x00" + icmp_echo(CLIENT_ADDRESS, TAP_ADDRESS, 9, seq), seq)
                    for seq in (1, 2, 3)]
        for seq, request in enumerate(requests, start=1):
            self.send(request)
            _, frame, packet_id = self.open(self.receive_data())
            ip = frame[2:]
            self.assertEqual(frame[:2], b"\x08\x00")
            self.assertEqual(socket.inet_ntoa(ip[12:16]), TAP_ADDRESS)
            self.assertEqual(socket.inet_ntoa(ip[16:20]), CLIENT_ADDRESS)
            icmp = ip[(ip[0] & 15) * 4:]
            self.assertEqual((icmp[0],) + struct.unpack("!HH", icmp[4:8]), (0, 9, seq))
            self.assertEqual(packet_id, seq + 1)
            last = frame

        # The same datagram again, an older id and a datagram with a broken tag are all dropped:
        # the next answer belongs to the fresh request after them.
        self.send(requests[2])
        self.send(requests[0])
        broken = bytearray(self.seal(1, b"\x08\x00" + icmp_echo(CLIENT_ADDRESS, TAP_ADDRESS, 9, 9), 9))
        broken[20] ^= 1
        self.send(bytes(broken))
        self.send(self.seal(1, b"\x08\x00" + icmp_echo(CLIENT_ADDRESS, TAP_ADDRESS, 9, 4), 4))
        _, frame, packet_id = self.open(self.receive_data())
        self.assertEqual(struct.unpack("!H", frame[2 + 20 + 6:2 + 20 + 8])[0], 4)
        last_datagram_id = packet_id
        self.assertNotEqual(frame, last)

        self.server.send("replay")
        self.server.expect("replayed id 0x%08X" % last_datagram_id)
        _, _, again = self.open(self.receive_data())
        self.assertEqual(again, last_datagram_id)

    def test_own_frames_sent_back_do_not_move_the_replay_window(self):
        """Frames from the server's own VPN-side network (its datagrams sent back to it) are
        dropped before the replay window: the client's next real frame, with a far lower id,
        still gets through. Frames from elsewhere do move the window."""
        self.connect()
        vpn_side, elsewhere = "10.201.0.77", "192.0.2.9"
        for packet_id in range(1000, 1020):
            self.send(self.seal(1, b"\x08\x00" + icmp_echo(vpn_side, TAP_ADDRESS, 5, 1), packet_id))
        self.send(self.seal(1, b"\x08\x00" + icmp_echo(CLIENT_ADDRESS, TAP_ADDRESS, 5, 2), 2))
        _, frame, _ = self.open(self.receive_data())
        self.assertEqual(struct.unpack("!HH", frame[2 + 20 + 4:2 + 20 + 8]), (5, 2))
        # A sender on neither network is the client's business: its id counts.
        self.send(self.seal(1, b"\x08\x00" + icmp_echo(elsewhere, TAP_ADDRESS, 5, 3), 3000))
        self.send(self.seal(1, b"\x08\x00" + icmp_echo(CLIENT_ADDRESS, TAP_ADDRESS, 5, 4), 3))
        self.send(self.seal(1, b"\x08\x00" + icmp_echo(CLIENT_ADDRESS, TAP_ADDRESS, 5, 5), 3001))
        _, frame, _ = self.open(self.receive_data())
        self.assertEqual(struct.unpack("!HH", frame[2 + 20 + 4:2 + 20 + 8]), (5, 5))

    def test_key_file_must_be_private_and_complete(self):
        cases = [
            ("readable by the group", 0o640, key_text(self.secret, self.key, self.iv()), "mode 0600"),
            ("without the key", 0o600, f"secret {self.secret.hex()}\n", "required"),
            ("short secret", 0o600, f"secret {self.secret.hex()[:-2]}\nkey {self.key.hex()}\n", "secret"),
        ]
        for what, mode, text, message in cases:
            with self.subTest(what):
                path = os.path.join(self.work, "bad")
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, mode)
                result = self.namespaces.run(self.ns, [
                    SERVER, "--listen", "127.0.0.1:0", "--tap", unique_name("zsb"), "--key-file", path,
                    "--client-net", "10.200.0.0/24"] + self.cipher_args(), check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn(self.secret.hex()[:32], result.stderr)
        # Secrets on the command line are refused outright.
        result = self.namespaces.run(self.ns, [
            SERVER, "--listen", "127.0.0.1:0", "--tap", unique_name("zsb"), "--secret", self.secret.hex(),
            "--client-net", "10.200.0.0/24"], check=False)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--secret is read from --key-file", result.stderr)

    def test_keepalives_while_idle_and_silence_after_mute(self):
        self.connect()
        datagram, _ = self.sock.recvfrom(65536)
        self.assertEqual(datagram, bytes([MARKER, 0, KEEPALIVE, 0, 0]))
        self.server.send("mute")
        self.server.expect("muted")
        # Silence cannot be awaited: three keepalive periods pass without a datagram.
        while True:  # drain what was sent before the mute took effect
            self.sock.settimeout(0.1)
            try:
                self.sock.recvfrom(65536)
            except socket.timeout:
                break
        self.sock.settimeout(1.0)
        with self.assertRaises(socket.timeout):
            self.sock.recvfrom(65536)

    def test_quit_stops_cleanly(self):
        self.connect()
        self.server.send("quit")
        self.server.expect("^stopped$")
        self.assertEqual(self.server.finish(), 0)


class BlowfishServerProtocolTest(ServerProtocolTest):
    """Over Blowfish counter mode, with its length field, checksum and padding."""

    def setUp(self):
        self.blob_iv = os.urandom(8)
        super().setUp()

    def cipher_args(self):
        return ["--cipher", "blowfish"]

    def iv(self):
        return self.blob_iv

    def seal(self, slot, frame, packet_id):
        return blowfish_seal(self.key, self.blob_iv, slot, frame, packet_id)

    def open(self, datagram):
        return blowfish_open(self.key, self.blob_iv, datagram)


if __name__ == "__main__":
    unittest.main()
