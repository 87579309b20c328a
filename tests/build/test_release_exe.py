#!/usr/bin/env python3
"""Checks the release exe of a win32 build (ORVA_WIN32_DIR): it carries no
debug sections, its link map lies beside it and names the wizard's own
functions, it imports only the DLLs the README lists, a copy of the source
built in other folders gives the same bytes, and its icon holds the sizes
Windows asks for.

    ORVA_WIN32_DIR=build/win32 python3 -m unittest tests/build/test_release_exe.py
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
WIN32_DIR = os.environ.get("ORVA_WIN32_DIR", "")
OBJDUMP = "i686-w64-mingw32-objdump"


def cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        match = re.search(r"^%s:\w+=(.*)$" % name, f.read(), re.MULTILINE)
    return match.group(1).strip() if match else ""


def build_type(build_dir):
    return cache_value(build_dir, "CMAKE_BUILD_TYPE")


# What the exe imports: the system DLLs, and the C runtime's msvcrt.dll,
# a system component of every Windows since 98 and NT 4.0.
IMPORTS = ["COMCTL32.DLL", "IPHLPAPI.DLL", "KERNEL32.DLL", "MSVCRT.DLL",
           "USER32.DLL", "WINMM.DLL", "WSOCK32.DLL"]


@unittest.skipUnless(WIN32_DIR, "ORVA_WIN32_DIR names no win32 build")
class ReleaseExe(unittest.TestCase):
    def setUp(self):
        if build_type(WIN32_DIR) not in ("Release", "MinSizeRel"):
            self.skipTest("not a release build")
        self.exe = os.path.join(WIN32_DIR, "orva_upgrade.exe")

    def test_no_debug_sections(self):
        headers = subprocess.run([OBJDUMP, "-h", self.exe], check=True,
                                 capture_output=True, text=True,
                                 timeout=60).stdout
        sections = re.findall(r"^\s*\d+\s+(\S+)", headers, re.MULTILINE)
        self.assertIn(".text", sections)
        self.assertEqual([], [s for s in sections if s.startswith(".debug")])

    def test_imports_only_what_the_readme_lists(self):
        headers = subprocess.run([OBJDUMP, "-p", self.exe], check=True,
                                 capture_output=True, text=True,
                                 timeout=60).stdout
        names = re.findall(r"DLL Name: (\S+)", headers)
        self.assertEqual(IMPORTS, sorted(name.upper() for name in names))
        with open(os.path.join(REPO, "README.md")) as f:
            readme = f.read()
        for name in IMPORTS:
            with self.subTest(dll=name):
                self.assertTrue(name.split(".")[0] in readme.upper(),
                                "README.md does not name " + name)

    def test_the_same_bytes_from_another_folder(self):
        """A copy of the source, configured and built in other folders, on
        the image the build embeds: the exe is the same to the byte, and
        its PE header holds no link time stamp."""
        with open(self.exe, "rb") as f:
            built = f.read()
        pe = struct.unpack_from("<I", built, 0x3c)[0]
        self.assertEqual(b"PE\0\0", built[pe:pe + 4])
        self.assertEqual(0, struct.unpack_from("<I", built, pe + 8)[0])
        with tempfile.TemporaryDirectory(prefix="orva-rebuild-") as scratch:
            source = os.path.join(scratch, "elsewhere", "source")
            shutil.copytree(REPO, source, ignore=shutil.ignore_patterns(
                "build", ".git", "__pycache__"))
            build = os.path.join(scratch, "another-build")
            image = cache_value(WIN32_DIR, "ORVA_FIRMWARE_IMAGE")
            subprocess.run(
                ["cmake", "-G", "Ninja", "-S", source, "-B", build,
                 "-DCMAKE_BUILD_TYPE=" + build_type(WIN32_DIR),
                 "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(
                     source, "cmake", "toolchain-mingw-i686.cmake"),
                 "-DORVA_FIRMWARE_IMAGE=" + image],
                check=True, capture_output=True, timeout=300)
            subprocess.run(["ninja", "-C", build, "orva_upgrade.exe"],
                           check=True, capture_output=True, timeout=600)
            with open(os.path.join(build, "orva_upgrade.exe"), "rb") as f:
                rebuilt = f.read()
        self.assertTrue(built == rebuilt, "the rebuilt exe differs")

    def test_link_map_names_the_wizards_functions(self):
        with open(os.path.join(WIN32_DIR, "orva_upgrade.map")) as f:
            text = f.read()
        for name in ("identify_image", "startup", "run_wizard"):
            with self.subTest(name=name):
                self.assertRegex(text, r"0x[0-9a-f]+\s+\S*%s" % name)


class Icon(unittest.TestCase):
    """resources/orva.ico, as Windows' guidelines list: 16, 24, 32 and 48
    pixel images, and a PNG-compressed 256 one."""

    def test_sizes(self):
        with open(os.path.join(REPO, "resources", "orva.ico"), "rb") as f:
            data = f.read()
        reserved, kind, count = struct.unpack_from("<HHH", data, 0)
        self.assertEqual((0, 1), (reserved, kind))
        images = {}
        for index in range(count):
            width, height, _, _, _, bits, size, offset = struct.unpack_from(
                "<BBBBHHII", data, 6 + 16 * index)
            body = data[offset:offset + size]
            self.assertEqual(size, len(body))
            images[width or 256] = (height or 256, bits, body)
        self.assertEqual([16, 24, 32, 48, 256], sorted(images))
        for width, (height, bits, body) in images.items():
            with self.subTest(width=width):
                self.assertEqual((width, 32), (height, bits))
                if width == 256:
                    self.assertEqual(b"\x89PNG\r\n\x1a\n", body[:8])
                    self.assertEqual((256, 256),
                                     struct.unpack_from(">II", body, 16))
                else:
                    header_size, bmp_width, bmp_height = struct.unpack_from(
                        "<Iii", body, 0)
                    self.assertEqual((40, width, 2 * width),
                                     (header_size, bmp_width, bmp_height))

    def test_the_committed_icon_is_the_generators(self):
        result = subprocess.run(
            [sys.executable, os.path.join(REPO, "tools", "make_icon.py"),
             "/dev/stdout"], capture_output=True, timeout=300, check=True)
        with open(os.path.join(REPO, "resources", "orva.ico"), "rb") as f:
            self.assertEqual(f.read(), result.stdout)


if __name__ == "__main__":
    unittest.main()
