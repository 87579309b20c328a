#!/usr/bin/env python3
"""Soak run of the Wine tests: every test ctest knows as wine.* (the
journeys, the demo's, the smoke and robot naming tests) N times in a row,
in parallel as the test command runs them, on a machine deliberately loaded
with one busy process per core. Prints, per test, the runs, the failures
and the first failing line of the first failure; exits 1 when anything
failed.

    soak.py --build BUILD/host --out DIR [--rounds N] [--jobs J]
            [--load K] [--only REGEX]
"""
import argparse
import concurrent.futures
import json
import multiprocessing
import os
import re
import subprocess
import sys
import time

TEST_TIME_LIMIT = 480       # one test, as ctest gives it
LOAD_TIME_LIMIT = 6 * 3600  # a busy process ends itself at the latest then


def wine_tests(build, only):
    """The Wine tests of the host build as ctest would run them: name,
    command, environment and folder, read from ctest itself."""
    listing = subprocess.run(
        ["ctest", "--test-dir", build, "--show-only=json-v1", "-R", r"^wine\."],
        capture_output=True, text=True, timeout=120, check=True)
    tests = []
    for t in json.loads(listing.stdout).get("tests", []):
        if only and not re.search(only, t["name"]):
            continue
        env, folder, skip = dict(os.environ), build, None
        for p in t.get("properties", []):
            if p["name"] == "ENVIRONMENT":
                env.update(v.split("=", 1) for v in p["value"])
            elif p["name"] == "WORKING_DIRECTORY":
                folder = p["value"]
            elif p["name"] == "SKIP_RETURN_CODE":
                skip = int(p["value"])
        tests.append({"name": t["name"], "command": t["command"], "env": env,
                      "folder": folder, "skip": skip})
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


def run_one(test, out):
    """Runs one test's command as ctest would; its output is kept in
    OUT/soak.log. A test that skips itself counts as passed."""
    started = time.monotonic()
    try:
        result = subprocess.run(test["command"], capture_output=True,
                                text=True, timeout=TEST_TIME_LIMIT,
                                env=test["env"], cwd=test["folder"])
        code, output = result.returncode, result.stdout + result.stderr
        if test["skip"] is not None and code == test["skip"]:
            code = 0
    except subprocess.TimeoutExpired as timeout:
        code, output = "timeout", "FAIL did not end within %d s\n%s" % (
            TEST_TIME_LIMIT, timeout.stdout or "")
    with open(os.path.join(out, "soak.log"), "w") as f:
        f.write(output)
    return test["name"], code, output, time.monotonic() - started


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
    parser.add_argument("--build", required=True,
                        help="the host build directory (configured with ORVA_WIN32_DIR)")
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int, default=10)
    # As the test command runs the host build: twice as many jobs as cores.
    parser.add_argument("--jobs", type=int, default=2 * max(4, multiprocessing.cpu_count()))
    parser.add_argument("--load", type=int, default=multiprocessing.cpu_count(),
                        help="busy processes (default: one per core)")
    parser.add_argument("--only", help="only the tests whose name matches")
    options = parser.parse_args(argv[1:])
    build = os.path.abspath(options.build)
    tests = wine_tests(build, options.only)
    if not tests:
        print("soak: no Wine tests in %s (configured with ORVA_WIN32_DIR?)" % build)
        return 1
    results = {t["name"]: {"runs": 0, "failures": 0, "first": "",
                           "seconds": []} for t in tests}
    print("soak: %d tests x %d rounds, %d in parallel, %d busy processes on %d cores"
          % (len(tests), options.rounds, options.jobs, options.load,
             multiprocessing.cpu_count()), flush=True)
    started = time.monotonic()
    load = start_load(options.load)
    try:
        for round_number in range(1, options.rounds + 1):
            with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
                futures = []
                for test in tests:
                    out = os.path.join(os.path.abspath(options.out),
                                       "round%02d" % round_number, test["name"])
                    os.makedirs(out, exist_ok=True)
                    futures.append(pool.submit(run_one, test, out))
                failed = 0
                for future in concurrent.futures.as_completed(futures):
                    name, code, output, seconds = future.result()
                    r = results[name]
                    r["runs"] += 1
                    r["seconds"].append(seconds)
                    if code != 0:
                        failed += 1
                        r["failures"] += 1
                        if not r["first"]:
                            r["first"] = "round %d: %s" % (
                                round_number, first_failing_line(output))
            print("soak: round %d of %d done, %d failed, %.0f s so far"
                  % (round_number, options.rounds, failed,
                     time.monotonic() - started), flush=True)
    finally:
        stop_load(load)
    print()
    print("| test | runs | failures | median s | first failure |")
    print("|---|---|---|---|---|")
    total_failures = 0
    for name in results:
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
