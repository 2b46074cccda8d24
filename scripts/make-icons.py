#!/usr/bin/env python3
"""Draws the tray program's icons and writes them as .ico files.

    python3 scripts/make-icons.py [OUTDIR]     (default: img/ of the project)

Writes app.ico (the program's icon: a white "Z" on a blue tile), the same
picture as zendry.png (256 x 256, the launcher's icon, installed as the
"zendry" icon of the desktop's icon theme), and
tray_sync0.ico to tray_sync7.ico (the animation shown while a run is in
progress: two arrows chasing each other round the tile, turned by 22.5 degrees
from one frame to the next: eight frames make a half turn, after which the
picture repeats, so the loop runs smoothly). Every file holds the sizes 16,
32 and 48 as 32-bit BMP images with an alpha channel, which every ICO reader understands.
Only the standard library is used; the pictures are drawn with 4x4
super-sampling so that the edges are smooth.
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48)
SAMPLES = 4

TILE_TOP = (0x3a, 0x8d, 0xe0)
TILE_BOTTOM = (0x1c, 0x5a, 0xa8)
WHITE = (0xff, 0xff, 0xff)


def in_tile(x, y):
    """Rounded square filling most of the unit square."""
    lo, hi, r = 0.04, 0.96, 0.2
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def near_segment(x, y, ax, ay, bx, by, half):
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half * half


def in_z(x, y):
    half = 0.065
    return (near_segment(x, y, 0.30, 0.28, 0.70, 0.28, half)
            or near_segment(x, y, 0.70, 0.28, 0.30, 0.72, half)
            or near_segment(x, y, 0.30, 0.72, 0.70, 0.72, half))


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def in_arrows(x, y, turn):
    """Two arcs of 120 degrees, each ending in an arrow head, turned by `turn`."""
    cx = cy = 0.5
    r_in, r_out = 0.22, 0.33
    r_mid = (r_in + r_out) / 2
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    ang = math.degrees(math.atan2(dy, dx)) % 360.0
    for start in (turn, turn + 180.0):
        # the arc body
        rel = (ang - start) % 360.0
        if r_in <= r <= r_out and rel <= 120.0:
            return True
        # the head: a triangle pointing along the circle at the arc's end
        end = math.radians(start + 120.0)
        ux, uy = math.cos(end), math.sin(end)          # outwards
        tx, ty = -math.sin(end), math.cos(end)          # along the turn
        base_in = (cx + ux * (r_in - 0.07), cy + uy * (r_in - 0.07))
        base_out = (cx + ux * (r_out + 0.07), cy + uy * (r_out + 0.07))
        tip = (cx + ux * r_mid + tx * 0.16, cy + uy * r_mid + ty * 0.16)
        if in_triangle(x, y, base_in, base_out, tip):
            return True
    return False


def render(size, mark):
    """RGBA rows, top row first, for a tile with `mark(x, y)` drawn white."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = []
        for px in range(size):
            tile = markc = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if in_tile(x, y):
                        tile += 1
                        if mark(x, y):
                            markc += 1
            if tile == 0:
                row.append((0, 0, 0, 0))
                continue
            f = py / max(size - 1, 1)
            bg = [TILE_TOP[i] + (TILE_BOTTOM[i] - TILE_TOP[i]) * f for i in range(3)]
            w = markc / tile
            rgb = [round(bg[i] * (1 - w) + WHITE[i] * w) for i in range(3)]
            row.append((rgb[0], rgb[1], rgb[2], round(255 * tile / n)))
        rows.append(row)
    return rows


def bmp_entry(rows):
    """An ICO image: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for i, px in enumerate(row):
            if px[3] == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def write_ico(path, mark):
    images = [bmp_entry(render(s, mark)) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for s, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    with open(path, "wb") as f:
        f.write(out)


PNG_SIZE = 256


def write_png(path, size, mark):
    """An 8-bit RGBA PNG of the tile with `mark` drawn white."""
    rows = render(size, mark)
    raw = bytearray()
    for row in rows:
        raw.append(0)  # no filter
        for px in row:
            raw += bytes(px)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    out += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    out += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "img")
    os.makedirs(outdir, exist_ok=True)
    write_ico(os.path.join(outdir, "app.ico"), in_z)
    write_png(os.path.join(outdir, "zendry.png"), PNG_SIZE, in_z)
    for k in range(8):
        turn = -90.0 + 22.5 * k
        write_ico(os.path.join(outdir, "tray_sync%d.ico" % k),
                  lambda x, y, t=turn: in_arrows(x, y, t))


if __name__ == "__main__":
    main()
