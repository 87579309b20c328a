#!/usr/bin/env python3
"""A person at an X display, played with xdotool: finds a dialog by its
title, clicks its controls with the mouse and types on the keyboard, as
someone in front of the screen would. Where a control lies comes from its
dialog template in resources/orva.rc, in dialog units turned into pixels
with the base units of the harness's dialog font (6 x 13: a unit is 1.5
pixels across and 1.625 down), inside the frame Wine draws (3 pixels).

    person = Person(":5", env)
    window = person.wait_for_window(r"^Halvern Firmware Upgrade Utility$", 60)
    person.click(window, 141, 1028)
"""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))
import rc_templates  # noqa: E402

UNIT_X = 1.5
UNIT_Y = 1.625
FRAME = 3
COMMAND_TIME_LIMIT = 10
POLL_SECONDS = 0.1


class PersonError(Exception):
    pass


class Person:
    def __init__(self, display, env=None):
        self.env = dict(env or os.environ)
        self.env["DISPLAY"] = display
        self.templates = {
            t["id"]: t for t in rc_templates.parse_rc(
                os.path.join(REPO, "resources", "orva.rc"),
                os.path.join(REPO, "resources", "resource.h"))}

    def xdotool(self, *args):
        result = subprocess.run(["xdotool"] + [str(a) for a in args],
                                env=self.env, capture_output=True, text=True,
                                timeout=COMMAND_TIME_LIMIT)
        return result.stdout

    def wait_for_window(self, title, time_limit, not_in=(), process=None):
        """The id of a visible window whose title matches the regular
        expression (and is none of `not_in`); PersonError after the time
        limit, or when `process` has ended."""
        deadline = time.monotonic() + time_limit
        while time.monotonic() < deadline:
            for window in self.xdotool("search", "--onlyvisible", "--name",
                                       title).split():
                if int(window) not in not_in:
                    return int(window)
            if process is not None and process.poll() is not None:
                raise PersonError("the program ended before a window %r "
                                  "appeared" % title)
            time.sleep(POLL_SECONDS)
        raise PersonError("no window %r within %d s" % (title, time_limit))

    def title(self, window):
        return self.xdotool("getwindowname", window).strip()

    def geometry(self, window):
        text = self.xdotool("getwindowgeometry", window)
        position = re.search(r"Position: (-?\d+),(-?\d+)", text)
        size = re.search(r"Geometry: (\d+)x(\d+)", text)
        if not position or not size:
            raise PersonError("no geometry for window %s: %r" % (window, text))
        return tuple(int(v) for v in position.groups() + size.groups())

    def point(self, window, template, control, down=None):
        """The screen point at the middle of a control (or `down` dialog
        units below its top, for a combo box whose height is its list's)."""
        dialog = self.templates[template]
        geometry = next((c["geometry"] for c in dialog["controls"]
                         if c["id"] == control), None)
        if geometry is None:
            raise PersonError("dialog %d has no control %d" % (template, control))
        x, y, width, height = geometry
        left, top, window_width, window_height = self.geometry(window)
        client_height = round(dialog["geometry"][3] * UNIT_Y)
        client_top = top + window_height - FRAME - client_height
        across = left + FRAME + (x + width / 2) * UNIT_X
        dy = height / 2 if down is None else down
        return round(across), round(client_top + (y + dy) * UNIT_Y)

    def click(self, window, template, control, down=None):
        x, y = self.point(window, template, control, down)
        self.xdotool("mousemove", "--sync", x, y, "click", "1")

    def type_into(self, window, template, control, text):
        self.click(window, template, control)
        self.xdotool("type", "--delay", "20", text)

    def key(self, *keys):
        self.xdotool("key", "--delay", "50", *keys)

    def close(self, window):
        """Clicks the close box Wine draws at the right of the caption."""
        left, top, width, _ = self.geometry(window)
        self.xdotool("mousemove", "--sync", left + width - 13, top + 12,
                     "click", "1")
