#!/usr/bin/python3
"""Draws the controller page's app icons (web/controller/icon-192.png and
icon-512.png) with the standard library only, so the PNGs can be rebuilt
without image tools. The picture matches icon.svg: a tilted horizon disc
above two thumb-stick knobs on a dark square, kept inside the central 80%
circle so launchers may mask it.

    /usr/bin/python3 web/tools/make_controller_icons.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "controller")

BG = (13, 17, 23)
SKY = (43, 108, 176)
GROUND = (138, 90, 43)
RING = (230, 235, 242)
KNOB = (60, 158, 240)
KNOB_RING = (201, 213, 228)
MARK = (240, 180, 60)

# geometry on a 512 unit square
DISC_C, DISC_R, RING_W = (256.0, 200.0), 100.0, 8.0
TILT = math.radians(-15.0)  # horizon tilt: rolled right, the horizon leans left
KNOBS = [(150.0, 362.0), (362.0, 362.0)]
KNOB_R, KNOB_RING_W = 46.0, 7.0
MARK_HALF_W, MARK_HALF_H = 40.0, 4.0  # the little wings across the disc centre


def colour_at(x, y):
    """Colour of the picture at a point of the 512 unit square."""
    for kx, ky in KNOBS:
        d = math.hypot(x - kx, y - ky)
        if d <= KNOB_R:
            return KNOB_RING if d > KNOB_R - KNOB_RING_W else KNOB
    dx, dy = x - DISC_C[0], y - DISC_C[1]
    d = math.hypot(dx, dy)
    if d <= DISC_R:
        if d > DISC_R - RING_W:
            return RING
        if abs(dx) <= MARK_HALF_W and abs(dy) <= MARK_HALF_H:
            return MARK
        # the horizon line through the centre, turned by TILT
        across = -dx * math.sin(TILT) + dy * math.cos(TILT)
        if abs(across) <= 2.5:
            return RING
        return GROUND if across > 0 else SKY
    return BG


def render(size, ss=4):
    rows = []
    scale = 512.0 / size
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            acc = [0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = colour_at((px + (sx + 0.5) / ss) * scale, (py + (sy + 0.5) / ss) * scale)
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
            n = ss * ss
            row += bytes((round(acc[0] / n), round(acc[1] / n), round(acc[2] / n)))
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))


def main():
    for size in (192, 512):
        path = os.path.join(OUT, f"icon-{size}.png")
        with open(path, "wb") as f:
            f.write(png(size, render(size, ss=4 if size <= 192 else 3)))
        print(path)


if __name__ == "__main__":
    main()
