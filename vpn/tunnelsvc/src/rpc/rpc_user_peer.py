#!/usr/bin/python3
"""One user program's session with the service's RPC port, spoken by hand so that a test can run
it as another local user (setpriv): log in with a session, register for update datagrams, then
follow commands read from standard input, one a line.

usage: rpc_user_peer.py PORT USER [DESCRIPTION]

DESCRIPTION is the session's description ("peer" when not given; "ownerEligible" lets the
program own a connection).

Lines written: "ready" once logged in and its registration for updates waits on the service's
socket (it is sent again every 0.5 s until the first update datagram comes, as the client
library repeats it, and "not registered" follows when none came after 120 of them);
"answer STATUS CELL..." for each statement (the cells of the result's first row, if any), or
"column STATUS CELL..." (the first cell of every row); "event TYPE TEXT" for each update message
from the service's address as it comes (253 notification with its text, 254 status with an empty
text): a service takes a registration a moment after it arrived, and then sends the current
status, so the first "event 254" shows it taken; "closed" when the
service ended the session; "refused" (exit status 1) when the service closed the connection before
the login ended (no client slot for it).

Commands:
  notify TEXT BCAST    select notifyVCC("TEXT", BCAST); TEXT holds no blanks
  query STATEMENT      the rest of the line as a statement
  column STATEMENT     as query, answered with the first cell of every row
  queryhex HEX         the statement given as hex, for bytes that a line cannot carry (line
                       breaks and other control characters)
  status               select getStatus(), written as "status STATUS id=N state=N error=N
                       server=S port=N user=U owner=0|1 persistent=0|1 sameuser=0|1"
  oversize             a statement longer than the service takes (1 MiB + 1 byte, announced
                       only): its answer, then the end of the session
  flood N S1 | S2 ...  N statements without pause, the given ones in turn (each waits for its
                       answer), written as "flooded N STATUS..." with every status they got
  sessions N           the program's own session ended, then N sessions of the same user
                       and the program's end: one session after another, each ended as soon
                       as its login ends (the next begins once the service has closed it), a
                       refused login tried again (refused: the service closed the connection
                       before the login ended; at most N in all), written as "sessions MADE
                       REFUSED"
  quit
"""
import os
import select
import socket
import struct
import sys
import threading

from rpc_misbehaving_peer import closed, counted, read_exact, tls

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "lib", "tinydb"))
import wire_peer  # noqa: E402

PROTOCOL_VERSION = 22  # the first byte of every update datagram
STRING, INT = 1, 2  # cell types
# A program registers again at this pace until its first update datagram comes, a bounded number
# of times (as the client library does, once a second).
REGISTRATION_REPEAT_S, REGISTRATIONS = 0.5, 120
OUTPUT = threading.Lock()


def say(*words):
    with OUTPUT:
        print(" ".join(str(w) for w in words), flush=True)


def log_in(port, user, description="peer"):
    """TLS, then the login with a session under the user name; (socket, slot index), or None
    when the service refuses that name."""
    sock = tls(port)
    sock.sendall(b"\x01")
    read_exact(sock, 2)  # the methods: plain, end
    sock.sendall(b"\x02\x81")  # plain login with a session
    if read_exact(sock, 1) != b"\x01":
        raise SystemExit("method refused")
    sock.sendall(counted(user) + counted(""))
    if read_exact(sock, 1) != b"\x01":
        sock.close()
        return None
    read_exact(sock, 13)
    sock.sendall(b"\x05" + description.encode().ljust(32, b"\0"))
    read_exact(sock, 1)
    return sock, struct.unpack(">I", read_exact(sock, 4))[0]


def register_updates(service, slot, size=4, session=None):
    """A UDP socket that asks for the slot's update datagrams, as the client library's does: bound
    to 0.0.0.0 (it holds its port on every address, which is what the service takes as proof that
    the registration is its own) and never connected, the registration sent to the service's
    address; size other than 4 sends a registration the service must refuse.

    The service reads registrations only when it sends, and loopback may still hold the datagram
    (its CPU's backlog) when the send call returns. With the session's socket this returns once
    the registration waits on the service's socket: sent from one CPU, the datagram leaves the
    backlog before a request sent after it from the same CPU, so the answer proves it arrived.
    Taking it is the service's doing, a moment later: the status it then sends shows it."""
    updates = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    cpus = os.sched_getaffinity(0)
    try:
        updates.bind(("0.0.0.0", 0))
        os.sched_setaffinity(0, {min(cpus)})  # this thread only
        send_registration(updates, service, slot, size)
        if session is not None:
            request(session, "select keepalive()")
    except BaseException:
        updates.close()
        raise
    finally:
        os.sched_setaffinity(0, cpus)
    return updates


def send_registration(updates, service, slot, size=4):
    updates.sendto(struct.pack(">I", slot)[:size].ljust(size, b"\0"), service)


def request(sock, statement):
    """One query request; (status, the whole reply: header and body)."""
    text = (statement if isinstance(statement, bytes) else statement.encode()) + b"\0"
    sock.sendall(struct.pack(">B3xII", 1, len(text), 0) + text)  # a query request
    header = read_exact(sock, 16)
    _, length, status, _ = struct.unpack(">B3xIII", header)
    return status, header + (read_exact(sock, length) if status == 0 else b"")


def query(sock, statement):
    """The reply's status and the cells of its first row."""
    status, reply = request(sock, statement)
    rows = rows_of(reply) if status == 0 else []
    return status, rows[0] if rows else []


def rows_of(reply):
    """The rows of a whole reply, its INT cells as int, STRING cells as str, others as hex."""
    types, rows = [], []
    for line in wire_peer.decode(reply):
        word, _, rest = line.partition(" ")
        if word == "column":
            types.append(int(rest.split()[0]))
        elif word == "row":
            rows.append([])
        elif word == "cell":
            value = bytes.fromhex(rest)
            kind = types[len(rows[-1])]
            rows[-1].append(int.from_bytes(value, "big") if kind == INT else
                            value.rstrip(b"\0").decode(errors="replace") if kind == STRING else value.hex())
    return rows


def status_line(sock):
    """The answer of getStatus as one line of key=value fields (the rows' order)."""
    status, reply = request(sock, "select getStatus()")
    if status != 0:
        return f"status {status}"
    rows = rows_of(reply)
    return (f"status 0 id={rows[1][0]} state={rows[2][0]} error={rows[3][0]} server={rows[0][1]} "
            f"port={rows[4][0]} user={rows[1][1]} owner={rows[5][0]} persistent={rows[6][0]} "
            f"sameuser={rows[7][0]}")


def oversize(sock):
    """Announces a statement one byte longer than the service takes: its answer's status."""
    sock.sendall(struct.pack(">B3xII", 1, (1 << 20) + 1, 0))
    return struct.unpack(">B3xIII", read_exact(sock, 16))[2]


def print_updates(updates, service, slot):
    """Writes each update from the service; until the first one comes, the registration is sent
    again every REGISTRATION_REPEAT_S (it may have been lost in a flood of the service's port, or
    not yet taken), at most REGISTRATIONS times."""
    repeats = 0
    heard = False
    while True:
        if not heard and repeats < REGISTRATIONS:
            if not select.select([updates], [], [], REGISTRATION_REPEAT_S)[0]:
                send_registration(updates, service, slot)
                repeats += 1
                if repeats == REGISTRATIONS:
                    say("not registered")
                continue
        try:
            datagram, source = updates.recvfrom(1024)
        except OSError:
            return
        if source != service or len(datagram) < 4 or datagram[0] != PROTOCOL_VERSION:
            continue
        heard = True
        kind = datagram[1]
        text = datagram[4:].split(b"\0", 1)[0].decode(errors="replace") if kind == 253 else ""
        say("event", kind, text)


def sessions(port, user, description, count):
    """count sessions, each ended as soon as its login ends; a refused login is tried again, up
    to count refusals in all: (made, refused)."""
    made = refused = 0
    while made < count and refused < count:
        try:
            session = log_in(port, user, description)
        except (OSError, EOFError):  # ssl.SSLError included
            refused += 1
            continue
        if session is None:
            raise SystemExit("login refused")
        session[0].shutdown(socket.SHUT_WR)
        closed(session[0])  # the service has ended the session
        session[0].close()
        made += 1
    return made, refused


def main():
    port, user = int(sys.argv[1]), sys.argv[2]
    description = sys.argv[3] if len(sys.argv) > 3 else "peer"
    try:
        session = log_in(port, user, description)
    except (OSError, EOFError):  # ssl.SSLError included
        say("refused")
        raise SystemExit(1)
    if session is None:
        raise SystemExit("login refused")
    sock, slot = session
    service = sock.getpeername()
    updates = register_updates(service, slot, session=sock)
    say("ready")
    threading.Thread(target=print_updates, args=(updates, service, slot), daemon=True).start()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "notify":
            status, cells = query(sock, 'select notifyVCC("%s", %s)' % (words[1], words[2]))
            say("answer", status, *cells)
        elif words[0] == "query":
            status, cells = query(sock, line.split(None, 1)[1].strip())
            say("answer", status, *cells)
        elif words[0] == "queryhex":
            status, cells = query(sock, bytes.fromhex(words[1]))
            say("answer", status, *cells)
        elif words[0] == "column":
            status, reply = request(sock, line.split(None, 1)[1].strip())
            say("column", status, *(row[0] for row in (rows_of(reply) if status == 0 else []) if row))
        elif words[0] == "status":
            say(status_line(sock))
        elif words[0] == "flood":
            count, statements = int(words[1]), [s.strip() for s in line.split(None, 2)[2].split("|")]
            statuses = {request(sock, statements[i % len(statements)])[0] for i in range(count)}
            say("flooded", count, *sorted(statuses))
        elif words[0] == "sessions":
            sock.close()
            say("sessions", *sessions(port, user, description, int(words[1])))
            return
        elif words[0] == "oversize":
            say("answer", oversize(sock))
            if closed(sock):
                say("closed")
        elif words[0] == "quit":
            break
    sock.close()


if __name__ == "__main__":
    main()
