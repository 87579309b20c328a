#!/usr/bin/env python3
"""The wizard against the simulated device, in a box of its own, for a
person to watch (scripts/run-demo.sh runs it).

With --display (a person's X display) the real exe's dialogs appear there
and the person clicks through them; the robot only notes and photographs
what appears. Without it the robot plays the standard Upgrade journey
(tests/scenarios/upgrade_with_password.scn) on an Xvfb screen, with the
scenario's checks. With --recover the device waits in its recovery loader
and the journey is Recover (tests/scenarios/recovery_journey.scn). The
device and the PC addresses are the journey's own either way, and the image
the device must receive is the one the exe embeds. At the end it prints
what happened: the dialogs, the messages, the exit code, the image the
device received, where the screenshots are and where the support log is.

Its exit status is the wizard's exit code (1 when the wizard did not end,
or when it ended with 0 but the journey's checks failed).

    demo.py --exe WIN32/orva_upgrade.exe --out DIR [--display :0] [--recover]
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, TESTS)
import run_scenario  # noqa: E402
import wine_player  # noqa: E402
import winebox  # noqa: E402

JOURNEYS = {
    "upgrade": os.path.join(TESTS, "scenarios", "upgrade_with_password.scn"),
    "recover": os.path.join(TESTS, "scenarios", "recovery_journey.scn"),
}
PERSON_TIME_LIMIT = 3600
X_TIME_LIMIT = 10
# What Wine's stderr says when the exe could not open its display.
DISPLAY_FAILURES = ("Authorization required", "cannot open display",
                    "no driver could be loaded")


def display_cookie(display, out):
    """A file of the run's own holding the user's X cookie for `display`
    with the wildcard address family, or None when the user has none.

    The box has a host name of its own, and a cookie tied to the real host
    name (what xauth and display managers write) does not match it; a
    wildcard cookie matches whatever the host name."""
    source = os.environ.get("XAUTHORITY") or os.path.join(
        os.path.expanduser("~"), ".Xauthority")
    if not os.path.isfile(source):
        return None
    listed = subprocess.run(["xauth", "-f", source, "nlist", display],
                            capture_output=True, text=True,
                            timeout=X_TIME_LIMIT)
    entries = [line for line in listed.stdout.splitlines() if len(line) > 4]
    if listed.returncode != 0 or not entries:
        return None
    path = os.path.join(out, "xauthority")
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600))
    # nlist's first field is the family in hex; ffff is FamilyWild.
    wild = "".join("ffff" + line[4:] + "\n" for line in entries)
    merged = subprocess.run(["xauth", "-f", path, "nmerge", "-"], input=wild,
                            capture_output=True, text=True,
                            timeout=X_TIME_LIMIT)
    if merged.returncode != 0:
        raise winebox.BoxError("could not write %s: %s"
                               % (path, merged.stderr.strip()))
    return path


def display_problem(box, out):
    """None when a program in the box can open the display; else the X
    library's reason, in one line."""
    log = os.path.join(out, "display-check.stderr")
    probe = box.start(["xdotool", "getdisplaygeometry"],
                      stdout=subprocess.DEVNULL, stderr_path=log)
    code = box.wait(probe, X_TIME_LIMIT)
    if code == 0:
        return None
    with open(log, errors="replace") as f:
        lines = [l.strip() for l in f if l.strip()]
    # xdotool names no display ("Can't open display: (null)") when the X
    # library could not connect: nothing answers there, or the server
    # refused this user.
    if not lines or "open display" in lines[0]:
        return ("no X server answers there, or it refused this user "
                "(is the server running, and is XAUTHORITY or xhost right "
                "for it?)")
    return lines[0]


def exe_display_failure(exe_stderr):
    """The line of the exe's stderr that says it could not open its
    display, or None."""
    if not os.path.exists(exe_stderr):
        return None
    with open(exe_stderr, errors="replace") as f:
        for line in f:
            if any(text in line for text in DISPLAY_FAILURES):
                return line.strip()
    return None


def watch_person(exe, scenario, out, display, image):
    """Runs the exe on the person's display; returns (exit code, lines)."""
    screens = os.path.join(out, "screens")
    os.makedirs(screens, exist_ok=True)
    robot = os.path.join(os.path.dirname(exe), "orva_robot.exe")
    notes = os.path.join(out, "robot.transcript")
    exe_stderr = os.path.join(out, "exe.stderr")
    cache = os.environ.get("ORVA_WINE_CACHE", wine_player.DEFAULT_CACHE)
    cookie = display_cookie(display, out)
    if cookie:
        os.environ["XAUTHORITY"] = cookie   # the box's programs inherit it
    # Wine's error messages too: why a window could not be made, if so.
    with winebox.WineBox(os.path.join(out, "box"), cache,
                         scenario.pc_addresses or [], display=display,
                         debug=winebox.DEFAULT_DEBUG + ",err+all") as box:
        problem = display_problem(box, out)
        if problem:
            raise winebox.BoxError(
                "the wizard cannot open the display %s: %s; or unset DISPLAY, "
                "and the robot plays the journey on a virtual screen"
                % (display, problem))
        device = run_scenario.start_device(
            scenario, out, image,
            launch=lambda args, err: box.start(
                args, stdout=subprocess.DEVNULL, stderr_path=err))
        if scenario.device_setting("recovery") == "yes":
            print("The device waits in its recovery loader; its serial number "
                  "is %s." % scenario.device_setting("serial"))
        else:
            print("The device is at %s; its password is \"%s\" (user "
                  "\"admin\")." % (scenario.device_setting("address"),
                                   scenario.device_setting("password")))
        print("The PC's addresses: %s. Click through the dialogs on %s."
              % (" ".join(scenario.pc_addresses or []), display))
        program = box.start_wine(exe, stderr_path=exe_stderr)
        box.wait_for_server(program)
        watcher = box.start_wine(
            robot, [wine_player.windows_path(scenario.path),
                    wine_player.windows_path(notes),
                    wine_player.windows_path(screens), "--watch",
                    "--timeout", str(PERSON_TIME_LIMIT)],
            stderr_path=os.path.join(out, "robot.stderr"))
        code = box.wait(program, PERSON_TIME_LIMIT)
        box.wait(watcher, 10)
        traces = box.debug_strings(program)
        wine_player.copy_support_log(box.prefix, traces, out)
        run_scenario.stop(device)
    failure = exe_display_failure(exe_stderr)
    if failure:
        print("demo: the wizard could not open the display %s: %s"
              % (display, failure))
    wine_player.convert_screenshots(screens)
    lines = []
    if os.path.exists(notes):
        with open(notes, encoding="utf-8", errors="replace") as f:
            lines = [l.rstrip("\n") for l in f]
    lines += ["trace " + wine_player.quote(t) for t in traces]
    lines.append("exit %s" % code)
    return code, lines


def summary(code, lines, out, exe, image, problems):
    print()
    print("What happened:")
    for line in lines:
        if line.startswith("open "):
            _, template, caption = line.split(" ", 2)
            print("  dialog %s %s" % (template, caption))
        elif line.startswith("message "):
            print("  message box " + line[len("message "):])
        elif line.startswith("FAIL"):
            print("  " + line)
    print("  exit code %s" % code)
    with open(exe, "rb") as f:
        print("  the exe's SHA-256: %s" % hashlib.sha256(f.read()).hexdigest())
    received = os.path.join(out, "received.bin")
    if os.path.exists(received):
        with open(received, "rb") as f:
            data = f.read()
        with open(image, "rb") as f:
            embedded = f.read()
        print("  the device received %d bytes, md5 %s: %s the embedded image"
              % (len(data), hashlib.md5(data).hexdigest(),
                 "identical to" if data == embedded else "NOT identical to"))
    else:
        print("  the device received no image")
    for event in run_scenario.device_events(out):
        if event.get("event") == "tftp_result" and "elapsed_ms" in event:
            print("  read request to last acknowledgement: %s ms"
                  % event["elapsed_ms"])
    print("  screenshots: %s" % os.path.join(out, "screens"))
    print("  transcript:  %s" % os.path.join(out, "transcript.txt"))
    # The box's prefix goes at the end: the log is the copy taken from it.
    logs = run_scenario.support_logs(out)
    if logs:
        print("  support log: %s" % logs[0])
        print("    (the wizard wrote it to %s)" % support_log_windows_path(lines))
    else:
        print("  support log: none was written")
    if problems:
        print("The journey's checks failed:")
        for p in problems:
            print("  " + p)


def support_log_windows_path(lines):
    """Where the wizard wrote its support log, as it traced it."""
    for line in lines:
        if line.startswith('trace "Support log '):
            return run_scenario.unquote(line[len('trace "Support log '):-1]).strip()
    return "its temporary folder"


def exit_status(code, problems):
    """The wizard's exit code; 1 when it did not end, or when it ended with
    0 but the journey's checks failed."""
    if not isinstance(code, int):
        return 1
    if code == 0 and problems:
        return 1
    return code


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--display", help="a person's X display")
    parser.add_argument("--recover", action="store_true",
                        help="the device waits in its recovery loader")
    options = parser.parse_args(argv[1:])
    exe = os.path.abspath(options.exe)
    out = os.path.abspath(options.out)
    os.makedirs(out, exist_ok=True)
    journey = JOURNEYS["recover" if options.recover else "upgrade"]
    started = time.monotonic()
    image = run_scenario.embedded_image(exe, out)
    scenario = run_scenario.Scenario(
        run_scenario.expand_image_values(journey, image, out))
    try:
        if options.display:
            code, lines = watch_person(exe, scenario, out, options.display,
                                       image)
            problems = []
        else:
            cache = os.environ.get("ORVA_WINE_CACHE",
                                   wine_player.DEFAULT_CACHE)
            print("The robot plays %s on an Xvfb screen (about %d s: the "
                  "device's flash wait is real)."
                  % (os.path.relpath(journey), expected_seconds(image, cache)))
            code, lines = wine_player.run(exe, scenario, out, image=image)
            problems = run_scenario.check(scenario, code, lines, out, "wine")
    except winebox.BoxError as error:
        print("demo: %s" % error)
        return 1
    with open(os.path.join(out, "transcript.txt"), "w") as f:
        f.write("".join(line + "\n" for line in lines))
    summary(code, lines, out, exe, image, problems)
    print("  took %.0f s" % (time.monotonic() - started))
    return exit_status(code, problems)


def expected_seconds(image, cache):
    """What a robot run takes: the wizard's fifty-second wait for the
    flash, the transfer (about 3 ms a block under Wine, and a second while
    the journey's device holds one acknowledgement), some eight seconds of
    start-up, dialogs (the device pauses twice for a second) and tear-down,
    and on the first run about ten more to make the Wine prefix."""
    blocks = os.path.getsize(image) // 512 + 1
    seconds = 50 + 9 + blocks * 3 // 1000
    if not winebox._template_is_current(
            os.path.join(cache, winebox.TEMPLATE_NAME)):
        seconds += 10
    return seconds


if __name__ == "__main__":
    sys.exit(main(sys.argv))
