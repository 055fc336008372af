#!/usr/bin/python3
"""The service's systemd unit as CMake installs it: installed into a scratch root (DESTDIR)
beside the program, then checked by systemd-analyze verify against that root, and read for the
settings the service's crash recovery and refusals depend on."""

import configparser
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("ZT_BUILD_DIR", "")
UNIT = "tunnelsvc.service"
EXEC_START = "/usr/local/zanto/vpnclient/tunnelsvc /usr/local/zanto/vpnclient"


def verify(root, unit=UNIT):
    # The unit's Documentation= page is looked up among the installed manual pages.
    return subprocess.run(["systemd-analyze", "verify", f"--root={root}", unit], capture_output=True, text=True,
                          env=dict(os.environ, MANPATH=os.path.join(root, "usr/local/share/man")))


@unittest.skipUnless(shutil.which("systemd-analyze"), "needs systemd-analyze")
class ServiceUnitTest(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="zt-unit-")
        self.addCleanup(work.cleanup)
        self.root = work.name
        result = subprocess.run(["cmake", "--install", BUILD_DIR, "--component", "tunnelsvc", "--prefix", "/usr/local"],
                                env=dict(os.environ, DESTDIR=self.root), capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The targets and slices the unit is ordered against and the kill command its reload
        # runs, as the machine has them.
        units = os.path.join(self.root, "usr/lib/systemd/system")
        os.makedirs(units)
        for path in glob.glob("/usr/lib/systemd/system/*.target") + glob.glob("/usr/lib/systemd/system/*.slice"):
            if os.path.exists(path):
                shutil.copy(path, units)
        os.makedirs(os.path.join(self.root, "bin"))
        shutil.copy("/bin/kill", os.path.join(self.root, "bin"))
        self.unit_path = os.path.join(self.root, "usr/local/lib/systemd/system", UNIT)

    def read_unit(self):
        parser = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",))
        parser.optionxform = str
        with open(self.unit_path) as f:
            text = f.read()
        parser.read_string(text)
        return parser, text

    def test_installed_unit_verifies_and_runs_the_installed_program(self):
        program = os.path.join(self.root, "usr/local/zanto/vpnclient/tunnelsvc")
        self.assertTrue(os.access(program, os.X_OK), program)
        result = verify(self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(UNIT, result.stderr)

        parser, text = self.read_unit()
        service = parser["Service"]
        self.assertEqual(service["ExecStart"], EXEC_START)
        self.assertEqual(service["Restart"], "on-failure")
        # The firewall product's lock must stay visible to the probe, and the state directory
        # must survive a crash of the service.
        self.assertNotIn("PrivateTmp", text)
        if "RuntimeDirectory=" in text:
            self.assertIn("RuntimeDirectoryPreserve=yes", text)
        environment = [line.split("=", 1)[1] for line in text.splitlines() if line.startswith("Environment=")]
        self.assertEqual(sorted(entry.split("=", 1)[0] for entry in environment),
                         ["ZT_CONFIG_DIR", "ZT_LOCK_PROBE_DIR", "ZT_STATE_DIR"])

    def test_reload_signals_the_service_and_the_confinement_is_measured_safe(self):
        parser, _ = self.read_unit()
        service = parser["Service"]
        # systemctl reload: SIGHUP rereads the persistent connection.
        self.assertEqual(service["ExecReload"], "/bin/kill -HUP $MAINPID")
        # What the service needs stays open (tunnelsvc_sandbox runs it under these limits).
        self.assertIn("CAP_NET_ADMIN", service["CapabilityBoundingSet"].split())
        self.assertIn("/dev/net/tun", service["DeviceAllow"])
        self.assertIn("AF_NETLINK", service["RestrictAddressFamilies"].split())
        self.assertEqual(service["RuntimeDirectory"], "tunnelsvc")
        self.assertEqual(service["RuntimeDirectoryPreserve"], "yes")
        # systemd's own measure of the unit's exposure, 0 (confined) to 10 (unsafe).
        result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=50", self.unit_path],
                                capture_output=True, text=True)
        found = re.search(r"Overall exposure level for tunnelsvc\.service: (\d+\.\d)", result.stdout + result.stderr)
        self.assertIsNotNone(found, result.stdout + result.stderr)
        self.assertLessEqual(float(found.group(1)), 5.0)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_verify_catches_a_broken_unit_and_a_missing_program(self):
        """Proves the check above can fail: systemd-analyze complains about each fault."""
        parser, text = self.read_unit()
        with open(self.unit_path, "w") as f:
            f.write(text.replace("Restart=on-failure", "Restart=sometimes"))
        self.assertIn("restart specifier", verify(self.root).stderr)
        with open(self.unit_path, "w") as f:
            f.write(text)
        os.remove(os.path.join(self.root, "usr/local/zanto/vpnclient/tunnelsvc"))
        result = verify(self.root)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("tunnelsvc", result.stderr)


if __name__ == "__main__":
    unittest.main()
