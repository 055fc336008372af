"""One user program's random walk in the randomised service test, and what its answers must
say: each step picks, from the step's own random source, what the program does (log in or out,
register or drop its update socket, call an RPC function with plausible or hostile arguments, send
a statement that is no call) and checks the answer, keeping track of who owns the connection."""

import re
import time

from service_support import DEAD_PORT, OUTER_SERVER, SERVER_PORT, VPN_USER

TAG = re.compile(r"^zt(\d+)\.(\d+)\.(\d+)")  # notification texts: zt<sender uid>.<program>.<count>
USER_MARK = "+"  # a connect's user name: a user, this and the connect's number
MARK = re.compile(r"^\w+\+\d+$")
NOTIFY_LIMIT = 503  # the longest notification text the service sends


def weighted(r, choices):
    """One value of [(weight, value), ...], drawn from the step's random source."""
    return r.choices([value for _, value in choices], weights=[weight for weight, _ in choices])[0]


def quoted(text):
    """A text argument of a statement: quoted, its quotes and backslashes escaped."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Ownership:
    """Who owns the connection as the service must see it: a program, None (nobody's), or
    UNKNOWN after an event whose outcome the test cannot tell (a reload, the owner leaving).
    While unknown, `allowed` holds who may own it (programs and None) until answers tell. The
    owner of a persistent-flag request may lose the connection at any moment, when the request's
    attempt ends and the service gives the machine back to persistent.cfg's connection: while
    that may come, its own "owner" answers leave the owner unknown."""

    UNKNOWN = "unknown"

    def __init__(self):
        self.owner = None
        self.allowed = None
        self.handing_back = None  # the program whose ownership may end by itself

    def __str__(self):
        if self.owner is self.UNKNOWN:
            return "unknown among " + ", ".join(p.name if p else "nobody" for p in self.allowed)
        return self.owner.name if self.owner else "nobody"

    def connected(self, program, may_hand_back=False):
        self.owner, self.allowed = program, None
        self.handing_back = program if may_hand_back else None
        if may_hand_back:
            self.owner, self.allowed = self.UNKNOWN, {program, None}

    def may_own(self, program):
        return self.owner is program or (self.owner is self.UNKNOWN and program in self.allowed)

    def reloaded(self):
        """A reload either leaves the owner or makes the connection nobody's."""
        if self.owner is not None and self.owner is not self.UNKNOWN:
            self.owner, self.allowed = self.UNKNOWN, {self.owner, None}

    def left(self, program, programs):
        """Its session ended: ownership passes to an eligible program of the same user name, or
        the connection becomes nobody's."""
        if self.owner is not program and (self.owner is not self.UNKNOWN or program not in self.allowed):
            return
        if self.handing_back is program:
            self.handing_back = None
        heirs = {p for p in programs if p is not program and p.logged_in and p.eligible
                 and p.login_name == program.login_name}
        others = set() if self.owner is program else self.allowed - {program}
        self.owner, self.allowed = self.UNKNOWN, others | heirs | {None}

    def nobody_alive_owns(self):
        """Every program alive was asked: none but one that may lose it by itself said it is the
        owner."""
        if self.owner is self.UNKNOWN:
            if self.handing_back in self.allowed:
                self.allowed = {self.handing_back, None}
            else:
                self.owner, self.allowed = None, None

    def told(self, program, is_owner):
        """What a program's status says; the fault when the service cannot be right."""
        if self.owner is self.UNKNOWN:
            if is_owner:
                if program not in self.allowed:
                    return f"{program.name} is shown as owner; the owner is {self}"
                if program is not self.handing_back:
                    self.owner, self.allowed = program, None
                else:
                    self.allowed = {program, None}  # still the owner, until the request ends
            else:
                if program is self.handing_back:
                    self.handing_back = None  # given back: it stays nobody's until a connect
                self.allowed.discard(program)
                if self.allowed == {None}:
                    self.owner, self.allowed = None, None
            return None
        if is_owner != (program is self.owner):
            return f"{program.name} is{'' if is_owner else ' not'} shown as owner; the owner is {self}"
        return None


class Walk:
    """One program's random walk: each step picks what the program does, and its arguments,
    from the step's random source; the answers feed the checks and the ownership model."""

    OK, BAD_ARGUMENTS, EITHER = "ok", "302", "either"

    def __init__(self, run, program, controller, ownership, walks):
        self.run, self.program, self.controller = run, program, controller
        self.ownership, self.walks = ownership, walks
        self.mark = None  # the user name of the connect being made
        self.connection = None  # its (server, user, password) when all three are the plausible ones
        self.sent, self.sent_exactly = [], True  # the tokens of the last call; whether surely parsed as sent
        self.sent_at = 0.0  # when the last call was sent (monotonic)
        self.may_hand_back = False  # the last connect answered 0 may end in a hand-back to persistent.cfg

    def others(self):
        return [w.program for w in self.walks if w.program is not self.program]

    # ---- actions ------------------------------------------------------------------------

    def step(self, r):
        if not self.program.logged_in:
            return self.log_in(r)
        weighted(r, [(82, self.call_function), (4, self.odd_statement), (3, self.log_out), (6, self.register),
                     (3, self.drop), (0.3, self.oversized_request)])(r)

    def log_in(self, r, name=None, description=None):
        program = self.program
        names = sorted({w.program.account.pw_name for w in self.walks} - {program.account.pw_name})
        foreign = r.choice(names)
        name = name or weighted(r, [(85, program.account.pw_name), (15 if program.uid == 0 else 2, foreign)])
        description = description or weighted(r, [(85, "ownerEligible"), (15, "peer")])
        self.run.note(f"{program.name} login {name} {description}")
        answer = program.command("login", name=name, description=description)
        self.run.count("logins")
        allowed = program.uid == 0 or name == program.account.pw_name
        if answer.get("refused"):
            self.run.count("logins refused")
            if allowed:
                self.run.fault(f"{program.name} was refused under {name}")
            return
        if not allowed:
            self.run.fault(f"{program.name} of uid {program.uid} was let in under the name {name}")
        program.login_name, program.eligible, program.slot = name, description == "ownerEligible", answer["slot"]
        program.session += 1
        program.registration = None
        if r.random() < 0.8:
            self.register(r, program.slot, 4)

    def log_in_as_owner(self, r):
        """Logged in (again) under its own name, owner eligible."""
        if self.program.logged_in:
            self.log_out(r)
        self.log_in(r, self.program.account.pw_name, "ownerEligible")
        if not self.program.logged_in:
            raise AssertionError(self.run.report(f"{self.program.name} cannot log in under its own name"))

    def log_out(self, r):
        self.run.note(f"{self.program.name} logout")
        self.controller.separate_log()
        self.program.command("logout")
        self.left()

    def left(self):
        """The session is gone: once the service has removed its controller (the registry
        change awaited), ownership follows the rules. The line of the removal is the program's
        user's, which the bound on that user's lines may hold back: then the count of the held
        lines stands for it."""
        program = self.program
        self.run.count("logouts")
        self.controller.follower.wait_for((f"}} VCC for user {program.login_name} is removing.",
                                           f" lines of the calls of uid {program.uid}."))
        self.controller.registry_barrier()
        self.ownership.left(program, self.others())
        self.run.invariant.left(program)
        program.login_name = None
        program.registration = None
        self.controller.check_question(f"{program.name}'s session ended")

    def register(self, r, slot=None, size=None):
        program = self.program
        if slot is None:
            others = [p.slot for p in self.others() if p.logged_in]
            slot = weighted(r, [(70, program.slot), (15, r.choice(others) if others else program.slot),
                                (5, 40), (5, 32), (5, 0)])
            size = weighted(r, [(85, 4), (8, 3), (7, 5)])
        self.run.count("registrations")
        # Its own slot's registration is taken before the step ends: the next step may await
        # what the service sends it.
        port = program.command("register", slot=slot, size=size, taken=size == 4 and slot == program.slot)["port"]
        self.run.note(f"{program.name} register slot {slot} with {size} bytes from port {port}")
        self.run.registered(program, slot, size, port)
        if size == 4 and slot == self.controller.own.slot:  # the test's program keeps its registration
            self.controller.own_register()

    def drop(self, r):
        self.run.note(f"{self.program.name} drops its update socket")
        self.program.command("drop")
        self.program.registration = None

    def odd_statement(self, r):
        """Statements that are no call of a function: each must fail."""
        statement = r.choice(["select nosuchFunction()", "select getStatus(", "", "select connect(" + "a " * 900 + ")",
                              "delete from nothing", "insert nothing set a = 1", "select ( )"])
        self.run.note(f"{self.program.name} {statement[:60]}")
        answer = self.program.call(statement)
        if answer.get("closed"):
            raise AssertionError(self.run.report(f"the service ended the session of {self.program.name}"))
        if answer["status"] == 0:
            self.run.fault(f"{statement[:60]!r} answered status 0")

    def oversized_request(self, r):
        """A request over 1 MiB: the service refuses it by its announced length (100, out of
        memory) and ends the session."""
        self.run.note(f"{self.program.name} request over 1 MiB")
        self.controller.separate_log()
        self.run.count("calls")
        answer = self.program.command("oversize")
        self.run.count(f"oversized requests answered {answer.get('status', 'nothing')}")
        if answer.get("status") != 100 or not answer.get("closed"):
            self.run.fault(f"a request over 1 MiB of {self.program.name} answered {answer}, not status 100 and "
                           "the end of the session")
        if answer.get("closed"):
            self.run.count("sessions the service ended")
            self.left()

    # ---- RPC functions ----------------------------------------------------------------------

    def call_function(self, r):
        # A program that started a connection answers its certificate question soon, mostly.
        accept = 40 if self.program.question_open else 10
        self.mark = None
        name, make = weighted(r, [(10, ("notifyVCC", self.notify_args)), (2, ("reloadConfig", self.no_args)),
                                  (6, ("getServerCertificate", self.id_args)),
                                  (accept, ("acceptCertificate", self.accept_args)),
                                  (12, ("connect", self.connect_args)), (4, ("disconnect", self.disconnect_args)),
                                  (12, ("getStatus", self.no_args)),
                                  (4, ("detectRemoteCertificate", self.detect_args)),
                                  (4, ("getDetectedRemoteCertificate", self.no_args)),
                                  (3, ("getVersion", self.no_args)), (3, ("getTotpVerifyUrl", self.no_args)),
                                  (3, ("keepalive", self.keepalive_args))])
        self.call(r, name, make(r))

    def connect_plainly(self, r, flag, once=None, server=None):
        """A connect with plausible arguments (to that server, else the VPN server) and the flag:
        its answer. once: (state, ms), the program sends it as soon as its status no longer reads
        that state."""
        arguments = self.connect_args(r, plausible=True, server=server)[:3] + [(str(flag), self.OK)]
        return self.call(r, "connect", arguments, exact=True, once=once)

    def call(self, r, name, arguments, exact=False, once=None):
        """arguments: [(token, expectation)]; unless exact, sometimes one too few or too many.
        once: (state, ms), see connect_plainly. Returns the answer."""
        tokens = [token for token, _ in arguments]
        wrong_count = not exact and name != "keepalive" and r.random() < 0.08
        if wrong_count:
            tokens = tokens[:-1] if tokens and r.random() < 0.5 else tokens + ["1"]
        expectations = {e for _, e in arguments} | ({self.BAD_ARGUMENTS} if wrong_count else set())
        # A text that may cut the statement short (a NUL) leaves its parse open.
        expect = next(e for e in (self.EITHER, self.BAD_ARGUMENTS, self.OK) if e in expectations | {self.OK})
        statement = f"select {name}({', '.join(tokens)})"
        if name in ("disconnect", "acceptCertificate", "getServerCertificate"):
            self.controller.settle_ownership()
        if name == "acceptCertificate":
            self.program.question_open = False
        if name == "reloadConfig":
            self.controller.owner_looks()
        self.run.note(f"{self.program.name} {statement}" + (f" once the state leaves {once[0]}" if once else ""))
        self.run.count("call " + name)
        self.sent = tokens
        # No text that a NUL may cut short, no number the service may refuse: parsed as sent.
        self.sent_exactly = self.EITHER not in expectations
        self.sent_at = time.monotonic()  # the service takes the call no sooner
        answer = self.program.call(statement, once)
        if answer.get("closed"):
            raise AssertionError(self.run.report(f"the service ended the session of {self.program.name}"))
        status = answer["status"]
        if name == "connect":
            self.connect_answered(answer)
        if "invalid" in answer:
            self.run.fault(f"{statement[:80]} answered a reply that does not decode: {answer['invalid']}")
        elif expect == self.BAD_ARGUMENTS and status != 302:
            self.run.fault(f"{statement[:80]} with bad arguments answered status {status}, not 302")
        elif expect == self.OK and status != 0:
            self.run.fault(f"{statement[:80]} answered status {status}")
        elif status == 0 and name != "keepalive":
            self.answered(name, answer["rows"])
        return answer

    def answered(self, name, rows):
        program, ownership = self.program, self.ownership
        code = rows[0][0]
        self.run.count(f"answer {name} {code}")
        self.persistent_cfg_answered(name, code, rows)
        if name == "getStatus":
            if len(rows) != 11:
                return self.run.fault(f"getStatus answered {len(rows)} rows")
            self.run.current_id = max(self.run.current_id, rows[1][0])
            fault = ownership.told(program, rows[5][0] == 1)
            if fault:
                self.run.fault(fault)
        elif name == "connect":
            vpn_id = rows[0][1]
            if vpn_id:
                program.own_id = vpn_id
                self.run.current_id = max(self.run.current_id, vpn_id)
            if code == 0:
                if not program.eligible:
                    self.run.fault(f"{program.name}, not owner eligible, started a connection")
                # A request that ends without becoming persistent.cfg's gives the machine back.
                ownership.connected(program, self.may_hand_back)
                program.question_open = True
                self.run.question = None
                self.controller.await_statuses(vpn_id, f"{program.name}'s connect that answered 0 with "
                                               f"connection {vpn_id}")
            else:
                self.controller.status_round_trip()
        elif name == "notifyVCC" and code == 0:
            self.notified()
        elif name == "reloadConfig":
            ownership.reloaded()
            self.controller.check_question(f"{program.name}'s reloadConfig")
        elif code == 0 and name == "disconnect":
            self.run.question = None
            owner = ownership.owner
            if program.uid != 0 and owner not in (None, Ownership.UNKNOWN) and owner.uid != program.uid:
                self.run.fault(f"{program.name} of uid {program.uid} disconnected the connection of "
                               f"{owner.name} (uid {owner.uid})")
        elif code == 0 and name in ("acceptCertificate", "getServerCertificate"):
            if not ownership.may_own(program):
                self.run.fault(f"{name} of {program.name} answered 0; the owner is {ownership}")
            if name == "acceptCertificate":
                ownership.reloaded()  # accepting a connection meant to be persistent reloads
                self.run.question = None

    def persistent_cfg_answered(self, name, code, rows):
        """What the answer tells of persistent.cfg's connection as the service holds it."""
        invariant, program, sent = self.run.invariant, self.program, self.sent
        file_copy = self.controller.file_copy()
        if name == "connect" and code == 0:
            flag = int(sent[3]) != 0 if self.sent_exactly else None
            settings = self.connection[:2] if self.connection and self.sent_exactly else None
            self.may_hand_back = invariant.connected(program, rows[0][1], settings, flag, self.run.step, self.mark,
                                                     self.sent_at)
        elif name == "acceptCertificate":
            # Numbers only: an answer with status 0 parsed them as sent. Only 1 is a yes.
            invariant.answered(program, int(sent[0]), sent[1] == "1", code, file_copy)
        elif name == "disconnect" and code == 0:
            invariant.disconnected(program, int(sent[0]), int(sent[1]) != 0, file_copy)
        elif name == "reloadConfig":
            invariant.loaded(file_copy, f"{program.name}'s reloadConfig")

    def notified(self):
        """The notification goes at once to every other program of the sender's user, or of
        any user when root sent it, under the sender's login name or, broadcast, under any."""
        sender, (tag, text, broadcast) = self.program, self.notice
        if not tag or len(text) > NOTIFY_LIMIT:
            return
        expected = [(p, port, f"notification {tag} of {sender.name}", lambda p=p, port=port: tag in p.tags[port])
                    for p, port in self.controller.listeners()
                    if p is not sender and (sender.uid == 0 or p.uid == sender.uid)
                    and (broadcast or p.login_name == sender.login_name)]
        self.controller.await_deliveries(expected, f"{sender.name}'s notifyVCC that answered 0", "notification")

    def connect_answered(self, answer):
        """A connect refused (not run, or answered other than 0) has its user shown by no status."""
        mark, rows = self.mark, answer.get("rows")
        if mark is None or "invalid" in answer:
            return
        if answer["status"] != 0 or rows[0][0] != 0:
            self.run.refused(mark, f"{self.program.name}'s connect answered {answer['status']}"
                             + (f", code {rows[0][0]}" if answer["status"] == 0 else ""))
        elif self.connection:
            self.controller.last_connection = self.connection

    # ---- arguments: [(token, expectation)] ------------------------------------------------------

    def no_args(self, r):
        return []

    def keepalive_args(self, r):
        return [(r.choice(["1", '"x"', "-5", '""']), self.OK) for _ in range(r.randrange(4))]

    def text(self, r, plausible):
        """A text argument: mostly the plausible one, else empty, long or odd."""
        odd = "a\"b,c)(d\\e\tf\nü😀" + ("\x00z" if r.random() < 0.3 else "")
        return weighted(r, [(80, (quoted(plausible), self.OK)), (5, ('""', self.OK)),
                            (5, (quoted("l" * 300), self.OK)), (4, (quoted("m" * 5000), self.OK)),
                            (2, (quoted("n" * 70000), self.OK)), (4, (quoted(odd), self.EITHER))])

    def number(self, r, choices):
        """A number argument: one of the choices, or one the service must refuse."""
        return weighted(r, [(90, (str(r.choice(choices)), self.OK)), (5, ("x", self.BAD_ARGUMENTS)),
                            (3, ('""', self.BAD_ARGUMENTS)), (2, ("-1", self.EITHER))])

    def vpn_id(self, r):
        """Its own id, the current one, another user's, none, unknown."""
        current = self.run.current_id
        strangers = [p.own_id for p in self.others() if p.uid != self.program.uid and p.own_id]
        return self.number(r, [weighted(r, [(40, self.program.own_id), (25, current),
                                            (12, r.choice(strangers) if strangers else current), (8, 0),
                                            (8, current + 1 + r.randrange(1000)), (4, 4294967295)])])

    def flag(self, r):
        return self.number(r, [weighted(r, [(48, 0), (48, 1), (4, 2)])])

    def id_args(self, r):
        return [self.vpn_id(r)]

    def accept_args(self, r):
        return [self.vpn_id(r), self.number(r, [weighted(r, [(80, 1), (17, 0), (3, 2)])])]

    def disconnect_args(self, r):
        return [self.vpn_id(r), self.flag(r)]

    def connect_args(self, r, plausible=False, server=None):
        """Each connect's user name is its own (the test server takes VPN_USER+N as VPN_USER).
        server: the plausible connect's, instead of the VPN server."""
        world = self.controller.world
        drawn = weighted(r, [(75, world.server_text), (10, f"{OUTER_SERVER}:{DEAD_PORT}"), (8, OUTER_SERVER),
                             (4, f"{OUTER_SERVER}:99999"), (3, "no-such-host.invalid")])
        # A plausible connect logs in: only the server's account.
        user = self.run.new_mark(VPN_USER if plausible else weighted(r, [(90, VPN_USER), (10, "bob")]))
        password = weighted(r, [(90, world.password), (10, "wrong")])
        if plausible:
            server, password = server or world.server_text, world.password
            arguments = [(quoted(server), self.OK), (quoted(user), self.OK), (quoted(password), self.OK)]
        else:
            server = drawn
            arguments = [self.text(r, server), self.text(r, user), self.text(r, password)]
        # A connect whose user argument is the name itself: its answer tells what the name may show.
        self.mark = user if arguments[1][0] == quoted(user) else None
        plain = all(token == quoted(value) for (token, _), value in zip(arguments, (server, user, password)))
        self.connection = (server, user, password) if plain else None
        return arguments + [self.flag(r)]

    def notify_args(self, r):
        program = self.program
        program.sent += 1
        tag = f"zt{program.uid}.{program.index}.{program.sent}"
        text = weighted(r, [(80, tag), (7, tag.ljust(NOTIFY_LIMIT, "-")), (5, tag.ljust(NOTIFY_LIMIT + 1, "+")),
                            (4, ""), (4, tag + " \"quoted\", (odd) \\ text")])
        flag = self.flag(r)
        # What the answer's check needs: the tag the text starts with, the text, whether broadcast.
        self.notice = (tag if text else None, text, flag[0] not in ("0", "x", '""'))
        return [(quoted(text), self.OK), flag]

    def detect_args(self, r):
        host = weighted(r, [(60, OUTER_SERVER), (10, "127.0.0.1"), (5, "no-such-host.invalid")])
        port = weighted(r, [(75, (str(SERVER_PORT), self.OK)), (10, (str(DEAD_PORT), self.OK)),
                            (5, ("0", self.BAD_ARGUMENTS)), (5, ("70000", self.BAD_ARGUMENTS)),
                            (5, ("x", self.BAD_ARGUMENTS))])
        return [self.text(r, host), port]
