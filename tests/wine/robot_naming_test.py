#!/usr/bin/env python3
"""Test of the robot's naming of windows: the naming probe
(naming_probe/naming_probe.cpp) shows dialogs of the product's templates
emptied of their controls, one left with only a static and a Cancel button
(a message box's outline), dozens torn down within milliseconds, and one
real message box; the robot plays naming_probe/journey.scn against it.

Passes when the journey was played to its end, the only message line is the
real message box, the two stripped dialogs are noted as unnamed (never as a
message box nor as a dialog they no longer are), and every quick dialog is
either named 105 or noted as unnamed.

Usage: robot_naming_test.py --probe orva_naming_probe.exe --out DIR
(the robot is found next to the probe unless ORVA_ROBOT says otherwise)
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import run_scenario  # noqa: E402
import wine_player  # noqa: E402

JOURNEY = os.path.join(HERE, "naming_probe", "journey.scn")
MESSAGE_LINE = 'message "Probe message" "Probe caption"'
STRIPPED = ('"Emptied dialog"', '"Partial dialog"')
QUICK = '"Quick dialog"'


def naming_problems(code, lines):
    problems = [l for l in lines if l.startswith("FAIL")]
    if code != 0:
        problems.append("the probe ended with %s, not 0: the journey did not "
                        "reach its end" % code)
    messages = [l for l in lines if l.startswith("message ")]
    if messages != [MESSAGE_LINE]:
        problems.append("message lines %r, expected only %r"
                        % (messages, MESSAGE_LINE))
    for caption in STRIPPED:
        noted = [l for l in lines if l.endswith(" " + caption)]
        if noted != ["unnamed " + caption]:
            problems.append("the window %s was noted as %r, expected once as "
                            "unnamed" % (caption, noted))
    for line in lines:
        if line.endswith(" " + QUICK) and line not in (
                "open 105 " + QUICK, "unnamed " + QUICK):
            problems.append("a quick dialog was noted as %r" % line)
    for template in (139, 111):
        if not any(l.startswith("open %d " % template) for l in lines):
            problems.append("dialog %d was never named" % template)
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--probe", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--reader", help="the scenario reader (orva_scenario)")
    options = parser.parse_args(argv[1:])
    scenario = run_scenario.Scenario(JOURNEY, options.reader)
    code, lines = wine_player.run(options.probe, scenario, options.out)
    with open(os.path.join(options.out, "transcript.txt"), "w") as f:
        f.write("".join(line + "\n" for line in lines))
    problems = naming_problems(code, lines)
    quick = sum(l.endswith(" " + QUICK) for l in lines)
    if problems:
        print("FAIL robot naming (transcript in %s)" % options.out)
        for p in problems:
            print("  " + p)
        return 1
    print("PASS robot naming: %d of the quick dialogs seen, none misnamed"
          % quick)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
