#!/usr/bin/python3
"""A second, independent reader and writer of the database's reply format, for tests.

decode: reads whole replies (16-byte header and body), one per line as hex, and prints each
        result in the line form below followed by a line "end"; a reply that does not check
        prints "invalid: reason" instead.
encode: reads results in the line form, each followed by "end", and prints each whole reply
        as one line of hex.

Line form:  kind C | flags N | column TYPE FLAGS NAMEHEX | row | cell VALUEHEX
Cell values are the bytes as they travel (big-endian numbers, IDLIST entries with their
lengths and closing 0); the three row-extra columns appear as ordinary columns.
"""
import struct
import sys

FIXED = {2: 4, 3: 8, 4: 4, 7: 2, 9: 16}  # INT, INT64, IPADDR, PORT, IP6ADDR
TEXT_TYPES = (1, 5)  # STRING, PWD
IDLIST = 8


class Invalid(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if n > len(self.data) - self.at:
            raise Invalid("short by %d bytes" % (n - (len(self.data) - self.at)))
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def counted(self):
        n = self.u32()
        text = self.take(n)
        if n < 1 or text[-1] != 0:
            raise Invalid("counted text without its NUL")
        return text


def check_idlist(value):
    r = Reader(value)
    while True:
        n = r.u32()
        if n == 0:
            if r.at != len(value):
                raise Invalid("bytes after the closing 0")
            return
        entry = r.take(n)
        if entry[-1] != 0:
            raise Invalid("identifier without its NUL")


def check_cell(kind, value):
    if kind in TEXT_TYPES and (not value or value[-1] != 0):
        raise Invalid("text cell without its NUL")
    if kind in FIXED and len(value) != FIXED[kind]:
        raise Invalid("cell of type %d with %d bytes" % (kind, len(value)))
    if kind == IDLIST:
        check_idlist(value)


def decode(data):
    r = Reader(data)
    _request, _z1, _z2, _z3 = r.take(4)
    length, status, _syserr = struct.unpack(">III", r.take(12))
    if status != 0:
        raise Invalid("status %d" % status)
    if length != len(data) - 16:
        raise Invalid("body length %d for %d bytes" % (length, len(data) - 16))
    marker, kind, columns, rows, flags, _zero = struct.unpack(">BBHIII", r.take(16))
    if marker != 4:
        raise Invalid("result header marker %d" % marker)
    lines = ["kind " + chr(kind), "flags %d" % flags]
    if r.at == len(data):
        if columns or rows:
            raise Invalid("counts without result data")
        return lines
    r.counted()  # the result name
    types = []
    for _ in range(columns):
        mark, ctype, cflags = r.take(3)
        if mark != 3:
            raise Invalid("column header marker %d" % mark)
        name = r.counted()[:-1]
        types.append(ctype)
        lines.append("column %d %d %s" % (ctype, cflags, name.hex()))
    for _ in range(rows):
        lines.append("row")
        for ctype in types:
            value = r.take(r.u32())
            check_cell(ctype, value)
            lines.append("cell " + value.hex())
    if r.at != len(data):
        raise Invalid("%d bytes after the last row" % (len(data) - r.at))
    return lines


def encode(lines):
    kind, flags, columns, rows = "s", 0, [], []
    for line in lines:
        word, _, rest = line.partition(" ")
        if word == "kind":
            kind = rest
        elif word == "flags":
            flags = int(rest)
        elif word == "column":
            ctype, cflags, name = (rest.split(" ") + [""])[:3]
            columns.append((int(ctype), int(cflags), bytes.fromhex(name)))
        elif word == "row":
            rows.append([])
        elif word == "cell":
            rows[-1].append(bytes.fromhex(rest))
    body = struct.pack(">BBHIII", 4, ord(kind), len(columns), len(rows), flags, 0)
    body += struct.pack(">I", 7) + b"Result\0"
    for ctype, cflags, name in columns:
        body += struct.pack(">BBBI", 3, ctype, cflags, len(name) + 1) + name + b"\0"
    for row in rows:
        for value in row:
            body += struct.pack(">I", len(value)) + value
    return struct.pack(">BBBBIII", 1, 0, 0, 0, len(body), 0, 0) + body


def main():
    lines = sys.stdin.read().splitlines()
    if sys.argv[1] == "decode":
        for line in lines:
            try:
                print("\n".join(decode(bytes.fromhex(line.strip()))))
            except Invalid as error:
                print("invalid: %s" % error)
            print("end")
    else:
        block = []
        for line in lines:
            if line == "end":
                print(encode(block).hex())
                block = []
            else:
                block.append(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
