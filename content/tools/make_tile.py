#!/usr/bin/env python3
"""Writes the demo's small picture, a 64 x 64 RGBA rosette, as a PNG (zlib and struct only).

    content/tools/make_tile.py [out.png]     (default: content/demo/tex/demo/tile.png)

The picture is deterministic: running the script again gives the same bytes.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 64


def pixel(x, y):
    # Centred coordinates in -1..1; petals in polar form, a bright core, a soft transparent edge.
    u = (x + 0.5) / SIZE * 2.0 - 1.0
    v = (y + 0.5) / SIZE * 2.0 - 1.0
    r = math.hypot(u, v)
    a = math.atan2(v, u)
    petals = 0.5 + 0.5 * math.cos(a * 6.0)
    ring = 0.5 + 0.5 * math.cos(r * 14.0)
    shape = max(0.0, 1.0 - r / (0.55 + 0.4 * petals))
    core = max(0.0, 1.0 - r * 4.0)
    red = 0.35 + 0.65 * petals * ring
    green = 0.25 + 0.55 * ring * (1.0 - petals) + 0.5 * core
    blue = 0.6 + 0.4 * (1.0 - ring)
    alpha = min(1.0, shape * 2.2 + core)
    return tuple(max(0, min(255, int(c * 255.0 + 0.5))) for c in (red, green, blue, alpha))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "demo", "tex", "demo", "tile.png")
    with open(out, "wb") as f:
        f.write(png())


if __name__ == "__main__":
    main()
