#!/usr/bin/python3
"""tunnelsvc as a process: its start-up and refusals, what controllers of the owner and of
another user see, the tunnel through the service (pings both ways, routes, resolv.conf), and
the persistent connection read from persistent.cfg. The test VPN server runs in one network
namespace, the service and the command-line RPC client in another. Needs root."""

import ctypes
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_support import Program, inside  # noqa: E402
from service_support import (ANOTHER_INSTANCE, CLIENT_ADDRESS, DEAD_PORT, FIREWALL_RUNS, NO_RPC,  # noqa: E402
                             ORIGINAL_RESOLV, RPC_PORT, RUNNING, SERVER_PORT, STOPPING, TAP_NET, TUNNEL_DNS,
                             TUNNEL_DOMAIN, VPN_USER, ServiceWorld, TunnelChecks, await_certificate_question,
                             client_threads, event_states, md5_fingerprint, persistent_cfg, read_log, sanitizer_reports,
                             scaled, silent_name_servers)
from trickle_server import connect_to_trickling_server, start_trickling_server  # noqa: E402

SYSCALL_HOLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syscall_hold.py")
OPEN_HOLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "open_hold.py")
OTHER_PORT = 4502  # another server's port, where nothing listens
# A line of the service's logs: the service's stamp, then its text.
LOG_LINE = re.compile(rb"^\[\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d\] (.*)$")
FORGED = "{engine} forged by a program"
# The test VPN server takes VPN_USER, this mark and any text as VPN_USER too: a program's "own
# server" is that server under such a name, so every status and every login the server prints
# tells it from persistent.cfg's connection.
USER_MARK = "+"
OWN_USER = VPN_USER + USER_MARK + "b"
REFUSED_USER = "mallory"  # the test VPN server refuses its login


def await_event_state(client, state, since=0):
    """Until the client printed a status event with the state (from its line since; it may have
    come already)."""
    if state not in event_states(client, since):
        client.expect(rf"^event status id=\d+ state={state} ", timeout=20)


def status_fields(text):
    """The key=value fields of a status line (without the status name, which may hold blanks)."""
    return dict(word.split("=", 1) for word in text.split(" name=")[0].split())


def connection_fields(vpn_id, server, user):
    """What a status must show of the connection with that id, server (host:port) and user."""
    host, port = server.split(":")
    return {"id": str(vpn_id), "server": host, "port": port, "user": user}


def log_lines(world):
    """(file name, line) of every line of the service's logs, rotated copies included (not the
    line indexes), as bytes."""
    directory = os.path.join(world.base_dir, "logs")
    lines = []
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".idx"):
            with open(os.path.join(directory, name), "rb") as f:
                lines += [(name, line) for line in f.read().split(b"\n")[:-1]]
    return lines


def client_thread(pid):
    """The thread id of the service's VPN client thread (there is one while a connection runs)."""
    found = client_threads(pid)
    assert len(found) == 1, f"VPN client threads: {found}"
    return found[0]


def hold_client_thread(world, service):
    """A holder of the running connection's client thread at its socket's shutdown (it is
    tracing): the ending connection stays in state 4 until the holder is released."""
    holder = world.track(Program([sys.executable, SYSCALL_HOLD, str(client_thread(world.service_pid(service))),
                                  "shutdown"], "hold"))
    holder.expect(r"^tracing$")
    return holder


def release(holder):
    holder.send("release")
    holder.expect(r"^released$")


def reload_count(world):
    return read_log(world, "debug.log").count("Reading configuration.")


def sighup_reload(world, service):
    """root's SIGHUP; returns once the reload has begun (it holds the engine until it is done,
    so whatever the test asks of the engine next comes after it)."""
    reads = reload_count(world)
    service.proc.send_signal(signal.SIGHUP)
    world.wait_for(lambda: reload_count(world) > reads, "the reload")


def peer_status(world, peer):
    """The status as the hand-spoken peer's program reads it (getStatus), as key=value fields."""
    return status_fields(world.command(peer, "status", r"^status 0 (.*)$").group(1))


def persistent_flag_question(world, peer, user):
    """The peer's program connects with the persistent flag to the VPN server as that user;
    returns the connection's id once its certificate question waits."""
    connect = f'query select connect("{world.server_text}", "{user}", "{world.password}", 1)'
    vpn_id = world.command(peer, connect, r"^answer 0 0 (\d+)$").group(1)
    await_certificate_question(world, peer, vpn_id)
    return vpn_id


def refused_connect_while_client_thread_ends(test, service, watcher, expected, persistent):
    """The connection (its status fields `expected`) is up. Its VPN server goes away; the client's
    thread reports the failure and then takes its connection down, and is held there (before
    the socket's shutdown), so the connection is in state 6 while the state machine still refuses
    a new attempt. nobody's program connects to another server as another user then, and is
    refused. The connection must stay as it was, and its retry must go to its own server again:
    every status event until it is up again shows its id, server, port and user."""
    world = test.world
    tid = client_thread(world.service_pid(service))
    holder = world.track(Program([sys.executable, SYSCALL_HOLD, str(tid), "shutdown"], "hold"))
    holder.expect(r"^tracing$")
    world.server.kill()
    holder.expect(r"^held$")
    watcher.expect(rf"^event status id={expected['id']} state=6 ")

    nobody = world.rpc_peer(run_as="nobody", name="nobody")
    other = f'"{world.server_address}:{OTHER_PORT}", "mallory", "x", {int(persistent)}'
    test.assertEqual(world.command(nobody, f"query select connect({other})", r"^answer 0 (\d+) ").group(1), "1")
    status = status_fields(world.command(watcher, "status", r"^status code=0 (.*)$").group(1))
    test.assertEqual({key: status[key] for key in expected}, expected, status)
    test.assertEqual(status["state"], "6", status)

    holder.send("release")
    holder.expect(r"^released$")
    world.start_server()
    # The retry, 30 s after the failure.
    while True:
        status = status_fields(watcher.expect(r"^event status (.*)$", timeout=60).group(1))
        test.assertEqual({key: status[key] for key in expected}, expected, status)
        if status["state"] == "3":
            return status


def signal_threads_at_once(pid, signals):
    """Sends signals[i] to the i-th thread of the process (in the order of their ids, the main
    thread first) with tgkill, each from a thread of ours, all released together. Returns the
    thread ids and the failures of tgkill."""
    tids = sorted(int(tid) for tid in os.listdir(f"/proc/{pid}/task"))[:len(signals)]
    assert len(tids) == len(signals), f"threads of {pid}: {tids}"
    libc = ctypes.CDLL(None, use_errno=True)
    released = threading.Barrier(len(signals))
    failures = []

    def send(tid, sig):
        released.wait()
        if libc.tgkill(pid, tid, int(sig)) != 0:
            failures.append(f"tgkill({pid}, {tid}, {sig.name}): {os.strerror(ctypes.get_errno())}")

    senders = [threading.Thread(target=send, args=pair) for pair in zip(tids, signals)]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join()
    return tids, failures


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ServiceStartUpTest(unittest.TestCase):
    def setUp(self):
        self.world = ServiceWorld()
        self.addCleanup(self.world.close)

    def test_refusals_reload_and_stop(self):
        world = self.world
        first = world.start_service()
        # The state directory is the service's own; the firewall product's lock is only probed.
        self.assertEqual(os.stat(world.state_dir).st_mode & 0o7777, 0o700)
        self.assertFalse(os.path.exists(os.path.join(world.probe_dir, "rivanet.lock")))
        self.assertIn("started.", read_log(world, "debug.log"))

        # A second instance refuses to start, says why, exits 0; the first one still serves.
        other_base = world.directory("base2")
        second = world.start_service(wait_running=False, base_dir=other_base)
        second.expect(ANOTHER_INSTANCE)
        self.assertEqual(second.proc.wait(timeout=20), 0)
        with open(os.path.join(other_base, "logs", "error.log")) as f:
            self.assertRegex(f.read(), "main: .*" + ANOTHER_INSTANCE)
        client = world.rpc_client()
        world.command(client, "status", r"^status code=0 .*state=0 ")

        # SIGHUP: the main loop rereads the persistent connection (none here: logged as missing).
        first.proc.send_signal(signal.SIGHUP)
        world.wait_for(lambda: "Failed to load persistent config" in read_log(world, "error.log"),
                       "the reload's line in error.log")
        world.command(client, "status", r"^status code=0 ")

        # Two SIGINTs: one "is stopping" line, exit 0.
        first.proc.send_signal(signal.SIGINT)
        first.proc.send_signal(signal.SIGINT)
        self.assertEqual(first.proc.wait(timeout=20), 0)
        first.tail()
        self.assertEqual(sum(1 for line in first.lines if re.search(STOPPING, line)), 1, first.tail())
        self.assertIn("stopped.", read_log(world, "debug.log"))

    def test_stop_signals_on_two_threads_at_once_write_one_stopping_line(self):
        """Two stop signals that two threads of the service take at the same time: one "is
        stopping" line and exit 0, each time (a fresh start per round)."""
        world = self.world
        rounds = [(signal.SIGINT, signal.SIGINT)] * 20 + [(signal.SIGTERM, signal.SIGINT)] * 10
        seen = []
        for number, signals in enumerate(rounds):
            service = world.start_service()
            tids, failures = signal_threads_at_once(service.proc.pid, signals)
            self.assertEqual(failures, [])
            self.assertEqual(service.proc.wait(timeout=30), 0, service.tail())
            service.tail()
            lines = sum(1 for line in service.lines if re.search(STOPPING, line))
            seen.append(f"round {number} ({' and '.join(sig.name for sig in signals)} to threads {tids}): "
                        f"{lines} stopping lines")
        wrong = [line for line in seen if not line.endswith(": 1 stopping lines")]
        self.assertEqual(wrong, [], "\n".join(seen))

    def test_repeated_error_line_is_written_without_another_line(self):
        """Two identical error lines 8 s apart and nothing else: the held-back second one is
        written by the logs' housekeeping, within 6 s (and the polling step)."""
        # Due within 6 s; the margin is for a loaded machine that wakes the housekeeping late.
        due_s = 6 + scaled(4)
        world = self.world
        service = world.start_service()
        line = "Failed to load persistent config"
        count = lambda: read_log(world, "error.log").count(line)  # noqa: E731
        service.proc.send_signal(signal.SIGHUP)  # no persistent.cfg: one error line per reload
        world.wait_for(lambda: count() == 1, "the first reload's line")
        time.sleep(8)  # the spacing of the two lines is what is tested
        service.proc.send_signal(signal.SIGHUP)
        second = time.monotonic()
        world.wait_for(lambda: count() == 2, "the second reload's line", timeout=2 * due_s)
        elapsed = time.monotonic() - second
        print(f"\nrepeated line written {elapsed:.1f} s after the second reload", file=sys.stderr)
        self.assertLess(elapsed, due_s)
        self.assertEqual(world.stop_service(service), 0)

    def test_firewall_lock_stops_start_up(self):
        world = self.world
        lock_path = os.path.join(world.probe_dir, "rivanet.lock")
        # Held by another process (a lock of this test's own process would be invisible to it
        # only if the service shared our file description; it does not).
        holder = subprocess.Popen([sys.executable, "-c",
                                   "import fcntl,sys; f=open(sys.argv[1],'w'); fcntl.lockf(f, fcntl.LOCK_EX);"
                                   "print('held', flush=True); sys.stdin.read()", lock_path],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        service = world.start_service(wait_running=False)
        service.expect(FIREWALL_RUNS)
        self.assertEqual(service.proc.wait(timeout=20), 0)
        self.assertRegex(read_log(world, "error.log"), "main: .*" + FIREWALL_RUNS)
        self.assertNotIn("stopped.", read_log(world, "debug.log"))

        # Once the firewall product is gone, the service starts (the refused run held its own
        # lock only while it lived).
        holder.stdin.close()
        holder.wait()
        service = world.start_service()
        self.assertEqual(world.stop_service(service), 0)

    def test_rpc_port_taken(self):
        """The service cannot serve: it stops again, and the persistent connection the engine
        had already started is taken down with it."""
        world = self.world
        world.start_server()
        config = os.path.join(world.config_dir, "persistent.cfg")
        with open(config, "w") as f:
            f.write(persistent_cfg(world.server_text, world.password, world.fingerprint, 1))
        with inside(world.client_ns):
            squatter = socket.socket()
        self.addCleanup(squatter.close)
        squatter.bind(("127.0.0.1", RPC_PORT))
        squatter.listen()
        service = world.start_service(wait_running=False)
        service.expect(RUNNING)
        service.expect(NO_RPC)
        self.assertEqual(service.proc.wait(timeout=30), 0)
        self.assertIn("RpcServer: TinyDB Server error", read_log(world, "error.log"))
        self.assertIn("stopped.", read_log(world, "debug.log"))
        self.assertIn("Connect(User: alice", read_log(world, "debug.log"))
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)
        self.assertNotIn(TAP_NET, world.routes())
        self.assertNotIn("vifnet0", world.links())

    def test_a_start_given_up_on_shows_the_services_output_and_logs(self):
        """Another process listens on the RPC port: the start's wait is not fooled by that
        socket, gives up as soon as the service has ended, and shows what the service said on
        standard output and in both logs."""
        world = self.world
        with inside(world.client_ns):
            squatter = socket.socket()
        self.addCleanup(squatter.close)
        squatter.bind(("127.0.0.1", RPC_PORT))
        squatter.listen()
        started = time.monotonic()
        with self.assertRaises(AssertionError) as caught:
            world.start_service()
        report = str(caught.exception)
        # The report's copy of the logs is kept for whoever reads a failure; this one is expected.
        kept = re.search(r"^--- the logs kept in (.+)$", report, re.MULTILINE)
        self.assertIsNotNone(kept, report)
        self.addCleanup(shutil.rmtree, kept.group(1))
        self.assertTrue(os.path.isfile(os.path.join(kept.group(1), "logs", "debug.log")), report)
        self.assertLess(time.monotonic() - started, scaled(60), report)
        self.assertIn("the service ended before listening", report)
        self.assertIn("exited with status 0", report)
        self.assertRegex(report, RUNNING[:-1] + "\n" + NO_RPC[1:-1])
        self.assertIn("RpcServer: TinyDB Server error: 101 (bind() failed).", report)
        self.assertRegex(report, r"\{info\} Zanto Tarvel VPN Client Service .* stopped\.")


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ServiceTunnelTest(TunnelChecks, unittest.TestCase):
    def setUp(self):
        self.world = ServiceWorld()
        self.addCleanup(self.world.close)

    def test_owner_and_another_user_see_the_connection_come_up_and_go(self):
        world = self.world
        world.start_server()
        service = world.start_service()
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        other = world.rpc_client(run_as="nobody", fingerprint=world.fingerprint, name="nobody")
        routes_before = world.routes()
        # Both hear the whole connection: their registrations are taken before it starts.
        world.await_registration(owner)
        world.await_registration(other)

        vpn_id = world.connect(owner)
        world.wait_state(owner, 3)
        await_event_state(owner, 3)
        await_event_state(other, 3)
        owner.tail()
        self.assertTrue(any(line.startswith(f"certificate id={vpn_id} md5={world.fingerprint} accepted")
                            for line in owner.lines), owner.tail())
        self.assertIn(2, event_states(owner))
        self.assertLess(event_states(owner).index(2), event_states(owner).index(3))
        self.assertNotIn(2, event_states(other))
        self.assertLess(event_states(other).index(1), event_states(other).index(3))
        self.assertIn("owner=1", world.command(owner, "status", r"^status code=0 (.*)$").group(1))
        self.assertIn("owner=0", world.command(other, "status", r"^status code=0 (.*)$").group(1))

        world.wait_tunnel_route()
        self.assert_ping_both_ways()
        resolv = world.resolv_bytes()
        self.assertIn(f"nameserver {TUNNEL_DNS}".encode(), resolv)
        self.assertIn(TUNNEL_DOMAIN.encode(), resolv)
        self.assertIn("vifnet0", world.routes())

        other.tail()
        up = len(other.lines)
        world.command(owner, f"disconnect {vpn_id}", r"^disconnect code=0$")
        world.wait_state(owner, 0)
        await_event_state(other, 0, since=up)
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)
        self.assertEqual(world.routes(), routes_before)
        self.assertNotIn(2, event_states(other))

        self.assertEqual(world.stop_service(service), 0)
        self.assertNotIn("vifnet0", world.links())
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)

    def test_only_the_owners_user_and_root_disconnect_a_user_connection(self):
        """Any local user reads the connection's id from the status; only a program of the
        owner's user, or root's, may end the connection with it."""
        world = self.world
        world.start_server()
        world.start_service()
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        sibling = world.rpc_client(name="sibling")
        stranger = world.rpc_client(run_as="nobody", fingerprint=world.fingerprint, name="stranger")

        vpn_id = world.connect(owner)
        world.wait_state(owner, 3)
        world.wait_tunnel_route()
        seen = world.command(stranger, "status", r"^status code=0 id=(\d+) state=3 ")
        self.assertEqual(int(seen.group(1)), vpn_id)
        refused = world.command(stranger, f"disconnect {vpn_id}", r"^disconnect code=(\d+)$")
        self.assertEqual(refused.group(1), "1")
        self.assertIn("Disconnect cannot be executed - Sender is neither of the owner's user nor root.",
                      read_log(world, "debug.log"))
        out = world.ping()
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        world.command(sibling, f"disconnect {vpn_id}", r"^disconnect code=0$")
        world.wait_state(owner, 0)

        # nobody's own connection: root's program may end it.
        vpn_id = world.connect(stranger)
        world.wait_state(stranger, 3)
        world.command(owner, f"disconnect {vpn_id}", r"^disconnect code=0$")
        world.wait_state(stranger, 0)
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)

    def test_connect_disconnect_cycles_leave_error_log_empty(self):
        """Nothing went wrong, so nothing is in error.log: neither the frame the server sends
        before the adapter is up nor the missing persistent.cfg at each disconnection."""
        world = self.world
        world.start_server()
        service = world.start_service()
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        for _ in range(20):
            vpn_id = world.connect(owner)
            world.wait_state(owner, 3)
            world.command(owner, f"disconnect {vpn_id}", r"^disconnect code=0$")
            world.wait_state(owner, 0)
        self.assertEqual(world.stop_service(service), 0)
        self.assertFalse(os.path.exists(os.path.join(world.config_dir, "persistent.cfg")))
        self.assertEqual(read_log(world, "error.log"), "")

    def test_disconnect_takes_the_tunnel_address_off_the_adapter(self):
        """vifnet0 stays while the service runs, and a link that is down keeps its addresses: after
        each disconnect the adapter must hold no IPv4 address and the local table no route of its
        own, so the machine no longer answers for the tunnel's address. The next connection, with
        the same address and then with another one of another length, carries traffic both ways."""
        world = self.world
        world.start_server()
        service = world.start_service()
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        other = "10.204.7.9/16"
        for client_ip in (CLIENT_ADDRESS + "/24", CLIENT_ADDRESS + "/24", other):
            with self.subTest(client_ip=client_ip):
                if client_ip == other:
                    world.server.kill()
                    world.start_server(client_ip=other)
                address = client_ip.split("/")[0]
                vpn_id = world.connect(owner)
                world.wait_state(owner, 3)
                world.wait_tunnel_route()
                self.assertEqual(world.adapter_addresses(), [client_ip])
                out = world.ping()
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                back = world.ping(source_ns=world.server_ns, target=address)
                self.assertEqual(back.returncode, 0, back.stdout + back.stderr)

                world.command(owner, f"disconnect {vpn_id}", r"^disconnect code=0$")
                world.wait_state(owner, 0)
                self.assertEqual(world.adapter_addresses(), [])
                self.assertEqual([line for line in world.local_routes() if "vifnet0" in line], [])
                self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)
        self.assertEqual(read_log(world, "error.log"), "")
        self.assertEqual(sanitizer_reports(service), [])

    def test_refused_connect_leaves_the_running_connection_as_it_was(self):
        world = self.world
        world.start_server()
        service = world.start_service()
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        vpn_id = world.connect(owner)
        world.wait_state(owner, 3)
        expected = dict(connection_fields(vpn_id, world.server_text, VPN_USER), owner="1")
        refused_connect_while_client_thread_ends(self, service, owner, expected, persistent=False)
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_control_characters_from_a_program_start_no_log_line(self):
        """A program connects with a user name and a server, and asks for the detection of a
        host, each holding line breaks and other control bytes before text shaped like a log
        line. Every line of the service's logs is then its own: it starts with the service's
        stamp, holds no control byte and does not start with the program's text."""
        world = self.world
        world.start_server()
        service = world.start_service()
        watcher = world.rpc_client(name="watcher")
        program = world.rpc_peer(name="program")
        user = f"{VPN_USER}\n{FORGED} user\r\t\x01\x1b[2K\x7f"
        server = f"{world.server_text}\n{FORGED} server\r\n{FORGED} server again"
        host = f"{world.server_address}\n{FORGED} host"

        def call(statement):
            program.send("queryhex " + statement.encode().hex())
            return program.expect(r"^answer (\d+) (\d+) (\d+)$").groups()

        status, code, vpn_id = call(f'select connect("{server}", "{user}", "{world.password}", 0)')
        self.assertEqual((status, code), ("0", "0"))
        # The server's certificate is accepted; the server then refuses the user, which ends the
        # connection.
        await_certificate_question(world, program, vpn_id)
        self.assertEqual(call(f"select acceptCertificate({vpn_id}, 1)")[:2], ("0", "0"))
        watcher.expect(rf"^event status id={vpn_id} state=0 error=161 ", timeout=60)
        self.assertEqual(call(f'select detectRemoteCertificate("{host}", {SERVER_PORT})')[:2], ("0", "0"))
        world.wait_for(lambda: "RemoteEndpointCertificateRead called" in read_log(world, "debug.log"),
                       "the end of the detection in debug.log")
        self.assertEqual(world.stop_service(service), 0)

        lines = log_lines(world)
        self.assertEqual([(name, line) for name, line in lines
                          if not LOG_LINE.match(line) or re.search(rb"[\x00-\x1f\x7f]", line)], [])
        self.assertEqual([(name, line) for name, line in lines
                          if LOG_LINE.match(line).group(1).startswith(FORGED.encode())], [])
        # The connect's texts are logged (the detection's host is in no line today).
        logged = b"\n".join(line for _, line in lines)
        for escaped in (r"\n{engine} forged by a program user\r\t\x01\x1b[2K\x7f",
                        r"\n{engine} forged by a program server\r\n{engine} forged by a program server again"):
            self.assertIn(escaped.encode(), logged)
        self.assertNotIn(world.password.encode(), logged)
        self.assertEqual(sanitizer_reports(service), [])

    def test_owner_leaving_ends_its_connection(self):
        world = self.world
        world.start_server()
        world.start_service()
        owner = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        watcher = world.rpc_client(run_as="nobody", name="watcher")
        world.connect(owner)
        world.wait_state(watcher, 3)
        owner.send("quit")
        owner.finish()
        world.wait_state(watcher, 0)
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class PersistentConnectionTest(unittest.TestCase):
    def setUp(self):
        self.new_world()
        self.addCleanup(lambda: self.world.close())

    def new_world(self):
        """A world of its own for a case of a table (the one before is removed)."""
        if hasattr(self, "world"):
            self.world.close()
        self.world = ServiceWorld(server_extra=["--user-mark", USER_MARK])
        self.config = os.path.join(self.world.config_dir, "persistent.cfg")

    def write_config(self, fingerprint, active=1, server=None, user=VPN_USER):
        with open(self.config, "w") as f:
            f.write(persistent_cfg(server or self.world.server_text, self.world.password, fingerprint, active, user))
        os.chmod(self.config, 0o600)

    def config_text(self):
        with open(self.config) as f:
            return f.read()

    def stored_fingerprint(self):
        return re.search(r"<fingerprint>([^<]*)</fingerprint>", self.config_text()).group(1)

    def other_server_certificate(self):
        """A second server certificate under the test CA, valid for the server's address."""
        world = self.world
        path = lambda name: os.path.join(world.work, name)  # noqa: E731
        run = lambda *args: subprocess.run(["openssl"] + list(args), check=True, capture_output=True)  # noqa: E731
        run("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=vpn2.test", "-keyout", path("s2.key"),
            "-out", path("s2.csr"))
        with open(path("s2.ext"), "w") as f:
            f.write(f"subjectAltName=IP:{world.server_address}\nextendedKeyUsage=serverAuth\n")
        run("x509", "-req", "-in", path("s2.csr"), "-CA", world.pki["ca"], "-CAkey", path("ca.key"),
            "-CAcreateserial", "-days", "30", "-sha256", "-extfile", path("s2.ext"), "-out", path("s2.pem"))
        with open(path("s2chain.pem"), "w") as chain:
            for name in (path("s2.pem"), world.pki["ca"]):
                with open(name) as part:
                    chain.write(part.read())
        return path("s2chain.pem"), path("s2.key"), md5_fingerprint(path("s2.pem"))

    def test_right_fingerprint_connects_at_start_without_owner(self):
        world = self.world
        world.start_server()
        self.write_config(world.fingerprint)
        world.start_service()
        watcher = world.rpc_client(name="watcher")
        world.wait_state(watcher, 3)
        world.wait_tunnel_route()
        status = world.command(watcher, "status", r"^status code=0 (.*)$").group(1)
        self.assertIn("owner=0", status)
        self.assertIn("persistent=1", status)
        # A user connection cannot get past it.
        world.command(watcher, f"connect {world.server_text} {VPN_USER} {world.password}", r"^connect code=1 ")
        out = world.ping()
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def start_with_trusted_new_certificate(self):
        """persistent.cfg's connection up, pinned to the old certificate while the VPN server has
        a new one that the system trusts: (service, a watcher of root's, the new fingerprint)."""
        world = self.world
        chain, key, new_fingerprint = self.other_server_certificate()
        world.pki["chain"], world.pki["key"] = chain, key
        world.start_server()
        self.write_config(world.fingerprint)  # the old certificate's
        service = world.start_service()
        watcher = world.rpc_client(name="watcher")
        world.wait_state(watcher, 3)
        return service, watcher, new_fingerprint

    def test_changed_valid_certificate_is_pinned_and_inactive_reload_disconnects_for_good(self):
        world = self.world
        service, _, new_fingerprint = self.start_with_trusted_new_certificate()
        # Stopping disconnects it: the valid new certificate's fingerprint is pinned.
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(self.stored_fingerprint().upper(), new_fingerprint.upper())
        self.assertEqual(os.stat(self.config).st_mode & 0o777, 0o600)

        service = world.start_service()
        watcher = world.rpc_client(name="watcher2")
        world.wait_state(watcher, 3)
        self.write_config(new_fingerprint, active=0)
        watcher.tail()
        mark = len(watcher.lines)
        service.proc.send_signal(signal.SIGHUP)
        world.wait_state(watcher, 0)
        # The program's wait starts from its last event: the disconnection's, not an older one.
        await_event_state(watcher, 0, since=mark)
        # For good: the engine plans no reconnect, and a user connection may start again.
        world.command(watcher, "wait 3 3000", r"^wait (ok|timeout)")
        self.assertTrue(watcher.lines[-1].startswith("wait timeout"), watcher.tail())
        self.assertNotIn(TAP_NET, world.routes())
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)

    def test_programs_that_owned_a_connection_beside_the_persistent_one_leave_no_owner_behind(self):
        """While the persistent connection is active but failing, a program may connect with the
        persistent flag and so own a connection while its certificate question waits. The
        persistent connection refuses to be disconnected or handed over when that program's
        session ends; the service must still forget the program, whether it logged out or the
        service ended its session (a statement over the size limit), so that reading the status
        and another user's disconnect go on."""
        world = self.world
        world.start_server()
        # persistent.cfg's port: nothing listens, every attempt fails at once.
        self.write_config(world.fingerprint, server=f"{world.server_address}:{DEAD_PORT}")
        service = world.start_service()
        pid = world.service_pid(service)
        reader = world.rpc_client(name="reader")  # root's program, eligible
        world.wait_state(reader, 6)
        refusal = "Cannot change owner. VPN is persistent."
        connect = f'query select connect("{world.server_text}", "{VPN_USER}", "pw", 1)'

        # nobody's program owns a connection, then logs out; persistent.cfg's retry comes then.
        nobody = world.rpc_peer(run_as="nobody", name="nobody")
        vpn_id = world.command(nobody, connect, r"^answer 0 0 (\d+)$").group(1)
        await_certificate_question(world, nobody, vpn_id)
        reader.expect(rf"^event status id={vpn_id} state=1 ")
        nobody.send("quit")
        nobody.finish()
        world.wait_for(lambda: read_log(world, "debug.log").count(refusal) == 1, "the refused owner change")
        reader.expect(rf"^event status id={vpn_id} state=6 error=\d+ server=\S+ port={DEAD_PORT} ")

        # root's program owns one while another of root's programs is logged in; the service ends
        # its session, and the hand-over to that other program is refused.
        owner = world.rpc_peer(name="owner")
        vpn_id = world.command(owner, connect, r"^answer 0 0 (\d+)$").group(1)
        await_certificate_question(world, owner, vpn_id)
        world.command(owner, "oversize", r"^answer 100$")
        owner.expect(r"^closed$")
        world.wait_for(lambda: read_log(world, "debug.log").count(refusal) == 2, "the refused hand-over")
        stranger = world.rpc_peer(run_as="nobody", description="peer", name="stranger")
        self.assertEqual(world.command(stranger, f"query select disconnect({vpn_id}, 0)", r"^answer (\d+) (\d+) ")
                         .groups(), ("0", "1"))
        self.assertIn("Disconnect cannot be executed - VPN is persistent and persistent flag was not set.",
                      read_log(world, "debug.log"))
        world.command(reader, "status", r"^status code=0 .* owner=0 ")

        self.assertEqual(read_log(world, "debug.log").count("Owner VCC has left - VPN has no owner now."), 2)
        self.assertEqual(world.service_pid(service), pid)
        self.assertIsNone(service.proc.poll())
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_persistent_flag_connection_whose_program_leaves_before_its_question_goes_back_to_persistent_cfg(self):
        """persistent.cfg is active at a port where nothing listens. nobody's program connects with
        the persistent flag to the VPN server while the server is stopped (the kernel takes the
        connection, the TLS answer waits) and logs out at once. Its certificate question would
        come with no owner, and nobody may answer it; instead persistent.cfg's connection takes
        over at once: nobody's, and retried at persistent.cfg's port."""
        world = self.world
        server = world.start_server()
        self.write_config(world.fingerprint, server=f"{world.server_address}:{DEAD_PORT}")
        service = world.start_service()
        reader = world.rpc_client(name="reader")
        world.wait_state(reader, 6)

        os.kill(server.proc.pid, signal.SIGSTOP)
        self.addCleanup(lambda: server.proc.poll() is None and os.kill(server.proc.pid, signal.SIGCONT))
        nobody = world.rpc_peer(run_as="nobody", name="nobody")
        connect = f'query select connect("{world.server_text}", "{VPN_USER}", "{world.password}", 1)'
        vpn_id = world.command(nobody, connect, r"^answer 0 0 (\d+)$").group(1)
        # (Its server and port may still read as the last attempt's: the client's thread sets them.)
        reader.expect(rf"^event status id={vpn_id} state=1 ")
        nobody.send("quit")
        nobody.finish()
        world.wait_for(lambda: "Owner VCC has left - VPN has no owner now." in read_log(world, "debug.log"),
                       "the owner's leaving")
        os.kill(server.proc.pid, signal.SIGCONT)

        reader.expect(rf"^event status id={vpn_id} state=6 error=\d+ server=\S+ port={DEAD_PORT} user=\S+ owner=0 ")
        log = read_log(world, "debug.log")
        self.assertIn("Persistent config takes over from the connection of the owner that left.", log)
        self.assertNotIn("Certificate question", log)
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_refused_persistent_flag_connect_leaves_persistent_cfg_connection_as_it_was(self):
        world = self.world
        service, watcher, vpn_id = self.persistent_connection_up()
        expected = dict(connection_fields(vpn_id, world.server_text, VPN_USER), owner="0", persistent="1")
        refused_connect_while_client_thread_ends(self, service, watcher, expected, persistent=True)
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def test_persistent_flag_connection_to_another_server_leaves_persistent_cfg_pin(self):
        """persistent.cfg's connection (a port where nothing listens) is pinned to another
        certificate than the VPN server's, which the system trusts (its CA is the service's
        SSL_CERT_FILE). nobody's program connects with the persistent flag to the VPN server's
        port before the server listens. The failed attempt hands the machine back to
        persistent.cfg's connection: the retry goes to persistent.cfg's port, never to that
        server as the program's (where persistent.cfg's rules would accept the certificate), and
        the pin stays."""
        world = self.world
        pin = world.fingerprint
        chain, key, server_fingerprint = self.other_server_certificate()
        world.pki["chain"], world.pki["key"] = chain, key
        dead = f"{world.server_address}:{DEAD_PORT}"
        self.write_config(pin, server=dead)
        service = world.start_service()
        reader = world.rpc_client(name="reader")
        world.wait_state(reader, 6)

        nobody = world.rpc_peer(run_as="nobody", name="nobody")
        connect = f'query select connect("{world.server_text}", "{VPN_USER}", "{world.password}", 1)'
        vpn_id = world.command(nobody, connect, r"^answer 0 0 (\d+)$").group(1)
        reader.expect(rf"^event status id={vpn_id} state=6 error=\d+ server=\S+ port={SERVER_PORT} ")
        world.start_server()
        # The retry, 30 s after the failure.
        reader.expect(rf"^event status id={vpn_id} state=6 error=\d+ server=\S+ port={DEAD_PORT} ", timeout=60)
        self.assertNotIn("control connection from", world.server.tail())
        self.assertEqual(peer_status(world, nobody)["owner"], "0")

        nobody.send("quit")
        nobody.finish()
        world.wait_for(lambda: "All VCC of user nobody were removed." in read_log(world, "debug.log"),
                       "nobody's leaving")
        self.assertEqual(world.stop_service(service), 0)
        self.assertNotEqual(self.stored_fingerprint().upper(), server_fingerprint.upper())
        self.assertEqual(self.stored_fingerprint(), pin)
        self.assertIn(f"<server>{dead}</server>", self.config_text())
        self.assertEqual(sanitizer_reports(service), [])

    def test_persistent_connection_removed_from_persistent_cfg_is_not_written_back(self):
        """persistent.cfg's connection runs with a new certificate the system trusts (its pin is
        the old one's), so its end would pin the new one. root removes it from the file and
        reloads; when the service stops, the file must still be what root wrote."""
        world = self.world
        service, _, _ = self.start_with_trusted_new_certificate()
        without = '<?xml version="1.0" encoding="UTF-8"?>\n<config><connections></connections></config>\n'
        with open(self.config, "w") as f:
            f.write(without)
        reads = read_log(world, "debug.log").count("Reading configuration.")
        service.proc.send_signal(signal.SIGHUP)
        world.wait_for(lambda: read_log(world, "debug.log").count("Reading configuration.") > reads, "the reload")
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(self.config_text(), without)
        self.assertEqual(sanitizer_reports(service), [])

    def test_reload_decides_a_pending_certificate_question_it_takes_from_its_owner(self):
        """Without persistent.cfg, nobody's program connects with the persistent flag; while its
        certificate question waits, persistent.cfg is written with that connection and that
        certificate (as the desktop programs do through tunnelctl), and another program of
        nobody's, not owner-eligible, reloads. The connection is persistent.cfg's now, owned by
        nobody: the reload itself must decide the question by persistent.cfg's pin, not leave it
        waiting for an owner, so the program's refusal afterwards is not its to give and the
        connection comes up."""
        world = self.world
        world.start_server()
        service = world.start_service()
        reader = world.rpc_client(name="reader")
        nobody = world.rpc_peer(run_as="nobody", name="nobody")
        connect = f'query select connect("{world.server_text}", "{VPN_USER}", "{world.password}", 1)'
        vpn_id = world.command(nobody, connect, r"^answer 0 0 (\d+)$").group(1)
        await_certificate_question(world, nobody, vpn_id)

        self.write_config(world.fingerprint)
        other = world.rpc_peer(run_as="nobody", description="peer", name="other")
        world.command(other, "query select reloadConfig()", r"^answer 0 \d+")
        self.assertIn("Certificate question decided by persistent config - the connection has no owner.",
                      read_log(world, "debug.log"))
        world.command(nobody, f"query select acceptCertificate({vpn_id}, 0)", r"^answer 0 1( |$)")
        world.wait_state(reader, 3, ms=30000)
        status = status_fields(world.command(reader, "status", r"^status code=0 (.*)$").group(1))
        expected = dict(connection_fields(vpn_id, world.server_text, VPN_USER), owner="0", persistent="1")
        del expected["id"]  # the reload may start persistent.cfg's connection as a new one
        self.assertEqual({key: status[key] for key in expected}, expected, status)
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(self.stored_fingerprint(), world.fingerprint)
        self.assertEqual(sanitizer_reports(service), [])

    # ---- persistent.cfg's connection against a program's persistent request --------------------

    def persistent_connection_up(self):
        """persistent.cfg's connection, up: (service, a watcher of root's, its id)."""
        world = self.world
        world.start_server()
        self.write_config(world.fingerprint)
        service = world.start_service()
        watcher = world.rpc_client(name="watcher")
        world.wait_state(watcher, 3)
        world.server.expect(rf"^login ok user '{VPN_USER}'$")
        vpn_id = world.command(watcher, "status", r"^status code=0 id=(\d+) ").group(1)
        return service, watcher, vpn_id

    def drop(self, service, watcher, vpn_id):
        """The VPN server resets persistent.cfg's control connection and goes on listening.
        Returns once the retry is planned (30 s after the failure) and the client's thread has
        ended, so that a connect at the drop is not refused for a thread still running."""
        world = self.world
        world.server.send("kick")
        watcher.expect(rf"^event status id={vpn_id} state=6 ")
        pid = world.service_pid(service)
        world.wait_for(lambda: not client_threads(pid), "the end of the client's thread")

    def assert_persistent_cfg_connection_comes_up(self, watcher, program):
        """The next connection that comes up (the watcher's next status event of state 3) is
        persistent.cfg's: its server, port and user, persistent, and the program that asked for
        another one is logged in but not its owner."""
        world = self.world
        status = status_fields(watcher.expect(r"^event status (id=\d+ state=3 .*)$", timeout=40).group(1))
        expected = dict(connection_fields(0, world.server_text, VPN_USER), persistent="1")
        del expected["id"]
        self.assertEqual({key: status[key] for key in expected}, expected, status)
        own = peer_status(world, program)
        self.assertEqual((own["state"], own["user"], own["owner"]), ("3", VPN_USER, "0"), own)

    def test_reload_while_a_persistent_flag_question_waits_leaves_the_request_to_its_owner(self):
        """persistent.cfg's connection drops; at the drop nobody's program connects with the
        persistent flag to its own server. While its certificate question waits, a reload that
        finds persistent.cfg as it was must change nothing: the attempt is still the program's,
        its question still waits, and the engine takes no step towards persistent.cfg's
        connection. When the program then accepts without having written persistent.cfg, the
        machine goes back to persistent.cfg's connection without an owner, never stays on the
        program's server as the program's."""
        self.maxDiff = None
        for reload in ("another session of nobody's reloads", "root's SIGHUP"):
            with self.subTest(reload=reload):
                self.new_world()
                world = self.world
                service, watcher, persistent_id = self.persistent_connection_up()
                self.drop(service, watcher, persistent_id)
                nobody = world.rpc_peer(run_as="nobody", name="nobody")
                vpn_id = persistent_flag_question(world, nobody, OWN_USER)

                before = len(read_log(world, "debug.log"))
                if reload == "root's SIGHUP":
                    sighup_reload(world, service)
                else:
                    other = world.rpc_peer(run_as="nobody", description="peer", name="other")
                    world.command(other, "query select reloadConfig()", r"^answer 0 \d+( |$)")
                # The reload holds the engine: the owner's next call comes after it has ended.
                own = peer_status(world, nobody)
                asked = world.command(nobody, f"query select getServerCertificate({vpn_id})", r"^answer 0 (\d+)")
                since_reload = read_log(world, "debug.log")[before:]
                expected = dict(connection_fields(vpn_id, world.server_text, OWN_USER), state="2", owner="1",
                                persistent="1")
                seen = {"owner's status": {key: own[key] for key in expected},
                        "its certificate question (0: waits for it)": asked.group(1),
                        "steps towards persistent.cfg": re.findall(r"^.*Persistent (?:config|request).*$",
                                                                   since_reload, re.MULTILINE)}
                self.assertEqual(seen, {"owner's status": expected, "its certificate question (0: waits for it)": "0",
                                        "steps towards persistent.cfg": []}, since_reload)
                world.command(nobody, f"query select acceptCertificate({vpn_id}, 1)", r"^answer 0 \d+( |$)")
                self.assert_persistent_cfg_connection_comes_up(watcher, nobody)
                self.assertEqual(world.stop_service(service), 0)
                self.assertEqual(sanitizer_reports(service), [])

    def test_persistent_flag_attempt_that_fails_hands_the_machine_back_to_persistent_cfg(self):
        """persistent.cfg's connection drops; at the drop nobody's program connects with the
        persistent flag to its own server, and the attempt fails: the program refuses its
        certificate, or (it accepts) the server refuses the login before the accept's reload
        reads persistent.cfg (held in that open meanwhile). The retry, 30 s after the failure,
        must be persistent.cfg's, never the program's server as the program's; the program
        stays logged in."""
        for failure in ("the program refuses its certificate", "the server refuses the login"):
            with self.subTest(failure=failure):
                self.new_world()
                world = self.world
                service, watcher, persistent_id = self.persistent_connection_up()
                self.drop(service, watcher, persistent_id)
                nobody = world.rpc_peer(run_as="nobody", name="nobody")

                if failure == "the program refuses its certificate":
                    vpn_id = persistent_flag_question(world, nobody, OWN_USER)
                    world.command(nobody, f"query select acceptCertificate({vpn_id}, 0)", r"^answer 0 0( |$)")
                else:
                    vpn_id = persistent_flag_question(world, nobody, REFUSED_USER)
                    self.accept_while_the_login_fails(service, nobody, vpn_id)
                # The retry, 30 s after the failure.
                login = world.server.expect(r"^login (?:ok user|refused for user) '(.*)'$", timeout=60)
                self.assertEqual(login.group(1), VPN_USER)
                self.assert_persistent_cfg_connection_comes_up(watcher, nobody)
                self.assertEqual(world.stop_service(service), 0)
                self.assertEqual(sanitizer_reports(service), [])

    def accept_while_the_login_fails(self, service, program, vpn_id):
        """The program accepts its certificate; the accept's reload is held at its open of
        persistent.cfg until the server has refused the login and the client's thread has
        reported that failure (its error line comes after the engine heard it)."""
        world = self.world
        failures = lambda: read_log(world, "error.log").count("libVPN: ")  # noqa: E731
        before = failures()
        holder = world.track(Program([sys.executable, OPEN_HOLD, self.config], "hold"))
        holder.expect(r"^watching$")
        program.send(f"query select acceptCertificate({vpn_id}, 1)")
        self.assertEqual(int(holder.expect(r"^held (\d+)$").group(1)), world.service_pid(service))
        world.server.expect(rf"^login refused for user '{REFUSED_USER}'$")
        world.wait_for(lambda: failures() > before, "the login's failure in error.log")
        release(holder)
        program.expect(r"^answer 0 \d+( |$)")

    def test_reload_without_persistent_cfg_leaves_a_pending_persistent_request(self):
        """No persistent.cfg. nobody's program connects with the persistent flag; while its
        question waits, a program of uid 2 (not owner-eligible) reloads and finds no file. Then
        root writes persistent.cfg with that connection and its certificate, and the program
        accepts: the connection becomes persistent.cfg's (persistent, no owner) and stays up
        when the program leaves."""
        world = self.world
        world.start_server()
        service = world.start_service()
        reader = world.rpc_client(name="reader")
        nobody = world.rpc_peer(run_as="nobody", name="nobody")
        vpn_id = persistent_flag_question(world, nobody, VPN_USER)

        uid2 = world.rpc_peer(run_as=pwd.getpwuid(2).pw_name, description="peer", name="uid2")
        world.command(uid2, "query select reloadConfig()", r"^answer 0 1( |$)")
        self.write_config(world.fingerprint)
        world.command(nobody, f"query select acceptCertificate({vpn_id}, 1)", r"^answer 0 0( |$)")
        world.wait_state(reader, 3)
        expected = dict(connection_fields(vpn_id, world.server_text, VPN_USER), persistent="1")
        status = status_fields(world.command(reader, "status", r"^status code=0 (.*)$").group(1))
        self.assertEqual({key: status[key] for key in expected}, expected, status)
        self.assertEqual(peer_status(world, nobody)["owner"], "0")

        # Its only session: the registry is done with nobody once it says so.
        nobody.send("quit")
        nobody.finish()
        world.wait_for(lambda: "All VCC of user nobody were removed." in read_log(world, "debug.log"),
                       "nobody's leaving")
        status = status_fields(world.command(reader, "status", r"^status code=0 (.*)$").group(1))
        expected["state"] = "3"
        self.assertEqual({key: status[key] for key in expected}, expected, status)
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    def assert_hand_back_ends_the_attempt(self, case, attempt):
        """persistent.cfg's connection drops; at the drop nobody's program starts a
        persistent-flag attempt that never ends by itself (attempt(nobody)). Its leaving, or
        (case) root's SIGHUP of a changed persistent.cfg, ends that attempt at once:
        persistent.cfg's login reaches its server within 2 s (stretched on a slower build; a
        missed end lasts until the name's 20 s limit or the client's wait time). A world of its
        own, so that a case fails at its own check."""
        self.new_world()
        world = self.world
        service, watcher, vpn_id = self.persistent_connection_up()
        self.drop(service, watcher, vpn_id)
        nobody = world.rpc_peer(run_as="nobody", name="nobody")
        attempt(nobody)

        user = VPN_USER
        if case == "the program leaves":
            started = time.monotonic()
            nobody.send("quit")
        else:
            user = VPN_USER + USER_MARK + "file"
            self.write_config(world.fingerprint, user=user)
            started = time.monotonic()
            service.proc.send_signal(signal.SIGHUP)
        login = world.server.next_match(r"^login (?:ok user|refused for user) '(.*)'$", scaled(10))
        took = time.monotonic() - started
        self.assertIsNotNone(login, f"no login at persistent.cfg's server {took:.1f} s after {case}")
        print(f"\n{case}: persistent.cfg's login {took:.2f} s later", file=sys.stderr)
        self.assertEqual(login.group(1), user)
        self.assertLess(took, scaled(2))
        watcher.expect(r"^event status id=\d+ state=3 ", timeout=30)
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])

    HAND_BACK_CASES = ("the program leaves", "root's SIGHUP of a changed file")

    def test_hand_back_and_reload_end_a_persistent_flag_attempt_whose_names_never_resolve(self):
        """The attempt of assert_hand_back_ends_the_attempt goes to a list of names that the
        name servers never answer: no name after the first is asked for."""
        for case in self.HAND_BACK_CASES:
            with self.subTest(case=case):
                names = None

                def attempt(nobody):
                    nonlocal names
                    names = silent_name_servers(self.world, self.addCleanup)
                    hosts = ",".join(f"h{i}.stall.zt.test.:{SERVER_PORT}" for i in range(1, 7))
                    self.world.command(nobody, f'query select connect("{hosts}", "{REFUSED_USER}", "x", 1)',
                                       r"^answer 0 0 (\d+)$")
                    names.wait_asked({"h1.stall.zt.test"})

                self.assert_hand_back_ends_the_attempt(case, attempt)
                self.assertEqual(names.names, {"h1.stall.zt.test"})

    def test_hand_back_and_reload_end_a_persistent_flag_attempt_at_a_trickling_server(self):
        """The attempt of assert_hand_back_ends_the_attempt goes to nobody's own server, which
        announces a TLS record and sends its bytes one every 0.4 s."""
        for case in self.HAND_BACK_CASES:
            with self.subTest(case=case):
                def attempt(nobody):
                    server = start_trickling_server(self.world, "tls-record")
                    connect_to_trickling_server(self.world, nobody, server, "tls-record", persistent=True)

                self.assert_hand_back_ends_the_attempt(case, attempt)

    def test_reload_during_a_disconnection_plans_the_file_connection(self):
        """A reload while a connection ends (held in its end) must plan persistent.cfg's
        connection as the file has it now, also when the ending connection equals the file:
        root writes the program's server into persistent.cfg and reloads, and writes the old
        one back and reloads while that disconnection runs; or the hand-back to persistent.cfg
        when a persistent-flag program leaves is under way, and root writes that program's
        server into persistent.cfg and reloads. The connection that comes up is the file's."""
        for case in ("root's second reload", "a reload during the hand-back"):
            with self.subTest(case=case):
                self.new_world()
                world = self.world
                service, watcher, persistent_id = self.persistent_connection_up()
                if case == "root's second reload":
                    holder = hold_client_thread(world, service)
                    self.write_config(world.fingerprint, user=OWN_USER)
                    service.proc.send_signal(signal.SIGHUP)
                    holder.expect(r"^held$")
                    self.write_config(world.fingerprint)
                    wanted = VPN_USER
                else:
                    self.drop(service, watcher, persistent_id)
                    nobody = world.rpc_peer(run_as="nobody", name="nobody")
                    persistent_flag_question(world, nobody, OWN_USER)
                    holder = hold_client_thread(world, service)
                    nobody.send("quit")
                    nobody.finish()
                    holder.expect(r"^held$")
                    self.assertIn("Persistent config takes over from the connection of the owner that left.",
                                  read_log(world, "debug.log"))
                    self.write_config(world.fingerprint, user=OWN_USER)
                    wanted = OWN_USER
                watcher.expect(r"^event status id=\d+ state=4 ")
                sighup_reload(world, service)
                release(holder)

                status = status_fields(watcher.expect(r"^event status (id=\d+ state=3 .*)$", timeout=40).group(1))
                self.assertEqual((status["user"], status["persistent"]), (wanted, "1"), status)
                self.assertEqual(world.stop_service(service), 0)
                self.assertEqual(sanitizer_reports(service), [])

    def test_reload_refused_while_a_program_connection_ends_leaves_persistent_cfg_connection_nobodys(self):
        """No persistent.cfg. nobody's program has a plain connection to its own server (another
        user at the VPN server); the server drops it, and its client's thread is held in its end,
        where every connect is refused (180). root writes an active persistent.cfg and reloads:
        the reload's connect is refused and it answers 1, yet the connection is nobody's at once
        and its status keeps the drop's code. The retry, 30 s after the drop, must be
        persistent.cfg's connection (its user, persistent) with no owner, also for that program."""
        world = self.world
        world.start_server()
        service = world.start_service()
        watcher = world.rpc_client(name="watcher")
        nobody = world.rpc_peer(run_as="nobody", name="nobody")
        connect = f'query select connect("{world.server_text}", "{OWN_USER}", "{world.password}", 0)'
        vpn_id = world.command(nobody, connect, r"^answer 0 0 (\d+)$").group(1)
        await_certificate_question(world, nobody, vpn_id)
        world.command(nobody, f"query select acceptCertificate({vpn_id}, 1)", r"^answer 0 0( |$)")
        world.wait_state(watcher, 3)
        world.server.expect(rf"^login ok user '{re.escape(OWN_USER)}'$")

        holder = hold_client_thread(world, service)
        world.server.send("kick")
        holder.expect(r"^held$")
        dropped = watcher.expect(rf"^event status id={vpn_id} state=6 error=(\d+) ").group(1)
        self.write_config(world.fingerprint)
        root = world.rpc_peer(name="root")
        world.command(root, "query select reloadConfig()", r"^answer 0 1( |$)")
        self.assertIn("Connect call failed (180).", read_log(world, "debug.log"))
        for reader in (nobody, root):
            status = peer_status(world, reader)
            self.assertEqual((status["state"], status["error"], status["owner"], status["persistent"]),
                             ("6", dropped, "0", "1"), status)
        release(holder)

        # The retry, 30 s after the drop.
        status = status_fields(watcher.expect(r"^event status (id=\d+ state=3 .*)$", timeout=60).group(1))
        expected = dict(connection_fields(vpn_id, world.server_text, VPN_USER), persistent="1")
        self.assertEqual({key: status[key] for key in expected}, expected, status)
        world.server.expect(rf"^login ok user '{VPN_USER}'$")
        own = peer_status(world, nobody)
        self.assertEqual((own["state"], own["user"], own["owner"], own["persistent"]), ("3", VPN_USER, "0", "1"), own)
        self.assertEqual(world.stop_service(service), 0)
        self.assertEqual(sanitizer_reports(service), [])


if __name__ == "__main__":
    unittest.main()
