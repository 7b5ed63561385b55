#!/usr/bin/env python3
"""Draws the icon: the page's brand tile (a violet rounded square with a prompt chevron and a
cursor bar), 8-bit RGBA, anti-aliased by 8x8 supersampling, at a size given in pixels (32 by
default). 32x32.png is the window and tray icon; the larger ones are the desktop entry's.

    python3 app/icons/draw_icon.py app/icons/32x32.png
    python3 app/icons/draw_icon.py app/icons/128x128.png 128
    python3 app/icons/draw_icon.py app/icons/128x128@2x.png 256
"""
import math
import struct
import sys
import zlib

SIZE = int(sys.argv[2]) if len(sys.argv) > 2 else 32
SAMPLES = 8
# Every length is drawn for 32 px and scaled with the size.
UNIT = SIZE / 32
RADIUS = 10.0 * UNIT
TOP = (0xA7, 0x8B, 0xFA)     # gradient start, top left
BOTTOM = (0x7C, 0x3A, 0xED)  # gradient end, bottom right
# The mark's strokes in its 24-unit box, drawn 28 px wide (bolder than the page's 18 px, so that
# it reads at tray size) in the middle of the tile.
SCALE = 28.0 * UNIT / 24.0
OFFSET = (SIZE - 28.0 * UNIT) / 2.0
STROKE = 2.6 * SCALE / 2.0
CHEVRON = [((7, 8.5), (11.5, 12)), ((11.5, 12), (7, 15.5))]
CURSOR = [((13, 16), (17.5, 16))]
WHITE = (0xFF, 0xFF, 0xFF)
LILAC = (0xDD, 0xD0, 0xFE)


def in_tile(x, y):
    # Rounded square covering the whole image.
    cx = min(max(x, RADIUS), SIZE - RADIUS)
    cy = min(max(y, RADIUS), SIZE - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def near(segments, x, y):
    for (ax, ay), (bx, by) in segments:
        ax, ay = OFFSET + ax * SCALE, OFFSET + ay * SCALE
        bx, by = OFFSET + bx * SCALE, OFFSET + by * SCALE
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        if math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= STROKE:  # round caps and joins
            return True
    return False


def pixel(px, py):
    r = g = b = a = 0.0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if not in_tile(x, y):
                continue
            if near(CHEVRON, x, y):
                c = WHITE
            elif near(CURSOR, x, y):
                c = LILAC
            else:
                t = (x + y) / (2 * SIZE)
                c = tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3))
            r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
    n = SAMPLES * SAMPLES
    if a == 0:
        return (0, 0, 0, 0)
    # Straight (not premultiplied) alpha: the colour is the mean over covered samples.
    return (round(r / a), round(g / a), round(b / a), round(255 * a / n))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(sys.argv[1], "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
