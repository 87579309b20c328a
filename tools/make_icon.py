#!/usr/bin/env python3
"""Draws the wizard's icon (resource 106) and writes it as a Windows .ico
with the sizes Windows' guidelines list for an application icon: 16, 24,
32 and 48 pixel images, 32 bits per pixel with an alpha channel and the
1-bit mask that older readers use, and a 256 pixel image stored as PNG (so
that the large size stays small, and a high-DPI screen need not scale up).

The picture: a blue rounded square (the device) with a white arrow pointing
down into a white bar (an image going onto it). Drawn on a fine grid and
averaged down, so the edges are smooth at both sizes.

Usage: make_icon.py OUT.ico
"""
import struct
import sys
import zlib

BLUE = (0x1f, 0x5f, 0xb4)
WHITE = (0xff, 0xff, 0xff)
SUPERSAMPLE = 4
SIZES = [16, 24, 32, 48, 256]
PNG_SIZES = {256}


def shape_colour(u, v):
    """Colour (r, g, b) or None for transparent at (u, v) in the unit square,
    v growing downwards."""
    margin, radius = 0.03, 0.2
    # Rounded square: inside when the distance to the inner rectangle is
    # within the corner radius.
    lo, hi = margin + radius, 1.0 - margin - radius
    dx = max(lo - u, 0.0, u - hi)
    dy = max(lo - v, 0.0, v - hi)
    if dx * dx + dy * dy > radius * radius:
        return None
    # Arrow: a shaft and a triangular head, centred.
    if 0.41 <= u <= 0.59 and 0.16 <= v <= 0.50:
        return WHITE
    if 0.45 <= v <= 0.70 and abs(u - 0.5) <= (0.70 - v) * 1.0:
        return WHITE
    # Bar below the arrow.
    if 0.22 <= u <= 0.78 and 0.76 <= v <= 0.86:
        return WHITE
    return BLUE


def render(size):
    """Rows top to bottom of (r, g, b, a) pixels."""
    rows = []
    n = SUPERSAMPLE
    for y in range(size):
        row = []
        for x in range(size):
            r = g = b = covered = 0
            for sy in range(n):
                for sx in range(n):
                    colour = shape_colour((x + (sx + 0.5) / n) / size,
                                          (y + (sy + 0.5) / n) / size)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        covered += 1
            if covered:
                row.append((r // covered, g // covered, b // covered,
                            covered * 255 // (n * n)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def icon_image(size):
    """One icon image: BITMAPINFOHEADER (height doubled for the mask), the
    BGRA pixels bottom-up, then the AND mask (1 = transparent), rows padded
    to 32 bits."""
    rows = render(size)
    mask_row_bytes = ((size + 31) // 32) * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        mask_row = bytearray(mask_row_bytes)
        for x, (r, g, b, a) in enumerate(row):
            pixels += bytes((b, g, r, a))
            if a < 128:
                mask_row[x // 8] |= 0x80 >> (x % 8)
        mask += mask_row
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def png_image(size):
    """One icon image as a PNG file: 8-bit RGBA, rows unfiltered."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    raw = bytearray()
    for row in render(size):
        raw.append(0)
        for pixel in row:
            raw += bytes(pixel)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def icon_file(sizes):
    images = [png_image(s) if s in PNG_SIZES else icon_image(s) for s in sizes]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        # A width or height of 256 is written as 0.
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32,
                           len(image), offset)
        offset += len(image)
    for image in images:
        out += image
    return bytes(out)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_icon.py OUT.ico\n")
        return 2
    with open(argv[1], "wb") as f:
        f.write(icon_file(SIZES))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
