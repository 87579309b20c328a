#!/usr/bin/env python3
"""Benchmark, not a test: what one redraw of the wizard's themed progress bar
costs under Wine, and so what a wait's frame rate costs.

In one Wine box (tests/wine/winebox.py) bench/bar_frame_probe.exe shows one
of the wizard's own dialogs (its template and manifest: the same themed
bar as the exe's, with Wine's theme on as the prefix has it) and moves the
bar once a frame, waiting between frames as the wizard's waits do. For
each case the processor time of the probe and the wineserver together is
taken over a span after the probe has settled. A case with the same
wake-ups and no move gives what waking costs; the rest, over the frames in
the span, is the cost of one redraw.

Printed per case: the dialog, the bar's moves, the frames a second, the
processor time in percent of one core, and the milliseconds of processor
time per frame above the case without moves; then the bar's size.

    bench/bar_frame_cost.py --win32 build/win32 [--cpu N] [--span S]
                            [--repeat R]

--cpu N runs the whole box on processor N alone, as wine_bench.py does.
Needs Wine, Xvfb and root or unprivileged user namespaces.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "wine"))
import wine_bench  # noqa: E402  (beside this script)
import winebox  # noqa: E402

SETTLE_SECONDS = 6   # Wine's start-up of a program costs more for a while
START_LIMIT = 60     # the probe's first line
END_LIMIT = 30       # its last line, after its run

# (label, dialog, range, start, step, frame ms). Each dialog's cases with a
# step are compared with its case of step 0 at the same frame rate.
CASES = [
    # The waiting dialog's bar: as it was (a third of a sweep a frame, three
    # frames a second), as it is (a tenth every two seconds), and whether
    # the size of a move or the bar's fill changes what a frame costs.
    ("waiting, no move", 114, 1000, 0, 0, 333),
    ("waiting, a third a frame", 114, 1000, 0, 333, 333),
    ("waiting, no move", 114, 1000, 0, 0, 2000),
    ("waiting, a tenth a frame", 114, 1000, 0, 100, 2000),
    ("waiting, no move", 114, 1000, 0, 0, 1000),
    ("waiting, a tenth a frame", 114, 1000, 0, 100, 1000),
    ("waiting, one pixel a frame", 114, 1000, 0, 4, 1000),
    ("waiting, one pixel, near full", 114, 1000, 900, 4, 1000),
    # The flash wait's: twice a second as it was, once as it is.
    ("flash, no move", 110, 1562, 0, 0, 500),
    ("flash, 16 ticks a frame", 110, 1562, 0, 16, 500),
    ("flash, no move", 110, 1562, 0, 0, 1000),
    ("flash, 31 ticks a frame", 110, 1562, 0, 31, 1000),
    ("flash, 31 ticks, near full", 110, 1562, 1300, 31, 1000),
    # The uploading dialog's while blocks flow (every 100 ms).
    ("uploading, no move", 110, 1436, 0, 0, 100),
    ("uploading, 14 blocks a frame", 110, 1436, 0, 14, 100),
    # The connecting dialog's: a step every ten polls of about a
    # millisecond as it was, a tenth every 100 ms as it is.
    ("connecting, no move", 105, 100, 0, 0, 10),
    ("connecting, one a frame", 105, 100, 0, 1, 10),
    ("connecting, no move", 105, 100, 0, 0, 100),
    ("connecting, a tenth a frame", 105, 100, 0, 10, 100),
]
PC = "127.0.0.10"


class CostError(Exception):
    pass


def run_case(box, work, probe, case, span):
    label, dialog, top, start, step, frame_ms = case
    seconds = SETTLE_SECONDS + span + 2
    process = box.start(["wine", probe, str(dialog), str(top), str(start),
                         str(step), str(frame_ms), str(seconds)],
                        stdout=subprocess.PIPE,
                        stderr_path=os.path.join(work, "probe.stderr"))
    try:
        line = winebox._read_line(process.stdout, START_LIMIT)
        if not line or not line.startswith("bar "):
            raise CostError("%s: the probe said %r" % (label, line))
        size = tuple(int(v) for v in line.split()[1:3])
        time.sleep(SETTLE_SECONDS)
        percent = wine_bench.measure_cpu(box.prefix, span, "probe")
        line = winebox._read_line(process.stdout, seconds + END_LIMIT)
        if not line or not line.startswith("frames "):
            raise CostError("%s: the probe ended with %r" % (label, line))
        fields = line.split()
        frames, wakes = int(fields[1]), int(fields[3])
    finally:
        winebox._end_process(process)
        process.stdout.close()
    return {"size": size, "percent": percent, "frames": frames,
            "wakes": wakes, "seconds": seconds}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--win32", required=True,
                        help="the win32 build (bar_frame_probe.exe)")
    parser.add_argument("--cpu", type=int,
                        help="run the whole box on this processor alone")
    parser.add_argument("--span", type=float, default=20,
                        help="measured seconds per case (default 20)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="rounds over the cases (medians printed)")
    parser.add_argument("--cache", default=os.environ.get(
        "ORVA_WINE_CACHE", wine_bench.CACHE))
    args = parser.parse_args()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    probe = os.path.join(os.path.abspath(args.win32), "bar_frame_probe.exe")
    if not os.path.exists(probe):
        sys.exit("bar_frame_cost: %s is missing" % probe)

    work = tempfile.mkdtemp(prefix="bar-frame-cost-")
    results = {i: [] for i in range(len(CASES))}
    sizes = {}
    try:
        with winebox.WineBox(os.path.join(work, "box"), args.cache,
                             [PC]) as box:
            for _ in range(args.repeat):
                for i, case in enumerate(CASES):
                    run = run_case(box, work, probe, case, args.span)
                    results[i].append(run)
                    sizes[case[1]] = run["size"]
    except (CostError, wine_bench.BenchError, winebox.BoxError,
            OSError) as error:
        sys.exit("bar_frame_cost: %s (logs in %s)" % (error, work))
    shutil.rmtree(work, ignore_errors=True)

    if args.cpu is not None:
        print("the box on processor %d alone" % args.cpu)
    median = {i: statistics.median(r["percent"] for r in runs)
              for i, runs in results.items()}
    for i, (label, dialog, top, start, step, frame_ms) in enumerate(CASES):
        runs = results[i]
        rate = 1000.0 / frame_ms
        wakes = statistics.median(r["wakes"] / r["seconds"] for r in runs)
        line = "%d %-34s %4.1f frames/s %5.1f wakes/s  %5.2f %%" % (
            dialog, label, rate if step else 0.0, wakes, median[i])
        if len(runs) > 1:
            line += " (%.2f-%.2f)" % (min(r["percent"] for r in runs),
                                      max(r["percent"] for r in runs))
        if step:
            base = [j for j, c in enumerate(CASES)
                    if c[1] == dialog and c[5] == frame_ms and c[4] == 0]
            if base:
                # percent of a core = 10 ms a second
                per_frame = (median[i] - median[base[0]]) * 10.0 / rate
                line += "  %.2f ms a frame" % per_frame
        print(line)
    for dialog, (width, height) in sorted(sizes.items()):
        print("dialog %d: bar %d x %d pixels" % (dialog, width, height))


if __name__ == "__main__":
    main()
