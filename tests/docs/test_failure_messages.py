"""docs/network.md's table of messages is complete: every failure text the
product can show (each "Upgrade Failed: ..." and "Recovery Failed: ...",
the texts of the "Error" boxes, and the address dialog's questions) is
read out of the product sources and must stand in the table, as the user
sees it (a format's %d or %s kept).

    python3 -m unittest tests.docs.test_failure_messages
"""
import glob
import os
import re
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PRODUCT = ("app", "base", "web", "tftp", "recovery")
TABLE = os.path.join(REPO, "docs", "network.md")

# One C string literal, or several side by side (the compiler joins them).
LITERALS = r'(?:"(?:[^"\\\n]|\\.)*"\s*)+'
# The failure texts: the run's own failures, whatever call shows them.
FAILURE = re.compile(r'"((?:Upgrade|Recovery) Failed: (?:[^"\\\n]|\\.)*)"')
# The text of a message box, and the formats of the recovery set-up's.
BOX_TEXT = re.compile(r'(?:MessageBoxA|show_message_box)\s*\(\s*[^,]+,\s*(' + LITERALS + r')')
SETUP_TEXT = re.compile(r'abandon_setup\s*\(\s*(' + LITERALS + r')')
# The address dialog's questions, formats filled with the addresses.
QUESTION_TEXT = re.compile(r'ask_about_address\s*\(\s*[^,]+,\s*(' + LITERALS + r')')


def joined(literals):
    return "".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', literals))


def product_texts():
    """{text: [files]} of every failure text of the product sources."""
    texts = {}
    for folder in PRODUCT:
        pattern = os.path.join(REPO, folder, "**", "*.cpp")
        for path in glob.glob(pattern, recursive=True):
            if os.sep + "platform" + os.sep in path:
                continue
            with open(path, encoding="utf-8") as f:
                source = f.read()
            found = FAILURE.findall(source)
            found += [joined(m) for m in BOX_TEXT.findall(source)]
            found += [joined(m) for m in SETUP_TEXT.findall(source)]
            found += [joined(m) for m in QUESTION_TEXT.findall(source)]
            for text in found:
                texts.setdefault(text, []).append(os.path.relpath(path, REPO))
    return texts


def table_texts():
    """The first cell of each row of the message table, unquoted."""
    with open(TABLE, encoding="utf-8") as f:
        rows = [line for line in f if line.startswith("| `")]
    return {re.match(r"\| `([^`]*)`", row).group(1) for row in rows}


class FailureMessages(unittest.TestCase):
    def test_the_sources_have_the_known_kinds(self):
        # The reading finds each kind of message, so a change of how the
        # sources show them cannot make this check pass on nothing.
        texts = product_texts()
        for text in ("Upgrade Failed: Can't connect to ORVA",
                     "Recovery Failed: Cannot find the specified device!",
                     "Invalid IP Address", "Binding socket failed! Error: %d",
                     "Upgrade Failed: ORVA still reports version %s",
                     "Your IP Address %s is not on the network of the ORVA "
                     "at %s, and no other address of this PC is.\\n\\n"
                     "Click Yes to use %s all the same (it works only if a "
                     "router connects the two networks), or No to go back "
                     "and choose."):
            with self.subTest(text=text):
                self.assertIn(text, texts)

    def test_every_failure_text_is_in_the_table(self):
        table = table_texts()
        missing = sorted("%s (%s)" % (text, ", ".join(files))
                         for text, files in product_texts().items()
                         if text not in table)
        self.assertEqual([], missing, "docs/network.md lacks these messages")

    def test_the_table_names_no_text_the_product_lost(self):
        texts = product_texts()
        stale = sorted(text for text in table_texts() if text not in texts)
        self.assertEqual([], stale, "docs/network.md names texts no longer shown")


if __name__ == "__main__":
    unittest.main()
