#!/usr/bin/python3
"""The latency benchmark's time stamps: what bench/stamp_source draws must read
back as the same time from a decoded picture of any size the publishers
scale to, and a damaged reading must be refused, not turned into a latency.

Usage: stamp_codec_test.py [--stamp-source PATH] [unittest args]
Without --stamp-source the drawing side is a model of its layout.
"""

import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/whip-ingest"))
from ingest import stamps  # noqa: E402

STAMP_SOURCE = None


def model_drawing(width, height, stamp_us):
    """The screen as the stamp source leaves it: blocks on a grey picture."""
    pixels = bytearray([128]) * (width * height)
    for i, bit in enumerate(stamps.encode(stamp_us)):
        x0, x1 = i * width // stamps.GRID_COLUMNS, (i + 1) * width // stamps.GRID_COLUMNS
        for y in range(height // stamps.GRID_ROWS):
            pixels[y * width + x0:y * width + x1] = bytes([255 if bit else 0]) * (x1 - x0)
    return pixels


def drawing(width, height, stamp_us):
    if STAMP_SOURCE is None:
        return model_drawing(width, height, stamp_us)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "stamp.pgm")
        subprocess.run([STAMP_SOURCE, "--pgm", path, "--size", "%dx%d" % (width, height), "--stamp",
                        str(stamp_us)], check=True)
        with open(path, "rb") as f:
            magic, size, maxval, data = f.read().split(b"\n", 3)
        assert magic == b"P5" and size == b"%d %d" % (width, height) and maxval == b"255"
        return bytearray(data)


def scaled_luma(src, sw, sh, dw, dh, line_size, noise, rng):
    """Box-scales the top of a sw x sh picture to dw x dh in a plane with padded
    rows, maps it to limited-range luma and adds coding-like noise. Only the
    rows the reader needs are filled."""
    plane = bytearray(line_size * dh)
    for oy in range(dh // stamps.GRID_ROWS + 2):
        y0, y1 = oy * sh // dh, max(oy * sh // dh + 1, (oy + 1) * sh // dh)
        for ox in range(dw):
            x0, x1 = ox * sw // dw, max(ox * sw // dw + 1, (ox + 1) * sw // dw)
            total = sum(sum(src[y * sw + x0:y * sw + x1]) for y in range(y0, y1))
            v = 16 + total * 219 // (255 * (y1 - y0) * (x1 - x0)) + rng.randint(-noise, noise)
            plane[oy * line_size + ox] = min(255, max(0, v))
    return plane


class Codec(unittest.TestCase):
    def test_round_trip_and_refusals(self):
        for value in (0, 1, 0x123456789A, (1 << 40) - 1, 1 << 40 | 5):
            bits = stamps.encode(value)
            self.assertEqual(len(bits), stamps.BITS)
            self.assertEqual(stamps.decode(bits), value & stamps.STAMP_MASK)
            for i in range(stamps.BITS):  # every single flipped block is caught
                flipped = list(bits)
                flipped[i] ^= 1
                self.assertIsNone(stamps.decode(flipped), (value, i))
        # No picture yet, or a blank one, is not a stamp.
        self.assertIsNone(stamps.decode([0] * stamps.BITS))
        self.assertIsNone(stamps.decode([1] * stamps.BITS))

    def test_unwrap_across_the_40_bit_boundary(self):
        now = (7 << 40) + 1000
        self.assertEqual(stamps.unwrap(400, now), (7 << 40) + 400)
        stamp = (7 << 40) - 3000  # drawn just before the low bits wrapped
        self.assertEqual(stamps.unwrap(stamp & stamps.STAMP_MASK, now), stamp)

    def test_reads_back_after_scaling(self):
        rng = random.Random(7)
        # screen size -> decoded sizes the presets produce (and an odd one)
        cases = {(1920, 1080): [(960, 540), (1920, 1080), (1366, 768)],
                 (2304, 1296): [(2304, 1296), (1280, 720)],
                 (3840, 2160): [(3840, 2160), (960, 540)]}
        for (sw, sh), outs in cases.items():
            now = stamps.now_us()
            stamp = now - 23456
            src = drawing(sw, sh, stamp)
            for dw, dh in outs:
                plane = scaled_luma(src, sw, sh, dw, dh, dw + 32, 30, rng)
                self.assertEqual(stamps.latency_us(plane, dw + 32, dw, dh, now), 23456, (sw, sh, dw, dh))
                # The same picture read an implausibly long time later is a misread.
                self.assertIsNone(stamps.latency_us(plane, dw + 32, dw, dh, now + 60_000_000))

    def test_damaged_pictures_are_misreads(self):
        w, h = 960, 540
        self.assertIsNone(stamps.latency_us(bytes(w * h), w, w, h, stamps.now_us()))  # black
        self.assertIsNone(stamps.latency_us(bytes(100), w, w, h, stamps.now_us()))  # truncated plane
        self.assertIsNone(stamps.latency_us(bytes(64 * 32), 64, 64, 32, stamps.now_us()))  # too small
        now = stamps.now_us()
        plane = scaled_luma(drawing(1920, 1080, now - 5000), 1920, 1080, w, h, w, 0, random.Random(1))
        block = w // stamps.GRID_COLUMNS
        for y in range(h // stamps.GRID_ROWS):  # one block painted over
            for x in range(5 * block, 6 * block):
                plane[y * w + x] = 235 - plane[y * w + x] + 16
        self.assertIsNone(stamps.latency_us(plane, w, w, h, now))


if __name__ == "__main__":
    argv = list(sys.argv)
    if len(argv) > 2 and argv[1] == "--stamp-source":
        STAMP_SOURCE = argv[2]
        del argv[1:3]
    unittest.main(argv=argv)
