#!/usr/bin/env python3
"""Draws the tray glyph and the application icons (no dependencies).

The glyph is a screen with cast waves in its lower-left corner. The tray
version is the glyph alone, white on transparent, 44x44; the application
icon puts it on a blue rounded square. Run from anywhere; writes next to
this file and to ../../tray/icons/. With --hicolor DIR it writes only the
application icon into DIR/<size>x<size>/apps/trellicast.png at the hicolor
theme's usual sizes (for the Debian package).
"""
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def glyph(x, y):
    """True where the glyph covers the unit-square point (x, y)."""
    outer = rounded_rect(x, y, 0.10, 0.16, 0.90, 0.72, 0.07)
    inner = rounded_rect(x, y, 0.17, 0.23, 0.83, 0.65, 0.02)
    if outer and not inner:
        return True
    if 0.45 <= x <= 0.55 and 0.72 <= y <= 0.82:
        return True
    if rounded_rect(x, y, 0.30, 0.80, 0.70, 0.87, 0.03):
        return True
    # Cast waves from the screen's lower-left inner corner.
    cx, cy = 0.25, 0.57
    dx, dy = x - cx, y - cy
    if dx >= -0.005 and dy <= 0.005:
        d = math.hypot(dx, dy)
        if d <= 0.05:
            return True
        for r in (0.13, 0.22):
            if abs(d - r) <= 0.028:
                return True
    return False


def app_background(x, y):
    return rounded_rect(x, y, 0.03, 0.03, 0.97, 0.97, 0.20)


def render(size, with_background, ss=4):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            g = b = 0
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    if with_background:
                        u, v = (x - 0.5) / 0.72 + 0.5, (y - 0.5) / 0.72 + 0.5
                        if glyph(u, v):
                            g += 1
                        elif app_background(x, y):
                            b += 1
                    elif glyph(x, y):
                        g += 1
            n = ss * ss
            if with_background:
                # Blue from #0C8CE9 (bottom) to #7CC4F8 (top) under a white glyph.
                t = py / max(1, size - 1)
                bg = [int(0x7C + (0x0C - 0x7C) * t), int(0xC4 + (0x8C - 0xC4) * t), int(0xF8 + (0xE9 - 0xF8) * t)]
                a = (g + b) / n
                if a == 0:
                    row += bytes(4)
                else:
                    wg = g / (g + b)
                    rgb = [round(255 * wg + c * (1 - wg)) for c in bg]
                    row += bytes(rgb + [round(255 * a)])
            else:
                row += bytes([255, 255, 255, round(255 * g / n)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(pngs):
    head = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, blobs = b"", b""
    for size, data in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return head + entries + blobs


def icns(pngs):
    body = b""
    for kind, data in pngs:
        body += kind + struct.pack(">I", len(data) + 8) + data
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


HICOLOR_SIZES = (16, 24, 32, 48, 64, 128, 256)


def hicolor(root):
    for s in HICOLOR_SIZES:
        d = os.path.join(root, f"{s}x{s}", "apps")
        os.makedirs(d, exist_ok=True)
        write(os.path.join(d, "trellicast.png"), png(s, render(s, True)))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--hicolor":
        hicolor(sys.argv[2])
        return
    tray_dir = os.path.join(HERE, "..", "..", "tray", "icons")
    write(os.path.join(tray_dir, "tray.png"), png(44, render(44, False)))
    icons = {s: png(s, render(s, True)) for s in (32, 48, 128, 256)}
    write(os.path.join(HERE, "32x32.png"), icons[32])
    write(os.path.join(HERE, "128x128.png"), icons[128])
    write(os.path.join(HERE, "128x128@2x.png"), icons[256])
    write(os.path.join(HERE, "icon.ico"), ico([(32, icons[32]), (48, icons[48]), (256, icons[256])]))
    write(os.path.join(HERE, "icon.icns"), icns([(b"ic07", icons[128]), (b"ic08", icons[256])]))


if __name__ == "__main__":
    main()
