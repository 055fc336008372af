"""A trickling server of a test's world: a TCP listener on 127.0.0.1 in a network namespace whose
connection keeps a client in one wait for as long as it lasts, a byte every 0.4 s, so that a wait
of 500 ms never passes empty. Either after the ClientHello a TLS record header that announces
16,384 bytes, then those bytes one at a time; or a TLS handshake completed with the world's
certificate and, once the client has sent its first bytes, bytes that never start a frame. One
connection at a time: the test serves the next one, awaits its trickle and ends it."""

import os
import select
import socket
import ssl
import threading
import time

from netns_support import inside

RECORD = "a TLS record trickled"
NO_FRAME = "bytes that never start a frame after TLS"
KINDS = (RECORD, NO_FRAME)
TRICKLE_S = 0.4
RECORD_LENGTH = 16384
RECORD_HEADER = bytes([0x16, 0x03, 0x03, RECORD_LENGTH >> 8, RECORD_LENGTH & 0xFF])  # handshake, TLS 1.2
NOT_A_FRAME = b"."  # a frame starts with 'Z'
LEFT = (ConnectionError, ssl.SSLEOFError, ssl.SSLZeroReturnError)  # the client closed its end


class TricklingServer:
    ADDRESS = "127.0.0.1"

    def __init__(self, namespace_name, chain, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(chain, key)
        with inside(namespace_name):  # a socket belongs to the namespace it is made in
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((self.ADDRESS, 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]

    @property
    def address(self):
        return f"{self.ADDRESS}:{self.port}"

    def serve(self, kind):
        """The next connection gets that kind of trickle."""
        return Trickle(self, kind)

    def close(self):
        self.listener.close()


class Trickle:
    """One connection's trickle, served on a thread of its own until the client leaves or the
    test ends it."""

    def __init__(self, server, kind):
        self.server, self.kind = server, kind
        self.sent = 0  # bytes trickled
        self.how = "not begun"  # how the connection went, for a report
        self.error = None
        self._changed = threading.Condition()
        self._end_read, self._end_write = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def wait_trickling(self, timeout):
        """Whether the first byte of the trickle went out (or the server failed) within the time."""
        with self._changed:
            return self._changed.wait_for(lambda: self.sent > 0 or self.error is not None, timeout)

    def end(self):
        """Ends the connection (if any) and the thread; returns what failed on the server's side, or None."""
        os.write(self._end_write, b"x")
        self._thread.join()
        os.close(self._end_read)
        os.close(self._end_write)
        return self.error

    def _note(self, how):
        with self._changed:
            self.how = how
            self._changed.notify_all()

    def _await(self, sock, write=False, until=None):
        """Until the socket is ready (True), the time comes (False) or the test ends the trickle (None)."""
        timeout = None if until is None else max(until - time.monotonic(), 0)
        wanted = [sock] if not write else []
        ready = select.select(wanted + [self._end_read], [sock] if write else [], [], timeout)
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
                self._note("connected")
                self._serve(conn)
        except LEFT as error:
            self._note(f"the client left: {error!r}")
        except BaseException as error:
            with self._changed:
                self.error = error
                self._changed.notify_all()

    def _serve(self, conn):
        if self.kind == RECORD:
            if self._read_record(conn) is None:
                return self._note("ended before the ClientHello")
            conn.sendall(RECORD_HEADER)
            return self._trickle(conn, lambda: conn.send(b"\0"), self._plain_recv, RECORD_LENGTH)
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
            while not self._tls_recv(tls):  # the client's first frame: it awaits the answer now
                if self._await(tls) is None:
                    return self._note("ended before the client's first bytes")
            self._trickle(tls, lambda: tls.send(NOT_A_FRAME), self._tls_recv, None)

    def _read_record(self, conn):
        """Reads one TLS record (the ClientHello); None when the test ended the trickle first."""
        data = b""
        while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
            if self._await(conn) is None:
                return None
            data += self._plain_recv(conn)
        return data

    @staticmethod
    def _plain_recv(conn):
        data = conn.recv(65536)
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

    def _trickle(self, sock, send_one, receive, limit):
        """A byte every TRICKLE_S (up to limit), reading what the client sends meanwhile, until
        the client leaves or the test ends it."""
        started = time.monotonic()
        while True:
            due = started + (self.sent + 1) * TRICKLE_S if limit is None or self.sent < limit else None
            ready = self._await(sock, until=due)
            if ready is None:
                return self._note(f"ended by the test after {self.sent} bytes")
            if ready:
                receive(sock)
            elif send_one() == 1:
                with self._changed:
                    self.sent += 1
                    self._changed.notify_all()
