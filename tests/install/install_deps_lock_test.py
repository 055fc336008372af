#!/usr/bin/python3
"""scripts/install-deps.sh while another apt or dpkg run holds one of the package manager's locks:
it says in one line that it waits, waits, and goes on once the lock is free, instead of failing
at once. apt-get runs for real on the package lists, cache and dpkg status of a temporary
directory (APT_CONFIG): no package source, and a copy of this machine's status, so every package
is installed already and nothing is fetched or installed. dpkg-query reads an empty status there
(DPKG_ADMINDIR), so the script finds every package missing and runs both apt-get steps. Needs
root and every package of the script installed (as after scripts/install-deps.sh)."""

import contextlib
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from netns_support import Program  # noqa: E402

INSTALL_DEPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "install-deps.sh")

# Holds a POSIX record lock on the file, as apt and dpkg take theirs, until a line comes.
HOLD_LOCK = """
import fcntl, sys
with open(sys.argv[1], "a") as f:
    fcntl.lockf(f, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.readline()
"""


class AptState:
    """A private package state in a temporary directory: package lists, cache and a copy of this
    machine's dpkg status for apt-get (its APT_CONFIG file), an empty status for dpkg-query."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zt-apt-")
        try:
            for directory in ("lists/partial", "cache/archives/partial", "dpkg", "sources.list.d", "log",
                              "query/info", "query/updates"):
                os.makedirs(self.path(directory))
            shutil.copyfile("/var/lib/dpkg/status", self.path("dpkg/status"))
            for name in ("sources.list", "query/status", "query/available"):
                open(self.path(name), "w").close()
            with open(self.path("apt.conf"), "w") as f:
                f.write(f'Dir::State::Lists "{self.path("lists")}/";\n'
                        f'Dir::State::status "{self.path("dpkg/status")}";\n'
                        f'Dir::Cache "{self.path("cache")}/";\n'
                        f'Dir::Etc::sourcelist "{self.path("sources.list")}";\n'
                        f'Dir::Etc::sourceparts "{self.path("sources.list.d")}/";\n'
                        f'Dir::Log "{self.path("log")}/";\n')
        except BaseException:
            self.remove()
            raise

    def path(self, name):
        return os.path.join(self.root, name)

    @property
    def env(self):
        return dict(os.environ, APT_CONFIG=self.path("apt.conf"), DPKG_ADMINDIR=self.path("query"))

    def remove(self):
        shutil.rmtree(self.root)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class InstallDepsLockTest(unittest.TestCase):
    def test_waits_while_another_run_holds_a_lock(self):
        # The lists' lock stops the update, dpkg's and the downloads' locks the install. Each case
        # has a package state, a holder and a script of its own, all ended with the case, so a
        # case that fails leaves no lock to the next.
        for lock in ("lists/lock", "dpkg/lock-frontend", "cache/archives/lock"):
            with self.subTest(lock=lock), contextlib.ExitStack() as case:
                state = AptState()
                case.callback(state.remove)
                holder = Program(["/usr/bin/python3", "-c", HOLD_LOCK, state.path(lock)], "holder")
                case.callback(holder.kill)
                holder.expect(r"^held$")
                script = Program([INSTALL_DEPS], "install-deps", env=state.env)
                case.callback(script.kill)
                waiting = r"^waiting up to \d+ s for the package manager's lock " + re.escape(state.path(lock)) + ","
                script.expect(waiting, timeout=120)
                self.assertIsNone(script.proc.poll(), script.tail())

                holder.send("release")
                self.assertEqual(holder.finish(), 0)
                self.assertEqual(script.finish(timeout=120), 0, script.tail())
                script.tail()
                self.assertEqual(sum(1 for line in script.lines if line.startswith("waiting")), 1, script.tail())


if __name__ == "__main__":
    unittest.main()
