"""The q9boot-qemu command, run as a user runs it: its exit status says how
each run ended (the payload's own status, else one status per kind of
ending, man/q9boot-qemu.1.md), a loader that stops at its reboot prompt is
reported with its message as soon as the prompt shows (nothing presses a
key, so a runner that waited would end in the timeout instead), QEMU's
messages are shown when QEMU fails, and --print-command prints a command
that can be pasted.
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import harness
import images
from q9run import outcomes

RUNNER = os.path.join(harness.SOURCE_DIR, "tools", "q9boot-qemu")
# Bounds each run of the command; every run here ends well before.
COMMAND_TIMEOUT = 300


@dataclass
class Case:
    name: str
    image: str                      # a key of the images built in setUpClass
    status: int
    args: list = field(default_factory=list)
    stdout: str = ""                # must appear on the console
    stderr: str = ""                # must appear in the runner's messages


CASES = [
    Case("kernel passes", "good", 0, stdout="standin: verdict: PASS"),
    Case("kernel fails", "failing", 1, stdout="standin: verdict: FAIL"),
    Case("payload's own status", "app", 3, ["--load-options", "exit=3"]),
    Case("unfilled loader", "loader", outcomes.STATUS_FATAL,
         stderr="q9boot-qemu: fatal: bootstrap ELF file post-processing did not run\n"),
    Case("kernel without info page", "no-kip", outcomes.STATUS_FATAL,
         stderr="q9boot-qemu: fatal: could not find kernel info page, "
                "maybe your kernel is too old\n"),
    # The message goes on in an indented line, the region lists follow.
    Case("no room for the modules", "no-room", outcomes.STATUS_FATAL,
         stderr="q9boot-qemu: fatal: could not find free RAM region for modules "
                "need "),
    # The firmware refuses the low 32 MiB, where the loader places the boot.
    Case("placement refused", "good", outcomes.STATUS_FATAL, ["--refuse-claims", "0-0x2000000"],
         stderr="q9boot-qemu: fatal: could not claim "),
    Case("refused range backwards", "good", 2, ["--refuse-claims", "0x2000-0x1000"],
         stderr="ends before it begins"),
    Case("firmware exception", "app", outcomes.STATUS_EXCEPTION, ["--load-options", "fault"]),
    Case("watchdog", "app", outcomes.STATUS_WATCHDOG,
         ["--load-options", "hang", "--watchdog-ms", "300"]),
    Case("timeout", "app", outcomes.STATUS_TIMEOUT, ["--load-options", "hang", "--timeout", "3"],
         stderr="q9boot-qemu: timeout"),
    Case("board reset", "app", outcomes.STATUS_RESET, ["--load-options", "reset-system=0"]),
    Case("returned to the firmware", "app", outcomes.STATUS_RETURNED,
         ["--load-options", "return=0"]),
    Case("unsupported service", "app", outcomes.STATUS_FIRMWARE_ERROR,
         ["--load-options", "unsupported"]),
    Case("firmware file missing", "good", outcomes.STATUS_QEMU_FAILED,
         ["--firmware-dir", "{empty}"], stderr="could not load kernel '{empty}/fw.elf'"),
    # U-Boot stays in charge of the console: the reset after its exception
    # report must not pass for a payload's successful exit.
    Case("virt: kernel passes", "virt", 0, ["--board", "virt-uboot", "--ram", "4G"],
         stdout="standin: verdict: PASS"),
    Case("virt: loader faults under U-Boot", "loader", outcomes.STATUS_EXCEPTION,
         ["--board", "virt-uboot", "--ram", "1G"], stdout='"Synchronous Abort" handler'),
]


def runner(*args):
    return subprocess.run([sys.executable, RUNNER] + list(args), capture_output=True,
                          text=True, errors="replace", timeout=COMMAND_TIMEOUT,
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


class Runner_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-runner-")
        cls.empty = os.path.join(cls.dir, "empty")
        os.mkdir(cls.empty)

        def build(name, modules, cmdline="bootstrap", board="zcu102"):
            return images.build(os.path.join(cls.dir, name + ".efi"), modules,
                                cmdline=cmdline, board=board)
        cls.images = {
            "good": build("good", images.standard_set()),
            "failing": build("failing", images.standard_set(kernel_args="el=5")),
            "no-kip": build("no-kip", [images.kernel("root-task.elf"), images.pager()]),
            "no-room": build("no-room", images.standard_set(),
                             cmdline="bootstrap -mem=256M@0 -modaddr 0xfffc000"),
            "virt": build("virt", images.standard_set(),
                          cmdline="bootstrap -mem=512M@0x49000000", board="virt"),
            "loader": harness.LOADER_IMAGE,
            "app": harness.TEST_APP,
        }

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_exit_status_tells_how_the_run_ended(self):
        def run(case):
            args = [a.format(empty=self.empty) for a in case.args]
            return runner(self.images[case.image], *args)
        with ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(run, CASES))
        for case, r in zip(CASES, results):
            with self.subTest(case.name):
                context = "\n--- stdout ---\n%s\n--- stderr ---\n%s" % (r.stdout[-3000:],
                                                                      r.stderr)
                self.assertEqual(r.returncode, case.status, context)
                self.assertIn(case.stdout, r.stdout, context)
                self.assertIn(case.stderr.format(empty=self.empty), r.stderr, context)
                if case.status == outcomes.STATUS_FATAL:
                    # Stopped at the prompt: no key was pressed, no reboot.
                    self.assertNotIn("Rebooting.", r.stdout, context)
                    self.assertEqual(r.stderr.count("q9boot-qemu: fatal:"), 1, context)

    def test_printed_command_can_be_pasted(self):
        for board in ("zcu102", "virt-edk2"):
            with self.subTest(board=board):
                files = os.path.join(self.dir, "command-" + board)
                r = runner(os.path.relpath(self.images["good"]), "--board", board,
                           "--print-command", os.path.relpath(files), "--gdb",
                           "--", "-d", "guest_errors")
                self.assertEqual(r.returncode, 0, r.stderr)
                cmd = shlex.split(r.stdout)
                self.assertEqual(cmd[0], harness.QEMU)
                self.assertEqual(cmd[-2:], ["-d", "guest_errors"])
                self.assertIn("-S", cmd)
                self.assertIn("none,id=snd0", cmd[cmd.index("-audiodev") + 1])
                # edk2 stalls now and then in real time: always instructions.
                icount = cmd[cmd.index("-icount") + 1] if "-icount" in cmd else None
                self.assertEqual(icount, "shift=0" if board == "virt-edk2" else None, r.stdout)
                # Every file the command names is there, by an absolute path.
                paths = [part.split("=", 1)[1] for arg in cmd for part in arg.split(",")
                         if part.startswith("file=")]
                if "-kernel" in cmd:
                    paths.append(cmd[cmd.index("-kernel") + 1])
                self.assertTrue(paths, r.stdout)
                for path in paths:
                    path = path[len("fat:rw:"):] if path.startswith("fat:rw:") else path
                    self.assertTrue(os.path.isabs(path), path)
                    self.assertTrue(os.path.exists(path), path)

    def test_each_board_has_its_loader(self):
        """The ZynqMP loader for the emulated ZCU102, the generic one for
        virt, found in the build tree under test."""
        from q9run import boards, locate
        for board in boards.BOARDS:
            with self.subTest(board=board):
                path = locate.loader(board)
                self.assertTrue(os.path.isfile(path), path)
                self.assertEqual(os.path.basename(path), "bootstrap.efi" if board == "zcu102"
                                 else "bootstrap-generic.efi")

    def test_version_is_the_one_of_the_tree(self):
        with open(os.path.join(harness.SOURCE_DIR, "VERSION")) as f:
            version = f.read().strip()
        r = runner("--version")
        self.assertEqual((r.returncode, r.stdout), (0, "q9boot-qemu %s\n" % version), r.stderr)


if __name__ == "__main__":
    unittest.main()
