"""Scenarios of the randomised service test: world events in which the test and a program of the
seed's choice do, one after the other, what a fault of the persistent connection or a stop needs.
Each brings about what it starts from (the server and the link up, an owner-eligible program,
persistent.cfg and the connection as it needs them), so that it runs to its end whenever the
seed plans it; what still keeps one from its end is counted with the reason. The seed orders the
scenarios; they come one after another, a few seconds of the programs' steps apart, while the
run's time lasts (the last one may end after it), and again in a new order when all have come.
A scenario that every run must have (RESERVED) comes right after the run's time when that was up
before its turn."""

import collections
import os
import re
import sys
import time

from netns_support import Program
from random_walk import weighted
from service_support import SERVER_PORT, client_threads, scaled
from world_name_server import STALL_DOMAIN

STEP_MS = 40000  # a connection's state that a scenario awaits (a try, a disconnection)
# The trickling server's kinds a program's connect meets: both hold the client in its TLS
# handshake, where a byte that comes ends only the wait, and only the wait's own look at the stop
# can end the attempt. After the handshake a frame's receive looks at the stop after every byte.
TRICKLES = ("tls-record", "handshake")
TRICKLE_INTERVAL_S = 0.1  # a tick up to 400 ms late still leaves no 500 ms wait empty
RETRY_S = 75  # the retry after a failed attempt comes 30 s after it
EVENT_TIMEOUT_S = 30  # a name asked for, a holder's stop
GAP_SHARE = (0.01, 0.05)  # the programs' steps between two scenarios, as shares of the run's time
# A stop of an attempt ends within this, whatever its server list, name servers and server send;
# a missed one lasts until the name's RESOLVE_S or the client's 60 s wait in its handshake.
STOP_S = scaled(5)
RESOLVE_S = 20  # the service's time for one name of a list
# persistent.cfg kinds whose connection fails at once, the server and the link up: the
# connection then waits 30 s in "error - reconnect", and a program may connect meanwhile.
FAILING = ["dead port", "dead port, other pin", "wrong password"]
TRYING = re.compile(r"Connect\(User: (.*), Server (.*?), (?:persistent, )?id\[")  # an attempt's start in debug.log
SYSCALL_HOLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syscall_hold.py")
# Scenarios that every run has: right after the run's time when that was up before their turn.
RESERVED = ("a stop of a connect to a trickling server",)


Stop = collections.namedtuple("Stop", "what began took")  # a stop of an attempt: its kind, when, seconds


class Skipped(Exception):
    """The scenario cannot go on; the text says why."""


class Scenarios:
    """The scenarios, their order and when the next one is due, and how often each was planned,
    ran to its end and was skipped (why), or why it was not planned."""

    def __init__(self, controller):
        self.controller = controller
        self.run = controller.run
        self.trusted = controller.world.trusted
        # A certificate that does not match the pin fails the connection only when the system
        # does not trust it either.
        self.failing = FAILING + ([] if self.trusted else ["wrong fingerprint"])
        self.bodies = collections.OrderedDict([
            ("a connect at a drop", self.drop_under_connect),
            ("a question made persistent", self.question_made_persistent),
            # Only where the system trusts the program's server may its certificate pass
            # persistent.cfg's rules although persistent.cfg pins another.
            ("a pin for another server", self.pin_for_another_server),
            ("a reload under a persistent question", self.reload_under_question),
            ("a persistent question refused", self.question_refused),
            ("two reloads in one disconnection", self.two_reloads_in_a_disconnection),
            ("a stop of a connect to names that never resolve", self.stop_on_silent_names),
            ("a stop of a connect to a trickling server", self.stop_at_trickling_server)])
        self.counts = collections.OrderedDict(
            (name, {"planned": 0, "ran": 0, "skipped": collections.Counter(), "seconds": []}) for name in self.bodies)
        self.unplanned = {}  # name: why the seed never plans it in this run
        if not self.trusted:
            self.unplanned["a pin for another server"] = "the system does not trust the server's certificate"
        self.order = []  # what is still to come in this round
        self.round = []  # this round's order as the seed drew it
        self.due = None  # seconds after the walk's start at which the next one comes
        self.seconds = None  # the run's time
        self.after_time = collections.Counter()  # name: turns it had after the run's time (RESERVED)
        self.gap = None  # (least, most) seconds of the programs' steps between two scenarios
        self.silent_lists = 0  # connects to names that never resolve so far
        # What attempts were stopped on: the seconds that each stop took.
        self.stops = collections.OrderedDict((on, []) for on in ("names that never resolve", "a trickling server"))
        self.names_checked = 0  # stops after which the names asked were checked

    def begin(self, r, seconds):
        """The first round's order and when its first scenario comes; seconds: the run's time."""
        self.seconds = seconds
        self.gap = (seconds * GAP_SHARE[0], seconds * GAP_SHARE[1])
        self.new_round(r)
        self.due = r.uniform(0, self.gap[1])

    def new_round(self, r):
        self.order = [name for name in self.bodies if name not in self.unplanned]
        r.shuffle(self.order)
        self.round = list(self.order)

    def owed(self):
        """The RESERVED scenarios that this run has not planned yet (the run goes on for them)."""
        return [name for name in RESERVED if name not in self.unplanned and self.counts[name]["planned"] == 0]

    def next_due(self, now):
        """Whether the next scenario's time has come (now: seconds since the walk began): once
        the run's time is up, at once for an owed one."""
        if self.due is None:
            return False
        return now >= self.due or (now >= self.seconds and bool(self.owed()))

    def play_next(self, r, now):
        """Plays the next scenario of the order with the step's random source; the one after it
        comes a few seconds after this one's end (now: a function of the walk's time)."""
        owed = self.owed() if now() >= self.seconds else []
        if owed:
            name = owed[0]
            self.after_time[name] += 1
            if name in self.order:
                self.order.remove(name)
        else:
            if not self.order:
                self.new_round(r)
            name = self.order.pop(0)
        counts = self.counts[name]
        counts["planned"] += 1
        self.run.scenario = name
        self.run.note(f"world: scenario, {name}")
        began = time.monotonic()
        try:
            self.bodies[name](r)
        except Skipped as why:
            self.run.note(f"world: scenario skipped: {why}")
            counts["skipped"][str(why)] += 1
        else:
            counts["ran"] += 1
            counts["seconds"].append(time.monotonic() - began)
        self.run.scenario = None
        self.due = now() + r.uniform(*self.gap)

    def summary(self, seconds, failed):
        """Per scenario: planned, ran (and how long it took), skipped (why); or why it was not
        planned: the seed leaves it out, the run's time was up before its turn, or the run
        failed in it or before its turn; then each fault with the scenario it was recorded in.
        seconds: the run's time; failed: whether it failed."""
        lines = []
        faults = self.run.recorded_faults()
        playing = self.run.scenario
        for name, counts in self.counts.items():
            skipped = sum(counts["skipped"].values())
            reasons = "; ".join(f"{why}: {n}" for why, n in sorted(counts["skipped"].items()))
            times = counts["seconds"]
            took = f" ({min(times):.0f}-{max(times):.0f} s)" if len(times) > 1 else f" ({times[0]:.0f} s)" if times else ""
            line = (f"scenario {name}: planned {counts['planned']}, ran {counts['ran']}{took}, skipped {skipped}"
                    + (f" ({reasons})" if reasons else ""))
            recorded = [fault for fault in faults if fault.scenario == name]
            if self.after_time[name]:
                line += f"; {self.after_time[name]} of them after the run's {seconds:.0f} s, kept for it"
            if recorded:
                line += f"; faults recorded in it: {len(recorded)}"
            if name == playing:
                line += "; the run failed in it"
            if name in self.unplanned:
                line += f"; not planned: {self.unplanned[name]}"
            elif counts["planned"] == 0 and name != playing:
                ended = "the run failed" if failed else f"the run's {seconds:.0f} s were up"
                line += f"; not planned: {ended} before its turn"
                if name in self.order:
                    line += f" (place {self.round.index(name) + 1} of the seed's order)"
            lines.append(line)
        checked = {"names that never resolve": f", the names asked checked after {self.names_checked}"}
        lines += [f"stops of attempts on {on}: {len(took)}, the longest {max(took):.2f} s{checked.get(on, '')}"
                  for on, took in self.stops.items() if took]
        lines += [f"fault {i} of {len(faults)}, step {fault.step}, "
                  + (f"recorded in scenario {fault.scenario}" if fault.scenario else "recorded outside the scenarios")
                  + f": {fault.text[:300]}" for i, fault in enumerate(faults, 1)]
        return "\n".join(lines)

    # ---- what a scenario starts from ----------------------------------------------------------

    def owner_program(self, r):
        """A walk whose program is logged in as owner eligible (under its own name when it has to
        log in again for that), with its update socket."""
        eligible = [w for w in self.controller.walks if w.program.logged_in and w.program.eligible]
        walk = r.choice(eligible or self.controller.walks)
        if not walk.program.logged_in or not walk.program.eligible:
            walk.log_in_as_owner(r)
        if walk.program.update_port() is None:
            walk.register(r, walk.program.slot, 4)
        return walk

    def idle(self, r):
        """The server and the link up, no active persistent connection loaded, no connection
        running and the client's thread gone: a program's connect is let in, and the server
        answers it."""
        c = self.controller
        c.restore(everything=True)
        if not c.invariant.surely_inactive():
            c.rewrite_config(r, "inactive")
        rows = c.own.code("select getStatus()")
        if rows[2][0] != 0:
            c.disconnect_as_root(rows[1][0])
            state = c.await_own(0, STEP_MS)
            if state != 0:
                raise Skipped(f"the connection did not end (state {state})")
        if c.link_fell:
            c.restart_server()
        c.await_client_thread_gone()

    def failing_persistent(self, r, kind):
        """From idle: persistent.cfg's connection (a failing kind) written and reloaded; returns
        once its first try has failed and the client's thread is gone, so a program's connect
        comes 30 s before the retry."""
        self.idle(r)
        self.controller.rewrite_config(r, kind)
        state = self.controller.await_own(6, STEP_MS)
        if state != 6:
            raise Skipped(f"persistent.cfg's connection ({kind}) did not fail (state {state})")
        self.controller.await_client_thread_gone()

    def idle_or_failing(self, r):
        """Idle, or persistent.cfg's connection failing: either lets a persistent-flag connect in."""
        kind = weighted(r, [(1, None), (2, r.choice(self.failing))])
        if kind is None:
            self.idle(r)
        else:
            self.failing_persistent(r, kind)
        return kind

    def connect_to_question(self, walk, r, flag):
        """The program connects (see started); the id of its connection once its certificate
        question has come (the program's status shows it)."""
        self.started(walk, r, flag)
        program = walk.program
        program.command("wait_state", timeout=STEP_MS / 1000 + 45, state=1, ms=STEP_MS, leave=True)
        rows = walk.call(r, "getStatus", [], exact=True)["rows"]
        if rows[2][0] != 2 or rows[5][0] != 1:
            raise Skipped(f"no question came: the owner reads state {rows[2][0]}")
        return rows[1][0]

    def settled(self, walk, r):
        """Once the connection no longer reads "connecting": the test's program and the walk's
        read the status (the invariant's checks see both)."""
        self.controller.await_own(1, STEP_MS, leave=True)
        self.controller.own.code("select getStatus()")
        if walk.program.logged_in:
            walk.call(r, "getStatus", [], exact=True)

    # ---- the scenarios ------------------------------------------------------------------------

    def persistent_connection_up(self, r):
        """From idle: persistent.cfg's connection (active) written, reloaded and up."""
        self.idle(r)
        self.controller.rewrite_config(r, "active")
        state = self.controller.await_own(3, STEP_MS)
        if state != 3:
            raise Skipped(f"persistent.cfg's connection did not come up (state {state})")

    def drop_under_connect(self, r):
        """A connection is up (persistent.cfg's, or a program's that was accepted); the VPN server
        is killed under it, and a program connects as soon as the connection drops, while the
        dropped connection may still be ending: a refused connect must change nothing."""
        c = self.controller
        state = c.own.code("select getStatus()")[2][0]
        known = c.invariant.surely_active() or c.invariant.surely_inactive()
        if state != 3 or not known or c.world.server is None or "link" in c.back_at:
            if weighted(r, [(1, "persistent.cfg's"), (1, "a program's")]) == "persistent.cfg's":
                self.persistent_connection_up(r)
            else:
                walk = self.owner_program(r)
                self.idle(r)
                vpn_id = self.connect_to_question(walk, r, 0)
                walk.call(r, "acceptCertificate", [(str(vpn_id), walk.OK), ("1", walk.OK)], exact=True)
                state = c.await_own(1, STEP_MS, leave=True)
                if state != 3:
                    raise Skipped(f"the program's connection did not come up (state {state})")
        caller = self.owner_program(r)
        persistent = c.invariant.surely_active()
        c.run.count("connects at a drop")
        c.stop_server(r)
        # While persistent.cfg's connection is on, only a connect with the persistent flag gets past the engine.
        answer = caller.connect_plainly(r, 1 if persistent else r.randrange(2), once=(3, 30000))
        c.run.count(f"connects at a drop answered {answer.get('rows', [[answer['status']]])[0][0]}")

    def question_made_persistent(self, r):
        """A program connects with the persistent flag; while its certificate question waits,
        persistent.cfg is written with that connection (as the desktop program does) and
        reloaded: the question must not wait for nobody, and the connection is persistent.cfg's."""
        walk = self.owner_program(r)
        self.idle_or_failing(r)
        self.connect_to_question(walk, r, 1)
        self.controller.rewrite_config(r, "the last connection's")
        self.settled(walk, r)

    def reload_under_question(self, r):
        """A program connects with the persistent flag (persistent.cfg off, or on but failing);
        while its question waits, another program (of any user, owner eligible or not) or root's
        SIGHUP reloads the unchanged file, or nothing does. Then persistent.cfg may be written with
        the program's connection (without a reload, as the desktop program does before it
        answers), and the program accepts. The reload must leave the request as it was: the
        acceptance makes the connection persistent.cfg's, or gives the machine back to
        persistent.cfg's connection; never does the program keep it as its own."""
        walk = self.owner_program(r)
        kind = self.idle_or_failing(r)
        vpn_id = self.connect_to_question(walk, r, 1)
        others = [w for w in self.controller.walks if w is not walk and w.program.logged_in]
        reloader = weighted(r, [(3, r.choice(others) if others else "SIGHUP"), (2, "SIGHUP"), (1, None)])
        if reloader == "SIGHUP":
            self.controller.hang_up()
        elif reloader is not None:
            reloader.call(r, "reloadConfig", [], exact=True)
        if kind is None or r.random() < 0.5:
            self.controller.rewrite_config(r, "the last connection's", reload=False)
        walk.call(r, "acceptCertificate", [(str(vpn_id), walk.OK), ("1", walk.OK)], exact=True)
        self.settled(walk, r)

    def question_refused(self, r, kind=None):
        """With persistent.cfg's connection on but failing, a program connects with the persistent
        flag and refuses its own certificate question. The request has ended: the retry, 30 s
        later, must go to persistent.cfg's server as persistent.cfg's user, and never connect as the
        program's (a user name of its own tells)."""
        walk = self.owner_program(r)
        kind = kind or r.choice(self.failing)
        self.failing_persistent(r, kind)
        vpn_id = self.connect_to_question(walk, r, 1)
        self.controller.separate_log()
        walk.call(r, "acceptCertificate", [(str(vpn_id), walk.OK), ("0", walk.OK)], exact=True)
        retry = self.controller.follower.wait_for("Connect(User: ", RETRY_S)  # the next try
        fields = self.controller.written[2]
        trying = TRYING.search(retry)
        wanted = (fields["username"], fields["server"])
        if trying is None or trying.groups() != wanted:
            self.run.fault(f"the retry after {walk.program.name} refused its persistent-flag question (connection "
                           f"{vpn_id}) is not persistent.cfg's connection ({wanted[0]} at {wanted[1]}): {retry!r}")
        self.settled(walk, r)
        return walk

    def pin_for_another_server(self, r):
        """A refused question with persistent.cfg on a dead port with another pin, where the
        system trusts the program's server: had the retry connected as the program's, its
        certificate would pass persistent.cfg's rules; the program leaves. Only the pin of
        persistent.cfg's own server may be stored."""
        walk = self.question_refused(r, "dead port, other pin")
        if walk.program.logged_in:
            walk.log_out(r)
        self.controller.check_stored(f"after {walk.program.name} left its connection")

    def two_reloads_in_a_disconnection(self, r):
        """persistent.cfg's connection is up; root writes another connection into persistent.cfg
        (a user name of its own) and reloads, and while that disconnection is held in its end
        (the client's thread stopped at its socket's shutdown), writes the first connection back
        and reloads again. Each reload plans the file's connection, also the one that finds the
        ending connection equal to the file: the connection that comes up is the file's as it is
        now, persistent.cfg's own (the invariant reads it)."""
        c = self.controller
        self.persistent_connection_up(r)
        threads = client_threads(c.service.proc.pid)
        if len(threads) != 1:
            raise Skipped(f"the VPN client's threads are {threads}, not one")
        holder = Program([sys.executable, SYSCALL_HOLD, str(threads[0]), "shutdown"], "hold")
        try:
            holder.expect(r"^tracing$")
            c.rewrite_config(r, "active, a user of its own")
            try:
                holder.expect(r"^held$", timeout=STEP_MS / 1000)
            except AssertionError as error:
                raise Skipped(f"the disconnection was not held: {str(error)[:200]}")
            c.rewrite_config(r, "active")
            state = c.own.code("select getStatus()")[2][0]
            if state != 4:
                raise Skipped(f"the second reload found state {state}, not a disconnection")
            holder.send("release")
            holder.expect(r"^released$")
        finally:
            holder.kill()
        state = c.await_own(3, STEP_MS)
        if state != 3:
            raise Skipped(f"persistent.cfg's connection did not come up again (state {state})")
        c.own.code("select getStatus()")

    def started(self, walk, r, flag, server=None):
        """The program connects (to that server, else the VPN server); the connection's id, once
        the connect answered 0. A server of the scenario's own is no connection to make persistent."""
        last = self.controller.last_connection
        answer = walk.connect_plainly(r, flag, server=server)
        if server is not None:
            self.controller.last_connection = last
        code = answer["rows"][0][0] if answer.get("status") == 0 else f"status {answer.get('status')}"
        if code != 0:
            raise Skipped(f"the program's connect answered {code}")
        return answer["rows"][0][1]

    def stop_attempt(self, walk, r, vpn_id, on, what):
        """Stops the attempt by root's disconnect, by the owner's, or by persistent.cfg written
        active and reloaded; the stop ends it within STOP_S: the status reads disconnected, or
        persistent.cfg's connection is being attempted. on: a key of self.stops; what: the
        attempt, for a fault. Returns the stop (its name, when it began and how long it took)."""
        c = self.controller
        stop = weighted(r, [(2, "root's disconnect"), (1, "the owner's disconnect"),
                            (1, "persistent.cfg written active and reloaded")])
        began = time.monotonic()
        if stop == "root's disconnect":
            code = c.disconnect_as_root(vpn_id)
        elif stop == "the owner's disconnect":
            code = walk.call(r, "disconnect", [(str(vpn_id), walk.OK), ("0", walk.OK)], exact=True)["rows"][0][0]
        else:
            code = 0
            c.rewrite_config(r, "active")
        if code != 0:
            raise Skipped(f"{stop} answered {code}")
        if stop.startswith("persistent.cfg"):
            # The reload's disconnection ends, and persistent.cfg's attempt starts under the same id.
            c.await_own(4, 60000, leave=True)
            rows = c.own.code("select getStatus()")
            ended = f"the status reads state {rows[2][0]} as {rows[1][1]}"
        else:
            ended = f"the status reads state {c.await_own(0, 60000)}"
        took = time.monotonic() - began
        self.stops[on].append(took)
        self.run.count(f"stops on {on} by {stop}")
        if took > STOP_S:
            self.run.fault(f"{stop} of connection {vpn_id} {what} took {took:.1f} s, more than {STOP_S} s; now {ended}")
        return Stop(stop, began, took)

    def stop_on_silent_names(self, r):
        """A program connects to a short list of names that the world's name server never
        answers; once the service has asked for the first, the attempt is stopped (stop_attempt).
        The stop ends the attempt in time, and the service asks for no name of the list after
        the one it was resolving when the stop came."""
        c = self.controller
        walk = self.owner_program(r)
        self.idle(r)
        self.silent_lists += 1
        names = [f"h{i}-{self.silent_lists}.{STALL_DOMAIN}" for i in range(1, r.randint(2, 4) + 1)]
        vpn_id = self.started(walk, r, r.randrange(2), server=",".join(name + "." for name in names)
                              + f":{SERVER_PORT}")
        if not c.name_server.wait_asked(names[0], EVENT_TIMEOUT_S):
            raise Skipped(f"the service did not ask for {names[0]} within {EVENT_TIMEOUT_S} s")
        what = f"to {', '.join(names)} (names that the name server never answers)"
        stop = self.stop_attempt(walk, r, vpn_id, "names that never resolve", what)
        self.check_names_after(stop, names, f"{stop.what} of connection {vpn_id} {what}")

    def check_names_after(self, stop, names, what):
        """No name of the list after the one being resolved was asked once the stop came. That
        one is the last the service had asked for before; it has RESOLVE_S for it, so the check
        holds only when the stop ended well within that time after the name was asked. what:
        the stop, for a fault."""
        c = self.controller
        if not c.name_server.barrier(EVENT_TIMEOUT_S):  # then every query the attempt sent is noted
            raise AssertionError(self.run.report(f"the world's name server did not read the test's own query "
                                                 f"within {EVENT_TIMEOUT_S} s"))
        asked = c.name_server.first_asked(names)
        resolving = [name for name in names if asked.get(name, stop.began) < stop.began][-1]
        if stop.took > STOP_S or stop.began + stop.took - asked[resolving] > RESOLVE_S / 2:
            return
        self.names_checked += 1
        later = [name for name in names[names.index(resolving) + 1:] if name in asked]
        if later:
            self.run.fault(f"{what} came while the service resolved {resolving}; after it, the service asked for "
                           f"{', '.join(later)} too")

    def stop_at_trickling_server(self, r):
        """A program connects to the world's trickling server, which sends a byte every 0.1 s so
        that no wait of the client's handshake passes empty (a TLS record's bytes after the
        ClientHello, or its handshake's flight after the ServerHello); once the trickle has
        begun, the attempt is stopped (stop_attempt), and the stop ends it in time. Then the
        server ends the connection, ended or not."""
        c = self.controller
        walk = self.owner_program(r)
        self.idle(r)
        kind = r.choice(TRICKLES)
        self.run.count(f"trickles: {kind}")
        server = c.trickling_server
        trickle = server.serve(kind)
        try:
            vpn_id = self.started(walk, r, r.randrange(2), server=server.address)
            if not trickle.wait_trickling(EVENT_TIMEOUT_S):
                raise Skipped(f"the trickling server ({kind}) did not trickle within {EVENT_TIMEOUT_S} s: {trickle.how}")
            self.stop_attempt(walk, r, vpn_id, "a trickling server",
                              f"to the trickling server ({kind}, a byte every {server.interval} s)")
        finally:
            failed = trickle.end()
        if failed is not None:
            raise AssertionError(self.run.report(f"the trickling server ({kind}) failed: {failed!r}"))
