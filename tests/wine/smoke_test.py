#!/usr/bin/env python3
"""Smoke test of the real exe under Wine: it starts, shows the welcome
dialog, and ends with the expected exit code when that dialog is closed
with its close command (Alt+F4, which the dialog gets as WM_CLOSE).

The exe runs in a box of its own (winebox.py) with the PC addresses
127.0.0.10 and 127.0.0.20. A screenshot of the dialog is saved in OUT, with
the program's stderr (its OutputDebugStringA traces).

Usage: smoke_test.py --exe PATH --out DIR [--expect-exit N] [--cache DIR]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winebox  # noqa: E402

WELCOME_TITLE = "Halvern Firmware Upgrade Utility"
PC_ADDRESSES = ["127.0.0.10", "127.0.0.20"]
WINDOW_TIME_LIMIT = 60
FOCUS_TIME_LIMIT = 20   # for the X focus to land on the dialog
CLOSE_ATTEMPTS = 3
EXIT_TIME_LIMIT = 20    # per attempt; Wine is slow on a loaded machine


def focus_window(box, window, process):
    """Gives the window the X input focus and waits until the X server says
    it has it (a key pressed before that goes elsewhere). True when it
    does within the limit."""
    deadline = time.monotonic() + FOCUS_TIME_LIMIT
    while time.monotonic() < deadline and process.poll() is None:
        box.x_command(["xdotool", "windowfocus", "--sync", str(window)])
        focused = box.x_command(["xdotool", "getwindowfocus"]).stdout.strip()
        if focused.isdigit() and int(focused) == window:
            return True
        time.sleep(0.05)
    return False


def close_window(box, window, process):
    """Focuses the window and presses Alt+F4, again if the program has not
    ended within the limit (a key lost while Wine was busy); returns the
    exit code, or a text saying what was waited for in vain."""
    for _ in range(CLOSE_ATTEMPTS):
        if process.poll() is not None:
            return process.poll()
        if not focus_window(box, window, process):
            if process.poll() is not None:
                return process.poll()
            return "the X focus never landed on the welcome dialog " \
                   "within %d s" % FOCUS_TIME_LIMIT
        box.x_command(["xdotool", "key", "alt+F4"])
        deadline = time.monotonic() + EXIT_TIME_LIMIT
        while time.monotonic() < deadline:
            code = process.poll()
            if code is not None:
                return code
            time.sleep(0.05)
    return "the program did not end within %d s of each of %d Alt+F4 " \
           "presses on the focused welcome dialog" % (EXIT_TIME_LIMIT,
                                                      CLOSE_ATTEMPTS)


def run(options):
    """Returns a list of failures (empty when the test passed)."""
    out = os.path.abspath(options.out)
    os.makedirs(out, exist_ok=True)
    failures = []
    with winebox.WineBox(os.path.join(out, "box"), options.cache,
                         PC_ADDRESSES) as box:
        stderr_path = os.path.join(out, "program.stderr")
        process = box.start_wine(options.exe, stderr_path=stderr_path)
        window = box.wait_for_window(WELCOME_TITLE, WINDOW_TIME_LIMIT, process)
        if window is None:
            code = process.poll()
            if code is None:
                failures.append("no window %r within %d s"
                                % (WELCOME_TITLE, WINDOW_TIME_LIMIT))
            else:
                failures.append("the program ended with %d before showing "
                                "%r" % (code, WELCOME_TITLE))
            return failures, stderr_path
        screenshot = os.path.join(out, "welcome.png")
        box.screenshot(screenshot)
        print("smoke_test: welcome dialog shown; screenshot %s" % screenshot)
        code = close_window(box, window, process)
        if isinstance(code, str):
            failures.append(code)
        elif code != options.expect_exit:
            failures.append("exit code %d, expected %d"
                            % (code, options.expect_exit))
        else:
            print("smoke_test: exit code %d after closing the welcome dialog"
                  % code)
        traces = box.debug_strings(process)
        print("smoke_test: %d debug strings in %s" % (len(traces), stderr_path))
    return failures, stderr_path


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True, help="orva_upgrade.exe")
    parser.add_argument("--out", required=True, help="directory for results")
    parser.add_argument("--expect-exit", type=int, default=2,
                        help="exit code after closing the welcome dialog")
    parser.add_argument("--cache", default=os.environ.get(
        "ORVA_WINE_CACHE", "/tmp/orva-wine-cache"),
        help="where the template Wine prefix is kept")
    options = parser.parse_args(argv[1:])
    if not os.path.isfile(options.exe):
        print("FAIL: no such exe: %s" % options.exe)
        return 1
    try:
        failures, stderr_path = run(options)
    except winebox.BoxError as error:
        print("FAIL: %s" % error)
        return 1
    if failures:
        for failure in failures:
            print("FAIL: %s" % failure)
        print("      program stderr: %s" % stderr_path)
        return 1
    print("PASS: welcome dialog shown and closed, exit code %d"
          % options.expect_exit)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
