#!/usr/bin/env python3
"""Real TFTP clients (curl, atftp, busybox) fetch the firmware image from the
wizard's own serving stage (tftp_serve, built from tftp/*.cpp on the host
platform), on loopback. Each must receive an image byte-identical to the
embedded one, and the server must go on to its status read and success
dialog. Also: a client that is not the device is refused, and a device that
is not back after the flash wait ends the run with the failure.

    tftp_peer_test.py --serve PATH/tftp_serve --image PATH/sample_image.bin
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

ARGS = None
FILE_NAME = "/orva5eed.bin"
DEVICE = "127.0.0.1"  # the source address loopback clients send from


class Server:
    """One tftp_serve process: started, its port read, ended by its pid."""

    def __init__(self, workdir, local, device=DEVICE, page_result=1):
        self.transcript = os.path.join(workdir, "transcript-%s.txt" % local)
        self.proc = subprocess.Popen(
            [ARGS.serve, "--local", local, "--device", device, "--name",
             FILE_NAME, "--speed", "2000", "--page-result", str(page_result),
             "--transcript", self.transcript],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = None
        line = []
        reader = threading.Thread(
            target=lambda: line.append(self.proc.stdout.readline()))
        reader.start()
        reader.join(20)
        if line and line[0].startswith(b"port "):
            self.port = int(line[0].split()[1])

    def finish(self, seconds=30):
        """The exit code, or None when it had to be ended; what the server
        wrote on stderr (a sanitizer's report) is kept in self.stderr."""
        try:
            _, err = self.proc.communicate(timeout=seconds)
            code = self.proc.returncode
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate(timeout=10)
            code = None
        self.stderr = err.decode(errors="replace")
        return code

    def transcript_text(self):
        with open(self.transcript, encoding="utf-8", errors="replace") as f:
            return f.read()


def client_command(client, address, port, out):
    if client == "curl":
        # The URL path after the host's slash is the file name, so the
        # name's own leading slash doubles it.
        return ["curl", "-s", "-S", "--max-time", "60", "-o", out,
                "tftp://%s:%d/%s" % (address, port, FILE_NAME)]
    if client == "curl-refused":
        return ["curl", "-s", "-S", "--max-time", "3", "-o", out,
                "tftp://%s:%d/%s" % (address, port, FILE_NAME)]
    if client == "atftp":
        return ["atftp", "-g", "-r", FILE_NAME, "-l", out, address, str(port)]
    if client == "atftp-tsize":
        return ["atftp", "--option", "tsize 0", "-g", "-r", FILE_NAME, "-l",
                out, address, str(port)]
    if client == "busybox":
        return ["busybox", "tftp", "-g", "-r", FILE_NAME, "-l", out, address,
                str(port)]
    raise ValueError(client)


class RealClients(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="tftp-peers-")
        with open(ARGS.image, "rb") as f:
            self.image = f.read()

    def tearDown(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def fetch(self, client, local, device=DEVICE, page_result=1):
        server = Server(self.workdir, local, device, page_result)
        self.assertIsNotNone(server.port, "tftp_serve did not start")
        out = os.path.join(self.workdir, client + ".out")
        done = subprocess.run(client_command(client, local, server.port, out),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=90)
        code = server.finish()
        self.server_stderr = server.stderr
        data = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
        return done, code, data, server.transcript_text()

    def test_each_client_gets_the_image_byte_for_byte(self):
        cases = [("curl", "127.0.7.1"), ("atftp", "127.0.7.2"),
                 ("atftp-tsize", "127.0.7.3"), ("busybox", "127.0.7.4")]
        for client, local in cases:
            with self.subTest(client=client):
                done, code, data, transcript = self.fetch(client, local)
                self.assertEqual(0, done.returncode,
                                 done.stderr.decode(errors="replace"))
                self.assertEqual(len(self.image), len(data))
                self.assertTrue(data == self.image, "image differs")
                self.assertEqual(0, code, transcript[-2000:] +
                                 self.server_stderr[-3000:])
                self.assertIn('trace "All blocks ack\'d\\n"', transcript)
                self.assertIn(
                    'trace "HTTP %x:23456 to 7f000001:80 (%s to 127.0.0.1)"'
                    % (ip_number(local), local), transcript)
                self.assertIn("status request GET /admin/advanced HTTP/1.1",
                              transcript)
                self.assertIn("success version 2.0.0", transcript)
                # Each block once, but for the right resend of a block
                # whose ACK a loaded machine held past the first resend
                # wait: up to one in a hundred. Answering duplicate ACKs, or
                # a timer that fires early, would resend most blocks.
                blocks = len(self.image) // 512 + 1
                self.assertLessEqual(transcript.count("ReSend"),
                                     max(2, blocks // 100), transcript[-2000:])

    def test_client_that_is_not_the_device_gets_nothing(self):
        server = Server(self.workdir, "127.0.7.5", device="127.0.7.99")
        self.assertIsNotNone(server.port, "tftp_serve did not start")
        out = os.path.join(self.workdir, "refused.out")
        done = subprocess.run(
            client_command("curl-refused", "127.0.7.5", server.port, out),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertNotEqual(0, done.returncode)
        self.assertFalse(os.path.exists(out) and os.path.getsize(out) > 0)
        self.assertIsNone(server.finish(0.5), "the server ended on its own")
        self.assertIn('trace "+++ TFTP RRQ from unexpected address 7f000001 '
                      '(127.0.0.1)\\n"', server.transcript_text())

    def test_device_silent_after_the_wait_is_reported(self):
        done, code, data, transcript = self.fetch("curl", "127.0.7.6",
                                                  page_result=0)
        self.assertEqual(0, done.returncode)
        self.assertTrue(data == self.image)
        self.assertEqual(1, code)
        self.assertIn('message "Upgrade Failed: ORVA not responding after '
                      'firmware upload" "ORVA Firwmare Upgrade Error"',
                      transcript)
        self.assertNotIn("success version", transcript)


def ip_number(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", required=True)
    parser.add_argument("--image", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
