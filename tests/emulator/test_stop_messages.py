"""The loader's message where a boot stops, read from a console log by the
runner (q9run.outcomes.fatal_message) and by the planner (q9image plan
--stop-of, the rule its own planned stops use): one table of logs, each
with the message both must give. The failure paths hold the same agreement
on real boots (test_failure_paths.py)."""

import os
import shutil
import subprocess
import tempfile
import unittest
from dataclasses import dataclass
from typing import Optional

import harness
import images
from q9run.outcomes import fatal_message, shown_fatal

PROMPT = "\r\n\x1b[1mKey press reboots...\x1b[m\r\nRebooting.\r\n\r\n"
REGIONS = ("Regions of list 'regions'\r\n"
           "    [   200000,    20a118] {     a119} Kern   kernel.elf\r\n"
           "    [ 40001190,  40001556] {      3c7} Boot   modinfo\r\n")


@dataclass
class Row:
    name: str
    log: str
    message: Optional[str]   # None: the log shows no stop
    shown: str = ""          # the runner's last line, behind "fatal: " (default: message)


ROWS = [
    Row("a panic's one line", "  Scanning kernel.elf\r\nNo kernel module available\r\n" + PROMPT,
        "No kernel module available"),
    Row("a fatal: line and its continuation, then the lists it dumps",
        "  Moving up to 3 modules behind fffc000\r\n"
        "fatal: could not find free RAM region for modules\r\n"
        "       need b000 bytes above fffc000\r\n"
        "Regions of list 'ram'\r\n    [        0,  fffffff] {10000000} RAM   \r\n"
        + REGIONS + PROMPT,
        "fatal: could not find free RAM region for modules need b000 bytes above fffc000",
        "could not find free RAM region for modules need b000 bytes above fffc000"),
    Row("a continuation needs seven blanks: four are a list line",
        "fatal: could not allocate MBI memory: 4096 bytes\r\n"
        "    [        0,  fffffff] {10000000} RAM   \r\n" + PROMPT,
        "fatal: could not allocate MBI memory: 4096 bytes",
        "could not allocate MBI memory: 4096 bytes"),
    Row("region overlap with the two regions printed before it",
        "  New region for list 'regions':\t[   400000,    40320f] {     3210} Pager0 kernel.elf\r\n"
        "  overlaps with:\t[   200000,    20a118] {     a119} Kern   kernel.elf\r\n"
        "region overlap\r\n" + REGIONS + PROMPT,
        "region overlap: [400000, 40320f] {3210} Pager0 kernel.elf overlaps with "
        "[200000, 20a118] {a119} Kern kernel.elf"),
    Row("region overlap without its regions stays as printed", "region overlap\r\n" + PROMPT,
        "region overlap"),
    Row("a failed assertion: its own line",
        "src/boot_modules.cc:91: void init_modules_infos(): Assertion `x' failed.\r\n"
        "Assertion\r\n" + PROMPT,
        "src/boot_modules.cc:91: void init_modules_infos(): Assertion `x' failed."),
    Row("the test firmware's lines are not the loader's",
        "Binary outside memory\r\nfw: GetMemoryMap size=4096\r\n" + PROMPT,
        "Binary outside memory"),
    Row("escape sequences and trailing blanks are no text",
        "\x1b[1mBogus '-modaddr 0xffffffffffffffff' parameter\x1b[m  \r\n" + PROMPT,
        "Bogus '-modaddr 0xffffffffffffffff' parameter"),
    Row("the first prompt counts: a second boot's message is not the stop",
        "No kernel module available\r\n" + PROMPT + "Binary outside memory\r\n" + PROMPT,
        "No kernel module available"),
    Row("a prompt with nothing before it", PROMPT, ""),
    Row("no prompt: the boot did not stop",
        "No kernel module available\r\n  Starting kernel kernel.elf at 00200000\r\n", None),
]


class Stop_message_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-stops-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def planned(self, i, log):
        path = os.path.join(self.dir, "row%d.log" % i)
        with open(path, "w", newline="") as f:
            f.write(log)
        return subprocess.run([images.TOOL, "plan", "--stop-of", path], capture_output=True,
                              text=True, timeout=60)

    def test_the_runner_and_the_planner_read_each_log_alike(self):
        for i, row in enumerate(ROWS):
            with self.subTest(row.name):
                self.assertEqual(fatal_message(row.log), row.message)
                r = self.planned(i, row.log)
                if row.message is None:
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                    continue
                self.assertEqual(r.returncode, 0 if row.message else 1, r.stderr)
                self.assertEqual(r.stdout, row.message + "\n" if row.message else "")

    def test_the_runner_shows_the_message_behind_one_fatal(self):
        for row in ROWS:
            if row.message:
                with self.subTest(row.name):
                    self.assertEqual(shown_fatal(row.message), row.shown or row.message)


if __name__ == "__main__":
    unittest.main()
