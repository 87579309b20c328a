#!/usr/bin/env python3
"""The wizard against the simulated device, in a box of its own, for a
person to watch (scripts/run-demo.sh runs it).

With --display (a person's X display) the real exe's dialogs appear there
and the person clicks through them; the robot only notes and photographs
what appears. Without it the robot plays the standard Upgrade journey
(tests/scenarios/upgrade_with_password.scn) on an Xvfb screen, with the
scenario's checks. The device and the PC addresses are the journey's own
either way. At the end it prints what happened: the dialogs, the messages,
the exit code, the image the device received and where the screenshots
are.

    demo.py --exe WIN32/orva_upgrade.exe --out DIR [--display :0]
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

JOURNEY = os.path.join(TESTS, "scenarios", "upgrade_with_password.scn")
PERSON_TIME_LIMIT = 3600


def watch_person(exe, scenario, out, display, image):
    """Runs the exe on the person's display; returns (exit code, lines)."""
    screens = os.path.join(out, "screens")
    os.makedirs(screens, exist_ok=True)
    robot = os.path.join(os.path.dirname(exe), "orva_robot.exe")
    notes = os.path.join(out, "robot.transcript")
    exe_stderr = os.path.join(out, "exe.stderr")
    cache = os.environ.get("ORVA_WINE_CACHE", wine_player.DEFAULT_CACHE)
    with winebox.WineBox(os.path.join(out, "box"), cache,
                         scenario.pc_addresses or [], display=display) as box:
        device = run_scenario.start_device(
            scenario, out, image,
            launch=lambda args, err: box.start(
                args, stdout=subprocess.DEVNULL, stderr_path=err))
        print("The device is at %s; its password is \"%s\" (user \"admin\")."
              % (scenario.device_setting("address"),
                 scenario.device_setting("password")))
        print("The PC's addresses: %s. Click through the dialogs on %s."
              % (" ".join(scenario.pc_addresses or []), display))
        program = box.start_wine(exe, stderr_path=exe_stderr)
        box.wait_for_server(program)
        watcher = box.start_wine(
            robot, [wine_player.windows_path(JOURNEY),
                    wine_player.windows_path(notes),
                    wine_player.windows_path(screens), "--watch",
                    "--timeout", str(PERSON_TIME_LIMIT)],
            stderr_path=os.path.join(out, "robot.stderr"))
        code = box.wait(program, PERSON_TIME_LIMIT)
        box.wait(watcher, 10)
        traces = box.debug_strings(program)
        run_scenario.stop(device)
    wine_player.convert_screenshots(screens)
    lines = []
    if os.path.exists(notes):
        with open(notes, encoding="utf-8", errors="replace") as f:
            lines = [l.rstrip("\n") for l in f]
    lines += ["trace " + wine_player.quote(t) for t in traces]
    lines.append("exit %s" % code)
    return code, lines


def summary(code, lines, out, image, problems):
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
    if problems:
        print("The journey's checks failed:")
        for p in problems:
            print("  " + p)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--display", help="a person's X display")
    options = parser.parse_args(argv[1:])
    exe = os.path.abspath(options.exe)
    out = os.path.abspath(options.out)
    os.makedirs(out, exist_ok=True)
    image = os.path.join(os.path.dirname(exe), "sample_image.bin")
    scenario = run_scenario.Scenario(JOURNEY)
    started = time.monotonic()
    try:
        if options.display:
            code, lines = watch_person(exe, scenario, out, options.display,
                                       image)
            problems = []
        else:
            print("The robot plays %s on an Xvfb screen (about a minute: "
                  "the flash wait is real)." % os.path.relpath(JOURNEY))
            code, lines = wine_player.run(exe, scenario, out, image=image)
            problems = run_scenario.check(scenario, code, lines, out)
    except winebox.BoxError as error:
        print("demo: %s" % error)
        return 1
    with open(os.path.join(out, "transcript.txt"), "w") as f:
        f.write("".join(line + "\n" for line in lines))
    summary(code, lines, out, image, problems)
    print("  took %.0f s" % (time.monotonic() - started))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
