#!/usr/bin/python3
"""tunnelsvc when things go wrong: killed with the tunnel up (the next start undoes its routes
and resolv.conf), the VPN server killed and restarted, the physical link down for a while,
many connect/disconnect cycles (no descriptors or threads left behind, no leaks at the stop),
failed TLS handshakes (no memory kept), RPC peers that misbehave, an unprivileged user
logging in as itself, users at their limit of programs beside root's, floods of certificate
detections (threads bounded; one place per program and four per user, so another user's
detection runs), name servers that never answer them, a user's own VPN server that holds a
connection attempt with a byte now and then, a user's floods (calls, disconnects, detections,
sessions, connects of its own, reloads while root changes persistent.cfg or while its program with
a persistent request leaves) beside root's history in the logs, and a user's floods of the update
port that take a program's registration (a program still hears its connection, question included,
once its registration gets through), and a user's loopback datagrams whose source address it forged
(127.0.0.1, sent from another loopback address): updates and notices for root's program,
registrations from the ports of the service's own sockets and of another root program, moved back
and forth beside root's history in the logs, and floods of root's program's update port; another
host's registrations sent to the update port over the link; and
nobody's sockets on every ephemeral port but a few, which root's program's update socket then gets
(forgeries sent to them without pause, or registrations sent from each just before the program
takes it), or on a port that a socket of root shares (SO_REUSEADDR). Needs
root. ZT_SERVICE_CYCLES sets the number of cycles
(100), ZT_FAILED_HANDSHAKES the number of failed handshakes (1000), ZT_FLOOD_DETECTIONS the
detections each flooding program asks for (250), ZT_FLOOD_RELOADS the reloads (6000)."""

import collections
import contextlib
import json
import os
import pwd
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_support import IP, Namespaces, inside, run as run_command  # noqa: E402
from service_support import (DEAD_PORT, ORIGINAL_RESOLV, OUTER_CLIENT, OUTER_SERVER, RPC_PORT,  # noqa: E402
                             SERVER_PORT, TAP_NET, VPN_USER, ServiceWorld, event_states, persistent_cfg,
                             python_ssl_handshake_stall, read_log, sanitizer_reports, scaled, silent_name_servers,
                             tls_garbage)
from trickle_server import KINDS as TRICKLE_KINDS, connect_to_trickling_server, start_trickling_server  # noqa: E402

CYCLES = int(os.environ.get("ZT_SERVICE_CYCLES", "100"))
# Each failed login holds one of the server's 32 slots for its 2 s pause: about 11 a second.
FAILED_HANDSHAKES = int(os.environ.get("ZT_FAILED_HANDSHAKES", "1000"))
FLOOD_DETECTIONS = int(os.environ.get("ZT_FLOOD_DETECTIONS", "250"))
# The service's limit of detections in flight (CertificateGetterList::kMaxInFlight), one thread each,
# and the share of one local user's programs (kMaxPerUser).
MAX_DETECTIONS = 16
MAX_DETECTIONS_PER_USER = 4
# The RPC server's limit of one user's programs (other than root's).
PROGRAMS_PER_USER = 8
# The engine retries a connection that failed with a code this long after the failure
# (VpnEngine::kReconnectAfterErrorSeconds); a retry's login is bounded at that plus room for load.
RETRY_AFTER_ERROR_S = 30
# persistent.cfg's retry after the drop logs in within this.
CHAINED_RETRY_LOGIN_S = RETRY_AFTER_ERROR_S + scaled(10)
# A program's persistent-flag connects asked without pause: at most this many, for at most this
# long (past the retry's login and the time the connection must stand after it).
CHAINED_ASKS, CHAINED_ASKS_S = 30000, CHAINED_RETRY_LOGIN_S + 20
# The floods of one user's programs through the service's doors: the logs' size limit for them.
# Each door's flood below would write 390 KB (sessions) and more were every line it makes
# written, more than the two copies hold: root's lines, written just after the start, would be lost at the second
# rotation. What the bound lets through (128 KiB at once, then 2 KiB a second, and a count line
# every 5 s) and the start's lines fit in the two copies for a flood of up to 110 s; the slowest
# door, sessions, took 51 s beside busy loops on all cores, 15-25 s without.
FLOOD_LOG_LIMIT = 160000
# The reloads each program of the reload floods asks for: enough that the flood outlasts the
# step run meanwhile (the first count of held-back lines, then root's change and the connection up,
# or a persistent request made and its owner gone). The flood's start is checked to have run
# through the step.
FLOOD_RELOADS = int(os.environ.get("ZT_FLOOD_RELOADS", "6000"))
# A log line: its stamp and event name, then its message.
MESSAGE = re.compile(r"^\[[^]]*\] (?:\{[^}]*\} )?(.*)$")
REPEATED = re.compile(r"^Last message repeated (\d+) times$")
HELD_BACK = re.compile(r"^Held back (\d+) lines of the calls of uid (\d+)\.$")


# A stop that misses the wait of an attempt at a trickling server ends that attempt only at the
# client's wait time, 60 s after the attempt's step began. Beside busy loops and two more services,
# on two cores and on eight, the stop ended the attempt in 0.6-1.1 s (the RPC server's idle sessions
# see the stop within a second; the owner's session end hands it to the attempt) and the service in
# 1.4-4.1 s (most of the rest the leak check at the exit): the bounds leave room for more load and
# stay far below a missed stop.
STOP_ENDS_ATTEMPT_S, STOP_ENDS_SERVICE_S = scaled(10), scaled(20)
# A stop with names resolving or detections in flight: a missed stop lasts until a detection's
# 60 s limit, or a connection attempt's 20 s for its name (that test also tells it by the failed
# resolution's line). The exit's leak check alone took up to 2.5 s beside busy loops and a second
# service, so the bound leaves room for load.
QUICK_STOP_S = scaled(10)
# How long the test waits for a missed stop, so that the failure tells how long it took.
MISSED_STOP_WAIT_S = 90
# root's disconnect of an attempt reaches status 0 within this; a missed one lasts until the name's
# 20 s limit or the client's wait time. The wait for the status gives up later, so that a late one
# shows how late.
QUICK_DISCONNECT_S = scaled(2)
QUICK_DISCONNECT_WAIT_S = scaled(10)
# The trickling server's tick in that test. A wait that misses the stop sees it only once 500 ms
# pass without a byte; a tick of 0.4 s late by 0.1 s under load left such a gap, and the stop was
# seen in 0.6-6 s. A tick of 0.1 s must come 0.4 s late for that.
TRICKLE_TICK_S = 0.1


def without_adapter(routes):
    return "\n".join(line for line in routes.splitlines() if "vifnet0" not in line)


# A local user's flood of the update port: 1-byte datagrams as fast as one process sends them,
# until the test kills it (at most FLOOD_LIMIT_S).
FLOOD_LIMIT_S = 60
FLOOD_UPDATE_PORT = ("import socket, time\n"
                     "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                     f"s.sendto(b'x', ('127.0.0.1', {RPC_PORT}))\n"
                     "print('flooding', flush=True)\n"
                     f"end = time.monotonic() + {FLOOD_LIMIT_S}\n"
                     "while time.monotonic() < end:\n"
                     "    for _ in range(1000):\n"
                     f"        s.sendto(b'x', ('127.0.0.1', {RPC_PORT}))\n"
                     "print('flood over', flush=True)\n")
# A local user who watches /proc/net/tcp (which every user may read) for new connections to the
# RPC port and sends a 1-second flood of the update port for each ("burst REMOTE" as it starts),
# until the test kills it (at most FLOOD_LIMIT_S).
BURST_AT_EACH_CONNECTION = ("import socket, time\n"
                            "def connections():\n"
                            "    with open('/proc/net/tcp') as f:\n"
                            "        rows = [line.split() for line in f.readlines()[1:]]\n"
                            f"    return {{r[2] for r in rows if r[3] == '01' and r[1].endswith(':{RPC_PORT:04X}')}}\n"
                            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                            "seen = connections()\n"
                            "print('watching', flush=True)\n"
                            f"end = time.monotonic() + {FLOOD_LIMIT_S}\n"
                            "while time.monotonic() < end:\n"
                            "    now = connections()\n"
                            "    for remote in sorted(now - seen):\n"
                            "        print('burst', remote, flush=True)\n"
                            "        stop = time.monotonic() + 1\n"
                            "        while time.monotonic() < stop:\n"
                            f"            s.sendto(b'x', ('127.0.0.1', {RPC_PORT}))\n"
                            "    seen = now\n"
                            "    time.sleep(0.005)\n")
# nobody's datagrams with a forged source address (forge_datagrams.py).
FORGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "forge_datagrams.py")
UPDATE_VERSION, STATUS_EVENT, NOTICE_EVENT = 22, 254, 253
FORGED_SERVER, FORGED_NOTICE = "evil.example", "forged-by-nobody"
# Registrations moved back and forth between two ports: for how long, and the logs' size limit
# meanwhile. Each move the service took would owe the slot's program a status, and its lines are
# root's (never held back): 1 MB in each of the logs' two copies holds root's history only if no
# move is taken.
MOVES_S, MOVES_LOG_LIMIT = 150, 1000000


def update_datagram(kind, content):
    """An update datagram as the service sends it: the version byte, then the event message
    (type, the content's length big-endian, the content)."""
    return bytes([UPDATE_VERSION, kind]) + struct.pack(">H", len(content)) + content


def status_record(vpn_id, state, server):
    """A 456-byte status record: id and state (big-endian) at 0 and 4, the server's name at 40."""
    record = bytearray(456)
    record[0:8] = struct.pack(">II", vpn_id, state)
    record[40:40 + len(server)] = server.encode()
    return bytes(record)


# nobody's forged status (connected to its server) and notice for root's programs.
FORGED_DATAGRAMS = (update_datagram(STATUS_EVENT, status_record(7, 3, FORGED_SERVER)),
                    update_datagram(NOTICE_EVENT, FORGED_NOTICE.encode() + b"\0"))
# The size of the client namespace's ephemeral port range while nobody holds all of it but the
# last few ports (a socket each), and the logins of root's program among them.
CROWDED_PORTS, CROWD_FREE, CROWDED_LOGINS = 16, 3, 6
# A registration refused from a port just before root's program bound it: the program repeats it
# once a second (after a keepalive's answer), and a refusal stands for at most a second, so its
# second or third is taken. The bound leaves room for load; a refusal that outlasts the repeats
# is never taken.
REFUSED_PORT_HEARD_S = 10
# A status event the service sent: none of nobody's.
SERVICE_STATUS = rf"^event status (?!.*server={re.escape(FORGED_SERVER)} )id=\d+ state=[0-6] "


# Registrations naming every slot that another host sends to the update port over the link, and how
# long their drops may take to show in the service's socket (a bound for a loaded machine: they
# show as soon as the kernel has passed them through the link).
OTHER_HOSTS_DATAGRAMS, OTHER_HOSTS_DROPS_S = 200, 20


# Root's 4-byte datagrams to the update port (the UDP length counts the 8-byte header): the
# programs' registrations.
ROOTS_REGISTRATIONS = f"ip daddr 127.0.0.1 udp dport {RPC_PORT} udp length 12 meta skuid 0 counter"


def nft_apply(world, rules):
    """Applies nft's rules (a file's text) in the client namespace, all or none."""
    run_command(Namespaces.cmd(world.client_ns, ["nft", "-f", "-"]), input=rules)


def nft_counts(world, table):
    """The packets each commented rule of the client namespace's table has counted."""
    listed = json.loads(world.namespaces.run(world.client_ns, ["nft", "-j", "list", "table", "ip", table]).stdout)
    return {item["rule"]["comment"]: next(e["counter"]["packets"] for e in item["rule"]["expr"] if "counter" in e)
            for item in listed["nftables"] if "rule" in item}


def local_ports(world):
    """The ports of the client namespace's UDP and TCP sockets, IPv4 and IPv6."""
    tables = world.namespaces.run(world.client_ns, ["cat"] + [f"/proc/net/{t}" for t in ("udp", "udp6", "tcp", "tcp6")])
    return {int(words[1].rsplit(":", 1)[1], 16) for words in map(str.split, tables.stdout.splitlines())
            if words and words[0].endswith(":")}


@contextlib.contextmanager
def narrowed_port_range(world, count):
    """For the with-block, the client namespace's ephemeral port range (net.ipv4.ip_local_port_range)
    is count ports on which no socket of the namespace lies: their range."""
    key = "net.ipv4.ip_local_port_range"
    before = world.namespaces.run(world.client_ns, ["sysctl", "-n", key]).stdout.split()
    used = local_ports(world)
    low = next(low for low in range(40000, 60000, count) if used.isdisjoint(range(low, low + count)))
    world.namespaces.run(world.client_ns, ["sysctl", "-qw", f"{key}={low} {low + count - 1}"])
    try:
        yield range(low, low + count)
    finally:
        world.namespaces.run(world.client_ns, ["sysctl", "-qw", f"{key}={before[0]} {before[1]}"])


def log_history(world, name):
    """A log's older copy and its current file, one after the other: its lines in order."""
    return read_log(world, name + ".1") + read_log(world, name)


def messages(text):
    """The messages of a log's lines in order, each folded repetition ("Last message repeated N
    times" after the line it repeats) given back as the N - 1 copies it stands for."""
    found = []
    for line in text.splitlines():
        message = MESSAGE.match(line).group(1)
        repeated = REPEATED.match(message)
        if repeated and found:
            found += [found[-1]] * (int(repeated.group(1)) - 1)
        else:
            found.append(message)
    return found


def held_back(found):
    """The (lines, uid) of the counts of held-back lines among the messages."""
    return [(int(m.group(1)), int(m.group(2))) for m in map(HELD_BACK.match, found) if m]


# The doors through which nobody's programs flood the service. Each program of the door, logged in
# with the session description given, sends command ({dead}: a connect to a port where nothing
# listens, {vpn_id}: persistent.cfg's connection's id) and gets a reply whose first number is the
# actions it made (the rest its failed statuses or refused logins). Each action writes at least
# per_action lines whose message matches marks, or has them held back: the lines the row counts.
# active: persistent.cfg's connection is up (else root's earlier calls are all of root's history).
# during: the name of a step of the test run while the flood goes on, once nobody's lines are held
# back (None: none).
Door = collections.namedtuple("Door", "programs description command marks per_action active during",
                              defaults=(None,))
DOORS = {
    # Two calls that write one line each; the connect is refused (not owner-eligible).
    "calls": Door(8, "peer", "flood 800 select getStatus() | {dead}",
                  r"VpnFSM: GetStatus\(\)\.|Connect cannot be executed - Sender is not owner eligible\.", 1, 1),
    # Disconnects of persistent.cfg's connection and of an id that is none: refused, one line each.
    "disconnects": Door(8, "peer", "flood 650 select disconnect({vpn_id}, 0) | select disconnect(99999, 1)",
                        r"Disconnect cannot be executed - VPN is persistent and persistent flag was not set\.|"
                        r"Disconnect call with different vpn ID \(sended: 99999, current: \d+\)\.", 1, 1),
    # Detections of a closed port: the call's line, then the detection's thread's and its
    # completion's lines (or the refusal's at the limit of detections in flight).
    "detections": Door(8, "peer", "flood 200 select detectRemoteCertificate('127.0.0.1', 9)",
                       r"DetectRemoteCertificate call\.", 1, 1),
    # Sessions that end as soon as their login does: a start and an end line each. Six programs,
    # their own sessions ended, a session at a time each, leave two of a user's 8 client slots for
    # the moment an ended session takes to free its slot (a login refused then is tried again).
    "sessions": Door(6, "peer", "sessions 500", r"New VCC created for user nobody\.|VCC for user nobody is removing\.",
                     2, 1),
    # Connects of its own to a closed port: the engine walks each attempt it starts (its name
    # resolved, the failed connection, the status sent), and refuses the rest while one runs.
    # Every connect asks the engine's state first. The walks' lines come at a pace of their own,
    # so the flood lasts some seconds: 2.8-4 s of it took the logs through one rotation only.
    "connects": Door(8, "ownerEligible", "flood 3000 {dead}", r"VpnFSM: GetStatus\(\)\.", 1, 0),
    # Reloads of persistent.cfg, while root changes the file: whichever reload applies root's
    # change, what it sets going is the service's own and written.
    "reloads, root's change": Door(8, "peer", f"flood {FLOOD_RELOADS} select reloadConfig()",
                                   r"Reading configuration\.", 1, 0, "roots_change_while_flooded"),
    # Reloads, while a program of the same user that made a persistent request leaves: the
    # hand-back to persistent.cfg is the service's own and written. Seven programs: the eighth
    # is the owner.
    "reloads, hand-back": Door(7, "peer", f"flood {FLOOD_RELOADS} select reloadConfig()",
                               r"Reading configuration\.", 1, 1, "hand_back_while_flooded"),
}


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class PeakThreads:
    """The most threads the process had, sampled every few milliseconds while in the with-block."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = thread_count(pid)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample)

    def _sample(self):
        while not self._done.wait(0.005):
            self.peak = max(self.peak, thread_count(self.pid))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        self.peak = max(self.peak, thread_count(self.pid))


def failed_handshakes(namespace_name, count, port=RPC_PORT, workers=24):
    """TLS handshakes with the RPC server that fail in turn by garbage, by a ClientHello for
    SSL 2.0, by a TLS 1.0-only client and by a close before any byte. The server holds a slot
    for its login-failure pause after each, so several run at once, each waiting for its close."""
    import threading
    bad_version = bytes.fromhex("160300" "0034" "01000030" "0200") + bytes(46)
    old_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    old_tls.check_hostname = False
    old_tls.verify_mode = ssl.CERT_NONE
    try:
        old_tls.set_ciphers("DEFAULT:@SECLEVEL=0")
        old_tls.minimum_version = old_tls.maximum_version = ssl.TLSVersion.TLSv1
    except (ValueError, ssl.SSLError):
        old_tls = None

    def one(i):
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        try:
            kind = i % 4
            if kind == 2 and old_tls is not None:
                raw = old_tls.wrap_socket(raw)  # refused: raises
            elif kind == 0:
                raw.sendall(os.urandom(64))
            elif kind == 1:
                raw.sendall(bad_version)
            raw.shutdown(socket.SHUT_WR)
            while raw.recv(4096):  # until the server drops the connection
                pass
        except OSError:  # ssl.SSLError included
            pass
        finally:
            raw.close()

    def worker(first):
        with inside(namespace_name):
            for i in range(first, count, workers):
                one(i)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ServiceReliabilityTest(unittest.TestCase):
    def world_with(self, **kwargs):
        world = ServiceWorld(**kwargs)
        self.addCleanup(world.close)
        return world

    def silent_name_servers(self, world):
        return silent_name_servers(world, self.addCleanup)

    def assert_quick_stop(self, world, service, what=""):
        """SIGTERM ends the service within QUICK_STOP_S, without a sanitizer's report. A failure
        keeps the service's logs."""
        started = time.monotonic()
        status = world.stop_service(service, timeout=120)
        stop = time.monotonic() - started
        print(f"stopped {stop:.1f} s after SIGTERM{what}", file=sys.stderr)
        if stop > QUICK_STOP_S:
            self.fail(world.report(service, f"the service ended {stop:.1f} s after SIGTERM{what}"))
        self.assertEqual(status, 0)
        self.assertEqual(sanitizer_reports(service), [])

    def assert_stop_ends_the_attempt(self, world, service, server, attempt, what):
        """SIGTERM ends the trickling server's attempt (its "closed" line) within
        STOP_ENDS_ATTEMPT_S and the service within STOP_ENDS_SERVICE_S, both timed from the
        signal, without a sanitizer's report. A failure keeps the service's logs."""
        service.proc.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        closed = server.next_match(rf"^closed {attempt}$", MISSED_STOP_WAIT_S)
        closed_after = time.monotonic() - signalled
        try:
            status = service.proc.wait(timeout=max(MISSED_STOP_WAIT_S - closed_after, STOP_ENDS_SERVICE_S))
        except subprocess.TimeoutExpired:
            status = None
        exited_after = time.monotonic() - signalled
        seen = (f"after SIGTERM{what}: the attempt "
                + (f"ended in {closed_after:.2f} s" if closed else f"not ended in {closed_after:.2f} s")
                + ", the service " + (f"exited in {exited_after:.2f} s" if status is not None
                                      else f"still running after {exited_after:.2f} s"))
        print(seen, file=sys.stderr)
        if not closed or closed_after > STOP_ENDS_ATTEMPT_S or status is None or exited_after > STOP_ENDS_SERVICE_S:
            self.fail(world.report(service, f"{seen}\n--- the trickling server's output:\n{server.tail()}"))
        self.assertEqual(status, 0)
        self.assertEqual(sanitizer_reports(service), [])

    def assert_quick_disconnect(self, world, root, vpn_id, what=""):
        """root's disconnect of the connection reaches status 0 within QUICK_DISCONNECT_S."""
        started = time.monotonic()
        world.command(root, f"disconnect {vpn_id}", r"^disconnect code=0$")
        world.wait_state(root, 0, ms=QUICK_DISCONNECT_WAIT_S * 1000)
        took = time.monotonic() - started
        print(f"\n{what}status 0 {took:.2f} s after root's disconnect", file=sys.stderr)
        self.assertLess(took, QUICK_DISCONNECT_S)

    def ping_ok(self, world, **kwargs):
        out = world.ping(**kwargs)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_kill_9_with_tunnel_up_is_undone_by_the_next_start(self):
        world = self.world_with(default_route=True)
        world.start_server()
        service = world.start_service()
        routes_before = without_adapter(world.routes())
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        world.connect(owner)
        world.wait_state(owner, 3)
        world.wait_tunnel_route()
        host_route = f"{world.server_address} via "
        self.assertIn(host_route, world.routes())
        self.assertNotEqual(world.resolv_bytes(), ORIGINAL_RESOLV)

        service.proc.send_signal(signal.SIGKILL)
        service.proc.wait(timeout=10)
        # What the crash left: the host route through the physical side and our resolv.conf.
        self.assertIn(host_route, world.routes())
        self.assertNotEqual(world.resolv_bytes(), ORIGINAL_RESOLV)

        service = world.start_service()
        self.assertEqual(without_adapter(world.routes()), routes_before)
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)

        # The client finds the service again and connects as before.
        owner.expect(r"^event status id=\d+ state=7 ", timeout=30)
        owner.expect(r"^event status id=\d+ state=[0-6] ", timeout=30)
        world.connect(owner)
        world.wait_state(owner, 3)
        world.wait_tunnel_route()
        self.ping_ok(world)
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(without_adapter(world.routes()), routes_before)
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)

    def test_server_restart_and_link_outage(self):
        world = self.world_with()
        world.start_server()
        service = world.start_service()
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        world.connect(owner)
        world.wait_state(owner, 3)
        world.wait_tunnel_route()
        self.ping_ok(world)

        # The physical link goes away for 5 s: the tunnel carries on without reconnecting. The
        # events read so far but not yet taken from the queue come before the mark.
        owner.tail()
        mark = len(owner.lines)
        world.namespaces.run(world.server_ns, [IP, "link", "set", world.veth_server, "down"])
        time.sleep(5)  # the outage itself is what is tested
        world.namespaces.run(world.server_ns, [IP, "link", "set", world.veth_server, "up"])
        self.ping_ok(world, count=3, deadline=20)
        self.assertEqual(event_states(owner, mark), [])

        # The server is killed and comes back: the service reconnects by itself (the owner
        # answers the certificate question again) at its retry after the error, and pings
        # within room for load after it.
        reconnect_s = RETRY_AFTER_ERROR_S + scaled(15)
        world.server.kill()
        killed = time.monotonic()
        world.wait_state(owner, 6, ms=30000)
        world.start_server()
        world.wait_state(owner, 3, ms=reconnect_s * 1000)
        world.wait_tunnel_route()
        self.ping_ok(world, count=1, deadline=10)
        elapsed = time.monotonic() - killed
        print(f"\nserver restart: pings again after {elapsed:.1f} s", file=sys.stderr)
        self.assertLess(elapsed, reconnect_s)
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_connect_disconnect_cycles_leave_nothing_behind(self):
        world = self.world_with()
        world.start_server()
        service = world.start_service()
        pid = world.service_pid(service)
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")

        def cycle():
            vpn_id = world.connect(owner)
            world.wait_state(owner, 3)
            world.command(owner, f"disconnect {vpn_id}", r"^disconnect code=0$")
            world.wait_state(owner, 0)

        cycle()  # threads and descriptors that live for the whole run exist from now on
        baseline = world.task_and_fd_counts(pid)
        started = time.monotonic()
        for _ in range(CYCLES):
            cycle()
        per_cycle = (time.monotonic() - started) / max(CYCLES, 1)
        # A disconnection's helper thread ends just after the status it reports.
        world.wait_for(lambda: world.task_and_fd_counts(pid) == baseline,
                       f"counts {baseline} (now {world.task_and_fd_counts(pid)})", timeout=10)
        print(f"\n{CYCLES} cycles, {per_cycle:.2f} s each; tasks/fds {baseline}", file=sys.stderr)
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)
        self.assertNotIn(TAP_NET, world.routes())
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_failed_tls_handshakes_leave_memory_as_it_was(self):
        """Failed handshakes with the RPC server (ZT_FAILED_HANDSHAKES of them) hold no memory
        afterwards. The sanitizer's quarantine of freed blocks is switched off and its allocator
        hands free pages back to the system at once rather than every few seconds, so that RSS
        shows what is still held (with its default the same run moved by up to 2 MB either way
        between two reads)."""
        world = self.world_with()
        asan = os.environ.get("ASAN_OPTIONS", "")
        service = world.start_service(ASAN_OPTIONS=(asan + ":" if asan else "")
                                      + "quarantine_size_mb=0:allocator_release_to_os_interval_ms=0")
        pid = world.service_pid(service)
        # The RPC server's listening thread starts a moment after its socket listens: a first
        # program's answer shows it runs, and the count once that program's thread has ended is
        # what the service keeps for good.
        first = world.rpc_client(name="first")
        world.command(first, "status", r"^status code=0 ")
        with_first = thread_count(pid)
        first.finish()
        world.wait_for(lambda: thread_count(pid) < with_first, "the first program's thread to end", 30)
        idle_threads = thread_count(pid)
        # The allocator's caches and what lives for the whole run settle within a few hundred.
        # RSS is read once the connections' threads have ended: on a loaded machine the last ones
        # still run for a while, with their stacks and allocator caches.
        failed_handshakes(world.client_ns, 400)
        world.wait_for(lambda: thread_count(pid) <= idle_threads, "the connection threads to end", 60)
        before = rss_kb(pid)
        started = time.monotonic()
        failed_handshakes(world.client_ns, FAILED_HANDSHAKES)
        world.wait_for(lambda: thread_count(pid) <= idle_threads, "the connection threads to end", 60)
        after = rss_kb(pid)
        print(f"\n{FAILED_HANDSHAKES} failed handshakes in {time.monotonic() - started:.0f} s; "
              f"RSS {before} kB -> {after} kB", file=sys.stderr)
        self.assertLess(after - before, 1024)
        client = world.rpc_client(name="after")
        world.command(client, "status", r"^status code=0 ")
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_misbehaving_rpc_peers_and_identity(self):
        world = self.world_with()
        service = world.start_service()
        pid = world.service_pid(service)

        # 40 connections that never start their handshake hold the client slots; the service
        # drops them after its handshake time-out (RpcServer::kHandshakeTimeoutMs, 10 s) and a
        # normal client gets in.
        stalled = [python_ssl_handshake_stall(world.client_ns) for _ in range(40)]
        self.addCleanup(lambda: [s.close() for s in stalled])
        started = time.monotonic()
        client = world.rpc_client(name="during", connect_timeout_ms=round((10 + scaled(5)) * 1000))
        print(f"\nlogged in {time.monotonic() - started:.1f} s after 40 stalled handshakes", file=sys.stderr)
        world.command(client, "status", r"^status code=0 ")
        for s in stalled:
            s.close()

        # A TLS peer that sends garbage instead of a login gets an answer or is dropped at once
        # (no time-out on our side); the service goes on.
        garbage = tls_garbage(world.client_ns, b"\x00\xff" * 200)
        self.addCleanup(garbage.close)
        garbage.settimeout(15)
        try:
            garbage.recv(4096)
        except (ssl.SSLError, ConnectionResetError):
            pass
        world.command(client, "status", r"^status code=0 ")

        # Another user than root logs in as itself.
        accepted = world.rpc_client(run_as="nobody", name="as-nobody")
        world.command(accepted, "status", r"^status code=0 ")

        self.assertEqual(world.service_pid(service), pid)
        self.assertIsNone(service.proc.poll())
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_users_at_their_limit_leave_root_its_client_slots(self):
        """Programs of nobody, daemon, bin and sys log in one after another, 8 each (a user's
        limit). They share 28 of the 32 client slots, so sys gets 4 and its other 4 are
        refused; root's programs still get the 4 slots kept for root and call; a fifth finds
        every slot taken."""
        world = self.world_with()
        service = world.start_service()
        admitted = {}
        for user in ("nobody", "daemon", "bin", "sys"):
            for i in range(8):
                peer = world.start_rpc_peer(run_as=user, description="peer", name=f"{user}{i}")
                outcome = peer.expect(r"^(ready|refused)$").group(1)
                admitted[user] = admitted.get(user, 0) + (outcome == "ready")
        self.assertEqual(admitted, {"nobody": 8, "daemon": 8, "bin": 8, "sys": 4})
        for i in range(4):
            root = world.rpc_peer(name=f"root{i}")
            self.assertEqual(world.command(root, "query select keepalive()", r"^answer (\d+)").group(1), "0")
        world.start_rpc_peer(name="root-extra").expect(r"^refused$")
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def assert_history_kept(self, world, service, before, when):
        """Both logs' text from before the flood is still in the log or its older copy."""
        for name, text in before.items():
            now = log_history(world, name)
            if text not in now:
                self.fail(world.report(service, f"{name} lost lines from before the flood {when}, the first of "
                                       f"them {text.splitlines()[:1]}; with its older copy it now starts:\n"
                                       f"{now[:1000]}"))

    def flood_through(self, door):
        """Root's history first: persistent.cfg's connection where active, root's connect to a
        closed port (refused while persistent.cfg's connection is up) and a reload. Then nobody's
        programs flood through the door, enough to rotate the logs twice were every line written.
        Root's history is still in the logs after the flood; a flooder that leaves has its
        session's end written or counted; root's reload after the flood is written. Every count
        of held-back lines is nobody's, and the flood's marks written and the lines held back
        add up to at least the marks its actions made. The lines held back may be other lines of
        the flood (the detection's thread, the engine's walk, the sessions' start and end), so
        the sum is not an exact count of the marks. A door's step runs while the flood goes on,
        once nobody's lines are held back; the flood must outlast it."""
        world = self.world_with()
        world.start_server()
        with open(os.path.join(world.config_dir, "persistent.cfg"), "w") as f:
            f.write(persistent_cfg(world.server_text, world.password, world.fingerprint, door.active))
        service = world.start_service(ZT_LOG_SIZE_LIMIT=str(FLOOD_LOG_LIMIT))
        vpn_id = None
        if door.active:
            watcher = world.rpc_client(name="watcher")
            world.wait_state(watcher, 3)
            vpn_id = world.command(watcher, "status", r"^status code=0 id=(\d+) ").group(1)
        root = world.rpc_peer(name="root")
        dead = f'select connect("{world.server_address}:{DEAD_PORT}", "mallory", "x", 0)'
        self.assertEqual(world.command(root, f"query {dead}", r"^answer 0 (\d+) ").group(1), str(door.active))
        world.command(root, "query select reloadConfig()", r"^answer 0 ")
        before = {name: log_history(world, name) for name in ("debug.log", "error.log")}
        self.assertIn("Connect(User: alice" if door.active else "Connect(User: mallory", before["debug.log"])
        self.assertIn("Reading configuration.", before["debug.log"])
        first = len(messages(before["debug.log"]))
        size = len(before["debug.log"])

        flooders = [world.rpc_peer(run_as="nobody", description=door.description, name=f"flood{i}")
                    for i in range(door.programs)]
        command = door.command.format(dead=dead, vpn_id=vpn_id)
        started = time.monotonic()
        for peer in flooders:
            peer.send(command)
        if door.during:
            self.await_held_back(world, pwd.getpwnam("nobody").pw_uid)
            step_started = time.monotonic()
            getattr(self, door.during)(world, service, root)
            print(f"\nthe step ran {step_started - started:.1f}-{time.monotonic() - started:.1f} s into the flood",
                  file=sys.stderr)
            for peer in flooders:
                peer.tail()
                self.assertFalse(any(line.startswith("flooded ") for line in peer.lines),
                                 f"{peer.name} ended its flood before the step did: raise ZT_FLOOD_RELOADS; "
                                 f"output:\n{peer.tail()}")
        replies = [peer.expect(r"^(flooded|sessions) (\d+)(.*)$", timeout=300) for peer in flooders]
        flooded = time.monotonic() - started
        logs = os.path.join(world.base_dir, "logs")
        sizes = sum(os.path.getsize(os.path.join(logs, name)) for name in ("debug.log", "debug.log.1")
                    if os.path.exists(os.path.join(logs, name)))
        actions = sum(int(reply.group(2)) for reply in replies)
        print(f"\nroot's history {size} B; {actions} actions in {flooded:.1f} s ({actions / flooded:.0f}/s), "
              f"debug.log grew by {(sizes - size) / flooded:.0f} B/s (over at most one rotation); replies "
              f"{sorted({reply.group(0) for reply in replies})}", file=sys.stderr)
        self.assert_history_kept(world, service, before, "right after it")
        self.assertEqual(actions, door.programs * int(command.split()[1]), [reply.group(0) for reply in replies])
        if replies[0].group(1) == "flooded":
            self.assertEqual({reply.group(3) for reply in replies}, {" 0"})

        # A session's end is written, or counted once held back (a program of the sessions' door
        # has ended its own session before its flood; there the count comes).
        nobody = pwd.getpwnam("nobody").pw_uid

        def ends_and_counts():
            found = messages(log_history(world, "debug.log"))
            return (found.count("VCC for user nobody is removing."),
                    sum(1 for _, uid in held_back(found) if uid == nobody))

        was = ends_and_counts()
        flooders[0].kill()
        world.wait_for(lambda: any(now > then for now, then in zip(ends_and_counts(), was)),
                       "the session end of the flooder that left, or a count of nobody's held-back lines", 20)
        reloads = log_history(world, "debug.log").count("Reading configuration.")
        world.command(root, "query select reloadConfig()", r"^answer 0 ")
        self.assertEqual(world.stop_service(service), 0)

        self.assert_history_kept(world, service, before, "at the stop")
        after = log_history(world, "debug.log")
        self.assertEqual(after.count("Reading configuration."), reloads + 1)
        found = messages(after)
        counts = held_back(found)
        self.assertTrue(counts and all(uid == nobody for _, uid in counts),
                        f"no count of held-back lines, or one of another uid than nobody's ({nobody}): {counts}")
        marks = re.compile(door.marks)
        written = sum(1 for message in found[first:] if marks.fullmatch(message))
        held = sum(lines for lines, _ in counts)
        print(f"marks written {written}, lines held back {held}, marks made {actions * door.per_action}",
              file=sys.stderr)
        self.assertGreaterEqual(written + held, actions * door.per_action,
                                f"{written} marks written and {held} lines held back ({counts}) for "
                                f"{actions} actions")
        self.assertEqual(sanitizer_reports(service), [])

    def await_held_back(self, world, uid):
        """Until a count of the uid's held-back lines is in debug.log: its bound is spent."""
        world.wait_for(lambda: any(held == uid for _, held in held_back(messages(log_history(world, "debug.log")))),
                       f"a count of uid {uid}'s held-back lines", 60)

    def assert_written(self, world, service, texts, timeout=20):
        """Until each text is in a line of debug.log (or its older copy)."""
        try:
            world.wait_for(lambda: all(text in log_history(world, "debug.log") for text in texts), str(texts),
                           timeout)
        except AssertionError:
            found = log_history(world, "debug.log")
            self.fail(world.report(service, f"not in debug.log: {[text for text in texts if text not in found]}; "
                                   f"counts of held-back lines: {held_back(messages(found))}"))

    def write_persistent_as_root(self, world, text):
        """persistent.cfg replaced at once by root's new file, as tunnelctl stores it."""
        config = os.path.join(world.config_dir, "persistent.cfg")
        with open(config + ".new", "w") as f:
            f.write(text)
        os.chmod(config + ".new", 0o600)
        os.replace(config + ".new", config)

    def roots_change_while_flooded(self, world, service, root):
        """Root makes persistent.cfg's connection active; one of nobody's reloads applies it (the
        connection is up before root's own reload): the change and persistent.cfg's connect are
        written."""
        self.write_persistent_as_root(world, persistent_cfg(world.server_text, world.password, world.fingerprint, 1))
        watcher = world.rpc_client(name="watcher-change")
        world.wait_state(watcher, 3)
        world.command(root, "query select reloadConfig()", r"^answer 0 ")
        self.assert_written(world, service, ["Persistent config changed (enabled).", f"Connect(User: {VPN_USER},"])

    def hand_back_while_flooded(self, world, service, root):
        """persistent.cfg's connection drops (its retry 30 s later); a program of nobody makes a
        persistent request, whose certificate question waits, and leaves: the hand-back to
        persistent.cfg is written."""
        owner = world.rpc_peer(run_as="nobody", name="owner")
        world.server.send("kick")
        deadline = time.monotonic() + 20
        while world.command(root, "status", r"^status 0 id=\d+ state=(\d+) ").group(1) != "6":
            self.assertLess(time.monotonic(), deadline, "no drop of persistent.cfg's connection:\n" + root.tail())
            time.sleep(0.05)
        # Refused (180) until the dropped attempt's thread has ended.
        request = f'query select connect("{world.server_text}", "{VPN_USER}", "{world.password}", 1)'
        deadline = time.monotonic() + 20
        while world.command(owner, request, r"^answer 0 (\d+) ").group(1) != "0":
            self.assertLess(time.monotonic(), deadline, "the persistent request refused:\n" + owner.tail())
            time.sleep(0.05)
        deadline = time.monotonic() + 20
        while world.command(owner, "status", r"^status 0 id=\d+ state=(\d+) ").group(1) != "2":
            self.assertLess(time.monotonic(), deadline, "no certificate question:\n" + owner.tail())
            time.sleep(0.05)
        owner.kill()
        self.assert_written(world, service, ["Persistent config takes over from the connection of the owner that left."])

    def test_a_users_flood_of_calls_leaves_roots_history_in_the_logs(self):
        self.flood_through(DOORS["calls"])

    def test_a_users_flood_of_disconnects_leaves_roots_history_in_the_logs(self):
        self.flood_through(DOORS["disconnects"])

    def test_a_users_flood_of_detections_leaves_roots_history_in_the_logs(self):
        self.flood_through(DOORS["detections"])

    def test_a_users_flood_of_sessions_leaves_roots_history_in_the_logs(self):
        self.flood_through(DOORS["sessions"])

    def test_a_users_flood_of_connects_leaves_roots_history_in_the_logs(self):
        self.flood_through(DOORS["connects"])

    def test_a_users_flood_of_reloads_leaves_roots_change_of_persistent_cfg_in_the_logs(self):
        self.flood_through(DOORS["reloads, root's change"])

    def test_a_users_flood_of_reloads_leaves_the_hand_back_of_its_leaving_program_in_the_logs(self):
        self.flood_through(DOORS["reloads, hand-back"])

    def test_flood_of_detections_keeps_threads_bounded_and_the_stop_quick(self):
        """Four programs of nobody, not owner-eligible, each ask for ZT_FLOOD_DETECTIONS
        detections of a local listener that accepts and never speaks, as fast as the service
        answers. The service's threads stay within its limit of detections, root's program still
        connects, and SIGTERM with detections in flight stops the service within seconds."""
        world = self.world_with()
        world.start_server()
        service = world.start_service()
        pid = world.service_pid(service)
        with inside(world.client_ns):
            silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(4096)
        detect = f"query select detectRemoteCertificate('127.0.0.1', {silent.getsockname()[1]})"
        peers = [world.rpc_peer(run_as="nobody", description="peer", name=f"flood{i}") for i in range(4)]

        def flood(count):
            """The answers' (status, code) pairs; every program's requests go out at once."""
            for peer in peers:
                peer.send("\n".join([detect] * count))
            return [peer.expect(r"^answer (\d+) (\d+)", timeout=60).groups() for peer in peers for _ in range(count)]

        idle = thread_count(pid)  # the programs' session threads included
        started = time.monotonic()
        with PeakThreads(pid) as threads:
            answers = flood(FLOOD_DETECTIONS)
        took = time.monotonic() - started
        started_count = sum(1 for answer in answers if answer == ("0", "0"))
        print(f"\n{len(answers)} detections in {took:.1f} s, {started_count} started; threads {idle} idle, "
              f"{threads.peak} at most", file=sys.stderr)
        self.assertEqual({status for status, _ in answers}, {"0"})
        self.assertLessEqual({code for _, code in answers}, {"0", "1"})  # 1: refused at the limit
        # A joined thread may still be listed for a moment after its join (seen once under load),
        # hence a little room; without the limit the count grows with every detection.
        self.assertLessEqual(threads.peak, idle + MAX_DETECTIONS + 4)

        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        vpn_id = world.connect(owner)
        world.wait_state(owner, 3)
        world.command(owner, f"disconnect {vpn_id}", r"^disconnect code=0$")
        world.wait_state(owner, 0)

        flood(10)  # each program's latest detection in flight as the stop begins
        self.assert_quick_stop(world, service)


    def test_detection_floods_leave_one_place_per_program_four_per_user_and_the_rest_to_others(self):
        """Eight programs of nobody, then eight of daemon, each ask for two detections of names
        that the name servers never answer. A program's second detection replaces its first, so
        each program holds one place, and each user four: the first four programs of each user
        hold theirs, the last four are refused. A program of bin then detects the VPN server and
        reads its certificate from one of the places the two users left."""
        self.maxDiff = None
        world = self.world_with()
        names = self.silent_name_servers(world)
        world.start_server()
        service = world.start_service()
        users = ("nobody", "daemon")
        programs = [(user, i, world.start_rpc_peer(run_as=user, description="peer", name=f"{user}{i}"))
                    for user in users for i in range(PROGRAMS_PER_USER)]
        third = world.start_rpc_peer(run_as="bin", description="peer", name="third")
        for _, _, peer in programs + [(None, None, third)]:
            peer.expect(r"^ready$")

        # One program after another, each program's two requests at once.
        answers = {user: [] for user in users}
        for user, i, peer in programs:
            peer.send("\n".join(f"query select detectRemoteCertificate('hang-{user}-{i}-{n}.zt.test', 4090)"
                                for n in (1, 2)))
            answers[user].append(tuple(peer.expect(r"^answer 0 (\d+) ").group(1) for _ in range(2)))
        # The places held resolve (a replaced name may never have been sent).
        names.wait_asked({f"hang-{user}-{i}-2.zt.test" for user in users
                          for i, pair in enumerate(answers[user]) if pair[1] == "0"})

        detect = f"query select detectRemoteCertificate('{world.server_address}', {SERVER_PORT})"
        started = world.command(third, detect, r"^answer 0 (\d+) ").group(1)
        deadline = time.monotonic() + 30
        while True:  # the service tells nobody when a detection ends: its state is asked for
            world.command(third, "column select getDetectedRemoteCertificate()", r"^column 0 ")
            state, error = third.lines[-1].split()[3:5]
            if state != "0" or time.monotonic() > deadline:
                break
            time.sleep(0.05)

        # Answer codes: 0 started, 1 refused. Detection state 1 with error 0: the chain was read.
        seen = dict(answers, bin=(started, state, error))
        print(f"\ndetections started (0) or refused (1) per program: {answers}; "
              f"bin's detection (answer, state, error): {seen['bin']}", file=sys.stderr)
        one_place_each = [("0", "0")] * MAX_DETECTIONS_PER_USER + \
            [("1", "1")] * (PROGRAMS_PER_USER - MAX_DETECTIONS_PER_USER)
        self.assertEqual(seen, {"nobody": one_place_each, "daemon": one_place_each, "bin": ("0", "1", "0")})
        self.assertEqual(world.stop_service(service, timeout=120), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_stop_with_hanging_name_resolutions_is_quick(self):
        """Four programs of each of four users ask for a detection of a name that the name
        servers never answer: the service's sixteen places, each resolving. SIGTERM then stops the
        service within QUICK_STOP_S."""
        world = self.world_with()
        names = self.silent_name_servers(world)
        service = world.start_service()
        users = ("nobody", "daemon", "bin", "sys")
        peers = [(user, world.rpc_peer(run_as=user, description="peer", name=f"{user}{i}"))
                 for user in users for i in range(MAX_DETECTIONS_PER_USER)]
        asked = set()
        for n, (user, peer) in enumerate(peers):
            name = f"hang-{n}.zt.test"
            world.command(peer, f"query select detectRemoteCertificate('{name}', 4090)", r"^answer 0 0 0$")
            asked.add(name)
        self.assertEqual(len(asked), MAX_DETECTIONS)
        names.wait_asked(asked)
        print(file=sys.stderr)
        self.assert_quick_stop(world, service, f" with {len(asked)} names resolving")

    def test_disconnect_and_stop_end_an_attempt_whose_server_names_never_resolve(self):
        """nobody's program connects to a list of names that the name servers never answer, and
        the attempt is in the first name's resolution. root's disconnect reaches status 0 within
        QUICK_DISCONNECT_S, no later name asked for; nobody's program connects again, and SIGTERM
        ends the service within QUICK_STOP_S. Neither attempt waited out its name's limit."""
        world = self.world_with()
        names = self.silent_name_servers(world)
        service = world.start_service()
        root = world.rpc_client(name="root")
        nobody = world.rpc_peer(run_as="nobody", name="nobody")

        def connect(prefix):
            hosts = ",".join(f"{prefix}{i}.stall.zt.test.:{SERVER_PORT}" for i in range(1, 7))
            vpn_id = world.command(nobody, f'query select connect("{hosts}", "mallory", "x", 0)',
                                   r"^answer 0 0 (\d+)$").group(1)
            names.wait_asked({f"{prefix}1.stall.zt.test"})
            return vpn_id

        vpn_id = connect("h")
        self.assert_quick_disconnect(world, root, vpn_id)
        self.assertEqual(names.names, {"h1.stall.zt.test"})

        connect("g")
        self.assert_quick_stop(world, service, " with a connection attempt resolving")
        # A stop that the resolution misses ends it at the name's 20 s limit, close to the
        # stretched bound of a slower build; the failed resolution's line tells it apart.
        ran_out = [line for line in read_log(world, "debug.log").splitlines()
                   if "unable to resolve server name" in line]
        self.assertEqual(ran_out, [], "an attempt ended at its name's limit, not at its disconnect or stop")

    def test_disconnect_and_stop_end_an_attempt_at_a_trickling_server(self):
        """nobody's program runs its own VPN server and connects the service to it (allowing its
        certificate). The server holds the attempt with a byte every 0.1 s: a TLS record it
        announced, its handshake's flight after the ServerHello, bytes that never start a frame, a
        frame's bytes after its header; or it sends nothing (the control). root's disconnect
        reaches status 0 within 2 s; the program connects again, and SIGTERM ends that attempt
        and then the service within bounds far below the client's wait time. A world for each
        kind."""
        for kind in TRICKLE_KINDS:
            with self.subTest(kind=kind):
                world = self.world_with()
                service = world.start_service()
                root = world.rpc_client(name="root")
                nobody = world.rpc_peer(run_as="nobody", name="nobody")
                server = start_trickling_server(world, kind, interval=TRICKLE_TICK_S)
                vpn_id = connect_to_trickling_server(world, nobody, server, kind)
                self.assert_quick_disconnect(world, root, vpn_id, f"{kind}: ")
                connect_to_trickling_server(world, nobody, server, kind)
                attempt = server.lines[-1].split()[1]  # the server's line that it holds the attempt
                self.assert_stop_ends_the_attempt(world, service, server, attempt,
                                                  f" with an attempt at a {kind} server")
                world.close()

    def test_persistent_flag_requests_asked_without_pause_leave_persistent_cfg_its_connection(self):
        """persistent.cfg's connection is up and its VPN server drops it once. A program of nobody
        asks every few milliseconds to connect with the persistent flag to a port where nothing
        listens: one request is let in at the drop and fails at once; every later one is refused
        until persistent.cfg's connection has been tried again. That retry logs in within
        CHAINED_RETRY_LOGIN_S of the drop, and the connection stands (state 3) while the program
        goes on asking."""
        world = self.world_with()
        world.start_server()
        config = os.path.join(world.config_dir, "persistent.cfg")
        with open(config, "w") as f:
            f.write(persistent_cfg(world.server_text, world.password, world.fingerprint, 1))
        os.chmod(config, 0o600)
        service = world.start_service()
        watcher = world.rpc_client(name="watcher")
        world.wait_state(watcher, 3)
        world.server.expect(rf"^login ok user '{VPN_USER}'$")
        nobody = world.rpc_peer(run_as="nobody", name="nobody")
        connect = f'query select connect("{world.server_address}:{DEAD_PORT}", "mallory", "x", 1)'
        stand_s = 3

        watcher.tail()
        mark = len(watcher.lines)
        world.server.send("kick")
        dropped = time.monotonic()
        answers, login_after, up_at = {}, None, None
        for _ in range(CHAINED_ASKS):
            now = time.monotonic()
            if now - dropped > CHAINED_ASKS_S or (up_at is not None and now - up_at > stand_s):
                break
            code = world.command(nobody, connect, r"^answer 0 (\d+) ").group(1)
            answers[code] = answers.get(code, 0) + 1
            if login_after is None and world.server.next_match(r"^login ok ", 0.001):
                login_after = time.monotonic() - dropped
            states = event_states(watcher, mark)
            if up_at is None and 3 in states:
                up_at = time.monotonic()
            time.sleep(0.003)
        states = event_states(watcher, mark)
        seen = (f"persistent.cfg's login {login_after} s after the drop; the program's connects answered "
                f"{answers} (code: count); states since the drop {states[:20]}...{states[-5:]}")
        print(f"\n{seen}", file=sys.stderr)
        self.assertIsNotNone(login_after, seen)
        self.assertLess(login_after, CHAINED_RETRY_LOGIN_S, seen)
        self.assertIsNotNone(up_at, seen)
        self.assertEqual(answers.get("0"), 1, seen)
        up = states.index(3)
        self.assertEqual(set(states[up:]), {3}, seen)
        world.command(watcher, "status", r"^status code=0 id=\d+ state=3 .* owner=0 persistent=1")
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def await_service_state(self, world, client, states, timeout=60):
        """Until the service answers one of the states (or the state) to the program's status
        call, asked every 0.1 s: no event tells the program while its registrations are lost."""
        wanted = states if isinstance(states, tuple) else (states,)
        deadline = time.monotonic() + timeout
        while True:
            now = int(world.command(client, "status", r"^status code=\d+ id=\d+ state=(\d+) ").group(1))
            if now in wanted:
                return
            if time.monotonic() > deadline:
                self.fail(f"state {now}, not {states}, after {timeout} s:\n" + client.tail())
            time.sleep(0.1)

    def service_beside_nobodys(self, script, name, ready):
        """A world with its VPN server and service, and nobody's script (as_nobody) beside them,
        once the script says it is ready (a line matching ready): (world, service, script)."""
        world = self.world_with()
        world.start_server()
        service = world.start_service()
        program = self.as_nobody(world, script, name)
        program.expect(ready)
        return world, service, program

    def as_nobody(self, world, script, name):
        """A Python script run as nobody in the client namespace."""
        return world.as_nobody(["/usr/bin/python3", "-c", script], name)

    def assert_connection_heard(self, world, owner, vpn_id, what):
        """The program hears its connection through status events alone: its certificate question
        (answered by the program) and the connection up, without logging in again. what: text
        for a failure, or a function that makes it once the wait is over."""
        up = owner.next_match(rf"^event status id={vpn_id} state=3 ", 60)
        output = owner.tail(1000)
        seen = f"{what() if callable(what) else what}; the program's output:\n{owner.tail()}"
        self.assertIsNotNone(up, "the connection's events never reached the program (up) " + seen)
        self.assertRegex(output, rf"(?m)^event status id={vpn_id} state=2 .*owner=1", seen)
        self.assertRegex(output, rf"(?m)^certificate id={vpn_id} md5=\S+ accepted", seen)
        self.assertEqual(len(re.findall(r"(?m)^ready user=", output)), 1, seen)
        self.assertNotRegex(output, r"(?m)^event status .*state=7 ", seen)

    def registration_taken_by_a_flood(self, connect_while_flooding):
        """nobody floods the update port (no rule helps the program) while root's program logs
        in, so its registrations find the service's receive buffer full. The program connects 5 s
        after the flood, or while it runs (the flood then stops while the question waits): the
        connection's events still reach it, its certificate question too, and it goes up."""
        world, service, flood = self.service_beside_nobodys(FLOOD_UPDATE_PORT, "flood", r"^flooding$")
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        self.assertIsNone(flood.proc.poll(), "the flood ended before the login:\n" + flood.tail())
        if connect_while_flooding:
            vpn_id = world.connect(owner)
            # The question waits (or the program has answered it already); the flood stops.
            self.await_service_state(world, owner, (2, 3))
            self.assertIsNone(flood.proc.poll(), "the flood ended before the question:\n" + flood.tail())
            flood.kill()
        else:
            # A few of the program's repeats (one a second) meet the flood.
            time.sleep(3)
            self.assertIsNone(flood.proc.poll(), "the flood ended early:\n" + flood.tail())
            flood.kill()
            time.sleep(5)
            vpn_id = world.connect(owner)
        when = "connected while the flood ran" if connect_while_flooding else "connected 5 s after the flood"
        self.assert_connection_heard(world, owner, vpn_id, when)
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_a_program_that_connects_after_a_flood_of_the_update_port_hears_its_connection(self):
        self.registration_taken_by_a_flood(connect_while_flooding=False)

    def test_a_program_that_connects_during_a_flood_of_the_update_port_hears_its_connection(self):
        self.registration_taken_by_a_flood(connect_while_flooding=True)

    def test_a_burst_at_each_new_rpc_connection_leaves_the_program_its_connection(self):
        """nobody watches /proc/net/tcp and floods the update port for a second at each new
        connection to the RPC port: root's program logs in meanwhile, then connects, and hears
        its connection up to the end."""
        world, service, watcher = self.service_beside_nobodys(BURST_AT_EACH_CONNECTION, "watcher", r"^watching$")
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        watcher.expect(r"^burst ")
        vpn_id = world.connect(owner)
        self.assert_connection_heard(world, owner, vpn_id, "bursts " + " ".join(
            line.split()[1] for line in watcher.tail(100).splitlines() if line.startswith("burst ")))
        self.assertIsNone(watcher.proc.poll(), "the watcher ended early:\n" + watcher.tail())
        watcher.kill()
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_a_registration_lost_in_a_flood_of_the_update_port_comes_back(self):
        """nobody floods the update port while root's program logs in, and an nftables rule
        drops root's 4-byte datagrams to the port meanwhile, so that the loss is certain.
        Meanwhile the program connects: its certificate question (status 2) waits and never
        reaches it. Once the rule is gone, the program's next registration is taken, and with it
        the current status comes: the question too, and the connection goes up, without a new
        login or connect."""
        world = self.world_with()
        world.start_server()
        service = world.start_service()
        table = "zt_registrations"
        nft_apply(world, f"table ip {table} {{\n chain out {{\n type filter hook output priority 0; policy accept;\n"
                         f' {ROOTS_REGISTRATIONS} drop comment "lost"\n }}\n}}\n')
        flood = self.as_nobody(world, FLOOD_UPDATE_PORT, "flood")
        flood.expect(r"^flooding$")

        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        vpn_id = world.connect(owner)
        self.await_service_state(world, owner, 2)
        self.assertIsNone(flood.proc.poll(), "the flood ended early:\n" + flood.tail())
        flood.kill()
        lost = nft_counts(world, table)["lost"]
        unheard = [line for line in owner.tail(1000).splitlines() if line.startswith("event ")]
        self.assertGreaterEqual(lost, 1, "no registration was dropped")
        self.assertEqual(unheard, [], "events reached the program while its registrations were dropped")

        nft_apply(world, f"flush chain ip {table} out\n"
                         f'add rule ip {table} out {ROOTS_REGISTRATIONS} accept comment "passed"\n')
        self.assert_connection_heard(world, owner, vpn_id, lambda: f"registrations dropped {lost}, then "
                                     f"{nft_counts(world, table)['passed']} passed")
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    # ---- a user's datagrams with a forged source address ------------------------------------

    def start_forger(self, world, name="forger"):
        """forge_datagrams.py run as nobody, waiting for commands."""
        return world.as_nobody(["/usr/bin/python3", FORGE], name)

    def forger_bind(self, world, forger, port, command="bind"):
        """nobody's socket on the port at another loopback address: (address, port), or None when
        no address was free. command "share": with SO_REUSEADDR."""
        found = world.command(forger, f"{command} {port}", r"^(?:bound (\S+):(\d+)|unbound \d+)$")
        return (found.group(1), int(found.group(2))) if found.group(1) else None

    def forged_shown(self, owner):
        """What the program showed of nobody's forged datagrams: its status lines that name the
        forged server, and its log's lines with the forged notice."""
        owner.tail()
        with open(os.path.join(owner.home, ".zanto", "vpnclient", "logs", "debug.log"), errors="replace") as f:
            logged = [line for line in f.read().splitlines() if FORGED_NOTICE in line]
        return [line for line in owner.lines if FORGED_SERVER in line] + logged

    def wake_up_ports(self, world, service):
        """The ports of the service's unconnected UDP sockets on 127.0.0.1 other than the update
        port: the tunnel engine's wake-up sockets, both root's."""
        sockets = world.udp_sockets(service.proc.pid)
        found = sorted(s.port for s in sockets
                       if s.address == "127.0.0.1" and s.peer == ("0.0.0.0", 0) and s.port != RPC_PORT)
        self.assertEqual(len(found), 2, f"the service's UDP sockets: {sockets}")
        return found

    def hear_connection_while_forging(self, world, owner, forger, forging, started, what):
        """nobody forges (the forger's command forging, until it says the line started) while the
        program connects: the program hears its connection; then the forging stops and the
        connection ends."""
        forger.send(forging)
        forger.expect(started)
        vpn_id = world.connect(owner)
        try:
            self.assert_connection_heard(world, owner, vpn_id, what)
        finally:
            forger.send("stop")
            forger.expect(r"^stopped \d+$")
            self.end_connection(world, owner, vpn_id)

    def hear_connection_and_end_it(self, world, owner, what):
        """The program connects and hears its connection (assert_connection_heard); the connection
        then ends, whether or not it was heard."""
        vpn_id = world.connect(owner)
        try:
            self.assert_connection_heard(world, owner, vpn_id, what)
        finally:
            self.end_connection(world, owner, vpn_id)

    def end_connection(self, world, owner, vpn_id):
        """The program disconnects and the service reaches state 0 (asked, not heard: the row may
        have failed because updates do not reach the program)."""
        world.command(owner, f"disconnect {vpn_id}", r"^disconnect code=0$")
        self.await_service_state(world, owner, 0)

    def forged_status_and_notice(self, world, service):
        """nobody sends root's program a status and a notice from 127.0.0.1:43434, or, when no
        local address lets it bind 43434, from 127.0.0.1 and another port: the program's socket
        drops both, and the program shows neither; the service's statuses still reach it (its
        connection heard). nobody can bind 43434 on no local address."""
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        world.await_registration(owner)
        target = world.update_socket(owner)
        forger = self.start_forger(world)
        as_service = self.forger_bind(world, forger, RPC_PORT)
        source = as_service or self.forger_bind(world, forger, 0)
        for datagram in FORGED_DATAGRAMS:
            world.command(forger, f"send {source[1]} {target.port} {datagram.hex()}", r"^sent$")

        def dropped():
            return world.update_socket(owner).drops - target.drops

        try:
            world.wait_for(lambda: self.forged_shown(owner) or dropped() >= len(FORGED_DATAGRAMS),
                           "the forged datagrams shown or dropped")
        finally:
            seen = (f"{len(FORGED_DATAGRAMS)} datagrams sent by nobody from {source[0]}:{source[1]} as "
                    f"127.0.0.1:{source[1]} "
                    f"({'the service port' if as_service else f'no loopback address free for port {RPC_PORT}'}) "
                    f"to root's program's port {target.port} ({target.address}, peer {target.peer}): "
                    f"{dropped()} dropped there, shown by the program: {self.forged_shown(owner)}")
        self.assertEqual(self.forged_shown(owner), [], seen)
        self.hear_connection_and_end_it(world, owner, seen)
        took = world.command(forger, f"probe {RPC_PORT}", r"^took (.*)$").group(1)
        self.assertEqual(took, "none", f"nobody bound port {RPC_PORT} on these local addresses")
        return seen

    def registrations_from_a_wake_up_socket(self, world, service):
        """nobody sends registrations naming every slot from 127.0.0.1 and the port of one of the
        service's wake-up sockets, every 10 ms, while root's program connects: the program hears
        its connection."""
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        world.await_registration(owner)
        port = self.wake_up_ports(world, service)[0]
        forger = self.start_forger(world)
        source = self.forger_bind(world, forger, port)
        self.assertIsNotNone(source, f"nobody found no loopback address free for the wake-up socket's port {port}")
        what = f"nobody registered every slot from {source[0]}:{port} as 127.0.0.1:{port}, a wake-up socket's"
        self.hear_connection_while_forging(world, owner, forger, f"register {port} 10", r"^forging$", what)
        return what

    def registrations_from_another_roots_program(self, world, service):
        """The same from the update port of a second program of root, where nobody can bind that
        port on another loopback address: the first program hears its connection."""
        first = world.rpc_client(fingerprint=world.fingerprint, name="first")
        second = world.rpc_client(name="second")
        world.await_registration(first)
        world.await_registration(second)
        taken = world.update_socket(second)
        forger = self.start_forger(world)
        source = self.forger_bind(world, forger, taken.port)
        if source is None:
            what = (f"the second program's update socket {taken.address}:{taken.port} left nobody no loopback "
                    "address for its port")
            self.hear_connection_and_end_it(world, first, what)
            return what
        what = (f"nobody registered every slot from {source[0]}:{taken.port} as 127.0.0.1:{taken.port}, the second "
                f"program's update port ({taken.address}, peer {taken.peer})")
        self.hear_connection_while_forging(world, first, forger, f"register {taken.port} 10", r"^forging$", what)
        return what

    def flood_of_the_programs_update_port(self, world, service):
        """nobody floods root's program's update port from 64 ports, plainly from loopback addresses
        and as 127.0.0.1 from others, while the program connects: it hears its connection."""
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        world.await_registration(owner)
        target = world.update_socket(owner)
        forger = self.start_forger(world)

        def what():
            return (f"nobody flooded port {target.port} ({target.address}, peer {target.peer}); its socket dropped "
                    f"{world.update_socket(owner).drops - target.drops}")
        self.hear_connection_while_forging(world, owner, forger, f"flood {target.port}", r"^flooding$", what)
        return what()

    def registrations_from_another_host(self, world, service):
        """The VPN server's host sends registrations naming every slot to the update port over the
        link (from 10.79.0.1 to 10.79.0.2): the service's socket drops every one (only datagrams
        from and to 127.0.0.1 reach it, so no other host fills its queue), and root's program
        hears its connection."""
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        world.await_registration(owner)

        def update_socket():
            found = [s for s in world.udp_sockets(service.proc.pid) if s.port == RPC_PORT]
            self.assertEqual(len(found), 1, f"the service's sockets on port {RPC_PORT}: {found}")
            return found[0]

        before = update_socket()
        # The link's neighbours resolved first, so that no datagram waits for (or is dropped by) ARP.
        self.ping_ok(world, count=1, source_ns=world.server_ns, target=OUTER_CLIENT)
        with inside(world.server_ns):
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with sender:
            sender.bind((OUTER_SERVER, 0))
            for n in range(OTHER_HOSTS_DATAGRAMS):
                sender.sendto(struct.pack(">I", n % 32), (OUTER_CLIENT, RPC_PORT))
            source = sender.getsockname()

        def dropped():
            return update_socket().drops - before.drops

        deadline = time.monotonic() + OTHER_HOSTS_DROPS_S
        while dropped() < OTHER_HOSTS_DATAGRAMS and time.monotonic() < deadline:
            time.sleep(0.05)
        seen = (f"dropped {dropped()} of {OTHER_HOSTS_DATAGRAMS} datagrams from {source[0]}:{source[1]} to "
                f"{OUTER_CLIENT}:{RPC_PORT} (the service's socket {before.address}:{before.port})")
        self.assertEqual(dropped(), OTHER_HOSTS_DATAGRAMS, seen)
        self.hear_connection_and_end_it(world, owner, seen)
        return seen

    def crowd_ports(self, world, ports, free):
        """nobody's forger holding every port of the namespace's ephemeral range (ports) but the
        free ones, so that the update socket of root's program gets one of these."""
        forger = self.start_forger(world)
        held = int(world.command(forger, "hold " + ",".join(map(str, free)), r"^holding (\d+)$").group(1))
        self.assertEqual(held, len(ports) - len(free),
                         f"nobody held {held} of the ports {ports[0]}-{ports[-1]} but {list(free)}; the namespace's "
                         f"UDP sockets: {world.udp_sockets()}")
        return forger

    def forgeries_sprayed_at_the_free_ports(self, world, service):
        """nobody holds every ephemeral port but a few (the range narrowed to CROWDED_PORTS) and
        sends the free ones its forged status and notice in turn, as fast as they go, while root's
        program logs in CROWDED_LOGINS times one after another: each time the program's update
        socket has one of the free ports, the program hears the service's status and shows
        neither forgery (what came before its socket's filter was attached is kept, and read as
        the service's)."""
        logins = []
        with narrowed_port_range(world, CROWDED_PORTS) as ports:
            free = ports[-CROWD_FREE:]
            forger = self.crowd_ports(world, ports, free)
            forger.send(f"spray {','.join(map(str, free))} {','.join(d.hex() for d in FORGED_DATAGRAMS)}")
            forger.expect(r"^spraying$")
            try:
                for login in range(CROWDED_LOGINS):
                    owner = world.rpc_client(fingerprint=world.fingerprint, name=f"login{login}")
                    target = world.update_socket(owner)
                    owner.tail()
                    heard = (any(re.match(SERVICE_STATUS, line) for line in owner.lines)
                             or owner.next_match(SERVICE_STATUS, 20) is not None)
                    shown = self.forged_shown(owner)
                    logins.append((target.port, heard, shown,
                                   f"login {login}: port {target.port} ({target.address}, peer {target.peer}), "
                                   f"{target.drops} dropped there, the service's status "
                                   f"{'heard' if heard else 'not heard'}, forgeries shown: {shown}"
                                   + ("" if heard and not shown else "; its output:\n" + owner.tail())))
                    owner.send("quit")
                    owner.finish()
            finally:
                forger.send("stop")
                sent = forger.expect(r"^stopped (\d+)$").group(1)
                forger.finish()
        seen = (f"nobody sent {sent} datagrams to the free ports {list(free)} of {ports[0]}-{ports[-1]}:\n"
                + "\n".join(login[3] for login in logins))
        wrong = [n for n, (port, heard, shown, _) in enumerate(logins) if port not in free or not heard or shown]
        self.assertEqual(wrong, [], "logins on a port not free, without the service's status or with forgeries "
                         "shown; " + seen)
        return seen

    def registration_refused_from_the_port_just_before(self, world, service):
        """nobody holds every ephemeral port but a few (the range narrowed to CROWDED_PORTS) and,
        round after round, binds each free one in turn at 127.0.0.2, sends registrations naming
        every slot from it as 127.0.0.1 (refused: no socket holds the port on 127.0.0.1) and
        closes it, while root's program logs in: the program's update socket has a port refused
        a moment before, its registration is taken within REFUSED_PORT_HEARD_S, and it hears its
        connection."""
        with narrowed_port_range(world, CROWDED_PORTS) as ports:
            free = ports[-CROWD_FREE:]
            forger = self.crowd_ports(world, ports, free)
            forger.send(f"refuse {','.join(map(str, free))}")
            forger.expect(r"^refusing$")
            try:
                owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
                ready = time.monotonic()
                target = world.update_socket(owner)
                heard = event_states(owner) or owner.next_match(r"^event status ", REFUSED_PORT_HEARD_S)
                took = time.monotonic() - ready
            finally:
                forger.send("stop")
                stopped = forger.expect(r"^stopped (\d+) taken (\S+)$")
                forger.finish()
        taken = [item.split("/")[0] for item in stopped.group(2).split(",")]
        seen = (f"root's program's update port {target.port} (free: {list(free)} of {ports[0]}-{ports[-1]}); "
                f"{stopped.group(1)} rounds of nobody's registrations from the free ports, found held after them "
                f"(port/ms since the last): {stopped.group(2)}; the program's first status "
                + (f"{took:.1f} s after its login" if heard else f"not heard {took:.1f} s after its login"))
        self.assertIn(target.port, free, seen)
        self.assertIn(str(target.port), taken, "the program's port was not refused before it bound it: " + seen)
        self.assertTrue(heard, seen + "; the program's output:\n" + owner.tail())
        self.hear_connection_and_end_it(world, owner, seen)
        return seen

    def registrations_from_a_port_shared_with_a_root_socket(self, world, service):
        """A socket of root holds a port on 0.0.0.0 with SO_REUSEADDR, so nobody binds the port
        at 127.0.0.2 with SO_REUSEADDR too and sends registrations naming every slot from it as
        127.0.0.1, every 10 ms, while root's program connects: the program hears its connection
        (the port is root's on every address, but not root's alone)."""
        with inside(world.client_ns):
            holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("0.0.0.0", 0))
            port = holder.getsockname()[1]
            owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
            world.await_registration(owner)
            forger = self.start_forger(world)
            source = self.forger_bind(world, forger, port, "share")
            sharing = [s for s in world.udp_sockets() if s.port == port]
            self.assertIsNotNone(source, f"nobody could not join root's port {port}: {sharing}")
            what = (f"nobody registered every slot from {source[0]}:{port} as 127.0.0.1:{port}, a port that root's "
                    f"socket holds on 0.0.0.0 with SO_REUSEADDR; the port's sockets: {sharing}")
            self.hear_connection_while_forging(world, owner, forger, f"register {port} 10", r"^forging$", what)
        return what

    def run_rows(self, rows):
        """Each row (name, method) beside one service and its VPN server; a row's method gets
        (world, service) and gives back what it saw."""
        world = self.world_with()
        world.start_server()
        service = world.start_service()
        print(file=sys.stderr)
        for name, row in rows:
            with self.subTest(row=name):
                started = time.monotonic()
                seen = row(world, service)
                print(f"{name}: {time.monotonic() - started:.1f} s; {seen}", file=sys.stderr)
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_forged_datagrams_leave_roots_programs_their_updates(self):
        """Each row with a program of root of its own beside one service and its VPN server; nobody
        forges 127.0.0.1 as the source address of its datagrams (forge_datagrams.py), and another
        host sends its own over the link."""
        self.run_rows((("a forged status and notice", self.forged_status_and_notice),
                       ("registrations from a wake-up socket's port", self.registrations_from_a_wake_up_socket),
                       ("registrations from another root program's port",
                        self.registrations_from_another_roots_program),
                       ("a flood of the program's update port", self.flood_of_the_programs_update_port),
                       ("registrations from another host over the link", self.registrations_from_another_host)))

    def test_nobodys_sockets_on_the_update_sockets_ports_leave_roots_programs_their_updates(self):
        """The same with nobody's sockets on the ports that root's programs' update sockets get or
        that a socket of root holds: forgeries at every port nobody leaves free, registrations
        refused from a port just before the program takes it, and a port that nobody shares with
        a socket of root."""
        self.run_rows((("forgeries sprayed at the few free ports", self.forgeries_sprayed_at_the_free_ports),
                       ("registrations refused from the port just before",
                        self.registration_refused_from_the_port_just_before),
                       ("registrations from a port shared with a root socket",
                        self.registrations_from_a_port_shared_with_a_root_socket)))

    def test_registrations_moved_back_and_forth_owe_no_status_and_leave_roots_history_in_the_logs(self):
        """persistent.cfg's connection is up, root's program registered, the logs' limit 1 MB.
        nobody moves every slot's registration back and forth between the ports of the service's
        two wake-up sockets for 150 s (a round from each in turn, every millisecond): no status is
        sent for them (none to root's program, no line of statuses owed to newly registered
        programs), and persistent.cfg's connect is still in the logs."""
        world = self.world_with()
        world.start_server()
        with open(os.path.join(world.config_dir, "persistent.cfg"), "w") as f:
            f.write(persistent_cfg(world.server_text, world.password, world.fingerprint, 1))
        service = world.start_service(ZT_LOG_SIZE_LIMIT=str(MOVES_LOG_LIMIT))
        watcher = world.rpc_client(name="watcher")
        world.wait_state(watcher, 3)
        ports = self.wake_up_ports(world, service)
        forger = self.start_forger(world)
        sources = [self.forger_bind(world, forger, port) for port in ports]
        self.assertNotIn(None, sources, f"nobody found no loopback address free for a wake-up socket's port {ports}")
        before = {name: log_history(world, name) for name in ("debug.log", "error.log")}
        self.assertIn(f"Connect(User: {VPN_USER}", before["debug.log"])
        first = len(messages(before["debug.log"]))
        watcher.tail()
        mark = len(watcher.lines)

        forger.send(f"register {ports[0]},{ports[1]} 1")
        forger.expect(r"^forging$")
        started = time.monotonic()
        # Any status event ends the wait at once: none may come.
        watcher.next_match(r"^event status ", MOVES_S)
        forged_s = time.monotonic() - started
        forger.send("stop")
        rounds = int(forger.expect(r"^stopped (\d+)$").group(1))
        print(f"\n{rounds} rounds of registrations in {forged_s:.0f} s from {sources}", file=sys.stderr)
        self.assertEqual(event_states(watcher, mark), [], watcher.tail())
        self.assertGreaterEqual(forged_s, MOVES_S)
        self.assert_history_kept(world, service, before, f"after {rounds} rounds of moves")
        owed = [m for m in messages(log_history(world, "debug.log"))[first:]
                if m == "WorkerThread - sending status to newly registered programs."]
        self.assertEqual(len(owed), 0, "statuses sent to newly registered programs while nobody moved registrations")
        world.command(watcher, "status", r"^status code=0 id=\d+ state=3 ")
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])


if __name__ == "__main__":
    unittest.main()
