#!/usr/bin/env python3
"""The firmware image a built exe carries: resource type "ORVA_FIRMWARE",
id 112, read from the exe's PE resource section.

The demo and the Wine player compare what the simulated device received
with these bytes, so that whatever image the build embedded (the sample or
a vendor's) is the reference, never a file that merely lies beside the exe.

As a module:  image_bytes(exe_path) -> bytes
As a command: embedded_image.py EXE OUT   (writes the image to OUT)
"""
import struct
import sys

RESOURCE_TYPE = "ORVA_FIRMWARE"
RESOURCE_ID = 112
RESOURCE_DIRECTORY_INDEX = 2   # IMAGE_DIRECTORY_ENTRY_RESOURCE


class ImageError(Exception):
    pass


def _unpack(fmt, data, offset):
    if offset < 0 or offset + struct.calcsize(fmt) > len(data):
        raise ImageError("the file is cut short at offset %d" % offset)
    return struct.unpack_from(fmt, data, offset)


def _sections(data):
    """(virtual address, virtual size, file offset, file size) of each
    section, and the resource directory's virtual address."""
    if data[:2] != b"MZ":
        raise ImageError("not an executable (no MZ header)")
    (pe_offset,) = _unpack("<I", data, 0x3C)
    if data[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise ImageError("not a PE executable")
    _, section_count, _, _, _, optional_size, _ = _unpack(
        "<HHIIIHH", data, pe_offset + 4)
    optional = pe_offset + 24
    (magic,) = _unpack("<H", data, optional)
    directories = {0x10B: 96, 0x20B: 112}.get(magic)
    if directories is None:
        raise ImageError("unknown optional header 0x%x" % magic)
    resource_rva, _ = _unpack(
        "<II", data, optional + directories + 8 * RESOURCE_DIRECTORY_INDEX)
    sections = []
    table = optional + optional_size
    for index in range(section_count):
        _, virtual_size, virtual_address, raw_size, raw_offset = _unpack(
            "<8sIIII", data, table + 40 * index)
        sections.append((virtual_address, max(virtual_size, raw_size),
                         raw_offset, raw_size))
    return sections, resource_rva


def _file_offset(sections, rva, length):
    for virtual_address, virtual_size, raw_offset, raw_size in sections:
        if virtual_address <= rva and rva + length <= virtual_address + virtual_size:
            inside = rva - virtual_address
            if inside + length > raw_size:
                raise ImageError("resource data lies outside the file")
            return raw_offset + inside
    raise ImageError("address 0x%x is in no section" % rva)


def _entries(data, base, directory):
    """(name or id, is a subdirectory, offset in the section) of each entry
    of a resource directory."""
    _, _, _, _, named, numbered = _unpack("<IIHHHH", data, base + directory)
    entries = []
    for index in range(named + numbered):
        name, target = _unpack("<II", data, base + directory + 16 + 8 * index)
        if name & 0x80000000:
            (length,) = _unpack("<H", data, base + (name & 0x7FFFFFFF))
            start = base + (name & 0x7FFFFFFF) + 2
            key = data[start:start + 2 * length].decode("utf-16-le")
        else:
            key = name
        entries.append((key, bool(target & 0x80000000), target & 0x7FFFFFFF))
    return entries


def _find(data, base, directory, key):
    for name, is_directory, target in _entries(data, base, directory):
        if name == key or (isinstance(name, str) and isinstance(key, str)
                           and name.upper() == key.upper()):
            return is_directory, target
    return None


def image_bytes(exe_path):
    """The bytes of the embedded firmware image; ImageError when the file
    is no PE executable or carries no such resource."""
    with open(exe_path, "rb") as f:
        data = f.read()
    sections, resource_rva = _sections(data)
    if resource_rva == 0:
        raise ImageError("%s has no resources" % exe_path)
    base = _file_offset(sections, resource_rva, 16)
    found = _find(data, base, 0, RESOURCE_TYPE)
    if not found or not found[0]:
        raise ImageError("%s has no %s resource" % (exe_path, RESOURCE_TYPE))
    found = _find(data, base, found[1], RESOURCE_ID)
    if not found or not found[0]:
        raise ImageError("%s has no %s resource %d"
                         % (exe_path, RESOURCE_TYPE, RESOURCE_ID))
    # The third level is the language; the image is stored in one.
    languages = _entries(data, base, found[1])
    if not languages or languages[0][1]:
        raise ImageError("resource %d has no data entry" % RESOURCE_ID)
    data_rva, size, _, _ = _unpack("<IIII", data, base + languages[0][2])
    start = _file_offset(sections, data_rva, size)
    return data[start:start + size]


def write_image(exe_path, out_path):
    """Writes the embedded image to out_path; returns its bytes."""
    image = image_bytes(exe_path)
    with open(out_path, "wb") as f:
        f.write(image)
    return image


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: embedded_image.py EXE OUT\n")
        return 2
    try:
        image = write_image(argv[1], argv[2])
    except (OSError, ImageError) as error:
        sys.stderr.write("embedded_image: %s\n" % error)
        return 1
    print("%d bytes" % len(image))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
