#!/usr/bin/env python3
"""Checks a firmware image before the build embeds it, and says what the
wizard will make of its header.

Refused (exit 1, one line naming the fault):
- a size outside 128 bytes (the header) to 33,553,919 bytes (the most a
  TFTP transfer of 512-byte blocks numbered in 16 bits carries);
- a version text (bytes 92-127) that is not printable ASCII up to its NUL
  or the end of those 36 bytes: the wizard shows it in captions as it is
  (a text that fills all 36 bytes is read as 36 characters).

Otherwise it prints one line: the image's size, version and the row of the
identification table its header matches, or a warning that it matches none
and will show as "ODM-Product". The table is read from app/startup.cpp, the
one the wizard itself uses.

Usage: check_firmware_image.py IMAGE [--table app/startup.cpp]
"""
import argparse
import os
import re
import sys

HEADER_SIZE = 128
IMAGE_MAX = 65535 * 512 - 1
VERSION_OFFSET = 92
UNKNOWN_MODEL = "ODM-Product"
DEFAULT_TABLE = os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "app", "startup.cpp")
# One row of kModels: {"prefix", length, "display name", Class},
ROW = re.compile(r'\{\s*"([^"]*)"\s*,\s*(\d+)\s*,\s*"([^"]*)"\s*,\s*(\w+)\s*\}')


class ImageRefused(Exception):
    pass


def read_table(path):
    """The identification table's rows, in order: (prefix, compare length,
    display name, device class)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.find("kModels[]")
    end = text.find("};", start)
    if start < 0 or end < 0:
        raise SystemExit("check_firmware_image: no kModels table in " + path)
    rows = [(p, int(n), name, kind)
            for p, n, name, kind in ROW.findall(text[start:end])]
    if not rows:
        raise SystemExit("check_firmware_image: empty kModels table in " + path)
    return rows


def check_size(size):
    if size < HEADER_SIZE:
        raise ImageRefused("is %d bytes: an image must be at least %d bytes "
                           "(its header)" % (size, HEADER_SIZE))
    if size > IMAGE_MAX:
        raise ImageRefused("is %d bytes: TFTP with 512-byte blocks numbered "
                           "in 16 bits carries at most %d bytes"
                           % (size, IMAGE_MAX))


def version_text(header):
    """The version text of bytes 92-127, up to a NUL or all 36 of them (as
    the wizard reads it); ImageRefused names the first byte that is not
    printable ASCII."""
    for offset in range(VERSION_OFFSET, HEADER_SIZE):
        byte = header[offset]
        if byte == 0:
            return header[VERSION_OFFSET:offset].decode("ascii")
        if not 0x20 <= byte <= 0x7E:
            raise ImageRefused(
                "byte %d is 0x%02x: the version text (bytes %d-%d) must be "
                "printable ASCII up to its NUL"
                % (offset, byte, VERSION_OFFSET, HEADER_SIZE - 1))
    return header[VERSION_OFFSET:HEADER_SIZE].decode("ascii")


def identify(header, table):
    """(row number from 1, row) of the first row whose prefix begins the
    header, ignoring the case of ASCII letters; a zero byte in the header
    is a mismatch. None when no row matches."""
    def lower(byte):
        return byte + 32 if 0x41 <= byte <= 0x5A else byte
    for number, row in enumerate(table, 1):
        prefix = row[0].encode("ascii")
        if all(header[i] != 0 and lower(header[i]) == lower(prefix[i])
               for i in range(row[1])):
            return number, row
    return None


def describe(image, table):
    """The line the build prints about an acceptable image; ImageRefused
    otherwise."""
    check_size(len(image))
    header = image[:HEADER_SIZE]
    version = version_text(header)
    found = identify(header, table)
    shown = header[:8].decode("latin-1")
    printable = "".join(c if " " <= c <= "~" else "?" for c in shown)
    text = '%d bytes, version "%s", header "%s"' % (len(image), version,
                                                     printable)
    if found is None:
        return ('WARNING: %s matches no row of the identification table: '
                'the wizard will show the model as "%s"'
                % (text, UNKNOWN_MODEL))
    number, (prefix, _, name, kind) = found
    return ('%s: row %d of the identification table ("%s"), model "%s", %s'
            % (text, number, prefix, name, kind))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image")
    parser.add_argument("--table", default=DEFAULT_TABLE)
    options = parser.parse_args(argv[1:])
    try:
        with open(options.image, "rb") as f:
            image = f.read()
    except OSError as error:
        print("firmware image %s: %s" % (options.image, error.strerror))
        return 1
    try:
        print(describe(image, read_table(options.table)))
    except ImageRefused as refusal:
        print("firmware image %s %s" % (options.image, refusal))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
