"""The name server of a test's world: a UDP socket on port 53 of 127.0.0.1 in a network namespace
that answers at once that a name does not exist (NXDOMAIN), except for the names below its stall
domain, which it reads, notes and never answers, as a broken or filtered name server does. A
resolver that asks for such a name waits as long as it is willing to."""

import os
import select
import socket
import struct
import threading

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


class WorldNameServer:
    ADDRESS = "127.0.0.1"

    def __init__(self, namespace_name):
        self.asked = set()  # the stall names asked for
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
                    self.asked.add(name)
                    self._changed.notify_all()
            else:
                self.sock.sendto(nxdomain_answer(query, end), peer)

    def wait_asked(self, name, timeout):
        """Whether the name (without the root's dot) was asked for within the time."""
        with self._changed:
            return self._changed.wait_for(lambda: name.rstrip(".").lower() in self.asked, timeout)

    def close(self):
        os.write(self._stop_write, b"x")
        if getattr(self, "_thread", None):
            self._thread.join()
        if self.sock is not None:
            self.sock.close()
        os.close(self._stop_read)
        os.close(self._stop_write)
