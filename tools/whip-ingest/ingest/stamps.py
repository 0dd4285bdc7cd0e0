"""Time stamps drawn on the screen as a row of black and white blocks, read
back from decoded pictures (the latency benchmark's stamp source,
bench/stamp_source.cpp, draws them).

A stamp is the host's CLOCK_MONOTONIC time in microseconds, low 40 bits,
followed by a CRC-8 of those 5 bytes (big-endian): 48 bits, most significant
first, one block each, white for 1. The blocks sit in the top left corner of
the screen, laid out on a grid of GRID_COLUMNS x GRID_ROWS over the whole
screen: block i spans columns [i*W/60, (i+1)*W/60) of the first row. Being a
fraction of the screen, the layout survives any scaling of the picture
without knowing the screen's size.

Pure Python (no numpy on the machines that run the ingest).
"""

import time

STAMP_BITS = 40
CHECK_BITS = 8
BITS = STAMP_BITS + CHECK_BITS
GRID_COLUMNS = 60
GRID_ROWS = 32
STAMP_MASK = (1 << STAMP_BITS) - 1
# Luma threshold between black (16) and white (235) in limited range.
THRESHOLD = 128
# A reading further off than this is taken for a misread whose check passed
# by chance.
PLAUSIBLE_US = 10_000_000


def crc8(data):
    """CRC-8, polynomial 0x07, initial value 0xFF (so all-black reads fail)."""
    crc = 0xFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def encode(stamp_us):
    """The 48 bits for a stamp, most significant first."""
    value = stamp_us & STAMP_MASK
    word = (value << CHECK_BITS) | crc8(value.to_bytes(5, "big"))
    return [(word >> (BITS - 1 - i)) & 1 for i in range(BITS)]


def decode(bits):
    """The 40-bit stamp from 48 bits, or None when the check fails."""
    if len(bits) != BITS:
        return None
    word = 0
    for b in bits:
        word = (word << 1) | (1 if b else 0)
    value = word >> CHECK_BITS
    if crc8(value.to_bytes(5, "big")) != word & 0xFF:
        return None
    return value


def block_centres(width, height):
    """Where to sample each block in a picture of width x height: (x, y) per bit."""
    y = height // (2 * GRID_ROWS)
    return [((2 * i + 1) * width // (2 * GRID_COLUMNS), y) for i in range(BITS)]


def read_bits(plane, line_size, width, height):
    """Samples the blocks from a luma plane (bytes-like, line_size bytes a row).
    Each bit is the mean of a 3x3 patch around the block's centre, so a
    stray pixel of coding noise does not flip it."""
    if width < 2 * GRID_COLUMNS or height < 2 * GRID_ROWS or line_size < width:
        return None
    centres = block_centres(width, height)
    if len(plane) < (centres[0][1] + 2) * line_size:
        return None
    bits = []
    for x, y in centres:
        total = 0
        for dy in (-1, 0, 1):
            row = (y + dy) * line_size
            total += plane[row + x - 1] + plane[row + x] + plane[row + x + 1]
        bits.append(1 if total >= 9 * THRESHOLD else 0)
    return bits


def unwrap(value, now_us):
    """The full microsecond time for a 40-bit stamp, taken to be at or before now."""
    full = (now_us & ~STAMP_MASK) | value
    if full > now_us:
        full -= 1 << STAMP_BITS
    return full


def now_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def latency_us(plane, line_size, width, height, now):
    """now - stamp in microseconds for the stamp in this luma plane, or None
    when it cannot be read (check failed, or a result no real stream has)."""
    bits = read_bits(plane, line_size, width, height)
    value = decode(bits) if bits is not None else None
    if value is None:
        return None
    age = now - unwrap(value, now)
    return age if 0 <= age <= PLAUSIBLE_US else None


def percentile(sorted_values, p):
    """Nearest-rank percentile of an ascending list (None if empty)."""
    if not sorted_values:
        return None
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]
