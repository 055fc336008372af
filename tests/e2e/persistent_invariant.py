"""The randomised service test's watch over persistent.cfg's connection: what the service may have
loaded of it, which connect with the persistent flag may still wait for its owner, and the rule
every connected status must keep. While the loaded persistent connection is active, a connected
status is that connection's own (its server and user, nobody's, shown as persistent) unless a
persistent-flag request still waits for its owner's answer; any other connection running then
is a program's connection that outlived what it was let in for.

The test knows persistent.cfg's content (it writes the file; the service only pins a fingerprint)
but not always whether the service has read it: a reload that finds the file readable loads it
for sure, an answer that may have come from a reload adds it as a possibility. A status is
lawful when it is lawful for one of the possible copies.

Only getStatus answers are checked: each is built while the test waits for it, so the test
knows what the service had loaded then. An update datagram may have been built before the last
reload the test made; datagrams only tell that a connection's attempt has ended.

After a request ends, persistent.cfg's own connection is attempted before the next request is let
in. The test sees that where it can be sure: a request that ends by itself (its attempt fails, its
question is refused) has persistent.cfg's retry 30 s after its end, so a persistent-flag connect
answered 0 sooner after an earlier request was sent, with nothing between that ends a request at
once (a reload, a yes to a question, a disconnect, the request's program leaving) and persistent.cfg's
connection surely loaded throughout, was let in before persistent.cfg's connection was tried."""

import threading
import time

# persistent.cfg as the service would load it: unreadable (a reload keeps what it had), no active
# connection (None), or an active one (server, user).
UNREADABLE = "unreadable"
ENDED_STATES = (0, 4, 5, 6)  # a status of the attempt in one of these: it is no longer running
# persistent.cfg's retry after a failure is planned 30 s on, on a clock of whole seconds.
RETRY_AFTER_FAILURE_S = 29


def copy_text(copy):
    return "none active" if copy is None else f"{copy[1]} at {copy[0]}"


class Request:
    """A connect with the persistent flag answered 0: its program (and session), the connection's
    id, its (server, user) when the test knows them, whether the flag surely reached the service,
    and its user name when that was its own."""

    def __init__(self, program, vpn_id, settings, certain, step, mark):
        self.program, self.session, self.vpn_id = program, program.session, vpn_id
        self.settings, self.certain, self.step, self.mark = settings, certain, step, mark
        self.reloads = []  # the reloads while it waited: what and when

    def shows(self, vpn_id, server, user):
        return vpn_id == self.vpn_id and (self.settings is None or self.settings == (server, user))

    def __str__(self):
        user = f" as {self.mark}" if self.mark else ""
        return (f"the persistent-flag connect{user} of {self.program.name} at step {self.step} "
                f"(connection {self.vpn_id})")


class PersistentInvariant:
    """The copies the service may hold, the request that may wait, and the check of each status;
    faults go to the run."""

    def __init__(self, run):
        self.run = run
        self.lock = threading.Lock()  # datagrams come on the programs' reading threads
        self.copies = {None}  # what the service may hold: None or (server, user)
        self.request = None  # a Request that may still wait for its owner
        self.ended_ids = set()  # connections whose attempt was seen to end
        self.ends = {}  # user of a request that ended: how it ended
        self.connects = {}  # user of a connect answered 0: who made it
        self.reported = set()  # what a fault named already: (connection, reader, what is wrong)
        # (Request, when it was sent): the last request, while nothing since can have brought
        # persistent.cfg's attempt sooner than its retry after the request's own end.
        self.unretried = None

    # ---- what the service may have loaded -----------------------------------------------

    def surely_active(self):
        with self.lock:
            return None not in self.copies

    def surely_inactive(self):
        with self.lock:
            return self.copies == {None}

    def loaded(self, file_copy, what):
        """A reload that surely read persistent.cfg."""
        with self.lock:
            if file_copy is not UNREADABLE:
                self.copies = {file_copy}
            self.unretried = None
            if self.request is not None:
                self.request.reloads.append(f"{what} at step {self.run.step}")
        self.run.note(f"invariant: after {what}, loaded {self.describe()}")

    def disconnected(self, program, vpn_id, flag, file_copy):
        """A disconnect answered 0: an active copy refuses it without the flag, and with it when
        persistent.cfg still holds an active connection; the flag lets an inactive file in."""
        with self.lock:
            copies = {None} & self.copies  # nothing active: nothing read, nothing refused
            if flag and file_copy is None and self.copies - {None}:
                copies.add(None)  # the active copy gave way to the inactive file
            before, self.copies = self.copies, copies or {None}
            self.unretried = None
        if not copies:
            self.run.fault(f"a disconnect of {program.name} with persistent flag {int(flag)} answered 0 while "
                           f"persistent.cfg's connection is loaded ({', '.join(map(copy_text, before))}) and "
                           + ("the file holds it still" if file_copy not in (None, UNREADABLE) else
                              "cannot be read" if file_copy is UNREADABLE else "the flag was not set"))
        self.ended(vpn_id, f"{program.name}'s disconnect")

    def describe(self):
        with self.lock:
            return " or ".join(sorted(map(copy_text, self.copies)))

    # ---- requests ---------------------------------------------------------------------------

    def connected(self, program, vpn_id, settings, flag, step, mark=None, sent_at=None):
        """A connect answered 0. flag: True, False or None (unknown); settings: (server, user)
        when plain; mark: its user name when that was its own; sent_at: when it was sent
        (monotonic). A new attempt ends any earlier request. Returns whether, being a request, it
        may hand the machine back to an active persistent connection when it ends (then nobody
        owns it), which may have happened already."""
        answered_at = time.monotonic()
        if mark:
            how = {True: " with the persistent flag", False: " without the persistent flag", None: ""}[flag]
            self.connects[mark] = f"{program.name}'s connect{how} at step {step}"
        with self.lock:
            active, inactive = None not in self.copies, self.copies == {None}
            earlier, self.unretried = self.unretried, None
            self.end_request(f"connection {vpn_id} started")
            if flag is not False:
                self.request = Request(program, vpn_id, settings, flag is True, step, mark)
                if flag is True and active and sent_at is not None:
                    self.unretried = (self.request, sent_at)
                if vpn_id in self.ended_ids:
                    self.end_request("its attempt ended before the answer was read")
        if flag is not False and active and earlier is not None \
                and answered_at - earlier[1] < RETRY_AFTER_FAILURE_S:
            self.run.fault(f"a connect of {program.name} with the persistent flag answered 0 (connection {vpn_id}) "
                           f"{answered_at - earlier[1]:.1f} s after {earlier[0]} was sent, before persistent.cfg's "
                           f"connection {self.describe()} was tried again after that request's end")
        if flag is False and active:
            self.run.fault(f"a connect of {program.name} without the persistent flag answered 0 while "
                           f"persistent.cfg's connection {self.describe()} is loaded")
        return flag is not False and not inactive

    def answered(self, program, vpn_id, allow, code, file_copy):
        """An acceptCertificate answered (status 0). The request's own owner answered 0: its
        question was still open and the program still owned it, so no reload had ended the
        request; a yes reloaded persistent.cfg, and either way the request is over."""
        with self.lock:
            request = self.request
            own = (request is not None and request.program is program and request.session == program.session
                   and request.vpn_id == vpn_id)
            if allow:
                self.unretried = None  # a yes reloads: persistent.cfg's attempt may follow at once
            if own and code == 0:
                self.end_request(f"{program.name} answered its question ({'yes' if allow else 'no'})")
                if allow and request.certain and file_copy is not UNREADABLE:
                    self.copies = {file_copy}
                    return
            if allow and file_copy is not UNREADABLE:
                self.copies = self.copies | {file_copy}

    def left(self, program):
        with self.lock:
            if self.unretried is not None and self.unretried[0].program is program:
                self.unretried = None  # persistent.cfg takes over at once
            if self.request is not None and self.request.program is program:
                self.end_request(f"{program.name}'s session ended")

    def ended(self, vpn_id, how):
        """The attempt of that connection is over: a request made by it no longer waits."""
        with self.lock:
            self.ended_ids.add(vpn_id)
            if self.request is not None and self.request.vpn_id == vpn_id:
                self.end_request(how)

    def end_request(self, how):
        request = self.request
        if request is not None:
            if request.mark:
                reloads = f" after {', '.join(request.reloads)}" if request.reloads else " without a reload"
                self.ends[request.mark] = f"{how} at step {self.run.step}{reloads} while it waited"
            self.request = None

    # ---- statuses ---------------------------------------------------------------------------

    def datagram(self, vpn_id, state):
        if state in ENDED_STATES:
            self.ended(vpn_id, f"a status datagram of state {state}")

    def status(self, program, rows):
        """A getStatus answer of the program: the eleven rows."""
        vpn_id, user, state = rows[1][0], rows[1][1], rows[2][0]
        server, is_owner, persistent = f"{rows[0][1]}:{rows[4][0]}", rows[5][0] == 1, rows[6][0] == 1
        if state in ENDED_STATES:
            self.ended(vpn_id, f"a status of state {state} read by {program.name}")
        if state != 3:
            return
        with self.lock:
            copies, request = set(self.copies), self.request
        if None in copies or (request is not None and request.shows(vpn_id, server, user)):
            return
        loaded = " or ".join(sorted(map(copy_text, copies)))
        wrong = []
        if (server, user) not in copies:
            wrong.append(f"runs as {user} at {server}")
        if is_owner:
            wrong.append(f"is owned by {program.name}")
        if not persistent:
            wrong.append("is not shown as persistent")
        if not wrong or (vpn_id, program, tuple(wrong)) in self.reported:
            return
        self.reported.add((vpn_id, program, tuple(wrong)))
        whose = self.connects.get(user, "no program's connect")
        ended = f", which ended: {self.ends[user]}" if user in self.ends else ""
        pending = f"; {request} may still wait" if request else "; no persistent-flag request waits"
        self.run.fault(f"persistent.cfg's connection {loaded} is loaded, but connection {vpn_id} read by "
                       f"{program.name} is connected and " + ", ".join(wrong) + f" (its user is that of {whose}"
                       f"{ended}){pending}")
