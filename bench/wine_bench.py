#!/usr/bin/env python3
"""Benchmark, not a test: the real exe under Wine against the least a Win32
TFTP server can do, and what the exe costs while it waits.

Each run opens one Wine box (tests/wine/winebox.py: prefix copy, Xvfb,
network namespace) and, in an order that alternates from run to run:

- the exe: the robot clicks through the Upgrade journey up to the waiting
  dialog 114 and is then ended, so that nothing else talks to the
  wineserver; the simulated device asks for the file 20 s after the
  download command. The CPU time of exe + wineserver is taken over most of
  that wait, then the device's transfer time, then the CPU over 20 s of
  the flash wait; the exe is then ended.
- the floor: bench/lockstep_server.exe (blocking recvfrom/sendto, no
  window) serves the same image to a second simulated device, whose TFTP
  client is the same code with the same settings. While it waits for the
  request in its blocking recvfrom it costs nothing itself: the CPU of it
  and the wineserver then is the box's own idle cost ("idle box"), which
  the exe's figures include (Wine's server wakes every 16 ms for as long
  as any program of the box lives).

Per run the ratio is the exe's transfer time over the floor's (the same
1,436 blocks, so also the ratio per block). Printed: every run, the medians
with min-max, and as the last line

    ratio R (MIN-MAX), waiting X %, flash Y %

with X and Y in percent of one core.

    bench/wine_bench.py --win32 build/win32 [--runs 5] [--exe OTHER.exe]

--exe measures another build of the exe (for example one of an older
checkout) with this tree's robot, floor server and device. Needs Wine,
Xvfb and root or unprivileged user namespaces, as the Wine tests do.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "wine"))
import embedded_image  # noqa: E402
import winebox  # noqa: E402

DEVICE = os.path.join(REPO, "tests", "device", "orva_device.py")
PC = "127.0.0.10"
EXE_DEVICE = "127.0.0.30"    # commanded by the exe
FLOOR_DEVICE = "127.0.0.31"  # commanded by the benchmark, for the floor
FLOOR_PORT = 6969            # the exe's listener takes 69
FLOOR_NAME = "/orvabench.bin"
WAIT_BEFORE_REQUEST = 20     # the device's delay between command and RRQ
WAITING_WINDOW = (2.0, 17.0)  # seconds after the command: measured span
FLASH_WINDOW = (3.0, 23.0)   # seconds after the transfer's end
DEVICE_SETTINGS = ["flash_seconds=0.2"]
START_LIMIT = 60             # box start to the download command
TRANSFER_LIMIT = 120         # one transfer, however slow the machine
CACHE = "/tmp/orva-wine-cache"
IDLE_SECONDS = 8             # the floor server's wait for its request

JOURNEY = """# The Upgrade journey as far as the waiting dialog (benchmark only).
pc %(pc)s
141: click 1028
139: click IDOK
101: type 1000 %(device)s
101: click IDOK
103: click IDOK
114: shown
""" % {"pc": PC, "device": EXE_DEVICE}


class BenchError(Exception):
    pass


# ---- CPU of the box's processes ---------------------------------------------

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def box_processes(prefix):
    """{pid: role} of the processes running with this Wine prefix: "exe"
    (the wizard), "wineserver", or "other"."""
    found = {}
    marker = b"WINEPREFIX=" + prefix.encode() + b"\0"
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if marker not in f.read() + b"\0":
                    continue
            with open("/proc/%s/cmdline" % name, "rb") as f:
                command = f.read()
            with open("/proc/%s/comm" % name) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm.startswith("wineserver"):
            found[int(name)] = "wineserver"
        elif b"orva_upgrade.exe" in command:
            found[int(name)] = "exe"
        elif b"lockstep_server.exe" in command:
            found[int(name)] = "floor"
        else:
            found[int(name)] = "other"
    return found


def cpu_seconds(pid):
    """User + system time of one process so far, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def measure_cpu(prefix, seconds, program="exe"):
    """Percent of one core that the program (the exe, or the floor server)
    and the wineserver used together over the next `seconds`."""
    pids = [p for p, role in box_processes(prefix).items()
            if role in (program, "wineserver")]
    if len(pids) < 2:
        raise BenchError("%s or wineserver not found for %s" % (program,
                                                                 prefix))
    before = {p: cpu_seconds(p) for p in pids}
    started = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - started
    used = 0.0
    for pid in pids:
        now = cpu_seconds(pid)
        if now is None or before[pid] is None:
            raise BenchError("process %d ended while measured" % pid)
        used += now - before[pid]
    return 100.0 * used / wall


# ---- the simulated devices ----------------------------------------------------

def start_device(box, work, name, settings):
    log = os.path.join(work, name + ".jsonl")
    ready = os.path.join(work, name + ".ready")
    process = box.start([sys.executable, DEVICE] + settings +
                        ["log=" + log, "ready_file=" + ready],
                        stdout=subprocess.DEVNULL,
                        stderr_path=os.path.join(work, name + ".stderr"))
    wait_until(lambda: os.path.exists(ready), 15, "the device %s to start"
               % name, process)
    return process, log


def events(log, kind):
    if not os.path.exists(log):
        return []
    found = []
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                record = json.loads(line)
            except ValueError:
                continue  # a line being written
            if record.get("event") == kind:
                found.append(record)
    return found


def wait_until(condition, seconds, what, process=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        if process is not None and process.poll() is not None:
            raise BenchError("%s: the process ended first" % what)
        time.sleep(0.05)
    raise BenchError("no %s within %d s" % (what, seconds))


def transfer_ms(log):
    """The device's time from its read request to its last ACK."""
    result = wait_until(lambda: events(log, "tftp_result"), TRANSFER_LIMIT,
                        "transfer end")[-1]
    if not result.get("complete") or not result.get("matches_expected"):
        raise BenchError("transfer failed: %s" % json.dumps(result)[:300])
    return float(result["elapsed_ms"]), result.get("blocks")


# ---- one run --------------------------------------------------------------------

def run_exe(box, work, exe, robot, image):
    """The exe's transfer time and the CPU percentages while it waits for
    the read request and during the flash wait."""
    _, log = start_device(box, work, "exe-device", [
        "address=" + EXE_DEVICE, "command_delay=%d" % WAIT_BEFORE_REQUEST,
        "expect_image=" + image] + DEVICE_SETTINGS)
    journey = os.path.join(work, "journey.scn")
    with open(journey, "w") as f:
        f.write(JOURNEY)
    program = box.start_wine(exe, stderr_path=os.path.join(work, "exe.stderr"))
    # The robot joins the exe's wineserver rather than starting its own.
    if not box.wait_for_server(program):
        raise BenchError("the exe's wineserver did not start")
    player = box.start_wine(robot, [
        windows_path(journey), windows_path(os.path.join(work, "robot.txt")),
        windows_path(os.path.join(work, "screens")), "--timeout", "60"],
        stderr_path=os.path.join(work, "robot.stderr"))
    wait_until(lambda: events(log, "download_command"), START_LIMIT,
               "download command", program)
    commanded = time.monotonic()
    # The journey is over: the robot would go on polling the windows.
    winebox._end_process(player)
    time.sleep(max(0.0, WAITING_WINDOW[0] - (time.monotonic() - commanded)))
    waiting = measure_cpu(box.prefix, WAITING_WINDOW[1] - WAITING_WINDOW[0])
    milliseconds, blocks = transfer_ms(log)
    time.sleep(FLASH_WINDOW[0])
    flash = measure_cpu(box.prefix, FLASH_WINDOW[1] - FLASH_WINDOW[0])
    winebox._end_process(program)
    return milliseconds, blocks, waiting, flash


def run_floor(box, work, floor, image):
    """The floor server's transfer time for the same client."""
    _, log = start_device(box, work, "floor-device", [
        "address=" + FLOOR_DEVICE, "expect_image=" + image] + DEVICE_SETTINGS)
    server = box.start_wine(floor, [PC, str(FLOOR_PORT), windows_path(image)],
                            stderr_path=os.path.join(work, "floor.stderr"))
    # Wine binds it as 0.0.0.0%lo:PORT.
    wait_until(lambda: ":%d " % FLOOR_PORT in namespace_udp(box),
               START_LIMIT, "floor server's port", server)
    # Blocked in recvfrom, the server costs nothing: what is measured is
    # the box's own idle cost, which the exe's figures include.
    idle = measure_cpu(box.prefix, IDLE_SECONDS, "floor")
    command = "/admin/upgrade?tftp://%s:%d%s" % (PC, FLOOR_PORT, FLOOR_NAME)
    fetch = box.start(["curl", "-s", "-o", "/dev/null", "--max-time", "10",
                       "http://%s%s" % (FLOOR_DEVICE, command)],
                      stdout=subprocess.DEVNULL)
    fetch.wait(20)
    milliseconds, blocks = transfer_ms(log)
    box.wait(server, 30)
    return milliseconds, blocks, idle


def namespace_udp(box):
    listing = box.start(["ss", "-uln"], stdout=subprocess.PIPE)
    out, _ = listing.communicate(timeout=10)
    return out.decode(errors="replace")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def one_run(number, args, work):
    box_dir = os.path.join(work, "run%02d" % number)
    os.makedirs(os.path.join(box_dir, "screens"), exist_ok=True)
    image = args.image
    with winebox.WineBox(os.path.join(box_dir, "box"), args.cache,
                         [PC], debug=args.debug) as box:
        floor_first = number % 2 == 1
        if floor_first:
            floor_ms, _, idle = run_floor(box, box_dir, args.floor, image)
        exe_ms, blocks, waiting, flash = run_exe(box, box_dir, args.exe,
                                                 args.robot, image)
        if not floor_first:
            floor_ms, _, idle = run_floor(box, box_dir, args.floor, image)
    return {"exe_ms": exe_ms, "floor_ms": floor_ms, "blocks": blocks,
            "ratio": exe_ms / floor_ms, "waiting": waiting, "flash": flash,
            "idle": idle}


def spread(values, form):
    return "%s (%s-%s)" % (form % statistics.median(values), form % min(values),
                           form % max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--win32", required=True,
                        help="the win32 build (robot, floor server)")
    parser.add_argument("--exe", help="the exe to measure (default: the "
                        "win32 build's)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cache", default=os.environ.get("ORVA_WINE_CACHE",
                                                          CACHE))
    parser.add_argument("--debug", default=winebox.DEFAULT_DEBUG,
                        help="WINEDEBUG of the box (default: the Wine "
                        "tests' own, which shows the traces)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the runs' logs")
    args = parser.parse_args()
    args.win32 = os.path.abspath(args.win32)
    args.exe = os.path.abspath(args.exe or os.path.join(args.win32,
                                                        "orva_upgrade.exe"))
    args.robot = os.path.join(args.win32, "orva_robot.exe")
    args.floor = os.path.join(args.win32, "lockstep_server.exe")
    for path in (args.exe, args.robot, args.floor):
        if not os.path.exists(path):
            sys.exit("wine_bench: %s is missing" % path)

    work = tempfile.mkdtemp(prefix="wine-bench-")
    runs = []
    try:
        # Both servers serve the image the exe carries.
        args.image = os.path.join(work, "embedded_image.bin")
        embedded_image.write_image(args.exe, args.image)
        for number in range(args.runs):
            run = one_run(number, args, work)
            runs.append(run)
            print("run %d: exe %.0f ms, floor %.0f ms, ratio %.2f, "
                  "waiting %.2f %%, flash %.2f %%, idle box %.2f %%" % (
                      number + 1, run["exe_ms"], run["floor_ms"],
                      run["ratio"], run["waiting"], run["flash"],
                      run["idle"]), flush=True)
    except (BenchError, winebox.BoxError, embedded_image.ImageError,
            OSError) as error:
        sys.exit("wine_bench: %s (logs in %s)" % (error, work))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    blocks = runs[0]["blocks"] or 1
    exe = [r["exe_ms"] for r in runs]
    floor = [r["floor_ms"] for r in runs]
    print("exe %s ms per transfer, %s ms per block" % (
        spread(exe, "%.0f"), spread([v / blocks for v in exe], "%.2f")))
    print("floor %s ms per transfer, %s ms per block" % (
        spread(floor, "%.0f"), spread([v / blocks for v in floor], "%.2f")))
    print("idle box (a Wine program blocked in recvfrom, and the "
          "wineserver) %s %%" % spread([r["idle"] for r in runs], "%.2f"))
    print("ratio %s, waiting %s %%, flash %s %%" % (
        spread([r["ratio"] for r in runs], "%.2f"),
        spread([r["waiting"] for r in runs], "%.2f"),
        spread([r["flash"] for r in runs], "%.2f")))


if __name__ == "__main__":
    main()
