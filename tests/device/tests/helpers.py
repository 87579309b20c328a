"""Shared pieces of the simulated device's self-tests: the import path, an
in-process device on a loopback address, and a client that talks like the
wizard (one GET, read until close, its own form of Authorization line)."""

import hashlib
import os
import re
import socket
import sys
import time

DEVICE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if DEVICE_DIR not in sys.path:
    sys.path.insert(0, DEVICE_DIR)

from orva_device.config import parse_args  # noqa: E402
from orva_device.device import Device  # noqa: E402
from orva_device.eventlog import EventLog  # noqa: E402


def start_device(*settings, address="127.0.0.21"):
    """A running Device on address, on a free port, silent log."""
    cfg = parse_args(["--address", address, "--http-port", "0",
                      "--log", os.devnull] + list(settings))
    device = Device(cfg, EventLog(os.devnull))
    device.start()
    return device


def device_port(device):
    return device.listeners[0].port


def wizard_get(address, port, path, authorization=None, timeout=5.0):
    """The wizard's exchange: request line, Host line, optional
    Authorization line, Connection: close, empty line; then read until the
    server closes."""
    request = f"GET {path} HTTP/1.1\r\nHost: {address}\r\n"
    if authorization:
        request += authorization + "\r\n"
    request += "Connection: close\r\n\r\n"
    with socket.create_connection((address, port), timeout=timeout) as sock:
        sock.sendall(request.encode("latin-1"))
        data = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                return data
            data += piece


def quoted_param(text, name):
    """The wizard's reading of a challenge: only name="value" counts."""
    match = re.search(re.escape(name) + r'="([^"]*)', text)
    return match.group(1) if match else ""


def challenge_of(response):
    head = response.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    index = head.find("WWW-Authenticate:")
    return head[index:] if index >= 0 else None


def md5_hex(text):
    return hashlib.md5(text.encode("latin-1") if isinstance(text, str)
                       else text).hexdigest()


def wizard_authorization(challenge, user, password, uri, count, cnonce="1a2b"):
    """The wizard's Authorization line for a challenge text, computed with
    hashlib: nine-digit nc, quoted algorithm, unquoted qop, md5-sess over the
    raw 16 bytes, the entity hash only for a qop of exactly auth-int."""
    realm = quoted_param(challenge, "realm")
    nonce = quoted_param(challenge, "nonce")
    qop = quoted_param(challenge, "qop")
    algorithm = quoted_param(challenge, "algorithm")
    opaque = quoted_param(challenge, "opaque")
    inner = hashlib.md5(f"{user}:{realm}:{password}".encode()).digest()
    if algorithm.lower() == "md5-sess":
        ha1 = md5_hex(inner + f":{nonce}:{cnonce}".encode())
    else:
        ha1 = inner.hex()
    a2 = f"GET:{uri}"
    if qop.lower() == "auth-int":
        a2 += ":" + md5_hex(b"")
    nc = f"{count:09x}" if qop else ""
    if qop:
        response = md5_hex(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{md5_hex(a2)}")
    else:
        response = md5_hex(f"{ha1}:{nonce}:{md5_hex(a2)}")
    line = (f'Authorization: Digest username="{user}",realm="{realm}",'
            f'nonce="{nonce}",uri="{uri}",algorithm="{algorithm}",'
            f'response="{response}"')
    if opaque:
        line += f',opaque="{opaque}"'
    if qop:
        line += f',qop={qop},nc={nc},cnonce="{cnonce}"'
    return line


def status_of(response):
    line = response.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def wait_for(predicate, seconds=10.0, step=0.02):
    """Poll predicate until true or seconds pass; returns its last value."""
    end = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)
