"""The device's web server: one request per connection, answered and closed
(or, when so set, kept open after the response as an HTTP/1.1 server may),
with faults injected on demand."""

import select
import socket
import struct
import threading
import time


MAX_HEAD = 65536
HEAD_TIMEOUT = 10.0
MAX_CONNECTIONS = 64


class HttpListener:
    """A listening socket on one address, with its accept thread.

    open() and close() let the device stop listening while it flashes
    (connections are then refused) and listen again when it is back.
    """

    def __init__(self, device, address, port):
        self.device = device
        self.address = address
        self.port = port
        self._sock = None
        self._thread = None
        self._stop = threading.Event()

    def open(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.address, self.port))
        sock.listen(16)
        self.port = sock.getsockname()[1]
        self._sock = sock
        self._stop.clear()
        self._thread = threading.Thread(target=self._accept_loop,
                                        name=f"http-{self.address}",
                                        daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=2)
        if self._sock:
            self._sock.close()
            self._sock = None

    def _accept_loop(self):
        while not self._stop.is_set():
            if not self.device.accepting():
                time.sleep(0.05)  # flashing with connections held: wait
                continue
            ready, _, _ = select.select([self._sock], [], [], 0.1)
            if not ready or self._stop.is_set():
                continue
            try:
                conn, peer = self._sock.accept()
            except OSError:
                continue
            if threading.active_count() > MAX_CONNECTIONS:
                self.device.log("http_overload", peer=f"{peer[0]}:{peer[1]}")
                conn.close()
                continue
            threading.Thread(target=self.device.serve_connection,
                             args=(conn, peer, self.address),
                             daemon=True).start()


def read_request_head(conn, stop):
    """Bytes of the request up to and including the empty line, or what came
    before the peer closed, went silent for HEAD_TIMEOUT, or stop was set."""
    data = b""
    deadline = time.monotonic() + HEAD_TIMEOUT
    conn.settimeout(0.2)
    while b"\r\n\r\n" not in data and len(data) < MAX_HEAD:
        if stop.is_set() or time.monotonic() > deadline:
            break
        try:
            piece = conn.recv(4096)
        except socket.timeout:
            continue
        except OSError:
            break
        if not piece:
            break
        data += piece
    return data


def parse_request_head(data):
    """(method, target, version, headers, raw_headers) or None.

    headers maps lower-case names to the last value; raw_headers keeps every
    line as sent.
    """
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        return None
    headers, raw = {}, []
    for line in lines[1:]:
        if not line:
            continue
        raw.append(line)
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().lower()] = value.strip()
    return parts[0], parts[1], parts[2], headers, raw


def send_all_and_close(conn, data):
    try:
        conn.settimeout(10)
        if data:
            conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        conn.close()


def reset_connection(conn):
    # SO_LINGER with a zero time makes close() send RST instead of FIN.
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        struct.pack("ii", 1, 0))
    finally:
        conn.close()


def hold_open(conn, seconds, stop):
    """Keep the connection open for seconds (None: until stop), then close.
    Returns who ended it: "client" (the peer closed first), "device" (the
    time was over) or "stop"."""
    end = None if seconds is None else time.monotonic() + seconds
    conn.settimeout(0.2)
    ended_by = "device"
    while end is None or time.monotonic() < end:
        if stop.is_set():
            ended_by = "stop"
            break
        try:
            if conn.recv(4096) == b"":
                ended_by = "client"  # the peer gave up and closed
                break
        except socket.timeout:
            continue
        except OSError:
            ended_by = "client"
            break
    send_all_and_close(conn, b"")
    return ended_by


def frame_response(data, chunk_size, persistent):
    """The response bytes as the device sends them: with chunk_size, the
    body chunked (no Content-Length; HTTP/1.1 responses only, as HTTP/1.0
    has no chunks); when persistent, without its Connection: close."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return data
    lines = head.split(b"\r\n")
    chunked = chunk_size > 0 and lines[0].startswith(b"HTTP/1.1")
    kept = [line for line in lines
            if not (persistent and line.lower() == b"connection: close")
            and not (chunked and line.lower().startswith(b"content-length:"))]
    if chunked:
        kept.append(b"Transfer-Encoding: chunked")
        pieces = [body[at:at + chunk_size]
                  for at in range(0, len(body), chunk_size)]
        body = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece)
                        for piece in pieces) + b"0\r\n\r\n"
    return b"\r\n".join(kept) + b"\r\n\r\n" + body


def garbage_bytes(count):
    # Bytes that cannot be read as an HTTP status line: binary noise.
    pattern = bytes((i * 37 + 11) & 0xFF for i in range(256))
    return (pattern * (count // 256 + 1))[:count]

