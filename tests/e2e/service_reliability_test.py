#!/usr/bin/python3
"""tunnelsvc when things go wrong: killed with the tunnel up (the next start undoes its routes
and resolv.conf), the VPN server killed and restarted, the physical link down for a while,
many connect/disconnect cycles (no descriptors or threads left behind, no leaks at the stop),
RPC peers that misbehave, and an unprivileged user logging in as itself. Needs root.
ZT_SERVICE_CYCLES sets the number of cycles (100)."""

import os
import re
import signal
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_support import IP  # noqa: E402
from service_support import (ORIGINAL_RESOLV, TAP_NET, ServiceWorld, python_ssl_handshake_stall,  # noqa: E402
                             tls_garbage)

CYCLES = int(os.environ.get("ZT_SERVICE_CYCLES", "100"))


def without_adapter(routes):
    return "\n".join(line for line in routes.splitlines() if "vifnet0" not in line)


def sanitizer_reports(program):
    text = program.tail(10 ** 6)
    return [line for line in text.splitlines() if "Sanitizer" in line or "runtime error" in line]


def new_states(client, since):
    client.tail()
    return [int(m.group(1)) for m in (re.search(r"^event status id=\d+ state=(\d+)", line)
                                      for line in client.lines[since:]) if m]


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ServiceReliabilityTest(unittest.TestCase):
    def world_with(self, **kwargs):
        world = ServiceWorld(**kwargs)
        self.addCleanup(world.close)
        return world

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

        # The physical link goes away for 5 s: the tunnel carries on without reconnecting.
        mark = len(owner.lines)
        world.namespaces.run(world.server_ns, [IP, "link", "set", world.veth_server, "down"])
        time.sleep(5)  # the outage itself is what is tested
        world.namespaces.run(world.server_ns, [IP, "link", "set", world.veth_server, "up"])
        self.ping_ok(world, count=3, deadline=20)
        self.assertEqual(new_states(owner, mark), [])

        # The server is killed and comes back: the service reconnects by itself (the owner
        # answers the certificate question again) and pings within 45 s.
        world.server.kill()
        killed = time.monotonic()
        world.wait_state(owner, 6, ms=30000)
        world.start_server()
        world.wait_state(owner, 3, ms=45000)
        world.wait_tunnel_route()
        self.ping_ok(world, count=1, deadline=10)
        elapsed = time.monotonic() - killed
        print(f"\nserver restart: pings again after {elapsed:.1f} s", file=sys.stderr)
        self.assertLess(elapsed, 45)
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

    def test_misbehaving_rpc_peers_and_identity(self):
        world = self.world_with()
        service = world.start_service()
        pid = world.service_pid(service)

        # 40 connections that never start their handshake hold the client slots; the service
        # drops them after its handshake time-out and a normal client gets in.
        stalled = [python_ssl_handshake_stall(world.client_ns) for _ in range(40)]
        self.addCleanup(lambda: [s.close() for s in stalled])
        started = time.monotonic()
        client = world.rpc_client(name="during", connect_timeout_ms=15000)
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


if __name__ == "__main__":
    unittest.main()
