#!/usr/bin/env python3
"""Computes, with hashlib only, the Authorization lines that
tests/host/digest_test.cpp expects for its fixed inputs, and prints them
as C++ string literals. Run it and paste the output when a case changes:

    python3 tests/host/support/digest_expected.py
"""
import hashlib


def md5_hex(text):
    return hashlib.md5(text).hexdigest()


def response(user, realm, password, nonce, cnonce, nc, algorithm, qop, uri):
    h = hashlib.md5(b"%s:%s:%s" % (user, realm, password))
    if algorithm.lower() == b"md5-sess":
        h = hashlib.md5(h.digest() + b":" + nonce + b":" + cnonce)
    ha1 = h.hexdigest().encode()
    a2 = b"GET:" + uri
    if qop.lower() == b"auth-int":
        a2 += b":" + md5_hex(b"").encode()
    ha2 = md5_hex(a2).encode()
    if qop:
        data = b":".join([ha1, nonce, b"%09x" % nc, cnonce, qop, ha2])
    else:
        data = b":".join([ha1, nonce, ha2])
    return md5_hex(data)


def line(user, realm, password, nonce, cnonce, nc, algorithm, qop, opaque, uri):
    digest = response(user, realm, password, nonce, cnonce, nc, algorithm,
                      qop, uri)
    text = (b'Authorization: Digest username="%s",realm="%s",nonce="%s",'
            b'uri="%s",algorithm="%s",response="%s"'
            % (user, realm, nonce, uri, algorithm, digest.encode()))
    if opaque:
        text += b',opaque="%s"' % opaque
    if qop:
        text += b',qop=%s,nc=%09x,cnonce="%s"' % (qop, nc, cnonce)
    return text + b"\r\n"


# (name, realm, nonce, algorithm, qop, opaque, nonce count), with user
# "admin", password "orva-Pa55", uri "/admin/advanced" and cnonce "3f2a".
CASES = [
    ("NoQopNoAlgorithm", b"ORVA Device", b"a1b2c3d4e5", b"", b"", b"", 1),
    ("AuthMd5Opaque", b"ORVA", b"n0nce-2", b"MD5", b"auth",
     b"5ccc069c403ebaf9f0171e9517f40e41", 1),
    ("AuthListNoAlgorithm", b"ORVA", b"XyZ123", b"", b"auth,auth-int", b"", 1),
    ("AuthIntMd5Sess", b"ORVA", b"n-4", b"MD5-sess", b"auth-int", b"op4", 1),
    ("AuthIntOddCaseSess", b"ORVA", b"n-5", b"md5-SESS", b"Auth-Int", b"", 1),
    ("NoQopOddCaseSess", b"ORVA", b"n-6", b"mD5-SeSs", b"", b"op6", 1),
    ("AuthCount26", b"ORVA", b"n-7", b"MD5", b"auth", b"", 26),
]

if __name__ == "__main__":
    for name, realm, nonce, algorithm, qop, opaque, nc in CASES:
        text = line(b"admin", realm, b"orva-Pa55", nonce, b"3f2a", nc,
                    algorithm, qop, opaque, b"/admin/advanced")
        literal = text.decode().replace("\\", "\\\\").replace('"', '\\"')
        literal = literal.replace("\r\n", "\\r\\n")
        print('%s: "%s"' % (name, literal))
    # The password-bearing request of tests/host/http_test.cpp: realm "ORVA",
    # nonce "abc123", qop "auth", cnonce "7b", count 5, uri "/admin/advanced".
    text = line(b"admin", b"ORVA", b"s3cret-Pa55", b"abc123", b"7b", 5, b"",
                b"auth", b"", b"/admin/advanced")
    print('HttpRequest: "%s"' % text.decode().replace('"', '\\"')
          .replace("\r\n", "\\r\\n"))
