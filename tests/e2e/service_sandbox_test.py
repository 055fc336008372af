#!/usr/bin/python3
"""tunnelsvc under the confinement of its systemd unit, as far as it holds without systemd as
PID 1 (unit_sandbox.py): the capability bounding set and no new privileges through setpriv; in a
mount namespace the file system read-only but for the unit's writable paths, homes hidden, a
/proc of its own; the unit's umask. The limits are read from the unit itself, so a unit that
takes away something the service needs fails here. Connect, ping both ways, reload, disconnect
and an exact restore; then a crash and the restore by the next confined start. Needs root."""

import configparser
import os
import re
import select
import signal
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netns_support import Namespaces, Program  # noqa: E402
from service_support import (FIREWALL_RUNS, ORIGINAL_RESOLV, RUNNING, STOPPING, TAP_NET,  # noqa: E402
                             TUNNEL_DNS, ServiceWorld, TunnelChecks, read_log)

UNIT = os.path.join(HERE, "..", "..", "vpn", "tunnelsvc", "src", "service", "tunnelsvc.service")
SANDBOX = os.path.join(HERE, "unit_sandbox.py")
BASE_DIRECTORY = "/usr/local/zanto/vpnclient"
CAP_NET_ADMIN = 12
NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
# Locks the whole file (argument 2: read, write, or ofd for an open-file-description write lock),
# says "held", holds it until standard input ends.
LOCKER = ("import fcntl, os, struct, sys\n"
          "path, kind = sys.argv[1], sys.argv[2]\n"
          "fd = os.open(path, os.O_RDONLY if kind == 'read' else os.O_RDWR)\n"
          "command = fcntl.F_OFD_SETLK if kind == 'ofd' else fcntl.F_SETLK\n"
          "lock_type = fcntl.F_RDLCK if kind == 'read' else fcntl.F_WRLCK\n"
          "fcntl.fcntl(fd, command, struct.pack('=hh4xqqi4x', lock_type, os.SEEK_SET, 0, 0, 0))\n"
          "print('held', flush=True)\n"
          "sys.stdin.read()\n")
# Write-locks the file (made when argument 2 is "create", else root's), keeps the descriptor
# across the exec of the set-user-ID program that follows, which waits at its prompt.
SETUID_LOCKER = ("import fcntl, os, struct, sys\n"
                 "path, create, program = sys.argv[1], sys.argv[2] == 'create', sys.argv[3:]\n"
                 "fd = os.open(path, os.O_RDWR | (os.O_CREAT | os.O_EXCL if create else 0), 0o644)\n"
                 "fcntl.fcntl(fd, fcntl.F_SETLK, struct.pack('=hh4xqqi4x', fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))\n"
                 "os.set_inheritable(fd, True)\n"
                 "os.execv(program[0], program)\n")
# Opens the file (made when argument 2 is "create"); a child made with clone(CLONE_FILES), so
# sharing the descriptor table, write-locks it and ends. Says the dead child's pid and stays
# until standard input ends: the lock stays with the table and names the dead pid.
DEAD_CHILD_LOCKER = ("import ctypes, fcntl, os, signal, struct, sys\n"
                     "path, create = sys.argv[1], sys.argv[2] == 'create'\n"
                     "fd = os.open(path, os.O_RDWR | (os.O_CREAT | os.O_EXCL if create else 0), 0o644)\n"
                     "SYS_clone, CLONE_FILES = 56, 0x400\n"
                     "child = ctypes.CDLL(None, use_errno=True).syscall(SYS_clone, CLONE_FILES | signal.SIGCHLD, 0, 0, 0, 0)\n"
                     "if child == 0:\n"
                     "    try:\n"
                     "        fcntl.fcntl(fd, fcntl.F_SETLK, struct.pack('=hh4xqqi4x', fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))\n"
                     "    except OSError:\n"
                     "        os._exit(1)\n"
                     "    os._exit(0)\n"
                     "if child < 0 or os.waitpid(child, 0)[1] != 0:\n"
                     "    sys.exit('the child did not lock')\n"
                     "print(child, flush=True)\n"
                     "sys.stdin.read()\n")
# Makes a child with exactly the pid of argument 1 (clone3 with set_tid), which reads standard
# input until it ends; says the pid, waits for the child.
PID_TAKER = ("import ctypes, os, signal, struct, sys\n"
             "want = ctypes.c_int(int(sys.argv[1]))\n"
             "args = ctypes.create_string_buffer(struct.pack('=11Q', 0, 0, 0, 0, signal.SIGCHLD, 0, 0, 0,\n"
             "                                               ctypes.addressof(want), 1, 0), 88)\n"
             "devnull = os.open(os.devnull, os.O_WRONLY)\n"
             "libc = ctypes.CDLL(None, use_errno=True)\n"
             "SYS_clone3 = 435\n"
             "child = libc.syscall(SYS_clone3, args, 88)\n"
             "if child == 0:\n"
             "    os.dup2(devnull, 1)\n"
             "    os.execv('/bin/cat', ['cat'])\n"
             "if child < 0:\n"
             "    sys.exit(f'pid {want.value} not given: {os.strerror(ctypes.get_errno())}')\n"
             "print(child, flush=True)\n"
             "os.waitpid(child, 0)\n")
# Set-user-ID-root programs of a base system that wait at a password prompt.
SETUID_PROGRAMS = (["/bin/su", "root"], ["/usr/bin/passwd"], ["/usr/bin/chfn"], ["/usr/bin/newgrp", "root"])
REFUSAL = re.compile("main: .*" + FIREWALL_RUNS, re.M)
# Makes a file of the mode (octal) that passes the umask.
CREATOR = "import os, sys; fd = os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY); os.fchmod(fd, int(sys.argv[2], 8))"


def read_unit_service():
    parser = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",))
    parser.optionxform = str
    with open(UNIT) as f:
        parser.read_string(f.read())
    return parser["Service"]


def status_fields(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def mount_options(pid):
    """Mount point -> per-mount options, as the process sees its mounts (the last mount wins)."""
    options = {}
    with open(f"/proc/{pid}/mountinfo") as f:
        for line in f:
            fields = line.split()
            options[fields[4]] = fields[5].split(",")
    return options


class ConfinedService:
    """The unit's confinement turned into unit_sandbox.py's options for the test's paths: the
    unit's base directory stands for the test's base and configuration directories, its runtime
    directory for the test's state directory (made as systemd makes it, before the start)."""

    def __init__(self, world):
        self.world = world
        self.unit = read_unit_service()
        self.options = self._options()

    def _writable(self):
        mapped = {BASE_DIRECTORY: [self.world.base_dir, self.world.config_dir], "/etc/resolv.conf": ["/etc/resolv.conf"]}
        paths = []
        for path in self.unit.get("ReadWritePaths", "").split():
            if path.lstrip("-") not in mapped:
                raise AssertionError(f"the test does not know where {path} of the unit lives")
            paths += mapped[path.lstrip("-")]
        if self.unit.get("RuntimeDirectory") == "tunnelsvc":
            mode = int(self.unit.get("RuntimeDirectoryMode", "0755"), 8)
            if not os.path.isdir(self.world.state_dir):
                os.mkdir(self.world.state_dir, mode)
            paths.append(self.world.state_dir)
        return paths

    def _options(self):
        unit = self.unit
        options = ["--resolv", self.world.resolv]
        if unit.get("ProtectSystem") == "strict":
            options.append("--read-only")
            for path in self._writable():
                options += ["--writable", path]
        if unit.get("ProtectHome") == "yes":
            for path in ("/home", "/root", "/run/user"):
                options += ["--hide", path]
        proc = []
        if unit.get("ProtectProc", "default") != "default":
            proc.append("hidepid=" + unit["ProtectProc"])
        if unit.get("ProcSubset", "all") == "pid":
            proc.append("subset=pid")
        if proc:
            options += ["--proc-options", ",".join(proc)]
        options += ["--umask", unit.get("UMask", "0022")]
        if "CapabilityBoundingSet" in unit:
            caps = [cap.lower().removeprefix("cap_") for cap in unit["CapabilityBoundingSet"].split()]
            options += ["--caps", ",".join(caps)]
        if unit.get("NoNewPrivileges") == "yes":
            options.append("--no-new-privs")
        return options

    def start(self, wait_serving=True):
        world = self.world
        argv = Namespaces.cmd(world.client_ns, [
            "unshare", "--mount", "--propagation", "private", "/usr/bin/python3", SANDBOX] + self.options + [
            "--", os.environ["TUNNELSVC"], world.base_dir])
        service = world.track(Program(argv, "tunnelsvc", env=world.service_env()))
        if wait_serving:
            world.await_serving(service)
        return service

    def reload(self, service):
        """The unit's ExecReload command for this service."""
        command = self.unit["ExecReload"].replace("$MAINPID", str(service.proc.pid)).split()
        subprocess.run(command, check=True)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ConfinedServiceTest(TunnelChecks, unittest.TestCase):
    def setUp(self):
        self.world = ServiceWorld()
        self.addCleanup(self.world.close)
        self.confined = ConfinedService(self.world)

    def assert_confined(self, pid):
        status = status_fields(pid)
        only_net_admin = f"{1 << CAP_NET_ADMIN:016x}"
        for field in ("CapBnd", "CapPrm", "CapEff"):
            self.assertEqual(status[field], only_net_admin, field)
        self.assertEqual(status["NoNewPrivs"], "1")
        self.assertEqual(status["Umask"], self.confined.unit.get("UMask"))
        mounts = mount_options(pid)
        self.assertIn("ro", mounts["/"])
        self.assertIn("ro", mounts["/sys"])
        for path in (self.world.base_dir, self.world.state_dir):
            self.assertIn("rw", mounts[path], path)

    def connect(self, client):
        world = self.world
        vpn_id = world.connect(client)
        world.wait_state(client, 3)
        world.wait_tunnel_route()
        self.assertIn(f"nameserver {TUNNEL_DNS}".encode(), world.resolv_bytes())
        return vpn_id

    def test_connect_ping_reload_disconnect_and_restore_after_a_crash(self):
        world = self.world
        world.start_server()
        service = self.confined.start()
        self.assert_confined(service.proc.pid)
        client = world.rpc_client(fingerprint=world.fingerprint, name="owner")
        routes_before = world.routes()

        vpn_id = self.connect(client)
        self.assert_ping_both_ways()
        # systemctl reload: the persistent connection is reread (none here: logged as missing).
        missing = "Failed to load persistent config"
        before = read_log(world, "error.log").count(missing)
        self.confined.reload(service)
        world.wait_for(lambda: read_log(world, "error.log").count(missing) > before, "the reload's line in error.log")
        self.assert_ping_both_ways()
        world.command(client, f"disconnect {vpn_id}", r"^disconnect code=0$")
        world.wait_state(client, 0)
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)
        self.assertEqual(world.routes(), routes_before)

        # A crash while connected leaves resolv.conf changed; the next confined start finds the
        # saved state in the runtime directory and puts it back byte for byte.
        self.connect(client)
        service.proc.send_signal(signal.SIGKILL)
        service.proc.wait(timeout=10)
        self.assertNotEqual(world.resolv_bytes(), ORIGINAL_RESOLV)
        service = self.confined.start()
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)
        self.assertNotIn(TAP_NET, world.routes())

        service.proc.send_signal(signal.SIGTERM)
        service.expect(STOPPING)
        self.assertEqual(service.proc.wait(timeout=30), 0)
        self.assertNotIn("vifnet0", world.links())
        self.assertEqual(world.resolv_bytes(), ORIGINAL_RESOLV)
        self.assertEqual(os.stat(world.state_dir).st_mode & 0o7777, 0o700)
        for name in ("debug.log", "error.log"):
            self.assertEqual(os.stat(os.path.join(world.base_dir, "logs", name)).st_mode & 0o777, 0o600)


def setuid_program():
    """The first set-user-ID-root program with a prompt that is installed, or None."""
    for argv in SETUID_PROGRAMS:
        try:
            st = os.stat(argv[0])
        except FileNotFoundError:
            continue
        if st.st_mode & stat.S_ISUID and st.st_uid == 0 and not os.statvfs(argv[0]).f_flag & os.ST_NOSUID:
            return argv
    return None


def uid_line(pid):
    with open(f"/proc/{pid}/status") as f:
        return next((line.strip() for line in f if line.startswith("Uid:")), "(no Uid line)")


class LockPlants:
    """What root and uid 65534 leave at a path; holders stay until close()."""

    def __init__(self):
        self.holders = []
        self.killed = []  # set-user-ID programs at their prompt: no waiting for them to give up

    def run(self, uid, code, *args):
        subprocess.run((AS_NOBODY if uid == NOBODY else []) + [sys.executable, "-c", code, *args], check=True)

    def create(self, uid, path, mode):
        self.run(uid, CREATOR, path, f"{mode:o}")

    def _start(self, uid, code, *args, **options):
        holder = subprocess.Popen((AS_NOBODY if uid == NOBODY else []) + [sys.executable, "-c", code, *args],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, **options)
        self.holders.append(holder)
        return holder

    def hold(self, uid, path, kind):
        """Returns the pid of the process that holds the lock."""
        holder = self._start(uid, LOCKER, path, kind, text=True)
        line = holder.stdout.readline().strip()
        if line != "held":
            raise AssertionError(f"the holder of {path} ({kind}, uid {uid}) said {line!r}, status {holder.wait()}")
        return holder.pid

    def hold_across_setuid_exec(self, test, path, create):
        """uid 65534 write-locks path and executes a set-user-ID-root program with the lock kept;
        returns its pid once it waits at its prompt (the exec done)."""
        program = setuid_program()
        if program is None:
            test.skipTest("no set-user-ID-root program with a prompt is installed (su, passwd, chfn, newgrp)")
        holder = self._start(NOBODY, SETUID_LOCKER, path, "create" if create else "open", *program,
                             stderr=subprocess.STDOUT, env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
        self.killed.append(holder)
        seen = b""
        while b"assword:" not in seen:
            ready, _, _ = select.select([holder.stdout], [], [], 30)
            chunk = os.read(holder.stdout.fileno(), 256) if ready else b""
            if not chunk:
                raise AssertionError(f"{program[0]} said {seen!r} and no prompt")
            seen += chunk
        uids = uid_line(holder.pid)
        if not uids.startswith(f"Uid:\t{NOBODY}\t0\t0\t"):
            test.skipTest(f"{program[0]} did not run set-user-ID root ({uids!r}): no_new_privs or nosuid")
        return holder.pid

    def lock_by_dead_child(self, path, create):
        """uid 65534's child that shares its descriptor table write-locks path and ends; returns
        the dead child's pid, which the lock goes on naming."""
        holder = self._start(NOBODY, DEAD_CHILD_LOCKER, path, "create" if create else "open", text=True)
        line = holder.stdout.readline().strip()
        if not line.isdigit():
            raise AssertionError(f"the dead child's locker said {line!r}, status {holder.wait()}")
        return int(line)

    def give_pid_to_root(self, pid):
        """A process of root gets the pid (as a root service started on demand may)."""
        taker = self._start(0, PID_TAKER, str(pid), text=True)
        line = taker.stdout.readline().strip()
        if line != str(pid):
            raise AssertionError(f"pid {pid} not given to a process of root: {line!r}, status {taker.wait()}")
        if uid_line(pid) != "Uid:\t0\t0\t0\t0":
            raise AssertionError(f"pid {pid}: {uid_line(pid)}")

    def close(self):
        for holder in self.holders:
            if holder in self.killed:
                holder.kill()
            holder.stdin.close()
            holder.stdout.close()
            holder.wait()
        self.holders = []
        self.killed = []


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ConfinedFirewallLockTest(unittest.TestCase):
    """The probe directory stands for /tmp (mode 1777). One confined start per row. Only root's
    file of one link or of mode 0666 (the product's, which any user may link) locked by a
    process of root by all three uids refuses the start; what uid 65534 leaves there, also a
    lock kept across a set-user-ID exec, a dead child's pid that a process of root got or a hard
    link to a file of another mode that root locks, is ignored with one warning line that says
    why."""

    def setUp(self):
        self.world = ServiceWorld()
        self.addCleanup(self.world.close)
        self.confined = ConfinedService(self.world)
        os.chmod(self.world.work, 0o711)
        os.chmod(self.world.probe_dir, 0o1777)
        self.lock = os.path.join(self.world.probe_dir, "rivanet.lock")
        self.target = os.path.join(self.world.work, "target")
        self.keep = os.path.join(self.world.probe_dir, ".keep")

    def plant(self, row):
        """Leaves the row's plant at the lock path; returns the plants and the warning expected."""
        plants = LockPlants()
        self.addCleanup(plants.close)
        lock, target = self.lock, self.target
        if row == "link to nothing":
            plants.run(NOBODY, "import os, sys; os.symlink(sys.argv[1], sys.argv[2])", target, lock)
            return plants, f"a symbolic link of uid {NOBODY};"
        if row == "link to a file a root process write-locks":
            plants.create(0, target, 0o666)
            plants.hold(0, target, "write")
            plants.run(NOBODY, "import os, sys; os.symlink(sys.argv[1], sys.argv[2])", target, lock)
            return plants, f"a symbolic link of uid {NOBODY};"
        if row == "FIFO":
            plants.run(NOBODY, "import os, sys; os.mkfifo(sys.argv[1], 0o644)", lock)
            return plants, f"a FIFO of uid {NOBODY};"
        if row == "own file with its read lock":
            plants.create(NOBODY, lock, 0o644)
            pid = plants.hold(NOBODY, lock, "read")
            return plants, f"a regular file of uid {NOBODY}, locked by pid {pid}, not root's file;"
        if row == "own file of mode 000":
            plants.create(NOBODY, lock, 0)
            return plants, f"a regular file of uid {NOBODY}, not probed (Permission denied);"
        if row == "record write lock on root's 0666 file":
            plants.create(0, lock, 0o666)
            pid = plants.hold(NOBODY, lock, "write")
            uids = f"{NOBODY}, {NOBODY}, {NOBODY}"
            return plants, f"a regular file of uid 0, locked by pid {pid} of real, effective and saved uid {uids};"
        if row == "open-file-description write lock on root's 0666 file":
            plants.create(0, lock, 0o666)
            plants.hold(NOBODY, lock, "ofd")
            return plants, "a regular file of uid 0, locked by a holder that cannot be named;"
        if row == "root's write lock on a file uid 65534 created":
            plants.create(NOBODY, lock, 0o666)
            pid = plants.hold(0, lock, "write")
            return plants, f"a regular file of uid {NOBODY}, locked by pid {pid}, not root's file;"
        if row == "own file's lock kept across the exec of a set-user-ID program":
            pid = plants.hold_across_setuid_exec(self, lock, create=True)
            return plants, f"a regular file of uid {NOBODY}, locked by pid {pid}, not root's file;"
        if row == "lock on root's 0666 file kept across the exec of a set-user-ID program":
            plants.create(0, lock, 0o666)
            pid = plants.hold_across_setuid_exec(self, lock, create=False)
            return plants, f"a regular file of uid 0, locked by pid {pid} of real, effective and saved uid {NOBODY}, 0, 0;"
        if row == "own file locked by a dead clone(CLONE_FILES) child whose pid a root process got":
            pid = plants.lock_by_dead_child(lock, create=True)
            plants.give_pid_to_root(pid)
            return plants, f"a regular file of uid {NOBODY}, locked by pid {pid}, not root's file;"
        if row == "hard link to root's own file a root process write-locks":
            plants.create(0, target, 0o644)
            pid = plants.hold(0, target, "write")
            os.link(target, lock)  # as a user may where hard links are not protected
            return plants, (f"a regular file of uid 0, locked by pid {pid}, a file of 2 links and mode 0644, "
                            "which is not the product's lock;")
        raise AssertionError(row)

    def test_serves_beside_each_plant_of_another_user(self):
        world = self.world
        rows = ("link to nothing", "link to a file a root process write-locks", "FIFO", "own file with its read lock",
                "own file of mode 000", "record write lock on root's 0666 file",
                "open-file-description write lock on root's 0666 file", "root's write lock on a file uid 65534 created",
                "own file's lock kept across the exec of a set-user-ID program",
                "lock on root's 0666 file kept across the exec of a set-user-ID program",
                "own file locked by a dead clone(CLONE_FILES) child whose pid a root process got",
                "hard link to root's own file a root process write-locks")
        for row in rows:
            with self.subTest(row=row):
                for path in (self.lock, self.target):
                    if os.path.lexists(path):
                        os.unlink(path)
                plants, described = self.plant(row)
                before = read_log(world, "debug.log")
                service = self.confined.start()
                self.assertEqual(world.stop_service(service), 0)
                plants.close()
                added = read_log(world, "debug.log")[len(before):]
                warnings = [line for line in added.splitlines() if "Ignored " in line]
                expected = f"Ignored {self.lock}: {described}"
                self.assertEqual(len(warnings), 1, added)
                self.assertIn(expected, warnings[0])
                self.assertNotRegex(read_log(world, "error.log"), REFUSAL)

    def test_refuses_beside_a_write_lock_of_root(self):
        world = self.world
        self.addCleanup(lambda: os.path.lexists(self.keep) and os.unlink(self.keep))
        for row in ("root's 0666 file", "root's 0666 file with a second link that uid 65534 made"):
            with self.subTest(row=row):
                for path in (self.lock, self.keep):
                    if os.path.lexists(path):
                        os.unlink(path)
                plants = LockPlants()
                self.addCleanup(plants.close)
                plants.create(0, self.lock, 0o666)
                plants.hold(0, self.lock, "write")
                if "second link" in row:
                    # As any user may link a file it can read and write, also under
                    # fs.protected_hardlinks=1; in sticky /tmp only root removes the link again.
                    with open("/proc/sys/fs/protected_hardlinks") as f:
                        protected = f.read().strip()
                    linked = subprocess.run(AS_NOBODY + ["ln", self.lock, self.keep], capture_output=True, text=True)
                    self.assertEqual(linked.returncode, 0, f"fs.protected_hardlinks={protected}: {linked.stderr}")
                    self.assertEqual(os.stat(self.lock).st_nlink, 2)
                refusals = len(REFUSAL.findall(read_log(world, "error.log")))
                service = self.confined.start(wait_serving=False)
                try:
                    # A start that serves says so at once: no waiting out the time-out.
                    said = service.expect(f"{FIREWALL_RUNS}|{RUNNING}").group(0)
                    ignored = [line for line in read_log(world, "debug.log").splitlines() if "Ignored " in line]
                    self.assertRegex(said, FIREWALL_RUNS, ignored)
                    self.assertEqual(service.proc.wait(timeout=30), 0)
                finally:
                    if service.proc.poll() is None:  # a start that was not refused holds our lock
                        service.kill()
                plants.close()
                self.assertEqual(len(REFUSAL.findall(read_log(world, "error.log"))), refusals + 1)
                self.assertNotIn("Ignored ", read_log(world, "debug.log"))


if __name__ == "__main__":
    unittest.main()
