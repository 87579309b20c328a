#!/usr/bin/env python3
"""A box to run the real exe in under Wine for end-to-end tests: its own Wine
prefix (a copy of a cached template), its own Xvfb screen and its own
network namespace with only lo, carrying the PC addresses the test gives.

Inside the namespace lo is up with multicast on and the route 224.0.0.0/4,
the first PC address is lo's primary address (Wine sends unicast replies
from it), the host name is the box's own, and a bind-mounted /etc/hosts
maps that name to the PC addresses in the order given, which is the order
in which gethostbyname(gethostname()) lists them to the program.

A box may also give the PC network cards of their own (`cards`: veth pairs,
netns.card_commands), with the device at the far end of its card. Wine then
answers gethostbyname(own name) from its adapter table instead of the hosts
file: the first card's address (it has the default route), Wine's stand-in
127.12.34.56, then the other cards'.

Every process the box starts is ended by its pid; the prefix's wineserver
is ended with `wineserver -k` for that prefix. Every wait is bounded.

As a module:
    with WineBox(work_dir, cache_dir, ["127.0.0.10", "127.0.0.20"]) as box:
        program = box.start_wine(exe_path)
        window = box.wait_for_window("Halvern Firmware Upgrade Utility", 60)
        box.screenshot(os.path.join(work_dir, "welcome.png"))
        ...
        code = box.wait(program, 30)
        traces = box.debug_strings(program)

As a command:
    winebox.py template --cache DIR
    winebox.py run --cache DIR --work DIR [--address A]... [--hostname H]
               [--timeout S] -- PROGRAM [ARG...]
"""
import argparse
import fcntl
import ipaddress
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import netns  # noqa: E402  (tests/, for the namespace commands)

TEMPLATE_NAME = "template-prefix"
TEMPLATE_READY = ".orva-template-ready"
# Written into the ready mark: a cached template made with other settings
# is made again.
TEMPLATE_VERSION = "5"
DEFAULT_DEBUG = "-all,+debugstr"
# No Mono or Gecko installers: wineboot would stop and ask for them.
DLL_OVERRIDES = "mscoree,mshtml="
# Registry settings of the template prefix: (key, value name, text).
TEMPLATE_SETTINGS = [
    # Without a window manager, Wine's default stalls every hide or destroy
    # of a dialog for 2 s, draws no captions and never sets the focus.
    ("HKCU\\Software\\Wine\\X11 Driver", "Managed", "N"),
]
# Where Wine's own fonts may lie (its data directory's "fonts"); see
# _install_fonts.
WINE_FONT_DIRS = [
    os.path.join(os.environ["WINEDATADIR"], "fonts")
    if os.environ.get("WINEDATADIR") else None,
    "/usr/share/wine/fonts",
    "/usr/local/share/wine/fonts",
    "/opt/wine-stable/share/wine/fonts",
]
# Wine's fonts named "MS Sans Serif" (the bitmap ones for each code page
# and a TrueType one); the prefix gets the harness's font of that name
# instead.
WINE_DIALOG_FONTS = re.compile(r"(sserif|ssee|ssef).*\.fon|ms_sans_serif\.ttf",
                               re.IGNORECASE)
DIALOG_FONT_MAKER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                 "fonts", "make_dialog_font.py")
DIALOG_FONT_SOURCES = [
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
]
# Width of the harness's "MS Sans Serif" against its source font: small
# letters 5 px wide at 8 pt, dialog base units 6 x 13, as the dialogs were
# laid out for.
DIALOG_FONT_WIDTH = "0.88"
DIALOG_FONT_FILE = "orva-ms-sans-serif.ttf"
TEMPLATE_TIME_LIMIT = 300
START_TIME_LIMIT = 20
STOP_TIME_LIMIT = 15


class BoxError(Exception):
    pass


def _base_env(prefix):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["WINEPREFIX"] = prefix
    env["WINEARCH"] = "win32"
    env["WINEDLLOVERRIDES"] = DLL_OVERRIDES
    return env


def _end_process(process, time_limit=STOP_TIME_LIMIT):
    """Ends a process we started, by its pid: SIGTERM, then SIGKILL."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(time_limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(time_limit)


def _read_line(stream, time_limit):
    """One line from a pipe, or None when none came within the limit."""
    deadline = time.monotonic() + time_limit
    data = b""
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        ready, _, _ = select.select([stream], [], [], remaining)
        if not ready:
            return None
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            return data.decode() if data else None
        data += chunk
    return data.decode().rstrip("\n")


# ---- the template prefix --------------------------------------------------------

def ensure_template(cache_dir):
    """The path of the template prefix under cache_dir, made once (about ten
    seconds) and reused by later runs; parallel callers wait for the one
    that makes it."""
    # Wine takes only an absolute WINEPREFIX.
    cache_dir = os.path.abspath(cache_dir)
    os.makedirs(cache_dir, exist_ok=True)
    template = os.path.join(cache_dir, TEMPLATE_NAME)
    with open(os.path.join(cache_dir, "template.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _template_is_current(template):
            return template
        shutil.rmtree(template, ignore_errors=True)
        # Made in a network namespace of its own, so that nothing of Wine's
        # start-up can reach a real network; the wineserver is waited for,
        # so that nothing of the template is still being written when it is
        # copied.
        script = "set -e\nwineboot -i\n"
        for key, name, value in TEMPLATE_SETTINGS:
            script += "wine reg add '%s' /v '%s' /t REG_SZ /d '%s' /f\n" % (
                key, name, value)
        script += "wineserver -w\n"
        log_path = os.path.join(cache_dir, "template.log")
        with open(log_path, "wb") as log:
            process = subprocess.Popen(
                _unshare(["--net"]) + ["sh", "-c", script],
                env=_base_env(template), stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True)
            try:
                code = process.wait(TEMPLATE_TIME_LIMIT)
            except subprocess.TimeoutExpired:
                _end_process(process)
                raise BoxError("making the Wine prefix took over %d s (see %s)"
                               % (TEMPLATE_TIME_LIMIT, log_path))
            if code == 0:
                _install_fonts(template, log)
        if code != 0:
            raise BoxError("making the Wine prefix failed with %d (see %s)"
                           % (code, log_path))
        # A stale wineserver entry must not travel into the copies.
        server_file = os.path.join(template, "wineserver")
        if os.path.lexists(server_file):
            os.remove(server_file)
        with open(os.path.join(template, TEMPLATE_READY), "w") as f:
            f.write(TEMPLATE_VERSION + "\n")
        return template


def _install_fonts(template, log):
    """Puts fonts into the prefix's C:\\windows\\Fonts, where Wine loads
    every font file from.

    Debian's Wine 8.0 leaves that folder empty and does not look into its
    data directory either, although the registry names sserife.fon and the
    others there: a dialog asking for "MS Sans Serif" then gets a wider
    system font (texts are cut at the right edge of their controls) and
    the caption's close box, drawn with Marlett, shows the letter "r".
    Wine's own fonts are copied (Marlett among them), except its "MS Sans
    Serif", which is wider than the font the dialogs were laid out for
    (6 to 7 px small letters for the same 6 x 13 base units); in its place
    goes a font of that name made by fonts/make_dialog_font.py. Files the
    prefix already has are kept."""
    fonts = os.path.join(template, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    made = _make_dialog_font(os.path.join(fonts, DIALOG_FONT_FILE), log)
    present = {name.lower() for name in os.listdir(fonts)}
    source = next((d for d in WINE_FONT_DIRS if d and os.path.isdir(d)), None)
    if source is None:
        log.write(b"winebox: Wine's fonts folder not found\n")
        return
    for name in sorted(os.listdir(source)):
        path = os.path.join(source, name)
        if (not name.lower().endswith((".fon", ".ttf", ".ttc", ".otf"))
                or name.lower() in present or not os.path.isfile(path)):
            continue
        if made and WINE_DIALOG_FONTS.fullmatch(name):
            continue
        shutil.copyfile(path, os.path.join(fonts, name))


def _make_dialog_font(out, log):
    """Makes the harness's "MS Sans Serif"; False (and a note in the log
    and on stderr) when fontTools or the source font is missing, in which
    case Wine's own font of that name is used."""
    source = next((p for p in DIALOG_FONT_SOURCES if os.path.isfile(p)), None)
    problem = None
    if source is None:
        problem = "no Liberation Sans (Debian: fonts-liberation)"
    else:
        for python in (sys.executable, "/usr/bin/python3"):
            if not python or not os.path.exists(python):
                continue
            probe = subprocess.run([python, "-c", "import fontTools"],
                                   capture_output=True, timeout=60)
            if probe.returncode == 0:
                break
        else:
            python = None
            problem = "no fontTools (Debian: python3-fonttools)"
    if problem is None:
        log.flush()
        result = subprocess.run(
            [python, DIALOG_FONT_MAKER, source, out,
             "--width", DIALOG_FONT_WIDTH],
            stdout=log, stderr=subprocess.STDOUT, timeout=120)
        if result.returncode == 0 and os.path.isfile(out):
            return True
        problem = "%s failed with %d" % (DIALOG_FONT_MAKER, result.returncode)
    note = ("winebox: %s; the dialogs get Wine's own \"MS Sans Serif\", "
            "whose texts do not fit them\n" % problem)
    log.write(note.encode())
    sys.stderr.write(note)
    return False


def _template_is_current(template):
    try:
        with open(os.path.join(template, TEMPLATE_READY)) as f:
            return f.read().strip() == TEMPLATE_VERSION
    except OSError:
        return False


def _unshare(namespaces):
    """The unshare command for new namespaces (tests/netns.py)."""
    return netns.unshare_command(namespaces)


def _nsenter(pid):
    """The nsenter command that joins the namespaces _unshare made."""
    return netns.nsenter_command(pid)


# ---- Xvfb -------------------------------------------------------------------

def start_xvfb(log_path, screen="1024x768x24", auth_path=None):
    """Starts an Xvfb on a display number that is free (Xvfb picks it and
    reports it through -displayfd), asking for the cookies of auth_path
    when given. Returns (process, ":N"). -noreset: an X server resets when
    its last client leaves, and a client that connects during the reset is
    refused; a screen that serves one program after another (the display
    tests' demos) must not."""
    read_end, write_end = os.pipe()
    auth = ["-auth", auth_path] if auth_path else []
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
             "-noreset", "-screen", "0", screen] + auth,
            pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end, "rb", buffering=0) as reader:
        line = _read_line(reader, START_TIME_LIMIT)
    if not line or not line.strip().isdigit():
        _end_process(process)
        raise BoxError("Xvfb did not start (see %s)" % log_path)
    return process, ":" + line.strip()


# ---- the box ------------------------------------------------------------------

def _address_with_prefix(text):
    """"A.B.C.D" or "A.B.C.D/N"; loopback addresses default to /8, others
    to /24."""
    if "/" in text:
        address, length = text.split("/", 1)
    else:
        address = text
        length = "8" if ipaddress.IPv4Address(address).is_loopback else "24"
    ipaddress.IPv4Address(address)
    return address, int(length)


def namespace_script(addresses, cards=(), device_address=None):
    """The shell commands that set up lo as described in the module
    comment, and the PC's network cards (netns.card_commands) that carry
    the addresses of `cards`; $1 is the hosts file, $2 the host name."""
    lines = ["set -e"] + netns.LOOPBACK_COMMANDS + ["ip addr flush dev lo"]
    on_cards = {address for address, _ in cards}
    # Flushed and added again in order: the first address added to a subnet
    # is its primary one. 127.0.0.1 comes after the first PC address so
    # that it stays usable without taking the primary place.
    have_localhost = False
    for index, text in enumerate(a for a in addresses if a not in on_cards):
        address, length = _address_with_prefix(text)
        lines.append("ip addr add %s/%d dev lo" % (address, length))
        have_localhost = have_localhost or address == "127.0.0.1"
        if index == 0 and not have_localhost:
            lines.append("ip addr add 127.0.0.1/8 dev lo")
            have_localhost = True
    if not have_localhost:
        lines.append("ip addr add 127.0.0.1/8 dev lo")
    lines += [netns.MULTICAST_ROUTE]
    lines += netns.card_commands(list(cards), device_address)
    lines += ['hostname "$2"',
              'mount --bind "$1" /etc/hosts',
              "echo ready $$",
              # The namespace lives as long as this process; it is ended by
              # the box, or by itself after a day at the latest.
              "exec sleep 86400"]
    return "\n".join(lines) + "\n"


def hosts_file_text(hostname, addresses):
    lines = ["127.0.0.1\tlocalhost"]
    for text in addresses:
        lines.append("%s\t%s" % (_address_with_prefix(text)[0], hostname))
    return "\n".join(lines) + "\n"


class WineBox:
    """One prefix, one screen, one network namespace; see the module
    comment. Use it as a context manager, or call open() and close()."""

    def __init__(self, work_dir, cache_dir, addresses, hostname="orva-pc",
                 debug=DEFAULT_DEBUG, keep_prefix=False, display=None,
                 cards=(), device_address=None):
        self.work_dir = os.path.abspath(work_dir)
        self.cache_dir = os.path.abspath(cache_dir)
        self.addresses = list(addresses)
        # (address, mask bits) of the addresses that stand on network cards
        # of their own rather than on lo, and the device's address, placed
        # at the far end of its card (netns.card_commands).
        self.cards = list(cards)
        self.device_address = device_address
        self.hostname = hostname
        self.debug = debug
        self.keep_prefix = keep_prefix
        self.prefix = os.path.join(self.work_dir, "prefix")
        # A display of the caller's (a person watching) instead of an Xvfb
        # screen of the box's own.
        self.display = display
        self._own_screen = display is None
        self._xvfb = None
        self._holder = None
        self._namespace_pid = None
        self._programs = []

    def __enter__(self):
        self.open()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def open(self):
        os.makedirs(self.work_dir, exist_ok=True)
        try:
            template = ensure_template(self.cache_dir)
            shutil.rmtree(self.prefix, ignore_errors=True)
            subprocess.run(["cp", "-a", template, self.prefix], check=True,
                           timeout=120)
            if self._own_screen:
                self._xvfb, self.display = start_xvfb(
                    os.path.join(self.work_dir, "xvfb.log"))
            self._start_namespace()
        except BaseException:
            self.close()
            raise

    def _start_namespace(self):
        hosts = os.path.join(self.work_dir, "hosts")
        with open(hosts, "w") as f:
            f.write(hosts_file_text(self.hostname, self.addresses))
        log = open(os.path.join(self.work_dir, "namespace.log"), "wb")
        try:
            self._holder = subprocess.Popen(
                _unshare(["--net", "--uts", "--mount"]) + ["sh", "-c",
                 namespace_script(self.addresses, self.cards,
                                  self.device_address), "sh", hosts,
                 self.hostname],
                stdout=subprocess.PIPE, stderr=log, start_new_session=True)
        finally:
            log.close()
        line = _read_line(self._holder.stdout, START_TIME_LIMIT)
        match = re.fullmatch(r"ready (\d+)", line or "")
        if not match:
            raise BoxError("the network namespace could not be set up "
                           "(see %s)" % os.path.join(self.work_dir,
                                                      "namespace.log"))
        self._namespace_pid = int(match.group(1))

    def env(self, extra=None):
        """The environment of a program in the box."""
        env = _base_env(self.prefix)
        env["DISPLAY"] = self.display
        env["WINEDEBUG"] = self.debug
        if extra:
            env.update(extra)
        return env

    def enter_command(self):
        """The command prefix that runs a program inside the namespace."""
        if self._namespace_pid is None:
            raise BoxError("the box is not open")
        return _nsenter(self._namespace_pid)

    def start(self, command, stdout=None, stderr_path=None, extra_env=None):
        """Starts a command inside the namespace (with the box's Wine
        environment). Its stderr goes to stderr_path when given. Returns
        the process; its pid is that of the command itself."""
        if self._namespace_pid is None:
            raise BoxError("the box is not open")
        stderr = open(stderr_path, "wb") if stderr_path else None
        try:
            process = subprocess.Popen(
                _nsenter(self._namespace_pid) + list(command),
                env=self.env(extra_env), stdout=stdout, stderr=stderr,
                stdin=subprocess.DEVNULL, start_new_session=True)
        finally:
            if stderr:
                stderr.close()
        process.stderr_path = stderr_path
        self._programs.append(process)
        return process

    def start_wine(self, exe, args=(), stderr_path=None, extra_env=None):
        """Starts a Windows program under Wine in the box; its stderr (the
        WINEDEBUG traces) goes to stderr_path, by default
        WORK/<exe name>.stderr."""
        if stderr_path is None:
            stderr_path = os.path.join(
                self.work_dir, os.path.basename(exe) + ".stderr")
        return self.start(["wine", os.path.abspath(exe)] + list(args),
                          stdout=subprocess.DEVNULL, stderr_path=stderr_path,
                          extra_env=extra_env)

    def wait_for_server(self, process, time_limit=START_TIME_LIMIT):
        """Polls until the prefix's wineserver (started by the box's first
        Wine process) is up, so that a second Wine program joins it instead
        of racing to start one of its own. False after the limit or when
        `process` has ended."""
        deadline = time.monotonic() + time_limit
        while time.monotonic() < deadline:
            if self._server_socket():
                return True
            if process.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def _server_socket(self):
        """The path of the prefix's wineserver socket once it exists, else
        None. Debian's Wine writes into PREFIX/wineserver the name of a
        directory of its own under the temporary folder, whose
        server-DEV-INODE/ holds the socket; other builds keep the socket in
        /tmp/.wine-UID/server-DEV-INODE/."""
        try:
            stat = os.stat(self.prefix)
        except OSError:
            return None
        server_dir = "server-%x-%x" % (stat.st_dev, stat.st_ino)
        bases = [os.path.join("/tmp", ".wine-%d" % os.getuid())]
        named = self._server_dir_name()
        if named:
            bases.insert(0, os.path.join(
                os.environ.get("TMPDIR") or "/tmp", named))
            bases.insert(1, os.path.join("/tmp", named))
        for base in bases:
            socket = os.path.join(base, server_dir, "socket")
            if os.path.exists(socket):
                return socket
        return None

    def _server_dir_name(self):
        """The directory name Debian's Wine records in PREFIX/wineserver."""
        path = os.path.join(self.prefix, "wineserver")
        try:
            if os.path.isfile(path):
                with open(path) as f:
                    name = f.read().strip()
                if re.fullmatch(r"[A-Za-z0-9._-]+", name):
                    return name
        except OSError:
            pass
        return None

    def wait(self, process, time_limit):
        """The process's exit code, or None when it had not ended within
        the limit (it is then ended by its pid)."""
        try:
            return process.wait(time_limit)
        except subprocess.TimeoutExpired:
            _end_process(process)
            return None

    @staticmethod
    def debug_strings(process):
        """The texts the program passed to OutputDebugStringA, in order, as
        Wine wrote them to stderr (with Wine's escapes undone)."""
        if not process.stderr_path or not os.path.exists(process.stderr_path):
            return []
        with open(process.stderr_path, "rb") as f:
            text = f.read().decode("latin-1")
        strings = []
        for match in re.finditer(r'debugstr:OutputDebugStringA "(.*)"(\.\.\.)?$',
                                 text, re.MULTILINE):
            strings.append(_undo_wine_escapes(match.group(1)))
        return strings

    def x_command(self, command, time_limit=10):
        """Runs an X client (xdotool, import) against the box's screen."""
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        return subprocess.run(command, env=env, capture_output=True,
                              timeout=time_limit)

    def find_windows(self, title):
        """X window ids of the mapped windows whose title matches the regular
        expression."""
        result = self.x_command(["xdotool", "search", "--onlyvisible", "--name", title])
        return [int(w) for w in result.stdout.split()]

    def wait_for_window(self, title, time_limit, process=None):
        """Polls every 50 ms for a window with that title; returns its id,
        or None after the time limit or when `process` has ended."""
        deadline = time.monotonic() + time_limit
        while time.monotonic() < deadline:
            windows = self.find_windows("^%s$" % re.escape(title))
            if windows:
                return windows[0]
            if process is not None and process.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def screenshot(self, path):
        """Saves the whole screen as an image (PNG for a .png path)."""
        result = self.x_command(["import", "-window", "root", path], 30)
        if result.returncode != 0:
            raise BoxError("screenshot failed: %s"
                           % result.stderr.decode(errors="replace"))

    def close(self):
        """Ends everything the box started, by pid, and removes the prefix
        copy unless asked to keep it."""
        server_dir = self._server_dir_name() if os.path.isdir(self.prefix) \
            else None
        for process in self._programs:
            _end_process(process)
        if self._namespace_pid is not None and \
                os.path.isdir(self.prefix) and self._holder.poll() is None:
            # The prefix's wineserver (and anything left of its clients).
            subprocess.run(
                _nsenter(self._namespace_pid) + ["wineserver", "-k"],
                env=self.env(), capture_output=True, timeout=STOP_TIME_LIMIT)
        if self._holder is not None:
            # The holder (unshare --fork) ignores SIGTERM while it waits for
            # its child, the shell that became `sleep` and whose pid the
            # namespace reported: ending that ends the holder at once.
            if self._namespace_pid is not None and self._holder.poll() is None:
                try:
                    os.kill(self._namespace_pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    self._holder.wait(STOP_TIME_LIMIT)
                except subprocess.TimeoutExpired:
                    pass
            _end_process(self._holder)
            self._holder.stdout.close()
            self._holder = None
        self._namespace_pid = None
        if self._xvfb is not None:
            _end_process(self._xvfb)
            self._xvfb = None
        if not self.keep_prefix:
            shutil.rmtree(self.prefix, ignore_errors=True)
            # The folder the prefix's wineserver made for its socket.
            if server_dir and server_dir.startswith("wine-"):
                shutil.rmtree(os.path.join("/tmp", server_dir),
                              ignore_errors=True)


def _undo_wine_escapes(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            simple = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}
            if nxt in simple:
                out.append(simple[nxt])
                i += 2
                continue
            if nxt == "x" and re.match(r"[0-9a-fA-F]{2}", text[i + 2:i + 4]):
                out.append(chr(int(text[i + 2:i + 4], 16)))
                i += 4
                continue
            if re.match(r"[0-7]{3}", text[i + 1:i + 4]):
                out.append(chr(int(text[i + 1:i + 4], 8)))
                i += 4
                continue
        out.append(c)
        i += 1
    return "".join(out)


# ---- command line ---------------------------------------------------------------

def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="action", required=True)
    template = sub.add_parser("template", help="make the cached prefix")
    template.add_argument("--cache", required=True)
    run = sub.add_parser("run", help="run a program in a box")
    run.add_argument("--cache", required=True)
    run.add_argument("--work", required=True)
    run.add_argument("--address", action="append", default=[])
    run.add_argument("--hostname", default="orva-pc")
    run.add_argument("--timeout", type=float, default=120)
    run.add_argument("--debug", default=DEFAULT_DEBUG)
    run.add_argument("--keep-prefix", action="store_true")
    run.add_argument("program", nargs="+")
    options = parser.parse_args(argv[1:])
    try:
        if options.action == "template":
            print(ensure_template(options.cache))
            return 0
        addresses = options.address or ["127.0.0.10"]
        with WineBox(options.work, options.cache, addresses,
                     options.hostname, options.debug,
                     options.keep_prefix) as box:
            program = options.program
            if program[0].lower().endswith(".exe"):
                process = box.start_wine(program[0], program[1:])
            else:
                process = box.start(program, stderr_path=os.path.join(
                    box.work_dir, "program.stderr"))
            code = box.wait(process, options.timeout)
        if code is None:
            print("winebox: the program did not end within %g s"
                  % options.timeout)
            return 124
        print("winebox: exit code %d (stderr in %s)"
              % (code, process.stderr_path))
        return code
    except BoxError as error:
        sys.stderr.write("winebox: %s\n" % error)
        return 125


if __name__ == "__main__":
    sys.exit(main(sys.argv))
