#!/usr/bin/python3
"""polkit and pkexec for real. In a private mount namespace: tmpfs over /run and /usr/local,
our action beside the machine's, a JS rule answering YES or NO for nobody, a system bus and
polkitd of the test's own. As nobody, admin_probe asks for the authorisation (pkcheck) and
hands a record to tunnelctl through pkexec. The machine's own files and daemons are untouched."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

TUNNELCTL = os.environ.get("TUNNELCTL", "")
ADMIN_PROBE = os.environ.get("ADMIN_PROBE", "")
POLICY = os.environ.get("POLICY", "")
INSTALLED_TOOL = "/usr/local/zanto/vpnclient/tunnelctl"
CONFIG_FILE = "/usr/local/zanto/vpnclient/config/persistent.cfg"
NEEDED = ["/usr/bin/pkexec", "/usr/bin/pkcheck", "/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon",
          "/usr/bin/dbus-send", "/usr/bin/setpriv"]

RULE = """polkit.addRule(function(action, subject) {
    if (action.id == "com.zanto.vpn.tunnelctl" && subject.user == "nobody")
        return polkit.Result.%s;
});
"""


def wait_for(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Polkit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zt-polkit-")
        cls.addClassCleanup(shutil.rmtree, cls.work)  # also when the set-up fails
        os.chmod(cls.work, 0o755)
        for target in ("/run", "/usr/local"):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "zt-polkit", target], check=True)
        os.makedirs("/run/dbus")
        os.makedirs(os.path.dirname(INSTALLED_TOOL))
        shutil.copy(TUNNELCTL, INSTALLED_TOOL)
        os.chmod(INSTALLED_TOOL, 0o755)

        actions = os.path.join(cls.work, "actions")
        shutil.copytree("/usr/share/polkit-1/actions", actions)
        shutil.copy(POLICY, actions)
        subprocess.run(["mount", "--bind", actions, "/usr/share/polkit-1/actions"], check=True)
        cls.rules = os.path.join(cls.work, "rules")
        os.makedirs(cls.rules)
        shutil.chown(cls.rules, "polkitd", "polkitd")
        os.chmod(cls.rules, 0o700)
        subprocess.run(["mount", "--bind", cls.rules, "/etc/polkit-1/rules.d"], check=True)

        cls.bus = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                                   stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists("/run/dbus/system_bus_socket"), what="the system bus")
        cls.polkitd = None

    @classmethod
    def tearDownClass(cls):
        cls.stop_polkitd()
        cls.bus.terminate()
        cls.bus.wait(timeout=10)

    @classmethod
    def stop_polkitd(cls):
        if cls.polkitd:
            cls.polkitd.terminate()
            cls.polkitd.wait(timeout=10)
            cls.polkitd = None

    @classmethod
    def start_polkitd(cls, answer):
        cls.stop_polkitd()
        path = os.path.join(cls.rules, "10-zt-test.rules")
        with open(path, "w") as f:
            f.write(RULE % answer)
        shutil.chown(path, "polkitd", "polkitd")
        # polkitd starts as root and drops to its own user.
        cls.polkitd = subprocess.Popen(["/usr/lib/polkit-1/polkitd", "--no-debug"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def owned():
            p = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.PolicyKit1"], capture_output=True, text=True)
            return "boolean true" in p.stdout
        wait_for(owned, what="polkitd on the bus")

    def probe_as_nobody(self, *texts):
        p = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            ADMIN_PROBE] + list(texts), capture_output=True, text=True, timeout=60,
                           cwd="/")
        return p.stdout

    def write_baseline(self):
        record = b"".join(t.ljust(256, b"\0") for t in (b"base", b"base.example.test", b"u", b"p", b"f"))
        record += (1).to_bytes(4, sys.byteorder)
        p = subprocess.run([INSTALLED_TOOL, "STOREPERSISTENTCONNECTIONZT"], input=record, capture_output=True)
        self.assertEqual((p.stdout, p.returncode), (b"OK", 0))
        with open(CONFIG_FILE, "rb") as f:
            return f.read()

    def test_yes_rule_writes_the_file(self):
        before = self.write_baseline()
        self.start_polkitd("YES")
        out = self.probe_as_nobody("Office", "vpn.example.test:4443", "jan", "secret", "AB:CD")
        self.assertEqual(out, "authorize: YES\nexit: 0\noutput: OK\n")
        with open(CONFIG_FILE, "rb") as f:
            after = f.read()
        self.assertNotEqual(after, before)
        self.assertIn(b"<server>vpn.example.test:4443</server>", after)
        self.assertEqual(os.stat(CONFIG_FILE).st_uid, 0)

    def test_no_rule_refuses_and_leaves_the_file(self):
        before = self.write_baseline()
        self.start_polkitd("NO")
        out = self.probe_as_nobody("Office", "vpn.example.test", "jan", "secret", "AB:CD")
        self.assertEqual(out, "authorize: NO\nexit: 127\noutput: \n")
        with open(CONFIG_FILE, "rb") as f:
            self.assertEqual(f.read(), before)


def main():
    if not (TUNNELCTL and ADMIN_PROBE and POLICY):
        print("TUNNELCTL, ADMIN_PROBE and POLICY must be set")
        return 1
    if os.geteuid() != 0 or not all(os.path.exists(p) for p in NEEDED):
        print("skipped: needs root, pkexec, polkitd and dbus")
        return 0
    if os.environ.get("ZT_POLKIT_NS") != "1":
        env = dict(os.environ, ZT_POLKIT_NS="1")
        return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable]
                              + sys.argv, env=env).returncode
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
