#!/usr/bin/env python3
"""Plays one user journey (a scenario file, see tests/scenarios/README.md)
and checks what must be seen.

The journey runs in a network namespace of its own, so that the simulated
device can take port 80, the wizard port 69, and parallel journeys never
meet. The host player runs the host build of the wizard in a namespace this
script makes; the Wine player (tests/wine/wine_player.py) runs the real exe
under Wine in a box of its own (namespace, prefix, screen) and starts the
device inside that box. A file marked `host only` is not played by the Wine
player.

    run_scenario.py --player host --exe BUILD/orva_host --out DIR FILE
    run_scenario.py --player wine --exe WIN32/orva_upgrade.exe --out DIR FILE
"""

import argparse
import collections
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402  (path set just above)

SKIPPED = 77  # exit code of a run not made (ctest's SKIP_RETURN_CODE)
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVICE = os.path.join(REPO, "tests", "device", "orva_device.py")
sys.path.insert(0, os.path.join(REPO, "tests", "faults"))
import netfaults  # noqa: E402


# ---- the scenario ------------------------------------------------------------

READER_SOURCES = [os.path.join(REPO, "tests", "player", name)
                  for name in ("describe_main.cpp", "scenario_file.cpp")]


def default_reader():
    """The scenario reader when none is named: $ORVA_SCENARIO_READER, or
    one built here from its two sources (they need only the C++ library),
    for the scripts that build no host tree."""
    if os.environ.get("ORVA_SCENARIO_READER"):
        return os.environ["ORVA_SCENARIO_READER"]
    reader = os.path.join(REPO, "build", "scenario-reader", "orva_scenario")
    newest = max(os.path.getmtime(p) for p in READER_SOURCES + [
        os.path.join(REPO, "tests", "player", "scenario_file.h")])
    if not os.path.exists(reader) or os.path.getmtime(reader) < newest:
        os.makedirs(os.path.dirname(reader), exist_ok=True)
        # Built under a name of its own and renamed into place, so that
        # runs starting together never execute a half-written reader.
        partial = "%s.%d" % (reader, os.getpid())
        subprocess.run(["c++", "-std=c++17", "-O1", "-I", REPO, "-o", partial]
                       + READER_SOURCES, check=True, timeout=120)
        os.replace(partial, reader)
    return reader


class Scenario:
    """One scenario file as the C++ reader (tests/player/scenario_file.cpp,
    the language's one reader) reads it: the runner's own lines and the
    set-up values the players also use."""

    def __init__(self, path, reader=None):
        """path: a journey as written, or as expand_image_values wrote it.
        The role `address` is read as the adapter's dialog until the image
        is known: only the set-up lines are used from such a reading."""
        self.path = path
        self.device = None        # key=value settings, or None
        self.steps = []           # line numbers of the user's steps
        self.expects = []         # (line number, [words])
        self.image = None
        self.env = {}             # host player: extra environment
        self.holds = []           # (address, port) UDP ports taken first
        self.pc_addresses = None  # None: no pc line
        self.cards = []           # (address, mask bits): cards of their own
        self.clock_speed = None
        self.timeout = 20
        self.host_only = False
        self.faults = None        # packet faults (tests/faults/netfaults.py)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with tempfile.NamedTemporaryFile("w", suffix=".scn", encoding="utf-8",
                                         delete=False) as copy:
            copy.write(ADDRESS_ROLE.sub(
                lambda m: m.group(1).replace("address",
                                             ADDRESS_DIALOGS["Adapter"]), text))
        try:
            done = subprocess.run([reader or default_reader(), copy.name],
                                  capture_output=True, text=True, timeout=60)
        finally:
            os.unlink(copy.name)
        if done.returncode != 0:
            raise SystemExit(done.stderr.strip().replace(copy.name, path)
                             or "the scenario reader failed")
        reading = json.loads(done.stdout)
        self.steps = reading["steps"]
        self.pc_addresses = reading["pc"]
        self.cards = [(c["address"], c["bits"]) for c in reading["cards"]]
        if reading["clock"]:
            self.clock_speed = reading["clock"]["speed"]
        if reading["image"]:
            self.image = os.path.join(REPO, reading["image"])
        self.timeout = reading["timeout"]
        for line in reading["runner"]:
            keyword, words = line["keyword"], line["words"]
            if keyword == "device":
                self.device = words
            elif keyword == "expect":
                self.expects.append((line["line"], words))
            elif keyword == "hold":
                address, _, port = words[1].partition(":")
                self.holds.append((address, int(port)))
            elif keyword == "env":
                name, _, value = words[0].partition("=")
                self.env[name] = value
            elif keyword == "host":
                self.host_only = True
            elif keyword == "faults":
                self.faults = netfaults.parse(words)

    def device_setting(self, key):
        for item in self.device or []:
            k, _, v = item.partition("=")
            if k.replace("-", "_") == key:
                return v
        return None


# ---- values of the embedded image ------------------------------------------------

IMAGE_VALUE = re.compile(r"\$\{image\.(\w+)\}")
# The address dialog of each device class: a journey names it by its role,
# `address`, and plays with adapter and phone images alike.
ADDRESS_DIALOGS = {"Adapter": "101", "Phone": "168"}
ADDRESS_ROLE = re.compile(r"^(address:|expect (?:no )?dialog address\b)",
                          re.MULTILINE)
sys.path.insert(0, os.path.join(REPO, "tools"))
import check_firmware_image  # noqa: E402  (the wizard's own table, read)


def image_values(image):
    """What a journey may say about the image it serves, as texts: its
    version (header bytes 92-127 up to a NUL), its size, the number of
    512-byte TFTP blocks (the last one short, empty when the size is a
    multiple of 512), the bytes of that last block, the model the captions
    name and the device class (from the wizard's identification table)."""
    version = image[92:128].split(b"\0", 1)[0].decode("latin-1")
    found = check_firmware_image.identify(
        image[:128], check_firmware_image.read_table(
            check_firmware_image.DEFAULT_TABLE))
    model, kind = (found[1][2], found[1][3]) if found else (
        check_firmware_image.UNKNOWN_MODEL, "Adapter")
    return {"version": version, "size": str(len(image)),
            "blocks": str(len(image) // 512 + 1),
            "last_block_bytes": str(len(image) % 512),
            "model": model, "class": kind}


def other_address_dialog(text, kind):
    """The address dialog of the other device class, when the journey names
    it (a step, or an expectation): such a journey is about that class's
    dialog and cannot be played with this image."""
    other = ADDRESS_DIALOGS["Adapter" if kind == "Phone" else "Phone"]
    if re.search(r"^(%s:|expect (?:no )?dialog %s\b)" % (other, other), text,
                 re.MULTILINE):
        return other
    return None


def expand_image_values(path, image_path, out):
    """Writes OUT/journey.scn: the scenario with each ${image.NAME} replaced
    by that value of the image the run serves, and the role `address` by the
    address dialog of the image's class, so that a journey holds for any
    embedded image; returns its path."""
    with open(image_path, "rb") as f:
        values = image_values(f.read())
    with open(path, encoding="utf-8") as f:
        text = f.read()

    def value(match):
        if match.group(1) not in values:
            raise SystemExit(f"{path}: unknown value {match.group(0)} "
                             f"(one of {', '.join(sorted(values))})")
        return values[match.group(1)]
    dialog = ADDRESS_DIALOGS[values["class"]]
    text = ADDRESS_ROLE.sub(
        lambda m: m.group(1).replace("address", dialog), IMAGE_VALUE.sub(value, text))
    expanded = os.path.join(out, "journey.scn")
    with open(expanded, "w", encoding="utf-8") as f:
        f.write(text)
    return expanded


def embedded_image(exe, out):
    """The image the win32 exe carries, written to OUT/embedded_image.bin."""
    sys.path.insert(0, os.path.join(REPO, "tests", "wine"))
    import embedded_image as reader
    path = os.path.join(out, "embedded_image.bin")
    try:
        reader.write_image(exe, path)
    except (OSError, reader.ImageError) as error:
        raise SystemExit(f"no firmware image in {exe}: {error}")
    return path


# ---- running -------------------------------------------------------------------

def enter_namespace():
    """Re-runs this script inside a new network namespace with lo up and
    carrying multicast (tests/netns.py)."""
    netns.rerun_in_namespace("ORVA_SCENARIO_NETNS")


def wait_for_file(path, process, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.02)
    return False


def start_device(scenario, out, image, launch=None):
    """Starts the simulated device and waits until it is ready. `launch`
    (args, stderr path) starts it elsewhere than in this process's
    namespace, for the Wine player's box."""
    ready = os.path.join(out, "device.ready")
    log = os.path.join(out, "device.jsonl")
    for path in (ready, log):
        if os.path.exists(path):
            os.remove(path)
    args = [sys.executable, DEVICE] + scenario.device + [
        "log=" + log, "ready_file=" + ready,
        "save=" + os.path.join(out, "received.bin"),
        "expect_image=" + image]
    stderr_path = os.path.join(out, "device.stderr")
    if launch:
        process = launch(args, stderr_path)
    else:
        with open(stderr_path, "w") as stderr:
            process = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                                       stderr=stderr)
    if not wait_for_file(ready, process, 15):
        process.kill()
        raise SystemExit("the simulated device did not start: see "
                         + os.path.join(out, "device.stderr"))
    return process


def stop(process):
    if process and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def fresh_folder(path):
    """An empty folder at path (what an earlier run left there removed)."""
    if os.path.isdir(path):
        for name in os.listdir(path):
            os.remove(os.path.join(path, name))
    os.makedirs(path, exist_ok=True)
    return path


def run_host_player(exe, scenario, out):
    transcript = os.path.join(out, "transcript.txt")
    if os.path.exists(transcript):
        os.remove(transcript)
    # The journey's own temporary folder, where the program writes its
    # support log (GetTempPathA takes TMP first); a scenario's env may
    # name another.
    temp = fresh_folder(os.path.join(out, SUPPORT_LOG_FOLDER))
    with open(os.path.join(out, "player.stderr"), "w") as err:
        try:
            code = subprocess.call([exe, "--scenario", scenario.path,
                                    "--transcript", transcript],
                                   stdout=err, stderr=err, timeout=240,
                                   env=dict(os.environ, **dict(
                                       {"TMP": temp + "/"}, **scenario.env)),
                                   cwd=REPO)  # `image` paths are the repository's
        except subprocess.TimeoutExpired:
            code = "timeout"
    lines = []
    if os.path.exists(transcript):
        with open(transcript, encoding="utf-8", errors="replace") as f:
            lines = [l.rstrip("\n") for l in f]
    return code, lines


# ---- checking ------------------------------------------------------------------

def unquote(text):
    """Inverse of the players' C-style quoting."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            i += 1
            out.append({"r": "\r", "n": "\n", "t": "\t"}.get(text[i], text[i]))
        else:
            out.append(text[i])
        i += 1
    return "".join(out)


# ---- the support log ---------------------------------------------------------

SUPPORT_LOG_FOLDER = "temp"  # OUT/temp: the journey's temporary folder
SUPPORT_LOG_NAME = re.compile(r"^orva_upgrade-\d{8}-\d{6}(-[1-9]\d{0,2})?\.log$")
QUOTED = r'"((?:[^"\\]|\\.)*)"'  # a text in the players' C-style quotes
LOG_LINE = re.compile(r"^ *(\d+) (.*)$")
# A Digest response that is not the mask: the value would let whoever
# reads the text try passwords offline. In any letter case, with blanks
# around "=" and with or without its quote, as the mask finds it; a value
# cut short (Wine cuts a long debug string after about 300 characters) is
# no leak unless digits of a digest follow.
UNMASKED_RESPONSE = re.compile(r'response\s*=\s*"?(?=[0-9a-f]{6})',
                               re.IGNORECASE)


def support_logs(out):
    folder = os.path.join(out, SUPPORT_LOG_FOLDER)
    if not os.path.isdir(folder):
        return []
    return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                  if SUPPORT_LOG_NAME.match(n))


def log_unescape(text):
    """Inverse of the log's escapes: \\r, \\n, \\t, \\\\ and \\ooo."""
    return re.sub(r"\\(r|n|t|\\|[0-7]{3})",
                  lambda m: {"r": "\r", "n": "\n", "t": "\t", "\\": "\\"}.get(
                      m.group(1)) or chr(int(m.group(1), 8)), text)


def read_support_log(path):
    """(raw text, [text of each line]) of a support log; a line that does
    not begin with its milliseconds is kept as None."""
    with open(path, "rb") as f:
        raw = f.read().decode("latin-1")
    lines = []
    for line in raw.split("\r\n"):
        if line == "":
            continue
        m = LOG_LINE.match(line)
        lines.append(log_unescape(m.group(2)) if m else None)
    return raw, lines


# The outcome line's word for each exit code.
OUTCOME_KINDS = {"0": "success", "1": "failure", "2": "user abort"}

# The digits of a digest that, in a row, give it away.
DIGEST_RUN = 12
RESPONSE_VALUE = re.compile(r'response="([0-9a-f]{32})"')


def device_digests(out):
    """Every Digest response value the device received, from its own
    record of the Authorization lines."""
    digests = set()
    for event in device_events(out):
        header = event.get("authorization") or ""
        digests.update(RESPONSE_VALUE.findall(header))
    return digests


def secrets_problems(what, text, password, digests=()):
    problems = []
    if password and password in text:
        problems.append(f"the device's password appears in {what}")
    m = UNMASKED_RESPONSE.search(text)
    if m:
        problems.append(f"an unmasked Digest response in {what}: "
                        f"{text[m.start():m.start() + 50]!r}")
    for digest in sorted(digests):
        runs = (digest[at:at + DIGEST_RUN]
                for at in range(len(digest) - DIGEST_RUN + 1))
        if any(run in text for run in runs):
            problems.append(f"digits of the Digest response {digest} appear "
                            f"in {what}")
    return problems


def check_support_log(scenario, code, transcript, out, player, password):
    """The journey's support log: one file, every line stamped, the
    outcome with the exit code the journey expects, the dialogs and
    message boxes the user saw, and neither the password nor a Digest
    response. A journey with `expect no log` has none."""
    logs = support_logs(out)
    wanted_none = any(list(t) == ["no", "log"] for _, t in scenario.expects)
    if wanted_none:
        return [f"a support log was written: {logs[0]}"] if logs else []
    if len(logs) != 1:
        return [f"{len(logs)} support logs in {os.path.join(out, SUPPORT_LOG_FOLDER)}, not one"]
    raw, lines = read_support_log(logs[0])
    digests = device_digests(out)
    problems = secrets_problems("the support log", raw, password, digests)
    problems += secrets_problems("the support log", "\n".join(l or "" for l in lines),
                                 password)
    if None in lines:
        problems.append("a support log line without its milliseconds")
    lines = [l for l in lines if l is not None]
    exits = [t[1] for _, t in scenario.expects if len(t) == 2 and t[0] == "exit"]
    for wanted in exits:
        if f"Run ended with exit code {wanted}" not in lines:
            problems.append(f"the support log does not end the run with exit code {wanted}")
        # The outcome in words, after the code: what a reader looks for.
        kind = OUTCOME_KINDS.get(wanted, "")
        outcome = [l for l in lines if l.startswith("Outcome: ")]
        if len(outcome) != 1 or not outcome[0].startswith(f"Outcome: {kind}") \
                or not outcome[0].endswith(f"(exit code {wanted})"):
            problems.append(f"the support log's outcome line is not one "
                            f"'Outcome: {kind}... (exit code {wanted})': "
                            f"{outcome}")
    if not any(l.startswith("ORVA Firmware Upgrade version ") for l in lines):
        problems.append("the support log has no program version")
    # Start-up reads the image last: a run it ended has none to name.
    if any(l.startswith("Dialog ") for l in lines) and \
            not any(l.startswith("Embedded image: header ") for l in lines):
        problems.append("the support log has no embedded image")
    for line in transcript:
        m = re.match(r'message %s %s$' % (QUOTED, QUOTED), line)
        if m:
            text, caption = unquote(m.group(1)), unquote(m.group(2))
            entry = f'Message box "{caption}": {text}'
            if entry not in lines:
                problems.append(f"the support log misses the {entry!r}")
    if player == "host":
        # The headless dialog manager records each caption as the dialog
        # is shown: the log must name each as often. Not in order: the
        # listener's thread opens its dialog while the main thread opens
        # the connecting dialog, and the two records need not agree.
        shown = collections.Counter(
            f'Dialog "{unquote(m.group(1))}" opened' for m in
            (re.match(r'open \d+ %s$' % QUOTED, l) for l in transcript) if m)
        logged = collections.Counter(l for l in lines if l.startswith("Dialog "))
        missing = shown - logged
        if missing:
            problems.append(f"the support log misses dialogs: {dict(missing)}")
    return problems


def traces(transcript):
    return [unquote(l[len('trace "'):-1]) for l in transcript if l.startswith('trace "')]


def device_events(out):
    path = os.path.join(out, "device.jsonl")
    events = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    events.append(json.loads(line))
                except ValueError:
                    pass
    return events


def matches_field(value, wanted):
    if isinstance(value, bool):
        return str(value).lower() == wanted.lower()
    return str(value) == wanted


def field_test(text):
    """key=value (equal) or key~value (contains)."""
    for sign, test in (("~", lambda value, wanted: wanted in str(value)),
                       ("=", matches_field)):
        key, found, wanted = text.partition(sign)
        if found and "=" not in key and "~" not in key:
            return key, test, wanted
    raise SystemExit(f"bad device field test {text!r}")


def check(scenario, code, transcript, out, player):
    problems = []
    played = set()
    for line in transcript:
        m = re.match(r"step (\d+):", line)
        if m:
            played.add(int(m.group(1)))
        if line.startswith("FAIL"):
            problems.append(line)
    for number in scenario.steps:
        if number not in played:
            problems.append(f"line {number}: step was never played")

    # The player's own step lines repeat what the user typed; everything
    # else is what the program showed or traced.
    password = scenario.device_setting("password")
    shown = [l for l in transcript if not l.startswith("step ")]
    if password and any(password in l for l in shown):
        problems.append("the device's password appears in the transcript")
    problems += secrets_problems("the trace", "\n".join(traces(transcript)), None,
                                 device_digests(out))
    problems += check_support_log(scenario, code, transcript, out, player, password)

    events = device_events(out)
    said_exit = False
    for number, t in scenario.expects:
        words = list(t)
        negate = bool(words) and words[0] == "no"
        if negate:
            words = words[1:]
        what = words[0] if words else ""
        args = words[1:]
        where = f"line {number}: expect {' '.join(t)}"
        if what == "exit" and not negate:
            said_exit = True
            if str(code) != args[0]:
                problems.append(f"{where}: exit code was {code}")
        elif what == "trace":
            found = any(args[0] in tr for tr in traces(transcript))
            if found == negate:
                problems.append(f"{where}: {'found' if found else 'not found'}")
        elif what == "transcript":
            found = any(args[0] in l for l in transcript)
            if found == negate:
                problems.append(f"{where}: {'found' if found else 'not found'}")
        elif what == "dialog" and len(args) == 3 and args[1] == "times":
            count = sum(l.startswith(f"open {args[0]} ") for l in transcript)
            if count != int(args[2]):
                problems.append(f"{where}: shown {count} times")
        elif what == "dialog":
            found = any(l.startswith(f"open {args[0]} ") for l in transcript)
            if found == negate:
                problems.append(f"{where}: {'shown' if found else 'never shown'}")
        elif what == "message" and negate and not args:
            shown = [l for l in transcript if l.startswith("message ")]
            if shown:
                problems.append(f"{where}: {shown[0]}")
        elif what == "message":
            wanted = "message " + " ".join(
                '"' + a.replace("\\", "\\\\").replace('"', '\\"')
                .replace("\r", "\\r").replace("\n", "\\n") + '"' for a in args)
            found = wanted in transcript
            if found == negate:
                problems.append(f"{where}: {'shown' if found else 'not shown'}")
        elif what == "log" and negate and not args:
            pass  # check_support_log
        elif what == "log":
            logs = support_logs(out)
            lines = read_support_log(logs[0])[1] if len(logs) == 1 else []
            found = any(args[0] in l for l in lines if l is not None)
            if found == negate:
                problems.append(f"{where}: {'found' if found else 'not found'}")
        elif what == "device":
            event, fields = args[0], [field_test(a) for a in args[1:]]
            found = any(e.get("event") == event and
                        all(k in e and test(e[k], v) for k, test, v in fields)
                        for e in events)
            if found == negate:
                seen = [e for e in events if e.get("event") == event]
                problems.append(f"{where}: device logged {seen[-3:] if seen else 'no such event'}")
        else:
            problems.append(f"{where}: unknown expectation")
    if not said_exit:
        problems.append("the scenario does not say its exit code (expect exit N)")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--player", choices=("host", "wine"), default="host")
    parser.add_argument("--exe", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--image", help="the image the exe serves (host default: "
                        "BUILD/sample_image.bin; wine default: the one the exe embeds)")
    parser.add_argument("--reader", help="the scenario reader, orva_scenario "
                        "(default: built from tests/player/ on first use)")
    parser.add_argument("--faults", help="the packet-fault program for a `faults` line "
                        "(default: BUILD/packet_faults beside the host exe)")
    parser.add_argument("scenario")
    options = parser.parse_args()

    scenario = Scenario(os.path.abspath(options.scenario), options.reader)
    name = os.path.basename(options.scenario)
    if options.player == "wine" and scenario.host_only:
        print(f"SKIP {name} (host only)")
        sys.exit(SKIPPED)
    # The Wine player's box makes a namespace of its own for the exe, the
    # robot and the device.
    if options.player == "host":
        enter_namespace()
        netns.set_up_cards(scenario.cards, scenario.device_setting("address"))
    options.out = os.path.abspath(options.out)
    os.makedirs(options.out, exist_ok=True)

    if options.player == "host":
        image = scenario.image or options.image or os.path.join(
            os.path.dirname(os.path.abspath(options.exe)), "sample_image.bin")
    else:
        # The exe serves only its embedded image, whatever `image` says.
        image = options.image or embedded_image(options.exe, options.out)
    with open(image, "rb") as f:
        kind = image_values(f.read())["class"]
    with open(scenario.path, encoding="utf-8") as f:
        other = other_address_dialog(f.read(), kind)
    if other:
        print(f"SKIP {name} (it names dialog {other}, the address dialog of "
              f"the other device class; the image is a{'n' if kind == 'Adapter' else ''} "
              f"{kind.lower()}'s)")
        sys.exit(SKIPPED)
    scenario = Scenario(expand_image_values(scenario.path, image, options.out),
                        options.reader)

    if options.player == "host":
        # Ports another program already holds on the PC, as `hold` lines say.
        held = []
        for address, port in scenario.holds:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((address, port))
            held.append(sock)
        faults = None
        if scenario.faults is not None:
            program = options.faults or os.path.join(
                os.path.dirname(os.path.abspath(options.exe)), "packet_faults")
            faults = netfaults.Faults(program, scenario.faults,
                                      os.path.join(options.out, "faults.json"))
        device = None
        try:
            device = start_device(scenario, options.out, image) if scenario.device else None
            code, transcript = run_host_player(os.path.abspath(options.exe),
                                               scenario, options.out)
        finally:
            stop(device)
            if faults:
                faults.stop()
    else:
        sys.path.insert(0, os.path.join(REPO, "tests", "wine"))
        sys.path.insert(0, os.path.join(REPO, "tests"))
        import wine_player
        code, transcript = wine_player.run(
            options.exe, scenario, options.out, image=image,
            faults_program=options.faults or os.path.join(
                os.path.dirname(os.path.abspath(options.reader or options.exe)),
                "packet_faults"))
        with open(os.path.join(options.out, "transcript.txt"), "w") as f:
            f.write("".join(line + "\n" for line in transcript))

    problems = check(scenario, code, transcript, options.out, options.player)
    if problems:
        print(f"FAIL {name} ({options.player} player, exit {code})")
        for p in problems:
            print("  " + p)
        print("  transcript (last 40 lines) in " + options.out + ":")
        for line in transcript[-40:]:
            print("    " + line[:300])
        sys.exit(1)
    print(f"PASS {name} ({options.player} player, exit {code}{transfer_note(options.out)})")


def transfer_note(out):
    """The device's time from its read request to the last acknowledgement,
    when it fetched an image; also kept in OUT/transfer.txt."""
    results = [e for e in device_events(out) if e.get("event") == "tftp_result"]
    if not results or "elapsed_ms" not in results[-1]:
        return ""
    r = results[-1]
    text = (f"read request to last acknowledgement {r['elapsed_ms']} ms"
            f" ({r.get('bytes', '?')} bytes, complete={r.get('complete')})")
    with open(os.path.join(out, "transfer.txt"), "w") as f:
        f.write(text + "\n")
    return ", " + text


if __name__ == "__main__":
    main()
