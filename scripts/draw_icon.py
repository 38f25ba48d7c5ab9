#!/usr/bin/env python3
"""Draws the application icon: a blue disc with a white K, 64x64 RGBA."""
import struct, sys, zlib

N = 64
def pixel(x, y):
    cx = cy = (N - 1) / 2
    if (x - cx) ** 2 + (y - cy) ** 2 > (N / 2 - 2) ** 2:
        return (0, 0, 0, 0)
    stem = 20 <= x <= 27 and 14 <= y <= 49
    arm = abs((x - 27) - abs(y - 32)) <= 4 and 27 <= x <= 46 and 14 <= y <= 49
    return (255, 255, 255, 255) if stem or arm else (36, 99, 235, 255)

rows = b"".join(b"\0" + bytes(c for x in range(N) for c in pixel(x, y)) for y in range(N))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
open(sys.argv[1] if len(sys.argv) > 1 else "assets/icon.png", "wb").write(png)
