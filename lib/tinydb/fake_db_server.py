#!/usr/bin/python3
"""A scripted database server for the client library's tests, written from the wire format.

usage: fake_db_server.py CERT KEY SCENARIO [HOST]

Listens on HOST (127.0.0.1), TCP with TLS and UDP on one port of the system's choice, prints
"port N ready" and serves every connection in a thread. A line "certificate CERT KEY" on
standard input makes later connections get that certificate, as a restarted server with a new
one would; "certificate changed" answers it. SCENARIO changes the login:
  serve      the ordinary exchange
  version21  a login answer with protocol version 21
  nomethod   a method list without the plain method
Queries are answered by their text:
  select every()   one row of every type, with the row extras
  select sorted()  four unsorted rows (name STRING, n INT, port PORT, ip IPADDR)
  select fail()    status 301
  insert ...       kind 'i'
  select update()  datagrams to the registered port (200 bytes, version 21, "hello", one
                   from a foreign socket), then kind 'i'
  select bad()     a body whose counts do not fit it
  select empty()   status 0 with no body
  select huge()    a body length over the client's cap
  select eof()     a body cut short by the end of the connection
"""
import errno
import socket
import ssl
import struct
import sys
import threading

VERSION = 22
STRING, INT, INT64, IPADDR, PWD, BINARY, PORT, IDLIST, IP6ADDR = range(1, 10)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def counted(text):
    raw = text.encode() + b"\0"
    return struct.pack(">I", len(raw)) + raw


def cell(ctype, value):
    if ctype in (STRING, PWD):
        raw = value.encode() + b"\0"
    elif ctype == INT:
        raw = struct.pack(">I", value)
    elif ctype == INT64:
        raw = struct.pack(">Q", value)
    elif ctype == IDLIST:
        raw = b"".join(counted(item) for item in value) + struct.pack(">I", 0)
    else:
        raw = value
    return struct.pack(">I", len(raw)) + raw


def result_body(columns, rows, flags=0, kind="s"):
    extras = flags & 4
    count = len(columns) + (3 if extras else 0)
    body = struct.pack(">BBHIII", 4, ord(kind), count, len(rows), flags, 0) + counted("Result")
    headers = list(columns)
    if extras:
        headers += [(STRING, "$RowName"), (INT, "$RowSource"), (INT, "$RowActive")]
    for ctype, name in headers:
        body += struct.pack(">BBB", 3, ctype, 0) + counted(name)
    for row in rows:
        values = row[0] if extras else row
        for (ctype, _), value in zip(columns, values):
            body += cell(ctype, value)
        if extras:
            name, source, active = row[1]
            body += counted(name) + cell(INT, source) + cell(INT, active)
    return body


def reply(body=b"", status=0, syserr=0, length=None):
    return struct.pack(">BBBBIII", 1, 0, 0, 0, len(body) if length is None else length, status, syserr) + body


EVERY = [(STRING, "name"), (INT, "count"), (INT64, "big"), (IPADDR, "addr"), (PWD, "pwd"),
         (BINARY, "blob"), (PORT, "port"), (IDLIST, "ids"), (IP6ADDR, "addr6")]
EVERY_ROW = (["Ünïcode text", 0x01020304, 0x0102030405060708, bytes([192, 0, 2, 1]), "M7Q:abc",
              bytes([0, 1, 2, 255]), bytes([0xA9, 0xAA]), [], bytes(range(16))], ("row one", 7, 1))
SORTED = [(STRING, "name"), (INT, "n"), (PORT, "port"), (IPADDR, "ip")]
SORTED_ROWS = [
    ["delta", 3, bytes([0x01, 0x00]), bytes([10, 0, 0, 2])],
    ["Bravo", 70000, bytes([0x00, 0x02]), bytes([9, 0, 0, 1])],
    ["charlie", 1, bytes([0x00, 0x01]), bytes([10, 0, 0, 1])],
    ["alpha", 2, bytes([0xFF, 0x00]), bytes([192, 168, 0, 1])],
]


def tcp_and_udp_on_one_port(host, attempts=100):
    """A listening TCP socket and a UDP socket bound to host on one port: the TCP socket's
    ephemeral port, another while other programs hold that port for UDP (a test beside may hold
    thousands). Rejected ports stay bound until the pick is made, so that none is tried twice."""
    rejected = []
    try:
        for _ in range(attempts):
            tcp = socket.socket()
            rejected.append(tcp)
            tcp.bind((host, 0))
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                udp.bind((host, tcp.getsockname()[1]))
            except OSError as error:
                udp.close()
                if error.errno != errno.EADDRINUSE:
                    raise
                continue
            tcp.listen(8)
            rejected.pop()
            return tcp, udp
        raise OSError(errno.EADDRINUSE, "%d ephemeral ports in a row are held for UDP by other programs" % attempts)
    finally:
        for tcp in rejected:
            tcp.close()


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class Server:
    def __init__(self, cert, key, scenario, host):
        self.scenario = scenario
        self.context = tls_context(cert, key)
        self.tcp, self.udp = tcp_and_udp_on_one_port(host)
        self.port = self.tcp.getsockname()[1]
        self.udp.settimeout(5)
        self.registered = {}

    def login(self, conn):
        assert read_exact(conn, 1) == b"\x01"
        conn.sendall(b"\x02\x00" if self.scenario == "nomethod" else b"\x01\x00")
        command, method = read_exact(conn, 2)
        assert command == 2
        conn.sendall(b"\x01")
        for _ in range(2):
            n = struct.unpack(">I", read_exact(conn, 4))[0]
            read_exact(conn, n)
        conn.sendall(b"\x01")
        version = 21 if self.scenario == "version21" else VERSION
        conn.sendall(struct.pack(">IBBBHHH", 0xFFFFFFFF, version, 0, 0, 10, 0, 8))
        assert read_exact(conn, 1) == b"\x05"
        read_exact(conn, 32)
        conn.sendall(b"\x01")
        if method & 0x80:
            conn.sendall(struct.pack(">I", 5))
            return True
        return False

    def updates(self):
        if "client" not in self.registered:
            data, source = self.udp.recvfrom(64)
            assert data == struct.pack(">I", 5), data
            self.registered["client"] = source
        target = self.registered["client"]
        self.udp.sendto(bytes([VERSION]) + b"x" * 199, target)
        self.udp.sendto(bytes([21]) + b"old", target)
        self.udp.sendto(bytes([VERSION]) + b"hello", target)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as foreign:
            foreign.sendto(bytes([VERSION]) + b"spoof", target)

    def answer(self, conn, query):
        if query == "select every()":
            conn.sendall(reply(result_body(EVERY, [EVERY_ROW], flags=4)))
        elif query == "select sorted()":
            conn.sendall(reply(result_body(SORTED, SORTED_ROWS)))
        elif query == "select fail()":
            conn.sendall(reply(status=301, syserr=0))
        elif query.startswith("insert"):
            conn.sendall(reply(result_body([], [], kind="i")))
        elif query == "select update()":
            self.updates()
            conn.sendall(reply(result_body([], [], kind="i")))
        elif query == "select bad()":
            conn.sendall(reply(struct.pack(">BBHIII", 4, ord("s"), 1, 3, 0, 0) + counted("Result")))
        elif query == "select empty()":
            conn.sendall(reply(length=0))
        elif query == "select huge()":
            conn.sendall(reply(length=(64 << 20) + 1))
        elif query == "select eof()":
            conn.sendall(reply(length=100) + b"\4s" + b"\0" * 8)
            return False
        else:
            conn.sendall(reply(status=301))
        return True

    def handle(self, raw):
        try:
            with self.context.wrap_socket(raw, server_side=True) as conn:
                if not self.login(conn):
                    return
                while True:
                    header = read_exact(conn, 12)
                    length = struct.unpack(">I", header[4:8])[0]
                    query = read_exact(conn, length)[:-1].decode()
                    if not self.answer(conn, query):
                        return
        except (EOFError, OSError, ssl.SSLError, AssertionError):
            pass

    def read_commands(self):
        for line in sys.stdin:
            command, cert, key = line.split()
            assert command == "certificate", line
            self.context = tls_context(cert, key)
            print("certificate changed", flush=True)

    def run(self):
        threading.Thread(target=self.read_commands, daemon=True).start()
        print("port %d ready" % self.port, flush=True)
        while True:
            raw, _ = self.tcp.accept()
            threading.Thread(target=self.handle, args=(raw,), daemon=True).start()


def main():
    cert, key, scenario = sys.argv[1:4]
    host = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    Server(cert, key, scenario, host).run()


if __name__ == "__main__":
    main()
