"""Command-line options of the simulated device and their key=value form.

Every option --some-name VALUE can also be given as some_name=VALUE (or
some-name=VALUE), either with --set or as a bare argument, so that a scenario
line such as "device password=secret qop=auth fault=close-empty@first" maps
onto options one to one. Options that may repeat (fault, tftp_fault,
http_extra) collect every value; a value may also list several, separated by
commas.
"""

import argparse
import ipaddress

FIELDS = ("product", "mac", "version", "hardware", "serial")

# Kinds of HTTP fault, and whether the device still acts on a download
# command that it answered with this fault (it did receive the command).
HTTP_FAULTS = {
    "no-answer": True,            # read the request, never answer, hold open
    "close-empty": True,          # read the request, close without a byte
    "keep-open": True,            # answer, then hold open ARG s (or for ever)
    "unusable-challenge": False,  # 401 lacking realm or nonce (ARG)
    "challenge": True,            # a usable Digest 401, the command run anyway
    "injected-challenge": False,  # 401 whose realm smuggles a line end and a request
    "refuse": False,              # do not listen at all: connection refused
    "garbage": True,              # ARG bytes (default 64) of non-HTTP noise
    "reset": True,                # read the request, close with a TCP reset
    "delay": True,                # answer after ARG seconds
    "http10": True,               # the status line says HTTP/1.0
    "status": False,              # answer with status ARG (e.g. 500)
}
WHENS = ("always", "first", "command", "status", "after-flash",
         "first-after-flash", "request")

TFTP_FAULTS = ("drop-data", "drop-ack", "dup-ack", "pause-ack", "error", "error-continue",
               "stall", "no-rrq", "foreign-ack")


class Fault:
    """One HTTP fault: kind, its argument (text or None) and when it applies."""

    def __init__(self, kind, arg, when, when_arg):
        self.kind, self.arg, self.when, self.when_arg = kind, arg, when, when_arg

    def __repr__(self):
        return f"Fault({self.kind!r}, {self.arg!r}, {self.when!r}, {self.when_arg!r})"

    def as_text(self):
        text = self.kind + (f":{self.arg}" if self.arg is not None else "")
        when = self.when + (f":{self.when_arg}" if self.when_arg else "")
        return f"{text}@{when}"


def parse_fault(text):
    """KIND[:ARG][@WHEN[:N]] -> Fault; WHEN defaults to always."""
    spec, _, when_text = text.strip().partition("@")
    kind, _, arg = spec.partition(":")
    if kind not in HTTP_FAULTS:
        raise argparse.ArgumentTypeError(
            f"unknown fault {kind!r} (one of {', '.join(HTTP_FAULTS)})")
    when, _, when_arg = (when_text or "always").partition(":")
    if when not in WHENS:
        raise argparse.ArgumentTypeError(
            f"unknown fault selector {when!r} (one of {', '.join(WHENS)})")
    if when == "request" and not when_arg.isdigit():
        raise argparse.ArgumentTypeError("request selector needs @request:N")
    if kind == "refuse" and when not in ("always", "after-flash"):
        raise argparse.ArgumentTypeError(
            "refuse applies only @always or @after-flash: a device that does "
            "not listen cannot pick a request (use reset for that)")
    if kind in ("delay", "status") and not arg:
        raise argparse.ArgumentTypeError(f"{kind} needs an argument")
    if kind == "unusable-challenge" and arg not in (
            "", "no-realm", "no-nonce", "unquoted"):
        raise argparse.ArgumentTypeError(
            "unusable-challenge takes no-realm, no-nonce or unquoted")
    return Fault(kind, arg if arg != "" else None, when,
                 int(when_arg) if when_arg else None)


class TftpFault:
    def __init__(self, kind, block, extra):
        self.kind, self.block, self.extra = kind, block, extra

    def __repr__(self):
        return f"TftpFault({self.kind!r}, {self.block!r}, {self.extra!r})"


def parse_tftp_fault(text):
    """KIND[:BLOCK[:EXTRA...]] -> TftpFault; BLOCK may be 'all' for dup-ack."""
    parts = text.strip().split(":")
    kind = parts[0]
    if kind not in TFTP_FAULTS:
        raise argparse.ArgumentTypeError(
            f"unknown tftp fault {kind!r} (one of {', '.join(TFTP_FAULTS)})")
    if kind == "no-rrq":
        return TftpFault(kind, None, [])
    if len(parts) < 2:
        raise argparse.ArgumentTypeError(f"{kind} needs a block number")
    if parts[1] == "all" and kind == "dup-ack":
        block = "all"
    elif parts[1].isdigit():
        block = int(parts[1])
    else:
        raise argparse.ArgumentTypeError(f"bad block number in {text!r}")
    return TftpFault(kind, block, parts[2:])


def ipv4(text):
    try:
        return str(ipaddress.IPv4Address(text))
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def yes_no(text):
    lowered = text.lower()
    if lowered in ("yes", "true", "on", "1"):
        return True
    if lowered in ("no", "false", "off", "0"):
        return False
    raise argparse.ArgumentTypeError(f"expected yes or no, not {text!r}")


def field_name(text):
    if text not in FIELDS and text != "all":
        raise argparse.ArgumentTypeError(
            f"unknown field {text!r} (one of {', '.join(FIELDS)}, all)")
    return text


def hold_seconds(text):
    """Seconds (0: none), or 'forever' (None): until the peer closes."""
    if text.lower() == "forever":
        return None
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected seconds or forever, not {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError("seconds cannot be negative")
    return value


def optional_text(text):
    """'none' (or empty) means absent."""
    return None if text.lower() in ("", "none") else text


# (key, type, default, repeatable, help). The option is --key with '_' as '-'.
OPTIONS = [
    ("address", ipv4, "127.0.0.1", False,
     "IPv4 address the device listens on and sends TFTP from"),
    ("http_port", int, 80, False, "TCP port of the web server"),
    ("http_extra", ipv4, None, True,
     "another address to serve HTTP on (e.g. the rrq_from address)"),
    ("user", str, "admin", False, "user name the Digest guard accepts"),
    ("password", optional_text, None, False,
     "password of the Digest guard; absent: pages are not protected"),
    ("realm", str, "ORVA", False, "realm of the Digest challenge"),
    ("qop", optional_text, None, False,
     "qop text offered: none, auth, auth,auth-int, auth-int"),
    ("algorithm", optional_text, None, False,
     "algorithm announced: none, MD5, MD5-sess"),
    ("opaque", optional_text, None, False, "opaque value to send (none: no opaque)"),
    ("nonce", str, "stay", False, "nonce policy: stay, restart, rotate, stale"),
    ("nonce_uses", int, 0, False,
     "accepted requests after which a nonce goes stale (0: never; stale policy: 1)"),
    ("nonce_value", optional_text, None, False,
     "the first nonce, for reproducible runs (later ones are random)"),
    ("unquoted", str, None, True,
     "challenge parameter written without quotes (realm, nonce, qop, algorithm, opaque)"),
    ("challenge_decoys", yes_no, False, False,
     "put decoys before the challenge's own parameters, named to hold the real "
     "names (cnonce, xrealm, xqop, xopaque)"),
    ("basic_challenge", str, "none", False,
     "a Basic challenge offered before the Digest one: none, line (a "
     "WWW-Authenticate line of its own before the Digest line) or same-line "
     "(first on the Digest challenge's line)"),
    ("strict_qop", yes_no, False, False,
     "accept only a single offered qop token (refuses a qop list sent back whole)"),
    ("nc_check", yes_no, True, False,
     "refuse a nonce count not above the last accepted one for that nonce"),
    ("product", str, "ORVA-K20", False, "Product Name on the status page"),
    ("mac", str, "00:0E:08:12:34:56", False, "MAC Address on the status page"),
    ("version", str, "1.0.0", False, "Software Version before any flash"),
    ("hardware", str, "1.2", False, "Hardware Version on the status page"),
    ("serial", str, "ORV012345678", False, "Serial Number on the status page"),
    ("omit_labels", field_name, None, True,
     "field whose label the page leaves out (product, mac, version, hardware, serial, all)"),
    ("long_value", field_name, None, True,
     "field whose value is stretched to long_value_length characters"),
    ("long_value_length", int, 200, False, "length of a stretched value"),
    ("page_style", str, "table", False,
     "markup of the values: table (<td> cells) or bold (<b>Label</b> value <br>)"),
    ("page_bytes", int, 0, False,
     "make every status page response exactly this many bytes (0: natural size)"),
    ("page_pad", str, "after", False,
     "where page_bytes padding goes: after or before the values"),
    ("http_version", str, "1.1", False, "HTTP version of the status line: 1.1 or 1.0"),
    ("keep_open", hold_seconds, 0.0, False,
     "seconds every connection stays open after its response, whatever the "
     "request's Connection: close says (forever: until the client closes); "
     "its responses then carry no Connection: close"),
    ("echo_request", str, "no", False,
     "the status page shows the request it answers (its line and headers, "
     "Authorization included) many times over at shifting offsets: no, raw "
     "or html (quotes escaped as &quot;)"),
    ("chunk_size", int, 0, False,
     "send every HTTP/1.1 response body chunked (Transfer-Encoding: chunked, "
     "no Content-Length) in chunks of this many bytes (0: one body with its "
     "Content-Length)"),
    ("omit_after_flash", field_name, None, True,
     "field whose label the status page leaves out once the device has "
     "flashed (product, mac, version, hardware, serial, all)"),
    ("fault", parse_fault, None, True, "HTTP fault KIND[:ARG][@WHEN[:N]]"),
    ("command_delay", float, 0.0, False,
     "seconds between answering the download command and sending the RRQ"),
    ("tftp_port", int, 0, False, "local UDP port of the TFTP client (0: ephemeral)"),
    ("rrq_from", ipv4, None, False,
     "source address of the whole TFTP transfer (default: address)"),
    ("rrq_name", optional_text, None, False,
     "file name to ask for instead of the one in the download command"),
    ("rrq_name_transform", str, "none", False,
     "change the asked name: none, upper, lower, swapcase, strip-slash"),
    ("tftp_mode", str, "octet", False, "transfer mode in the RRQ"),
    ("tftp_options", str, "tsize,timeout", False,
     "options in the RRQ: tsize, timeout, both, or none"),
    ("tftp_timeout", int, 5, False, "value of the timeout option asked for"),
    ("tftp_retry_seconds", float, 3.0, False,
     "silence after which the client resends its last packet"),
    ("tftp_retries", int, 5, False, "resends before the client gives up"),
    ("tftp_dally_seconds", float, 0.5, False,
     "time after the last ACK to re-acknowledge a resent final block"),
    ("oack_strict", yes_no, False, False,
     "abort with ERROR 8 on an OACK that fails a check (RFC 2347/2349)"),
    ("tftp_fault", parse_tftp_fault, None, True, "TFTP fault KIND[:BLOCK[:ARG]]"),
    ("flood_from", optional_text, None, False,
     "another host on the LAN: from this address, once the download command "
     "has named the PC's TFTP port, datagrams (a stray ACK each) go to that "
     "port as fast as they can, until the device ends or flood_seconds pass"),
    ("flood_seconds", float, 120.0, False, "how long the flood lasts at most"),
    ("flood_start", str, "command", False,
     "when the flood begins: command (with the download command, so that it "
     "may fill the port's queue before the read request gets there) or "
     "transfer (once DATA 1 has arrived: the transfer itself under the flood)"),
    ("tftp_log_blocks", yes_no, False, False,
     "log every DATA block received and acknowledged (one buffered line "
     "each, event tftp_data)"),
    ("save", str, None, False, "write the received image to this file"),
    ("expect_image", str, None, False, "compare the received image with this file"),
    ("flash_seconds", float, 2.0, False, "how long the device is away flashing"),
    ("flash_takes", yes_no, True, False,
     "whether the flashed image's version replaces the one the device had "
     "(no: it comes back still reporting its old version)"),
    # Held by default: a status read that arrives while the device still
    # writes its flash waits for it, whatever the load on the machine that
    # runs the journey; refuse and empty are the faults of a device slower
    # than the wizard's wait.
    ("flash_http", str, "hold", False,
     "web server while flashing: hold (listen, accept when back), refuse "
     "(not listening) or empty (accept, read the request, close without a byte)"),
    ("recovery", yes_no, False, False,
     "also act as a recovery loader: answer multicast discovery and download "
     "commands on 234.4.8.10 port 4810"),
    ("recovery_serial", str, None, False,
     "serial number the recovery loader answers to (default: serial)"),
    ("recovery_reply_address", ipv4, None, False,
     "address the recovery reply announces (default: address; 0.0.0.0 for none)"),
    ("log", str, None, False, "JSON-lines event log (default: standard error)"),
    ("ready_file", str, None, False, "file written once the device is listening"),
    ("exit_after_seconds", float, 0.0, False, "end after this long (0: run until killed)"),
]

LIST_SPLIT = {"fault", "tftp_fault", "http_extra", "unquoted", "omit_labels",
              "long_value", "omit_after_flash"}

CHOICES = {
    "nonce": ("stay", "restart", "rotate", "stale"),
    "page_style": ("table", "bold"),
    "page_pad": ("after", "before"),
    "http_version": ("1.1", "1.0"),
    "rrq_name_transform": ("none", "upper", "lower", "swapcase", "strip-slash"),
    "tftp_options": ("tsize,timeout", "tsize", "timeout", "none",
                     "timeout,tsize"),
    "flash_http": ("refuse", "hold", "empty"),
    "flood_start": ("command", "transfer"),
    "basic_challenge": ("none", "line", "same-line"),
    "echo_request": ("no", "raw", "html"),
}


def build_parser():
    parser = argparse.ArgumentParser(
        prog="orva_device.py",
        description="Simulated ORVA device: web server with Digest guard, "
                    "TFTP client for the download command, flash and restart.")
    for key, kind, default, repeat, text in OPTIONS:
        flag = "--" + key.replace("_", "-")
        kwargs = {"dest": key, "type": kind, "help": text}
        if key in CHOICES:
            kwargs["choices"] = CHOICES[key]
        if repeat:
            kwargs.update(action="append", default=[])
        else:
            kwargs["default"] = default
        parser.add_argument(flag, **kwargs)
    parser.add_argument("--set", dest="pairs", action="append", default=[],
                        metavar="KEY=VALUE",
                        help="any option as key=value; bare KEY=VALUE "
                             "arguments mean the same")
    return parser


def pairs_to_argv(pairs):
    """['qop=auth', 'fault=a@first,b'] -> ['--qop', 'auth', '--fault', ...]."""
    known = {key for key, *_ in OPTIONS}
    argv = []
    for pair in pairs:
        key, sep, value = pair.partition("=")
        key = key.strip().replace("-", "_")
        if not sep or key not in known:
            raise SystemExit(f"orva_device: unknown setting {pair!r}")
        values = value.split(",") if key in LIST_SPLIT else [value]
        for item in values:
            argv += ["--" + key.replace("_", "-"), item]
    return argv


def parse_args(argv):
    """Parse options; key=value pairs (bare or after --set) come last, so a
    pair overrides an option of the same name and repeats add up."""
    kept, pairs = [], []
    index = 0
    while index < len(argv):
        arg = argv[index]
        if arg == "--set" and index + 1 < len(argv):
            pairs.append(argv[index + 1])
            index += 2
            continue
        if arg.startswith("--set="):
            pairs.append(arg[len("--set="):])
        elif arg.startswith("--") and "=" not in arg and arg != "--help":
            kept += argv[index:index + 2]  # every option takes one value
            index += 2
            continue
        elif not arg.startswith("-") and "=" in arg:
            pairs.append(arg)
        else:
            kept.append(arg)
        index += 1
    return build_parser().parse_args(kept + pairs_to_argv(pairs))
