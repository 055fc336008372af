#!/usr/bin/python3
"""tunnelctl as a whole: records built with struct, exact answers and exit codes, the file it
writes read back with xmllint. Runs as root in a private mount namespace whose /usr/local is a
tmpfs, so the machine's own files are never touched."""
import os
import shutil
import stat
import struct
import subprocess
import sys
import time
import unittest

TUNNELCTL = os.environ.get("TUNNELCTL", "")
GUARD = "storepersistentconnectionzt"
CONFIG_DIR = "/usr/local/zanto/vpnclient/config"
CONFIG_FILE = CONFIG_DIR + "/persistent.cfg"
INVALID = b"tunnelctl(): invalid input parameter(s).\n"


def record(description=b"", server=b"", username=b"", password=b"", fingerprint=b"", active=1):
    fields = [description, server, username, password, fingerprint]
    return b"".join(struct.pack("256s", f) for f in fields) + struct.pack("=i", active)


def run(args, data, timeout=20):
    p = subprocess.run([TUNNELCTL] + args, input=data, capture_output=True, timeout=timeout)
    return p.stdout, p.returncode


def xpath(expression):
    out = subprocess.run(["xmllint", "--xpath", expression, CONFIG_FILE],
                         capture_output=True, text=True).stdout
    return out[:-1] if out.endswith("\n") else out


class Tunnelctl(unittest.TestCase):
    def setUp(self):
        shutil.rmtree("/usr/local/zanto", ignore_errors=True)

    def assertNothingWritten(self):
        self.assertFalse(os.path.exists(CONFIG_FILE))

    def test_guard_word_and_arguments(self):
        cases = [
            ([], INVALID, 255),
            ([GUARD, GUARD], INVALID, 255),
            (["storepersistentconnectionzx"], INVALID, 255),
            ([GUARD[:-1]], INVALID, 255),
            ([GUARD.upper()], b"OK", 0),
        ]
        for args, answer, code in cases:
            with self.subTest(args=args):
                self.setUp()
                out, rc = run(args, record(b"d", b"vpn.example.test", b"u", b"p", b"f"))
                self.assertEqual((out, rc), (answer, code))
                self.assertEqual(os.path.exists(CONFIG_FILE), code == 0)

    def test_active_record_is_written_with_modes_and_scrambled_password(self):
        out, rc = run([GUARD], record(b"Office \xc3\xa9", b"vpn.example.test:4443", b"jan",
                                      b"s3cr<e>t&", b"AB:CD:EF", 1))
        self.assertEqual((out, rc), (b"OK", 0))
        self.assertEqual(stat.S_IMODE(os.stat(CONFIG_DIR).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(CONFIG_FILE).st_mode), 0o600)
        conn = "/config/connections/connection[@type='persistent']"
        self.assertEqual(xpath("count(%s)" % conn), "1")
        self.assertEqual(xpath("string(%s/description)" % conn), "Office \u00e9")
        self.assertEqual(xpath("string(%s/server)" % conn), "vpn.example.test:4443")
        self.assertEqual(xpath("string(%s/username)" % conn), "jan")
        self.assertEqual(xpath("string(%s/fingerprint)" % conn), "AB:CD:EF")
        self.assertEqual(xpath("string(%s/active)" % conn), "1")
        stored = xpath("string(%s/password)" % conn)
        self.assertTrue(stored.startswith("M7Q:"), stored)
        with open(CONFIG_FILE, "rb") as f:
            self.assertNotIn(b"s3cr", f.read())

    def test_active_flag(self):
        # A clearing record's texts are ignored: the new store's empty texts are written.
        cases = [(0, "0", ""), (1, "1", "vpn.example.test"), (2, "1", "vpn.example.test"),
                 (-1, "1", "vpn.example.test")]
        for active, written, server in cases:
            with self.subTest(active=active):
                self.setUp()
                out, rc = run([GUARD], record(b"d", b"vpn.example.test", b"u", b"p", b"f", active))
                self.assertEqual((out, rc), (b"OK", 0))
                conn = "/config/connections/connection[@type='persistent']"
                self.assertEqual(xpath("string(%s/active)" % conn), written)
                self.assertEqual(xpath("string(%s/server)" % conn), server)

    def test_all_zero_record_clears(self):
        out, rc = run([GUARD], bytes(1284))
        self.assertEqual((out, rc), (b"OK", 0))
        conn = "/config/connections/connection[@type='persistent']"
        self.assertEqual(xpath("count(%s)" % conn), "1")
        self.assertEqual(xpath("string(%s/active)" % conn), "0")
        self.assertEqual(xpath("string(%s/description)" % conn), "")

    def test_short_record(self):
        out, rc = run([GUARD], record()[:1283])
        self.assertEqual((out, rc), (b"tunnelctl(): read(): not all bytes was read (bytesRead=1283)\n", 255))
        self.assertNothingWritten()
        out, rc = run([GUARD], b"")
        self.assertEqual((out, rc), (b"tunnelctl(): read(): not all bytes was read (bytesRead=0)\n", 255))

    def test_record_in_two_pieces_is_short(self):
        data = record(b"d", b"s", b"u", b"p", b"f")
        p = subprocess.Popen([TUNNELCTL, GUARD], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        p.stdin.write(data[:700])
        p.stdin.flush()
        # The tool answers after its one read, before the rest is sent.
        out = p.stdout.read()
        self.assertEqual(p.wait(timeout=20), 255)
        p.stdin.close()
        p.stdout.close()
        self.assertEqual(out, b"tunnelctl(): read(): not all bytes was read (bytesRead=700)\n")
        self.assertNothingWritten()

    def test_malformed_fields_are_refused_and_nothing_written(self):
        good = record(b"old", b"old.example.test", b"u", b"p", b"f")
        self.assertEqual(run([GUARD], good), (b"OK", 0))
        with open(CONFIG_FILE, "rb") as f:
            before = f.read()
        unterminated = bytearray(good)
        unterminated[1024:1280] = b"x" * 256
        invalid_utf8 = bytearray(good)
        invalid_utf8[512:516] = b"u\xc3\x00\x00"
        for name, data in (("no zero byte", unterminated), ("invalid UTF-8", invalid_utf8)):
            with self.subTest(name):
                self.assertEqual(run([GUARD], bytes(data)), (INVALID, 255))
                with open(CONFIG_FILE, "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_unwritable_directory_keeps_old_file(self):
        self.assertEqual(run([GUARD], record(b"old", b"old.example.test")), (b"OK", 0))
        with open(CONFIG_FILE, "rb") as f:
            before = f.read()
        subprocess.run(["mount", "--bind", CONFIG_DIR, CONFIG_DIR], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,bind,ro", CONFIG_DIR], check=True)
            out, rc = run([GUARD], record(b"new", b"new.example.test"))
        finally:
            subprocess.run(["umount", CONFIG_DIR], check=True)
        self.assertEqual((out, rc), (b"tunnelctl(): saveAdminConfig(): 6\n", 255))
        with open(CONFIG_FILE, "rb") as f:
            self.assertEqual(f.read(), before)


def main():
    if not TUNNELCTL:
        print("TUNNELCTL is not set")
        return 1
    if os.geteuid() != 0:
        print("skipped: needs root for a private mount namespace")
        return 0
    if os.environ.get("TUNNELCTL_TEST_NS") != "1":
        env = dict(os.environ, TUNNELCTL_TEST_NS="1")
        return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable]
                              + sys.argv, env=env).returncode
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tunnelctl-test", "/usr/local"], check=True)
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
