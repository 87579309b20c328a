#!/usr/bin/env python3
"""Benchmark, not a test: the real exe under Wine against the least a Win32
TFTP server can do, and what the exe costs while it waits.

Each run opens one Wine box (tests/wine/winebox.py: prefix copy, Xvfb,
network namespace) and, in it:

- the floor: bench/lockstep_server.exe (blocking recvfrom/sendto, no
  window) starts first and waits for its requests. Once it has settled
  (Wine's start-up costs more for some seconds), the CPU of it and the
  wineserver is the box's own idle cost ("idle box"), which the exe's
  figures include (Wine's server wakes every 16 ms for as long as any
  program of the box lives).
- the exe: the robot clicks through the Upgrade journey up to the waiting
  dialog 114 and is then ended, so that nothing else talks to the
  wineserver; the simulated device takes the download command but does not
  fetch. The CPU time of exe + wineserver is taken over most of the
  following wait.
- then three transfers back to back, each by curl from the device's
  address: from the floor, from the exe, from the floor again. On this
  machine the time a block takes swings severalfold from one minute to the
  next, so the exe's transfer is paired with the two floor transfers around
  it, seconds apart. Then the CPU over 20 s of the exe's flash wait.

Per run the ratio is the exe's transfer time over the mean of the two
floor transfers (the same 1,436 blocks, so also the ratio per block).
Printed: every run, the medians with min-max, and as the last line

    ratio R (MIN-MAX), waiting X %, flash Y %

with X and Y in percent of one core.

With --connecting, each run first opens a box of its own in which the
device takes CONNECTING_DELAY seconds over its first answer: the robot
clicks through to the connecting dialog 105 and is ended, and the CPU of
exe + wineserver is taken over most of the rest of the delay (printed as
"connecting", before the last line).

    bench/wine_bench.py --win32 build/win32 [--runs 5] [--exe OTHER.exe]
                        [--cpu N] [--connecting]

--exe measures another build of the exe (for example one of an older
checkout) with this tree's robot, floor server and device. --cpu N runs
the whole box (Xvfb, the wineserver, the programs, the device and curl) on
processor N alone, which steadies the figures. Needs Wine, Xvfb, curl and
root or unprivileged user namespaces, as the Wine tests do.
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

from processor_time import cpu_seconds  # bench/processor_time.py, beside this script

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
# The exe's device takes the command but never fetches within a run: curl
# fetches instead, when the benchmark says.
NEVER_FETCH = 3600
WAITING_WINDOW = (2.0, 14.0)  # seconds after the command: measured span
FLASH_WINDOW = (3.0, 23.0)   # seconds after the last floor transfer's end
DEVICE_SETTINGS = ["flash_seconds=0.2"]
START_LIMIT = 60             # box start to the download command
TRANSFER_LIMIT = 120         # one transfer, however slow the machine
CACHE = "/tmp/orva-wine-cache"
SETTLE_SECONDS = 10          # the floor server's start-up, before the idle
IDLE_SECONDS = 8             # measured span of the idle box

CONNECTING_DELAY = 16        # the device's first answer, with --connecting
CONNECTING_WINDOW = (3.0, 13.0)  # seconds after the dialog: measured span

JOURNEY = """# The Upgrade journey as far as the waiting dialog (benchmark only).
pc %(pc)s
141: click 1028
139: click IDOK
101: type 1000 %(device)s
101: click IDOK
103: click IDOK
114: shown
""" % {"pc": PC, "device": EXE_DEVICE}


CONNECTING_JOURNEY = """# The Upgrade journey as far as the connecting
# dialog (benchmark only).
pc %(pc)s
141: click 1028
139: click IDOK
101: type 1000 %(device)s
101: click IDOK
105: shown
""" % {"pc": PC, "device": EXE_DEVICE}


class BenchError(Exception):
    pass


# ---- CPU of the box's processes ---------------------------------------------

def box_processes(prefix):
    """{pid: role} of the processes running with this Wine prefix: "exe"
    (the wizard), "wineserver", "floor", "probe" (bar_frame_cost.py's) or
    "other"."""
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
        elif b"bar_frame_probe.exe" in command:
            found[int(name)] = "probe"
        else:
            found[int(name)] = "other"
    return found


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


def curl_fetch(box, work, server, port, name, image, label):
    """One transfer by curl from the device's address; its time in ms."""
    out = os.path.join(work, label + ".bin")
    fetch = box.start(["curl", "-s", "-S", "--interface", EXE_DEVICE,
                       "--max-time", str(TRANSFER_LIMIT), "-o", out,
                       "-w", "%{time_total}",
                       "tftp://%s:%d/%s" % (server, port, name)],
                      stdout=subprocess.PIPE,
                      stderr_path=os.path.join(work, label + ".curl"))
    try:
        printed, _ = fetch.communicate(timeout=TRANSFER_LIMIT + 10)
    except subprocess.TimeoutExpired:
        winebox._end_process(fetch)
        raise BenchError("%s: curl did not end" % label)
    if fetch.returncode != 0:
        raise BenchError("%s: curl ended with %d" % (label, fetch.returncode))
    with open(out, "rb") as got, open(image, "rb") as served:
        if got.read() != served.read():
            raise BenchError("%s: the image fetched differs" % label)
    return 1000.0 * float(printed.decode().strip())


# ---- one run --------------------------------------------------------------------

def start_floor(box, work, floor, image):
    """The floor server, for two transfers; the box's idle cost once it has
    settled."""
    server = box.start_wine(floor, [PC, str(FLOOR_PORT), windows_path(image),
                                    "2"],
                            stderr_path=os.path.join(work, "floor.stderr"))
    # Wine binds it as 0.0.0.0%lo:PORT.
    wait_until(lambda: ":%d " % FLOOR_PORT in namespace_udp(box),
               START_LIMIT, "floor server's port", server)
    # Blocked in recvfrom, the server costs nothing: what is measured is
    # the box's own idle cost, which the exe's figures include.
    time.sleep(SETTLE_SECONDS)
    return server, measure_cpu(box.prefix, IDLE_SECONDS, "floor")


def start_exe(box, work, exe, robot, image):
    """The exe in its waiting dialog; the download command it gave."""
    _, log = start_device(box, work, "exe-device", [
        "address=" + EXE_DEVICE, "command_delay=%d" % NEVER_FETCH,
        "expect_image=" + image] + DEVICE_SETTINGS)
    program = start_journey(box, work, exe, robot, JOURNEY)
    command = wait_until(lambda: events(log, "download_command"), START_LIMIT,
                         "download command", program)[-1]
    # The journey is over: the robot would go on polling the windows.
    winebox._end_process(program.player)
    return program, command


def start_journey(box, work, exe, robot, text):
    """The exe and the robot playing the journey `text`; the exe's process,
    with the robot's as its `player`."""
    journey = os.path.join(work, "journey.scn")
    with open(journey, "w") as f:
        f.write(text)
    program = box.start_wine(exe, stderr_path=os.path.join(work, "exe.stderr"))
    program.player = box.start_wine(robot, [
        windows_path(journey), windows_path(os.path.join(work, "robot.txt")),
        windows_path(os.path.join(work, "screens")), "--timeout", "60"],
        stderr_path=os.path.join(work, "robot.stderr"))
    return program


def robot_played(work, step):
    """Whether the robot's transcript says it has played that step."""
    try:
        with open(os.path.join(work, "robot.txt"), errors="replace") as f:
            return any(line.startswith("step ") and line.rstrip().endswith(
                ": " + step) for line in f)
    except OSError:
        return False


def measure_connecting(number, args, work):
    """The CPU of exe + wineserver while the connecting dialog 105 waits for
    a device that takes its time over the first answer."""
    box_dir = os.path.join(work, "connecting%02d" % number)
    os.makedirs(os.path.join(box_dir, "screens"), exist_ok=True)
    with winebox.WineBox(os.path.join(box_dir, "box"), args.cache,
                         [PC], debug=args.debug) as box:
        start_device(box, box_dir, "exe-device", [
            "address=" + EXE_DEVICE,
            "fault=delay:%d@first" % CONNECTING_DELAY] + DEVICE_SETTINGS)
        program = start_journey(box, box_dir, args.exe, args.robot,
                                CONNECTING_JOURNEY)
        wait_until(lambda: robot_played(box_dir, "105: shown"), START_LIMIT,
                   "connecting dialog", program)
        shown = time.monotonic()
        # The journey is over: the robot would go on polling the windows.
        winebox._end_process(program.player)
        time.sleep(CONNECTING_WINDOW[0])
        percent = measure_cpu(box.prefix,
                              CONNECTING_WINDOW[1] - CONNECTING_WINDOW[0])
        if time.monotonic() - shown > CONNECTING_DELAY:
            raise BenchError("the device answered within the measured span")
        winebox._end_process(program)
    return percent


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
        floor, idle = start_floor(box, box_dir, args.floor, image)
        program, command = start_exe(box, box_dir, args.exe, args.robot, image)
        commanded = time.monotonic()
        time.sleep(max(0.0, WAITING_WINDOW[0] - (time.monotonic() - commanded)))
        waiting = measure_cpu(box.prefix, WAITING_WINDOW[1] - WAITING_WINDOW[0])
        server, port = command["server"].rsplit(":", 1)
        floor_ms = [curl_fetch(box, box_dir, PC, FLOOR_PORT, FLOOR_NAME, image,
                               "floor1")]
        exe_ms = curl_fetch(box, box_dir, server, int(port), command["name"],
                            image, "exe")
        floor_ms.append(curl_fetch(box, box_dir, PC, FLOOR_PORT, FLOOR_NAME,
                                   image, "floor2"))
        time.sleep(FLASH_WINDOW[0])
        flash = measure_cpu(box.prefix, FLASH_WINDOW[1] - FLASH_WINDOW[0])
        winebox._end_process(program)
        box.wait(floor, 30)
    floor_mean = sum(floor_ms) / len(floor_ms)
    return {"exe_ms": exe_ms, "floor_ms": floor_mean, "floors": floor_ms,
            "blocks": os.path.getsize(image) // 512 + 1,
            "ratio": exe_ms / floor_mean, "waiting": waiting, "flash": flash,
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
    parser.add_argument("--connecting", action="store_true",
                        help="also measure the connecting dialog, in a box "
                        "of its own before each run")
    parser.add_argument("--cpu", type=int,
                        help="run the whole box on this processor alone")
    args = parser.parse_args()
    if args.cpu is not None:
        # Inherited by every process the box starts.
        os.sched_setaffinity(0, {args.cpu})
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
            connecting = (measure_connecting(number, args, work)
                          if args.connecting else None)
            run = one_run(number, args, work)
            run["connecting"] = connecting
            runs.append(run)
            if connecting is not None:
                print("run %d: connecting %.2f %%" % (number + 1, connecting),
                      flush=True)
            print("run %d: floor %.0f ms, exe %.0f ms, floor %.0f ms, "
                  "ratio %.2f, waiting %.2f %%, flash %.2f %%, "
                  "idle box %.2f %%" % (
                      number + 1, run["floors"][0], run["exe_ms"],
                      run["floors"][1], run["ratio"], run["waiting"],
                      run["flash"], run["idle"]), flush=True)
    except (BenchError, winebox.BoxError, embedded_image.ImageError,
            OSError) as error:
        sys.exit("wine_bench: %s (logs in %s)" % (error, work))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    if args.cpu is not None:
        print("the box on processor %d alone" % args.cpu)
    blocks = runs[0]["blocks"] or 1
    exe = [r["exe_ms"] for r in runs]
    floor = [r["floor_ms"] for r in runs]
    print("exe %s ms per transfer, %s ms per block" % (
        spread(exe, "%.0f"), spread([v / blocks for v in exe], "%.2f")))
    print("floor %s ms per transfer, %s ms per block" % (
        spread(floor, "%.0f"), spread([v / blocks for v in floor], "%.2f")))
    print("idle box (a settled Wine program blocked in recvfrom, and the "
          "wineserver) %s %%" % spread([r["idle"] for r in runs], "%.2f"))
    if args.connecting:
        print("connecting dialog %s %%" % spread(
            [r["connecting"] for r in runs], "%.2f"))
    print("ratio %s, waiting %s %%, flash %s %%" % (
        spread([r["ratio"] for r in runs], "%.2f"),
        spread([r["waiting"] for r in runs], "%.2f"),
        spread([r["flash"] for r in runs], "%.2f")))


if __name__ == "__main__":
    main()
