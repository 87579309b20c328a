"""The device's TFTP client: one read transfer of the firmware image.

RFC 1350 (read request, lock-step DATA/ACK, transfer identifiers), RFC 2347
(option negotiation, OACK) and RFC 2349 (tsize and timeout). Faults on
demand make the client lose, repeat or refuse packets like a flaky device.
"""

import hashlib
import select
import socket
import struct
import time

from .multicast import hear_own_interface_only

RRQ, WRQ, DATA, ACK, ERROR, OACK = 1, 2, 3, 4, 5, 6
BLOCK_SIZE = 512
MAX_TRANSFER_SECONDS = 900.0  # hard bound on one transfer, whatever happens


def build_rrq(name, mode, options):
    """RFC 1350 section 5 with RFC 2347 section 2 option pairs."""
    packet = struct.pack("!H", RRQ) + name.encode("latin-1") + b"\0" + \
        mode.encode("ascii") + b"\0"
    for key, value in options:
        packet += key.encode("ascii") + b"\0" + str(value).encode("ascii") + b"\0"
    return packet


def build_ack(block):
    return struct.pack("!HH", ACK, block & 0xFFFF)


def build_error(code, message):
    return struct.pack("!HH", ERROR, code) + message.encode("latin-1") + b"\0"


def parse_oack(payload):
    """Option pairs of an OACK body as a list of (name, value) texts, or None
    when the body is not a sequence of NUL-terminated pairs."""
    if payload and not payload.endswith(b"\0"):
        return None
    fields = payload.split(b"\0")[:-1] if payload else []
    if len(fields) % 2:
        return None
    text = [f.decode("latin-1") for f in fields]
    return list(zip(text[0::2], text[1::2]))


def parse_error(payload):
    if len(payload) < 2:
        return None, ""
    code = struct.unpack("!H", payload[:2])[0]
    return code, payload[2:].split(b"\0", 1)[0].decode("latin-1", "replace")


def transform_name(name, how):
    if how == "upper":
        return name.upper()
    if how == "lower":
        return name.lower()
    if how == "swapcase":
        return name.swapcase()
    if how == "strip-slash":
        return name.lstrip("/")
    return name


class FaultPlan:
    """The TFTP faults of one transfer, with their remaining counts."""

    def __init__(self, faults):
        self.no_rrq = any(f.kind == "no-rrq" for f in faults)
        self._counts = {}
        self.error = None
        self.stall_block = None
        self._pauses = {}
        for f in faults:
            if f.kind in ("drop-data", "drop-ack"):
                times = int(f.extra[0]) if f.extra else 1
                self._counts[(f.kind, f.block)] = times
            elif f.kind == "dup-ack":
                self._counts[("dup-ack", f.block)] = \
                    int(f.extra[0]) if f.extra else 1
            elif f.kind == "foreign-ack":
                self._counts[("foreign-ack", f.block)] = 1
            elif f.kind in ("error", "error-continue"):
                code = int(f.extra[0]) if f.extra else 0
                message = ":".join(f.extra[1:]) if len(f.extra) > 1 \
                    else "simulated error"
                self.error = (f.block, code, message, f.kind == "error")
            elif f.kind == "stall":
                self.stall_block = f.block
            elif f.kind == "pause-ack":
                # pause-ack:BLOCK:SECONDS holds the first ACK of BLOCK.
                self._pauses[f.block] = float(f.extra[0]) if f.extra else 1.0

    def pause(self, block):
        """Seconds to hold the ACK of block before sending it (once)."""
        return self._pauses.pop(block, 0.0)

    def take(self, kind, block):
        """Whether a counted fault applies to block now (and use it up)."""
        left = self._counts.get((kind, block), 0)
        if left:
            self._counts[(kind, block)] = left - 1
            return True
        return False

    def duplicates(self, block):
        return self._counts.get(("dup-ack", block),
                                self._counts.get(("dup-ack", "all"), 0))


class TftpDownload:
    """One read transfer; run() returns the result record it also logs."""

    def __init__(self, cfg, log, server, port, name, stop, group=None,
                 on_last_block=None, on_first_block=None):
        self.cfg = cfg
        # Called when DATA 1 has arrived: the transfer is under way.
        self.on_first_block = on_first_block
        # Called when the last block has arrived, before it is acknowledged:
        # the device starts writing its flash at once, as a real one does,
        # so the server never sees the final ACK before the device has gone.
        self.on_last_block = on_last_block
        # Recover mode: the server sends to this multicast group at our
        # port, so a second socket bound to (group, port) receives those.
        self.group = group
        self.group_sock = None
        self.log = log
        self.server = (server, port)
        self.requested_name = name
        self.stop = stop
        self.plan = FaultPlan(cfg.tftp_fault)
        self.source = cfg.rrq_from or cfg.address

    def _options(self):
        wanted = [] if self.cfg.tftp_options == "none" else \
            self.cfg.tftp_options.split(",")
        values = {"tsize": 0, "timeout": self.cfg.tftp_timeout}
        return [(key, values[key]) for key in wanted]

    def run(self):
        name = self.cfg.rrq_name or transform_name(
            self.requested_name, self.cfg.rrq_name_transform)
        if self.plan.no_rrq:
            self.log("tftp_rrq_suppressed", name=name, server=self._peer_text(self.server))
            return None
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((self.source, self.cfg.tftp_port))
            if self.group:
                self.group_sock = self._open_group_socket(sock.getsockname()[1])
            return self._transfer(sock, name)
        finally:
            sock.close()
            if self.group_sock is not None:
                self.group_sock.close()

    def _open_group_socket(self, port):
        """A socket for the group's datagrams to our port, joined on our own
        address; what we send still goes out from the unicast socket."""
        group_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            group_sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            group_sock.bind((self.group, port))
            group_sock.setsockopt(
                socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                socket.inet_aton(self.group) + socket.inet_aton(self.source))
            hear_own_interface_only(group_sock)
        except OSError:
            group_sock.close()
            raise
        self.log("tftp_group_joined", group=self.group, port=port,
                 interface=self.source)
        return group_sock

    def _ready(self, sock, timeout):
        """The socket with a datagram waiting (the unicast one first), or
        None after timeout seconds."""
        socks = [sock] + ([self.group_sock] if self.group_sock else [])
        ready, _, _ = select.select(socks, [], [], timeout)
        return ready[0] if ready else None

    @staticmethod
    def _peer_text(peer):
        return f"{peer[0]}:{peer[1]}"

    def _send(self, sock, packet, peer):
        try:
            sock.sendto(packet, peer)
        except OSError as exc:
            self.log("tftp_send_failed", error=str(exc))

    def _send_ack(self, sock, block, peer, state, retransmit=False):
        """ACK block (the number as counted; the wire holds its low 16 bits),
        subject to the drop, duplicate and foreign-source faults."""
        state["last_packet"] = build_ack(block)
        if self.plan.take("foreign-ack", block):
            # RFC 1350 section 4: a packet from another port is another
            # transfer; the server must not take it for ours.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                other.bind((self.source, 0))
                other.sendto(build_ack(block), peer)
                self.log("tftp_foreign_ack", block=block,
                         source=self._peer_text(other.getsockname()))
        if not retransmit and self.plan.take("drop-ack", block):
            self.log("tftp_ack_dropped", block=block)
            state["dropped"] = block
            state["last_ack_time"] = time.monotonic()
            return
        pause = 0.0 if retransmit else self.plan.pause(block)
        if pause:
            # The PC sees a late ACK: its dialog stands still meanwhile, and
            # it resends the block, which is acknowledged again below.
            self.log("tftp_ack_paused", block=block, seconds=pause)
            time.sleep(pause)
        copies = 1 + (0 if retransmit else self.plan.duplicates(block))
        for _ in range(copies):
            self._send(sock, state["last_packet"], peer)
        state["last_ack_time"] = time.monotonic()
        # The plain ACK of a DATA block is in that block's line, if any.
        if block == 0 or retransmit or copies != 1:
            self.log("tftp_ack", block=block, copies=copies,
                     retransmit=retransmit)

    def _transfer(self, sock, name):
        cfg = self.cfg
        options = self._options()
        rrq = build_rrq(name, cfg.tftp_mode, options)
        source = self._peer_text(sock.getsockname())
        started = time.monotonic()
        self._send(sock, rrq, self.server)
        self.log("tftp_rrq", name=name, mode=cfg.tftp_mode,
                 options=dict((k, str(v)) for k, v in options),
                 source=source, server=self._peer_text(self.server))
        state = {"last_packet": rrq, "last_ack_time": None}
        peer = None            # the server's transfer identifier, once known
        oack = None
        received = bytearray()
        expected = 1           # next DATA block number, as counted
        retries = 0
        result = {"complete": False, "reason": None}
        if self.group:
            # Where the server's OACK and DATA arrived: the group's socket
            # or our unicast one (Recover mode sends them to the group).
            result.update(via_group=0, via_unicast=0)
        checks = {}
        last_sent = time.monotonic()
        while True:
            if self.stop.is_set():
                result["reason"] = "stopped"
                break
            if time.monotonic() - started > MAX_TRANSFER_SECONDS:
                result["reason"] = "transfer-time-bound"
                break
            wait = cfg.tftp_retry_seconds - (time.monotonic() - last_sent)
            ready = self._ready(sock, max(0.0, min(wait, 0.2)))
            if not ready:
                if time.monotonic() - last_sent < cfg.tftp_retry_seconds:
                    continue
                if retries >= cfg.tftp_retries:
                    result["reason"] = "timeout"
                    self.log("tftp_gave_up", retries=retries, expected=expected)
                    break
                retries += 1
                target = peer or self.server
                self._send(sock, state["last_packet"], target)
                last_sent = time.monotonic()
                self.log("tftp_retransmit", attempt=retries,
                         what="rrq" if peer is None else "ack",
                         block=None if peer is None else expected - 1)
                continue
            try:
                packet, sender = ready.recvfrom(65536)
            except OSError as exc:
                # An ICMP port-unreachable from the server shows up here.
                self.log("tftp_recv_error", error=str(exc))
                time.sleep(0.05)
                continue
            if peer is None:
                # RFC 1350 section 4: the first answer fixes the server's
                # transfer identifier; an answer from another address than
                # the one asked is taken, but logged for the test to judge.
                peer = sender
                self.log("tftp_peer", peer=self._peer_text(peer),
                         same_address=peer[0] == self.server[0],
                         same_port=peer[1] == self.server[1])
            if sender != peer:
                self.log("tftp_foreign_packet", source=self._peer_text(sender),
                         length=len(packet))
                self._send(sock, build_error(5, "Unknown transfer ID"), sender)
                continue
            if len(packet) < 4:
                self.log("tftp_short_packet", length=len(packet))
                continue
            opcode, number = struct.unpack("!HH", packet[:4])
            via_group = ready is self.group_sock
            if self.group and opcode in (OACK, DATA):
                result["via_group" if via_group else "via_unicast"] += 1
            if opcode == ERROR:
                code, message = parse_error(packet[2:])
                self.log("tftp_error_received", code=code, message=message)
                result["reason"] = "error-received"
                break
            if opcode == OACK:
                if expected != 1:
                    continue  # a late OACK after DATA began: ignore it
                if oack is not None:
                    # The server did not see our ACK 0 and sent the OACK again.
                    self.log("tftp_oack_repeated")
                    if not self._stalled(0):
                        self._send_ack(sock, 0, peer, state, retransmit=True)
                        last_sent = time.monotonic()
                    continue
                parsed = parse_oack(packet[2:])
                oack = dict(parsed or [])
                checks = self._check_oack(parsed, options)
                self.log("tftp_oack", options=oack, raw=packet[2:].hex(),
                         checks=checks, source=self._peer_text(sender),
                         via_group=via_group)
                if cfg.oack_strict and not all(checks.values()):
                    self._send(sock, build_error(8, "Bad option acknowledgement"), peer)
                    self.log("tftp_error_sent", code=8, reason="oack", checks=checks)
                    result["reason"] = "oack-refused"
                    break
                retries = 0
                if self._error_fault(sock, 0, peer, result):
                    break
                if self._stalled(0):
                    result["reason"] = "stalled"
                    self._drain(sock)
                    break
                self._send_ack(sock, 0, peer, state)
                last_sent = time.monotonic()
                continue
            if opcode != DATA:
                self.log("tftp_unexpected_opcode", opcode=opcode)
                continue
            payload = packet[4:]
            if number == ((expected - 1) & 0xFFFF) and expected > 1:
                # A block we already have: our ACK was lost; say it again
                # (RFC 1350 section 6 and RFC 1123 4.2.3.1: the receiver
                # re-acknowledges, only the sender's timer resends DATA).
                self.log("tftp_data_repeated", block=expected - 1)
                self._send_ack(sock, expected - 1, peer, state, retransmit=True)
                last_sent = time.monotonic()
                continue
            if number != (expected & 0xFFFF):
                self.log("tftp_data_out_of_order", block=number,
                         expected=expected & 0xFFFF)
                continue
            if oack is None and expected == 1 and options:
                # RFC 2347 section 3: a server that ignores the options
                # answers with DATA 1; the transfer goes on without them.
                self.log("tftp_no_oack")
                oack = {}
                checks = {"oack_received": False}
            if len(payload) > BLOCK_SIZE:
                self._send(sock, build_error(4, "Block too large"), peer)
                self.log("tftp_error_sent", code=4, block=expected,
                         length=len(payload))
                result["reason"] = "block-too-large"
                break
            if self.plan.take("drop-data", expected):
                self.log("tftp_data_dropped", block=expected, bytes=len(payload))
                continue
            received += payload
            retries = 0
            if expected == 1 and self.on_first_block:
                self.on_first_block()
            if self._error_fault(sock, expected, peer, result):
                break
            if self._stalled(expected):
                result["reason"] = "stalled"
                self._drain(sock)
                break
            if len(payload) < BLOCK_SIZE and self.on_last_block:
                self.on_last_block()
            self._send_ack(sock, expected, peer, state)
            last_sent = time.monotonic()
            if cfg.tftp_log_blocks:
                # One buffered line per block: a flushed write per packet
                # made the device slower than the server it measures.
                self.log.buffered("tftp_data", block=expected,
                                  bytes=len(payload), via_group=via_group)
            if len(payload) < BLOCK_SIZE:
                result["complete"] = True
                result["reason"] = "complete"
                last_ack_ms = (state["last_ack_time"] - started) * 1000
                self._dally(sock, peer, expected, state)
                result["elapsed_ms"] = round(last_ack_ms, 1)
                break
            expected += 1
        if "elapsed_ms" not in result and state["last_ack_time"]:
            result["elapsed_ms"] = round(
                (state["last_ack_time"] - started) * 1000, 1)
        return self._finish(bytes(received), oack, checks, result,
                            expected if result["complete"] else expected - 1)

    def _check_oack(self, parsed, options):
        """RFC 2347 section 3 and RFC 2349: the OACK may only hold options we
        asked for; a timeout must come back as asked; tsize is a number."""
        asked = {k: str(v) for k, v in options}
        checks = {"well_formed": parsed is not None}
        got = dict(parsed or [])
        checks["only_asked_options"] = all(k.lower() in asked for k in got)
        if "timeout" in asked:
            checks["timeout_matches"] = got.get("timeout") == asked["timeout"]
        if "tsize" in asked:
            checks["tsize_present"] = got.get("tsize", "").isdigit()
        return checks

    def _error_fault(self, sock, block, peer, result):
        if not self.plan.error or self.plan.error[0] != block:
            return False
        _, code, message, abort = self.plan.error
        self.plan.error = None
        self._send(sock, build_error(code, message), peer)
        self.log("tftp_error_sent", code=code, message=message, block=block,
                 abort=abort)
        if abort:
            result["reason"] = "error-sent"
        return abort

    def _stalled(self, block):
        return self.plan.stall_block is not None and block >= self.plan.stall_block

    def _drain(self, sock):
        """Stalled: stay silent, reading and dropping whatever comes, until
        the server has been quiet as long as we would have waited for it
        ourselves (or the device stops)."""
        self.log("tftp_stalled")
        quiet = max(1.0, self.cfg.tftp_retry_seconds * self.cfg.tftp_retries)
        quiet_since = time.monotonic()
        ignored = 0
        while not self.stop.is_set() and time.monotonic() - quiet_since < quiet:
            ready = self._ready(sock, 0.2)
            if ready:
                try:
                    ready.recvfrom(65536)
                    ignored += 1
                except OSError:
                    pass
                quiet_since = time.monotonic()
        self.log("tftp_stall_end", packets_ignored=ignored)

    def _dally(self, sock, peer, block, state):
        """RFC 1350 section 6: the final ACK may be lost; stay a moment and
        acknowledge the last block again if the server resends it."""
        dally = self.cfg.tftp_dally_seconds
        if state.get("dropped") == block:
            # Our final ACK was "lost": wait long enough for the resend.
            dally = max(dally, self.cfg.tftp_retry_seconds)
        end = time.monotonic() + dally
        while not self.stop.is_set() and time.monotonic() < end:
            ready = self._ready(sock, 0.05)
            if not ready:
                continue
            try:
                packet, sender = ready.recvfrom(65536)
            except OSError:
                continue
            if sender == peer and len(packet) >= 4 and \
                    struct.unpack("!HH", packet[:4]) == (DATA, block & 0xFFFF):
                self.log("tftp_data_repeated", block=block)
                self._send_ack(sock, block, peer, state, retransmit=True)
                end = time.monotonic() + dally

    def _finish(self, image, oack, checks, result, blocks):
        record = dict(result)
        record.update(bytes=len(image), blocks=blocks,
                      md5=hashlib.md5(image).hexdigest(),
                      sha256=hashlib.sha256(image).hexdigest())
        if oack is not None and "tsize" in oack:
            record["tsize"] = oack["tsize"]
            record["tsize_matches"] = oack["tsize"] == str(len(image))
        if self.cfg.save and result["complete"]:
            with open(self.cfg.save, "wb") as out:
                out.write(image)
            record["saved"] = self.cfg.save
        if self.cfg.expect_image:
            with open(self.cfg.expect_image, "rb") as ref:
                reference = ref.read()
            record["matches_expected"] = reference == image
            record["expected_bytes"] = len(reference)
        record["checks"] = checks
        self.log("tftp_result", **record)
        record["image"] = image
        return record
