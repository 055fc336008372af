#!/usr/bin/python3
"""A client of the database server for tests, written from the wire format alone.

usage: server_test_client.py PORT CASE [ARGS...]

Each case speaks to the server on 127.0.0.1:PORT over TLS (no certificate check) and prints
what it saw, one fact per line, ending with "done"; the test compares the lines.
"""
import os
import socket
import ssl
import struct
import sys
import threading
import time

VERSION = 22
TYPES = {1: "STRING", 2: "INT", 3: "INT64", 4: "IPADDR", 5: "PWD", 6: "BINARY", 7: "PORT", 8: "IDLIST", 9: "IP6ADDR"}


def out(*words):
    print(" ".join(str(w) for w in words), flush=True)


class Closed(Exception):
    pass


class Conn:
    def __init__(self, port, tls=True):
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.sock = ctx.wrap_socket(raw)
        else:
            self.sock = raw
        self.raw = raw

    def send(self, data):
        self.sock.sendall(data)

    def recv(self, n):
        data = b""
        while len(data) < n:
            try:
                chunk = self.sock.recv(n - len(data))
            except (ConnectionResetError, ssl.SSLError, ssl.SSLEOFError, BrokenPipeError):
                chunk = b""
            if not chunk:
                raise Closed("closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def at_eof(self):
        """True when the server closed without sending anything more."""
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, ssl.SSLError, ssl.SSLEOFError, BrokenPipeError):
            return True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def counted(text):
    data = text + b"\0"
    return struct.pack(">I", len(data)) + data


def quiet(*words):
    pass


def login(conn, user=b"root", password=b"secret", method=0x81, description=b"ownerEligible", out=out):
    """Steps 1 to 10; returns the slot index (or None without a session), or raises Closed."""
    conn.send(b"\x01")
    methods = conn.recv(2)
    out("methods", methods.hex())
    conn.send(bytes([0x02, method]))
    out("method", conn.recv(1).hex())
    conn.send(counted(user) + counted(password))
    answer = conn.recv(1)
    out("login", answer.hex())
    if answer != b"\x01":
        return None
    rights, version, z1, z2, app, major, minor = struct.unpack(">IBBBHHH", conn.recv(13))
    out("answer rights=%08x version=%d app=%d major=%d minor=%d" % (rights, version, app, major, minor))
    conn.send(b"\x05" + description.ljust(32, b"\0")[:32])
    out("description", conn.recv(1).hex())
    if not method & 0x80:
        return None
    (slot,) = struct.unpack(">I", conn.recv(4))
    out("slot", slot)
    return slot


def register(port, slot):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("0.0.0.0", 0))
    udp.sendto(struct.pack(">I", slot), ("127.0.0.1", port))
    return udp


def query(conn, text, rtype=1):
    body = text.encode() + b"\0"
    conn.send(struct.pack(">BxxxII", rtype, len(body), 0) + body)
    return read_reply(conn)


def read_reply(conn):
    rtype, length, status, syserr = struct.unpack(">BxxxIII", conn.recv(16))
    out("reply type=%d status=%d syserr=%d length=%d" % (rtype, status, syserr, length))
    if status != 0:
        return
    body = conn.recv(length)
    marker, kind, ncols, nrows, flags, zero = struct.unpack(">BcHIII", body[:16])
    out("result kind=%s columns=%d rows=%d flags=%d" % (kind.decode(), ncols, nrows, flags))
    at = 16
    if length == 16:
        return

    def u32():
        nonlocal at
        (v,) = struct.unpack(">I", body[at:at + 4])
        at += 4
        return v

    def take(n):
        nonlocal at
        v = body[at:at + n]
        if len(v) != n:
            raise Closed("short body")
        at += n
        return v

    name = take(u32())
    out("name", name.rstrip(b"\0").decode())
    types = []
    for _ in range(ncols):
        m, ctype, cflags = take(3)
        cname = take(u32()).rstrip(b"\0").decode()
        types.append(ctype)
        out("column", TYPES.get(ctype, ctype), cflags, cname)
    for _ in range(nrows):
        out("row")
        for ctype in types:
            value = take(u32())
            if ctype == 8:
                ids = []
                inner = 0
                while True:
                    (n,) = struct.unpack(">I", value[inner:inner + 4])
                    inner += 4
                    if n == 0:
                        break
                    ids.append(value[inner:inner + n].rstrip(b"\0").decode())
                    inner += n
                out("cell", TYPES[ctype], "[" + ",".join(ids) + "]")
            elif ctype in (1, 5):
                out("cell", TYPES[ctype], value.rstrip(b"\0").decode())
            elif ctype == 2:
                out("cell", TYPES[ctype], struct.unpack(">I", value)[0])
            elif ctype == 3:
                out("cell", TYPES[ctype], struct.unpack(">Q", value)[0])
            else:
                out("cell", TYPES[ctype], value.hex())
    if at != length:
        out("trailing", length - at)


def case_session(port, user=b"root"):
    conn = Conn(port)
    slot = login(conn, user=user)
    if slot is None:
        return
    udp = register(port, slot)
    query(conn, "select echo('hello world')")
    query(conn, "select whoami()")
    query(conn, "select everyType()")
    query(conn, "select failing()")
    query(conn, "select notifyMe()")
    # The server takes a registration a moment after it reads it (it proves the sender first):
    # until the first update comes, the registration and the call go again, as a client repeats.
    udp.settimeout(0.5)
    deadline = time.monotonic() + 60
    while True:
        try:
            data, _ = udp.recvfrom(2048)
            break
        except socket.timeout:
            if time.monotonic() > deadline:
                raise
            udp.sendto(struct.pack(">I", slot), ("127.0.0.1", port))
            query(conn, "select notifyMe()")
    out("update", data[0], data[1:].decode())
    conn.close()


def case_noop7(port):
    conn = Conn(port)
    answers = b""
    for _ in range(7):
        conn.send(b"\x03")
    try:
        answers = conn.recv(6)
    finally:
        out("answers", answers.hex())
    out("eof", conn.at_eof())


def case_refused_method(port):
    conn = Conn(port)
    conn.send(b"\x02\x05")
    out("method", conn.recv(1).hex())
    login(conn, user=b"root")


def case_no_session(port):
    conn = Conn(port)
    login(conn, method=0x01)
    out("eof", conn.at_eof())


def case_refused_login(port, user=b"root"):
    conn = Conn(port)
    conn.send(b"\x01")
    conn.recv(2)
    conn.send(b"\x02\x81")
    conn.recv(1)
    started = time.monotonic()
    conn.send(counted(user) + counted(b"wrong"))
    answer = conn.recv(1)
    out("login", answer.hex(), "late" if time.monotonic() - started >= 2.0 else "early")
    out("eof", conn.at_eof())


def case_long_name(port):
    conn = Conn(port)
    conn.send(b"\x01\x02\x81")
    conn.recv(3)
    conn.send(counted(b"n" * 1024) + counted(b"secret"))
    out("login", conn.recv(1).hex())
    out("eof", conn.at_eof())


def case_type2(port):
    conn = Conn(port)
    login(conn)
    conn.send(struct.pack(">BxxxII", 2, 5, 0) + b"abcd\0")
    out("eof", conn.at_eof())


def case_huge(port):
    conn = Conn(port)
    login(conn)
    conn.send(struct.pack(">BxxxII", 1, 2 << 30, 0) + b"select" * 100)
    read_reply(conn)
    out("eof", conn.at_eof())


def case_silent(port, mode):
    """Connects (with or without the TLS handshake) and sends nothing; reports how the wait ended."""
    started = time.monotonic()
    conn = Conn(port, tls=(mode != "tcp"))
    if mode == "idle":
        login(conn, out=quiet)
        started = time.monotonic()
    closed = conn.at_eof()
    out("closed", closed, "after %.1f s" % (time.monotonic() - started))


def case_bind_udp(port):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        udp.bind(("127.0.0.1", port))
        out("bind ok")
    except OSError as error:
        out("bind failed", error.errno == 98 and "EADDRINUSE" or error.errno)


def case_hold(port, user=b"root"):
    """Logs in, prints its slot, then on each stdin line: 'wait' awaits one update, 'leave' ends
    the session but keeps the update socket, 'share' lets another socket that asks for it bind
    the update socket's port beside it (SO_REUSEADDR), 'drop' closes the update socket but keeps
    the session (printing its port once it is closed), 'quit' ends."""
    conn = Conn(port)
    slot = login(conn, user=user)
    udp = register(port, slot)
    udp.settimeout(3)
    out("ready")
    for line in sys.stdin:
        word = line.strip()
        if word == "wait":
            try:
                data, _ = udp.recvfrom(2048)
                out("update", data[1:].decode())
            except socket.timeout:
                out("no update")
        elif word == "call":
            query(conn, "select echo('again')")
        elif word == "leave":
            conn.close()
            out("left")
        elif word == "share":
            udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            out("shared")
        elif word == "drop":
            udp_port = udp.getsockname()[1]
            udp.close()
            out("dropped", udp_port)
        elif word == "quit":
            break
    conn.close()


def case_unregistered(port, when="now"):
    """Logs in without registering for updates, prints its slot, and stays until a stdin line;
    'late' waits for a stdin line between the TLS handshake and the login."""
    conn = Conn(port)
    if when == "late":
        out("connected")
        sys.stdin.readline()
    login(conn)
    out("ready")
    sys.stdin.readline()
    conn.close()


def case_take_port(port, udp_port):
    """Binds a UDP socket to that port on every address, beside a socket that shares it, and
    keeps it for itself; after a stdin line, reports whether a datagram came within a second."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(("0.0.0.0", int(udp_port)))
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 0)
    udp.settimeout(1)
    out("bound")
    sys.stdin.readline()
    try:
        data, _ = udp.recvfrom(2048)
        out("heard", data[1:].decode())
    except socket.timeout:
        out("heard nothing")


def case_spoof_registration(port, slot):
    """Registers for another client's slot from this process, then waits briefly for updates."""
    udp = register(port, int(slot))
    udp.settimeout(1)
    out("registered")
    sys.stdin.readline()
    try:
        udp.recvfrom(2048)
        out("spoof got update")
    except socket.timeout:
        out("spoof got nothing")


def case_crowd(port, sessions, user=b"root"):
    """Opens that many sessions, each calling echo 20 times from its own thread."""
    sessions = int(sessions)
    if isinstance(user, str):
        user = user.encode()
    failures = []
    ready = threading.Barrier(sessions + 1)
    # No more connections in the server's accept queue than its listen backlog (3) holds: a SYN
    # beyond it is dropped and tried again after 1, 2, 4, 8 and 16 s, so on a loaded machine a
    # crowd connecting at once waited over 30 s for its last connections. One is taken off the
    # queue once its TLS handshake is answered.
    connecting = threading.BoundedSemaphore(3)

    def worker(n):
        try:
            with connecting:
                conn = Conn(port)
            login(conn, user=user, out=quiet)
            ready.wait()
            for i in range(20):
                text = "c%d-%d" % (n, i)
                body = ("select echo('%s')" % text).encode() + b"\0"
                conn.send(struct.pack(">BxxxII", 1, len(body), 0) + body)
                header = conn.recv(16)
                length = struct.unpack(">I", header[4:8])[0]
                data = conn.recv(length)
                if text.encode() not in data:
                    failures.append("session %d got a wrong answer" % n)
            ready.wait()
            conn.close()
        except Exception as error:  # noqa: BLE001 - reported to the test
            failures.append("session %d: %r" % (n, error))
            try:
                ready.abort()
            except Exception:
                pass

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(sessions)]
    for t in threads:
        t.start()
    try:
        ready.wait()
        out("all logged in")
        extra = Conn(port, tls=False)
        extra.raw.settimeout(5)
        try:
            out("extra closed", extra.raw.recv(1) == b"")
        except ConnectionResetError:
            out("extra closed", True)
        ready.wait()
    except threading.BrokenBarrierError:
        pass
    for t in threads:
        t.join()
    for f in failures:
        out("failure", f)


def case_slow(port, mode):
    """A sender of one byte every 50 ms, or a reader of one byte at a time."""
    conn = Conn(port)
    login(conn, out=quiet)
    text = b"select echo('slowly')\0"
    request = struct.pack(">BxxxII", 1, len(text), 0) + text
    if mode == "sender":
        for i in range(len(request)):
            conn.send(request[i:i + 1])
            time.sleep(0.05)
        read_reply(conn)
    else:
        conn.send(request)
        header = b"".join(conn.recv(1) for _ in range(16))
        length = struct.unpack(">I", header[4:8])[0]
        body = b"".join(conn.recv(1) for _ in range(length))
        out("slow reader intact", b"slowly" in body)


def case_stalls(port):
    """Leaves an idle session, a half header and a half login behind, then waits for the close."""
    idle = Conn(port)
    login(idle, out=quiet)
    half = Conn(port)
    login(half, out=quiet)
    half.send(b"\x01\x00\x00")
    silent = Conn(port)
    silent.send(b"\x01\x02\x81")
    out("ready")
    for conn in (idle, half, silent):
        out("closed", conn.at_eof())


def case_nonreader(port):
    """Asks for large replies and never reads them; waits on stdin until killed."""
    conn = Conn(port)
    login(conn, out=quiet)
    body = b"select big()\0"
    for _ in range(8):
        conn.send(struct.pack(">BxxxII", 1, len(body), 0) + body)
    out("stalled")
    sys.stdin.readline()


def case_vanish(port, how):
    """Leaves in the middle of a message: half a header or half a TLS record."""
    conn = Conn(port)
    login(conn, out=quiet)
    if how == "half-header":
        conn.send(b"\x01\x00\x00\x00\x00")
    elif how == "half-record":
        conn.raw.sendall(b"\x17\x03\x03\x00\x40" + b"x" * 10)
    elif how == "stop":
        conn.send(b"\x01\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00sel")
        out("stalled")
        os.kill(os.getpid(), 19)
    os._exit(0)


def main():
    port = int(sys.argv[1])
    case = sys.argv[2].replace("-", "_")
    args = [a.encode() if case in ("session", "refused_login", "hold") else a for a in sys.argv[3:]]
    try:
        globals()["case_" + case](port, *args)
    except Closed as error:
        out("closed:", error)
    out("done")


if __name__ == "__main__":
    main()
