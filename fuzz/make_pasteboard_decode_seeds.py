#!/usr/bin/python3
"""Writes the seeds of the pasteboard decode fuzzer into corpus/pasteboard_decode/:
a small PNG, BMP and GIF, and SVGs (plain, naming a device, and gzipped) that
must never be decoded."""
import gzip
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "pasteboard_decode")
SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"'
       b' width="10" height="10">%s</svg>')


def png(width, height):
    def chunk(kind, data):
        return (struct.pack("!I", len(data)) + kind + data
                + struct.pack("!I", zlib.crc32(kind + data)))
    rows = b"".join(b"\0" + b"".join(bytes([x * 40, y * 60, 90, 255]) for x in range(width))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack("!IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def bmp(width, height):
    """24-bit, bottom-up, rows padded to 4 bytes."""
    row = b"".join(bytes([x * 40, 90, 200]) for x in range(width))
    row += b"\0" * (-len(row) % 4)
    pixels = row * height
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(info) + len(pixels), 0, 0, 14 + len(info)) \
        + info + pixels


GIF = bytes.fromhex("474946383961010001008000000000ffffff2c00000000010001000002024401003b")

SEEDS = {
    "png_4x3": png(4, 3),
    "bmp_4x3": bmp(4, 3),
    "gif_1x1": GIF,
    "svg_square": SVG % b'<rect width="10" height="10" fill="red"/>',
    "svg_naming_tty": SVG % b'<image width="10" height="10" xlink:href="/dev/tty"/>',
    "svgz_square": gzip.compress(SVG % b'<rect width="10" height="10"/>', mtime=0),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
