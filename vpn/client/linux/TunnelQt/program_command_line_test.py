#!/usr/bin/python3
"""The programs' command lines as a user or a packager meets them, inside a desktop session
(desktop_session.py). --help, -h and --version print and end with 0 without opening a window or
registering anything (no autostart file, no bus name, nothing made in the working directory),
also without a display or a bus; an unknown option or argument prints the usage on standard
error and ends with 2; tunnelsvc never takes an option for its base directory. Without a session
bus TunnelPane and TunnelMenu say why and end with 1; only a name held by another copy is the
quiet exit 0.

Environment: TUNNELPANE, TUNNELMENU, TUNNELWATCH, TUNNELSVC (the programs)."""
import os
import subprocess
import tempfile
import unittest

import dbus

PROGRAMS = {name: os.environ[name.upper()] for name in ("TunnelPane", "TunnelMenu", "TunnelWatch", "tunnelsvc")}
VERSION = "(Zanto Tarvel) 2.7.4 patch 1 build 3310\n"
BUS_NAMES = {"TunnelPane": "com.zanto.vpn.TunnelPane", "TunnelMenu": "com.zanto.vpn.TunnelMenu",
             "TunnelWatch": "com.zanto.VPN.agent"}


class CommandLine(unittest.TestCase):
    def run_program(self, name, args, env_changes=None, drop=()):
        """The program in an empty working directory; what it printed and left behind."""
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        env = dict(os.environ)
        env.update(env_changes or {})
        for key in drop:
            env.pop(key, None)
        env.pop("ZRF_FORCE_FINAL", None)
        proc = subprocess.run([PROGRAMS[name]] + args, cwd=work.name, env=env, capture_output=True,
                              text=True, timeout=60)
        return proc, sorted(os.listdir(work.name))

    def autostart_entries(self):
        folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def assert_nothing_registered(self, name):
        self.assertEqual(self.autostart_entries(), [])
        if name in BUS_NAMES:
            self.assertFalse(dbus.SessionBus().name_has_owner(BUS_NAMES[name]))

    def test_help_and_version_print_and_end_with_zero(self):
        for name in PROGRAMS:
            for args, drop in [(["--help"], ()), (["-h"], ()), (["--version"], ()),
                               # No display and no bus: nothing of them is needed.
                               (["--help"], ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")),
                               (["--version"], ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"))]:
                with self.subTest(program=name, args=args, drop=drop):
                    proc, left = self.run_program(name, args, drop=drop)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertEqual(proc.stderr, "")
                    if args == ["--version"]:
                        self.assertEqual(proc.stdout, f"{name} {VERSION}")
                    else:
                        self.assertTrue(proc.stdout.startswith(f"usage: {name}"), proc.stdout)
                    self.assertEqual(left, [])
                    self.assert_nothing_registered(name)
        proc, _ = self.run_program("tunnelsvc", ["--help"])
        for setting in ("BASE_DIRECTORY", "ZT_CONFIG_DIR", "ZT_STATE_DIR", "ZT_LOCK_PROBE_DIR", "ZT_LOG_SIZE_LIMIT",
                        "ZT_PACKET_TRACE"):
            self.assertIn(setting, proc.stdout)
        proc, _ = self.run_program("TunnelMenu", ["--help"])
        self.assertIn("--service-port N", proc.stdout)

    def test_unknown_options_and_arguments_print_the_usage_and_end_with_two(self):
        cases = [(name, ["--bogus"]) for name in PROGRAMS] + [(name, ["-x"]) for name in PROGRAMS]
        cases += [(name, ["surplus"]) for name in ("TunnelPane", "TunnelMenu", "TunnelWatch")]
        cases += [("TunnelMenu", ["--service-port"]), ("TunnelMenu", ["--service-port", "0"]),
                  ("TunnelMenu", ["--service-port", "x"]), ("tunnelsvc", ["base", "--bogus"])]
        for name, args in cases:
            with self.subTest(program=name, args=args):
                proc, left = self.run_program(name, args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertIn(f"usage: {name}", proc.stderr)
                self.assertEqual(left, [])
                self.assert_nothing_registered(name)

    def test_tunnelsvc_refuses_a_base_directory_it_cannot_make(self):
        proc, left = self.run_program("tunnelsvc", ["no/such/parent"])
        self.assertEqual(proc.returncode, 0)
        self.assertIn("tunnelsvc: cannot create the base directory no/such/parent", proc.stdout)
        self.assertEqual(left, [])

    def test_without_a_session_bus_the_reason_is_given(self):
        for name in ("TunnelPane", "TunnelMenu"):
            with self.subTest(program=name):
                proc, _ = self.run_program(name, [], {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"})
                self.assertEqual(proc.returncode, 1)
                self.assertIn(f"{name}: no D-Bus session bus", proc.stderr)
                self.assert_nothing_registered(name)

    def test_a_copy_holding_the_name_is_a_quiet_exit(self):
        bus = dbus.SessionBus()
        self.assertEqual(bus.request_name(BUS_NAMES["TunnelMenu"], dbus.bus.NAME_FLAG_DO_NOT_QUEUE),
                         dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER)
        try:
            proc, _ = self.run_program("TunnelMenu", [])
        finally:
            bus.release_name(BUS_NAMES["TunnelMenu"])
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
