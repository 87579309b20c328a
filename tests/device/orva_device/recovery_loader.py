"""The device's recovery loader: it answers the wizard's multicast discovery
request with its identity and address, and on the download command fetches
the image by TFTP from the PC that sent the command.

Request (160 bytes): byte 0 kind (0 discovery, 2 download command), bytes
4..7 "RECM", 8..27 serial number zero-padded, 28..29 TFTP port big-endian,
32..159 file name zero-padded. Reply (100 bytes): 8..27 serial number,
28..47 product name, 48..53 MAC address raw, 54..73 software version,
74..93 hardware version, 94..97 IPv4 address in network order.
"""

import select
import socket
import struct
import threading

from .multicast import hear_own_interface_only

GROUP = "234.4.8.10"
DEVICE_PORT = 4810
REQUEST_SIZE, REPLY_SIZE = 160, 100
TAG = b"RECM"
KIND_DISCOVERY, KIND_DOWNLOAD = 0, 2


def text_field(text, size):
    """ASCII text cut to size bytes and zero-padded to size."""
    return text.encode("latin-1")[:size].ljust(size, b"\0")


def field_text(data):
    return data.split(b"\0", 1)[0].decode("latin-1")


def mac_bytes(text):
    """'00:0E:08:12:34:56' (or '-' separated, or 12 bare digits) -> 6 bytes;
    anything unreadable gives six zero bytes."""
    digits = text.replace(":", "").replace("-", "")
    try:
        raw = bytes.fromhex(digits)
    except ValueError:
        return bytes(6)
    return raw[:6].ljust(6, b"\0")


def parse_request(data):
    """(kind, serial bytes, tftp port, file name) of a request, or None when
    the datagram is not a 160-byte request tagged "RECM"."""
    if len(data) != REQUEST_SIZE or data[4:8] != TAG:
        return None
    port = struct.unpack("!H", data[28:30])[0]
    return data[0], data[8:28], port, field_text(data[32:160])


def build_reply(serial, product, mac, version, hardware, address):
    reply = bytearray(REPLY_SIZE)
    reply[4:8] = TAG
    reply[8:28] = text_field(serial, 20)
    reply[28:48] = text_field(product, 20)
    reply[48:54] = mac_bytes(mac)
    reply[54:74] = text_field(version, 20)
    reply[74:94] = text_field(hardware, 20)
    reply[94:98] = socket.inet_aton(address)
    return bytes(reply)


class RecoveryLoader:
    """Listens on the group's port 4810 (joined on the device's address) and
    on its own address at that port; runs on a thread of its own."""

    def __init__(self, device, cfg, log):
        self.device = device
        self.cfg = cfg
        self.log = log
        self.serial = cfg.recovery_serial if cfg.recovery_serial is not None \
            else cfg.serial
        self.socks = []
        self.sender = None
        self.thread = None

    def open(self):
        address = self.cfg.address
        group_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        unicast = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            group_sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            group_sock.bind((GROUP, DEVICE_PORT))
            group_sock.setsockopt(
                socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                socket.inet_aton(GROUP) + socket.inet_aton(address))
            hear_own_interface_only(group_sock)
            # Replies leave from the device's own address and port 4810;
            # a request sent there directly is heard too.
            unicast.bind((address, DEVICE_PORT))
        except OSError:
            group_sock.close()
            unicast.close()
            raise
        self.socks = [group_sock, unicast]
        self.sender = unicast
        self.thread = threading.Thread(target=self._serve, name="recovery",
                                       daemon=True)
        self.thread.start()
        self.log("recovery_listening", group=GROUP, port=DEVICE_PORT,
                 interface=address, serial=self.serial)

    def close(self):
        """Called once the device's stop is set: the thread leaves its
        select within 0.2 s, and only then are the sockets closed, so that
        port 4810 is free again when this returns."""
        if self.thread is not None:
            self.thread.join(1.0)
        for sock in self.socks:
            sock.close()
        self.socks = []

    def _serve(self):
        stop = self.device.stop
        while not stop.is_set() and self.socks:
            try:
                ready, _, _ = select.select(self.socks, [], [], 0.2)
            except (OSError, ValueError):
                return  # closed under us at shut-down
            for sock in ready:
                try:
                    data, peer = sock.recvfrom(2048)
                except OSError:
                    continue
                self._handle(data, peer, sock is self.socks[0])

    def _handle(self, data, peer, via_group):
        request = parse_request(data)
        source = f"{peer[0]}:{peer[1]}"
        if request is None:
            self.log("recovery_ignored", length=len(data), source=source)
            return
        kind, serial_raw, port, name = request
        serial = field_text(serial_raw)
        # The typed serial is compared byte for byte, zero padding included.
        matches = serial_raw == text_field(self.serial, 20)
        self.log("recovery_request", kind=kind, serial=serial,
                 matches=matches, source=source, group=via_group,
                 tftp_port=port if kind == KIND_DOWNLOAD else None,
                 name=name if kind == KIND_DOWNLOAD else None)
        if not matches or kind not in (KIND_DISCOVERY, KIND_DOWNLOAD):
            return
        self._reply(peer)
        if kind == KIND_DOWNLOAD:
            self.device.recovery_download(peer[0], port, name)

    def _reply(self, peer):
        cfg = self.cfg
        with self.device.lock:
            values = dict(self.device.values)
        address = cfg.recovery_reply_address or cfg.address
        reply = build_reply(self.serial, values["product"], cfg.mac,
                            values["version"], values["hardware"], address)
        try:
            self.sender.sendto(reply, peer)
        except OSError as exc:
            self.log("recovery_send_failed", error=str(exc))
            return
        self.log("recovery_reply", to=f"{peer[0]}:{peer[1]}",
                 serial=self.serial, address=address, bytes=len(reply))
