#!/usr/bin/python3
"""The persistent connection as the user programs hand it over: tunnelctl writes persistent.cfg
at its fixed path, a reload through the RPC brings the connection up, and an all-zero record
plus a reload takes it down; or a user connects with persistent set and answers the certificate
question as the desktop programs do, handing the record to tunnelctl before accepting. tunnelsvc,
tunnelctl and the RPC client share one private mount namespace whose /usr/local is a tmpfs, so
the machine's own files are never touched. And TunnelWatch's system log lines, read at a socket
of the test's that is /dev/log in the program's own mount namespace, when another user's program
connects with texts that hold line breaks."""
import os
import re
import socket
import struct
import subprocess
import time
import unittest

from netns_support import Namespaces, Program
from service_support import SERVER_PORT, TAP_NET, TUNNELSVC, VPN_USER, ServiceWorld

TUNNELCTL = os.environ.get("TUNNELCTL", "")
TUNNELWATCH = os.environ.get("TUNNELWATCH", "")
GUARD = "storepersistentconnectionzt"
CONFIG_DIR = "/usr/local/zanto/vpnclient/config"


def record(description=b"", server=b"", username=b"", password=b"", fingerprint=b"", active=1):
    fields = [description, server, username, password, fingerprint]
    return b"".join(struct.pack("256s", f) for f in fields) + struct.pack("=i", active)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class PersistentHandOver(unittest.TestCase):
    def setUp(self):
        self.world = ServiceWorld()
        self.addCleanup(self.world.close)

    def start_service(self):
        """tunnelsvc with its configuration directory at tunnelctl's fixed path, on a tmpfs of
        its own mount namespace; the test's file stands for /etc/resolv.conf."""
        world = self.world
        argv = Namespaces.cmd(world.client_ns, [
            "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            'mount --bind "$1" /etc/resolv.conf && mount -t tmpfs -o mode=0755 zt-usr-local /usr/local '
            '&& shift && exec "$@"', "sh", world.resolv, TUNNELSVC, world.base_dir])
        service = world.track(Program(argv, "tunnelsvc", env=world.service_env(ZT_CONFIG_DIR=CONFIG_DIR)))
        world.await_serving(service)
        return service

    def tunnelctl(self, service, data):
        """tunnelctl in the service's mount namespace, as the user programs' runner starts it."""
        p = subprocess.run(["nsenter", "--target", str(service.proc.pid), "--mount", "--", TUNNELCTL, GUARD],
                           input=data, capture_output=True, timeout=30)
        return p.stdout, p.returncode

    def config_text(self, service):
        p = subprocess.run(["nsenter", "--target", str(service.proc.pid), "--mount", "--",
                            "cat", CONFIG_DIR + "/persistent.cfg"], capture_output=True, text=True, check=True)
        return p.stdout

    def test_written_by_tunnelctl_brought_up_by_reload_and_cleared(self):
        world = self.world
        world.start_server()
        service = self.start_service()
        watcher = world.rpc_client(name="watcher")

        # 1. tunnelctl writes the connection, with the fingerprint openssl computes.
        written = self.tunnelctl(service, record(b"Office", world.server_text.encode(), VPN_USER.encode(),
                                                 world.password.encode(), world.fingerprint.encode(), 1))
        self.assertEqual(written, (b"OK", 0))
        self.assertIn("<active>1</active>", self.config_text(service))

        # 2. A reload brings it up: persistent, no owner, the right server, user and port.
        world.command(watcher, "reload", r"^reload code=0")
        world.wait_state(watcher, 3)
        status = world.command(watcher, "status", r"^status code=0 (.*)$").group(1)
        self.assertIn("persistent=1", status)
        self.assertIn("owner=0", status)
        self.assertIn(f"server={world.server_address} ", status)
        self.assertIn(f"user={VPN_USER} ", status)
        self.assertIn(f"port={SERVER_PORT} ", status)
        world.wait_tunnel_route()
        out = world.ping()
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

        # 3. An all-zero record and a reload take it down for good.
        self.assertEqual(self.tunnelctl(service, bytes(1284)), (b"OK", 0))
        text = self.config_text(service)
        self.assertIn("<active>0</active>", text)
        self.assertIsNone(re.search(r"<server>[^<]", text))
        world.command(watcher, "reload", r"^reload code=0")
        world.wait_state(watcher, 0)
        world.wait_for(lambda: TAP_NET not in world.routes(), "the tunnel's route to go:\n" + world.routes())
        self.assertNotEqual(world.ping(count=1).returncode, 0)

    def test_user_connection_handed_over_at_the_certificate_question(self):
        world = self.world
        world.start_server()
        service = self.start_service()
        # The client in the service's mount namespace: the tool it runs writes where the service reads.
        user = world.rpc_client(fingerprint=world.fingerprint, tunnelctl=TUNNELCTL, name="user",
                                namespaces_of=service.proc.pid)

        vpn_id = world.connect(user, persistent=True)
        user.expect(rf"^event status id={vpn_id} state=2 .* owner=1 persistent=1 ")
        # The trust panel continues for the server's certificate, the record goes to tunnelctl,
        # and only then is the certificate accepted.
        user.expect(rf"^trust md5={world.fingerprint} continue$")
        user.expect(r"^tunnelctl exit=0 output=OK$")
        world.wait_state(user, 3)
        status = world.command(user, "status", r"^status code=0 (.*)$").group(1)
        self.assertIn(f"id={vpn_id} ", status)
        self.assertIn("persistent=1", status)
        self.assertIn("owner=0", status)
        self.assertIn(f"server={world.server_address} ", status)
        self.assertIn(f"port={SERVER_PORT} ", status)

        text = self.config_text(service)
        self.assertIn("<active>1</active>", text)
        self.assertIn(f"<server>{world.server_text}</server>", text)
        self.assertIn(f"<username>{VPN_USER}</username>", text)
        self.assertRegex(text, rf"(?i)<fingerprint>{world.fingerprint}</fingerprint>")
        world.wait_tunnel_route()
        out = world.ping()
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)


# One message as glibc's syslog() sends it to /dev/log: priority (user.notice), time stamp, the
# program's name, then a text without control bytes.
SYSLOG_MESSAGE = re.compile(rb"<13>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d TunnelWatch: ([^\x00-\x1f\x7f]*)")
# What every program expects below /dev; the rest of the machine's devices stay out of sight.
DEVICES = "null zero full random urandom tty ptmx pts shm mqueue fd stdin stdout stderr"
# In a private mount namespace, /dev becomes the test's directory "$1", which holds the test's
# socket as "log", with the devices above bound into it.
PRIVATE_DEV = f"""dev="$1"; shift
for name in {DEVICES}; do
  entry=/dev/$name
  if [ -L "$entry" ]; then cp -P "$entry" "$dev/$name"
  elif [ -d "$entry" ]; then mkdir "$dev/$name" && mount --rbind "$entry" "$dev/$name"
  elif [ -e "$entry" ]; then : > "$dev/$name" && mount --bind "$entry" "$dev/$name"
  fi || exit 1
done
mount --rbind "$dev" /dev && exec "$@"
"""


class SyslogSocket:
    """The system log's socket as the test's: every datagram a program sends to /dev/log."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.datagrams = []

    def close(self):
        self.sock.close()

    def expect(self, needle, sender, timeout=60.0):
        """Reads datagrams until one holds the bytes; returns it. The sender's output is shown
        when none comes."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no syslog message holding {needle!r}; seen:\n" + self.seen() +
                                     f"\n{sender.name} (exit {sender.proc.poll()}):\n" + sender.tail())
            self.sock.settimeout(remaining)
            try:
                datagram = self.sock.recv(65536)
            except socket.timeout:
                continue
            self.datagrams.append(datagram)
            if needle in datagram:
                return datagram

    def seen(self):
        return "\n".join(repr(d) for d in self.datagrams)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
@unittest.skipUnless(TUNNELWATCH, "needs TUNNELWATCH (the agent program)")
class TunnelWatchSyslog(unittest.TestCase):
    def setUp(self):
        self.world = ServiceWorld()
        self.addCleanup(self.world.close)

    def start_tunnel_watch(self):
        """Root's TunnelWatch in the client namespace, on Qt's offscreen platform and without a
        session bus, its /dev private with the test's socket as /dev/log."""
        world = self.world
        dev = world.directory("dev", 0o755)
        syslog = SyslogSocket(os.path.join(dev, "log"))
        self.addCleanup(syslog.close)
        home = world.directory("home-watch")
        runtime = world.directory("runtime-watch")
        argv = Namespaces.cmd(world.client_ns, [
            "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", PRIVATE_DEV, "sh", dev, TUNNELWATCH])
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="offscreen",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(runtime, "no-bus"))
        env.pop("DISPLAY", None)
        watch = world.track(Program(argv, "TunnelWatch", env=env))
        return watch, syslog

    def test_another_users_texts_stay_in_one_escaped_message(self):
        """uid 65534 connects with a user name holding a line break and a line shaped as a
        syslog message: root's TunnelWatch logs the status as one message, the break escaped."""
        world = self.world
        world.start_service()
        watch, syslog = self.start_tunnel_watch()
        # Its first status line comes after its login, which registered it for updates.
        syslog.expect(b"TunnelWatch(): processVpnStatus(): ", watch)

        forged = "<13>Dec 15 11:00:00 host sshd[1]: FORGED by nobody"
        stranger = world.rpc_peer(run_as="nobody", name="stranger")
        statement = f'select connect("{world.server_text}", "mallory\n{forged}", "secret", 0)'
        stranger.send("queryhex " + statement.encode().hex())
        self.assertEqual(stranger.expect(r"^answer (\d+) (\d+) \d+$").groups(), ("0", "0"))

        status = syslog.expect(b"username=mallory", watch)
        unparsed = [d for d in syslog.datagrams if not SYSLOG_MESSAGE.fullmatch(d)]
        self.assertEqual(unparsed, [], "messages seen:\n" + syslog.seen())
        self.assertIn(b", username=mallory\\n" + forged.encode() + b", persistent=NO, ",
                      SYSLOG_MESSAGE.fullmatch(status).group(1))
        self.assertEqual(watch.proc.poll(), None, watch.tail())


if __name__ == "__main__":
    unittest.main()
