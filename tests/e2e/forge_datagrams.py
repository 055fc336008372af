#!/usr/bin/python3
"""A local user's forged loopback datagrams: sent from a UDP socket bound to another loopback
address (127.0.0.2 and on), with an IP_PKTINFO control message that makes 127.0.0.1 their source
address. No privilege is needed for that; only the source port cannot be chosen: it is the
sending socket's own. Run in the namespace as the user whose doing it is (setpriv).

usage: forge_datagrams.py

Commands on standard input, one a line, each answered with one line:
  bind PORT             a UDP socket on PORT at the first of 127.0.0.2 to 127.0.0.254 it can
                        bind (PORT 0: any free port): "bound ADDRESS:PORT", or "unbound PORT"
                        when none can be bound
  probe PORT            tries to bind PORT on every local address, with and without
                        SO_REUSEADDR, and keeps nothing: "took ADDRESS..." or "took none"
  send PORT TO HEX      the datagram (hex) from the socket bound on PORT to 127.0.0.1:TO, from
                        127.0.0.1:PORT: "sent"
  register PORTS MS     registrations for the update port naming every slot (0-31), from each
                        socket bound on PORTS (comma-separated) in turn, a port's round every
                        MS milliseconds, until "stop": "forging" once each port sent a round,
                        "stopped ROUNDS" at the end
  flood TO              datagrams that are no update (1 to 512 bytes) to 127.0.0.1:TO from 64
                        sockets on free ports: half bound to the namespace's other addresses
                        and 127.0.0.1 and on, sent plainly, half bound to 127.0.0.2 and on,
                        sent from 127.0.0.1; as fast as they go until "stop": "flooding" once
                        each socket sent one, "stopped DATAGRAMS" at the end
  share PORT            as bind, with SO_REUSEADDR, which lets the socket join a port that a
                        socket with SO_REUSEADDR holds on 0.0.0.0
  hold FREE             a UDP socket on every port of the namespace's ephemeral range
                        (net.ipv4.ip_local_port_range) but the ports FREE (comma-separated), each
                        at the first of 127.0.0.2 to 127.0.0.254 it can bind, so that a socket
                        bound to 0.0.0.0 and port 0 gets one of FREE: "holding N" (the ports it
                        holds)
  spray PORTS HEXES     the datagrams HEXES (hex, comma-separated) in turn to 127.0.0.1 at each of
                        PORTS (comma-separated), from 127.0.0.1 and the port of each socket held
                        or bound, as fast as they go until "stop": "spraying" once each port was
                        sent each datagram, "stopped DATAGRAMS" at the end
  refuse PORTS          round after round, for each of PORTS (comma-separated) in turn: a socket
                        bound to the port at 127.0.0.2 (none while another socket holds the port
                        there or on 0.0.0.0), registrations naming every slot from it, from
                        127.0.0.1, and its close; until "stop": "refusing" once a round is over,
                        "stopped ROUNDS taken PORT/MS,..." at the end (each port found held by
                        another socket after registrations from it, in a round or a last look
                        at the stop, and the milliseconds from its last registrations to that
                        finding; "taken none" when none)
  stop                  ends a register, flood, spray or refuse (nothing else is answered
                        meanwhile)

The probe's local addresses: 0.0.0.0, 127.0.0.1 to 127.0.0.254 and every other IPv4 address of
the namespace's interfaces, each also in its IPv4-mapped IPv6 form, and [::] (which takes IPv4
as well). An IPv6-only socket cannot send IPv4, so it is no forger's and is not tried."""

import errno
import ipaddress
import socket
import struct
import sys
import threading
import time

UPDATE_PORT = 43434
SLOTS = 32
FLOOD_SOCKETS = 64
LOOPBACK_HOSTS = range(2, 255)
IP_PKTINFO = 8  # <linux/in.h>


def say(*words):
    print(*words, flush=True)


def pktinfo(source):
    """The control message that makes source the datagram's source address (struct in_pktinfo:
    interface index, ipi_spec_dst, ipi_addr)."""
    return [(socket.IPPROTO_IP, IP_PKTINFO, struct.pack("=i4s4s", 0, socket.inet_aton(source), bytes(4)))]


def forged(sock, data, to_port):
    """data to 127.0.0.1:to_port with the source address 127.0.0.1."""
    return sock.sendmsg([data], pktinfo("127.0.0.1"), 0, ("127.0.0.1", to_port))


def bound_to(address):
    """A UDP socket on a free port of the address."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 0))
    return sock


def bind_first(port, hosts, reuse=False):
    """A UDP socket on port at the first address 127.0.0.X (X in hosts) it can bind, or None
    when every address is taken. reuse: with SO_REUSEADDR."""
    for host in hosts:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if reuse:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((f"127.0.0.{host}", port))
            return sock
        except OSError as error:
            sock.close()
            if error.errno != errno.EADDRINUSE:
                raise
    return None


def ephemeral_ports():
    """The namespace's range of ports that a bind to port 0 picks from."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = map(int, f.read().split())
    return range(low, high + 1)


def interface_addresses():
    """The IPv4 addresses of the namespace's interfaces other than 127.0.0.0/8 (/proc/net/fib_trie
    lists every local one, each before "/32 host LOCAL")."""
    found = set()
    with open("/proc/net/fib_trie") as f:
        last = None
        for line in f:
            words = line.split()
            if words and words[0] == "|--":
                last = words[1]
            elif "/32 host LOCAL" in line and last:
                found.add(last)
    return sorted(a for a in found if not ipaddress.ip_address(a).is_loopback)


def probe(port):
    """The local addresses on which port can be bound."""
    ipv4 = ["0.0.0.0"] + [f"127.0.0.{host}" for host in range(1, 255)] + interface_addresses()
    candidates = [(socket.AF_INET, a) for a in ipv4] + [(socket.AF_INET6, "::ffff:" + a) for a in ipv4]
    candidates.append((socket.AF_INET6, "::"))
    took = []
    for family, address in candidates:
        for reuse in (False, True):
            sock = socket.socket(family, socket.SOCK_DGRAM)
            try:
                if family == socket.AF_INET6:
                    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                if reuse:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind((address, port))
                took.append(f"{address}{'(reuse)' if reuse else ''}")
            except OSError as error:
                if error.errno != errno.EADDRINUSE:
                    raise
            finally:
                sock.close()
    return took


class Forger:
    def __init__(self):
        self.bound = {}  # port: socket
        self.held = []  # the sockets of hold
        self.stopping = threading.Event()

    def bind(self, port, reuse=False):
        sock = bind_first(port, LOOPBACK_HOSTS, reuse)
        if sock is None:
            return f"unbound {port}"
        address, port = sock.getsockname()
        self.bound[port] = sock
        return f"bound {address}:{port}"

    def hold(self, free):
        for port in ephemeral_ports():
            if port not in free:
                sock = bind_first(port, LOOPBACK_HOSTS)
                if sock is not None:
                    self.held.append(sock)
        return f"holding {len(self.held)}"

    def send(self, port, to_port, data):
        forged(self.bound[port], data, to_port)
        return "sent"

    def register(self, ports, period):
        """Until stopped; the rounds sent."""
        rounds = 0
        registrations = [struct.pack(">I", slot) for slot in range(SLOTS)]
        while not self.stopping.is_set():
            for port in ports:
                for registration in registrations:
                    forged(self.bound[port], registration, UPDATE_PORT)
                rounds += 1
                if rounds == len(ports):
                    say("forging")
                self.stopping.wait(period)
        return rounds

    def flood(self, to_port):
        """Until stopped; the datagrams sent."""
        addresses = interface_addresses() + [f"127.0.0.{host}" for host in range(1, 255)]
        plain = [bound_to(addresses[n]) for n in range(FLOOD_SOCKETS // 2)]
        from_elsewhere = [bound_to(f"127.0.0.{2 + n}") for n in range(FLOOD_SOCKETS // 2)]
        sent = 0
        try:
            while not self.stopping.is_set():
                for n in range(FLOOD_SOCKETS):
                    data = bytes([0x80 + n]) * (1 + (sent * 37) % 512)  # never an update's first byte, 22
                    if n % 2:
                        forged(from_elsewhere[n // 2], data, to_port)
                    else:
                        plain[n // 2].sendto(data, ("127.0.0.1", to_port))
                    sent += 1
                    if sent == FLOOD_SOCKETS:
                        say("flooding")
        finally:
            for sock in plain + from_elsewhere:
                sock.close()
        return sent

    def spray(self, ports, datagrams):
        """Until stopped; the datagrams sent."""
        senders = self.held + list(self.bound.values())
        sent = 0
        while not self.stopping.is_set():
            for sock in senders:
                for port in ports:
                    for data in datagrams:
                        forged(sock, data, port)
            if sent == 0:
                say("spraying")
            sent += len(senders) * len(ports) * len(datagrams)
        return sent

    def refuse(self, ports):
        """Until stopped; the rounds and the ports found taken ("ROUNDS taken PORT/MS,...")."""
        registrations = [struct.pack(">I", slot) for slot in range(SLOTS)]
        last_sent = {}
        taken = {}

        def bound_at_127_0_0_2(port):
            """A socket on the port at 127.0.0.2, or None when another socket holds the port there
            or on 0.0.0.0 (the first time after registrations from it: taken)."""
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind(("127.0.0.2", port))
                return sock
            except OSError as error:
                sock.close()
                if error.errno != errno.EADDRINUSE:
                    raise
                if port in last_sent and port not in taken:
                    taken[port] = time.monotonic() - last_sent[port]
                return None

        rounds = 0
        while not self.stopping.is_set():
            for port in ports:
                sock = bound_at_127_0_0_2(port)
                if sock is None:
                    continue
                with sock:
                    for registration in registrations:
                        forged(sock, registration, UPDATE_PORT)
                last_sent[port] = time.monotonic()
            rounds += 1
            if rounds == 1:
                say("refusing")
        for port in ports:  # a last look, however soon the stop came
            sock = bound_at_127_0_0_2(port)
            if sock is not None:
                sock.close()
        found = ",".join(f"{port}/{seconds * 1000:.1f}" for port, seconds in sorted(taken.items()))
        return f"{rounds} taken {found or 'none'}"

    def until_stopped(self, work, *args):
        """Runs work(*args) on a thread until a "stop" line: "stopped N"."""
        self.stopping.clear()
        result = []
        failure = []

        def run():
            try:
                result.append(work(*args))
            except BaseException as error:
                failure.append(error)
                self.stopping.set()

        thread = threading.Thread(target=run)
        thread.start()
        for line in sys.stdin:
            if line.strip() == "stop":
                break
        self.stopping.set()
        thread.join()
        if failure:
            raise failure[0]
        return f"stopped {result[0]}"


def main():
    forger = Forger()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "bind":
            say(forger.bind(int(words[1])))
        elif words[0] == "share":
            say(forger.bind(int(words[1]), reuse=True))
        elif words[0] == "hold":
            say(forger.hold({int(p) for p in words[1].split(",")}))
        elif words[0] == "spray":
            say(forger.until_stopped(forger.spray, [int(p) for p in words[1].split(",")],
                                     [bytes.fromhex(h) for h in words[2].split(",")]))
        elif words[0] == "refuse":
            say(forger.until_stopped(forger.refuse, [int(p) for p in words[1].split(",")]))
        elif words[0] == "probe":
            say("took", *(probe(int(words[1])) or ["none"]))
        elif words[0] == "send":
            say(forger.send(int(words[1]), int(words[2]), bytes.fromhex(words[3])))
        elif words[0] == "register":
            say(forger.until_stopped(forger.register, [int(p) for p in words[1].split(",")], int(words[2]) / 1000))
        elif words[0] == "flood":
            say(forger.until_stopped(forger.flood, int(words[1])))
        else:
            raise SystemExit(f"unknown command: {line.strip()}")


if __name__ == "__main__":
    main()
