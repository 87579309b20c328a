#!/usr/bin/env python3
"""Soak run of the Wine tests: every Wine journey (and the smoke and robot
naming tests) N times in a row, in parallel as the test command runs them,
on a machine deliberately loaded with one busy process per core. Prints,
per test, the runs, the failures and the first failing line of the first
failure; exits 1 when anything failed.

    soak.py --win32 BUILD/win32 --out DIR [--rounds N] [--jobs J]
            [--load K] [--only REGEX]
"""
import argparse
import concurrent.futures
import glob
import multiprocessing
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TEST_TIME_LIMIT = 480       # one test, as ctest gives it
LOAD_TIME_LIMIT = 6 * 3600  # a busy process ends itself at the latest then


def wine_tests(win32):
    """(name, command) of every Wine test, as tests/wine.cmake defines them."""
    tests = []
    for path in sorted(glob.glob(os.path.join(REPO, "tests", "scenarios", "*.scn"))):
        with open(path, encoding="utf-8") as f:
            if any(re.match(r"host\s+only", line) for line in f):
                continue
        name = os.path.splitext(os.path.basename(path))[0]
        tests.append(("wine." + name, lambda o, p=path: [
            sys.executable, os.path.join(REPO, "tests", "run_scenario.py"),
            "--player", "wine", "--exe", os.path.join(win32, "orva_upgrade.exe"),
            "--out", o, p]))
    tests.append(("wine.robot_naming", lambda o: [
        sys.executable, os.path.join(HERE, "robot_naming_test.py"),
        "--probe", os.path.join(win32, "orva_naming_probe.exe"), "--out", o]))
    tests.append(("wine.smoke", lambda o: [
        sys.executable, os.path.join(HERE, "smoke_test.py"),
        "--exe", os.path.join(win32, "orva_upgrade.exe"), "--out", o]))
    return tests


def first_failing_line(output):
    """The first line that says what failed: a problem under a FAIL line,
    else the FAIL line itself, else the last line."""
    lines = [l.rstrip() for l in output.splitlines() if l.strip()]
    for i, line in enumerate(lines):
        if line.startswith("FAIL"):
            if i + 1 < len(lines) and lines[i + 1].startswith("  "):
                return lines[i + 1].strip()
            return line
    return lines[-1] if lines else "(no output)"


def run_one(name, command, out):
    started = time.monotonic()
    try:
        result = subprocess.run(command, capture_output=True, text=True,
                                timeout=TEST_TIME_LIMIT)
        code, output = result.returncode, result.stdout + result.stderr
    except subprocess.TimeoutExpired as timeout:
        code, output = "timeout", "FAIL did not end within %d s\n%s" % (
            TEST_TIME_LIMIT, timeout.stdout or "")
    return name, code, output, time.monotonic() - started, out


def start_load(count):
    """Busy processes, one per core asked for, each ending itself after
    LOAD_TIME_LIMIT at the latest; ended by pid when the soak is done."""
    spin = "import time\nend = time.monotonic() + %d\nwhile time.monotonic() < end: pass\n" \
        % LOAD_TIME_LIMIT
    return [subprocess.Popen([sys.executable, "-c", spin],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(count)]


def stop_load(processes):
    for p in processes:
        p.terminate()
    for p in processes:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--win32", required=True, help="the win32 build directory")
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--jobs", type=int, default=max(4, multiprocessing.cpu_count()))
    parser.add_argument("--load", type=int, default=multiprocessing.cpu_count(),
                        help="busy processes (default: one per core)")
    parser.add_argument("--only", help="only the tests whose name matches")
    options = parser.parse_args(argv[1:])
    win32 = os.path.abspath(options.win32)
    # One scenario reader for every run, built before they start.
    sys.path.insert(0, os.path.dirname(HERE))
    import run_scenario
    os.environ["ORVA_SCENARIO_READER"] = run_scenario.default_reader()
    tests = wine_tests(win32)
    if options.only:
        tests = [t for t in tests if re.search(options.only, t[0])]
    results = {name: {"runs": 0, "failures": 0, "first": "", "seconds": []}
               for name, _ in tests}
    print("soak: %d tests x %d rounds, %d in parallel, %d busy processes on %d cores"
          % (len(tests), options.rounds, options.jobs, options.load,
             multiprocessing.cpu_count()), flush=True)
    started = time.monotonic()
    load = start_load(options.load)
    try:
        for round_number in range(1, options.rounds + 1):
            with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
                futures = []
                for name, command in tests:
                    out = os.path.join(os.path.abspath(options.out),
                                       "round%02d" % round_number, name)
                    os.makedirs(out, exist_ok=True)
                    futures.append(pool.submit(run_one, name, command(out), out))
                failed = 0
                for future in concurrent.futures.as_completed(futures):
                    name, code, output, seconds, out = future.result()
                    r = results[name]
                    r["runs"] += 1
                    r["seconds"].append(seconds)
                    with open(os.path.join(out, "soak.log"), "w") as f:
                        f.write(output)
                    if code != 0:
                        failed += 1
                        r["failures"] += 1
                        if not r["first"]:
                            r["first"] = "round %d: %s (%s)" % (
                                round_number, first_failing_line(output), out)
            print("soak: round %d of %d done, %d failed, %.0f s so far"
                  % (round_number, options.rounds, failed,
                     time.monotonic() - started), flush=True)
    finally:
        stop_load(load)
    print()
    print("| test | runs | failures | median s | first failure |")
    print("|---|---|---|---|---|")
    total_failures = 0
    for name, _ in tests:
        r = results[name]
        total_failures += r["failures"]
        seconds = sorted(r["seconds"])
        median = seconds[len(seconds) // 2] if seconds else 0
        print("| %s | %d | %d | %.1f | %s |" % (name, r["runs"], r["failures"],
                                               median, r["first"] or "-"))
    print()
    print("soak: %d runs, %d failures, %.0f s wall" % (
        sum(r["runs"] for r in results.values()), total_failures,
        time.monotonic() - started))
    return 1 if total_failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
