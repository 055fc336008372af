#!/usr/bin/python3
"""Holds the first thread that opens a file in its open, so that a test can keep a window open
that a program passes in an instant: the open waits in the kernel for this program's answer to
a fanotify permission event. Every later open of the file goes on at once. Needs root.

usage: open_hold.py PATH

Lines written: "watching" once opens of PATH are watched, "held PID" once a thread of process
PID waits in its open, "released" after a line or the end of standard input let it go on
(the file is no longer watched then). If this program dies, the kernel lets every waiting open
go on by itself."""

import ctypes
import os
import select
import struct
import sys

FAN_CLOEXEC, FAN_CLASS_CONTENT = 0x1, 0x4
FAN_MARK_ADD = 0x1
FAN_OPEN_PERM = 0x10000
FAN_ALLOW = 0x1
AT_FDCWD = -100
EVENT = struct.Struct("=IBBHQii")  # fanotify_event_metadata: length, version, -, size, mask, fd, pid
RESPONSE = struct.Struct("=iI")  # fanotify_response: fd, verdict

libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]


def checked(result, what):
    if result < 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")
    return result


def say(line):
    print(line, flush=True)


def events(group):
    """(fd, pid) of each permission event that one read returns."""
    data = os.read(group, 4096)
    found = []
    while data:
        length, _, _, _, mask, fd, pid = EVENT.unpack_from(data)
        if mask & FAN_OPEN_PERM:
            found.append((fd, pid))
        elif fd >= 0:
            os.close(fd)
        data = data[length:]
    return found


def allow(group, fd):
    os.write(group, RESPONSE.pack(fd, FAN_ALLOW))
    os.close(fd)


def main():
    path = sys.argv[1]
    group = checked(libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY), "fanotify_init")
    checked(libc.fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.encode()), "fanotify_mark")
    say("watching")
    held = None
    while True:
        ready, _, _ = select.select([group, sys.stdin], [], [])
        if group in ready:
            for fd, pid in events(group):
                if held is None:
                    held = fd
                    say(f"held {pid}")
                else:
                    allow(group, fd)
        if sys.stdin in ready:
            sys.stdin.readline()
            break
    # Closing the group lets every open that still waits go on, the held one too.
    if held is not None:
        allow(group, held)
    os.close(group)
    say("released")
    return 0


if __name__ == "__main__":
    sys.exit(main())
