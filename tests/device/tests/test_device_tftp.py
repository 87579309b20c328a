"""The device's TFTP download, against a lock-step server written here (it
serves like the wizard: OACK with tsize and timeout 5, 512-byte blocks,
resends on silence) and against tftpd-hpa; then the whole upgrade round:
status read, download command, transfer, flash, status read again."""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from helpers import (DEVICE_DIR, challenge_of, device_port, quoted_param,
                     start_device, status_of, wait_for,
                     wizard_authorization, wizard_get)
from orva_device.config import parse_args
from orva_device.eventlog import EventLog
from orva_device.tftp_client import TftpDownload


class LockStepServer(threading.Thread):
    """A small TFTP read server. It records every packet it gets."""

    def __init__(self, image, name="/orva1a2b.bin", tick=0.05, ticks=30,
                 oack_timeout="5", address="127.0.0.1", rrq_wait=10.0):
        super().__init__(daemon=True)
        self.image, self.name, self.tick, self.ticks = image, name, tick, ticks
        self.oack_timeout = oack_timeout
        self.rrq_wait = rrq_wait
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.port = self.sock.getsockname()[1]
        self.rrqs, self.acks, self.errors, self.foreign = [], [], [], []
        self.sent = {}          # block -> times sent
        self.complete = False
        self.finished = threading.Event()

    def run(self):
        try:
            self._serve()
        finally:
            self.sock.close()
            self.finished.set()

    def _wait_rrq(self):
        self.sock.settimeout(0.1)
        end = time.monotonic() + self.rrq_wait
        while time.monotonic() < end:
            try:
                packet, peer = self.sock.recvfrom(1024)
            except socket.timeout:
                continue
            if struct.unpack("!H", packet[:2])[0] != 1:
                continue
            fields = packet[2:].split(b"\0")
            text = [f.decode("latin-1") for f in fields[:-1]]
            self.rrqs.append({"name": text[0], "mode": text[1],
                              "options": dict(zip(text[2::2], text[3::2])),
                              "source": peer})
            if text[0] == self.name:
                return peer
        return None

    def _send(self, packet, peer, block):
        self.sock.sendto(packet, peer)
        self.sent[block] = self.sent.get(block, 0) + 1

    def _serve(self):
        peer = self._wait_rrq()
        if peer is None:
            return
        count = len(self.image) // 512 + 1
        oack = (b"\0\6tsize\0" + str(len(self.image)).encode() +
                b"\0timeout\0" + self.oack_timeout.encode() + b"\0")
        counter, packet, ticks = 0, oack, 0
        self._send(packet, peer, 0)
        self.sock.settimeout(self.tick)
        while True:
            try:
                data, source = self.sock.recvfrom(1024)
            except socket.timeout:
                ticks += 1
                if ticks >= self.ticks:
                    return
                self._send(packet, peer, counter)
                continue
            if source != peer:
                self.foreign.append((source, data))
                continue
            opcode, number = struct.unpack("!HH", data[:4])
            if opcode == 5:
                self.errors.append((number, data[4:].rstrip(b"\0")))
                continue
            if opcode != 4:
                continue
            self.acks.append(number)
            if number != counter & 0xFFFF:
                continue
            ticks = 0
            counter += 1
            if counter > count:
                self.complete = True
                return
            chunk = self.image[512 * (counter - 1):512 * counter]
            packet = struct.pack("!HH", 3, counter & 0xFFFF) + chunk
            self._send(packet, peer, counter)


def image_with_version(size, version=b"2.0.0"):
    body = bytearray(os.urandom(size))
    if size >= 128:
        body[92:128] = version.ljust(36, b"\0")
    return bytes(body)


class TftpDownloadTest(unittest.TestCase):
    def download(self, image, *settings, **server_kw):
        server = LockStepServer(image, **server_kw)
        server.start()
        cfg = parse_args(["--address", "127.0.0.21", "--log", os.devnull,
                          "tftp_retry_seconds=0.3", "tftp_retries=3",
                          "tftp_dally_seconds=0.3"] + list(settings))
        log = EventLog(os.devnull)
        result = TftpDownload(cfg, log, "127.0.0.1", server.port,
                              "/orva1a2b.bin", threading.Event()).run()
        server.finished.wait(10)
        return server, result, log

    def test_sizes(self):
        for size in (0, 100, 511, 512, 1024, 1500, 70000):
            with self.subTest(size=size):
                image = os.urandom(size)
                server, result, log = self.download(image)
                self.assertTrue(server.complete)
                self.assertEqual(result["image"], image)
                self.assertEqual(result["blocks"], size // 512 + 1)
                self.assertTrue(result["tsize_matches"])
                rrq = server.rrqs[0]
                self.assertEqual((rrq["name"], rrq["mode"], rrq["options"]),
                                 ("/orva1a2b.bin", "octet",
                                  {"tsize": "0", "timeout": "5"}))
                self.assertEqual(server.acks, list(range(size // 512 + 2)))

    def test_faults(self):
        image = os.urandom(2000)  # blocks 1-4, the last of 464 bytes
        # (settings, server complete, check on (server, result, log))
        cases = [
            (["tftp_fault=drop-data:3"], True,
             lambda s, r, l: s.sent[3] == 2 and r["image"] == image),
            (["tftp_fault=drop-ack:2"], True,
             lambda s, r, l: s.sent[2] == 2 and s.acks.count(2) == 1),
            (["tftp_fault=drop-ack:4"], True,
             lambda s, r, l: s.sent[4] == 2 and r["complete"]),
            (["tftp_fault=dup-ack:2:2"], True, lambda s, r, l: s.acks.count(2) == 3),
            (["tftp_fault=pause-ack:2:0.5"], True,
             lambda s, r, l: r["image"] == image and 2 in s.acks
             and [e["block"] for e in l.of("tftp_ack_paused")] == [2]),
            (["tftp_fault=dup-ack:all"], True,
             lambda s, r, l: s.acks == [0, 0, 1, 1, 2, 2, 3, 3, 4]),
            (["tftp_fault=error:2:3:disk full"], False,
             lambda s, r, l: s.errors == [(3, b"disk full")]
             and r["reason"] == "error-sent" and s.acks == [0, 1]),
            (["tftp_fault=error-continue:2"], True, lambda s, r, l: len(s.errors) == 1),
            (["tftp_fault=stall:3"], False,
             lambda s, r, l: s.acks == [0, 1, 2] and r["reason"] == "stalled"
             and r["bytes"] == 1536),
            (["tftp_fault=stall:0"], False, lambda s, r, l: s.acks == []),
            (["tftp_fault=foreign-ack:1"], True,
             lambda s, r, l: len(s.foreign) == 1 and s.foreign[0][0][1] != s.rrqs[0]["source"][1]),
            (["rrq_name_transform=upper"], False,
             lambda s, r, l: s.rrqs[0]["name"] == "/ORVA1A2B.BIN"
             and r["reason"] == "timeout" and len(s.rrqs) == 4),
            (["rrq_from=127.0.0.99"], True,
             lambda s, r, l: s.rrqs[0]["source"][0] == "127.0.0.99"),
            (["tftp_options=none"], True,
             lambda s, r, l: s.rrqs[0]["options"] == {} and r["checks"]),
            (["tftp_timeout=6"], True,
             lambda s, r, l: r["checks"]["timeout_matches"] is False),
            (["tftp_timeout=6", "oack_strict=yes"], False,
             lambda s, r, l: s.errors[0][0] == 8 and r["reason"] == "oack-refused"),
        ]
        for settings, complete, check in cases:
            with self.subTest(settings=settings):
                # A server that will not finish is given up on sooner.
                stall_quick = {"ticks": 8, "rrq_wait": 2.0} if not complete else {}
                server, result, log = self.download(image, *settings,
                                                    **stall_quick)
                self.assertEqual(server.complete, complete)
                self.assertEqual(result["complete"], complete)
                self.assertTrue(check(server, result, log))

    def test_block_lines_only_when_asked(self):
        """Without tftp_log_blocks the log has no line per block; with it,
        one line per block, all in the file once the result is written."""
        image = os.urandom(5 * 512 + 7)
        for asked, lines in (("no", 0), ("yes", 6)):
            with self.subTest(tftp_log_blocks=asked), \
                    tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, "device.jsonl")
                server = LockStepServer(image)
                server.start()
                cfg = parse_args(["--address", "127.0.0.21",
                                  "tftp_log_blocks=" + asked])
                log = EventLog(path)
                try:
                    result = TftpDownload(cfg, log, "127.0.0.1", server.port,
                                          "/orva1a2b.bin",
                                          threading.Event()).run()
                    server.finished.wait(10)
                    self.assertTrue(result["complete"])
                    with open(path, encoding="utf-8") as f:
                        events = [json.loads(line)["event"] for line in f]
                finally:
                    log.close()
                self.assertEqual(events.count("tftp_data"), lines)
                self.assertEqual([e["block"] for e in log.of("tftp_data")],
                                 list(range(1, lines + 1)))
                self.assertEqual([e["block"] for e in log.of("tftp_ack")], [0])
                self.assertEqual(events[-1], "tftp_result")

    def test_no_rrq(self):
        server = LockStepServer(b"x")
        server.start()
        cfg = parse_args(["--address", "127.0.0.21", "tftp_fault=no-rrq"])
        log = EventLog(os.devnull)
        self.assertIsNone(TftpDownload(cfg, log, "127.0.0.1", server.port,
                                       "/orva1.bin", threading.Event()).run())
        self.assertEqual(len(log.of("tftp_rrq_suppressed")), 1)
        time.sleep(0.3)
        self.assertEqual(server.rrqs, [])

    @unittest.skipUnless(shutil.which("in.tftpd") and os.geteuid() == 0,
                         "tftpd-hpa (as root) is the real server peer")
    def test_tftpd_hpa_as_server(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        image = os.urandom(735023)
        with open(os.path.join(root, "orva7b.bin"), "wb") as out:
            out.write(image)
        with open(os.path.join(root, "ref.bin"), "wb") as out:
            out.write(image)
        # tftpd-hpa drops root and serves only world-readable files.
        os.chmod(root, 0o755)
        os.chmod(os.path.join(root, "orva7b.bin"), 0o644)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        server = subprocess.Popen(["in.tftpd", "-L", "-a", f"127.0.0.1:{port}",
                                   "-s", root])
        self.addCleanup(server.wait, 5)
        self.addCleanup(server.kill)
        time.sleep(0.3)
        cfg = parse_args(["--address", "127.0.0.21",
                          "--expect-image", os.path.join(root, "ref.bin")])
        log = EventLog(os.devnull)
        result = TftpDownload(cfg, log, "127.0.0.1", port, "/orva7b.bin",
                              threading.Event()).run()
        self.assertTrue(result["complete"], result["reason"])
        self.assertTrue(result["matches_expected"])
        self.assertEqual(log.of("tftp_oack")[0]["options"],
                         {"tsize": "735023", "timeout": "5"})


class UpgradeRoundTest(unittest.TestCase):
    address = "127.0.0.22"

    def test_full_round_with_restart_nonce(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        image = image_with_version(3000, b"2.0.0")
        reference = os.path.join(work, "ref.bin")
        with open(reference, "wb") as out:
            out.write(image)
        saved = os.path.join(work, "got.bin")
        device = start_device("password=secret", "qop=auth", "nonce=restart",
                              "flash_seconds=1.0", "flash_http=refuse",
                              f"save={saved}",
                              f"expect_image={reference}",
                              address=self.address)
        self.addCleanup(device.shutdown)
        port = device_port(device)
        server = LockStepServer(image)
        server.start()

        def get(path, line=None):
            return wizard_get(self.address, port, path, line)

        challenge = challenge_of(get("/admin/advanced"))
        first = get("/admin/advanced", wizard_authorization(
            challenge, "admin", "secret", "/admin/advanced", 1))
        self.assertIn(b"<td>1.0.0</td>", first)
        command = f"/admin/upgrade?tftp://127.0.0.1:{server.port}/orva1a2b.bin"
        answer = get(command, wizard_authorization(challenge, "admin",
                                                   "secret", command, 2))
        self.assertEqual(status_of(answer), 200)
        self.assertTrue(wait_for(lambda: device.log.of("flash_start")))
        with self.assertRaises(ConnectionRefusedError):
            get("/admin/advanced")
        self.assertTrue(wait_for(lambda: device.log.of("flash_end")))
        result = device.log.of("tftp_result")[0]
        self.assertTrue(result["matches_expected"])
        with open(saved, "rb") as got:
            self.assertEqual(got.read(), image)
        # After the restart the old nonce is stale: one new challenge, and
        # the answer to it brings the new version.
        stale = get("/admin/advanced", wizard_authorization(
            challenge, "admin", "secret", "/admin/advanced", 3))
        self.assertEqual(status_of(stale), 401)
        fresh = challenge_of(stale)
        self.assertNotEqual(quoted_param(fresh, "nonce"),
                            quoted_param(challenge, "nonce"))
        after = get("/admin/advanced", wizard_authorization(
            fresh, "admin", "secret", "/admin/advanced", 1))
        self.assertIn(b"<td>2.0.0</td>", after)

    def test_empty_answers_while_flashing(self):
        # flash_http=empty: connections are taken and closed without a byte
        # until the flash is written; then the page has the new version.
        server = LockStepServer(image_with_version(900, b"5.2"))
        server.start()
        # Seconds enough that the read below comes within the flash on a
        # loaded machine.
        device = start_device("flash_seconds=3.0", "flash_http=empty",
                              address=self.address)
        self.addCleanup(device.shutdown)
        port = device_port(device)
        wizard_get(self.address, port,
                   f"/admin/upgrade?tftp://127.0.0.1:{server.port}/orva1a2b.bin")
        self.assertTrue(wait_for(lambda: device.log.of("flash_start")))
        self.assertEqual(wizard_get(self.address, port, "/admin/advanced"), b"")
        flashing = [e for e in device.log.of("http_request")
                    if e.get("verdict") == "flashing"]
        self.assertEqual(len(flashing), 1)
        self.assertEqual(flashing[0]["path"], "/admin/advanced")
        self.assertTrue(wait_for(lambda: device.log.of("flash_end")))
        self.assertIn(b"<td>5.2</td>",
                      wizard_get(self.address, port, "/admin/advanced"))

    def test_incomplete_transfer_keeps_the_version(self):
        server = LockStepServer(os.urandom(3000), ticks=8)
        server.start()
        device = start_device("tftp_fault=stall:2", "flash_seconds=0.2",
                              "tftp_retry_seconds=0.3",
                              address=self.address)
        self.addCleanup(device.shutdown)
        port = device_port(device)
        wizard_get(self.address, port,
                   f"/admin/upgrade?tftp://127.0.0.1:{server.port}/orva1a2b.bin")
        self.assertTrue(wait_for(lambda: device.log.of("tftp_result"), 20))
        self.assertFalse(device.log.of("flash_start"))
        self.assertIn(b"<td>1.0.0</td>",
                      wizard_get(self.address, port, "/admin/advanced"))

    def test_command_fault_still_downloads_and_after_flash_fault(self):
        server = LockStepServer(image_with_version(600, b"3.1"))
        server.start()
        device = start_device("fault=close-empty@command",
                              "fault=status:503@first-after-flash",
                              "flash_seconds=0.2", "flash_http=hold",
                              address=self.address)
        self.addCleanup(device.shutdown)
        port = device_port(device)
        command = f"/admin/upgrade?tftp://127.0.0.1:{server.port}/orva1a2b.bin"
        self.assertEqual(wizard_get(self.address, port, command), b"")
        self.assertTrue(wait_for(lambda: device.log.of("flash_end")))
        self.assertEqual(status_of(wizard_get(self.address, port,
                                              "/admin/advanced")), 503)
        self.assertIn(b"<td>3.1</td>",
                      wizard_get(self.address, port, "/admin/advanced"))


    def test_foreign_source_and_device_that_never_comes_back(self):
        # (settings, whether the status page answers after the flash)
        for settings, back in ((["rrq_from=127.0.0.99", "http_extra=127.0.0.99"], True),
                               (["fault=refuse@after-flash"], False)):
            with self.subTest(settings=settings):
                server = LockStepServer(image_with_version(700, b"4.0"))
                server.start()
                device = start_device("flash_seconds=0.2", *settings,
                                      address=self.address)
                self.addCleanup(device.shutdown)
                command = (f"/admin/upgrade?tftp://127.0.0.1:{server.port}"
                           "/orva1a2b.bin")
                wizard_get(self.address, device_port(device), command)
                self.assertTrue(wait_for(lambda: device.log.of("flash_end")))
                listener = device.listeners[-1]
                if back:
                    self.assertEqual(server.rrqs[0]["source"][0], "127.0.0.99")
                    self.assertIn(b"<td>4.0</td>", wizard_get(
                        listener.address, listener.port, "/admin/advanced"))
                else:
                    with self.assertRaises(ConnectionRefusedError):
                        wizard_get(listener.address, listener.port,
                                   "/admin/advanced")
                device.shutdown()


class ProcessTest(unittest.TestCase):
    def test_ready_log_and_sigterm(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        log_path = os.path.join(work, "device.jsonl")
        ready = os.path.join(work, "ready")
        probe = socket.socket()
        probe.bind(("127.0.0.23", 0))
        port = probe.getsockname()[1]
        probe.close()
        process = subprocess.Popen(
            [sys.executable, os.path.join(DEVICE_DIR, "orva_device.py"),
             "--address", "127.0.0.23", "--http-port", str(port),
             "--log", log_path, "--ready-file", ready, "--exit-after-seconds", "60",
             "version=9.9"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.stdout.close)
        try:
            self.assertEqual(process.stdout.readline().strip(), "ready")
            self.assertTrue(os.path.exists(ready))
            page = wizard_get("127.0.0.23", port, "/admin/advanced")
            self.assertIn(b"<td>9.9</td>", page)
        finally:
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(10), 0)
        import json
        with open(log_path, encoding="utf-8") as log:
            events = [json.loads(line) for line in log]
        self.assertEqual([e["event"] for e in events],
                         ["start", "ready", "http_request", "exit"])
        self.assertEqual(events[-1]["reason"], "SIGTERM")
        self.assertEqual(events[2]["host"], "127.0.0.23")


if __name__ == "__main__":
    unittest.main()
