"""Set-up shared by the tests that run the tunnelsvc service: the test VPN server in one network
namespace, tunnelsvc in another (joined by a veth pair), each service start in a private mount
namespace in which a file of the test stands for /etc/resolv.conf, and every path the service
writes (base directory, configuration, state, lock probe) in a temporary directory of the test.
Everything is removed again, also when a check fails (register `ServiceWorld.close` as a
cleanup)."""

import collections
import ipaddress
import os
import pwd
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from netns_support import IP, Namespaces, Program, inside, unique_name
from control_protocol_test import make_pki

# The service tests' bounds on speed are stretched on slower builds; they import scaled from here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from zt_slowdown import scaled  # noqa: E402,F401

SERVER = os.environ.get("VPN_TEST_SERVER", "")
TUNNELSVC = os.environ.get("TUNNELSVC", "")
RPC_CLIENT = os.environ.get("RPC_CLIENT", "")
# The RPC spoken by hand (any statement, also what the command-line client never sends).
RPC_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vpn", "tunnelsvc", "src", "rpc",
                        "rpc_user_peer.py")

OUTER_SERVER, OUTER_CLIENT = "10.79.0.1", "10.79.0.2"
SERVER_PORT = 4500
DEAD_PORT = 4599  # nothing listens there
TAP_NET, TAP_ADDRESS = "10.203.0.0/24", "10.203.0.1"
CLIENT_ADDRESS = "10.202.0.2"
TUNNEL_DNS, TUNNEL_DOMAIN = "10.203.0.53", "corp.example"
ORIGINAL_RESOLV = b"# resolver of the test machine\nnameserver 192.0.2.53\nsearch home.example\n"
VPN_USER = "alice"
RPC_PORT = 43434

# Lines of the service's standard output.
RUNNING = r"Zanto Tarvel VPN Client Service .* is running$"
STOPPING = r"Zanto Tarvel VPN Client Service .* is stopping$"
ANOTHER_INSTANCE = r"failed to start because another instance of Zanto Tarvel VPN Client is running\.$"
FIREWALL_RUNS = r"failed to start because Zanto Tarvel is running\.$"
NO_RPC = r"^Failed to start VPN Client Service\.$"

# Bounds of a start. It takes 0.4-1.6 s of processor time (an ASan build's start-up, and
# 0.1-1 s for the RPC server's 2048-bit key pair at a first start), which took up to 21 s on
# two cores shared with eight busy processes, and up to 79 s niced below them. The processor
# time is what a sanitizer slows, so its bound is stretched; the hang bound only ends a start
# that waits for something that never comes.
START_CPU_SECONDS = scaled(20.0)
START_HANG_SECONDS = 180.0
# A wait for a state that the service announces by a status event asks again at each event, and
# after this long without one: the service owes no event for a state just read (a datagram
# carries the state of its sending, several changes may go out as one, and one held back because
# the receiver's look-up failed is not sent again).
ASK_AGAIN_SECONDS = 1.0
# Bound of an RPC peer's start to its ready line. It is mostly the Python start-up (0.2 s of
# processor time): 0.2-0.4 s on quiet cores, up to 5.1 s on two cores beside busy loops and a
# second service. The service ends a login that is not done 10 s after its accept ("refused").
PEER_READY_SECONDS = 60.0


class TunnelChecks:
    """Checks of a test case whose self.world has a tunnel up."""

    def assert_ping_both_ways(self):
        world = self.world
        out = world.ping()
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        back = world.ping(source_ns=world.server_ns, target=CLIENT_ADDRESS)
        self.assertEqual(back.returncode, 0, back.stdout + back.stderr)


def sanitizer_reports(program):
    """Lines of a sanitizer's report in the program's output so far."""
    text = program.tail(10 ** 6)
    return [line for line in text.splitlines() if "Sanitizer" in line or "runtime error" in line]


def client_threads(pid):
    """The thread ids of the service's VPN client threads (one while a connection runs)."""
    def name(tid):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                return f.read().strip()
        except FileNotFoundError:
            return None  # ended meanwhile
    return [int(tid) for tid in os.listdir(f"/proc/{pid}/task") if name(tid) == "vpn::Client"]


# A row of /proc/net/udp: the local address and port, the peer (address, port), owner, inode, and
# the datagrams the socket dropped (a full queue, or its filter's refusals).
UdpSocket = collections.namedtuple("UdpSocket", "address port peer uid inode drops")


def hex_endpoint(text):
    """(address, port) of /proc/net/udp's form ("0100007F:A9AA", the address in host order)."""
    address, port = text.split(":")
    return socket.inet_ntoa(int(address, 16).to_bytes(4, "little")), int(port, 16)


def socket_inodes(pid):
    """The inodes of the process's sockets."""
    found = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            found.add(int(target[8:-1]))
    return found


def await_certificate_question(world, peer, vpn_id, timeout=START_HANG_SECONDS):
    """Until the certificate question of the peer's connection waits (the peer owns it): asked
    again at once when a status event came while it was asked, else at the next event or after
    ASK_AGAIN_SECONDS, whichever comes first. The timeout only catches a hang: a loaded machine
    stretches the connection's TLS handshake many times over."""
    def events():
        peer.tail()
        return sum(1 for line in peer.lines if line.startswith("event 254"))
    deadline = time.monotonic() + timeout
    while True:
        seen = events()
        asked = world.command(peer, f"query select getServerCertificate({vpn_id})", r"^answer 0 (\d+)")
        if asked.group(1) == "0":
            return
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"{peer.name}: the certificate question of connection {vpn_id} cannot be asked "
                                 f"{timeout:.0f} s on; output:\n" + peer.tail())
        if events() == seen:
            peer.next_match(r"^event 254", min(ASK_AGAIN_SECONDS, remaining))


def persistent_cfg(server, password, fingerprint, active, user=VPN_USER):
    """The text of persistent.cfg with one persistent connection (of the test's VPN user)."""
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<config><connections><connection type="persistent">'
            f"<server>{server}</server><username>{user}</username><password>{password}</password>"
            f"<fingerprint>{fingerprint}</fingerprint><active>{active}</active>"
            f"</connection></connections></config>\n")


def event_states(client, since=0):
    """The states of the status events the RPC client printed so far (from its line since), in
    order."""
    client.tail()
    return [int(m.group(1)) for m in (re.search(r"^event status id=\d+ state=(\d+)", line)
                                      for line in client.lines[since:]) if m]


def read_log(world, name):
    """The service's log file of that name ("debug.log", "error.log"), empty when not written yet."""
    path = os.path.join(world.base_dir, "logs", name)
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


def service_report(service, base_dir, lines=60):
    """What a test that gives up on the service prints: the service's standard output (with its
    standard error) and the ends of its logs."""
    state = "running" if service.proc.poll() is None else f"exited with status {service.proc.returncode}"
    parts = [f"--- tunnelsvc ({state}), its output:", service.tail(lines) or "(none)"]
    for name in ("debug.log", "error.log"):
        path = os.path.join(base_dir, "logs", name)
        try:
            with open(path, errors="replace") as f:
                text = "\n".join(f.read().splitlines()[-lines:])
        except FileNotFoundError:
            text = "(not written)"
        parts += [f"--- the end of {path}:", text]
    return "\n".join(parts)


def md5_fingerprint(pem_path):
    """The certificate's MD5 fingerprint as openssl prints it (AA:BB:...)."""
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-md5", "-in", pem_path],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]


def first_certificate(chain_path, out_path):
    with open(chain_path) as f:
        text = f.read()
    end = "-----END CERTIFICATE-----"
    with open(out_path, "w") as f:
        f.write(text[:text.index(end) + len(end)] + "\n")
    return out_path


class ServiceWorld:
    """Namespaces, PKI, test server and service paths of one test."""

    def __init__(self, default_route=False, launcher=(), trusted=False, server_extra=()):
        """launcher: words that run the service and the VPN server (setarch for ThreadSanitizer).
        trusted: the server's certificate names the server's address, so the service, which
        trusts the test CA as a system CA (SSL_CERT_FILE), finds it valid. server_extra: options
        of every start of the VPN server."""
        self.launcher = list(launcher)
        self.trusted = trusted
        self.server_extra = list(server_extra)
        self._work = tempfile.TemporaryDirectory(prefix="zt-svc-")
        self.work = self._work.name
        self.namespaces = Namespaces()
        self.programs = []
        try:
            self._set_up(default_route)
        except BaseException:
            self.close()
            raise

    def _set_up(self, default_route):
        self.pki = make_pki(self.work, ("127.0.0.1", OUTER_SERVER) if self.trusted else ("127.0.0.1",))
        with open(self.pki["password"]) as f:
            self.password = f.readline().strip()
        self.fingerprint = md5_fingerprint(first_certificate(self.pki["chain"], os.path.join(self.work, "leaf.pem")))
        self.server = None
        self.server_ns = self.namespaces.create("zss")
        self.client_ns = self.namespaces.create("zsc")
        self.veth_server, self.veth_client = self.namespaces.veth(
            self.server_ns, OUTER_SERVER + "/24", self.client_ns, OUTER_CLIENT + "/24")
        self.server_address = OUTER_SERVER
        if default_route:
            # The server lies behind the client's default gateway, so the tunnel's default-route
            # halves need a host route to it through the physical side (a system route).
            self.server_address = "10.80.0.1"
            self.namespaces.run(self.server_ns, [IP, "addr", "add", self.server_address + "/32", "dev", "lo"])
            self.namespaces.run(self.client_ns, [IP, "route", "add", "default", "via", OUTER_SERVER])
        self.resolv = os.path.join(self.work, "resolv.conf")
        with open(self.resolv, "wb") as f:
            f.write(ORIGINAL_RESOLV)
        self.base_dir = self.directory("base")
        self.config_dir = self.directory("config")
        self.state_dir = os.path.join(self.work, "state")  # made by the service
        self.probe_dir = self.directory("probe")

    def directory(self, name, mode=0o700):
        path = os.path.join(self.work, name)
        os.mkdir(path, mode)
        return path

    def close(self):
        for program in reversed(self.programs):
            program.kill()
        self.namespaces.__exit__(None, None, None)
        self._work.cleanup()

    # ---- the test VPN server --------------------------------------------------------------

    def start_server(self, extra=(), routes=None, client_ip=CLIENT_ADDRESS + "/24"):
        """The test VPN server; client_ip (address/length) is the tunnel address it hands out."""
        flags = "0x0b" if self.server_address != OUTER_SERVER else "0x03"
        tap = unique_name("zst")
        self.server = self.track(Program(Namespaces.cmd(self.server_ns, self.launcher + [
            SERVER, "--listen", f"{self.server_address}:{SERVER_PORT}", "--tap", tap,
            "--tls-cert", self.pki["chain"], "--tls-key", self.pki["key"],
            "--user", VPN_USER, "--password-file", self.pki["password"],
            "--client-ip", client_ip, "--dns1", TUNNEL_DNS, "--dns-suffix", TUNNEL_DOMAIN,
            "--routes", routes or f"{flags},{TAP_NET}"] + self.server_extra + list(extra)), "server"))
        self.server.expect("listening")
        self.namespaces.run(self.server_ns, [IP, "addr", "add", TAP_ADDRESS + "/24", "dev", tap])
        self.namespaces.run(self.server_ns, [IP, "link", "set", tap, "mtu", "1434", "up"])
        client_net = str(ipaddress.ip_interface(client_ip).network)
        self.namespaces.run(self.server_ns, [IP, "route", "replace", client_net, "dev", tap])
        return self.server

    @property
    def server_text(self):
        return f"{self.server_address}:{SERVER_PORT}"

    # ---- the service ----------------------------------------------------------------------

    def service_env(self, **extra):
        env = dict(os.environ, ZT_CONFIG_DIR=self.config_dir, ZT_STATE_DIR=self.state_dir,
                   ZT_LOCK_PROBE_DIR=self.probe_dir, SSL_CERT_FILE=self.pki["ca"])
        env.update(extra)
        return env

    def service_argv(self, base_dir=None):
        """tunnelsvc in the client namespace, in a private mount namespace of its own in which
        the test's file is /etc/resolv.conf."""
        return Namespaces.cmd(self.client_ns, [
            "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"', "sh", self.resolv,
            *self.launcher, TUNNELSVC, base_dir or self.base_dir])

    def start_service(self, wait_running=True, base_dir=None, **env):
        service = self.track(Program(self.service_argv(base_dir), "tunnelsvc", env=self.service_env(**env)))
        if wait_running:
            self.await_serving(service, base_dir)
        return service

    def await_serving(self, service, base_dir=None):
        """Until the service says it runs and its RPC server listens (its socket seen in the
        namespace's table). Start-up is CPU work, above all the RPC server's key pair made at a
        first start, so a loaded machine stretches it many times over: the wait gives up only
        when the service has ended, when it has used START_CPU_SECONDS of processor time (a
        start that busies itself in vain), or after START_HANG_SECONDS (one that waits for
        something that never comes). Giving up raises with what the service printed and the
        ends of its logs."""
        started = time.monotonic()
        running = False
        while True:
            if not running:
                running = service.next_match(RUNNING, 0.05) is not None
                if service.output_ended:
                    time.sleep(0.05)  # the exit follows the output's end
            elif self.rpc_listener_pid() == service.proc.pid:
                return
            else:
                time.sleep(0.05)
            waited = time.monotonic() - started
            step = "listening" if running else "saying it runs"
            if service.proc.poll() is not None:
                self.give_up(service, f"the service ended before {step} ({waited:.1f} s)", base_dir)
            cpu = service.cpu_seconds()
            if cpu > START_CPU_SECONDS or waited > START_HANG_SECONDS:
                self.give_up(service, f"the service is not {step} after {waited:.1f} s, {cpu:.1f} s of processor "
                             "time", base_dir)

    def rpc_listener_pid(self):
        """The process whose socket listens on the RPC port of the client namespace, or None."""
        table = self.namespaces.run(self.client_ns, ["ss", "-Hltnp", f"src 127.0.0.1:{RPC_PORT}"]).stdout
        found = re.search(r"pid=(\d+),", table)
        return int(found.group(1)) if found else None

    def give_up(self, service, what, base_dir=None):
        raise AssertionError(self.report(service, what, base_dir))

    def report(self, service, what, base_dir=None):
        """What went wrong, the service's output and the ends of its logs, and where the whole
        logs were kept (close removes the world's own)."""
        base_dir = base_dir or self.base_dir
        return f"{what}\n{service_report(service, base_dir)}\n--- the logs kept in {self.keep_logs(base_dir)}"

    def keep_logs(self, base_dir=None):
        """A copy of the service's logs outside the world: its directory."""
        kept = tempfile.mkdtemp(prefix="zt-svc-logs-")
        logs = os.path.join(base_dir or self.base_dir, "logs")
        if os.path.isdir(logs):
            shutil.copytree(logs, os.path.join(kept, "logs"))
        return kept

    def stop_service(self, service, sig=signal.SIGTERM, timeout=30, base_dir=None):
        service.proc.send_signal(sig)
        try:
            return service.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.give_up(service, f"the service has not ended {timeout} s after signal {sig}", base_dir)

    def track(self, program):
        self.programs.append(program)
        return program

    # ---- the test RPC client --------------------------------------------------------------

    def rpc_client(self, run_as=None, fingerprint=None, name="rpc", connect_timeout_ms=10000, tunnelctl=None,
                   namespaces_of=None):
        """The command-line RPC client in the client namespace, logged in as the user it runs as:
        root, or with run_as that system user (setpriv). It accepts a certificate only with the
        given MD5 fingerprint; with tunnelctl it answers as the desktop programs do and hands a
        persistent connection to that tool. namespaces_of: a process whose mount and network
        namespaces it joins instead. Returns once it is logged in."""
        client = self.start_rpc_client(run_as, fingerprint, name, connect_timeout_ms, tunnelctl, namespaces_of)
        client.expect(r"^ready user=", timeout=connect_timeout_ms / 1000 + 10)
        return client

    def start_rpc_client(self, run_as=None, fingerprint=None, name="rpc", connect_timeout_ms=10000, tunnelctl=None,
                         namespaces_of=None):
        argv = [RPC_CLIENT, "--connect-timeout", str(connect_timeout_ms)]
        if fingerprint:
            argv += ["--fingerprint", fingerprint]
        if tunnelctl:
            argv += ["--tunnelctl", tunnelctl]
        # The client's logs go below its HOME: a directory of the test, the user's own.
        home = self.directory(f"home-{name}-{len(self.programs)}")
        if run_as:
            account = pwd.getpwnam(run_as)
            os.chmod(self.work, 0o711)
            os.chown(home, account.pw_uid, account.pw_gid)
            argv = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--clear-groups",
                    "--"] + argv
        if namespaces_of:
            argv = ["nsenter", "--target", str(namespaces_of), "--mount", "--net", "--"] + argv
        else:
            argv = Namespaces.cmd(self.client_ns, argv)
        client = self.track(Program(argv, name, env=dict(os.environ, HOME=home)))
        client.home = home
        return client

    def rpc_peer(self, run_as="root", description="ownerEligible", name="peer"):
        """The hand-spoken RPC peer in the client namespace, run as and logged in as that system
        user; returns once it is logged in and the service took its registration for updates."""
        started = time.monotonic()
        peer = self.start_rpc_peer(run_as, description, name)
        said = peer.next_match(r"^(ready|refused)$", PEER_READY_SECONDS)
        if not said or said.group(1) != "ready":
            raise AssertionError(f"{name}: no ready line {time.monotonic() - started:.1f} s after its start; "
                                 "output:\n" + peer.tail())
        self.await_peer_registered(peer, started)
        return peer

    def await_peer_registered(self, peer, started, service=None):
        """Until the service took the ready peer's registration: the status it then sends came
        (the peer repeats its registration until then). A failure shows the service's logs when
        the service is given."""
        peer.tail()  # the lines that came already, a check's message may have read them
        pattern = r"^(event 254 |not registered$)"
        came = peer.lines[peer.lines.index("ready") + 1:]
        said = (next((found for line in came if (found := re.match(pattern, line))), None)
                or peer.next_match(pattern, PEER_READY_SECONDS))
        if not said or said.group(1) != "event 254 ":
            what = (f"{peer.name}: its registration not taken {time.monotonic() - started:.1f} s after its start; "
                    "output:\n" + peer.tail())
            if service is not None:
                self.give_up(service, what)
            raise AssertionError(what)

    def start_rpc_peer(self, run_as="root", description="ownerEligible", name="peer"):
        """The same peer, returned at once: it prints "ready" (its registration on its way, see
        await_peer_registered), or "refused" when the service closes its connection before the
        login ends."""
        account = pwd.getpwnam(run_as)
        argv = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--clear-groups", "--",
                "/usr/bin/python3", RPC_PEER, str(RPC_PORT), run_as, description]
        return self.track(Program(Namespaces.cmd(self.client_ns, argv), name))

    def as_nobody(self, argv, name):
        """A program run as nobody in the client namespace."""
        nobody = pwd.getpwnam("nobody")
        return self.track(Program(Namespaces.cmd(self.client_ns, [
            "setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups", "--"] + argv),
            name))

    def await_registration(self, client, timeout=20):
        """Until the service has taken the RPC client's registration for updates: it then sends
        the program the current status, so the first status event has come."""
        if not event_states(client):
            client.expect(r"^event status ", timeout=timeout)

    def command(self, client, line, answer, timeout=20):
        """Sends a command and returns the match of its answer line."""
        client.send(line)
        return client.expect(answer, timeout=timeout)

    def connect(self, client, persistent=False):
        """connect through the client; the connection's id."""
        line = f"connect {self.server_text} {VPN_USER} {self.password}" + (" 1" if persistent else "")
        found = self.command(client, line, r"^connect code=(\d+) id=(\d+)")
        assert found.group(1) == "0", client.tail()
        return int(found.group(2))

    def wait_state(self, client, state, ms=START_HANG_SECONDS * 1000):
        """Until the service answers the state to the program's status call. The program asks
        again at once when a status event came while it asked, so an answer that a change
        overtook is never the last word (an event alone may be older than the answer), else at
        the next event or after ASK_AGAIN_SECONDS, whichever comes first. By then the program's
        registration has been taken (the status it brings has come). The bound only catches a
        hang."""
        deadline = time.monotonic() + ms / 1000
        while True:
            client.tail()
            asked = len(client.lines)
            now = int(self.command(client, "status", r"^status code=\d+ id=\d+ state=(\d+) ").group(1))
            if now == state:
                self.await_registration(client)
                return
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"{client.name}: state {now}, not {state}, after {ms / 1000:.0f} s:\n" +
                                     client.tail())
            if not event_states(client, asked):
                client.next_match(r"^event status ", min(ASK_AGAIN_SECONDS, remaining))

    # ---- what the client namespace shows ----------------------------------------------------

    def udp_sockets(self, pid=None):
        """The client namespace's IPv4 UDP sockets (/proc/net/udp), with pid only the process's."""
        table = self.namespaces.run(self.client_ns, ["cat", "/proc/net/udp"]).stdout.splitlines()[1:]
        found = [UdpSocket(*hex_endpoint(f[1]), hex_endpoint(f[2]), int(f[7]), int(f[9]), int(f[12]))
                 for f in (line.split() for line in table)]
        if pid is None:
            return found
        inodes = socket_inodes(pid)
        return [sock for sock in found if sock.inode in inodes]

    def update_socket(self, client):
        """The UDP socket of the RPC client (or peer) process: the one it hears updates on."""
        found = self.udp_sockets(client.proc.pid)
        if len(found) != 1:
            raise AssertionError(f"{client.name}: not one UDP socket: {found}")
        return found[0]

    def ping(self, count=3, interval="0.2", source_ns=None, target=TAP_ADDRESS, deadline=None):
        argv = ["ping", "-c", str(count), "-i", interval, "-W", "2", target]
        if deadline:
            argv[1:1] = ["-w", str(deadline)]
        return self.namespaces.run(source_ns or self.client_ns, argv, check=False)

    def routes(self):
        return self.namespaces.run(self.client_ns, [IP, "-4", "route", "show"]).stdout

    def links(self):
        return self.namespaces.run(self.client_ns, [IP, "-o", "link", "show"]).stdout

    def adapter_addresses(self):
        """The IPv4 addresses on vifnet0 (address/length), which must exist."""
        out = self.namespaces.run(self.client_ns, [IP, "-4", "-o", "addr", "show", "dev", "vifnet0"]).stdout
        return [line.split()[3] for line in out.splitlines()]

    def local_routes(self):
        """The lines of the local routing table: the addresses the machine takes as its own."""
        return self.namespaces.run(self.client_ns, [IP, "-4", "route", "show", "table", "local"]).stdout.splitlines()

    def resolv_bytes(self):
        with open(self.resolv, "rb") as f:
            return f.read()

    def wait_for(self, predicate, what, timeout=20.0):
        """For states the system announces to nobody (a route, a file): polls in short steps."""
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.05)

    def wait_tunnel_route(self, timeout=60.0):
        """The route comes with the tunnel; after a server restart that may be the service's next
        try in its 30 s reconnect plan, so the time-out only catches a hang."""
        self.wait_for(lambda: TAP_NET in self.routes(), "the tunnel's route:\n" + self.routes(), timeout)

    def task_and_fd_counts(self, pid):
        return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))

    def service_pid(self, service):
        """The pid of tunnelsvc itself (the wrapper shell execs it, ip netns exec and unshare
        exec too, so it is the Program's own)."""
        return service.proc.pid


def python_ssl_handshake_stall(namespace_name, port=RPC_PORT):
    """Opens a TCP connection to the RPC port in the namespace and never starts TLS."""
    import socket
    from netns_support import inside
    with inside(namespace_name):
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    return sock


def tls_garbage(namespace_name, payload, port=RPC_PORT):
    """Completes a TLS handshake with the RPC server (any certificate) and sends payload."""
    import socket
    from netns_support import inside
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with inside(namespace_name):
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    tls = context.wrap_socket(raw)
    tls.sendall(payload)
    return tls


def query_name(datagram):
    """The name a DNS query asks for (lower case), or None when the datagram is not one."""
    labels, at = [], 12
    while at < len(datagram) and datagram[at]:
        length = datagram[at]
        labels.append(datagram[at + 1:at + 1 + length].decode(errors="replace").lower())
        at += 1 + length
    return ".".join(labels) if at < len(datagram) else None


class SilentNameServers:
    """Three name servers in the namespace that read every query and never answer: UDP sockets on
    port 53 of 127.0.0.1 to 127.0.0.3, and the names they were asked for. A resolver that waits
    for them waits as long as it is willing to."""

    ADDRESSES = ("127.0.0.1", "127.0.0.2", "127.0.0.3")

    def __init__(self, namespace_name):
        self.names = set()
        self.sockets = []
        self._changed = threading.Condition()
        self._stop_read, self._stop_write = os.pipe()
        try:
            with inside(namespace_name):
                for address in self.ADDRESSES:
                    self.sockets.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
                    self.sockets[-1].bind((address, 53))
        except BaseException:
            self.close()
            raise
        self._thread = threading.Thread(target=self._read)
        self._thread.start()

    @property
    def resolv_conf(self):
        return "".join(f"nameserver {address}\n" for address in self.ADDRESSES).encode()

    def _read(self):
        while True:
            ready, _, _ = select.select(self.sockets + [self._stop_read], [], [])
            if self._stop_read in ready:
                return
            for sock in ready:
                name = query_name(sock.recv(512))
                with self._changed:
                    self.names.add(name)
                    self._changed.notify_all()

    def wait_asked(self, names, timeout=30):
        """Until every one of the names was asked for."""
        with self._changed:
            if not self._changed.wait_for(lambda: set(names) <= self.names, timeout):
                raise AssertionError(f"never asked for {sorted(set(names) - self.names)}")

    def close(self):
        os.write(self._stop_write, b"x")
        if getattr(self, "_thread", None):
            self._thread.join()
        for sock in self.sockets:
            sock.close()
        os.close(self._stop_read)
        os.close(self._stop_write)


def silent_name_servers(world, add_cleanup):
    """Silent name servers in the client namespace, the only ones the service's resolv.conf names
    (the service reads the file at each resolution); add_cleanup registers their closing."""
    servers = SilentNameServers(world.client_ns)
    add_cleanup(servers.close)
    with open(world.resolv, "wb") as f:
        f.write(servers.resolv_conf)
    return servers
