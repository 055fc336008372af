#!/usr/bin/python3
"""One user program of the randomised service test, run as a local user (setpriv). It speaks the
service's RPC by hand and follows one command a line (a JSON object) from standard input,
answering each with one line "= {JSON}"; each update datagram it hears is reported at once as a
line "! {JSON}".

usage: random_user_program.py PORT

Commands, by "op":
  login name description  TLS and a login with a session: {"slot": N}, or {"refused": true}
  logout                  ends the session: {}
  register slot size [taken]
                          a new UDP socket (bound to 0.0.0.0 and unconnected, as the client
                          library's; the previous one is closed) sends a registration of
                          size bytes for the slot: {"port": N}; logged in, once the
                          registration waits on the service's socket; with taken, once the
                          service took it (its first datagram came, the registration sent
                          again every 0.5 s until then, for at most TAKEN_WAIT_S)
  drop                    closes the UDP socket: {}
  call statement          one query request: {"status": S, "rows": [[number, text], ...]},
                          {"closed": true} when the service ends the session instead of
                          answering
  oversize                a request that announces a statement over 1 MiB and sends its first
                          16 KiB: {"status": S, "closed": true or false} (whether the service
                          then ends the session), or {"closed": true} without an answer
  wait_state state ms [leave] [then]
                          getStatus until the state reads so (with leave: reads another),
                          awaiting between two questions a status datagram or ASK_AGAIN_S,
                          whichever comes first (no datagram is owed for a state just read):
                          {"state": N} (the last one read); with then, that statement follows
                          at once and its answer (as call's) comes as "then"

Datagram reports: {"type": 253, "text": T} (notification), {"type": 254, "id": N, "state": N,
"owner": 0|1, "user": U} (status), {"malformed": HEX} for anything that is not one of the two; each with
"port", the UDP port that heard it. Datagrams from other addresses than the service's are not
reported.

Standard error carries only the unexpected: tracebacks, and the program's threads on SIGUSR1.
"""
import faulthandler
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "vpn", "tunnelsvc", "src", "rpc"), os.path.join(ROOT, "lib", "tinydb")]
from rpc_user_peer import (PROTOCOL_VERSION, REGISTRATION_REPEAT_S, log_in, read_exact, register_updates,  # noqa: E402
                           request, rows_of, say, send_registration)
import wire_peer  # noqa: E402

STATUS, NOTIFICATION = 254, 253
STATUS_RECORD = 456
USER_FIELD = slice(296, 296 + 128)  # of the status record
CLOSE_WAIT_S = 10  # how long a session the service is expected to end may take to close
OVERSIZE = (1 << 20) + 64  # the statement's announced length: over the service's 1 MiB
OVERSIZE_SENT = 16 << 10  # what is sent of it: loopback takes it without the service reading
TAKEN_WAIT_S = 20  # how long a registration that must be taken may take
ASK_AGAIN_S = 1.0  # wait_state asks again after this long without a status datagram


def ended(sock, seconds):
    """Whether the service ends the connection within the time without sending anything more."""
    before = sock.gettimeout()
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except TimeoutError:
        return False
    except OSError:  # a reset, or TLS ended without its close notification
        return True
    finally:
        sock.settimeout(before)


def datagram_report(datagram):
    """What a datagram says, or that it is none the service may send."""
    if len(datagram) >= 4 and datagram[0] == PROTOCOL_VERSION:
        kind, length = datagram[1], struct.unpack(">H", datagram[2:4])[0]
        content = datagram[4:]
        if kind == STATUS and length == STATUS_RECORD == len(content):
            vpn_id, state = struct.unpack(">II", content[:8])
            user = content[USER_FIELD].split(b"\0", 1)[0].decode(errors="replace")
            return {"type": STATUS, "id": vpn_id, "state": state, "owner": int(content[20:24] != bytes(4)),
                    "user": user}
        if kind == NOTIFICATION and length == len(content) and content.endswith(b"\0") and b"\0" not in content[:-1]:
            return {"type": NOTIFICATION, "text": content[:-1].decode(errors="replace")}
    return {"malformed": datagram.hex()}


class Program:
    def __init__(self, port):
        self.service = ("127.0.0.1", port)
        self.sock = None
        self.updates = None  # (UDP socket, its listening thread)
        self.statuses = threading.Condition()
        self.status_count = 0

    def listen(self, updates, port, heard):
        """Reports what the socket hears until drop shuts it down (heard set at its first report);
        the socket is closed only after this returns, so its descriptor cannot be another
        socket's meanwhile."""
        while True:
            try:
                datagram, source = updates.recvfrom(2048)
            except OSError:
                return
            if not datagram and (self.updates is None or self.updates[0] is not updates):
                return  # shut down by drop; what was queued before came first
            if source != self.service:
                continue  # the socket is not connected: only the service's datagrams count
            report = dict(datagram_report(datagram), port=port)
            say("!", json.dumps(report))
            heard.set()
            if report.get("type") == STATUS:
                with self.statuses:
                    self.status_count += 1
                    self.statuses.notify_all()

    def login(self, name, description):
        self.logout()
        session = log_in(self.service[1], name, description)
        if session is None:
            return {"refused": True}
        self.sock, slot = session
        return {"slot": slot}

    def logout(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        return {}

    def register(self, slot, size, taken=False):
        self.drop()
        updates = register_updates(self.service, slot, size, self.sock)
        port = updates.getsockname()[1]
        heard = threading.Event()
        listener = threading.Thread(target=self.listen, args=(updates, port, heard), daemon=True)
        self.updates = (updates, listener)
        listener.start()
        if taken:
            deadline = time.monotonic() + TAKEN_WAIT_S
            while not heard.wait(REGISTRATION_REPEAT_S):
                if time.monotonic() > deadline:
                    return {"port": port, "error": f"no datagram from the service in {TAKEN_WAIT_S} s"}
                send_registration(updates, self.service, slot, size)
        return {"port": port}

    def drop(self):
        if self.updates is not None:
            updates, listener = self.updates
            self.updates = None
            # shutdown wakes the listening thread, which a close alone would not.
            try:
                updates.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.join()
            updates.close()
        return {}

    def call(self, statement):
        if self.sock is None:
            return {"error": "not logged in"}
        try:
            status, reply = request(self.sock, statement)
        except TimeoutError:
            return {"error": "no answer in %d s" % self.sock.gettimeout()}
        except (EOFError, OSError):
            self.logout()
            return {"closed": True}
        answer = {"status": status}
        if status == 0:
            try:
                answer["rows"] = rows_of(reply)
            except (wire_peer.Invalid, IndexError) as error:
                answer["invalid"] = str(error)
        return answer

    def oversize(self):
        """The service must refuse the statement by its announced length, before reading it."""
        if self.sock is None:
            return {"error": "not logged in"}
        statement = ('select notifyVCC("' + "x" * OVERSIZE).encode()[:OVERSIZE_SENT]
        try:
            self.sock.sendall(struct.pack(">B3xII", 1, OVERSIZE, 0) + statement)
            status = struct.unpack(">B3xIII", read_exact(self.sock, 16))[2]
        except TimeoutError:
            return {"error": "no answer in %d s" % self.sock.gettimeout()}
        except (EOFError, OSError):
            self.logout()
            return {"closed": True}
        answer = {"status": status, "closed": ended(self.sock, CLOSE_WAIT_S)}
        if answer["closed"]:
            self.logout()
        return answer

    def get_state(self):
        answer = self.call("select getStatus()")
        return answer["rows"][2][0] if "rows" in answer else None

    def wait_state(self, state, ms, leave=False, then=None):
        answer = self.await_state(state, ms, leave)
        if then is not None:
            answer["then"] = self.call(then)
        return answer

    def await_state(self, state, ms, leave):
        deadline = time.monotonic() + ms / 1000
        while True:
            with self.statuses:
                seen = self.status_count
            now = self.get_state()
            remaining = deadline - time.monotonic()
            if (now != state if leave else now == state) or now is None or remaining <= 0:
                return {"state": now}
            with self.statuses:
                self.statuses.wait_for(lambda: self.status_count > seen, timeout=min(remaining, ASK_AGAIN_S))


def main():
    faulthandler.register(signal.SIGUSR1)  # the test asks where a program hangs
    program = Program(int(sys.argv[1]))
    for line in sys.stdin:
        command = json.loads(line)
        op = command.pop("op")
        try:
            answer = getattr(program, op)(**command)
        except (OSError, EOFError) as error:
            answer = {"error": f"{type(error).__name__}: {error}"}
        say("=", json.dumps(answer))
    program.logout()
    program.drop()


if __name__ == "__main__":
    main()
