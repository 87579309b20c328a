"""One simulated ORVA device: its status values, web server, Digest guard,
download command, TFTP download, flash and restart."""

import ipaddress
import re
import socket
import threading
import time

from . import page
from .config import FIELDS, HTTP_FAULTS
from .digest import DigestGuard, NonceKeeper, OK
from .http_server import (HttpListener, frame_response, garbage_bytes,
                          hold_open, parse_request_head, read_request_head,
                          reset_connection, send_all_and_close)
from .recovery_loader import GROUP, RecoveryLoader
from .tftp_client import TftpDownload

COMMAND_PREFIX = "/admin/upgrade?"
STATUS_PATH = "/admin/advanced"
COMMAND_RE = re.compile(r"^tftp://(\d{1,3}(?:\.\d{1,3}){3})(?::(\d{1,5}))?(/.*)$")
# Verdicts answered with 400 Bad Request rather than a new challenge
# (RFC 2617 section 3.2.2.5 for the uri; a malformed header likewise).
BAD_REQUEST_VERDICTS = ("malformed", "bad-nc", "uri-mismatch")
VERSION_OFFSET, HEADER_SIZE = 92, 128
DECOY_PARAMETERS = ('Digest cnonce="decoy-cnonce", xrealm="decoy-realm", '
                    'xqop="auth-int", xopaque="decoy-opaque", ')
SMUGGLED_PATH = "/smuggled"


def version_from_header(image):
    """The firmware version text of an image header: bytes 92..127 up to the
    first NUL; None when the image is shorter than its header."""
    if len(image) < HEADER_SIZE:
        return None
    field = image[VERSION_OFFSET:HEADER_SIZE].split(b"\0", 1)[0]
    return field.decode("latin-1")


def parse_download_command(target):
    """(address, port, name) of "/admin/upgrade?tftp://a.b.c.d:port/name",
    or None. The name keeps its leading "/" (the wizard's file names start
    with one, and its listener compares the whole text)."""
    match = COMMAND_RE.match(target[len(COMMAND_PREFIX):])
    if not match:
        return None
    address, port_text, name = match.groups()
    try:
        ipaddress.IPv4Address(address)
    except ValueError:
        return None
    port = int(port_text) if port_text else 69
    if not 0 < port < 65536:
        return None
    return address, port, name


class Device:
    def __init__(self, cfg, log):
        self.cfg = cfg
        self.log = log
        self.stop = threading.Event()
        self.transfer_began = threading.Event()  # DATA 1 has arrived
        self.lock = threading.Lock()
        self.values = {f: getattr(cfg, f) for f in FIELDS}
        for field in cfg.long_value:
            self.values[field] = page.stretch(self.values[field],
                                              cfg.long_value_length)
        self.omit = set(cfg.omit_labels)
        self.boots = 0              # completed flashes (restarts)
        self.request_count = 0
        self.requests_after_flash = 0
        self.flashing = False
        self.flash_began = None     # time.monotonic() when flashing began
        self.was_listening = False  # whether HTTP listened when it began
        self.transfer_active = False
        self.transfers = []         # result records of every download
        self.guard = None
        if cfg.password is not None:
            nonces = NonceKeeper(cfg.nonce, cfg.nonce_uses, cfg.nonce_value)
            self.guard = DigestGuard(
                cfg.user, cfg.password, cfg.realm, cfg.qop, cfg.algorithm,
                cfg.opaque, nonces, cfg.unquoted, cfg.strict_qop,
                cfg.nc_check)
        addresses = [cfg.address] + [a for a in cfg.http_extra
                                     if a != cfg.address]
        self.listeners = [HttpListener(self, a, cfg.http_port)
                          for a in addresses]
        self.listening = False
        self.recovery = RecoveryLoader(self, cfg, log) if cfg.recovery \
            else None

    # -- life cycle -------------------------------------------------------

    def _refused(self, after_flash):
        return any(f.kind == "refuse" and (
            f.when == "always" or (f.when == "after-flash" and after_flash))
            for f in self.cfg.fault)

    def start(self):
        if self._refused(False):
            self.log("http_not_listening", reason="fault refuse")
        else:
            self._open_listeners()
        if self.recovery:
            self.recovery.open()
        self.log("ready", listening=self.listening,
                 addresses=[l.address for l in self.listeners],
                 http_port=self.listeners[0].port,
                 protected=self.guard is not None)

    def _open_listeners(self):
        for listener in self.listeners:
            listener.open()
        self.listening = True

    def _close_listeners(self):
        for listener in self.listeners:
            listener.close()
        self.listening = False

    def shutdown(self):
        self.stop.set()
        self._close_listeners()
        if self.recovery:
            self.recovery.close()

    def accepting(self):
        return not self.flashing or self.cfg.flash_http == "empty"

    def wait(self, seconds):
        """Sleep that ends early when the device is told to stop."""
        return not self.stop.wait(seconds)

    # -- HTTP ---------------------------------------------------------------

    def _select_fault(self, number, after_flash, number_after, target):
        for fault in self.cfg.fault:
            if fault.kind == "refuse":
                continue
            when = fault.when
            if (when == "always"
                    or (when == "first" and number == 1)
                    or (when == "request" and number == fault.when_arg)
                    or (when == "command" and target is not None
                        and target.startswith(COMMAND_PREFIX))
                    or (when == "status" and target == STATUS_PATH)
                    or (when == "after-flash" and after_flash)
                    or (when == "first-after-flash" and after_flash
                        and number_after == 1)):
                return fault
        return None

    def serve_connection(self, conn, peer, local_address):
        data = read_request_head(conn, self.stop)
        parsed = parse_request_head(data) if data else None
        with self.lock:
            self.request_count += 1
            number = self.request_count
            after_flash = self.boots > 0
            if after_flash:
                self.requests_after_flash += 1
            number_after = self.requests_after_flash
            # flash_http=empty: the web server still takes connections while
            # the flash is written, and answers none of them.
            flashing = self.flashing and self.cfg.flash_http == "empty"
        target = parsed[1] if parsed else None
        entry = {"n": number, "peer": f"{peer[0]}:{peer[1]}",
                 "local": local_address, "after_flash": after_flash}
        if parsed:
            method, target, version, headers, raw = parsed
            entry.update(method=method, path=target, version=version,
                         host=headers.get("host"),
                         authorization=headers.get("authorization"),
                         headers=raw)
        else:
            entry.update(raw=data[:512].decode("latin-1"))
        if flashing:
            entry.update(status=None, verdict="flashing", bytes=0)
            self.log("http_request", **entry)
            send_all_and_close(conn, b"")
            return
        fault = self._select_fault(number, after_flash, number_after, target)
        if fault:
            entry["fault"] = fault.as_text()
        try:
            self._answer(conn, parsed, entry, fault)
        except OSError as exc:
            entry["socket_error"] = str(exc)
            self.log("http_request", **entry)
            conn.close()

    def _answer(self, conn, parsed, entry, fault):
        kind = fault.kind if fault else None
        is_command = bool(parsed) and parsed[1].startswith(COMMAND_PREFIX)
        if kind in ("no-answer", "close-empty", "reset", "garbage"):
            entry.update(status=None, verdict="fault", bytes=0)
            if kind == "garbage":
                noise = garbage_bytes(int(fault.arg or 64))
                entry["bytes"] = len(noise)
            self.log("http_request", **entry)
            if is_command and HTTP_FAULTS[kind]:
                self._command_received(parsed[1])
            if kind == "no-answer":
                hold_open(conn, None, self.stop)
            elif kind == "close-empty":
                send_all_and_close(conn, b"")
            elif kind == "reset":
                reset_connection(conn)
            else:
                send_all_and_close(conn, noise)
            return
        if kind == "delay":
            self.wait(float(fault.arg))
        http_version = "1.0" if kind == "http10" else self.cfg.http_version
        start_command = False
        if kind == "unusable-challenge":
            data = self._unusable_challenge(fault.arg, http_version)
            entry.update(status=401, verdict="fault")
        elif kind == "injected-challenge":
            data = self._injected_challenge(http_version)
            entry.update(status=401, verdict="fault")
        elif kind == "challenge":
            data = self._usable_challenge(http_version)
            entry.update(status=401, verdict="fault")
            start_command = (is_command and
                             parse_download_command(parsed[1]) is not None)
        elif kind == "status":
            code = int(fault.arg)
            data = page.response(code, page.plain_page(
                page.REASONS.get(code, "Status"), "Simulated status."),
                http_version)
            entry.update(status=code, verdict="fault")
        elif parsed is None:
            data = page.response(400, page.plain_page(
                "Bad Request", "Request not understood."), http_version)
            entry.update(status=400, verdict="bad-request")
        else:
            data, start_command = self._respond(parsed, entry, http_version)
        holding, seconds = self._hold_after_response(fault)
        data = frame_response(data, self.cfg.chunk_size, holding)
        entry["bytes"] = len(data)
        self.log("http_request", **entry)
        if holding:
            conn.settimeout(10)
            conn.sendall(data)
            if start_command:
                self._command_received(parsed[1])
            began = time.monotonic()
            ended_by = hold_open(conn, seconds, self.stop)
            self.log("http_connection_closed", n=entry["n"], by=ended_by,
                     held_seconds=round(time.monotonic() - began, 3))
            return
        send_all_and_close(conn, data)
        if start_command:
            self._command_received(parsed[1])

    def _hold_after_response(self, fault):
        """(whether the connection stays open after the response, for how
        many seconds; None: until the client closes)."""
        if fault and fault.kind == "keep-open":
            return True, float(fault.arg) if fault.arg else None
        if self.cfg.keep_open is None or self.cfg.keep_open > 0:
            return True, self.cfg.keep_open
        return False, 0

    def _usable_challenge(self, http_version):
        """A 401 with the guard's own challenge (its current nonce), whatever
        the request carried."""
        if self.guard:
            value, nonce = self.guard.challenge()
        else:
            nonce = "0123456789abcdef"
            value = f'Digest realm="{self.cfg.realm}", nonce="{nonce}"'
        self.log("http_challenge", header=value, nonce=nonce, because="fault")
        return page.response(401, page.plain_page(
            "Unauthorized", "Authorization required."), http_version,
            self._challenge_lines(value))

    def _injected_challenge(self, http_version):
        """A 401 whose realm carries a line end, an empty line and a request
        of the server's making: echoed, it would end the client's headers
        early and smuggle that request in."""
        nonce = self.guard.nonces.current() if self.guard else "0123456789abcdef"
        value = (f'Digest realm="{self.cfg.realm}\r\n\r\nGET {SMUGGLED_PATH} '
                 f'HTTP/1.1\r\nX-Smuggled: ", nonce="{nonce}"')
        self.log("http_challenge", header=value, nonce=nonce, injected=True)
        return page.response(401, page.plain_page(
            "Unauthorized", "Authorization required."), http_version,
            [f"WWW-Authenticate: {value}"])

    def _unusable_challenge(self, how, http_version):
        realm = self.cfg.realm
        nonce = self.guard.nonces.current() if self.guard else "0123456789abcdef"
        if how == "no-nonce":
            value = f'Digest realm="{realm}"'
        elif how == "unquoted":
            value = f"Digest realm={realm}, nonce={nonce}"
        else:
            value = f'Digest nonce="{nonce}"'
        self.log("http_challenge", header=value, nonce=None, unusable=how or "no-realm")
        return page.response(401, page.plain_page(
            "Unauthorized", "Authorization required."), http_version,
            [f"WWW-Authenticate: {value}"])

    def _respond(self, parsed, entry, http_version):
        """(response bytes, whether the download command is to be run)."""
        method, target, _, headers, _ = parsed
        if method != "GET":
            entry.update(status=405, verdict="method")
            return page.response(405, page.plain_page(
                "Method Not Allowed", "Only GET."), http_version,
                ["Allow: GET"]), False
        if self.guard and target.startswith("/admin"):
            verdict, details = self.guard.check(
                headers.get("authorization"), method, target)
            entry.update(verdict=verdict, auth=details)
            if verdict != OK:
                return self._refusal(verdict, entry, http_version), False
        else:
            entry["verdict"] = "open"
        if target == STATUS_PATH:
            entry["status"] = 200
            return self._status_page(http_version, parsed), False
        if target.startswith(COMMAND_PREFIX):
            command = parse_download_command(target)
            if command is None:
                entry["status"] = 400
                self.log("download_command", target=target, valid=False)
                return page.response(400, page.plain_page(
                    "Bad Request", "Invalid upgrade URL."), http_version), False
            entry["status"] = 200
            return page.response(200, page.plain_page(
                "Upgrade", "Firmware download started."), http_version), True
        entry["status"] = 404
        return page.response(404, page.plain_page(
            "Not Found", "The requested page was not found."),
            http_version), False

    def _refusal(self, verdict, entry, http_version):
        if verdict in BAD_REQUEST_VERDICTS:
            entry["status"] = 400
            return page.response(400, page.plain_page(
                "Bad Request", "Bad authorization."), http_version)
        value, nonce = self.guard.challenge(stale=verdict == "stale")
        if self.cfg.challenge_decoys:
            # Parameters whose names hold the real ones': a client that
            # searches the text for `nonce="` finds the cnonce's value.
            value = value.replace("Digest ", DECOY_PARAMETERS, 1)
        entry["status"] = 401
        self.log("http_challenge", header=value, nonce=nonce,
                 stale=verdict == "stale", because=verdict)
        return page.response(401, page.plain_page(
            "Unauthorized", "Authorization required."), http_version,
            self._challenge_lines(value))

    def _challenge_lines(self, digest):
        """The WWW-Authenticate header lines of a 401 carrying the Digest
        challenge `digest`, with a Basic one before it when so set (its
        realm differs, so that a client reading the wrong one shows)."""
        basic = f'Basic realm="{self.cfg.realm} Basic"'
        if self.cfg.basic_challenge == "line":
            return [f"WWW-Authenticate: {basic}", f"WWW-Authenticate: {digest}"]
        if self.cfg.basic_challenge == "same-line":
            return [f"WWW-Authenticate: {basic}, {digest}"]
        return [f"WWW-Authenticate: {digest}"]

    def _status_page(self, http_version, parsed):
        with self.lock:
            values = dict(self.values)
            omit = self.omit | (set(self.cfg.omit_after_flash)
                                if self.boots > 0 else set())
        if self.cfg.page_bytes:
            return page.sized_status_response(
                values, self.cfg.page_bytes, self.cfg.page_style, omit,
                self.cfg.page_pad, http_version)
        layout = "@"
        if self.cfg.echo_request != "no":
            layout += page.echoed_request(
                parsed, html=self.cfg.echo_request == "html")
        return page.response(200, page.status_body(
            values, self.cfg.page_style, omit, layout), http_version)

    # -- download and flash -------------------------------------------------

    def _command_received(self, target):
        command = parse_download_command(target)
        if command is None:
            self.log("download_command", target=target, valid=False)
            return
        address, port, name = command
        with self.lock:
            busy = self.transfer_active or self.flashing
            if not busy:
                self.transfer_active = True
        self.log("download_command", target=target, valid=True,
                 server=f"{address}:{port}", name=name, ignored=busy)
        if self.cfg.flood_from and not busy:
            threading.Thread(target=self._flood, args=(address, port),
                             name="flood", daemon=True).start()
        if not busy:
            threading.Thread(target=self._download, args=command,
                             name="tftp", daemon=True).start()

    def _flood(self, address, port):
        """Another host on the LAN sending datagrams to the PC's TFTP port
        without a pause (each a stray ACK of block 1)."""
        if self.cfg.flood_start == "transfer":
            # Bounded as the flood itself is: a transfer that never begins
            # is the journey's failure to report, not a reason to hang.
            if not self._wait_for_transfer(self.cfg.flood_seconds):
                self.log("flood_end", sent=0, reason="no transfer began")
                return
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((self.cfg.flood_from, 0))
            datagram = b"\x00\x04\x00\x01"
            end = time.monotonic() + self.cfg.flood_seconds
            sent = 0
            self.log("flood_start", source=self.cfg.flood_from,
                     target=f"{address}:{port}")
            while not self.stop.is_set() and time.monotonic() < end:
                for _ in range(200):
                    try:
                        sock.sendto(datagram, (address, port))
                        sent += 1
                    except OSError:
                        # A full queue or an ICMP error: keep going.
                        time.sleep(0.001)
            self.log("flood_end", sent=sent)
        except OSError as exc:
            self.log("flood_end", error=str(exc))
        finally:
            sock.close()

    def _wait_for_transfer(self, seconds):
        """True once DATA 1 has arrived, False when the device stops or
        `seconds` pass first."""
        end = time.monotonic() + seconds
        while not self.stop.is_set():
            left = end - time.monotonic()
            if left <= 0:
                return False
            if self.transfer_began.wait(min(left, 0.2)):
                return True
        return False

    def recovery_download(self, address, port, name):
        """The recovery loader's download command: fetch name by TFTP from
        address:port, receiving the server's packets on the group."""
        with self.lock:
            busy = self.transfer_active or self.flashing
            if not busy:
                self.transfer_active = True
        self.log("download_command", target="recovery", valid=True,
                 server=f"{address}:{port}", name=name, ignored=busy)
        if not busy:
            threading.Thread(target=self._download, args=(address, port, name),
                             kwargs={"group": GROUP}, name="tftp",
                             daemon=True).start()

    def _download(self, address, port, name, group=None):
        try:
            if self.cfg.command_delay and not self.wait(self.cfg.command_delay):
                return
            result = TftpDownload(self.cfg, self.log, address, port, name,
                                  self.stop, group=group,
                                  on_last_block=self._begin_flash,
                                  on_first_block=self.transfer_began.set).run()
            if result is not None:
                self.transfers.append(result)
            if result and result["complete"]:
                self._flash(result["image"])
        except Exception as exc:  # a crash here must show in the log
            self.log("tftp_exception", error=repr(exc))
        finally:
            with self.lock:
                self.transfer_active = False

    def _begin_flash(self):
        """Goes away to write the flash: the web server stops answering
        (refused, or held until the device is back)."""
        with self.lock:
            if self.flashing:
                return
            self.flashing = True
        self.flash_began = time.monotonic()
        self.was_listening = self.listening
        if self.cfg.flash_http == "refuse" and self.was_listening:
            self._close_listeners()
        self.log("flash_start", seconds=self.cfg.flash_seconds,
                 mode=self.cfg.flash_http)

    def _flash(self, image):
        """Write the image and restart: away for flash_seconds from the
        moment the last block arrived, back with the image's version and
        (policy permitting) a new nonce."""
        version = version_from_header(image)
        self._begin_flash()
        was_listening = self.was_listening
        remaining = self.flash_began + self.cfg.flash_seconds - time.monotonic()
        if remaining > 0:
            self.wait(remaining)
        with self.lock:
            if version is not None and self.cfg.flash_takes:
                self.values["version"] = version
            self.boots += 1
            self.requests_after_flash = 0
        if self.guard:
            self.guard.nonces.restart()
        if self.stop.is_set():
            return
        comes_back = not self._refused(True)
        if self.cfg.flash_http == "refuse" and was_listening and comes_back:
            self._open_listeners()
        elif not comes_back and self.listening:
            self._close_listeners()
        with self.lock:
            self.flashing = False
        self.log("flash_end", version=self.values["version"],
                 header_version=version, listening=self.listening,
                 nonce=self.guard.nonces.current() if self.guard else None)
