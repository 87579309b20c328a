#!/usr/bin/env python3
"""The Wine player: plays a scenario file against the real exe under Wine.

run_scenario.py calls run(exe, scenario, out). A box (winebox.py) gives the
run its own Wine prefix, Xvfb screen and network namespace with the
scenario's PC addresses; the simulated device runs inside that same
namespace, then the exe, then the robot (orva_robot.exe, next to the exe
unless ORVA_ROBOT says otherwise), which plays the steps and writes what it
saw. The returned transcript is the robot's lines, the exe's
OutputDebugStringA traces (from Wine's debug output on its stderr) and
`exit N`, in the host player's format.

Scenario lines for the host player only: `clock` (Wine's clock is real, so
the program's waits take their real time; the robot's time-out for a
journey that makes no progress grows to match) and `image` (only the
embedded image exists in the exe). A file with the line `host only` is not
played here.

Left in OUT: transcript.txt, robot.transcript, exe.stderr, robot.stderr,
temp/ (the support log, copied out of the prefix),
the device's log and the image it received, screens/NN-T.png (each dialog
and message box the first time it settled on screen), and box/ (the
namespace's and Xvfb's logs).
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import winebox  # noqa: E402

DEFAULT_CACHE = "/tmp/orva-wine-cache"
EXE_TIME_LIMIT = 400       # the whole journey, real clock (a loaded machine)
ROBOT_END_LIMIT = 15       # the robot's last look after the exe ended
LONGEST_STUCK_LIMIT = 120  # see robot_timeout
# Wine starts its first dialog in seconds, and slower on a loaded machine
# running many boxes at once: no journey is called stuck sooner than this.
SHORTEST_STUCK_LIMIT = 45


def run(exe, scenario, out, image=None, faults_program=None):
    """Plays the scenario (a run_scenario.Scenario); returns (exit code or
    "timeout", transcript lines). A `faults` line starts faults_program
    (packet_faults) in the box's namespace."""
    out = os.path.abspath(out)
    exe = os.path.abspath(exe)
    robot = os.environ.get("ORVA_ROBOT") or os.path.join(
        os.path.dirname(exe), "orva_robot.exe")
    import run_scenario  # the runner's device start-up, shared
    screens = os.path.join(out, "screens")
    os.makedirs(screens, exist_ok=True)
    if image is None and scenario.device:
        image = run_scenario.embedded_image(exe, out)
    for name in os.listdir(screens):
        os.remove(os.path.join(screens, name))
    robot_transcript = os.path.join(out, "robot.transcript")
    exe_stderr = os.path.join(out, "exe.stderr")
    for path in (robot_transcript, exe_stderr):
        if os.path.exists(path):
            os.remove(path)
    cache = os.environ.get("ORVA_WINE_CACHE", DEFAULT_CACHE)

    with winebox.WineBox(os.path.join(out, "box"), cache,
                         scenario.pc_addresses or [], cards=scenario.cards,
                         device_address=scenario.device_setting("address")) as box:
        device = faults = None
        if scenario.faults is not None:
            import netfaults
            faults = netfaults.Faults(faults_program, scenario.faults,
                                      os.path.join(out, "faults.json"),
                                      prefix=box.enter_command())
        if scenario.device:
            device = run_scenario.start_device(
                scenario, out, image,
                launch=lambda args, err: box.start(
                    args, stdout=subprocess.DEVNULL, stderr_path=err))
        program = box.start_wine(exe, stderr_path=exe_stderr)
        box.wait_for_server(program)
        player = box.start_wine(
            robot, [windows_path(scenario.path), windows_path(robot_transcript),
                    windows_path(screens), "--trace", windows_path(exe_stderr),
                    "--timeout", str(robot_timeout(scenario))],
            stderr_path=os.path.join(out, "robot.stderr"))
        code = wait_for_end(program, player)
        traces = box.debug_strings(program)
        copy_support_log(box.prefix, traces, out)
        run_scenario.stop(device)
        if faults:
            faults.stop()
    convert_screenshots(screens)
    lines = []
    if os.path.exists(robot_transcript):
        with open(robot_transcript, encoding="utf-8", errors="replace") as f:
            lines = [l.rstrip("\n") for l in f]
    lines += ["trace " + quote(t) for t in traces]
    if code is None:
        lines.append("FAIL the exe did not end (within %d s, or %d s after "
                     "the robot stopped)" % (EXE_TIME_LIMIT, ROBOT_END_LIMIT))
        code = "timeout"
    else:
        lines.append("exit %d" % code)
    return code, lines


SUPPORT_LOG_TRACE = re.compile(r"^Support log ([A-Za-z]):\\(.*)\n?$")


def support_log_in_prefix(prefix, traces):
    """The Linux path of the support log the program traced as `Support log
    C:\\...` (drive C: is the prefix's drive_c), or None."""
    for text in traces:
        m = SUPPORT_LOG_TRACE.match(text)
        if m and m.group(1).lower() == "c":
            return os.path.join(prefix, "drive_c", *m.group(2).split("\\"))
    return None


def copy_support_log(prefix, traces, out):
    """Copies the run's support log out of the box's prefix (removed with
    the box) into OUT/temp/, where the runner looks for it; any log the
    program left in a temporary folder of the prefix when the trace names
    none (the runner then tells a missing log from one too many)."""
    import glob
    import run_scenario
    folder = run_scenario.fresh_folder(
        os.path.join(out, run_scenario.SUPPORT_LOG_FOLDER))
    path = support_log_in_prefix(prefix, traces)
    if path and os.path.isfile(path):
        paths = [path]
    else:
        paths = [p for pattern in ("users/*/Temp", "users/*/AppData/Local/Temp",
                                   "windows/temp")
                 for p in glob.glob(os.path.join(prefix, "drive_c", pattern,
                                                 "orva_upgrade-*.log"))]
    for path in paths:
        shutil.copy(path, folder)


def robot_timeout(scenario):
    """How long the robot waits for progress before it calls the journey
    stuck. The scenario's own limit is meant for the host player's clock;
    when the scenario speeds that clock up, the program's waits (about fifty
    seconds of flash wait) take their real time here."""
    limit = max(scenario.timeout, SHORTEST_STUCK_LIMIT)
    if scenario.clock_speed and scenario.clock_speed > 1:
        limit = max(limit, min(int(limit * scenario.clock_speed),
                               LONGEST_STUCK_LIMIT))
    return limit


def wait_for_end(program, player):
    """The exe's exit code once it ended (None when it did not within the
    limit, or when the robot gave up and the exe stayed); the robot is
    given a moment to note the end, then ended."""
    deadline = time.monotonic() + EXE_TIME_LIMIT
    code = None
    while time.monotonic() < deadline:
        code = program.poll()
        if code is not None:
            break
        if player.poll() is not None:
            # The robot stopped (stuck or done): the exe gets a short while
            # to end on its own before it is ended.
            try:
                code = program.wait(ROBOT_END_LIMIT)
            except Exception:
                code = None
            break
        time.sleep(0.05)
    try:
        player.wait(ROBOT_END_LIMIT)
    except Exception:
        pass
    return code


def windows_path(path):
    """A Linux path as the Wine program sees it (the Z: drive)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def quote(text):
    out = []
    for c in text:
        out.append({"\r": "\\r", "\n": "\\n", "\t": "\\t", '"': '\\"',
                    "\\": "\\\\"}.get(c, c))
    return '"' + "".join(out) + '"'


# ---- screenshots ---------------------------------------------------------------

def convert_screenshots(directory):
    """Each NN-T.bmp the robot saved becomes NN-T.png."""
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".bmp"):
            continue
        path = os.path.join(directory, name)
        try:
            width, height, rows = read_bmp(path)
            write_png(path[:-4] + ".png", width, height, rows)
            os.remove(path)
        except (OSError, ValueError) as error:
            sys.stderr.write("wine_player: %s: %s\n" % (path, error))


def read_bmp(path):
    """A 24-bit uncompressed .bmp as (width, height, RGB rows top first)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM" or len(data) < 54:
        raise ValueError("not a BMP file")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bits, compression = struct.unpack_from("<HI", data, 28)
    if bits != 24 or compression != 0 or width <= 0 or height == 0:
        raise ValueError("only 24-bit uncompressed BMP files are read")
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(abs(height)):
        start = offset + y * stride
        bgr = data[start:start + width * 3]
        if len(bgr) < width * 3:
            raise ValueError("the file is cut short")
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
        rows.append(bytes(rgb))
    if height > 0:  # stored bottom-up
        rows.reverse()
    return width, abs(height), rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                           0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))
