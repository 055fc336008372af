#!/usr/bin/python3
"""A seeded random run of several user programs against the real service. Six to eight programs
of root, nobody and a user the test creates log in and out, register and drop their update
sockets and call every RPC function with plausible and hostile arguments, one step at a time,
while the test rewrites persistent.cfg (active, inactive, a dead port, a wrong fingerprint or
password, unreadable, missing) with SIGHUP, kills and restarts the VPN server and takes the link
down and up. After every step: the service lives, no call hangs, no program acts on a
connection that a program of another local user owns or hears another user's notifications.
Updates must arrive: after a connect answered 0 (or a reload that started a connection) every
program registered for its own slot hears a status datagram of that connection or a later one,
and after a notification every such program it is meant for hears it. Every connect carries a
user name of its own (the test server takes VPN_USER+N as VPN_USER): once a connect is refused,
no status that any program reads may show its name, since a refused attempt changes nothing.
persistent.cfg holds only what the test wrote there, or that with the pin of its own server's
certificate; in the runs (chosen by the seed) in which the service trusts the server's
certificate as a system CA would, such pins happen. A certificate question never waits for
nobody: when its owner may have lost it and nobody owns the connection, the connection leaves
"connecting" (how others see a question) while the server and the link stay up. While the
persistent connection that the service has loaded is active, a connected status is that
connection's own (its server and user, nobody's, persistent) unless a connect with the persistent
flag still waits for its owner (persistent_invariant.py). The service's resolv.conf names the
world's name server, which never answers the names below stall.example (and notes each asked);
the world also has a server that trickles a byte at a time. Some world events are scenarios of
what these faults need (random_scenarios.py: a connect at a drop, a question made persistent, a
pin for another server, a reload under a persistent question, a persistent question refused, two
reloads in one disconnection, a stop of a connect to names that never resolve, a stop of a
connect to the trickling server); each brings about what it starts from; the seed orders them and
they come one after another while the run lasts. The summary, also of a failed run, counts how
often each was planned, ran to its end and was skipped (why), and why one was not planned, and
names the scenario in which each fault was recorded. At the end, with the persistent connection
off and everything disconnected: routes, the adapter's addresses and resolv.conf are as at the
start, and the service stops cleanly without a sanitizer report. Needs root.

ZT_RANDOM_SEED sets the seed (a new one by default; printed at the start and in every failure),
ZT_RANDOM_SECONDS the duration (90). The seed fixes every choice: which program acts, what it
does and with which arguments, and what happens around the service. The service's timing may
still change an answer, and so a value that a later step reuses (a connection id), and the step
at which a scenario comes.
ZT_LAUNCHER (words) runs the service and the VPN server through a launcher (setarch for the
ThreadSanitizer build)."""

import collections
import ctypes
import json
import os
import pwd
import queue
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns_support import IP, Namespaces, run, unique_name  # noqa: E402
from persistent_invariant import UNREADABLE, PersistentInvariant  # noqa: E402
from random_scenarios import TRICKLE_INTERVAL_S, Scenarios  # noqa: E402
from random_walk import MARK, NOTIFY_LIMIT, TAG, USER_MARK, Ownership, Walk, weighted  # noqa: E402
from service_support import (DEAD_PORT, OUTER_SERVER, RPC_PORT, VPN_USER, ServiceWorld, client_threads,  # noqa: E402
                             persistent_cfg, sanitizer_reports)
from trickle_server import TricklingServer, listening  # noqa: E402
from world_name_server import WorldNameServer  # noqa: E402

SEED = int(os.environ.get("ZT_RANDOM_SEED") or random.SystemRandom().randrange(1 << 32))
SECONDS = float(os.environ.get("ZT_RANDOM_SECONDS", "90"))
LAUNCHER = os.environ.get("ZT_LAUNCHER", "").split()
PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "random_user_program.py")

Fault = collections.namedtuple("Fault", "step scenario text")  # scenario: the one under way, or None

CALL_TIMEOUT_S = 45  # the program gives up on an answer after 30 s: either way a hang
EVENT_TIMEOUT_S = 30  # a log line, a reload, the server's start
DELIVERY_TIMEOUT_S = 20  # an update datagram the service owes a program
WORLD_RATE = 0.004  # share of steps that change the world instead of a program acting
ZERO_PIN = ":".join(["00"] * 16)  # a fingerprint no certificate has


class LogFollower:
    """Reads the service's debug.log as it grows, also across its rotation (the full file is
    renamed away), and awaits lines with inotify."""

    MASK = 0x2 | 0x80 | 0x100  # IN_MODIFY, IN_MOVED_TO, IN_CREATE

    def __init__(self, directory, report, name="debug.log"):
        self.report = report  # makes the failure's text
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, directory.encode(), self.MASK) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + directory)
        self.path = os.path.join(directory, name)
        self.file = None
        self.partial = b""
        self.recent = collections.deque(maxlen=40)

    def close(self):
        os.close(self.fd)
        if self.file:
            self.file.close()

    def new_lines(self):
        """The complete lines written since the last call."""
        data = b""
        while True:
            if self.file is None:
                try:
                    self.file = open(self.path, "rb")
                except FileNotFoundError:
                    break
            chunk = self.file.read()
            data += chunk
            if chunk:
                continue
            try:
                renamed = os.stat(self.path).st_ino != os.fstat(self.file.fileno()).st_ino
            except FileNotFoundError:
                renamed = True
            if not renamed:
                break
            self.file.close()  # the rotated file is read to its end: on with the new one
            self.file = None
        complete, _, self.partial = (self.partial + data).rpartition(b"\n")
        lines = complete.decode(errors="replace").splitlines()
        self.recent.extend(lines)
        return lines

    def skip(self):
        self.new_lines()

    def wait_for(self, text, timeout=EVENT_TIMEOUT_S):
        """The first new line that holds the text, or one of the texts of a tuple."""
        texts = text if isinstance(text, tuple) else (text,)
        deadline = time.monotonic() + timeout
        while True:
            found = next((line for line in self.new_lines() if any(t in line for t in texts)), None)
            if found is not None:
                return found
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(self.report(f"no line {text!r} in debug.log within {timeout} s; last lines:\n"
                                                 + "\n".join(self.recent)))
            if select.select([self.fd], [], [], remaining)[0]:
                os.read(self.fd, 65536)


class Run:
    """What the run saw: its steps, counts and the faults it found."""

    def __init__(self, seed):
        self.seed = seed
        self.steps = collections.deque(maxlen=30)
        self.step = 0
        self.counts = collections.Counter()
        self.faults = []  # Fault
        self.scenario = None  # the scenario under way
        self.lock = threading.Lock()
        self.service = None
        self.current_id = 0  # the highest connection id an answer showed
        self.slowest = []  # [(seconds, what)], the five slowest answers
        self.slowest_delivery = (0.0, "none")  # (seconds, what) of the update awaited longest
        self.started = None  # when the steps began
        self.ports = collections.defaultdict(list)  # UDP port: its registrations, to explain a datagram
        self.programs = []  # every UserProgram, for their standard error in a report
        self.registrations = 0
        self.last_registration = {}  # slot: the number of the last 4-byte registration for it
        self.marks = 0  # connects that carried a user name of their own
        self.shown_marks = {}  # such a name: where a status first showed it
        self.refused_marks = {}  # the name of a refused connect: the step that refused it
        self.disturbances = 0  # server kills and link downs so far
        self.question = None  # (connection id, disturbances) of a question its owner was seen to hold
        self.invariant = PersistentInvariant(self)

    def note(self, text):
        self.steps.append(f"{self.step}: " + text[:240].encode("unicode_escape").decode())

    def fault(self, text):
        with self.lock:
            self.faults.append(Fault(self.step, self.scenario, text))

    def recorded_faults(self):
        with self.lock:
            return list(self.faults)

    def faults_text(self):
        return "\n".join(f"step {fault.step}" + (f" (scenario {fault.scenario})" if fault.scenario else "")
                         + f": {fault.text}" for fault in self.recorded_faults())

    def timed(self, seconds, what):
        self.slowest = sorted(self.slowest + [(seconds, f"step {self.step}: {what[:100]}")], reverse=True)[:5]

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] += n

    def new_mark(self, base):
        """A user name that no other connect carries."""
        self.marks += 1
        return f"{base}{USER_MARK}{self.marks}"

    def shown_user(self, user, where):
        """A status showed the connection's user: never the name of a refused connect."""
        if not MARK.match(user):
            return
        with self.lock:
            self.shown_marks.setdefault(user, f"step {self.step}, {where}")
            refused = self.refused_marks.get(user)
        if refused:
            self.fault(f"{where} shows the user {user} of the connect refused at {refused}")

    def refused(self, mark, what):
        """A connect was refused: its user name must never show (nor have shown) in a status."""
        with self.lock:
            self.refused_marks[mark] = f"step {self.step} ({what})"
            shown = self.shown_marks.get(mark)
        if shown:
            self.fault(f"the user {mark} of a refused connect ({what}) was shown at {shown}")

    def status_read(self, program, rows):
        """A getStatus answer: its user, and whether its owner is asked about a certificate."""
        self.shown_user(rows[1][1], f"getStatus of {program.name}")
        self.invariant.status(program, rows)
        vpn_id, state, is_owner = rows[1][0], rows[2][0], rows[5][0] == 1
        if state == 2 and is_owner:
            self.question = (vpn_id, self.disturbances)
        elif state not in (1, 2):  # the question, if any, is over
            self.question = None

    def registered(self, program, slot, size, port):
        """A registration the program sent (and the service queued) from a new socket."""
        self.registrations += 1
        if size == 4:
            self.last_registration[slot] = self.registrations
        own = size == 4 and slot == program.slot
        program.registration = (port, program.session, self.registrations) if own else None
        self.ports[port].append(f"step {self.step} by {program.name} for slot {slot} ({size} bytes)")

    def report(self, what):
        into = f", {time.monotonic() - self.started:.0f} s, {self.counts['calls']} calls" if self.started else ""
        into += f", in scenario {self.scenario}" if self.scenario else ""
        return (f"seed {self.seed} (ZT_RANDOM_SEED={self.seed} reproduces it), step {self.step}{into}: {what}\n"
                "last steps:\n" + "\n".join(self.steps) + "\n" + self.errors() + self.service_state())

    def errors(self):
        """What the programs wrote on their standard error (the dump of threads a report asked
        for is taken away by that report)."""
        text = ""
        for program in self.programs:
            with program.errors_changed:
                lines = list(program.errors)
            if lines:
                text += f"standard error of {program.name}:\n" + "\n".join(lines) + "\n"
        return text

    def service_state(self):
        """Whether the service still runs (a call that failed may be its end), and its report."""
        if self.service is None:
            return ""
        try:
            self.service.proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            return "the service runs"
        lines = self.service.tail(10 ** 6).splitlines()
        first = next((i for i, line in enumerate(lines) if "Sanitizer" in line or "runtime error" in line),
                     max(len(lines) - 40, 0))
        return f"the service ended with {self.service.proc.returncode}:\n" + "\n".join(lines[first:first + 40])


class Unreadable:
    """A line of a program's standard output that is neither an answer nor a datagram report."""

    def __init__(self, line, error):
        self.line, self.error = line, error


class UserProgram:
    """A random_user_program.py process run as one local account, and what the test knows of
    its session. Its standard output carries answers and datagram reports only, read by one
    thread; its standard error, by another."""

    def __init__(self, run, index, account, netns, name=None):
        self.run, self.index, self.account = run, index, account
        self.uid = account.pw_uid
        self.name = name or f"program {index} ({account.pw_name})"
        self.login_name = None  # of the current session; None when logged out
        self.eligible = False
        self.slot = None
        self.own_id = 0  # the id its last connect answered
        self.sent = 0  # notifications sent
        self.question_open = False  # it connected and has not answered the certificate question yet
        self.session = 0  # counts its sessions
        self.registration = None  # (port, session, number) of its registration for its own slot
        self.status_ids = {}  # UDP port: the highest connection id of the status datagrams heard there
        self.tags = collections.defaultdict(set)  # UDP port: the tags of the notifications heard there
        self.heard_changed = threading.Condition()
        argv = ["/usr/bin/python3", "-B", PROGRAM, str(RPC_PORT)]
        if self.uid != 0:
            argv = ["setpriv", f"--reuid={self.uid}", f"--regid={account.pw_gid}", "--clear-groups", "--"] + argv
        self.proc = subprocess.Popen(Namespaces.cmd(netns, argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.answers = queue.Queue()
        self.errors = collections.deque(maxlen=200)  # its standard error: a traceback, or the dump of its threads
        self.errors_changed = threading.Condition()
        self.dumping = False  # the test asked for its threads: standard error is no fault now
        self.pending = None  # the command awaiting its answer
        run.programs.append(self)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.error_reader = threading.Thread(target=self.read_errors, daemon=True)
        self.error_reader.start()

    @property
    def logged_in(self):
        return self.login_name is not None

    def read(self):
        """Every line is an answer or a datagram report; any other is a fault at once. An answer
        line that cannot be read goes to the command waiting for it; another line is no answer.
        This thread never ends before the output does."""
        try:
            for line in self.proc.stdout:
                try:
                    self.take(line)
                except (ValueError, KeyError, TypeError, AttributeError) as error:
                    self.run.fault(f"{self.name} wrote a line the test cannot read ({error}) while {self.pending} "
                                   f"awaited its answer: {line!r}")
                    if line.startswith("= "):
                        self.answers.put(Unreadable(line, error))
        except BaseException as error:
            self.run.fault(f"reading the output of {self.name} failed: {error!r}")
        finally:
            self.answers.put(None)

    def take(self, line):
        kind, report = line[:2], json.loads(line[2:])
        if not isinstance(report, dict):
            raise ValueError("not an object")
        if kind == "= ":
            self.answers.put(report)
        elif kind == "! ":
            self.heard(report)
        else:
            raise ValueError("neither an answer nor a datagram")

    def read_errors(self):
        """Standard error holds only the dump of threads the test asks for; anything else there
        is a fault."""
        try:
            for line in self.proc.stderr:
                with self.errors_changed:
                    self.errors.append(line.rstrip("\n"))
                    self.errors_changed.notify_all()
                    if not self.dumping:
                        self.run.fault(f"{self.name} wrote on its standard error: {line.rstrip()}")
        except BaseException as error:
            self.run.fault(f"reading the standard error of {self.name} failed: {error!r}")

    def heard(self, report):
        port = report["port"]
        if "malformed" in report:
            self.run.fault(f"{self.name} heard a datagram the service does not send: {report['malformed'][:80]}")
        elif report["type"] == 254:
            self.run.count(f"status datagrams of state {report['state']}")
            self.run.shown_user(report["user"], f"a status datagram of connection {report['id']} to {self.name}")
            self.run.invariant.datagram(report["id"], report["state"])
            with self.heard_changed:
                self.status_ids[port] = max(self.status_ids.get(port, 0), report["id"])
                self.heard_changed.notify_all()
        else:
            self.run.count("notifications heard")
            tag = TAG.match(report["text"])
            if tag and int(tag.group(1)) not in (0, self.uid):
                self.run.fault(f"{self.name} of uid {self.uid} heard a notification of uid {tag.group(1)} "
                               f"(program {tag.group(2)}): {report['text'][:60]}; its port {port} was "
                               "registered at " + ", ".join(self.run.ports[port][-6:]))
            if len(report["text"]) > NOTIFY_LIMIT:
                self.run.fault(f"{self.name} heard a notification of {len(report['text'])} characters")
            if tag:
                with self.heard_changed:
                    self.tags[port].add(tag.group(0))
                    self.heard_changed.notify_all()

    def update_port(self):
        """The port on which the program hears every update of its session, or None: it
        registered its own slot from there in this session (the service took the registration
        before the answer), and no registration for that slot came later."""
        if self.registration is None or not self.logged_in:
            return None
        port, session, number = self.registration
        return port if session == self.session and self.run.last_registration.get(self.slot) == number else None

    def await_heard(self, seen, timeout):
        """Until seen() (under the lock of what was heard) holds; False when the time ran out."""
        with self.heard_changed:
            return self.heard_changed.wait_for(seen, timeout)

    def command(self, op, timeout=CALL_TIMEOUT_S, **fields):
        self.pending = f"{op} {fields.get('statement', '')}".strip()[:100]
        try:
            self.proc.stdin.write(json.dumps(dict(fields, op=op)) + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise AssertionError(self.run.report(f"{self.name} ended"))
        asked = time.monotonic()
        try:
            answer = self.answers.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(self.run.report(f"{self.name}: no answer to {op} in {timeout} s\n" + self.stacks()))
        self.run.timed(time.monotonic() - asked, f"{self.name} {op} {fields.get('statement', '')}")
        if answer is None:
            self.answers.put(None)
            raise AssertionError(self.run.report(f"{self.name} ended"))
        if isinstance(answer, Unreadable):
            raise AssertionError(self.run.report(f"{self.name} answered {op} with a line the test cannot read "
                                                 f"({answer.error}): {answer.line!r}"))
        if "error" in answer:
            raise AssertionError(self.run.report(f"{self.name}: {op} failed: {answer['error']}"))
        return answer

    def stacks(self):
        """Where the program's threads are: it writes them on its standard error on SIGUSR1."""
        if self.proc.poll() is not None:
            return f"the program ended with {self.proc.returncode}"
        with self.errors_changed:
            self.dumping = True
            self.errors.clear()
            os.kill(self.proc.pid, signal.SIGUSR1)
            self.errors_changed.wait_for(lambda: self.errors, timeout=5)
            while self.errors_changed.wait(timeout=0.5):  # until the dump's lines stop coming
                pass
            dump = "its threads:\n" + "\n".join(self.errors)
            self.errors.clear()
            self.dumping = False
            return dump

    def call(self, statement, once=None):
        """once: (state, ms), the statement goes as soon as the status no longer reads that state."""
        self.run.count("calls")
        if once:
            state, ms = once
            answer = self.command("wait_state", timeout=CALL_TIMEOUT_S + ms / 1000, state=state, ms=ms, leave=True,
                                  then=statement)["then"]
            if "error" in answer:
                raise AssertionError(self.run.report(f"{self.name}: {statement[:80]} failed: {answer['error']}"))
        else:
            answer = self.command("call", statement=statement)
        if statement == "select getStatus()" and answer.get("status") == 0 and len(answer.get("rows", [])) == 11:
            self.run.status_read(self, answer["rows"])
        return answer

    def code(self, statement):
        """The controller's code of a call that must run."""
        answer = self.call(statement)
        if answer.get("status") != 0 or not answer.get("rows"):
            raise AssertionError(self.run.report(f"{self.name}: {statement} answered {answer}"))
        return answer["rows"]

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)
        self.error_reader.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()


class WorldController:
    """The world around the service: persistent.cfg and SIGHUP, the VPN server, the link; and
    the test's own root program ("zt-world"), whose calls order the test's waits."""

    # Kinds of persistent.cfg, weighted: mostly off, so that the programs' own connections have
    # their turns too.
    CONFIGS = [(30, "inactive"), (15, "active"), (10, "dead port"), (8, "dead port, other pin"),
               (10, "wrong fingerprint"), (10, "wrong password"), (8, "not XML"), (7, "directory"), (10, "missing"),
               (10, "the last connection's")]

    def __init__(self, run, world, service, follower, ownership):
        self.run, self.world, self.service = run, world, service
        self.follower, self.ownership = follower, ownership
        self.invariant = run.invariant
        self.walks = []  # the programs' walks, once they run
        self.config = os.path.join(world.config_dir, "persistent.cfg")
        self.back_at = {}  # the step at which the server or the link comes back
        # The link fell since the VPN server started: a control connection whose client left
        # meanwhile may still hold the server, which serves one at a time.
        self.link_fell = False
        self.written = ("missing", None, None)  # what the test last made persistent.cfg: kind, bytes, fields
        self.last_connection = None  # (server, user, password) of the last connect answered 0
        self.own = UserProgram(run, -1, pwd.getpwuid(0), world.client_ns, name="the test's program")
        self.own.slot = self.own.command("login", name="zt-world", description="observer")["slot"]
        self.own.login_name = "zt-world"
        self.own.session = 1
        self.own_register()
        self.name_server = None  # the world's name server, which the service's resolv.conf names
        self.trickling_server = None  # the world's server that sends a byte at a time
        self.scenarios = Scenarios(self)
        self.events = [(50, self.rewrite_config), (10, self.hang_up), (10, self.stop_server),
                       (10, self.take_link_down)]

    def own_register(self):
        """Registers the test's program for its slot (again, when a program registered that slot)."""
        port = self.own.command("register", slot=self.own.slot, size=4, taken=True)["port"]
        self.run.registered(self.own, self.own.slot, 4, port)

    def listeners(self):
        """The programs, the test's own too, that must hear every update of their sessions now,
        with their ports."""
        programs = [w.program for w in self.walks] + [self.own]
        return [(p, port) for p in programs if (port := p.update_port())]

    def await_statuses(self, vpn_id, after):
        """Each listener hears a status datagram of connection vpn_id or a later one: a fan-out
        that began after the connection's start shows no older id."""
        self.await_deliveries([(p, port, f"status datagram of connection {vpn_id} or later",
                                lambda p=p, port=port: p.status_ids.get(port, 0) >= vpn_id)
                               for p, port in self.listeners()], after, "status")

    def await_deliveries(self, expected, after, kind):
        """[(program, port, what, heard)]: each program hears it within DELIVERY_TIMEOUT_S."""
        started = time.monotonic()
        for program, port, what, heard in expected:
            if not program.await_heard(heard, max(started + DELIVERY_TIMEOUT_S - time.monotonic(), 0)):
                raise AssertionError(self.run.report(
                    f"{program.name} heard no {what} on its port {port} within {DELIVERY_TIMEOUT_S} s of {after}; "
                    f"that port was registered at " + ", ".join(self.run.ports[port][-6:])
                    + f"; {self.service_udp_drops()}"))
            self.run.slowest_delivery = max(self.run.slowest_delivery,
                                            (time.monotonic() - started, f"step {self.run.step}: {what}"))
        self.run.count(f"{kind} deliveries awaited", len(expected))

    def service_udp_drops(self):
        """How many datagrams the service's UDP socket dropped (a full queue of registrations)."""
        table = self.world.namespaces.run(self.world.client_ns, ["cat", "/proc/net/udp"], check=False).stdout
        for line in table.splitlines()[1:]:
            fields = line.split()
            if fields[1].endswith(f":{RPC_PORT:04X}"):
                return f"the service's UDP socket dropped {fields[-1]} datagrams"
        return "no UDP socket of the service in /proc/net/udp"

    def event(self, r):
        weighted(r, self.events)(r)

    def status_round_trip(self):
        """The test's program reads the status: what a refused call left shows now."""
        self.own.code("select getStatus()")

    def settle_ownership(self):
        """While the owner is unknown, asks the programs whether they own the connection."""
        for program in [w.program for w in self.walks]:
            if self.ownership.owner is not Ownership.UNKNOWN:
                return
            if program.logged_in:
                rows = program.code("select getStatus()")
                fault = self.ownership.told(program, rows[5][0] == 1)
                if fault:
                    self.run.fault(fault)
        self.ownership.nobody_alive_owns()

    def owner_looks(self):
        """The owner, when the test knows it, reads the status: whether it holds a question."""
        owner = self.ownership.owner
        if owner not in (None, Ownership.UNKNOWN) and owner.logged_in:
            owner.code("select getStatus()")

    def check_question(self, after):
        """After an event that may have taken a question's owner away: with nobody owning the
        connection, the question was decided at once, so the connection leaves "connecting" (as
        programs other than the owner see a question); with the server and the link up since
        the question was seen, nothing else holds it there."""
        if self.run.question is None:
            return
        vpn_id, disturbances = self.run.question
        if disturbances != self.run.disturbances or self.world.server is None or "link" in self.back_at:
            return
        self.settle_ownership()
        if self.ownership.owner is not None:
            return
        self.run.count("questions that lost their owner")
        state = self.own.command("wait_state", timeout=CALL_TIMEOUT_S + DELIVERY_TIMEOUT_S, state=1,
                                 ms=DELIVERY_TIMEOUT_S * 1000, leave=True)["state"]
        if state == 1:
            self.run.fault(f"the certificate question of connection {vpn_id} waits for nobody: after {after}, "
                           f"nobody owns the connection and it stays connecting for {DELIVERY_TIMEOUT_S} s")
        self.run.question = None

    def check_stored(self, when):
        """persistent.cfg holds what the test wrote, or that with the pin of its own server's
        certificate when the service trusts that certificate. The service stores the password
        encrypted: a file it wrote is checked without it."""
        kind, data, fields = self.written
        if kind == "missing" or kind == "directory":
            found = os.path.isdir(self.config) if kind == "directory" else not os.path.lexists(self.config)
            if not found:
                self.run.fault(f"{when}: persistent.cfg should be {kind}, but holds {self.stored_text()}")
            return
        try:
            with open(self.config, "rb") as f:
                stored = f.read()
        except OSError:
            stored = None
        if stored == data:
            return
        world = self.world
        seen = None
        if fields and stored:
            try:
                connection = ElementTree.fromstring(stored).find("connections/connection[@type='persistent']")
                seen = {name: connection.findtext(name) for name in fields}
            except (ElementTree.ParseError, AttributeError):
                pass
        pins = {fields["fingerprint"]} if fields else set()
        if fields and world.trusted and fields["server"] == world.server_text:
            pins.add(world.fingerprint)
        if seen is None or seen["fingerprint"] not in pins or any(
                seen[name] != fields[name] for name in fields if name != "fingerprint"):
            self.run.fault(f"{when}: persistent.cfg was written by the test as {fields or data!r}; now it holds "
                           f"{seen or self.stored_text()}")

    def stored_text(self):
        try:
            with open(self.config, "rb") as f:
                return repr(f.read()[:600])
        except IsADirectoryError:
            return "a directory"
        except FileNotFoundError:
            return "no file"

    # ---- what scenarios await ------------------------------------------------------------------

    def await_own(self, state, ms, leave=False):
        """The state that the test's program reads once the connection is (leave: is no
        longer) in that state, or when the time ran out."""
        return self.own.command("wait_state", timeout=CALL_TIMEOUT_S + ms / 1000, state=state, ms=ms,
                                leave=leave)["state"]

    def await_client_thread_gone(self):
        """The VPN client's thread reports its attempt's failure before it ends, and a connect
        before its end is refused (180). Nothing announces that end: /proc is polled."""
        try:
            self.world.wait_for(lambda: not client_threads(self.service.proc.pid), "the end of the VPN client's thread",
                                EVENT_TIMEOUT_S)
        except AssertionError as error:
            raise AssertionError(self.run.report(str(error)))

    def disconnect_as_root(self, vpn_id):
        """The test's program (root) disconnects the connection with the persistent flag."""
        code = self.own.code(f"select disconnect({vpn_id}, 1)")[0][0]
        self.run.note(f"world: disconnect {vpn_id} answered {code}")
        if code == 0:
            self.run.question = None
            self.invariant.disconnected(self.own, vpn_id, True, self.file_copy())
        return code

    def separate_log(self):
        """Two identical log lines in a row from one thread are folded, so a line the test
        awaits is preceded by one of the test's own program (getStatus logs one on its thread).
        Returns the connection id that getStatus read."""
        rows = self.own.code("select getStatus()")
        self.follower.skip()
        return rows[1][0]

    def registry_barrier(self):
        """Returns once every change of the programs' registry that began has ended: a
        notification to nobody (the test's program is alone under its name) takes its lock."""
        self.own.code('select notifyVCC("zt0.-1.0", 0)')

    def rewrite_config(self, r, kind=None, reload=True):
        """persistent.cfg of that kind (else of the seed's choice), reloaded by a SIGHUP unless
        reload is False."""
        kind = kind or weighted(r, self.CONFIGS)
        if kind == "the last connection's" and self.last_connection is None:
            kind = "active"
        self.run.note(f"world: persistent.cfg {kind}")
        self.run.count("config " + kind)
        self.check_stored(f"before persistent.cfg {kind} is written")
        if os.path.isdir(self.config):
            shutil.rmtree(self.config)
        elif os.path.exists(self.config):
            os.unlink(self.config)
        world = self.world
        dead = f"{OUTER_SERVER}:{DEAD_PORT}"
        # server, user, password, fingerprint, active
        settings = {"active": (world.server_text, VPN_USER, world.password, world.fingerprint, 1),
                    "inactive": (world.server_text, VPN_USER, world.password, world.fingerprint, 0),
                    "dead port": (dead, VPN_USER, world.password, world.fingerprint, 1),
                    "dead port, other pin": (dead, VPN_USER, world.password, ZERO_PIN, 1),
                    "wrong fingerprint": (world.server_text, VPN_USER, world.password, ZERO_PIN, 1),
                    "wrong password": (world.server_text, VPN_USER, "wrong", world.fingerprint, 1)}
        if kind == "the last connection's":  # as the desktop program makes a connection persistent
            settings[kind] = self.last_connection + (world.fingerprint, 1)
        elif kind == "active, a user of its own":  # which tells whose settings a connection runs with
            settings[kind] = (world.server_text, self.run.new_mark(VPN_USER), world.password, world.fingerprint, 1)
        data, fields = None, None
        if kind in settings:
            server, user, password, fingerprint, active = settings[kind]
            data = persistent_cfg(server, password, fingerprint, active, user).encode()
            fields = {"server": server, "username": user, "fingerprint": fingerprint, "active": str(active)}
        elif kind == "not XML":
            data = b"\x00<config><connections><connection type=\"persistent\"><server>"
        if data is not None:
            self.write(data)
        elif kind == "directory":
            os.mkdir(self.config, 0o700)
        self.written = (kind if data is None else "file", data, fields)
        if reload:
            self.hang_up(r)

    def file_copy(self):
        """What a reload would load of persistent.cfg now: UNREADABLE, None (no active
        connection) or the active connection's (server, user)."""
        fields = self.written[2]
        if fields is None:
            return UNREADABLE
        return (fields["server"], fields["username"]) if fields["active"] == "1" else None

    def write(self, data):
        """As the admin tool writes it: a private file renamed into place."""
        temporary = self.config + ".new"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.rename(temporary, self.config)

    def hang_up(self, r=None):
        self.run.note("world: SIGHUP")
        self.run.count("SIGHUP")
        self.owner_looks()
        before = self.separate_log()
        self.service.proc.send_signal(signal.SIGHUP)
        # The reload holds the engine's lock from this line on, so every later call sees its end.
        self.follower.wait_for("} Reading configuration.")
        self.invariant.loaded(self.file_copy(), "a SIGHUP")
        self.ownership.reloaded()
        vpn_id = self.own.code("select getStatus()")[1][0]
        if vpn_id > before:  # the reload started a connection: its status goes out
            self.run.note(f"world: the reload started connection {vpn_id}")
            self.await_statuses(vpn_id, f"the reload that started connection {vpn_id}")
        self.check_stored("after a SIGHUP")
        self.check_question("a SIGHUP")

    def stop_server(self, r):
        """Kills the VPN server for a while (a number of steps)."""
        if self.world.server is None:
            return
        self.run.note("world: VPN server killed")
        self.run.count("server kills")
        self.run.disturbances += 1
        self.world.server.kill()
        self.world.server = None
        self.back_at["server"] = self.run.step + r.randint(20, 800)

    def start_server(self):
        self.world.start_server()
        self.link_fell = False

    def restart_server(self):
        """A VPN server that no control connection of the link's fall holds (the connection
        is idle)."""
        self.run.note("world: VPN server restarted")
        self.run.count("server restarts for a scenario")
        self.run.disturbances += 1
        self.world.server.kill()
        self.start_server()

    def take_link_down(self, r):
        """Takes the link between the service's and the server's namespaces down for a while."""
        if "link" in self.back_at:
            return
        self.run.note("world: link down")
        self.run.count("link downs")
        self.run.disturbances += 1
        self.link_fell = True
        self.set_link("down")
        self.back_at["link"] = self.run.step + r.randint(20, 800)

    def set_link(self, state):
        self.world.namespaces.run(self.world.server_ns, [IP, "link", "set", self.world.veth_server, state])

    def restore(self, everything=False):
        """Starts the server again and brings the link up when their time came."""
        for what, step in sorted(self.back_at.items()):
            if everything or step <= self.run.step:
                del self.back_at[what]
                self.run.note(f"world: {what} back")
                if what == "server":
                    self.start_server()
                else:
                    self.set_link("up")

    def snapshot(self):
        """Routes of every table, the adapter's IPv4 addresses, resolv.conf."""
        world = self.world
        return {"routes": world.namespaces.run(world.client_ns, [IP, "-4", "route", "show", "table", "all"]).stdout,
                "adapter": world.namespaces.run(world.client_ns, [IP, "-4", "-o", "addr", "show", "dev", "vifnet0"],
                                                check=False).stdout,
                "resolv.conf": world.resolv_bytes().decode(errors="replace")}

    def quiet_down(self, walks):
        """The end: link and server back, the persistent connection off, every program gone,
        the connection disconnected by root; returns the state that root's program reads."""
        self.restore(everything=True)
        self.rewrite_config(None, "inactive")
        for walk in walks:
            if walk.program.logged_in:
                walk.log_out(None)
        rows = self.own.code("select getStatus()")
        vpn_id, state = rows[1][0], rows[2][0]
        if state != 0:
            self.disconnect_as_root(vpn_id)
        # Another root program may have taken its registration meanwhile.
        self.own_register()
        return self.own.command("wait_state", timeout=CALL_TIMEOUT_S + 60, state=0, ms=60000)["state"]


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class RandomProgramsTest(unittest.TestCase):
    def test_random_programs_against_the_service(self):
        rng = random.Random(SEED)
        trusted = rng.random() < 0.5
        print(f"\nseed {SEED}, {SECONDS:.0f} s, the server's certificate {'' if trusted else 'not '}trusted",
              file=sys.stderr, flush=True)
        self.run_ = Run(SEED)
        began = time.monotonic()
        start = self.start_world(trusted)
        walks = self.start_programs(rng)
        self.run_.started = time.monotonic()
        self.ended = None
        # The summary also when the run fails: what was planned, ran and skipped until then.
        passed = False
        try:
            self.walk(rng, walks, self.run_.started + SECONDS)
            self.ended = time.monotonic()
            state = self.controller.quiet_down(walks)
            self.check()
            if state != 0:  # the report asks the running service for its state: only on failure
                self.fail(self.run_.report(f"the connection does not end: state {state}"))
            end = self.end_state(start)
            passed = True
        finally:
            self.summary(walks, self.run_.started - began, failed=not passed)
        if end is not None:
            differences = "".join(f"{key} at the start:\n{start[key]}\n{key} at the end:\n{end[key]}\n"
                                  for key in start if start[key] != end[key])
            raise AssertionError(self.run_.report("the end differs from the start:\n" + differences))
        self.assertEqual(self.world.stop_service(self.service, timeout=60), 0, self.run_.report("exit status"))
        self.assertEqual(sanitizer_reports(self.service), [], self.run_.report("sanitizer reports"))
        self.controller.check_stored("after the service stopped")
        self.raise_faults()

    def summary(self, walks, set_up, failed):
        run_ = self.run_
        ended = self.ended or time.monotonic()
        accounts = ", ".join(w.program.account.pw_name for w in walks)
        print(f"seed {SEED}{' (failed)' if failed else ''}: {(ended - run_.started) / 60:.1f} min, {run_.step} steps, "
              f"{run_.counts['calls']} calls, {len(walks)} programs ({accounts}); "
              f"set-up {set_up:.0f} s, end {time.monotonic() - ended:.0f} s;\n"
              + ", ".join(f"{k} {v}" for k, v in sorted(run_.counts.items())) + ";\nslowest answers: "
              + "; ".join(f"{seconds:.2f} s {what}" for seconds, what in run_.slowest)
              + ";\nslowest update: {:.2f} s {}".format(*run_.slowest_delivery) + ";\n"
              + self.controller.scenarios.summary(SECONDS, failed), file=sys.stderr, flush=True)

    def start_world(self, trusted):
        """Namespaces, the VPN server (which takes VPN_USER+N as VPN_USER), the service, the
        test's own program; what the client's side looks like before anything connects."""
        user = unique_name("ztr")
        run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user])
        self.addCleanup(lambda: subprocess.run(["userdel", user], capture_output=True))
        self.accounts = [pwd.getpwnam("root"), pwd.getpwnam("nobody"), pwd.getpwnam(user)]
        self.world = world = ServiceWorld(launcher=LAUNCHER, trusted=trusted, server_extra=["--user-mark", USER_MARK])
        self.addCleanup(world.close)
        name_server = WorldNameServer(world.client_ns)
        self.addCleanup(name_server.close)
        with open(world.resolv, "wb") as f:
            f.write(name_server.resolv_conf("home.example"))
        world.start_server()
        self.service = self.run_.service = world.start_service()
        self.pid = world.service_pid(self.service)
        follower = LogFollower(os.path.join(world.base_dir, "logs"), self.run_.report)
        self.addCleanup(follower.close)
        self.ownership = Ownership()
        self.controller = WorldController(self.run_, world, self.service, follower, self.ownership)
        self.controller.name_server = name_server
        trickling_server = TricklingServer(listening("127.0.0.1", 0, world.client_ns),
                                           world.pki["chain"], world.pki["key"], TRICKLE_INTERVAL_S)
        self.addCleanup(trickling_server.close)
        self.controller.trickling_server = trickling_server
        self.addCleanup(self.controller.own.stop)
        return self.controller.snapshot()

    def start_programs(self, rng):
        """Six to eight programs: one of each account at least, the others of any."""
        chosen = self.accounts + [rng.choice(self.accounts) for _ in range(rng.randint(6, 8) - len(self.accounts))]
        rng.shuffle(chosen)
        walks = []
        for index, account in enumerate(chosen):
            program = UserProgram(self.run_, index, account, self.world.client_ns)
            self.addCleanup(program.stop)
            walks.append(Walk(self.run_, program, self.controller, self.ownership, walks))
        self.controller.walks = walks
        return walks

    def walk(self, rng, walks, deadline):
        """One step at a time: the world changes, or a program acts. Each step takes one number
        of the seed's sequence for its own choices, so what it does not use shifts nothing later.
        The walk goes on past the deadline for a scenario that every run has, until it came."""
        scenarios, started = self.controller.scenarios, self.run_.started
        scenarios.begin(random.Random(rng.getrandbits(64)), SECONDS)
        while time.monotonic() < deadline or scenarios.owed():
            self.run_.step += 1
            world_draw, step_rng = rng.random(), random.Random(rng.getrandbits(64))
            self.controller.restore()
            if scenarios.next_due(time.monotonic() - started):
                scenarios.play_next(step_rng, lambda: time.monotonic() - started)
            elif world_draw < WORLD_RATE:
                self.controller.event(step_rng)
            else:
                step_rng.choice(walks).step(step_rng)
            if self.run_.invariant.surely_active():  # the status that the step left is checked
                self.controller.own.code("select getStatus()")
            self.check()

    def end_state(self, start):
        """None when routes, addresses and resolv.conf came back to the start's; else the end's."""
        try:
            self.world.wait_for(lambda: self.controller.snapshot() == start, "the start's state", 15)
            return None
        except AssertionError:
            return self.controller.snapshot()

    def check(self):
        if self.service.proc.poll() is not None:
            raise AssertionError(self.run_.report(f"the service (pid {self.pid}) ended"))
        self.raise_faults()

    def raise_faults(self):
        if self.run_.recorded_faults():
            raise AssertionError(self.run_.report(self.run_.faults_text()))


class UserProgramTest(unittest.TestCase):
    """random_user_program.py alone: a UDP socket of the test stands for the service, which is
    all that registrations need."""

    def setUp(self):
        self.service = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.service.close)
        self.service.bind(("127.0.0.1", 0))
        self.service.settimeout(30)
        self.argv = ["/usr/bin/python3", "-B", PROGRAM, str(self.service.getsockname()[1])]

    def test_a_registration_comes_from_the_port_it_answers_and_that_port_reports_what_it_hears(self):
        program = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, bufsize=1)
        self.addCleanup(program.wait)
        self.addCleanup(program.stdin.close)
        self.addCleanup(program.stdout.close)
        self.addCleanup(program.stderr.close)

        def ask(op, **fields):
            program.stdin.write(json.dumps(dict(fields, op=op)) + "\n")
            program.stdin.flush()
            return program.stdout.readline()

        port = json.loads(ask("register", slot=5, size=4)[2:])["port"]
        registration, source = self.service.recvfrom(64)
        self.assertEqual((registration, source), (struct.pack(">I", 5), ("127.0.0.1", port)))
        # id, state, owner at 20, user at 296
        record = (struct.pack(">II", 9, 3) + bytes(12) + struct.pack(">I", 1) + bytes(272) + b"alice+3".ljust(128, b"\0")
                  + bytes(32))
        short = bytes([22, 253, 0, 9]) + b"hi\0"  # its length says 9
        cases = [(bytes([22, 254, 1, 200]) + record, {"type": 254, "id": 9, "state": 3, "owner": 1, "user": "alice+3"}),
                 (bytes([22, 253, 0, 3]) + b"hi\0", {"type": 253, "text": "hi"}),
                 (short, {"malformed": short.hex()})]
        for datagram, report in cases:
            with self.subTest(datagram=datagram[:8].hex()):
                self.service.sendto(datagram, source)
                self.assertEqual(program.stdout.readline(), "! " + json.dumps(dict(report, port=port)) + "\n")
        self.assertEqual(ask("drop"), "= {}\n")
        program.stdin.close()
        self.assertEqual(program.wait(timeout=30), 0)
        self.assertEqual(program.stderr.read(), "")

    def test_registrations_dropped_at_once_leave_no_traceback(self):
        """The listening thread of a socket that is closed before it starts, or while it starts,
        ends quietly."""
        pairs = 1000
        commands = (json.dumps({"op": "register", "slot": 40, "size": 4}) + "\n" + json.dumps({"op": "drop"}) + "\n")
        done = subprocess.run(self.argv, input=commands * pairs, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.returncode, 0)
        answers = [json.loads(line[2:]) if line.startswith("= ") else line for line in done.stdout.splitlines()]
        self.assertEqual(len(answers), 2 * pairs)
        self.assertTrue(all(isinstance(answer["port"], int) for answer in answers[0::2]), answers[0::2][:5])
        self.assertEqual(answers[1::2], [{}] * pairs)


if __name__ == "__main__":
    unittest.main()
