#!/usr/bin/python3
"""tunnelsvc started with the RPC's sockets passed as systemd's socket unit passes them: the test
binds the stream socket on 127.0.0.1:43434 and the datagram socket on 0.0.0.0:43434 (SO_REUSEADDR
set, as systemd sets it) and keeps them over the service's restarts; a launcher puts them at descriptors 3 and on, sets
LISTEN_FDS and LISTEN_PID to its own pid and executes the service (the pid stays the same).
Logins and update datagrams through the passed sockets while another user tries to take the port
on 127.0.0.1 and 127.0.0.2, another user's socket that joined the datagram port on any address
before the service took it, passed sockets that are not the service's (a datagram socket on
127.0.0.1 among them), variables of another process, and the standby of a refused or early
failed start. The service runs in a network namespace of the test. Needs root."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_support import Namespaces, Program, inside  # noqa: E402
from service_support import (FIREWALL_RUNS, NO_RPC, OUTER_CLIENT, RPC_PORT, RUNNING, START_CPU_SECONDS,  # noqa: E402
                             START_HANG_SECONDS, STOPPING, ServiceWorld, read_log, sanitizer_reports)

NOBODY = 65534
STANDBY = r"^Standing by until stopped; restart the service once the cause is gone\.$"
PASSED_REFUSED = "main: Cannot use the sockets systemd passed: "
# Puts the descriptors named in argument 1 (comma-separated) at 3 and on, sets LISTEN_FDS and
# LISTEN_PID (argument 2, or its own pid when empty) and executes the rest of its arguments.
LAUNCHER = ("import fcntl, os, sys\n"
            "fds = [int(fd) for fd in sys.argv[1].split(',') if fd]\n"
            "high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 100) for fd in fds]\n"
            "for index, fd in enumerate(high):\n"
            "    os.dup2(fd, 3 + index)\n"
            "for fd in fds:\n"
            "    if fd >= 3 + len(fds):\n"
            "        os.close(fd)\n"
            "os.environ['LISTEN_FDS'] = str(len(fds))\n"
            "os.environ['LISTEN_PID'] = sys.argv[2] or str(os.getpid())\n"
            "os.execvp(sys.argv[3], sys.argv[3:])\n")
# Another local user: binds port 43434, TCP on 127.0.0.1 (and listens) and UDP on 127.0.0.1 and
# 127.0.0.2 (from where it could send as 127.0.0.1:43434), all with SO_REUSEADDR, every
# millisecond, keeps what it gets and says "took stream ADDRESS" or "took datagram ADDRESS". A line
# "after N" on its standard input is answered "tried T" once N more rounds have been tried.
SQUATTER = ("import socket, sys, threading, time\n"
            "rounds = 0\n"
            "changed = threading.Condition()\n"
            "held = []\n"
            "def take(kind, name, address):\n"
            "    sock = socket.socket(socket.AF_INET, kind)\n"
            "    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "    try:\n"
            "        sock.bind((address, %d))\n"
            "        if kind == socket.SOCK_STREAM:\n"
            "            sock.listen()\n"
            "    except OSError:\n"
            "        sock.close()\n"
            "        return\n"
            "    held.append(sock)\n"
            "    print('took', name, address, flush=True)\n"
            "def loop():\n"
            "    global rounds\n"
            "    while True:\n"
            "        take(socket.SOCK_STREAM, 'stream', '127.0.0.1')\n"
            "        take(socket.SOCK_DGRAM, 'datagram', '127.0.0.1')\n"
            "        take(socket.SOCK_DGRAM, 'datagram', '127.0.0.2')\n"
            "        with changed:\n"
            "            rounds += 1\n"
            "            changed.notify_all()\n"
            "        time.sleep(0.001)\n"
            "threading.Thread(target=loop, daemon=True).start()\n"
            "for line in sys.stdin:\n"
            "    with changed:\n"
            "        target = rounds + int(line.split()[1])\n"
            "        changed.wait_for(lambda: rounds >= target)\n"
            "        print('tried', rounds, flush=True)\n" % RPC_PORT)

# Another local user's UDP socket on the datagram port: SO_REUSEADDR set, bound to the address
# in argument 1 ("%lo" after it: bound to the device lo too). Says "joined <inode>", then
# answers every datagram it gets with a status of its own and says "got <length>".
JOINER = ("import os, socket, sys\n"
          "address, _, device = sys.argv[1].partition('%%')\n"
          "sock = socket.socket(socket.AF_INET6 if ':' in address else socket.AF_INET, socket.SOCK_DGRAM)\n"
          "sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
          "if device:\n"
          "    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())\n"
          "sock.bind((address, %d))\n"
          "print('joined', os.fstat(sock.fileno()).st_ino, flush=True)\n"
          "while True:\n"
          "    data, source = sock.recvfrom(65536)\n"
          "    print('got', len(data), flush=True)\n"
          "    sock.sendto(bytes(16), source)\n" % RPC_PORT)
SHARED_PORT = (r"^tunnelsvc: Cannot use the sockets systemd passed: other sockets share the datagram socket's "
               rf"port {RPC_PORT} and could take what is sent to it or send as it: (?P<sockets>.*); root finds their "
               rf"processes with ss -uapn 'sport = :{RPC_PORT}', ends them and restarts the service\.$")


def bound_socket(namespace, kind, port=RPC_PORT, address=None):
    """A socket of the kind on the port in the namespace, bound (and listening) as systemd binds
    the socket unit's: the stream on 127.0.0.1, the datagram socket on 0.0.0.0 (unless address
    says otherwise)."""
    if address is None:
        address = "127.0.0.1" if kind == socket.SOCK_STREAM else "0.0.0.0"
    with inside(namespace):
        sock = socket.socket(socket.AF_INET, kind)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    if kind == socket.SOCK_STREAM:
        sock.listen()
    return sock


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class PassedSocketsTest(unittest.TestCase):
    def setUp(self):
        self.world = ServiceWorld()
        self.addCleanup(self.world.close)

    def socket(self, kind, port=RPC_PORT):
        sock = bound_socket(self.world.client_ns, kind, port)
        self.addCleanup(sock.close)
        return sock

    def launch(self, sockets, listen_pid="", base_dir=None, **env):
        """The service with the sockets passed, started as described above."""
        world = self.world
        fds = [sock.fileno() for sock in sockets]
        argv = (["/usr/bin/python3", "-c", LAUNCHER, ",".join(map(str, fds)), str(listen_pid)]
                + world.service_argv(base_dir))
        return world.track(Program(argv, "tunnelsvc", env=world.service_env(**env), pass_fds=fds))

    def await_line(self, service, pattern):
        """The match of the service's line, given up on as await_serving gives up on a start."""
        started = time.monotonic()
        while (found := service.next_match(pattern, 0.1)) is None:
            waited = time.monotonic() - started
            if service.output_ended:
                service.proc.wait()
                self.world.give_up(service, f"the service ended before a line matching {pattern!r}")
            if service.cpu_seconds() > START_CPU_SECONDS or waited > START_HANG_SECONDS:
                self.world.give_up(service, f"no line matching {pattern!r} after {waited:.1f} s")
        return found

    def await_peer(self, service, name):
        """A root RPC peer logged in and registered for updates through the service, which must
        not end meanwhile."""
        started = time.monotonic()
        peer = self.world.start_rpc_peer(name=name)
        while peer.next_match(r"^(ready|refused)$", 0.1) is None:
            if service.proc.poll() is not None:
                self.world.give_up(service, f"the service ended before {name} logged in:\n{peer.tail()}")
            if peer.output_ended:
                self.world.give_up(service, f"{name} ended before it logged in:\n{peer.tail()}")
        self.assertEqual(peer.lines[-1], "ready", peer.tail())
        self.world.await_peer_registered(peer, started, service)
        return peer

    def assert_serves(self, service, round_name):
        """A login of the RPC client, and a notification from one peer to another through the
        update socket (the peers hear only datagrams from 127.0.0.1:43434)."""
        world = self.world
        self.await_line(service, RUNNING)
        sender = self.await_peer(service, "sender")
        listener = self.await_peer(service, "listener")
        client = world.rpc_client()
        world.command(client, "status", r"^status code=0 ")
        sender.send(f"notify {round_name} 0")
        sender.expect(r"^answer 0 0")
        listener.expect(rf"^event 253 {round_name}$")
        for program in (sender, listener, client):
            program.kill()

    def stop(self, service):
        self.assertEqual(self.world.stop_service(service), 0, service.tail())
        self.assertEqual(sanitizer_reports(service), [])

    def test_serves_on_the_passed_sockets_over_restarts_while_another_user_tries_to_take_the_port(self):
        world = self.world
        stream, datagram = self.socket(socket.SOCK_STREAM), self.socket(socket.SOCK_DGRAM)
        squatter = None
        times = []
        for start in range(4):
            started = time.monotonic()
            service = self.launch([datagram, stream])  # the order is the service's to sort out
            self.assert_serves(service, f"start{start}")
            times.append(time.monotonic() - started)
            # The service cleared SO_REUSEADDR on the shared datagram socket: nobody joins the port.
            self.assertEqual(datagram.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR), 0)
            if squatter is None:
                squatter = world.track(Program(Namespaces.cmd(world.client_ns, [
                    "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                    "/usr/bin/python3", "-c", SQUATTER]), "squatter"))
            self.stop(service)
            # The other user tries while the service is down, before it starts again.
            world.command(squatter, "after 20", r"^tried \d+$")
        world.command(squatter, "after 1", r"^tried \d+$")
        self.assertFalse([line for line in squatter.lines if line.startswith("took")], squatter.tail())
        print(f"\nstarts served after {', '.join(f'{t:.1f}' for t in times)} s", file=sys.stderr)

    def joiner(self, address):
        """uid 65534's socket on the datagram port (JOINER); its inode."""
        world = self.world
        joiner = world.track(Program(Namespaces.cmd(world.client_ns, [
            "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
            "/usr/bin/python3", "-c", JOINER, address]), "joiner"))
        return joiner, int(joiner.expect(r"^joined (\d+)$").group(1))

    def test_another_users_socket_that_joined_the_datagram_port_before_the_start_refuses_it(self):
        """Whenever it joined before the service took the socket, and on whichever address (one
        that takes datagrams sent to 127.0.0.1, or another, from where it could send them as
        127.0.0.1:43434): named by uid and inode, the service stands by, and no program logs in
        to be fed by it. Once it is gone, a new start serves."""
        world = self.world
        cases = (
            # name, the joiner's address, whether it binds before the socket unit, refused
            ("before the bind, plain", "127.0.0.1", True, True),
            ("after the bind, on lo", "127.0.0.1%lo", False, True),
            ("on 0.0.0.0", "0.0.0.0", False, True),
            ("on [::]", "::", False, True),
            ("on 127.0.0.2", "127.0.0.2", False, True),
            ("on the namespace's link", OUTER_CLIENT, False, True),
        )
        for name, address, before, refused in cases:
            with self.subTest(case=name):
                if before:
                    joiner, inode = self.joiner(address)
                sockets = [bound_socket(world.client_ns, socket.SOCK_STREAM),
                           bound_socket(world.client_ns, socket.SOCK_DGRAM)]
                service = None
                try:
                    if not before:
                        joiner, inode = self.joiner(address)
                    service = self.launch(sockets)
                    if not refused:
                        self.assert_serves(service, "beside")
                        self.stop(service)
                        self.assertFalse([line for line in joiner.lines if line.startswith("got")], joiner.tail())
                        continue
                    found = self.await_line(service, f"{SHARED_PORT}|(?P<serving>{RUNNING})")
                    if found.group("serving"):
                        world.give_up(service, "the service serves beside the joiner")
                    named = found.group("sockets")
                    self.assertEqual(named, f"uid {NOBODY} inode {inode}")
                    self.await_line(service, NO_RPC)
                    self.await_line(service, STANDBY)
                    # A program's login is refused: it never registers, and the joiner has
                    # nothing to answer.
                    peer = world.start_rpc_peer(name="refused")
                    peer.expect(r"^(ready|refused)$")
                    self.assertEqual(peer.lines[-1], "refused", peer.tail())
                    self.assertFalse([line for line in joiner.lines if line.startswith("got")], joiner.tail())
                    self.assertIsNone(service.proc.poll(), service.tail())
                    self.stop(service)

                    # Root ends the joiner's process and starts the service again.
                    joiner.kill()
                    service = self.launch(sockets)
                    self.assert_serves(service, "after")
                    self.stop(service)
                finally:
                    # Nothing of this case may hold the port for the next.
                    if service is not None:
                        service.kill()
                    for sock in sockets:
                        sock.close()
                    joiner.kill()

    def test_a_start_that_fails_early_stands_by_under_the_socket_unit_and_exits_when_started_by_hand(self):
        world = self.world
        blocker = os.path.join(world.work, "a-file")
        with open(blocker, "w"):
            pass
        cases = (
            # name, base directory, environment, the reason on standard output
            ("a log size limit that is not a number", None, {"ZT_LOG_SIZE_LIMIT": "10MB"},
             r"^tunnelsvc: .*ZT_LOG_SIZE_LIMIT"),
            ("a base directory that cannot be made", os.path.join(blocker, "base"), {},
             rf"^tunnelsvc: .*{blocker}/base"),
        )
        for name, base_dir, env, reason in cases:
            with self.subTest(case=name):
                stream, datagram = (bound_socket(world.client_ns, socket.SOCK_STREAM),
                                    bound_socket(world.client_ns, socket.SOCK_DGRAM))
                service = self.launch([stream, datagram], base_dir=base_dir, **env)
                try:
                    self.await_line(service, reason)
                    self.await_line(service, STANDBY)
                    self.assertEqual(datagram.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR), 0)
                    self.assert_connections_closed(service)
                    self.stop(service)
                finally:
                    service.kill()
                    stream.close()
                    datagram.close()

                by_hand = world.track(Program(world.service_argv(base_dir), "tunnelsvc", env=world.service_env(**env)))
                self.assertIsNotNone(by_hand.next_match(reason, 30), by_hand.tail())
                self.assertEqual(by_hand.proc.wait(timeout=30), 0, by_hand.tail())
                self.assertIsNone(by_hand.next_match(STANDBY, 30), by_hand.tail())

    def assert_connections_closed(self, service):
        """Three connections one after another: each is closed at once; the service stays."""
        for number in range(1, 4):
            with inside(self.world.client_ns):
                connection = socket.create_connection(("127.0.0.1", RPC_PORT), timeout=30)
            with connection:
                try:
                    self.assertEqual(connection.recv(1), b"")
                except ConnectionResetError:
                    pass
                except TimeoutError:
                    self.world.give_up(service, f"connection {number} of 3 was not closed within 30 s")
        self.assertIsNone(service.proc.poll(), service.tail())

    def test_passed_sockets_that_are_not_the_services_refuse_the_start_and_stand_by(self):
        world = self.world
        other_port = RPC_PORT + 1
        wanted = f"not a stream socket listening on 127.0.0.1:{RPC_PORT} or a datagram socket on 0.0.0.0:{RPC_PORT}"
        cases = (
            ("a datagram socket where the stream belongs", (socket.SOCK_DGRAM, other_port), (socket.SOCK_DGRAM,),
             f"passed descriptor 3 is a datagram socket on 0.0.0.0:{other_port}, {wanted}"),
            ("the stream on another port", (socket.SOCK_STREAM, other_port), (socket.SOCK_DGRAM,),
             f"passed descriptor 3 is a stream socket on 127.0.0.1:{other_port}, {wanted}"),
            ("the datagram socket missing", (socket.SOCK_STREAM,), None,
             f"no datagram socket on 0.0.0.0:{RPC_PORT} was passed (1 descriptor)"),
            # Bound to one address, its port is free on the others: anyone could send as it.
            ("the datagram socket on 127.0.0.1", (socket.SOCK_STREAM,), (socket.SOCK_DGRAM, RPC_PORT, "127.0.0.1"),
             f"passed descriptor 4 is a datagram socket on 127.0.0.1:{RPC_PORT}, {wanted}"),
        )
        for name, first, second, reason in cases:
            with self.subTest(case=name):
                sockets = [bound_socket(world.client_ns, *first)]
                if second:
                    sockets.append(bound_socket(world.client_ns, *second))
                try:
                    service = self.launch(sockets)
                    self.await_line(service, NO_RPC)
                    self.await_line(service, STANDBY)
                    self.assertIn(PASSED_REFUSED + reason, read_log(world, "error.log"))
                    self.assertIsNone(service.proc.poll())
                    self.stop(service)
                finally:
                    for sock in sockets:
                        sock.close()

    def test_variables_of_another_process_are_not_the_services(self):
        """The service binds the port itself, as when started by hand, and serves."""
        world = self.world
        unrelated = self.socket(socket.SOCK_DGRAM, RPC_PORT + 2)
        service = self.launch([unrelated], listen_pid=os.getpid())
        if self.await_line(service, f"{RUNNING}|(?P<failed>{NO_RPC})").group("failed"):
            world.give_up(service, "the service did not start on its own sockets")

        def listening():
            if service.proc.poll() is not None:
                world.give_up(service, "the service ended before it listened")
            return world.rpc_listener_pid() == service.proc.pid
        world.wait_for(listening, "the service's own listening socket", timeout=START_HANG_SECONDS)
        client = world.rpc_client()
        world.command(client, "status", r"^status code=0 ")
        self.assertNotIn(PASSED_REFUSED, read_log(world, "error.log"))
        self.stop(service)

    def test_a_refused_start_stands_by_closing_connections_until_stopped(self):
        world = self.world
        stream, datagram = self.socket(socket.SOCK_STREAM), self.socket(socket.SOCK_DGRAM)
        # The firewall product: root holds a write lock on root's file in the probe directory.
        holder = world.track(Program(["/usr/bin/python3", "-c",
                                      "import fcntl, sys; f = open(sys.argv[1], 'w'); fcntl.lockf(f, fcntl.LOCK_EX);"
                                      "print('held', flush=True); sys.stdin.read()",
                                      os.path.join(world.probe_dir, "rivanet.lock")], "holder"))
        holder.expect("^held$")
        service = self.launch([stream, datagram])
        self.await_line(service, FIREWALL_RUNS)
        self.await_line(service, STANDBY)
        # Taken, the datagram socket lets no other socket join its port, also while standing by.
        self.assertEqual(datagram.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR), 0)

        # Each connection is closed at once and a datagram read away; the service stays.
        self.assert_connections_closed(service)
        with inside(world.client_ns):
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with sender:
            sender.sendto(b"\0\0\0\1", ("127.0.0.1", RPC_PORT))
            world.wait_for(lambda: not datagram_waiting(datagram), "the datagram read away")
        self.assertIsNone(service.proc.poll(), service.tail())
        self.stop(service)
        self.assertRegex(service.tail(), "(?m)" + STOPPING)

        # Restarted once the firewall product is gone, it serves on the same sockets.
        holder.finish()
        service = self.launch([stream, datagram])
        self.assert_serves(service, "after")
        self.stop(service)


def datagram_waiting(sock):
    """A datagram waits on the socket (looked at without taking it)."""
    try:
        sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        return True
    except BlockingIOError:
        return False


if __name__ == "__main__":
    unittest.main()
