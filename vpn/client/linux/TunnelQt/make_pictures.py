#!/usr/bin/python3
"""Draws the status pictures into pictures/ (run again after a change; the output is committed).

red, yellow, green: the pane's status light, a filled disc in that colour.
disconnected, connecting, connected: the tray's pictures, in the pane's colour of that state
(red, yellow, green) and with a shape of their own (a ring, a half-filled ring, a filled disc),
each inside a dark outline: the colour reads on a dark panel, the outline on a light one.
Each comes at 16 pixels and, as name@2x.png, at 32."""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

LIGHTS = {"red": (0xD0, 0x21, 0x1C), "yellow": (0xE8, 0xB0, 0x0C), "green": (0x2E, 0xA0, 0x3A)}
OUTLINE = (0x14, 0x14, 0x14)
# Shapes are signed distances (negative inside) in units of the picture's half width.
RADIUS = 0.74     # the coloured shape's outer edge
HOLE = 0.36       # the ring's inner edge
OUTLINE_WIDTH = 0.14


def disc(x, y):
    return math.hypot(x, y) - RADIUS


def ring(x, y):
    return abs(math.hypot(x, y) - (RADIUS + HOLE) / 2) - (RADIUS - HOLE) / 2


def half(x, y):
    # The ring and, inside it, its left half filled.
    return min(ring(x, y), max(disc(x, y), x))


def light(x, y):
    return math.hypot(x, y) - 0.82


def sample(size, paint, clear=(0, 0, 0)):
    """Per pixel the average of 4x4 samples; paint(x, y) gives an RGB colour or None (clear).
    A pixel without any colour gets the RGB of clear, at alpha 0."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            colours = []
            for sy in range(4):
                for sx in range(4):
                    x = ((px + (sx + 0.5) / 4) - size / 2) / (size / 2)
                    y = ((py + (sy + 0.5) / 4) - size / 2) / (size / 2)
                    colour = paint(x, y)
                    if colour is not None:
                        colours.append(colour)
            if colours:
                rgb = tuple(round(sum(c[i] for c in colours) / len(colours)) for i in range(3))
            else:
                rgb = clear
            row.append(rgb + (round(len(colours) * 255 / 16),))
        rows.append(row)
    return rows


def filled(colour, shape):
    return lambda x, y: colour if shape(x, y) <= 0 else None


def outlined(colour, shape):
    def paint(x, y):
        distance = shape(x, y)
        if distance <= 0:
            return colour
        return OUTLINE if distance <= OUTLINE_WIDTH else None
    return paint


def png(path, size, paint, clear=(0, 0, 0)):
    raw = b""
    for row in sample(size, paint, clear):
        raw += b"\x00" + b"".join(bytes(pixel) for pixel in row)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                  + chunk(b"IEND", b""))


def main():
    pictures = {name: (filled(colour, light), colour) for name, colour in LIGHTS.items()}
    pictures.update({"disconnected": (outlined(LIGHTS["red"], ring), OUTLINE),
                     "connecting": (outlined(LIGHTS["yellow"], half), OUTLINE),
                     "connected": (outlined(LIGHTS["green"], disc), OUTLINE)})
    for name, (paint, clear) in pictures.items():
        png(os.path.join(HERE, "pictures", name + ".png"), 16, paint, clear)
        png(os.path.join(HERE, "pictures", name + "@2x.png"), 32, paint, clear)


if __name__ == "__main__":
    main()
