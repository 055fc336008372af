#!/usr/bin/python3
"""Draws the status pictures into pictures/ (run again after a change; the output is committed).

red, yellow, green: the pane's status light, a filled disc in that colour.
disconnected, connecting, connected: the tray's monochrome pictures, a ring, a half-filled ring
and a filled disc. Each comes at 16 pixels and, as name@2x.png, at 32."""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

LIGHTS = {"red": (0xD0, 0x21, 0x1C), "yellow": (0xE8, 0xB0, 0x0C), "green": (0x2E, 0xA0, 0x3A)}
TRAY_INK = (0x30, 0x30, 0x30)


def coverage(size, inside):
    """Per pixel the share (0..1) of 4x4 sample points for which inside(x, y) holds, x and y
    measured from the centre in units of the radius."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = 0
            for sy in range(4):
                for sx in range(4):
                    x = ((px + (sx + 0.5) / 4) - size / 2) / (size / 2)
                    y = ((py + (sy + 0.5) / 4) - size / 2) / (size / 2)
                    hits += inside(x, y)
            row.append(hits / 16)
        rows.append(row)
    return rows


def disc(x, y):
    return math.hypot(x, y) <= 0.82


def ring(x, y):
    return 0.56 <= math.hypot(x, y) <= 0.82


def half(x, y):
    return ring(x, y) or (math.hypot(x, y) <= 0.82 and x <= 0)


def png(path, size, colour, inside):
    raw = b""
    for row in coverage(size, inside):
        raw += b"\x00" + b"".join(bytes(colour) + bytes([round(a * 255)]) for a in row)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                  + chunk(b"IEND", b""))


def main():
    shapes = {name: (colour, disc) for name, colour in LIGHTS.items()}
    shapes.update({"disconnected": (TRAY_INK, ring), "connecting": (TRAY_INK, half),
                   "connected": (TRAY_INK, disc)})
    for name, (colour, inside) in shapes.items():
        png(os.path.join(HERE, "pictures", name + ".png"), 16, colour, inside)
        png(os.path.join(HERE, "pictures", name + "@2x.png"), 32, colour, inside)


if __name__ == "__main__":
    main()
