#!/usr/bin/python3
"""The test VPN server's control side against a client written here from the control protocol's
description alone: TLS (certificate of a test CA made with the openssl CLI), VERSION 1-4 with
their message layouts and exact answer sizes, login, the IP configuration with the secret and
first key, SECRET_RECEIVED only after a CONNECT with that secret, an echo through the server's
TAP under the client's own key, key changes, scripted messages and malformed frames. The UDP
tunnel packet comes from netns_support. Needs root (network namespace, TAP)."""

import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_support import (IP, KEEPALIVE, MARKER, Namespaces, Program, connect_packet, icmp_echo,  # noqa: E402
                           inside)

SERVER = os.environ.get("VPN_TEST_SERVER", "")
TAP_ADDRESS, CLIENT_ADDRESS = "10.201.0.1", "10.200.0.2"
USER, PASSWORD = "alice", "pw-" + os.urandom(6).hex()

# Message types.
USER_MSG, PASSWORD_MSG, OK, ERR, Q_IPCONFIG, R_IPCONFIG, SECRET_RECEIVED = 1, 2, 3, 4, 5, 6, 7
Q_KEYCHANGE, R_KEYCHANGE, Q_KEEPALIVE, R_KEEPALIVE, Q_ROUTES, ROUTES, VERSION = 8, 9, 10, 11, 12, 19, 22
ANSWER_SIZES = {1: 146, 2: 146, 3: 410, 4: 411}

PKI = None


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def make_pki(directory, addresses=("127.0.0.1",)):
    """A test CA and a server certificate for vpn.test and the addresses, RSA 2048, SHA-256."""
    path = lambda name: os.path.join(directory, name)  # noqa: E731
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650", "-subj", "/CN=Test VPN CA",
            "-keyout", path("ca.key"), "-out", path("ca.pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=vpn.test",
            "-keyout", path("server.key"), "-out", path("server.csr"))
    with open(path("ext.cnf"), "w") as ext:
        names = ",".join(["DNS:vpn.test"] + [f"IP:{address}" for address in addresses])
        ext.write(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
            "-CAcreateserial", "-days", "3650", "-sha256", "-extfile", path("ext.cnf"), "-out", path("server.pem"))
    with open(path("chain.pem"), "w") as chain:
        for name in ("server.pem", "ca.pem"):
            with open(path(name)) as part:
                chain.write(part.read())
    descriptor = os.open(path("password"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w") as password:
        password.write(PASSWORD + "\n")
    return {"ca": path("ca.pem"), "chain": path("chain.pem"), "key": path("server.key"),
            "password": path("password")}


def setUpModule():
    global PKI, _pki_dir
    _pki_dir = tempfile.TemporaryDirectory(prefix="zt-control-")
    PKI = make_pki(_pki_dir.name)


def tearDownModule():
    _pki_dir.cleanup()


# ---- the control protocol, from its description -------------------------------------------------

def frame(msg_type, payload):
    return b"Z" + struct.pack("<H", len(payload) + 4) + bytes([msg_type]) + payload


def cipher_block(key):
    return bytes([16, 12, 16]) + key


def ipconfig_query(version, slot, key, period=3600):
    if version <= 2:
        head = struct.pack(">HBB", period, 1, slot)
    else:
        os_name = b"Debian test".ljust(128, b"\0")
        head = struct.pack(">HBBBBBHI", period, 1, slot, 2, 7, 4, 3310, 3) + os_name
        assert len(head) == 141
    return head + cipher_block(key)


def parse_answer(version, payload):
    """The IP configuration answer as a dict; the payload size must be the version's exactly."""
    assert len(payload) == ANSWER_SIZES[version], (version, len(payload))
    fields = {"address": socket.inet_ntoa(payload[0:4]), "mask": socket.inet_ntoa(payload[4:8]),
              "period": struct.unpack(">H", payload[8:10])[0],
              "dns": (socket.inet_ntoa(payload[10:14]), socket.inet_ntoa(payload[14:18]))}
    if version <= 2:
        fields["secret"] = payload[18:146]
        return fields
    fields["suffix"] = payload[18:274].split(b"\0")[0].decode()
    fields["wins"] = (socket.inet_ntoa(payload[274:278]), socket.inet_ntoa(payload[278:282]))
    if version == 3:
        fields["secret"] = payload[282:410]
    else:
        fields["flags"] = payload[282]
        fields["secret"] = payload[283:411]
    return fields


# With ZT_CONTROL_SEED_DIR set, each connection's received frames are kept there as one file: a
# seed of the control message fuzz target (its first byte 0x80 selects the client's frame buffer).
SEED_DIR = os.environ.get("ZT_CONTROL_SEED_DIR", "")


class ControlClient:
    """One TLS control connection: frames out, frames in (bytes before 'Z' dropped, length 5..64000)."""

    def __init__(self, ns, port):
        self.received = b""
        with inside(ns):
            raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(PKI["ca"])
        self.tls = context.wrap_socket(raw, server_hostname="vpn.test")
        self.pending = b""

    def send(self, msg_type, payload=b"\0"):
        self.tls.sendall(frame(msg_type, payload))

    def send_raw(self, data):
        self.tls.sendall(data)

    def _more(self):
        data = self.tls.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.pending += data

    def receive(self):
        """(type, payload) of the next frame."""
        while True:
            start = self.pending.find(b"Z")
            self.pending = self.pending[start:] if start >= 0 else b""
            if len(self.pending) >= 3:
                length = struct.unpack("<H", self.pending[1:3])[0]
                if not 5 <= length <= 64000:
                    raise ValueError(f"frame length {length}")
                if len(self.pending) >= length:
                    data, self.pending = self.pending[:length], self.pending[length:]
                    self.received += data
                    return data[3], data[4:]
            self._more()

    def expect(self, msg_type):
        got, payload = self.receive()
        if got != msg_type:
            raise AssertionError(f"message {got} ({payload[:16].hex()}) where {msg_type} was due")
        return payload

    def is_closed(self):
        """True when the server ends the connection (close notify, EOF or reset) before any frame."""
        try:
            self.receive()
            return False
        except (EOFError, ConnectionResetError, ssl.SSLError):
            return True

    def close(self):
        if SEED_DIR and self.received:
            with open(os.path.join(SEED_DIR, "session-%s" % os.urandom(4).hex()), "wb") as f:
                f.write(b"\x80" + self.received)
            self.received = b""
        try:
            self.tls.close()
        except OSError:
            pass


# ---- the UDP data packet under AES-128-GCM, with the packet id from version 2 on -----------------

def seal(key, slot, plaintext, packet_id, version):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    iv = os.urandom(12)
    body = plaintext + (struct.pack(">I", packet_id) if version >= 2 else b"")
    sealed = AESGCM(key).encrypt(iv, body, None)
    return bytes([MARKER, 0, 0, slot]) + iv + sealed[-16:] + sealed[:-16]


def open_packet(key, datagram, version):
    """(slot, frame from the ethertype on, packet id or None)."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    assert datagram[0] == MARKER and datagram[2] == 0, datagram[:4].hex()
    plain = AESGCM(key).decrypt(datagram[4:16], datagram[32:] + datagram[16:32], None)
    if version < 2:
        return datagram[3], plain, None
    return datagram[3], plain[:-4], struct.unpack(">I", plain[-4:])[0]


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ControlProtocolTest(unittest.TestCase):

    def setUp(self):
        self.namespaces = Namespaces()
        self.addCleanup(self.namespaces.__exit__, None, None, None)
        self.ns = self.namespaces.create("ztc")
        with inside(self.ns):
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.udp.close)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(10)

    def start_server(self, *extra, version=4):
        tap = "zct%d%s" % (os.getpid() % 10000, os.urandom(2).hex())
        server = Program(Namespaces.cmd(self.ns, [
            SERVER, "--listen", "127.0.0.1:0", "--tap", tap, "--tls-cert", PKI["chain"], "--tls-key", PKI["key"],
            "--user", USER, "--password-file", PKI["password"], "--version", str(version),
            "--client-ip", CLIENT_ADDRESS + "/24", "--dns1", "10.200.0.53", "--dns2", "127.0.0.1",
            "--wins1", "10.200.0.54", "--dns-suffix", "corp.test", "--server-flags", "1",
            "--keepalive-ms", "60000"] + list(extra)), "server")
        self.addCleanup(server.kill)
        self.port = int(server.expect(r"listening 127\.0\.0\.1:(\d+)").group(1))
        self.namespaces.run(self.ns, [IP, "addr", "add", TAP_ADDRESS + "/24", "dev", tap])
        self.namespaces.run(self.ns, [IP, "link", "set", tap, "mtu", "1434", "up"])
        self.namespaces.run(self.ns, [IP, "route", "replace", "10.200.0.0/24", "dev", tap])
        self.server = server
        return server

    def connect(self):
        client = ControlClient(self.ns, self.port)
        self.addCleanup(client.close)
        self.server.expect("control TLS established")
        return client

    def login(self, client, version=4, slot=0, key=None):
        """VERSION, USER, PASSWORD, Q_IPCONFIG; the answer's fields and the key."""
        key = key or os.urandom(16)
        client.send(VERSION, b"\x04")
        self.assertEqual(client.expect(VERSION), bytes([version]))
        client.send(USER_MSG, USER.encode() + b"\0")
        self.assertEqual(client.expect(OK), b"\0")
        client.send(PASSWORD_MSG, PASSWORD.encode() + b"\0")
        self.assertEqual(client.expect(OK), b"\0")
        client.send(Q_IPCONFIG, ipconfig_query(version, slot, key))
        return parse_answer(version, client.expect(R_IPCONFIG)), key

    def tunnel_up(self, client, secret):
        self.udp.sendto(connect_packet(secret), ("127.0.0.1", self.port))
        client.expect(SECRET_RECEIVED)

    def echo(self, key, slot, packet_id, version, seq):
        """An ICMP echo to the TAP's address through the tunnel; (slot, id) of the reply."""
        request = b"\x08\x00" + icmp_echo(CLIENT_ADDRESS, TAP_ADDRESS, 77, seq)
        self.udp.sendto(seal(key, slot, request, packet_id, version), ("127.0.0.1", self.port))
        while True:
            datagram, _ = self.udp.recvfrom(65536)
            if datagram[2] == KEEPALIVE:
                continue
            reply_slot, reply, reply_id = open_packet(key, datagram, version)
            if reply[:2] == b"\x08\x00" and reply[2 + 20] == 0:  # ICMP echo reply
                self.assertEqual(struct.unpack("!H", reply[2 + 26:2 + 28])[0], seq)
                return reply_slot, reply_id

    # ---- the tests ---------------------------------------------------------------------------

    def test_versions_select_layouts_and_tunnel_runs_under_the_clients_key(self):
        for version in (1, 2, 3, 4):
            with self.subTest(version=version):
                self.start_server(version=version)
                client = self.connect()
                answer, key = self.login(client, version=version, slot=0)
                self.assertEqual((answer["address"], answer["mask"]), (CLIENT_ADDRESS, "255.255.255.0"))
                self.assertEqual(answer["period"], 3600)  # the client's proposal
                self.assertEqual(answer["dns"], ("10.200.0.53", "127.0.0.1"))
                if version >= 3:
                    self.assertEqual((answer["suffix"], answer["wins"]), ("corp.test", ("10.200.0.54", "0.0.0.0")))
                if version == 4:
                    self.assertEqual(answer["flags"], 1)
                if version >= 3:
                    self.server.expect(r"client version 2\.7\.4 build 3310 platform 3 os 'Debian test'")

                # A wrong secret is refused and not acknowledged: the next frame answers the keepalive.
                wrong = bytearray(answer["secret"])
                wrong[0] ^= 1
                self.udp.sendto(connect_packet(bytes(wrong)), ("127.0.0.1", self.port))
                self.server.expect("refused CONNECT")
                client.send(Q_KEEPALIVE)
                client.expect(R_KEEPALIVE)
                self.tunnel_up(client, answer["secret"])

                # The CONNECT's answer and the echo come under the client's own key and slot.
                slot, probe, probe_id = open_packet(key, self.udp.recvfrom(65536)[0], version)
                self.assertEqual((slot, probe[:2]), (0, b"\x88\xb5"))
                self.assertEqual(probe_id, 1 if version >= 2 else None)
                self.assertEqual(self.echo(key, 0, 1, version, seq=1), (0, 2 if version >= 2 else None))
                client.close()
                self.server.expect("session ended")
                self.server.kill()

    def test_login_refusals_and_secret_of_a_closed_login(self):
        self.start_server()
        for user, password in ((USER, "wrong"), ("mallory", PASSWORD)):
            with self.subTest(user=user):
                client = self.connect()
                client.send(VERSION, b"\x04")
                client.expect(VERSION)
                client.send(USER_MSG, user.encode() + b"\0")
                client.expect(OK)
                client.send(PASSWORD_MSG, password.encode() + b"\0")
                client.expect(ERR)
                client.close()
                self.server.expect("control connection ended")

        # Logout ends the data session: the secret of the closed login no longer opens the tunnel.
        client = self.connect()
        answer, key = self.login(client)
        self.tunnel_up(client, answer["secret"])
        client.close()
        self.server.expect("session ended")
        self.udp.sendto(connect_packet(answer["secret"]), ("127.0.0.1", self.port))
        self.server.expect("refused CONNECT")
        self.assertNotIn(PASSWORD, "\n".join(self.server.lines))

    def test_key_change_installed_answered_then_used(self):
        self.start_server()
        client = self.connect()
        answer, key0 = self.login(client, slot=0)
        self.tunnel_up(client, answer["secret"])
        self.udp.recvfrom(65536)  # the CONNECT's answer (id 1)
        self.assertEqual(self.echo(key0, 0, 1, 4, seq=1), (0, 2))

        key1 = os.urandom(16)
        client.send(Q_KEYCHANGE, bytes([1, 1]) + cipher_block(key1))
        self.assertEqual(client.expect(R_KEYCHANGE), b"\0")
        self.server.expect("keychange slot 1 acknowledged")
        # The new slot sends from id 1; packets under the old slot are still taken.
        self.assertEqual(self.echo(key1, 1, 1, 4, seq=2), (1, 1))
        self.assertEqual(self.echo(key1, 1, 2, 4, seq=3), (1, 2))
        self.udp.sendto(seal(key0, 0, b"\x08\x00" + icmp_echo(CLIENT_ADDRESS, TAP_ADDRESS, 77, 4), 2, 4),
                        ("127.0.0.1", self.port))
        slot, reply, reply_id = open_packet(key1, self.udp.recvfrom(65536)[0], 4)
        self.assertEqual((slot, reply_id), (1, 3))

        # A retry of the same change is answered again; a late answer keeps the old key in use
        # until it goes out.
        client.send(Q_KEYCHANGE, bytes([1, 1]) + cipher_block(key1))
        client.expect(R_KEYCHANGE)
        # Long enough for the echo below to finish under the old key on a loaded machine.
        self.server.send("ack-delay 5000")
        self.server.expect("ack delay 5000 ms")
        key2 = os.urandom(16)
        client.send(Q_KEYCHANGE, bytes([1, 0]) + cipher_block(key2))
        self.server.expect("keychange slot 0 installed")
        self.assertEqual(self.echo(key1, 1, 4, 4, seq=5), (1, 4))
        client.expect(R_KEYCHANGE)
        self.assertEqual(self.echo(key2, 0, 1, 4, seq=6), (0, 1))

        # A new key for the slot in use would break the tunnel: refused, connection closed.
        client.send(Q_KEYCHANGE, bytes([1, 0]) + cipher_block(os.urandom(16)))
        self.assertTrue(client.is_closed())
        self.server.expect("control error: Q_KEYCHANGE for slot 0, the one in use")
        self.server.expect("session ended")

    def test_malformed_frames_end_the_connection(self):
        self.start_server()
        logged_in = [frame(VERSION, b"\x04"), frame(USER_MSG, USER.encode() + b"\0"),
                     frame(PASSWORD_MSG, PASSWORD.encode() + b"\0")]
        cases = [
            ("length 4", b"Z\x04\x00\x16\x04", "frame length 4 out of range"),
            ("length 64001", b"Z\x01\xfa\x16\x04", "frame length 64001 out of range"),
            ("VERSION of 2 bytes", frame(VERSION, b"\x04\x00"), "VERSION of 2 bytes"),
            ("USER first", frame(USER_MSG, b"alice\0"), "message 1 before VERSION"),
            ("USER without NUL", logged_in[0] + frame(USER_MSG, b"alice"), "USER without its terminating NUL"),
            ("query a byte short", b"".join(logged_in) + frame(Q_IPCONFIG, ipconfig_query(4, 0, bytes(16))[:-1]),
             "Q_IPCONFIG of 159 bytes, 160 expected"),
            ("IV length 8", b"".join(logged_in) + frame(Q_IPCONFIG, ipconfig_query(4, 0, bytes(16))[:141] +
                                                         bytes([16, 8, 16]) + bytes(16)),
             "Q_IPCONFIG with key block 16/8/16"),
            ("keepalive of 2 bytes", frame(Q_KEEPALIVE, b"\0\0"), "Q_KEEPALIVE of 2 bytes"),
            ("unknown before login", frame(99, bytes(63996)), "message 99 before VERSION"),
        ]
        for name, data, error in cases:
            with self.subTest(name):
                client = self.connect()
                client.send_raw(data)
                while True:  # the answers to the valid frames before the bad one
                    try:
                        msg_type, _ = client.receive()
                    except (EOFError, ConnectionResetError, ssl.SSLError):
                        break
                    self.assertIn(msg_type, (VERSION, OK))
                self.server.expect("control error: " + error)
                self.server.expect("control connection ended")

        # Bytes before the 'Z' are dropped.
        client = self.connect()
        client.send_raw(b"\x00\x41junk" + frame(VERSION, b"\x04"))
        self.assertEqual(client.expect(VERSION), b"\x04")

    def test_scripted_messages(self):
        self.start_server("--routes", "3,10.9.0.0/16,10.8.1.0/24", "--misbehave", "junk", "--cep", "20")
        client = self.connect()
        answer, _ = self.login(client)
        self.assertEqual(answer["period"], 20)
        self.tunnel_up(client, answer["secret"])
        routes = client.expect(ROUTES)
        self.assertEqual(routes, bytes([3, 2, 10, 9, 0, 0, 255, 255, 0, 0, 10, 8, 1, 0, 255, 255, 255, 0]))
        client.send(Q_ROUTES, b"\0")
        self.assertEqual(client.expect(ROUTES), routes)

        for command, msg_type, payload in (("routes 0x09", ROUTES, b"\x09\x00"),
                                           ("routes-bad", ROUTES, bytes([3, 2, 10, 9, 0, 0, 255, 255, 0, 0])),
                                           ("unknown", 99, bytes(63996)),
                                           ("send 5a0600160400", VERSION, b"\x04\x00")):
            with self.subTest(command):
                self.server.send(command)
                self.assertEqual(client.receive(), (msg_type, payload))
        client.send(Q_KEEPALIVE)
        client.expect(R_KEEPALIVE)

        # Silence, then a kick: the connection is reset and the session ends.
        self.server.send("silent")
        self.server.expect("^silent$")
        client.send(Q_KEEPALIVE)
        self.server.expect("ignored message 10")
        self.server.send("kick")
        self.assertTrue(client.is_closed())
        self.server.expect("session ended")


if __name__ == "__main__":
    unittest.main()
