#!/usr/bin/env python3
"""Tests of embedded_image.py against the real exe of the win32 build: the
bytes it reads are the image that build was configured to embed, and files
without that resource are refused.

    ORVA_WIN32_DIR=build/win32 python3 -m unittest tests/wine/test_embedded_image.py
"""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import embedded_image  # noqa: E402

WIN32_DIR = os.environ.get("ORVA_WIN32_DIR", "")


def configured_image(build_dir):
    """The image the build embeds: ORVA_FIRMWARE_IMAGE of its cache, or
    the generated sample."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        match = re.search(r"^ORVA_FIRMWARE_IMAGE:\w+=(.*)$", f.read(),
                          re.MULTILINE)
    path = match.group(1).strip() if match else ""
    return path or os.path.join(build_dir, "sample_image.bin")


@unittest.skipUnless(WIN32_DIR, "ORVA_WIN32_DIR names no win32 build")
class RealExe(unittest.TestCase):
    def test_reads_the_configured_image(self):
        exe = os.path.join(WIN32_DIR, "orva_upgrade.exe")
        with open(configured_image(WIN32_DIR), "rb") as f:
            wanted = f.read()
        self.assertEqual(wanted, embedded_image.image_bytes(exe))

    def test_an_exe_without_the_resource_is_refused(self):
        robot = os.path.join(WIN32_DIR, "orva_robot.exe")
        with self.assertRaisesRegex(embedded_image.ImageError,
                                    "no ORVA_FIRMWARE resource|no resources"):
            embedded_image.image_bytes(robot)


class NotAnExe(unittest.TestCase):
    def test_refused(self):
        cases = [(b"", "cut short|no MZ"), (b"hello world", "no MZ"),
                 (b"MZ" + b"\0" * 58 + b"\x40\0\0\0" + b"XX\0\0", "not a PE"),
                 (b"MZ" + b"\0" * 58 + b"\xf0\0\0\0", "cut short|not a PE")]
        for data, wanted in cases:
            with self.subTest(data=data[:16]):
                with tempfile.NamedTemporaryFile() as f:
                    f.write(data)
                    f.flush()
                    with self.assertRaisesRegex(embedded_image.ImageError,
                                                wanted):
                        embedded_image.image_bytes(f.name)


if __name__ == "__main__":
    unittest.main()
