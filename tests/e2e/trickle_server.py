#!/usr/bin/python3
"""A VPN server that holds the service's connection without ever letting one of its waits pass
empty: once its opening is done it sends one byte on fixed ticks (0.4 s unless told, below the
client's 500 ms wait period). Kinds:

- tls-record: reads the ClientHello, announces a TLS record of 16,384 bytes, then sends that
  record's bytes one at a time;
- handshake: reads the ClientHello and answers it with a handshake of the certificate's: its
  first record (the ServerHello) at once, then the rest of its flight one byte at a time, all but
  the last byte (the client stays in its handshake, past the ServerHello);
- no-frame: completes TLS, reads the client's first frame, then sends bytes that never start
  a frame (a frame starts with 'Z');
- frame-header: completes TLS, reads the client's first frame, then sends a frame's header
  (4,096 bytes long) and then its bytes one at a time;
- silent: accepts and sends nothing (the control: a stop is seen when a wait period passes).

In a test's process, TricklingServer(listening(..., namespace)).serve(kind) holds the next
connection until the client leaves or the test ends it. As a program, started as root in the
namespace (`trickle_server.py KIND ADDRESS PORT USER INTERVAL [CHAIN KEY]`), it reads the
certificate, listens, then runs as USER and serves every connection. It prints "listening",
then for each connection "trickling N" once its first byte went out ("accepted N" for silent)
and "closed N" when it is over ("failed N: ERROR" before it when the server failed). Tests start
it with start_trickling_server and have a program connect the service to it with
connect_to_trickling_server."""

import itertools
import os
import pwd
import select
import socket
import ssl
import sys
import threading
import time

KINDS = ("tls-record", "handshake", "no-frame", "frame-header", "silent")
TLS_KINDS = ("no-frame", "frame-header")  # the kinds that complete TLS: the client asks about the certificate
CERTIFICATE_KINDS = TLS_KINDS + ("handshake",)
TRICKLE_PORT = 4600
TRICKLE_INTERVAL = 0.4

RECORD_LENGTH = 16384
RECORD_HEADER = bytes([0x16, 0x03, 0x03]) + RECORD_LENGTH.to_bytes(2, "big")  # handshake, TLS 1.2
VERSION = 22
FRAME_LENGTH = 4096  # a frame's length counts its 4-byte header
FRAME_HEADER = b"Z" + FRAME_LENGTH.to_bytes(2, "little") + bytes([VERSION])  # a VERSION frame that never ends
FILLER = {"tls-record": b"\0", "no-frame": b".", "frame-header": b"."}
LIMIT = {"tls-record": RECORD_LENGTH, "no-frame": None, "frame-header": FRAME_LENGTH - len(FRAME_HEADER)}
LEFT = (ConnectionError, ssl.SSLEOFError, ssl.SSLZeroReturnError)  # the client closed its end


def whole_record(data):
    """Whether data holds a whole TLS record."""
    return len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big")


def whole_frame(data):
    """Whether data holds a whole frame."""
    return len(data) >= 4 and len(data) >= int.from_bytes(data[1:3], "little")


def start_trickling_server(world, kind, port=TRICKLE_PORT, run_as="nobody", interval=TRICKLE_INTERVAL):
    """run_as's own server of that kind in the service's namespace at 127.0.0.1:port, with the
    world's server certificate for the kinds that send it: a Program of the world (ended
    with it) that listens. Await its connection's trickle with
    `server.expect(r"^trickling \\d+$")`."""
    from netns_support import Namespaces, Program
    argv = ["/usr/bin/python3", os.path.abspath(__file__), kind, "127.0.0.1", str(port), run_as, str(interval)]
    if kind in CERTIFICATE_KINDS:
        argv += [world.pki["chain"], world.pki["key"]]
    server = world.track(Program(Namespaces.cmd(world.client_ns, argv), f"trickle-{kind}"))
    server.expect(r"^listening$")
    return server


def connect_to_trickling_server(world, peer, server, kind, persistent=False, port=TRICKLE_PORT):
    """The peer's program connects the service to the server (of that kind, at 127.0.0.1:port)
    and allows its certificate where TLS is completed; returns the connection's id once the
    server holds the attempt (its trickle has begun, or the silent one has accepted). A
    persistent-flag connection suits only the kinds before TLS: the allowing of its certificate
    ends the request."""
    from service_support import await_certificate_question
    connect = f'query select connect("127.0.0.1:{port}", "mallory", "x", {int(persistent)})'
    vpn_id = world.command(peer, connect, r"^answer 0 0 (\d+)$").group(1)
    if kind in TLS_KINDS:
        await_certificate_question(world, peer, vpn_id)
        world.command(peer, f"query select acceptCertificate({vpn_id}, 1)", r"^answer 0 \d+( |$)")
    server.expect(r"^accepted \d+$" if kind == "silent" else r"^trickling \d+$", timeout=30)
    return vpn_id


def listening(address, port, namespace=None):
    """A TCP listener at address:port (0: any free port), made in that network namespace if given."""
    if namespace is None:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    else:
        from netns_support import inside
        with inside(namespace):  # a socket belongs to the namespace it is made in
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(8)
    return listener


class TricklingServer:
    """Trickles on a listener; the kinds that send a certificate need its chain and key."""

    def __init__(self, listener, chain=None, key=None, interval=TRICKLE_INTERVAL):
        self.listener = listener
        self.context = None
        if chain is not None:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(chain, key)
        self.interval = interval

    @property
    def address(self):
        host, port = self.listener.getsockname()
        return f"{host}:{port}"

    def serve(self, kind, report=None):
        """The next connection gets that kind of trickle. report(event, detail), if given, hears
        "accepted" (silent) or "trickling" once the server holds the attempt, "failed" (with the
        error) and "closed" once the connection is over."""
        if kind not in KINDS:
            raise ValueError(f"no trickle of kind {kind!r}")
        if kind in CERTIFICATE_KINDS and self.context is None:
            raise ValueError(f"a {kind} trickle needs a certificate")
        return Trickle(self, kind, report or (lambda event, detail: None))

    def close(self):
        self.listener.close()


class Trickle:
    """One connection's trickle, served on a thread of its own until the client leaves or the
    test ends it."""

    def __init__(self, server, kind, report):
        self.server, self.kind, self.report = server, kind, report
        self.sent = 0  # bytes trickled
        self.connected = False
        self.holding = False  # the trickle has begun, or the silent one has accepted
        self.over = False
        self.how = "not begun"  # how the connection went, for a report
        self.error = None
        self._changed = threading.Condition()
        self._end_read, self._end_write = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def wait_connected(self, timeout=None):
        """Whether a connection came (False when the trickle ended or failed first, or the time passed)."""
        with self._changed:
            self._changed.wait_for(lambda: self.connected or self.over, timeout)
            return self.connected

    def wait_trickling(self, timeout):
        """Whether the server holds the attempt (or failed) within the time."""
        with self._changed:
            return self._changed.wait_for(lambda: self.holding or self.error is not None, timeout)

    def end(self):
        """Ends the connection (if any) and the thread; returns what failed on the server's side, or None."""
        os.write(self._end_write, b"x")
        self._thread.join()
        os.close(self._end_read)
        os.close(self._end_write)
        return self.error

    def _note(self, how, **state):
        with self._changed:
            self.how = how
            for name, value in state.items():
                setattr(self, name, value)
            self._changed.notify_all()

    def _await(self, sock, write=False, until=None):
        """Until the socket is ready (True), the time comes (False) or the test ends the trickle (None)."""
        timeout = None if until is None else max(until - time.monotonic(), 0)
        ready = select.select([self._end_read] + ([] if write else [sock]), [sock] if write else [], [], timeout)
        if self._end_read in ready[0]:
            return None
        return bool(ready[0] or ready[1])

    def _run(self):
        try:
            if self._await(self.server.listener) is None:
                return self._note("ended before a connection came")
            conn, _ = self.server.listener.accept()
            with conn:
                conn.setblocking(False)
                self._note("connected", connected=True)
                self._serve(conn)
        except LEFT as error:
            self._note(f"the client left: {error!r}")
        except BaseException as error:
            self._note(f"failed: {error!r}", error=error)
            self.report("failed", repr(error))
        finally:
            if self.connected:
                self.report("closed", None)
            self._note(self.how, over=True)

    def _serve(self, conn):
        if self.kind == "silent":
            self._hold("accepted")
            return self._trickle(conn, self._plain_recv)
        if self.kind == "tls-record":
            # The ClientHello's record.
            if not self._read_until(conn, self._plain_recv, whole_record):
                return self._note("ended before the ClientHello")
            conn.sendall(RECORD_HEADER)
            return self._trickle(conn, self._plain_recv)
        if self.kind == "handshake":
            hello = self._read_until(conn, self._plain_recv, whole_record)
            if not hello:
                return self._note("ended before the ClientHello")
            flight = self._answer(hello)
            first = 5 + int.from_bytes(flight[3:5], "big")
            conn.sendall(flight[:first])
            return self._trickle(conn, self._plain_recv, flight[first:-1])
        # The TLS socket takes the connection's descriptor over: it closes it.
        with self.server.context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False) as tls:
            while True:
                try:
                    tls.do_handshake()
                    break
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError) as want:
                    if self._await(tls, write=isinstance(want, ssl.SSLWantWriteError)) is None:
                        return self._note("ended in the TLS handshake")
            self._note("TLS done")
            # The client's first frame (its VERSION, once the certificate is allowed): it awaits the answer now.
            if not self._read_until(tls, self._tls_recv, whole_frame):
                return self._note("ended before the client's first frame")
            if self.kind == "frame-header":
                tls.sendall(FRAME_HEADER)
            self._trickle(tls, self._tls_recv)

    def _read_until(self, sock, receive, complete):
        """Reads until complete(data) holds (the data), or the test ends the trickle (None)."""
        data = b""
        while True:
            data += receive(sock)
            if complete(data):
                return data
            if self._await(sock) is None:
                return None

    def _answer(self, hello):
        """The server's flight that answers the ClientHello's record: the ServerHello's record first."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.server.context.wrap_bio(incoming, outgoing, server_side=True)
        incoming.write(hello)
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:  # the client's next flight: it never comes
            pass
        flight = outgoing.read()
        if not whole_record(flight):
            raise ssl.SSLError(f"the handshake's flight is no whole record: {flight[:16].hex()}")
        return flight

    def _hold(self, event):
        self._note("holding", holding=True)
        self.report(event, None)

    @staticmethod
    def _plain_recv(conn):
        """What the client sent that is ready (b"" when nothing is); raises when it closed."""
        try:
            data = conn.recv(65536)
        except BlockingIOError:
            return b""
        if not data:
            raise ConnectionResetError("the client closed")
        return data

    @staticmethod
    def _tls_recv(tls):
        """What the client sent that is ready (b"" when no whole record is); raises when it closed."""
        try:
            data = tls.recv(65536)
        except ssl.SSLWantReadError:
            return b""
        if not data:
            raise ssl.SSLZeroReturnError("the client closed")
        return data

    def _trickle(self, sock, receive, data=None):
        """A byte on every tick (data's, else the kind's filler up to its limit; none for silent),
        reading what the client sends meanwhile, until the client leaves or the test ends it."""
        filler, limit = FILLER.get(self.kind), LIMIT.get(self.kind, 0) if data is None else len(data)
        started = time.monotonic()
        while True:
            more = limit is None or self.sent < limit
            ready = self._await(sock, until=started + (self.sent + 1) * self.server.interval if more else None)
            if ready is None:
                return self._note(f"ended by the test after {self.sent} bytes")
            if ready:
                receive(sock)
            elif sock.send(filler if data is None else data[self.sent:self.sent + 1]) == 1:
                self.sent += 1
                if self.sent == 1:
                    self._hold("trickling")


def drop_to(user):
    account = pwd.getpwnam(user)
    os.setgroups([])
    os.setgid(account.pw_gid)
    os.setuid(account.pw_uid)


def say(text):
    print(text, flush=True)


def main(kind, address, port, user, interval, chain=None, key=None):
    server = TricklingServer(listening(address, int(port)), chain, key, float(interval))
    drop_to(user)
    say("listening")
    for number in itertools.count(1):
        def report(event, detail, number=number):
            say(f"{event} {number}" + (f": {detail}" if detail else ""))

        trickle = server.serve(kind, report)
        if not trickle.wait_connected():  # the next one awaits the next connection
            sys.exit(f"accepting failed: {trickle.error!r}")


if __name__ == "__main__":
    if len(sys.argv) not in (6, 8) or sys.argv[1] not in KINDS:
        sys.exit(f"usage: {sys.argv[0]} {'|'.join(KINDS)} ADDRESS PORT USER INTERVAL [CHAIN KEY]")
    main(*sys.argv[1:])
