#!/usr/bin/env python3
"""The demo in display mode, as a person meets it: an X server whose
cookie names the machine's real host name (what xauth and display managers
write), the demo started with DISPLAY and XAUTHORITY set, and a person
(person.py, xdotool) clicking through the dialogs with the mouse.

- the whole Upgrade: the demo exits 0 and the device holds the embedded
  image;
- the welcome dialog closed with its close box: the demo exits 2, the
  wizard's code;
- a cookie file without the display's cookie, and a display where no X
  server runs: the demo says in one line that the wizard cannot open that
  display and what to do, and exits 1.

    demo_display_test.py --exe WIN32/orva_upgrade.exe --out DIR --cache DIR
"""
import argparse
import os
import secrets
import shutil
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import person as person_module  # noqa: E402
import run_scenario  # noqa: E402
import winebox  # noqa: E402

DEMO = os.path.join(HERE, "demo.py")
OPTIONS = None
DIALOG_TIME_LIMIT = 60       # a dialog appears (Wine starting, a loaded machine)
FLASH_TIME_LIMIT = 240       # the transfer and the fifty-second flash wait
DEMO_END_LIMIT = 60          # the demo's summary after the wizard ended
X_TIME_LIMIT = 10


def xauth(path, *args):
    subprocess.run(["xauth", "-f", path] + list(args), check=True,
                   capture_output=True, timeout=X_TIME_LIMIT)


class DisplayDemo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.abspath(OPTIONS.out)
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        # The server accepts the cookie whatever address it is listed
        # under; the clients' file lists it under the real host name.
        cookie = secrets.token_hex(16)
        server_auth = os.path.join(cls.work, "server.xauth")
        open(server_auth, "w").close()
        xauth(server_auth, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie)
        cls.xvfb, cls.display = winebox.start_xvfb(
            os.path.join(cls.work, "xvfb.log"), auth_path=server_auth)
        cls.cookies = os.path.join(cls.work, "user.xauth")
        open(cls.cookies, "w").close()
        xauth(cls.cookies, "add", "%s/unix%s" % (socket.gethostname(),
                                                 cls.display),
              "MIT-MAGIC-COOKIE-1", cookie)
        # The address dialog of the embedded image's class (adapter or
        # phone): the person clicks where that template puts its controls.
        image = run_scenario.embedded_image(os.path.abspath(OPTIONS.exe),
                                            cls.work)
        with open(image, "rb") as f:
            kind = run_scenario.image_values(f.read())["class"]
        cls.address_dialog = int(run_scenario.ADDRESS_DIALOGS[kind])
        cls.env = dict(os.environ, DISPLAY=cls.display,
                       XAUTHORITY=cls.cookies,
                       ORVA_WINE_CACHE=os.path.abspath(OPTIONS.cache))

    @classmethod
    def tearDownClass(cls):
        winebox._end_process(cls.xvfb)

    def start_demo(self, name, env=None, display=None):
        out = os.path.join(self.work, name)
        self.log_path = os.path.join(self.work, name + ".console")
        log = open(self.log_path, "w")
        self.addCleanup(log.close)
        demo = subprocess.Popen(
            [sys.executable, DEMO, "--exe", os.path.abspath(OPTIONS.exe),
             "--out", out, "--display", display or self.display],
            env=env or self.env, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.addCleanup(winebox._end_process, demo)
        return demo

    def console(self):
        with open(self.log_path) as f:
            return f.read()

    def finish(self, demo):
        try:
            return demo.wait(DEMO_END_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail("the demo did not end:\n" + self.console())

    def refusal_line(self, demo):
        """The demo's one line saying the wizard cannot open the display,
        once it has exited 1 without a traceback."""
        code = self.finish(demo)
        console = self.console()
        self.assertEqual(1, code, console)
        lines = [l for l in console.splitlines()
                 if "cannot open the display" in l]
        self.assertEqual(1, len(lines), console)
        self.assertNotIn("Traceback", console)
        return lines[0]

    def test_whole_upgrade_clicked_through(self):
        demo = self.start_demo("upgrade")
        person = person_module.Person(self.display, self.env)
        window = person.wait_for_window("^Halvern Firmware Upgrade Utility$",
                                        DIALOG_TIME_LIMIT, process=demo)
        person.click(window, 141, 1028)                      # Upgrade Firmware
        window = person.wait_for_window(" Firmware Upgrade$", DIALOG_TIME_LIMIT,
                                        not_in=(window,), process=demo)
        person.click(window, 139, 1)                         # Continue
        window = person.wait_for_window("^ORVA Firmware Upgrade$",
                                        DIALOG_TIME_LIMIT, not_in=(window,),
                                        process=demo)
        address = self.address_dialog
        person.type_into(window, address, 1000, "127.0.0.30")
        person.click(window, address, 1017, down=6)          # open the list
        person.key("Down", "Return")                         # 127.0.0.20
        person.click(window, address, 1)
        window = person.wait_for_window("^Enter Password Information$",
                                        DIALOG_TIME_LIMIT, process=demo)
        person.type_into(window, 104, 1005, "secret")
        person.click(window, 104, 1)
        window = person.wait_for_window("^Confirm Upgrade to Ver\\. ",
                                        DIALOG_TIME_LIMIT, process=demo)
        person.click(window, 103, 1)                         # Upgrade
        window = person.wait_for_window(" Upgrade Successful!$",
                                        FLASH_TIME_LIMIT, process=demo)
        person.click(window, 111, 1)
        code = self.finish(demo)
        console = self.console()
        self.assertEqual(0, code, console)
        self.assertIn("exit code 0", console)
        self.assertIn("identical to the embedded image", console)
        self.assertNotIn("cannot open the display", console)

    def test_welcome_closed_gives_the_wizards_code(self):
        demo = self.start_demo("closed")
        person = person_module.Person(self.display, self.env)
        window = person.wait_for_window("^Halvern Firmware Upgrade Utility$",
                                        DIALOG_TIME_LIMIT, process=demo)
        person.close(window)
        code = self.finish(demo)
        self.assertEqual(2, code, self.console())
        self.assertIn("exit code 2", self.console())

    def test_display_refused_is_said_in_one_line(self):
        empty = os.path.join(self.work, "no-cookie.xauth")
        open(empty, "w").close()
        demo = self.start_demo("refused", dict(self.env, XAUTHORITY=empty))
        line = self.refusal_line(demo)
        self.assertIn(self.display, line)

    def test_display_without_a_server_is_named_with_what_to_do(self):
        number = next(n for n in range(90, 190) if not os.path.exists(
            "/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n))
        display = ":%d" % number
        demo = self.start_demo("no-server", dict(self.env, DISPLAY=display),
                               display=display)
        line = self.refusal_line(demo)
        self.assertIn("display %s:" % display, line)
        self.assertIn("no X server answers there", line)
        self.assertIn("unset DISPLAY", line)
        self.assertNotIn("(null)", self.console())


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--cache", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
