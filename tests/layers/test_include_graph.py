"""The layer check (tools/include_graph.py) on small trees of its own: it
passes a tree that keeps the rules and names each kind of broken rule, and
the repository itself keeps them."""

import os
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(REPO, "tools", "include_graph.py")

# A tree that keeps every rule: each folder includes only folders below it.
GOOD_TREE = {
    "app/platform/platform.h": '#include "host/host_api.h"\n',
    "app/platform/host/host_api.h": "// host declarations\n",
    "app/platform/host/dialogs.cpp": '#include "host_api.h"\n',
    "base/text.h": '#include "app/platform/platform.h"\n',
    "recovery/recovery.h": '#include "base/text.h"\n',
    "web/runner.cpp": '#include "base/text.h"\n',
    "tftp/transfer.cpp": '#include "base/text.h"\n#include "tftp/tftp.h"\n',
    "web/runner.h": '#include "app/platform/platform.h"\n',
    "app/flow.cpp": '#include "tftp/tftp.h"\n#include "web/runner.h"\n'
                    '#include "recovery/recovery.h"\n'
                    '#include "resources/resource.h"\n',
    "tftp/tftp.h": "",
    "resources/resource.h": "#define IDD_WELCOME 101\n",
    "tests/player/scenario.cpp": '#include "app/platform/host/host_api.h"\n'
                                 '#include "app/flow.h"\n',
    "app/flow.h": "",
}


def run_tool(files):
    with tempfile.TemporaryDirectory(prefix="include-graph-") as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return subprocess.run([sys.executable, TOOL, "--root", root],
                              capture_output=True, text=True, timeout=60)


class IncludeGraph(unittest.TestCase):
    def test_a_tree_that_keeps_the_layers_passes(self):
        done = run_tool(GOOD_TREE)
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.assertIn("no upward include, no circle of files", done.stdout)
        self.assertRegex(done.stdout,
                         r"app\s+-> resources \(1\), recovery \(1\), "
                         r"tftp \(1\), web \(1\)")

    def test_each_broken_rule_is_named(self):
        cases = [
            ("upward include", {"base/text.h": '#include "web/runner.h"\n'},
             "base/text.h:1 includes web/runner.h: web is above base"),
            ("siblings", {"web/runner.cpp": '#include "recovery/recovery.h"\n'},
             "web/runner.cpp:1 includes recovery/recovery.h: web and recovery "
             "are siblings"),
            ("tftp and web are siblings",
             {"tftp/transfer.cpp": '#include "web/runner.h"\n'},
             "tftp/transfer.cpp:1 includes web/runner.h: tftp and web are "
             "siblings"),
            ("product includes a test driver",
             {"tftp/transfer.cpp": '#include "tests/player/scenario.h"\n',
              "tests/player/scenario.h": ""},
             "tests is above tftp"),
            ("platform internals",
             {"web/runner.h": '#include "app/platform/host/host_api.h"\n'},
             "platform internals outside the platform"),
            ("_WIN32 outside the platform",
             {"recovery/recovery.h": "#ifdef _WIN32\n#endif\n"},
             "recovery/recovery.h:1 names _WIN32 outside app/platform/"),
            ("circle across two folders of one layer",
             {"tests/a/one.h": '#include "tests/b/two.h"\n',
              "tests/b/two.h": '#include "tests/a/one.h"\n'},
             "circle across folders: tests/a/one.h -> tests/b/two.h"),
            ("circle within a folder",
             {"tftp/listener.h": '#include "tftp/transfer.h"\n',
              "tftp/transfer.h": '#include "tftp/listener.h"\n'},
             "circle within a folder: tftp/listener.h -> tftp/transfer.h"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                files = dict(GOOD_TREE)
                files.update(change)
                done = run_tool(files)
                self.assertEqual(1, done.returncode, done.stdout)
                self.assertIn("BROKEN", done.stdout)
                self.assertIn(expected, done.stdout)

    def test_the_repository_keeps_its_layers(self):
        done = subprocess.run([sys.executable, TOOL, "--check"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
