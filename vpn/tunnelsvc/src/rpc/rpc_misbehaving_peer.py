#!/usr/bin/python3
"""Misbehaving clients of the service's RPC port, for the server's robustness tests.

usage: rpc_misbehaving_peer.py PORT CASE [COUNT]

Cases (each prints one line per fact, then "done"):
  idle COUNT     open COUNT plain TCP connections and send nothing; print "open N" once they
                 are made, then "closed N" once the server has closed all N that it accepted.
  garbage        send bytes that are no TLS record; print "closed" when the server hangs up.
  stall          complete TLS, then send nothing; print "closed MS" with the time from the
                 connect to the close (the server's handshake time-out covers the TLS
                 handshake too, which takes a while on a loaded machine).
  bad-command    complete TLS, send an unknown login command; print the answer byte and
                 "closed".
  bad-request    log in with a session, then send a request of type 2; print "closed" when
                 the server hangs up without a reply.
"""
import socket
import ssl
import struct
import sys
import threading
import time


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def plain(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def tls(port):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(plain(port))


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def closed(sock):
    """Waits until the server ends the connection; True when it sent nothing more first."""
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, ssl.SSLError, OSError):
        return True


def counted(text):
    data = text.encode() + b"\0"
    return struct.pack(">I", len(data)) + data


def idle(port, count):
    # All at once: the server's short listen backlog makes sequential connects wait for SYN
    # retransmits, and the first would time out before the last is made.
    sockets = [None] * count

    def connect(i):
        sockets[i] = plain(port)

    threads = [threading.Thread(target=connect, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    say("open", sum(1 for sock in sockets if sock is not None))
    for sock in sockets:
        closed(sock)
    say("closed", len(sockets))


def garbage(port):
    sock = plain(port)
    sock.sendall(bytes(range(7, 250)) * 4)
    say("closed" if closed(sock) else "answered")


def stall(port):
    start = time.monotonic()
    sock = tls(port)
    ended = closed(sock)
    say("closed" if ended else "answered", int((time.monotonic() - start) * 1000))


def bad_command(port):
    sock = tls(port)
    sock.sendall(b"\x09")
    say("answer", read_exact(sock, 1).hex())
    say("closed" if closed(sock) else "answered")


def bad_request(port):
    sock = tls(port)
    sock.sendall(b"\x01")
    methods = read_exact(sock, 2)
    sock.sendall(b"\x02\x81")
    accepted = read_exact(sock, 1)
    sock.sendall(counted("root") + counted(""))
    login = read_exact(sock, 1)
    read_exact(sock, 13)
    sock.sendall(b"\x05" + b"peer".ljust(32, b"\0"))
    read_exact(sock, 1)
    read_exact(sock, 4)
    say("login", methods.hex(), accepted.hex(), login.hex())
    query = b"select getStatus()\0"
    sock.sendall(struct.pack(">B3xII", 2, len(query), 0) + query)
    say("closed" if closed(sock) else "answered")


def main():
    port = int(sys.argv[1])
    case = sys.argv[2]
    if case == "idle":
        idle(port, int(sys.argv[3]))
    elif case == "garbage":
        garbage(port)
    elif case == "stall":
        stall(port)
    elif case == "bad-command":
        bad_command(port)
    elif case == "bad-request":
        bad_request(port)
    else:
        raise SystemExit("unknown case " + case)
    say("done")


if __name__ == "__main__":
    main()
