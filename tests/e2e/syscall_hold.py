#!/usr/bin/python3
"""Holds one thread of another process at the entry of a system call, so that a test can keep
a window open that the program's own code passes through in an instant. Only that thread stops
(ptrace works per thread); the process's other threads go on.

usage: syscall_hold.py TID SYSCALL

Lines written: "tracing" once the thread runs under syscall tracing, "held" once it has entered
SYSCALL (it waits there, the call not yet made), "released" after a line or the end of standard
input let it go on. When the thread ends first: "ended", exit 1. If this program dies, the
kernel lets the thread go on by itself."""

import ctypes
import os
import platform
import signal
import struct
import sys

PTRACE_SYSCALL, PTRACE_DETACH = 24, 17
PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_GET_SYSCALL_INFO = 0x4206, 0x4207, 0x420E
PTRACE_O_TRACESYSGOOD = 1
PTRACE_EVENT_STOP = 128
SYSCALL_INFO_ENTRY = 1
WALL = 0x40000000
NUMBERS = {"x86_64": {"shutdown": 48}, "aarch64": {"shutdown": 210}}

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long


def ptrace(request, tid, addr=None, data=None):
    result = libc.ptrace(request, tid, addr, data)
    if result == -1:
        error = ctypes.get_errno()
        raise OSError(error, f"ptrace({request:#x}, {tid}): {os.strerror(error)}")
    return result


def entered_syscall(tid):
    """The number of the system call the stopped thread is entering, or None at its exit."""
    info = ctypes.create_string_buffer(88)
    ptrace(PTRACE_GET_SYSCALL_INFO, tid, ctypes.c_void_p(len(info)), ctypes.cast(info, ctypes.c_void_p))
    if info.raw[0] != SYSCALL_INFO_ENTRY:
        return None
    return struct.unpack_from("=Q", info.raw, 24)[0]


def say(line):
    print(line, flush=True)


def main():
    tid, wanted = int(sys.argv[1]), NUMBERS[platform.machine()][sys.argv[2]]
    ptrace(PTRACE_SEIZE, tid, None, ctypes.c_void_p(PTRACE_O_TRACESYSGOOD))
    ptrace(PTRACE_INTERRUPT, tid)
    announced = False
    while True:
        _, status = os.waitpid(tid, WALL)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            say("ended")
            return 1
        stop = os.WSTOPSIG(status)
        inject = 0
        if stop == signal.SIGTRAP | 0x80:
            if entered_syscall(tid) == wanted:
                break
        elif status >> 16 != PTRACE_EVENT_STOP:
            inject = stop  # a signal for the thread: it gets it as before
        ptrace(PTRACE_SYSCALL, tid, None, ctypes.c_void_p(inject))
        if not announced:
            say("tracing")
            announced = True
    say("held")
    sys.stdin.readline()
    ptrace(PTRACE_DETACH, tid)
    say("released")
    return 0


if __name__ == "__main__":
    sys.exit(main())
