"""Scenarios of the randomised service test: world events in which the test and a program of the
seed's choice do, one after the other, what a fault of the persistent connection needs. Each
brings about what it starts from (the server and the link up, an owner-eligible program,
persistent.cfg and the connection as it needs them), so that it runs to its end whenever the
seed plans it; what still keeps one from its end is counted with the reason."""

import collections

from random_walk import weighted

STEP_MS = 40000  # a connection's state that a scenario awaits (a try, a disconnection)
RETRY_S = 75  # the retry after a failed attempt comes 30 s after it
# persistent.cfg kinds whose connection fails at once, the server and the link up: the
# connection then waits 30 s in "error - reconnect", and a program may connect meanwhile.
FAILING = ["dead port", "dead port, other pin", "wrong password"]


class Skipped(Exception):
    """The scenario cannot go on; the text says why."""


class Scenarios:
    """The scenarios and how often each was planned, ran to its end and was skipped (why)."""

    def __init__(self, controller):
        self.world = controller
        self.run = controller.run
        self.trusted = controller.world.trusted
        # A certificate that does not match the pin fails the connection only when the system
        # does not trust it either.
        self.failing = FAILING + ([] if self.trusted else ["wrong fingerprint"])
        self.counts = collections.OrderedDict()

    def table(self):
        """[(weight, event)]: each scenario among the world's events."""
        scenarios = [(30, "a connect at a drop", self.drop_under_connect),
                     (12, "a question made persistent", self.question_made_persistent),
                     # Its retry connects to another server only where the system trusts it.
                     (5 if self.trusted else 0, "a pin for another server", self.pin_for_another_server),
                     (12, "a reload under a persistent question", self.reload_under_question),
                     (6, "a persistent question refused", self.question_refused)]
        for _, name, _ in scenarios:
            self.counts.setdefault(name, {"planned": 0, "ran": 0, "skipped": collections.Counter()})
        return [(weight, lambda r, name=name, body=body: self.play(name, body, r)) for weight, name, body in scenarios]

    def play(self, name, body, r):
        counts = self.counts[name]
        counts["planned"] += 1
        self.run.note(f"world: scenario, {name}")
        try:
            body(r)
        except Skipped as why:
            self.run.note(f"world: scenario skipped: {why}")
            counts["skipped"][str(why)] += 1
            return
        counts["ran"] += 1

    def summary(self):
        lines = []
        for name, counts in self.counts.items():
            skipped = sum(counts["skipped"].values())
            reasons = "; ".join(f"{why}: {n}" for why, n in sorted(counts["skipped"].items()))
            lines.append(f"scenario {name}: planned {counts['planned']}, ran {counts['ran']}, skipped {skipped}"
                         + (f" ({reasons})" if reasons else ""))
        return "\n".join(lines)

    # ---- what a scenario starts from ----------------------------------------------------------

    def owner_program(self, r):
        """A walk whose program is logged in as owner eligible (under its own name when it has to
        log in again for that), with its update socket."""
        eligible = [w for w in self.world.walks if w.program.logged_in and w.program.eligible]
        walk = r.choice(eligible or self.world.walks)
        if not walk.program.logged_in or not walk.program.eligible:
            walk.log_in_as_owner(r)
        if walk.program.update_port() is None:
            walk.register(r, walk.program.slot, 4)
        return walk

    def idle(self, r):
        """The server and the link up, no active persistent connection loaded, no connection
        running and the client's thread gone: a program's connect is let in, and the server
        answers it."""
        world = self.world
        world.restore(everything=True)
        if not world.invariant.surely_inactive():
            world.rewrite_config(r, "inactive")
        rows = world.own.code("select getStatus()")
        if rows[2][0] != 0:
            world.disconnect_as_root(rows[1][0])
            state = world.await_own(0, STEP_MS)
            if state != 0:
                raise Skipped(f"the connection did not end (state {state})")
        if world.link_fell:
            world.restart_server()
        world.await_client_thread_gone()

    def failing_persistent(self, r, kind):
        """From idle: persistent.cfg's connection (a failing kind) written and reloaded; returns
        once its first try has failed and the client's thread is gone, so a program's connect
        comes 30 s before the retry."""
        self.idle(r)
        self.world.rewrite_config(r, kind)
        state = self.world.await_own(6, STEP_MS)
        if state != 6:
            raise Skipped(f"persistent.cfg's connection ({kind}) did not fail (state {state})")
        self.world.await_client_thread_gone()

    def start(self, r):
        """Idle, or persistent.cfg's connection failing: either lets a persistent-flag connect in."""
        kind = weighted(r, [(1, None), (2, r.choice(self.failing))])
        if kind is None:
            self.idle(r)
        else:
            self.failing_persistent(r, kind)
        return kind

    def connect_to_question(self, walk, r, flag):
        """The program connects; the id of its connection once its certificate question has come
        (the program's status shows it)."""
        answer = walk.connect_plainly(r, flag)
        code = answer["rows"][0][0] if answer.get("status") == 0 else f"status {answer.get('status')}"
        if code != 0:
            raise Skipped(f"the program's connect answered {code}")
        program = walk.program
        program.command("wait_state", timeout=STEP_MS / 1000 + 45, state=1, ms=STEP_MS, leave=True)
        rows = walk.call(r, "getStatus", [], exact=True)["rows"]
        if rows[2][0] != 2 or rows[5][0] != 1:
            raise Skipped(f"no question came: the owner reads state {rows[2][0]}")
        return rows[1][0]

    def settled(self, walk, r):
        """Once the connection no longer reads "connecting": the test's program and the walk's
        read the status (the invariant's checks see both)."""
        self.world.await_own(1, STEP_MS, leave=True)
        self.world.own.code("select getStatus()")
        if walk.program.logged_in:
            walk.call(r, "getStatus", [], exact=True)

    # ---- the scenarios ------------------------------------------------------------------------

    def drop_under_connect(self, r):
        """A connection is up (persistent.cfg's, or a program's that was accepted); the VPN server
        is killed under it, and a program connects as soon as the connection drops, while the
        dropped connection may still be ending: a refused connect must change nothing."""
        world = self.world
        state = world.own.code("select getStatus()")[2][0]
        known = world.invariant.surely_active() or world.invariant.surely_inactive()
        if state != 3 or not known or world.world.server is None or "link" in world.back_at:
            if weighted(r, [(1, "persistent.cfg's"), (1, "a program's")]) == "persistent.cfg's":
                self.idle(r)
                world.rewrite_config(r, "active")
                state = world.await_own(3, STEP_MS)
                if state != 3:
                    raise Skipped(f"persistent.cfg's connection did not come up (state {state})")
            else:
                walk = self.owner_program(r)
                self.idle(r)
                vpn_id = self.connect_to_question(walk, r, 0)
                walk.call(r, "acceptCertificate", [(str(vpn_id), walk.OK), ("1", walk.OK)], exact=True)
                state = world.await_own(1, STEP_MS, leave=True)
                if state != 3:
                    raise Skipped(f"the program's connection did not come up (state {state})")
        caller = self.owner_program(r)
        persistent = world.invariant.surely_active()
        world.run.count("connects at a drop")
        world.stop_server(r)
        # While persistent.cfg's connection is on, only a connect with the persistent flag gets past the engine.
        answer = caller.connect_plainly(r, 1 if persistent else r.randrange(2), once=(3, 30000))
        world.run.count(f"connects at a drop answered {answer.get('rows', [[answer['status']]])[0][0]}")

    def question_made_persistent(self, r):
        """A program connects with the persistent flag; while its certificate question waits,
        persistent.cfg is written with that connection (as the desktop program does) and
        reloaded: the question must not wait for nobody, and the connection is persistent.cfg's."""
        walk = self.owner_program(r)
        self.start(r)
        self.connect_to_question(walk, r, 1)
        self.world.rewrite_config(r, "the last connection's")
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
        kind = self.start(r)
        vpn_id = self.connect_to_question(walk, r, 1)
        others = [w for w in self.world.walks if w is not walk and w.program.logged_in]
        reloader = weighted(r, [(3, r.choice(others) if others else "SIGHUP"), (2, "SIGHUP"), (1, None)])
        if reloader == "SIGHUP":
            self.world.hang_up()
        elif reloader is not None:
            reloader.call(r, "reloadConfig", [], exact=True)
        if kind is None or r.random() < 0.5:
            self.world.rewrite_config(r, "the last connection's", reload=False)
        walk.call(r, "acceptCertificate", [(str(vpn_id), walk.OK), ("1", walk.OK)], exact=True)
        self.settled(walk, r)

    def question_refused(self, r, kind=None):
        """With persistent.cfg's connection on but failing, a program connects with the persistent
        flag and refuses its own certificate question. The request has ended: the retry, 30 s
        later, must go to persistent.cfg's server, and never connect as the program's."""
        walk = self.owner_program(r)
        kind = kind or r.choice(self.failing)
        self.failing_persistent(r, kind)
        vpn_id = self.connect_to_question(walk, r, 1)
        self.world.separate_log()
        walk.call(r, "acceptCertificate", [(str(vpn_id), walk.OK), ("0", walk.OK)], exact=True)
        self.world.follower.wait_for("Connect(User: ", RETRY_S)  # the next try
        self.settled(walk, r)
        return walk

    def pin_for_another_server(self, r):
        """A refused question with persistent.cfg on a dead port with another pin, where the
        system trusts the program's server; the program leaves. Only the pin of persistent.cfg's
        own server may be stored."""
        walk = self.question_refused(r, "dead port, other pin")
        if walk.program.logged_in:
            walk.log_out(r)
        self.world.check_stored(f"after {walk.program.name} left its connection")
