"""Copies that must stay, held to their originals: the runner's picture of
how a fatal boot ends (tools/q9run/outcomes.py) against the loader's reboot
prompt (support.cc), and the semihosting exit of the stand-in kernels and
of the example kernel, which build without the test firmware, against the
firmware's header.
"""

import os
import re
import unittest

import harness

SUPPORT_CC = os.path.join(harness.SOURCE_DIR, "pkg", "bootstrap", "server", "src", "support.cc")
SEMIHOSTING_H = os.path.join(harness.SOURCE_DIR, "test-firmware", "zcu102", "include", "semihosting.h")
SEMIHOSTING_COPIES = [os.path.join(harness.SOURCE_DIR, *p) for p in (
    ("payloads", "kernel", "sysregs.h"), ("examples", "hello-kernel", "hello.c"))]


def read(path):
    with open(path) as f:
        return f.read()


def c_string(literal):
    """The bytes of a C string literal's text (the escapes support.cc uses)."""
    return literal.replace("\\e", "\x1b").replace("\\n", "\n")


class Copies_test(unittest.TestCase):
    def test_fatal_tail_is_the_loaders(self):
        body = re.search(r"void reboot_prompt\(\) \{(.*?)\n\}", read(SUPPORT_CC), re.S).group(1)
        steps = re.findall(r'puts\("((?:[^"\\]|\\.)*)"\)|(console_getchar|machine_reset)\(\)', body)
        # The prompt, a key, "Rebooting.", the reset: puts adds a line feed,
        # the console a carriage return before each.
        self.assertEqual([call or "puts" for _, call in steps], ["puts", "console_getchar", "puts", "machine_reset"])
        shown = "".join(c_string(text) + "\n" for text, call in steps if not call).replace("\n", "\r\n")
        # The panic ends its message with a line feed of its own.
        self.assertEqual(harness.fatal_tail("message"), "message\r\n" + shown)
        self.assertIn(harness.PROMPT, shown)

    def test_semihosting_exits_match_the_firmwares(self):
        header = read(SEMIHOSTING_H)
        sys_exit = int(re.search(r"#define SEMIHOSTING_SYS_EXIT (0x[0-9a-f]+)u", header).group(1), 16)
        reason = int(re.search(r"#define SEMIHOSTING_APPLICATION_EXIT (0x[0-9a-f]+)u", header).group(1), 16)
        trap = re.search(r'"(hlt #0x[0-9a-f]+)"', header).group(1)
        for path in SEMIHOSTING_COPIES:
            with self.subTest(os.path.relpath(path, harness.SOURCE_DIR)):
                text = read(path)
                body = re.search(r"semihosting_exit\(int status\) \{(.*?)\n\}", text, re.S).group(1)
                self.assertEqual(int(re.search(r"block\[0\] = (0x[0-9a-f]+);", body).group(1), 16), reason)
                self.assertEqual(int(re.search(r'asm(?:__)?\("x0"\) = (0x[0-9a-f]+);', body).group(1), 16),
                                 sys_exit)
                self.assertIn('"%s"' % trap, body)


if __name__ == "__main__":
    unittest.main()
