#!/usr/bin/python3
"""The system as a packager stages it: `cmake --install BUILD --prefix /usr` into a temporary
DESTDIR. Checks the list of installed files, the desktop entries (valid, an installed program, an
icon in the hicolor theme), the unit (systemd-analyze verify against the staged root), the
manual pages (no groff warnings, the sections an administrator looks for, the settings and
messages of the programs) and that the README's tables say what the files say."""

import configparser
import glob
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("ZT_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("ZT_SOURCE_DIR", "")
# The programs this build tree makes (file names), separated by spaces in ZT_PROGRAMS.
PROGRAMS = sorted(os.environ.get("ZT_PROGRAMS", "").split())
PROGRAM_DIR = "usr/local/zanto/vpnclient"
DESKTOP_ENTRIES = ["TunnelMenu", "TunnelPane", "TunnelWatch"]
ICON_SIZES = {f"{n}x{n}" for n in (16, 22, 24, 32, 48, 64, 96, 128, 192, 256)}
MAN_PAGES = {"tunnelsvc": ["SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS", "SIGNALS"],
             "tunnelctl": ["SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS"]}


def expected_files():
    files = {f"{PROGRAM_DIR}/{program}" for program in PROGRAMS}
    files |= {"usr/lib/systemd/system/tunnelsvc.service",
              "usr/lib/systemd/system/tunnelsvc.socket",
              "usr/share/icons/hicolor/scalable/apps/zanto-vpnclient.svg",
              "usr/share/polkit-1/actions/com.zanto.vpn.tunnelctl.policy"}
    files |= {f"usr/share/man/man8/{page}.8" for page in MAN_PAGES}
    files |= {f"usr/share/applications/{entry}.desktop" for entry in DESKTOP_ENTRIES}
    return files


def read_desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None, delimiters=("=",))
    parser.optionxform = str
    parser.read(path)
    return parser["Desktop Entry"]


def render_man_page(path):
    """The page as man shows it, wide enough that no line of a tag wraps; groff's warnings."""
    env = dict(os.environ, LC_ALL="C", MANWIDTH="200", MANPAGER="cat", PAGER="cat")
    result = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True, env=env)
    return result.returncode, result.stdout, result.stderr


def source_files(*folders):
    for folder in folders:
        for path in glob.glob(os.path.join(SOURCE_DIR, folder, "**", "*.cpp"), recursive=True):
            if not path.endswith("_test.cpp"):
                yield path


def readme_rows(text, heading):
    """The body rows of the first table after the line that starts with heading, as lists."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(heading))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


class InstallLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._work = tempfile.TemporaryDirectory(prefix="zt-install-")
        cls.root = cls._work.name
        result = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"],
                                env=dict(os.environ, DESTDIR=cls.root), capture_output=True, text=True)
        if result.returncode != 0:
            cls._work.cleanup()
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            cls.readme = f.read()

    @classmethod
    def tearDownClass(cls):
        cls._work.cleanup()

    def staged(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_installed_files_are_exactly_the_layout(self):
        installed = set()
        for directory, _, names in os.walk(self.root):
            installed |= {os.path.relpath(os.path.join(directory, name), self.root) for name in names}
        self.assertEqual(sorted(installed), sorted(expected_files()))
        for program in PROGRAMS:
            mode = os.stat(self.staged(f"{PROGRAM_DIR}/{program}")).st_mode
            self.assertEqual(stat.S_IMODE(mode), 0o755, program)

    def test_desktop_entries_are_valid_start_installed_programs_and_show_an_installed_icon(self):
        for entry in DESKTOP_ENTRIES:
            with self.subTest(entry=entry):
                path = self.staged(f"usr/share/applications/{entry}.desktop")
                result = subprocess.run(["desktop-file-validate", "--no-hints", path], capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(result.stdout + result.stderr, "")
                fields = read_desktop_entry(path)
                self.assertEqual(fields["Exec"], f"/{PROGRAM_DIR}/{entry}")
                if entry in PROGRAMS:
                    self.assertTrue(os.access(self.staged(fields["Exec"]), os.X_OK), fields["Exec"])
                icon = fields.get("Icon", "")
                self.assertRegex(icon, r"^[a-z0-9.-]+$", "Icon= names a theme icon")
                hicolor = self.staged("usr/share/icons/hicolor")
                found = [path for path in glob.glob(f"{hicolor}/*/apps/{icon}.*")
                         if path.split("/")[-3] == "scalable" and path.endswith(".svg")
                         or path.split("/")[-3] in ICON_SIZES and path.endswith(".png")]
                self.assertTrue(found, f"no icon {icon} in the hicolor theme")

    def test_icon_is_a_scalable_picture(self):
        import xml.etree.ElementTree as ElementTree
        svg = ElementTree.parse(self.staged("usr/share/icons/hicolor/scalable/apps/zanto-vpnclient.svg")).getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")
        width, height = svg.get("viewBox").split()[2:]
        self.assertEqual(width, height)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "needs systemd-analyze")
    def test_units_verify_against_the_staged_root(self):
        # In a copy of the root: the targets the unit is ordered against and the kill command
        # its reload runs, as the machine has them. Its Documentation= page is looked up in
        # the staged manual pages.
        with tempfile.TemporaryDirectory(prefix="zt-install-verify-") as copy:
            root = os.path.join(copy, "root")
            shutil.copytree(self.root, root, symlinks=True)
            units = os.path.join(root, "usr/lib/systemd/system")
            for path in glob.glob("/usr/lib/systemd/system/*.target") + glob.glob("/usr/lib/systemd/system/*.slice"):
                if os.path.exists(path):
                    shutil.copy(path, units)
            os.makedirs(os.path.join(root, "bin"))
            shutil.copy("/bin/kill", os.path.join(root, "bin"))
            result = subprocess.run(["systemd-analyze", "verify", f"--root={root}", "tunnelsvc.socket",
                                     "tunnelsvc.service"], capture_output=True, text=True,
                                    env=dict(os.environ, MANPATH=os.path.join(root, "usr/share/man")))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertNotIn("tunnelsvc", result.stderr)

    def test_socket_unit_holds_the_rpc_sockets_for_the_service_that_needs_it(self):
        """Both units enabled together, the sockets where the service binds them by hand."""
        def read(name):
            parser = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",))
            parser.optionxform = str
            parser.read(self.staged(f"usr/lib/systemd/system/{name}"))
            return parser
        socket_unit, service_unit = read("tunnelsvc.socket"), read("tunnelsvc.service")
        self.assertEqual(socket_unit["Socket"]["ListenStream"], "127.0.0.1:43434")
        # The datagram port held on every address (nobody else sends from it), reached from this host alone.
        self.assertEqual(socket_unit["Socket"]["ListenDatagram"], "0.0.0.0:43434")
        self.assertEqual(socket_unit["Socket"]["IPAddressAllow"], "localhost")
        self.assertEqual(socket_unit["Socket"]["IPAddressDeny"], "any")
        self.assertEqual(socket_unit["Socket"].get("Accept", "no"), "no")
        self.assertEqual(socket_unit["Install"]["WantedBy"], "sockets.target")
        self.assertEqual(service_unit["Install"]["Also"], "tunnelsvc.socket")
        self.assertIn("tunnelsvc.socket", service_unit["Unit"]["Requires"].split())

    def test_manual_pages_render_without_warnings_and_have_their_sections(self):
        for page, sections in MAN_PAGES.items():
            with self.subTest(page=page):
                code, text, warnings = render_man_page(self.staged(f"usr/share/man/man8/{page}.8"))
                self.assertEqual(code, 0, warnings)
                self.assertEqual(warnings, "")
                headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
                for section in ["NAME"] + sections + ["SEE ALSO"]:
                    self.assertIn(section, headings)

    def test_tunnelsvc_page_names_every_setting_and_signal_of_the_service(self):
        _, text, _ = render_man_page(self.staged("usr/share/man/man8/tunnelsvc.8"))
        environment = text[text.index("\nENVIRONMENT"):text.index("\nFILES")]
        settings = set()
        for path in source_files("vpn/tunnelsvc/src", "vpn/core"):
            with open(path) as f:
                settings |= set(re.findall(r'"(ZT_[A-Z_]+)"', f.read()))
        self.assertTrue(settings)
        for setting in sorted(settings):
            self.assertIn(setting, environment)
        signals = text[text.index("\nSIGNALS"):text.index("\nSEE ALSO")]
        for name in ["SIGINT", "SIGTERM", "SIGQUIT", "SIGHUP", "SIGPIPE"]:
            self.assertIn(name, signals)
        for option in ["--help", "--version"]:
            self.assertIn(option, text[text.index("\nOPTIONS"):text.index("\nENVIRONMENT")])

    def test_tunnelctl_page_shows_every_message_of_the_tool_and_its_exit_status(self):
        _, text, _ = render_man_page(self.staged("usr/share/man/man8/tunnelctl.8"))
        exit_status = " ".join(text[text.index("\nEXIT STATUS"):text.index("\nSEE ALSO")].split())
        with open(os.path.join(SOURCE_DIR, "vpn/tunnelctl/tunnelctl.cpp")) as f:
            messages = re.findall(r'"(tunnelctl\(\): [^"%]*)', f.read())
        self.assertGreaterEqual(len(messages), 5)
        for message in messages:
            self.assertIn(message.replace("\\n", "").strip(), exit_status)
        self.assertRegex(exit_status, r"\b0 The connection was written; OK\b")
        self.assertRegex(exit_status, r"\b255 Nothing was written\b")

    def test_readme_names_every_installed_program(self):
        for name in os.listdir(self.staged(PROGRAM_DIR)):
            self.assertTrue(f"`{name}`" in self.readme, f"{name} is installed and not named in the README")

    def test_readme_says_of_each_desktop_entry_what_the_file_says(self):
        rows = readme_rows(self.readme, "| desktop entry |")
        self.assertEqual(sorted(row[0].strip("`") for row in rows), [f"{e}.desktop" for e in DESKTOP_ENTRIES])
        for entry_file, program, menus in rows:
            with self.subTest(entry=entry_file):
                fields = read_desktop_entry(self.staged(f"usr/share/applications/{entry_file.strip('`')}"))
                self.assertEqual(os.path.basename(fields["Exec"]), program.strip("`"))
                hidden = fields.get("NoDisplay", "false") == "true"
                self.assertEqual(menus.startswith("hidden"), hidden, menus)
                if not hidden:
                    categories = [c for c in fields.get("Categories", "").split(";") if c]
                    self.assertEqual([m.strip() for m in menus.split(",")], categories)

    def test_readme_install_table_lists_every_installed_file(self):
        table = " ".join(" ".join(row) for row in readme_rows(self.readme, "| installed as |"))
        for path in expected_files():
            with self.subTest(path=path):
                name = os.path.basename(path)
                self.assertIn(name if name not in PROGRAMS else f"`{name}`", table)


if __name__ == "__main__":
    unittest.main()
