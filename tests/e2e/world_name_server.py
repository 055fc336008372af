"""The name server of a test's world: a UDP socket on port 53 of 127.0.0.1 in a network namespace
that answers at once that a name does not exist (NXDOMAIN), except for the names below its stall
domain, which it reads, notes and never answers, as a broken or filtered name server does. A
resolver that asks for such a name waits as long as it is willing to. It notes every such query in
the order it came, with its time, so a test can tell which names were asked after a moment."""

import itertools
import os
import select
import socket
import struct
import threading
import time

from netns_support import inside
from service_support import query_name

STALL_DOMAIN = "stall.example"
NXDOMAIN = 3


def question_end(datagram):
    """Where the question section of a query with one question ends, or None."""
    at = 12
    while at < len(datagram) and datagram[at]:
        at += 1 + datagram[at]
    at += 1 + 4  # the root label, type and class
    return at if at <= len(datagram) else None


def nxdomain_answer(query, end):
    """The query's header and question, answered: no such name."""
    ident, flags = struct.unpack(">HH", query[:4])
    flags = 0x8000 | (flags & 0x7900) | 0x0080 | NXDOMAIN  # response, opcode and RD kept, RA
    return struct.pack(">HHHHHH", ident, flags, 1, 0, 0, 0) + query[12:end]


def address_query(name, ident=1):
    """A query for the name's IPv4 address, recursion desired."""
    labels = b"".join(bytes([len(label)]) + label.encode() for label in name.rstrip(".").split("."))
    return struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack(">HH", 1, 1)


class WorldNameServer:
    ADDRESS = "127.0.0.1"

    def __init__(self, namespace_name):
        self.namespace_name = namespace_name
        self.queries = []  # (monotonic time, name) of every query for a stall name, in order
        self._barriers = itertools.count(1)
        self._changed = threading.Condition()
        self._stop_read, self._stop_write = os.pipe()
        self.sock = None
        try:
            with inside(namespace_name):  # a socket belongs to the namespace it is made in
                self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.sock.bind((self.ADDRESS, 53))
        except BaseException:
            self.close()
            raise
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def resolv_conf(self, search):
        return f"# the test world's name server\nnameserver {self.ADDRESS}\nsearch {search}\n".encode()

    def _serve(self):
        while True:
            ready, _, _ = select.select([self.sock, self._stop_read], [], [])
            if self._stop_read in ready:
                return
            query, peer = self.sock.recvfrom(4096)
            end = question_end(query)
            if end is None or query[2] & 0x80 or struct.unpack(">H", query[4:6])[0] != 1:
                continue  # no query with one question: nothing to answer
            name = query_name(query)
            if name == STALL_DOMAIN or name.endswith("." + STALL_DOMAIN):
                with self._changed:
                    self.queries.append((time.monotonic(), name))
                    self._changed.notify_all()
            else:
                self.sock.sendto(nxdomain_answer(query, end), peer)

    def wait_asked(self, name, timeout):
        """Whether the name was asked for within the time."""
        name = name.rstrip(".").lower()
        with self._changed:
            return self._changed.wait_for(lambda: any(asked == name for _, asked in self.queries), timeout)

    def first_asked(self, names):
        """{name: when it was first asked} of those of the names that were asked for."""
        wanted, first = {name.rstrip(".").lower(): name for name in names}, {}
        with self._changed:
            for when, asked in self.queries:
                if asked in wanted:
                    first.setdefault(wanted[asked], when)
        return first

    def barrier(self, timeout):
        """Whether a query of the test's own, sent after every query sent to the server before
        the call, was read within the time: then all of those are noted."""
        name = f"barrier-{next(self._barriers)}.{STALL_DOMAIN}"
        with inside(self.namespace_name):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with sock:
            sock.sendto(address_query(name), (self.ADDRESS, 53))
            return self.wait_asked(name, timeout)

    def close(self):
        os.write(self._stop_write, b"x")
        if getattr(self, "_thread", None):
            self._thread.join()
        if self.sock is not None:
            self.sock.close()
        os.close(self._stop_read)
        os.close(self._stop_write)
