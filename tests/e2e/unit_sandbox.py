#!/usr/bin/python3
"""Runs a program under the file-system and privilege limits of a systemd unit, as far as they
hold without systemd: run it as root inside a private mount namespace (`unshare --mount
--propagation private`), then it

  binds --resolv FILE over /etc/resolv.conf (the test's stand-in for the machine's file);
  with --read-only makes every mount read-only but /dev, /proc and each --writable PATH
  (ProtectSystem=strict with ReadWritePaths= and RuntimeDirectory=, ProtectKernelTunables=);
  hides each --hide PATH behind an empty read-only directory of mode 000 (ProtectHome=yes);
  mounts a /proc of its own with --proc-options (ProtectProc=, ProcSubset=);
  sets --umask (UMask=) and execs the program through setpriv: with --caps that capability
  bounding set and no inheritable or ambient capabilities (CapabilityBoundingSet=), with
  --no-new-privs no new privileges (NoNewPrivileges=).

usage: unit_sandbox.py [options] -- PROGRAM [ARGS...]"""

import argparse
import ctypes
import os

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 0x1, 0x2, 0x4, 0x8
MS_REMOUNT, MS_BIND, MS_NOATIME, MS_NODIRATIME, MS_RELATIME = 0x20, 0x1000, 0x400, 0x800, 0x200000
KEPT_FLAGS = {"nosuid": MS_NOSUID, "nodev": MS_NODEV, "noexec": MS_NOEXEC, "noatime": MS_NOATIME,
              "nodiratime": MS_NODIRATIME, "relatime": MS_RELATIME}

libc = ctypes.CDLL(None, use_errno=True)


def mount(source, target, fstype, flags, data=None):
    if libc.mount(source and source.encode(), target.encode(), fstype and fstype.encode(), flags,
                  data and data.encode()) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"mount {target}: {os.strerror(error)}")


def unescape(path):
    """mountinfo writes space, tab, newline and backslash as octal escapes."""
    return path.encode().decode("unicode_escape").encode("latin-1").decode()


def mounts():
    """(mount point, per-mount options) of this namespace, parents before their children."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            yield unescape(fields[4]), fields[5].split(",")


def below(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


def make_read_only(writable):
    for point, options in mounts():
        if below(point, "/dev") or below(point, "/proc") or point in writable or "ro" in options:
            continue
        flags = MS_REMOUNT | MS_BIND | MS_RDONLY
        for option in options:
            flags |= KEPT_FLAGS.get(option, 0)
        mount(None, point, None, flags)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--resolv", required=True)
    parser.add_argument("--read-only", action="store_true")
    parser.add_argument("--writable", action="append", default=[])
    parser.add_argument("--hide", action="append", default=[])
    parser.add_argument("--proc-options", default="")
    parser.add_argument("--umask", default="0022")
    parser.add_argument("--caps")
    parser.add_argument("--no-new-privs", action="store_true")
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    program = args.program[1:] if args.program[:1] == ["--"] else args.program

    mount(args.resolv, os.path.realpath("/etc/resolv.conf"), None, MS_BIND)
    if args.read_only:
        writable = {os.path.realpath(path) for path in args.writable}
        for path in writable:
            mount(path, path, None, MS_BIND)
        make_read_only(writable)
    for path in args.hide:
        if os.path.isdir(path):
            mount("tmpfs", path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=000")
    if args.proc_options:
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, args.proc_options)

    os.umask(int(args.umask, 8))
    setpriv = ["setpriv"]
    if args.caps is not None:
        caps = ",".join(["-all"] + [f"+{cap}" for cap in args.caps.split(",") if cap])
        setpriv += [f"--bounding-set={caps}", "--inh-caps=-all", "--ambient-caps=-all"]
    if args.no_new_privs:
        setpriv.append("--no-new-privs")
    os.execvp("setpriv", setpriv + ["--"] + program)


if __name__ == "__main__":
    main()
