#!/usr/bin/env python3
"""Writes the sample firmware image that the build embeds when no real image
is given: 735,023 bytes whose 128-byte header identifies a DUO4R adapter
("BxDuO4R2" at bytes 0-7) carrying version "2.0.0" (bytes 92-127, NUL-padded).

Every other byte comes from SHA-256 in counter mode over a fixed seed, so
every build, on every machine and Python version, gets the same bytes.
The file is rewritten only when its contents differ, so that a re-configure
does not force the resources to be rebuilt.

Usage: make_sample_image.py OUT [--size N] [--header TEXT] [--version TEXT]

The options make another image of the same kind (a stand-in for a vendor's
image in tests): its size, bytes 0-7 and version text; its other bytes
come from a seed naming all three, so each such image is reproducible too.
"""
import argparse
import hashlib
import os
import sys

IMAGE_SIZE = 735023
HEADER_SIZE = 128
IDENTIFICATION = b"BxDuO4R2"
VERSION_OFFSET = 92
VERSION_TEXT = b"2.0.0"
SEED = b"ORVA sample firmware image, version 2.0.0"


def pseudo_random_bytes(count, seed=SEED):
    """count bytes of SHA-256(seed || block number, 8 bytes big-endian)."""
    out = bytearray()
    block = 0
    while len(out) < count:
        out += hashlib.sha256(seed + block.to_bytes(8, "big")).digest()
        block += 1
    return out[:count]


def sample_image(size=IMAGE_SIZE, identification=IDENTIFICATION,
                 version=VERSION_TEXT):
    if (size, identification, version) == (IMAGE_SIZE, IDENTIFICATION,
                                           VERSION_TEXT):
        image = pseudo_random_bytes(IMAGE_SIZE)
    else:
        image = pseudo_random_bytes(
            size, b"ORVA image %d %s %s" % (size, identification, version))
    image[0:len(identification)] = identification
    version_field = version.ljust(HEADER_SIZE - VERSION_OFFSET, b"\0")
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
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--size", type=int, default=IMAGE_SIZE)
    parser.add_argument("--header", default=IDENTIFICATION.decode())
    parser.add_argument("--version", default=VERSION_TEXT.decode())
    options = parser.parse_args(argv[1:])
    identification = options.header.encode("latin-1")[:8]
    version = options.version.encode("latin-1")[:HEADER_SIZE - VERSION_OFFSET]
    if options.size < HEADER_SIZE:
        parser.error("an image holds at least its %d-byte header" % HEADER_SIZE)
    write_if_changed(options.out, sample_image(options.size, identification,
                                               version))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
