#!/usr/bin/python3
"""Checks a log file's line index without the library's code.

Usage: index_check.py [--stamps] TEXT INDEX [TEXT INDEX ...]

The index must hold, as little-endian 64-bit numbers, the offsets at which the lines of TEXT
begin, the offset 0 written as 1; a line begins at the start of the file and after every
"\\n" except a final one. With --stamps every line must begin with "[dd/Mon/yyyy hh:mm:ss]".
Prints the number of lines of each pair and exits 0 when all holds; otherwise prints the
first difference and exits 1.
"""
import re
import struct
import sys

STAMP = re.compile(rb"^\[\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d\]")


def line_starts(text):
    if not text:
        return []
    starts = [1]
    for offset, byte in enumerate(text):
        if byte == 0x0A and offset + 1 < len(text):
            starts.append(offset + 1)
    return starts


def check(text_path, index_path, stamps):
    """The number of lines, or the text of the first difference."""
    with open(text_path, "rb") as f:
        text = f.read()
    with open(index_path, "rb") as f:
        index = f.read()
    if len(index) % 8:
        return f"{index_path}: size {len(index)} is not a multiple of 8"
    entries = [v for (v,) in struct.iter_unpack("<Q", index)]
    expected = line_starts(text)
    if entries != expected:
        for i, (got, want) in enumerate(zip(entries, expected)):
            if got != want:
                return f"{index_path}: entry {i} is {got}, the text says {want}"
        return f"{index_path}: {len(entries)} entries for {len(expected)} lines"
    if stamps:
        for i, start in enumerate(expected):
            offset = 0 if i == 0 else start
            if not STAMP.match(text[offset:offset + 22]):
                return f"{text_path}: line {i} has no stamp: {text[offset:offset + 40]!r}"
    return len(entries)


def main(argv):
    stamps = "--stamps" in argv
    paths = [a for a in argv if a != "--stamps"]
    if not paths or len(paths) % 2:
        print(__doc__)
        return 2
    for text_path, index_path in zip(paths[0::2], paths[1::2]):
        result = check(text_path, index_path, stamps)
        if isinstance(result, str):
            print(result)
            return 1
        print(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
