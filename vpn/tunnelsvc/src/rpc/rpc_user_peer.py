#!/usr/bin/python3
"""One user program's session with the service's RPC port, spoken by hand so that a test can run
it as another local user (setpriv): log in with a session, register for update datagrams, then
follow commands read from standard input, one a line.

usage: rpc_user_peer.py PORT USER

Lines written: "ready" once logged in and registered; "answer STATUS" for each statement;
"event TYPE TEXT" for each update message as it comes (253 notification with its text, 254
status with an empty text).

Commands:
  notify TEXT BCAST    select notifyVCC("TEXT", BCAST); TEXT holds no blanks
  quit
"""
import socket
import ssl
import struct
import sys
import threading

from rpc_misbehaving_peer import counted, read_exact

PROTOCOL_VERSION = 22  # the first byte of every update datagram
OUTPUT = threading.Lock()


def say(*words):
    with OUTPUT:
        print(" ".join(str(w) for w in words), flush=True)


def log_in(port, user):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
    sock.sendall(b"\x01")
    read_exact(sock, 2)  # the methods: plain, end
    sock.sendall(b"\x02\x81")  # plain login with a session
    if read_exact(sock, 1) != b"\x01":
        raise SystemExit("method refused")
    sock.sendall(counted(user) + counted(""))
    if read_exact(sock, 1) != b"\x01":
        raise SystemExit("login refused")
    read_exact(sock, 13)
    sock.sendall(b"\x05" + b"peer".ljust(32, b"\0"))
    read_exact(sock, 1)
    slot = read_exact(sock, 4)
    updates = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    updates.connect(sock.getpeername())
    updates.send(slot)
    return sock, updates


def query(sock, statement):
    text = statement.encode() + b"\0"
    sock.sendall(struct.pack(">B3xII", 1, len(text), 0) + text)  # a query request
    _, length, status, _ = struct.unpack(">B3xIII", read_exact(sock, 16))
    if status == 0:
        read_exact(sock, length)
    return status


def print_updates(updates):
    while True:
        try:
            datagram = updates.recv(1024)
        except OSError:
            return
        if len(datagram) < 4 or datagram[0] != PROTOCOL_VERSION:
            continue
        kind = datagram[1]
        text = datagram[4:].split(b"\0", 1)[0].decode(errors="replace") if kind == 253 else ""
        say("event", kind, text)


def main():
    port, user = int(sys.argv[1]), sys.argv[2]
    sock, updates = log_in(port, user)
    threading.Thread(target=print_updates, args=(updates,), daemon=True).start()
    say("ready")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "notify":
            say("answer", query(sock, 'select notifyVCC("%s", %s)' % (words[1], words[2])))
        elif words[0] == "quit":
            break
    sock.close()


if __name__ == "__main__":
    main()
