#!/usr/bin/env python3
"""Draws the application icon (icon.png, 512 x 512) and the icon files (icon.ico here and the
pages' favicon.ico, 48/32/16) from the product mark's shapes. Run it after changing the mark;
the outputs are committed so that a build needs no image tools."""
import math
import struct
import sys
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The product mark in its own 152 x 100 units (the same shapes as quorvane-mark-white.svg):
# a ring with a dot, a short tail and a bar, filled even-odd.
def mark_hits(x, y):
    hits = 0
    d = math.hypot(x - 48, y - 48)
    hits += d <= 46
    hits += d <= 26
    hits += d <= 9
    # The tail: a square turned 45 degrees between 49 and 64 units from the centre.
    u = ((x - 48) + (y - 48)) / math.sqrt(2)
    v = ((x - 48) - (y - 48)) / math.sqrt(2)
    hits += 49 <= u <= 64 and abs(v) <= 7
    # The bar: 42 x 18 with round ends.
    if 80 <= y <= 98:
        cx = min(max(x, 117), 141)
        hits += math.hypot(x - cx, y - 89) <= 9
    return hits % 2 == 1


def draw(size):
    """RGBA rows of the icon at `size` pixels: the mark in white on a rounded violet tile."""
    samples = 4 if size <= 64 else 3
    radius = size * 0.22
    scale = size * 0.64 / 152
    ox = (size - 152 * scale) / 2
    oy = (size - 100 * scale) / 2
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            tile = mark = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = px + (sx + 0.5) / samples
                    y = py + (sy + 0.5) / samples
                    cx = min(max(x, radius), size - radius)
                    cy = min(max(y, radius), size - radius)
                    if math.hypot(x - cx, y - cy) <= radius:
                        tile += 1
                        if mark_hits((x - ox) / scale, (y - oy) / scale):
                            mark += 1
            n = samples * samples
            if tile == 0:
                row += bytes(4)
                continue
            t = py / size
            base = (int(0xB9 + (0x94 - 0xB9) * t), int(0x68 + (0x40 - 0x68) * t), int(0xD6 + (0xB8 - 0xD6) * t))
            m = mark / tile
            rgb = [round(c * (1 - m) + 0xFA * m) for c in base]
            row += bytes(rgb + [round(255 * tile / n)])
        rows.append(bytes(row))
    return rows


def png(rows, size):
    raw = b''.join(b'\0' + r for r in rows)
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def ico(images):
    """An icon file of 32-bit bitmaps (BGRA rows bottom-up plus the 1-bit mask)."""
    header = struct.pack('<HHH', 0, 1, len(images))
    entries, blobs = b'', b''
    offset = 6 + 16 * len(images)
    for size, rows in images:
        pixels = b''.join(bytes(b for i in range(0, len(r), 4) for b in (r[i + 2], r[i + 1], r[i], r[i + 3])) for r in reversed(rows))
        mask_stride = ((size + 31) // 32) * 4
        mask = bytes(mask_stride * size)
        bmp = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0) + pixels + mask
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(bmp), offset)
        blobs += bmp
        offset += len(bmp)
    return header + entries + blobs


def main():
    (HERE / 'icon.png').write_bytes(png(draw(512), 512))
    small = ico([(s, draw(s)) for s in (48, 32, 16)])
    (HERE / 'icon.ico').write_bytes(small)
    (HERE.parent / 'web' / 'public' / 'favicon.ico').write_bytes(small)
    return 0


if __name__ == '__main__':
    sys.exit(main())
