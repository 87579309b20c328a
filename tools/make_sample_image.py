#!/usr/bin/env python3
"""Writes the sample firmware image that the build embeds when no real image
is given: 735,023 bytes whose 128-byte header identifies a DUO4R adapter
("BxDuO4R2" at bytes 0-7) carrying version "2.0.0" (bytes 92-127, NUL-padded).

Every other byte comes from SHA-256 in counter mode over a fixed seed, so
every build, on every machine and Python version, gets the same bytes.
The file is rewritten only when its contents differ, so that a re-configure
does not force the resources to be rebuilt.

Usage: make_sample_image.py OUT
"""
import hashlib
import os
import sys

IMAGE_SIZE = 735023
HEADER_SIZE = 128
IDENTIFICATION = b"BxDuO4R2"
VERSION_OFFSET = 92
VERSION_TEXT = b"2.0.0"
SEED = b"ORVA sample firmware image, version 2.0.0"


def pseudo_random_bytes(count):
    """count bytes of SHA-256(SEED || block number, 8 bytes big-endian)."""
    out = bytearray()
    block = 0
    while len(out) < count:
        out += hashlib.sha256(SEED + block.to_bytes(8, "big")).digest()
        block += 1
    return out[:count]


def sample_image():
    image = pseudo_random_bytes(IMAGE_SIZE)
    image[0:len(IDENTIFICATION)] = IDENTIFICATION
    version_field = VERSION_TEXT.ljust(HEADER_SIZE - VERSION_OFFSET, b"\0")
    image[VERSION_OFFSET:HEADER_SIZE] = version_field
    return bytes(image)


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_sample_image.py OUT\n")
        return 2
    write_if_changed(argv[1], sample_image())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
