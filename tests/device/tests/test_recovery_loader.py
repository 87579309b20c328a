"""The device's recovery loader: the datagram layouts, and (inside a network
namespace of its own, where lo carries multicast) the discovery answer, the
download command and a TFTP transfer served to the multicast group the way
the wizard serves it in Recover mode."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

from helpers import start_device, wait_for
from orva_device import recovery_loader as rl

GROUP, DEVICE_PORT, PC_PORT = "234.4.8.10", 4810, 4811
PC, DEVICE = "127.0.0.10", "127.0.0.30"
INNER_FLAG = "ORVA_RECOVERY_TEST_NETNS"


def request(kind, serial, port=0, name=""):
    data = bytearray(160)
    data[0] = kind
    data[4:8] = b"RECM"
    data[8:28] = serial.encode()[:20].ljust(20, b"\0")
    data[28:30] = struct.pack("!H", port)
    data[32:160] = name.encode()[:128].ljust(128, b"\0")
    return bytes(data)


def text(data):
    return data.split(b"\0", 1)[0].decode()


class Layouts(unittest.TestCase):
    def test_mac_text_to_bytes(self):
        self.assertEqual(rl.mac_bytes("00:0E:08:12:34:56"),
                         bytes.fromhex("000E08123456"))
        self.assertEqual(rl.mac_bytes("00-1a-2b-ff-80-09"),
                         bytes.fromhex("001A2BFF8009"))
        self.assertEqual(rl.mac_bytes("not a mac"), bytes(6))

    def test_request_needs_size_and_tag(self):
        good = request(2, "AB12", 69, "/orva1a2b.bin")
        self.assertEqual(rl.parse_request(good),
                         (2, b"AB12".ljust(20, b"\0"), 69, "/orva1a2b.bin"))
        self.assertIsNone(rl.parse_request(good[:159]))
        self.assertIsNone(rl.parse_request(good[:4] + b"RECX" + good[8:]))

    def test_reply_layout(self):
        reply = rl.build_reply("AB12", "ORVA-K20", "00:0E:08:12:34:56",
                               "1.0.0", "1.2", "127.0.0.30")
        self.assertEqual(len(reply), 100)
        self.assertEqual(text(reply[8:28]), "AB12")
        self.assertEqual(text(reply[28:48]), "ORVA-K20")
        self.assertEqual(reply[48:54], bytes.fromhex("000E08123456"))
        self.assertEqual(text(reply[54:74]), "1.0.0")
        self.assertEqual(text(reply[74:94]), "1.2")
        self.assertEqual(reply[94:98], bytes([127, 0, 0, 30]))

    def test_long_texts_fill_their_field(self):
        reply = rl.build_reply("S" * 25, "P" * 20, "", "V", "H", "0.0.0.0")
        self.assertEqual(reply[8:28], b"S" * 20)
        self.assertEqual(reply[28:48], b"P" * 20)
        self.assertEqual(reply[94:98], bytes(4))


class InNamespace(unittest.TestCase):
    """Runs the multicast tests below in a fresh network namespace."""

    def test_multicast_exchanges(self):
        if os.environ.get(INNER_FLAG) == "1":
            self.skipTest("already inside the namespace")
        if not shutil.which("unshare") or not shutil.which("ip"):
            self.skipTest("unshare or ip is missing")
        command = ["unshare", "--net", "--fork"]
        if os.geteuid() != 0:
            command.insert(1, "--map-root-user")
        env = dict(os.environ, **{INNER_FLAG: "1"})
        done = subprocess.run(command + [sys.executable,
                                         os.path.abspath(__file__)],
                              env=env, capture_output=True, text=True,
                              timeout=120,
                              cwd=os.path.dirname(os.path.abspath(__file__)))
        if "unshare failed" in done.stderr or "Operation not permitted" in done.stderr:
            self.skipTest("no network namespace here: " + done.stderr.strip())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class WizardSide:
    """The PC's recovery socket: bound to the PC address and port 4811,
    joined to the group on that address."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((PC, PC_PORT))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(GROUP) + socket.inet_aton(PC))
        self.sock.settimeout(0.2)

    def exchange(self, data, seconds=2.0):
        """Send to the group; the first 100-byte datagram, or None."""
        self.sock.sendto(data, (GROUP, DEVICE_PORT))
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                reply, _ = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            if len(reply) == 100:
                return reply
        return None

    def close(self):
        self.sock.close()


def image_with_version(size, version):
    image = bytearray((i * 7) & 0xFF for i in range(size))
    image[92:128] = version.encode().ljust(36, b"\0")
    return bytes(image)


class MulticastTests(unittest.TestCase):
    """Only run inside the namespace (see InNamespace)."""

    @classmethod
    def setUpClass(cls):
        if os.environ.get(INNER_FLAG) != "1":
            raise unittest.SkipTest("runs inside InNamespace's namespace")
        for command in (["ip", "link", "set", "lo", "up"],
                        ["ip", "link", "set", "lo", "multicast", "on"],
                        ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
            subprocess.run(command, check=True)

    def setUp(self):
        self.device = None
        self.pc = WizardSide()

    def tearDown(self):
        self.pc.close()
        if self.device:
            self.device.shutdown()

    def start(self, *settings):
        self.device = start_device("--set", "recovery=yes",
                                   "--set", "serial=AB12",
                                   "--set", "flash_seconds=0.1",
                                   *settings, address=DEVICE)
        return self.device

    def test_discovery_answered_with_identity(self):
        device = self.start()
        reply = self.pc.exchange(request(0, "AB12"))
        self.assertIsNotNone(reply)
        self.assertEqual(text(reply[8:28]), "AB12")
        self.assertEqual(text(reply[28:48]), "ORVA-K20")
        self.assertEqual(reply[48:54], bytes.fromhex("000E08123456"))
        self.assertEqual(text(reply[54:74]), "1.0.0")
        self.assertEqual(text(reply[74:94]), "1.2")
        self.assertEqual(socket.inet_ntoa(reply[94:98]), DEVICE)
        self.assertTrue(any(e["kind"] == 0 and e["serial"] == "AB12"
                            for e in device.log.of("recovery_request")))

    def test_other_serial_is_not_answered(self):
        self.start()
        self.assertIsNone(self.pc.exchange(request(0, "ab12"), 1.0))
        self.assertIsNone(self.pc.exchange(request(0, "AB123"), 1.0))

    def test_recovery_serial_and_reply_address(self):
        self.start("--set", "recovery_serial=XY99",
                   "--set", "recovery_reply_address=0.0.0.0")
        self.assertIsNone(self.pc.exchange(request(0, "AB12"), 1.0))
        reply = self.pc.exchange(request(0, "XY99"))
        self.assertIsNotNone(reply)
        self.assertEqual(text(reply[8:28]), "XY99")
        self.assertEqual(reply[94:98], bytes(4))

    def test_download_from_the_group(self):
        image = image_with_version(1100, "2.0.0")
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(server.close)
        server.bind((PC, 0))
        server.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          socket.inet_aton(GROUP) + socket.inet_aton(PC))
        server.settimeout(5.0)
        device = self.start()
        reply = self.pc.exchange(request(2, "AB12", server.getsockname()[1],
                                         "/orva1a2b.bin"))
        self.assertIsNotNone(reply)
        packet, peer = server.recvfrom(1024)
        self.assertEqual(peer[0], DEVICE)
        self.assertEqual(packet[:2], b"\0\1")
        self.assertEqual(packet[2:].split(b"\0")[0], b"/orva1a2b.bin")
        # Everything the server sends goes to the group at the device's
        # port; every ACK must come from the device's address and port.
        target = (GROUP, peer[1])
        server.sendto(b"\0\6tsize\0" + str(len(image)).encode() +
                      b"\0timeout\0" + b"5\0", target)
        blocks = len(image) // 512 + 1
        for block in range(0, blocks + 1):
            ack, source = server.recvfrom(1024)
            self.assertEqual(source, peer)
            self.assertEqual(struct.unpack("!HH", ack[:4]), (4, block))
            if block == blocks:
                break
            chunk = image[block * 512:(block + 1) * 512]
            server.sendto(struct.pack("!HH", 3, block + 1) + chunk, target)
        self.assertTrue(wait_for(lambda: device.values["version"] == "2.0.0",
                                 5.0))
        result = device.transfers[-1]
        self.assertTrue(result["complete"])
        self.assertEqual(result["image"], image)


if __name__ == "__main__":
    if os.environ.get(INNER_FLAG) != "1":
        raise SystemExit("run through unittest discover; this part needs "
                         "the namespace that InNamespace makes")
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    suite = unittest.TestLoader().loadTestsFromTestCase(MulticastTests)
    outcome = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if outcome.wasSuccessful() else 1)
