"""MD5 message digest (RFC 1321), written out in Python.

The simulated device checks the wizard's Digest responses with this code
rather than hashlib, so that the device's arithmetic is an implementation
of its own and not the same library the wizard might have been checked with.
"""

import math
import struct

# RFC 1321 section 3.4: T[i] = floor(2^32 * abs(sin(i))), i = 1..64.
_T = [int(abs(math.sin(i + 1)) * 4294967296) & 0xFFFFFFFF for i in range(64)]

# Per-round shift amounts, RFC 1321 section 3.4 (S11..S44).
_SHIFTS = ([7, 12, 17, 22] * 4 + [5, 9, 14, 20] * 4 +
           [4, 11, 16, 23] * 4 + [6, 10, 15, 21] * 4)

_MASK = 0xFFFFFFFF


def _rotate_left(value, count):
    value &= _MASK
    return ((value << count) | (value >> (32 - count))) & _MASK


def _compress(state, block):
    """One application of the four rounds to a 64-byte block (section 3.4)."""
    words = struct.unpack("<16I", block)
    a, b, c, d = state
    for i in range(64):
        if i < 16:
            f = (b & c) | (~b & d)
            g = i
        elif i < 32:
            f = (d & b) | (~d & c)
            g = (5 * i + 1) % 16
        elif i < 48:
            f = b ^ c ^ d
            g = (3 * i + 5) % 16
        else:
            f = c ^ (b | (~d & _MASK))
            g = (7 * i) % 16
        f = (f + a + _T[i] + words[g]) & _MASK
        a, d, c = d, c, b
        b = (b + _rotate_left(f, _SHIFTS[i])) & _MASK
    return [(x + y) & _MASK for x, y in zip(state, (a, b, c, d))]


class MD5:
    """Incremental MD5: update() any number of times, then digest()."""

    def __init__(self, data=b""):
        # Section 3.3: the initial chaining words.
        self._state = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
        self._pending = b""
        self._length = 0
        if data:
            self.update(data)

    def update(self, data):
        data = bytes(data)
        self._length += len(data)
        buffer = self._pending + data
        whole = len(buffer) - len(buffer) % 64
        for offset in range(0, whole, 64):
            self._state = _compress(self._state, buffer[offset:offset + 64])
        self._pending = buffer[whole:]
        return self

    def digest(self):
        # Sections 3.1 and 3.2: a 1 bit, zeros to 56 mod 64, then the length
        # in bits as 64 bits, low-order word first. The object stays usable.
        bit_length = (self._length * 8) & 0xFFFFFFFFFFFFFFFF
        padding = b"\x80" + b"\x00" * ((55 - self._length) % 64)
        tail = self._pending + padding + struct.pack("<Q", bit_length)
        state = list(self._state)
        for offset in range(0, len(tail), 64):
            state = _compress(state, tail[offset:offset + 64])
        return struct.pack("<4I", *state)

    def hexdigest(self):
        return self.digest().hex()


def md5_bytes(data):
    """The 16 raw bytes of the MD5 of data (bytes or str, str as UTF-8)."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    return MD5(data).digest()


def md5_hex(data):
    """The 32 lower-case hexadecimal characters of the MD5 of data."""
    return md5_bytes(data).hex()
