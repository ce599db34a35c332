#!/usr/bin/env python3
"""Draws the frames of the two restart-screen spinners as PNG files.

Eight dots on a circle; the head dot is brightest and the dots behind it
fade out, so the ring seems to turn by one dot a frame. The back spinner is
white on black (it is stored as Gray4), the front one green for the LED
matrix. Run from this folder: python3 src/draw_spinners.py
"""
import math
import os
import struct
import zlib


def write_png(path, width, height, rgb_rows):
    raw = b"".join(b"\x00" + bytes(row) for row in rgb_rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def spinner(size, ring, dot, colour, frame, dots=8):
    centre = (size - 1) / 2.0
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            level = 0.0
            for k in range(dots):
                # The head is dot `frame`; each dot behind it is dimmer.
                age = (frame - k) % dots
                brightness = max(0.0, 1.0 - age / 5.0)
                angle = 2 * math.pi * k / dots - math.pi / 2
                dx = x - (centre + ring * math.cos(angle))
                dy = y - (centre + ring * math.sin(angle))
                coverage = min(1.0, max(0.0, dot + 0.5 - math.hypot(dx, dy)))
                level = max(level, brightness * coverage)
            row.extend(int(round(c * level)) for c in colour)
        rows.append(row)
    return rows


def main():
    os.makedirs("src/spinner_back_16x16", exist_ok=True)
    os.makedirs("src/spinner_front_8x8", exist_ok=True)
    for frame in range(8):
        write_png("src/spinner_back_16x16/frame%d.png" % frame, 16, 16,
                  spinner(16, 5.5, 1.5, (255, 255, 255), frame))
        write_png("src/spinner_front_8x8/frame%d.png" % frame, 8, 8,
                  spinner(8, 2.6, 0.7, (0x16, 0xA3, 0x4A), frame))


if __name__ == "__main__":
    main()
