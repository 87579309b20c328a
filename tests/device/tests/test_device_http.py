"""The device's web server, seen from a client that talks like the wizard
and from an independent one (urllib's Digest handler)."""

import http.client
import os
import socket
import time
import unittest
import urllib.error
import urllib.request

from helpers import (challenge_of, device_port, quoted_param, start_device,
                     status_of, wizard_authorization, wizard_get)
from orva_device.config import parse_args
from orva_device.device import Device
from orva_device.page import LABELS


def scrape(response, label):
    """The wizard's reading of a labelled value (first element text after
    the label that is not empty markup)."""
    text = response.decode("latin-1")
    at = text.find(label)
    if at < 0:
        return None
    gt = text.find(">", at)
    while gt >= 0 and gt + 1 < len(text) and text[gt + 1] == "<":
        gt = text.find(">", gt + 1)
    if gt < 0:
        return None
    end = text.find("<", gt + 1)
    return text[gt + 1:end if end >= 0 else len(text)]


class DeviceCase(unittest.TestCase):
    address = "127.0.0.21"

    def device(self, *settings):
        device = start_device(*settings, address=self.address)
        self.addCleanup(device.shutdown)
        return device

    def get(self, device, path, authorization=None, timeout=5.0):
        return wizard_get(self.address, device_port(device), path,
                          authorization, timeout)


class StatusPageTest(DeviceCase):
    def test_status_page_values_read_the_wizard_way(self):
        device = self.device("serial=ORV999", "version=1.0.3")
        response = self.get(device, "/admin/advanced")
        self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"))
        expected = {"product": "ORVA-K20", "mac": "00:0E:08:12:34:56",
                    "version": "1.0.3", "hardware": "1.2",
                    "serial": "ORV999"}
        for field, value in expected.items():
            self.assertEqual(scrape(response, LABELS[field]), value)
        self.assertIn(b"<tr><td>Product Name:</td><td>ORVA-K20</td></tr>",
                      response)

    def test_page_variants(self):
        # (settings, check on the response)
        cases = [
            (["omit_labels=version,serial"], lambda r: (
                b"Software Version:" not in r and b"Serial Number:" not in r
                and b"MAC Address:" in r)),
            (["long_value=mac"], lambda r: len(scrape(r, "MAC Address:")) == 200),
            (["page_style=bold"], lambda r: scrape(
                r, "Software Version:") == " 1.0.0 "),
            (["http_version=1.0"], lambda r: r.startswith(b"HTTP/1.0 200")),
            (["page_bytes=131071"], lambda r: len(r) == 131071
             and scrape(r, "Serial Number:") == "ORV012345678"),
            (["page_bytes=131072", "page_pad=before"], lambda r: len(r) == 131072
             and r.index(b"Product Name:") > 130000),
            (["page_bytes=100"], lambda r: len(r) == 100),
        ]
        for settings, check in cases:
            with self.subTest(settings=settings):
                device = self.device(*settings)
                self.assertTrue(check(self.get(device, "/admin/advanced")))
                device.shutdown()

    def test_other_paths(self):
        device = self.device()
        self.assertEqual(status_of(self.get(device, "/admin/other")), 404)
        self.assertEqual(status_of(self.get(device, "/admin/upgrade?ftp://x")), 400)


class DigestOverHttpTest(DeviceCase):
    def test_independent_client_urllib(self):
        device = self.device("password=secret", "qop=auth", "algorithm=MD5",
                             "opaque=abc")
        url = f"http://{self.address}:{device_port(device)}/admin/advanced"
        manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        manager.add_password(None, url, "admin", "secret")
        opener = urllib.request.build_opener(
            urllib.request.HTTPDigestAuthHandler(manager))
        body = opener.open(url, timeout=5).read()
        self.assertIn(b"Serial Number:", body)
        ok = [e for e in device.log.of("http_request") if e["verdict"] == "ok"]
        self.assertEqual(ok[0]["auth"]["nc"], "00000001")  # eight digits

    def test_independent_client_wrong_password(self):
        device = self.device("password=secret", "qop=auth")
        url = f"http://{self.address}:{device_port(device)}/admin/advanced"
        manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        manager.add_password(None, url, "admin", "wrong")
        opener = urllib.request.build_opener(
            urllib.request.HTTPDigestAuthHandler(manager))
        with self.assertRaises(urllib.error.HTTPError) as caught:
            opener.open(url, timeout=5)
        self.assertEqual(caught.exception.code, 401)

    def wizard_round(self, device, password="secret", count=1,
                     path="/admin/advanced", challenge=None):
        first = self.get(device, path)
        challenge = challenge or challenge_of(first)
        line = wizard_authorization(challenge, "admin", password, path, count)
        return first, challenge, self.get(device, path, line)

    def test_wizard_forms(self):
        for settings in (["qop=auth,auth-int", "algorithm=MD5-sess", "opaque=o"],
                         ["qop=auth-int"], [], ["algorithm=MD5"]):
            with self.subTest(settings=settings):
                device = self.device("password=secret", *settings)
                first, _, second = self.wizard_round(device)
                self.assertEqual(status_of(first), 401)
                self.assertEqual(status_of(second), 200)
                line = device.log.of("http_request")[-1]["authorization"]
                if settings and settings[0].startswith("qop"):
                    self.assertIn("nc=000000001", line)
                device.shutdown()

    def test_basic_challenge_before_the_digest_one(self):
        # The Digest challenge still answers the wizard's line; the Basic
        # one stands before it, on a line of its own or on the same line.
        for how, heads in (("line", ['WWW-Authenticate: Basic realm="ORVA Basic"',
                                     'WWW-Authenticate: Digest realm="ORVA"']),
                           ("same-line", ['WWW-Authenticate: Basic realm="ORVA '
                                          'Basic", Digest realm="ORVA"'])):
            with self.subTest(basic_challenge=how):
                device = self.device("password=secret", "qop=auth",
                                     f"basic_challenge={how}")
                first = self.get(device, "/admin/advanced")
                lines = [line for line in first.decode("latin-1").split("\r\n")
                         if line.startswith("WWW-Authenticate:")]
                self.assertEqual(len(lines), len(heads))
                for line, head in zip(lines, heads):
                    self.assertTrue(line.startswith(head), line)
                digest = lines[-1][lines[-1].index("Digest"):]
                _, _, second = self.wizard_round(
                    device, challenge="WWW-Authenticate: " + digest)
                self.assertEqual(status_of(second), 200)
                device.shutdown()

    def test_wrong_password_keeps_or_rotates_the_nonce(self):
        for policy, same in (("stay", True), ("rotate", False)):
            with self.subTest(policy=policy):
                device = self.device("password=secret", "qop=auth",
                                     f"nonce={policy}")
                _, challenge, second = self.wizard_round(device, "wrong")
                self.assertEqual(status_of(second), 401)
                self.assertEqual(quoted_param(challenge_of(second), "nonce") ==
                                 quoted_param(challenge, "nonce"), same)
                device.shutdown()

    def test_unquoted_parameters_in_the_challenge(self):
        device = self.device("password=secret", "qop=auth", "algorithm=MD5-sess",
                             "unquoted=algorithm,qop")
        challenge = challenge_of(self.get(device, "/admin/advanced"))
        self.assertIn("algorithm=MD5-sess", challenge)
        self.assertIn("qop=auth", challenge)
        self.assertEqual(quoted_param(challenge, "qop"), "")

    def test_stale_nonce_is_challenged_with_a_new_one(self):
        device = self.device("password=secret", "qop=auth", "nonce=stale")
        _, challenge, ok = self.wizard_round(device)
        self.assertEqual(status_of(ok), 200)
        line = wizard_authorization(challenge, "admin", "secret",
                                    "/admin/advanced", 2)
        again = self.get(device, "/admin/advanced", line)
        self.assertEqual(status_of(again), 401)
        self.assertIn("stale=TRUE", challenge_of(again))
        self.assertNotEqual(quoted_param(challenge_of(again), "nonce"),
                            quoted_param(challenge, "nonce"))


class HttpFaultTest(DeviceCase):
    def test_faults(self):
        # (fault, what the wizard-like client sees)
        cases = [
            ("close-empty", lambda r: r == b""),
            ("garbage:40", lambda r: len(r) == 40 and not r.startswith(b"HTTP")),
            ("http10", lambda r: r.startswith(b"HTTP/1.0 200")),
            ("status:500", lambda r: status_of(r) == 500),
            ("unusable-challenge:no-realm", lambda r: status_of(r) == 401
             and 'realm="' not in challenge_of(r) and 'nonce="' in challenge_of(r)),
            ("unusable-challenge:no-nonce", lambda r: 'nonce="' not in challenge_of(r)),
            ("delay:0.3", lambda r: status_of(r) == 200),
        ]
        for fault, check in cases:
            with self.subTest(fault=fault):
                device = self.device(f"fault={fault}")
                self.assertTrue(check(self.get(device, "/admin/advanced")))
                device.shutdown()

    def test_reset(self):
        device = self.device("fault=reset")
        with self.assertRaises(ConnectionResetError):
            self.get(device, "/admin/advanced")

    def test_no_answer_and_keep_open_hold_the_connection(self):
        for fault, expect_page in (("no-answer", False), ("keep-open", True)):
            with self.subTest(fault=fault):
                device = self.device(f"fault={fault}")
                sock = socket.create_connection((self.address, device_port(device)))
                sock.sendall(b"GET /admin/advanced HTTP/1.1\r\nHost: x\r\n\r\n")
                sock.settimeout(0.3)
                data = b""
                with self.assertRaises(socket.timeout):
                    while True:
                        piece = sock.recv(4096)
                        self.assertNotEqual(piece, b"", "closed too early")
                        data += piece
                self.assertEqual(b"Serial Number:" in data, expect_page)
                sock.close()
                device.shutdown()

    def test_keep_open_for_a_while_then_close(self):
        device = self.device("fault=keep-open:0.5")
        started = time.monotonic()
        response = self.get(device, "/admin/advanced")
        self.assertGreater(time.monotonic() - started, 0.45)
        self.assertEqual(status_of(response), 200)

    def test_keep_open_setting_holds_every_connection(self):
        # A device that keeps its connections open after each response
        # (HTTP/1.1's default): no Connection: close in its answer, and the
        # log says who ended each connection.
        events = []
        cfg = parse_args(["--address", self.address, "--http-port", "0",
                          "--log", os.devnull, "keep_open=0.4"])
        device = Device(cfg, lambda event, **fields: events.append(
            (event, fields)))
        device.start()
        self.addCleanup(device.shutdown)
        response = self.get(device, "/admin/advanced")  # waits for the close
        self.assertEqual(status_of(response), 200)
        self.assertNotIn(b"Connection: close", response)
        sock = socket.create_connection((self.address, device_port(device)))
        sock.sendall(b"GET /admin/advanced HTTP/1.1\r\nHost: x\r\n"
                     b"Connection: close\r\n\r\n")
        self.assertEqual(sock.recv(4096)[:12], b"HTTP/1.1 200")
        sock.close()  # before the device's 0.4 s are over
        deadline = time.monotonic() + 5
        while (len([e for e in events if e[0] == "http_connection_closed"]) < 2
               and time.monotonic() < deadline):
            time.sleep(0.02)
        closed = [f["by"] for e, f in events if e == "http_connection_closed"]
        self.assertEqual(closed, ["device", "client"])

    def test_chunked_pages_read_by_an_independent_client(self):
        plain = self.device()
        expected = self.get(plain, "/admin/advanced").split(b"\r\n\r\n", 1)[1]
        chunked = self.device("chunk_size=7")
        raw = self.get(chunked, "/admin/advanced")
        head, body = raw.split(b"\r\n\r\n", 1)
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertNotIn(b"Content-Length", head)
        self.assertTrue(body.startswith(b"7\r\n"))
        # The standard library's client decodes the chunks.
        connection = http.client.HTTPConnection(self.address,
                                                device_port(chunked),
                                                timeout=5)
        connection.request("GET", "/admin/advanced")
        answer = connection.getresponse()
        self.assertEqual(answer.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(answer.read(), expected)
        connection.close()

    def test_labels_left_out_after_the_flash(self):
        device = self.device("omit_after_flash=version")
        self.assertEqual(scrape(self.get(device, "/admin/advanced"),
                                LABELS["version"]), "1.0.0")
        device.boots = 1  # as a flash leaves it
        after = self.get(device, "/admin/advanced")
        self.assertIsNone(scrape(after, LABELS["version"]))
        self.assertEqual(scrape(after, LABELS["serial"]), "ORV012345678")

    def test_refuse(self):
        device = self.device("fault=refuse")
        with self.assertRaises(ConnectionRefusedError):
            self.get(device, "/admin/advanced")

    def test_selectors(self):
        device = self.device("fault=close-empty@first", "fault=status:503@request:3")
        seen = [status_of(self.get(device, "/admin/advanced")) for _ in range(4)]
        self.assertEqual(seen, [None, 200, 503, 200])


if __name__ == "__main__":
    unittest.main()
