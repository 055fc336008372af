#!/usr/bin/python3
"""A VPN server of a local user's own that holds the service's connection without ever letting
one of its steps end: after its opening it sends one byte now and then. Kinds:

- tls-record: reads the ClientHello, announces a TLS record of 16,384 bytes, then sends that
  record's bytes one at a time;
- no-frame: completes TLS, reads the client's first frame, then sends bytes that never start
  a frame;
- frame-header: completes TLS, reads the client's first frame, then sends a frame's header
  (4,096 bytes long) and then its bytes one at a time;
- silent: accepts and sends nothing (the control: a stop is seen when a wait period passes).

As a program (started as root in the namespace: `trickle_server.py KIND ADDRESS PORT USER
INTERVAL [CHAIN KEY]`) it reads the certificate, listens, then runs as USER. It prints
"listening", then for each connection "trickling N" once its trickle begins ("accepted N" for
silent) and "closed N" when the client has gone. Tests start it with start_trickling_server and
have a program connect the service to it with connect_to_trickling_server."""

import os
import pwd
import socket
import ssl
import struct
import sys
import threading
import time

KINDS = ("tls-record", "no-frame", "frame-header", "silent")
TLS_KINDS = ("no-frame", "frame-header")
TRICKLE_PORT = 4600
# Below the client's 500 ms wait period, so a wait renewed by each byte never ends.
TRICKLE_INTERVAL = 0.4

TLS_RECORD_HEADER = bytes([0x16, 0x03, 0x03]) + struct.pack(">H", 16384)
VERSION = 22
FRAME_HEADER = b"Z" + struct.pack("<H", 4096) + bytes([VERSION])  # a VERSION frame that never ends


def start_trickling_server(world, kind, port=TRICKLE_PORT, run_as="nobody", interval=TRICKLE_INTERVAL):
    """run_as's own server of that kind in the service's namespace at 127.0.0.1:port, with the
    world's server certificate for the kinds that complete TLS: a Program of the world (ended
    with it) that listens. Await its connection's trickle with
    `server.expect(r"^trickling \\d+$")`."""
    from netns_support import Namespaces, Program
    argv = ["/usr/bin/python3", os.path.abspath(__file__), kind, "127.0.0.1", str(port), run_as, str(interval)]
    if kind in TLS_KINDS:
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


def say(text):
    print(text, flush=True)


def read_exactly(stream, length):
    data = b""
    while len(data) < length:
        part = stream.recv(length - len(data))
        if not part:
            raise ConnectionError("closed")
        data += part
    return data


def opening(kind, connection, context):
    """What comes before the trickle; returns the stream and the bytes sent first."""
    if kind == "tls-record":
        header = read_exactly(connection, 5)  # the ClientHello's record
        read_exactly(connection, struct.unpack(">H", header[3:5])[0])
        return connection, TLS_RECORD_HEADER
    stream = context.wrap_socket(connection, server_side=True)
    head = read_exactly(stream, 4)  # the client's first frame (its VERSION, once the certificate is allowed)
    read_exactly(stream, struct.unpack("<H", head[1:3])[0] - 4)
    return stream, FRAME_HEADER if kind == "frame-header" else b""


def serve(kind, number, connection, context, interval):
    try:
        if kind == "silent":
            say(f"accepted {number}")
            while connection.recv(4096):
                pass
            raise ConnectionError("closed")
        stream, first = opening(kind, connection, context)
        if first:
            stream.sendall(first)
        say(f"trickling {number}")
        filler = b"\0" if kind == "tls-record" else b"."  # never a frame's 'Z'
        while True:
            time.sleep(interval)
            stream.sendall(filler)
    except (OSError, ValueError):  # ssl.SSLError, ConnectionError included
        say(f"closed {number}")
    finally:
        connection.close()


def main(kind, address, port, user, interval, chain=None, key=None):
    context = None
    if kind in TLS_KINDS:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(chain, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, int(port)))
    listener.listen(8)
    account = pwd.getpwnam(user)
    os.setgroups([])
    os.setgid(account.pw_gid)
    os.setuid(account.pw_uid)
    say("listening")
    number = 0
    while True:
        connection, _ = listener.accept()
        number += 1
        threading.Thread(target=serve, args=(kind, number, connection, context, float(interval)), daemon=True).start()


if __name__ == "__main__":
    if len(sys.argv) not in (6, 8) or sys.argv[1] not in KINDS:
        sys.exit(f"usage: {sys.argv[0]} {'|'.join(KINDS)} ADDRESS PORT USER INTERVAL [CHAIN KEY]")
    main(*sys.argv[1:])
