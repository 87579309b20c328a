"""HTTP Digest access authentication, server side (RFC 2617, RFC 2069).

Builds the device's challenges, keeps its nonces according to the chosen
policy, parses the Authorization header a client sends and checks it the way
a real embedded web server would. All hashing goes through our own MD5.
"""

import os
import threading

from .md5 import md5_bytes, md5_hex

HEX_DIGITS = set("0123456789abcdefABCDEF")

# Verdicts of check_authorization(); "ok" is the only one that lets a
# request through.
OK = "ok"


def parse_auth_params(text):
    """Split 'a="x", b=y,c="z"' into a dict (RFC 2617 section 1.2 auth-param).

    Names are folded to lower case; quoted values may hold commas and
    backslash-escaped characters (RFC 2616 section 2.2 quoted-pair).
    Returns None when the text is not a well-formed list.
    """
    params = {}
    last_token = None  # name of the latest unquoted value
    i, n = 0, len(text)
    while i < n:
        while i < n and text[i] in " \t,":
            i += 1
        if i >= n:
            break
        start = i
        while i < n and text[i] not in "= \t,":
            i += 1
        name = text[start:i].lower()
        while i < n and text[i] in " \t":
            i += 1
        if name and (i >= n or text[i] == ",") and last_token is not None:
            # A bare word after an unquoted value: the value was a list
            # written without quotes (qop=auth,auth-int). Keep it whole.
            params[last_token] += "," + text[start:i]
            continue
        if not name or i >= n or text[i] != "=":
            return None
        i += 1
        while i < n and text[i] in " \t":
            i += 1
        if i < n and text[i] == '"':
            i += 1
            value = []
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    i += 1
                value.append(text[i])
                i += 1
            if i >= n:
                return None  # unterminated quoted string
            i += 1
            params[name] = "".join(value)
            last_token = None
        else:
            start = i
            while i < n and text[i] not in " \t,":
                i += 1
            params[name] = text[start:i]
            last_token = name
        while i < n and text[i] in " \t":
            i += 1
        if i < n and text[i] != ",":
            return None
    return params


def parse_authorization(header_value):
    """(scheme, params) of an Authorization value; params None if malformed."""
    value = header_value.strip()
    scheme, _, rest = value.partition(" ")
    if scheme.lower() != "digest":
        return scheme, None
    return scheme, parse_auth_params(rest)


def ha1(algorithm, user, realm, password, nonce, cnonce):
    """H(A1), RFC 2617 section 3.2.2.2.

    For MD5-sess the inner hash enters as its 16 raw bytes, as the RFC's
    reference code does (section 3.5 DigestCalcHA1), not as hex text.
    """
    inner = md5_bytes(f"{user}:{realm}:{password}")
    if algorithm.lower() == "md5-sess":
        return md5_hex(inner + f":{nonce}:{cnonce}".encode("utf-8"))
    return inner.hex()


def request_digest(h_a1, nonce, nc, cnonce, qop, method, uri, body=b""):
    """request-digest, RFC 2617 section 3.2.2.1 (RFC 2069 form without qop).

    A2 carries H(entity-body) only when the qop text is "auth-int" itself
    (section 3.2.2.3); nc and qop enter exactly as the client wrote them.
    """
    a2 = f"{method}:{uri}"
    if qop.lower() == "auth-int":
        a2 += ":" + md5_hex(body)
    h_a2 = md5_hex(a2)
    if qop:
        data = f"{h_a1}:{nonce}:{nc}:{cnonce}:{qop}:{h_a2}"
    else:
        data = f"{h_a1}:{nonce}:{h_a2}"
    return md5_hex(data)


class NonceKeeper:
    """The device's nonces, under one of the policies:

    stay    -- one nonce for the life of the process, restarts included;
    restart -- one nonce per boot: a new one after every restart (flash);
    rotate  -- a new nonce with every challenge;
    stale   -- like restart, but a nonce goes stale after `uses` accepted
               requests (default 1) and is then challenged with a fresh one.

    `uses` also limits the nonces of the other policies (0: no limit).

    Every nonce issued in the current boot stays valid (unless stale), so a
    client that answers an older challenge is not refused for that alone.
    """

    POLICIES = ("stay", "restart", "rotate", "stale")

    def __init__(self, policy="stay", uses=0, fixed_nonce=None):
        if policy not in self.POLICIES:
            raise ValueError(f"unknown nonce policy {policy!r}")
        self.policy = policy
        self.uses = uses if uses else (1 if policy == "stale" else 0)
        self._fixed = fixed_nonce
        self._lock = threading.Lock()
        self._serial = 0
        self._valid = {}        # nonce -> accepted-request count
        self._highest_nc = {}   # nonce -> highest nonce count accepted
        self._current = None
        self._new_current()

    def _make(self):
        self._serial += 1
        if self._fixed and self._serial == 1:
            return self._fixed
        return os.urandom(12).hex() + f"{self._serial:04x}"

    def _new_current(self):
        self._current = self._make()
        self._valid[self._current] = 0
        self._highest_nc[self._current] = -1

    def for_challenge(self):
        """The nonce to put into the next 401."""
        with self._lock:
            if self.policy == "rotate":
                self._new_current()
            elif self._valid.get(self._current) is None:
                self._new_current()
            return self._current

    def current(self):
        with self._lock:
            return self._current

    def restart(self):
        """The device rebooted: forget every nonce unless the policy is stay."""
        with self._lock:
            if self.policy == "stay":
                return
            self._valid.clear()
            self._highest_nc.clear()
            self._new_current()

    def is_valid(self, nonce):
        """Whether nonce was issued in this boot and is not used up."""
        with self._lock:
            return nonce in self._valid

    def nc_fresh(self, nonce, nc_value):
        with self._lock:
            return nc_value > self._highest_nc.get(nonce, -1)

    def accept(self, nonce, nc_value):
        """Record an accepted request; a used-up nonce is replaced."""
        with self._lock:
            if nonce not in self._valid:
                return
            self._valid[nonce] += 1
            if nc_value is not None:
                self._highest_nc[nonce] = max(self._highest_nc[nonce],
                                              nc_value)
            if self.uses and self._valid[nonce] >= self.uses:
                del self._valid[nonce]
                if nonce == self._current:
                    self._new_current()


class DigestGuard:
    """Challenges and checks for one protected device.

    qop: None or the text to offer ("auth", "auth,auth-int", "auth-int");
    algorithm: None or the text to announce ("MD5", "MD5-sess");
    unquoted: parameter names to write without quotes in the challenge.
    """

    def __init__(self, user, password, realm, qop=None, algorithm=None,
                 opaque=None, nonces=None, unquoted=(), strict_qop=False,
                 nc_check=True):
        self.user = user
        self.password = password
        self.realm = realm
        self.qop = qop
        self.algorithm = algorithm
        self.opaque = opaque
        self.nonces = nonces or NonceKeeper()
        self.unquoted = set(unquoted)
        self.strict_qop = strict_qop
        self.nc_check = nc_check

    def _param(self, name, value):
        if name in self.unquoted:
            return f"{name}={value}"
        return f'{name}="{value}"'

    def challenge(self, stale=False, omit=()):
        """(header value, nonce) of a WWW-Authenticate challenge.

        omit names parameters to leave out (a deliberately unusable
        challenge lacks realm or nonce).
        """
        nonce = self.nonces.for_challenge()
        parts = []
        if "realm" not in omit:
            parts.append(self._param("realm", self.realm))
        if "nonce" not in omit:
            parts.append(self._param("nonce", nonce))
        if self.qop:
            parts.append(self._param("qop", self.qop))
        if self.algorithm:
            parts.append(self._param("algorithm", self.algorithm))
        if self.opaque:
            parts.append(self._param("opaque", self.opaque))
        if stale:
            parts.append("stale=TRUE")  # RFC 2617 section 3.2.1: unquoted
        return "Digest " + ", ".join(parts), nonce

    def check(self, header_value, method, request_uri):
        """Check one Authorization header value.

        Returns (verdict, details): verdict "ok" or a word naming the first
        fault found; details holds the parsed fields for the log and, for a
        stale nonce, whether the digest itself was right.
        """
        if header_value is None:
            return "missing", {}
        scheme, params = parse_authorization(header_value)
        if params is None:
            return ("not-digest" if scheme.lower() != "digest"
                    else "malformed"), {}
        details = {k: params.get(k) for k in (
            "username", "realm", "nonce", "uri", "algorithm", "response",
            "opaque", "qop", "nc", "cnonce")}
        for required in ("username", "realm", "nonce", "uri", "response"):
            if params.get(required) is None:
                return "malformed", details
        qop = params.get("qop")
        nc = params.get("nc")
        cnonce = params.get("cnonce")
        nc_value = None
        if qop is not None:
            # RFC 2617 section 3.2.2: nc and cnonce must come with qop. We
            # accept a count of any length of hex digits and hash it as sent.
            if nc is None or cnonce is None:
                return "malformed", details
            if not nc or not set(nc) <= HEX_DIGITS:
                return "bad-nc", details
            nc_value = int(nc, 16)
        # RFC 2617 section 3.2.2.5: the uri must name the request's target.
        if params["uri"] != request_uri:
            return "uri-mismatch", details
        if params["username"] != self.user:
            return "wrong-user", details
        if params["realm"] != self.realm:
            return "wrong-realm", details
        if self.opaque and params.get("opaque") != self.opaque:
            return "opaque-mismatch", details
        if self.qop:
            if qop is None:
                return "qop-missing", details
            offered = [t.strip().lower() for t in self.qop.split(",")]
            sent = [t.strip().lower() for t in qop.split(",")]
            if self.strict_qop and (len(sent) != 1 or sent[0] not in offered):
                return "qop-invalid", details
            if not all(t in offered for t in sent):
                return "qop-invalid", details
        announced = (self.algorithm or "MD5").lower()
        claimed = (params.get("algorithm") or "MD5").lower()
        if claimed != announced:
            return "algorithm-mismatch", details
        h_a1 = ha1(claimed, params["username"], self.realm, self.password,
                   params["nonce"], cnonce or "")
        expected = request_digest(h_a1, params["nonce"], nc or "",
                                  cnonce or "", qop or "", method,
                                  params["uri"])
        digest_right = expected == params["response"].lower()
        if not self.nonces.is_valid(params["nonce"]):
            # RFC 2617 section 3.2.1: a right digest under a nonce we no
            # longer honour is "stale"; the new challenge says so.
            details["digest_right"] = digest_right
            return ("stale" if digest_right else "unknown-nonce"), details
        if not digest_right:
            return "wrong-response", details
        if self.nc_check and nc_value is not None and \
                not self.nonces.nc_fresh(params["nonce"], nc_value):
            return "nc-replay", details
        self.nonces.accept(params["nonce"], nc_value)
        return OK, details
