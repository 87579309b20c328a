#!/usr/bin/env python3
"""Tests of the build's checks on the firmware image it embeds
(tools/check_firmware_image.py, run by cmake/firmware_image.cmake): the
size limits, the version text, the identification of the header, and a
real configure that refuses a bad image, warns of an unknown model and goes
back to the sample when the image path is emptied."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))
import check_firmware_image as checker  # noqa: E402

TABLE = checker.read_table(os.path.join(REPO, "app", "startup.cpp"))
CONFIGURE_TIME_LIMIT = 120


def image(start=b"BxDuO4R2", version=b"2.0.0\0", size=1024):
    data = bytearray(b"\xa5" * size)
    data[:len(start)] = start
    data[92:92 + len(version)] = version
    return bytes(data)


class Identification(unittest.TestCase):
    # The identification table, written out here: header beginning -> model.
    CASES = [
        (b"orvak40x", 1, "ORVA-K40", "Adapter"),
        (b"ORVAK20", 2, "ORVA-K10/K20", "Adapter"),
        (b"orvak22", 3, "ORVA-K22", "Adapter"),
        (b"orvak11", 4, "ORVA-K11", "Adapter"),
        (b"TIRNEL7", 5, "ORVA-P74/ORVA-P72", "Phone"),
        (b"tirn705", 6, "ORVA-P70", "Phone"),
        (b"stirnem", 7, "ORVA-P75/ORVA-P73", "Phone"),
        (b"TiRnEl5", 8, "ORVA-P56", "Phone"),    # not row 9
        (b"TIRNELX", 9, "ORVA-P48", "Phone"),
        (b"orvam10", 10, "ORVA-M10", "Adapter"),
        (b"orvam12", 11, "ORVA-M12", "Adapter"),
        (b"orvam32", 12, "ORVA-M32", "Adapter"),
        (b"ORVA500X", 13, "ORVA500", "Adapter"),  # not row 14
        (b"ORVA5001", 14, "ORVA-500", "Adapter"),
        (b"bexalto", 15, "DUO4", "Adapter"),
        (b"BXDUO4R2", 16, "DUO4R", "Adapter"),
    ]

    def test_each_row_of_the_table(self):
        self.assertEqual(16, len(TABLE))
        for start, row, name, kind in self.CASES:
            with self.subTest(start=start):
                line = checker.describe(image(start), TABLE)
                self.assertIn("row %d of the identification table" % row, line)
                self.assertIn('model "%s", %s' % (name, kind), line)

    def test_no_row_warns_of_odm_product(self):
        for start in (b"BxDuO4R\0", b"nothing!", b"\0rvak40", b"orvak4"):
            with self.subTest(start=start):
                line = checker.describe(image(start), TABLE)
                self.assertTrue(line.startswith("WARNING: "), line)
                self.assertIn('show the model as "ODM-Product"', line)


class VersionText(unittest.TestCase):
    def test_accepted(self):
        # A text that fills all 36 bytes has no room for a NUL: the wizard
        # reads it as 36 characters.
        for version, shown in ((b"2.0.0\0", "2.0.0"),
                               (b"A" * 35 + b"\0", "A" * 35),
                               (b"B" * 36, "B" * 36),
                               (b"1.0 (build 7) ~!\0", "1.0 (build 7) ~!")):
            with self.subTest(version=version):
                line = checker.describe(image(version=version), TABLE)
                self.assertIn('version "%s"' % shown, line)

    def test_refused_names_the_byte(self):
        cases = [
            (b"2.0.\xff\0", "byte 96 is 0xff"),
            (b"\t2.0\0", "byte 92 is 0x09"),
            (b"2.0.0\x7f\0", "byte 97 is 0x7f"),
            (b"y\xe2\x80\xa6s", "byte 93 is 0xe2"),
        ]
        for version, wanted in cases:
            with self.subTest(version=version):
                with self.assertRaises(checker.ImageRefused) as caught:
                    checker.describe(image(version=version), TABLE)
                self.assertIn(wanted, str(caught.exception))


class Size(unittest.TestCase):
    def test_limits(self):
        for size, accepted in ((127, False), (128, True),
                               (33553919, True), (33553920, False)):
            with self.subTest(size=size):
                data = image(size=size) if size >= 128 else b"\0" * size
                if accepted:
                    self.assertIn("%d bytes" % size,
                                  checker.describe(data, TABLE))
                else:
                    with self.assertRaises(checker.ImageRefused):
                        checker.describe(data, TABLE)


class Configure(unittest.TestCase):
    """The real configure of the host build, in a directory of its own."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orva-image-check-")
        self.build = os.path.join(self.work, "build")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def configure(self, image_path):
        result = subprocess.run(
            ["cmake", "-S", REPO, "-B", self.build,
             "-DORVA_FIRMWARE_IMAGE=" + image_path],
            capture_output=True, text=True, timeout=CONFIGURE_TIME_LIMIT)
        return result.returncode, result.stdout + result.stderr

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_bad_version_is_refused(self):
        code, text = self.configure(
            self.write("bad.bin", image(version=b"y\xff\xff\xffs")))
        self.assertNotEqual(0, code)
        self.assertIn("byte 93 is 0xff", text)

    def test_unknown_model_warns_then_empty_path_embeds_the_sample(self):
        code, text = self.configure(
            self.write("odm.bin", image(start=b"ACME0001")))
        self.assertEqual(0, code, text)
        self.assertIn("CMake Warning", text)
        self.assertIn('"ODM-Product"', text)
        code, text = self.configure("")
        self.assertEqual(0, code, text)
        self.assertIn("sample_image.bin: 735023 bytes", text)
        self.assertIn("row 16 of the identification table", text)


if __name__ == "__main__":
    unittest.main()
