"""The q9boot-qemu command, run as a user runs it: its exit status says how
each run ended (the payload's own status, else one status per kind of
ending, man/q9boot-qemu.1.md), a loader that stops at its reboot prompt is
reported with its message as soon as the prompt shows (nothing presses a
key, so a runner that waited would end in the timeout instead), QEMU's
messages are shown when QEMU fails, --print-command prints a command
that can be pasted, values the boards cannot take are refused before QEMU
starts, paths reach QEMU as they are whatever they contain, a summary keeps
the cause of the end, and --kernel packs an image from an ELF file.
"""

import os
import re
import shlex
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import harness
import images
import plan_check
from q9run import boards, outcomes, pack

RUNNER = os.path.join(harness.SOURCE_DIR, "tools", "q9boot-qemu")
HELLO = os.path.join(harness.ARM64_DIR, "examples", "hello-kernel", "hello-kernel.elf")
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
    stderr_re: str = ""             # must match a line of them
    env: dict = field(default_factory=dict)  # more of the environment, "{dir}" filled
    cwd: str = ""                   # where the command runs ("{dir}" filled)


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
    # What a board needs and lacks is named before QEMU starts, with the
    # package that installs it, not in QEMU's or the system's words.
    Case("firmware file missing", "good", outcomes.STATUS_QEMU_FAILED,
         ["--firmware-dir", "{empty}"],
         stderr="q9boot-qemu: fatal: the zcu102 test firmware {empty}/fw.elf is missing: "
                "give its directory with --firmware-dir"),
    Case("virt: U-Boot missing", "virt", outcomes.STATUS_QEMU_FAILED,
         ["--board", "virt-uboot"], env={"Q9_UBOOT_BIN": "{empty}/u-boot.bin"},
         stderr="q9boot-qemu: fatal: U-Boot for QEMU's virt board {empty}/u-boot.bin (from "
                "Q9_UBOOT_BIN) is missing: the virt-uboot board needs the Debian package "
                "u-boot-qemu (apt install u-boot-qemu)\n"),
    Case("virt: U-Boot where Q9_UBOOT_BIN says", "virt", 0,
         ["--board", "virt-uboot", "--ram", "4G"], env={"Q9_UBOOT_BIN": "{dir}/my-u-boot.bin"},
         stdout="standin: verdict: PASS"),
    Case("virt: edk2 missing", "virt", outcomes.STATUS_QEMU_FAILED,
         ["--board", "virt-edk2"], env={"Q9_EDK2_CODE": "{empty}/AAVMF_CODE.fd"},
         stderr="q9boot-qemu: fatal: edk2's code {empty}/AAVMF_CODE.fd (from Q9_EDK2_CODE) is "
                "missing: the virt-edk2 board needs the Debian package qemu-efi-aarch64"),
    Case("virt: edk2's variable store missing", "virt", outcomes.STATUS_QEMU_FAILED,
         ["--board", "virt-edk2", "--print-command", "{dir}/no-vars"],
         env={"Q9_EDK2_VARS": "{empty}/AAVMF_VARS.fd"},
         stderr="the virt-edk2 board needs the Debian package qemu-efi-aarch64"),
    Case("QEMU missing", "good", outcomes.STATUS_QEMU_FAILED, env={"PATH": "{empty}"},
         stderr="q9boot-qemu: fatal: qemu-system-aarch64 is not installed (not found in PATH): "
                "install the Debian package qemu-system-arm (apt install qemu-system-arm)\n"),
    Case("virt: QEMU missing", "virt", outcomes.STATUS_QEMU_FAILED,
         ["--board", "virt-edk2"], env={"PATH": "{empty}"},
         stderr="install the Debian package qemu-system-arm"),
    # U-Boot stays in charge of the console: the reset after its exception
    # report must not pass for a payload's successful exit.
    Case("virt: kernel passes", "virt", 0, ["--board", "virt-uboot", "--ram", "4G"],
         stdout="standin: verdict: PASS"),
    Case("virt: loader faults under U-Boot", "loader", outcomes.STATUS_EXCEPTION,
         ["--board", "virt-uboot", "--ram", "1G"], stdout='"Synchronous Abort" handler'),
    # Every RAM size the manual page shows boots: small RAM repeats above
    # its size as the board's DDR does, and the loader image goes high,
    # clear of where kernels are linked.
    Case("RAM 512M", "good", 0, ["--ram", "512M"],
         stdout="  Memory size is 512MB"),
    Case("RAM 1G", "good", 0, ["--ram", "1G"], stdout="  Memory size is 1024MB"),
    Case("RAM 4G", "good", 0, ["--ram", "4G"], stdout="standin: verdict: PASS"),
    Case("RAM 512M, image at 256M", "good", 0,
         ["--ram", "512M", "--load-address", "0x10000000"],
         stdout="  Memory size is 512MB"),
    # Paths with commas: QEMU reads a comma as the end of a value.
    Case("comma in the image's name", "comma", 0, stdout="standin: verdict: PASS"),
    Case("image named like a QEMU property", "property", 0,
         stdout="standin: verdict: PASS"),
    Case("comma in TMPDIR", "good", 0, stdout="standin: verdict: PASS",
         env={"TMPDIR": "{dir}/tmp,x"}),
    Case("virt: comma in TMPDIR (the FAT drive's folder)", "virt", 0,
         ["--board", "virt-uboot", "--ram", "4G"], stdout="standin: verdict: PASS",
         env={"TMPDIR": "{dir}/tmp,x"}),
    # The summary line keeps the cause.
    Case("kernel on the loader's image", "good", outcomes.STATUS_FATAL,
         ["--load-address", "0x200000"],
         stderr_re=r"^q9boot-qemu: fatal: region overlap: \[200000, [0-9a-f]+\] \{[0-9a-f]+\} "
                   r"Kern kernel\.elf overlaps with \[201000, [0-9a-f]+\] \{[0-9a-f]+\} "
                   r"Boot bootstrap$"),
    Case("image larger than RAM", "huge", outcomes.STATUS_FIRMWARE_ERROR, ["--ram", "64M"],
         stderr="q9boot-qemu: firmware-error image file of 0x"),
    # A QEMU that a signal ends (the OOM killer's SIGKILL) after it printed.
    Case("QEMU killed", "good", outcomes.STATUS_QEMU_KILLED,
         env={"PATH": "{dir}/killed-qemu" + os.pathsep + os.environ["PATH"]},
         stderr="q9boot-qemu: QEMU was killed by SIGKILL, not ended by the payload"),
    # --kernel: the example kernel packed with the loader and the stand-ins.
    Case("--kernel", "hello", 0, ["--kernel", "{hello}"], stdout="hello: done"),
    Case("--kernel with arguments and a module", "hello", 0,
         ["--kernel", "{hello}", "--kernel-cmdline", "-serial_esc",
          "--module", "{dir}/data.bin", "--cmdline", "bootstrap -modaddr 0x01400000",
          "--keep-image", "{dir}/kept.efi"],
         stdout='hello: module 3: type 0 start 0x0000000001'),
    Case("--kernel with a module named by --as", "hello", 0,
         ["--kernel", "{hello}", "--module", "{dir}/data.bin", "--as", "rom/data"],
         stdout='size 28 cmdline "rom/data"'),
    # The example kernel built for virt, packed with the generic loader.
    Case("--kernel on virt", "hello", 0, ["--kernel", "{hello_virt}", "--board", "virt-uboot"],
         stdout="hello: done"),
    # A kernel that needs EL2: packed and booted at the board's level (EL1)
    # it is refused with the option that starts EL2; with it, it boots.
    Case("--kernel needing EL2 at the board's level", "hello", 2, ["--kernel", "{hyp}"],
         env={"Q9IMAGE_UNCHECKED": "0"},
         stderr="build with --el 2 (q9boot-qemu --el2 boots the image so)",
         stderr_re=r'the loader would stop the boot on the zcu102 board: '
                   r'"Kernel requires EL2 \(virtualization\) but running in EL1\."$'),
    Case("--kernel needing EL2 with --el2", "hello", 0, ["--kernel", "{hyp}", "--el2"],
         env={"Q9IMAGE_UNCHECKED": "0"}, stdout="standin: running at EL2"),
    # Files of any name: packed under a name of the runner's making, said so.
    Case("--kernel with a blank in its name", "hello", 0, ["--kernel", "{dir}/my kernel.elf"],
         stdout='cmdline "my_kernel.elf"',
         stderr="q9boot-qemu: packed '{dir}/my kernel.elf' as my_kernel.elf: "),
    Case("--kernel named like an option", "hello", 0, ["--kernel", "-hello.elf"],
         stdout='cmdline "-hello.elf"', cwd="{dir}"),
    Case("--module with a tab and a blank, --pager and --roottask with blanks", "hello", 0,
         ["--kernel", "{hello}", "--pager", "{dir}/the pager.elf", "--roottask",
          "{dir}/the task.elf", "--module", "{dir}/a\tb c.bin"],
         stdout='size 28 cmdline "a_b_c.bin"',
         stderr="q9boot-qemu: packed '{dir}/a\\tb c.bin' as a_b_c.bin: "),
    Case("--module with a blank, named by --as", "hello", 0,
         ["--kernel", "{hello}", "--module", "{dir}/a\tb c.bin", "--as", "rom/data"],
         stdout='size 28 cmdline "rom/data"'),
    Case("--kernel missing", "hello", 2, ["--kernel", "{dir}/nothing.elf"],
         stderr="q9boot-qemu: fatal: no such file {dir}/nothing.elf"),
    Case("--kernel that is no kernel", "hello", 2, ["--kernel", "{dir}/data.bin"],
         env={"Q9IMAGE_UNCHECKED": "0"}, stderr="q9boot-qemu: fatal: q9image could not pack the image:\nq9image: "),
]

# Refused before QEMU starts: exit status 2 and argparse's usage message.
USAGE_ERRORS = [
    ["--seed", "-1"],
    ["--seed", str(2 ** 64)],
    ["--load-address", "-1"],
    ["--load-address", hex(2 ** 64)],
    ["--watchdog-ms", "-1"],
    ["--watchdog-ms", str(2 ** 32)],
    ["--timeout", "-5"],
    ["--timeout", "0"],
    ["--timeout", "nan"],
    ["--ram", "3G"],
    ["--ram", "32M"],
    ["--ram", "8G"],
    ["--ram", "lots"],
    ["--board", "virt-uboot", "--ram", "64M"],
    ["--pager", "p.elf"],
    ["--as", "name"],
    ["--kernel", "k.elf", "--module", "m", "--as", "a", "--as", "b"],
    # Numbers and sizes with a stray blank, or digits of another script.
    ["--ram", " 1G"], ["--ram", "1G "], ["--ram", "1 G"], ["--ram", "\uff11G"],
    ["--seed", " 1"], ["--seed", "1\t"], ["--seed", "\u0661"],
    ["--load-address", "0x40000000 "], ["--watchdog-ms", " 300"],
    ["--timeout", " 5"], ["--timeout", "5\n"],
    ["--refuse-claims", "0-0x1000 "], ["--refuse-claims", "0 - 0x1000"],
]
# The bounds themselves are accepted (shown by --print-command).
USAGE_BOUNDS = [
    ["--seed", "0"], ["--seed", str(2 ** 64 - 1)], ["--load-address", "0"],
    ["--watchdog-ms", str(2 ** 32 - 1)], ["--timeout", "0.5"],
    ["--ram", "64M"], ["--ram", "2G"],
    ["--seed", "1"], ["--timeout", "5"], ["--refuse-claims", "0-0x1000"],
]


# Signals that end a run: each kills and reaps QEMU and removes the runner's
# folders (q9emu-*, and q9pack-* of --kernel) before the runner exits 128+N.
ENDING_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
SIGNAL_WAIT = 60


def children_of(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def wait_for_output(proc, seconds):
    """Whether the process wrote to its stdout within seconds."""
    ready, _, _ = select.select([proc.stdout], [], [], seconds)
    return bool(ready) and bool(os.read(proc.stdout.fileno(), 4096))


def runner(*args, env=None, cwd=None):
    return subprocess.run([sys.executable, RUNNER] + list(args), capture_output=True,
                          text=True, errors="replace", timeout=COMMAND_TIMEOUT, cwd=cwd or None,
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {})))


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
            "quiet": build("quiet", images.standard_set(), cmdline="bootstrap -noserial"),
            "virt": build("virt", images.standard_set(),
                          cmdline="bootstrap -mem=512M@0x49000000", board="virt"),
            "loader": harness.LOADER_IMAGE,
            "app": harness.TEST_APP,
            "hello": None,
        }
        good = cls.images["good"]
        for key, name in (("comma", "my,image.efi"), ("property", "x.efi,addr=0x0")):
            cls.images[key] = os.path.join(cls.dir, name)
            shutil.copyfile(good, cls.images[key])
        os.mkdir(os.path.join(cls.dir, "tmp,x"))
        shutil.copyfile(boards.locate.UBOOT_BIN, os.path.join(cls.dir, "my-u-boot.bin"))
        with open(os.path.join(cls.dir, "data.bin"), "wb") as f:
            f.write(b"some data for the root task\n")
        work = cls.huge_dir = images.payload_workdir(
            "zcu102", ["kernel.elf", "root-pager.elf", "root-task.elf"], "q9-runner-huge-")
        with open(os.path.join(work, "huge.bin"), "wb") as f:
            f.truncate(80 << 20)
        cls.images["huge"] = images.build(os.path.join(cls.dir, "huge.efi"),
                                          images.standard_set() + [images.plain("huge.bin")],
                                          directory=work)
        cls.hello_virt = cls.example_for_virt()
        # A QEMU that prints like the board, then dies as the OOM killer ends it.
        fake = os.path.join(cls.dir, "killed-qemu")
        os.mkdir(fake)
        with open(os.path.join(fake, harness.QEMU), "w") as f:
            f.write("#!/bin/sh\necho 'fw: Q9 test firmware'\nsleep 0.5\nkill -KILL $$\n")
        os.chmod(os.path.join(fake, harness.QEMU), 0o755)
        # A QEMU that prints like the board, then runs until it is killed.
        fake = cls.hanging_qemu = os.path.join(cls.dir, "hanging-qemu")
        os.mkdir(fake)
        with open(os.path.join(fake, harness.QEMU), "w") as f:
            f.write("#!/bin/sh\necho 'fw: Q9 test firmware'\nexec sleep 600\n")
        os.chmod(os.path.join(fake, harness.QEMU), 0o755)
        # A build tree whose q9image runs until it is ended.
        cls.hanging_build = os.path.join(cls.dir, "hanging-build")
        tool = os.path.join(cls.hanging_build, "tools", "image-tool", "q9image")
        os.makedirs(os.path.dirname(tool))
        with open(tool, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(tool, 0o755)
        # Payloads whose file names are no module names.
        for name, source in (("my kernel.elf", HELLO), ("-hello.elf", HELLO),
                             ("the pager.elf", pack.standin("zcu102", pack.STANDINS[0])),
                             ("the task.elf", pack.standin("zcu102", pack.STANDINS[1])),
                             ("a\tb c.bin", os.path.join(cls.dir, "data.bin"))):
            shutil.copyfile(source, os.path.join(cls.dir, name))

    @classmethod
    def example_for_virt(cls):
        """The example kernel made with its own Makefile for virt, from the
        layout headers of the build and board_io.h of the sources."""
        work = os.path.join(cls.dir, "hello-virt")
        shutil.copytree(os.path.join(harness.SOURCE_DIR, "examples", "hello-kernel"), work)
        include = os.path.join(cls.dir, "include", "q9boot")
        os.makedirs(include)
        for top in (os.path.join(harness.ARM64_DIR, "examples", "include", "q9boot"),
                    os.path.join(harness.SOURCE_DIR, "examples", "include", "q9boot")):
            for h in os.listdir(top):
                os.symlink(os.path.join(top, h), os.path.join(include, h))
        r = subprocess.run(["make", "-s", "-C", work, "BOARD=virt",
                            "Q9_INCLUDE=" + os.path.dirname(include)],
                           capture_output=True, text=True, timeout=120)
        if r.returncode:
            raise AssertionError("make BOARD=virt: " + r.stdout + r.stderr)
        return os.path.join(work, "hello-kernel.elf")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)
        shutil.rmtree(cls.huge_dir, ignore_errors=True)

    def test_exit_status_tells_how_the_run_ended(self):
        def fill(text):
            return text.format(empty=self.empty, dir=self.dir, hello=HELLO,
                               hello_virt=self.hello_virt,
                               hyp=os.path.join(images.payload_dir("zcu102"), "kernel-hyp.elf"))

        def run(case):
            args = [fill(a) for a in case.args]
            image = [] if case.image == "hello" else [self.images[case.image]]
            return runner(*image, *args, env={k: fill(v) for k, v in case.env.items()},
                          cwd=fill(case.cwd))
        with ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(run, CASES))
        for case, r in zip(CASES, results):
            with self.subTest(case.name):
                context = "\n--- stdout ---\n%s\n--- stderr ---\n%s" % (r.stdout[-3000:],
                                                                      r.stderr)
                self.assertEqual(r.returncode, case.status, context)
                self.assertIn(case.stdout, r.stdout, context)
                self.assertIn(fill(case.stderr), r.stderr, context)
                if case.stderr_re:
                    self.assertRegex(r.stderr, re.compile(case.stderr_re, re.M), context)
                # The bold reboot prompt reaches a file (here a pipe) as plain text.
                self.assertNotIn("\x1b", r.stdout + r.stderr, context)
                self.assertNotIn("Traceback", r.stderr, context)
                if case.status == outcomes.STATUS_QEMU_FAILED:
                    for raw in ("Could not find ROM image", "[Errno", "No such file"):
                        self.assertNotIn(raw, r.stderr, context)
                    self.assertEqual(r.stderr.count("q9boot-qemu: fatal:"), 1, context)
                if case.status == outcomes.STATUS_FATAL:
                    # Stopped at the prompt: no key was pressed, no reboot.
                    self.assertNotIn("Rebooting.", r.stdout, context)
                    self.assertEqual(r.stderr.count("q9boot-qemu: fatal:"), 1, context)

    def test_a_signal_ends_the_run_and_leaves_no_qemu_and_no_folder(self):
        # (what runs when the signal comes, arguments, environment, whether
        # the child shows itself by the board's output)
        runs = [
            ("a booting board", [self.images["app"], "--load-options", "hang"], {}, True),
            ("a packed kernel", ["--kernel", HELLO],
             {"PATH": self.hanging_qemu + os.pathsep + os.environ["PATH"]}, True),
            # The runner's q9image, here one that never ends.
            ("the packing", ["--kernel", HELLO],
             {"Q9_BUILD_DIR": self.hanging_build, "Q9_ARM64_DIR": harness.ARM64_DIR}, False),
        ]
        for number in ENDING_SIGNALS:
            for what, args, env, prints in runs:
                with self.subTest(signal=number.name, run=what):
                    self.check_signal_ends_run(number, args, env, prints)

    def check_signal_ends_run(self, number, args, env, prints):
        tmp = tempfile.mkdtemp(prefix="signal-", dir=self.dir)
        proc = subprocess.Popen([sys.executable, RUNNER] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", TMPDIR=tmp,
                                         **env))
        qemu = []
        try:
            if prints:
                self.assertTrue(wait_for_output(proc, SIGNAL_WAIT), "the board printed nothing")
            deadline = time.monotonic() + SIGNAL_WAIT
            while not children_of(proc.pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            qemu = children_of(proc.pid)
            self.assertEqual(len(qemu), 1, qemu)
            self.assertNotEqual(os.listdir(tmp), [])
            proc.send_signal(number)
            self.assertEqual(proc.wait(timeout=SIGNAL_WAIT), 128 + number)
            errors = proc.stderr.read().decode("utf-8", "replace")
            self.assertNotIn("Traceback", errors)
            deadline = time.monotonic() + 10
            while alive(qemu[0]) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertFalse(alive(qemu[0]), "the child left running")
            self.assertEqual(os.listdir(tmp), [])
        finally:
            for pid in qemu:
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()

    def test_kept_image_is_the_packed_one(self):
        kept = os.path.join(self.dir, "kept-alone.efi")
        r = runner("--kernel", HELLO, "--keep-image", kept, "--print-command",
                   os.path.join(self.dir, "kept-command"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(kept.replace(",", ",,"), r.stdout)
        listing = subprocess.run([images.TOOL, "list", kept], capture_output=True, text=True)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn("hello-kernel.elf", listing.stdout)
        self.assertIn("root-task.elf", listing.stdout)

    def test_printed_command_keeps_the_packed_image(self):
        files = os.path.join(self.dir, "packed-command")
        r = runner("--kernel", HELLO, "--print-command", files)
        self.assertEqual(r.returncode, 0, r.stderr)
        packed = os.path.join(files, "packed.efi")
        self.assertIn("file=%s," % packed, r.stdout)
        self.assertTrue(os.path.isfile(packed))

    def test_virt_boards_pack_with_the_generic_loader(self):
        generic = os.path.join(pack.loader_dir(), pack.LOADERS["virt"])
        r = runner("--kernel", HELLO, "--board", "virt-uboot", "--print-command",
                   os.path.join(self.dir, "virt-command"))
        if os.path.isfile(generic):
            self.assertEqual(r.returncode, 0, r.stderr)
        else:
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("the generic loader bootstrap-generic.efi is not installed",
                          r.stderr)

    def test_values_the_boards_cannot_take_are_usage_errors(self):
        for args in USAGE_ERRORS:
            with self.subTest(args=args):
                r = runner(self.images["good"], *args, "--print-command",
                           os.path.join(self.dir, "refused"))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("usage:", r.stderr)
                self.assertNotIn("Traceback", r.stderr)
        for args in USAGE_BOUNDS:
            with self.subTest(args=args):
                r = runner(self.images["good"], *args, "--print-command",
                           os.path.join(self.dir, "bound"))
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_an_image_uboots_devicetree_would_overwrite_is_refused(self):
        """U-Boot puts its devicetree behind the file it read, over the end
        of a larger one: such an image is refused before QEMU starts, one
        byte more than fits, and the largest that fits is not."""
        room = boards.UBOOT_IMAGE_ROOM
        for board, size, refused in (("virt-uboot", room, False), ("virt-uboot", room + 1, True),
                                     ("virt-edk2", room + 1, False), ("zcu102", room + 1, False)):
            with self.subTest(board=board, size=size):
                self.assertEqual(boards.image_room_error(board, size) is not None, refused)
        big = os.path.join(self.dir, "big.efi")
        with open(big, "wb") as f:
            f.truncate(room + 1)
        r = runner(big, "--board", "virt-uboot", "--print-command", os.path.join(self.dir, "big"))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("over the end of an image of more than %d bytes (this one has %d): boot it "
                      "with --board virt-edk2" % (room, room + 1), r.stderr)
        self.assertNotIn("Traceback", r.stderr)

    def test_map_is_drawn_from_the_loaders_log_or_its_absence_said(self):
        svg = os.path.join(self.dir, "good.svg")
        r = runner(self.images["good"], "--map", svg)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("q9boot-qemu: map of memory after the boot: " + svg, r.stderr)
        texts = [t.text or "" for t in
                 ET.parse(svg).getroot().iter("{http://www.w3.org/2000/svg}text")]
        listed = plan_check.regions_part(plan_check.boot_lines(r.stdout))[1:-1]
        self.assertTrue(listed, r.stdout)
        for line in listed:
            name = line.split()[-1]
            self.assertTrue(any(t.startswith(name + "  (") for t in texts), name)
        self.assertTrue(any("the loader image as loaded at 40000000-" in t for t in texts))
        quiet = os.path.join(self.dir, "quiet.svg")
        r = runner(self.images["quiet"], "--map", quiet)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("no map drawn: the loader printed no regions list (with -noserial",
                      r.stderr)
        self.assertFalse(os.path.exists(quiet))

    def test_map_places_that_are_no_file_or_an_input_are_refused_before_the_boot(self):
        places = os.path.join(self.dir, "places")
        os.mkdir(places)
        fifo = os.path.join(places, "fifo")
        os.mkfifo(fifo)
        victim = os.path.join(places, "victim")
        with open(victim, "w") as f:
            f.write("mine")
        link = os.path.join(places, "link.svg")
        os.symlink("victim", link)
        sock = os.path.join(places, "sock")
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(sock)
        hard = os.path.join(places, "hard.efi")
        os.link(self.images["good"], hard)
        kernel = os.path.join(images.payload_dir(), "kernel.elf")
        cases = [
            # (what, the run's arguments, message)
            ("a directory", [self.images["good"], "--map", places], "the output exists and is "
             "not a regular file (a directory)"),
            ("a FIFO", [self.images["good"], "--map", fifo], "(a FIFO); it is not replaced"),
            ("a symbolic link", [self.images["good"], "--map", link], "the output is a symbolic link"),
            ("a device", [self.images["good"], "--map", "/dev/null"], "(a device)"),
            ("a socket", [self.images["good"], "--map", sock], "(a socket)"),
            ("the image", [self.images["good"], "--map", self.images["good"]],
             "the output is the input"),
            ("a hard link of the image", [self.images["good"], "--map", hard],
             "the output is the input"),
            ("the kernel packed", ["--kernel", kernel, "--map", kernel], "the output is the input"),
            ("a folder that is not there", [self.images["good"], "--map",
                                           os.path.join(places, "none", "m.svg")], "no folder"),
        ]
        before = {f: os.lstat(os.path.join(places, f)) for f in os.listdir(places)}
        for what, args, message in cases:
            with self.subTest(what):
                r = runner(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("q9boot-qemu: fatal: --map ", r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertNotIn("fw: ", r.stdout)  # no boot
                after = {f: os.lstat(os.path.join(places, f)) for f in os.listdir(places)}
                self.assertEqual({f: (a.st_ino, a.st_mode, a.st_size, a.st_mtime_ns)
                                  for f, a in after.items()},
                                 {f: (b.st_ino, b.st_mode, b.st_size, b.st_mtime_ns)
                                  for f, b in before.items()})
        with open(victim) as f:
            self.assertEqual(f.read(), "mine")
        # The other side: a regular file is replaced by the picture.
        r = runner(self.images["good"], "--map", victim)
        self.assertEqual(r.returncode, 0, r.stderr)
        ET.parse(victim)
        self.assertEqual([f for f in os.listdir(places) if f.startswith(".q9")], [])

    def test_the_output_writer_leaves_no_temporary_when_a_signal_ends_the_write(self):
        """outputs.write with a signal arriving while its temporary exists
        (sent from inside the rename): the run ends by the signal, the
        place is untouched and no temporary is left."""
        script = ("import os, signal, sys\n"
                  "sys.path.insert(0, sys.argv[1])\n"
                  "from q9run import outputs\n"
                  "rename = os.rename\n"
                  "def interrupted(a, b):\n"
                  "    os.kill(os.getpid(), int(sys.argv[3]))\n"
                  "    rename(a, b)\n"
                  "os.rename = interrupted\n"
                  "outputs.write(sys.argv[2], b'new')\n")
        folder = os.path.join(self.dir, "signalled")
        os.mkdir(folder)
        target = os.path.join(folder, "map.svg")
        tools = os.path.join(harness.SOURCE_DIR, "tools")
        for sig, status in ((signal.SIGINT, -signal.SIGINT), (signal.SIGTERM, -signal.SIGTERM),
                            (signal.SIGHUP, -signal.SIGHUP)):
            with self.subTest(signal.Signals(sig).name):
                with open(target, "w") as f:
                    f.write("old")
                r = subprocess.run([sys.executable, "-c", script, tools, target, str(int(sig))],
                                   capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
                self.assertEqual(r.returncode, status, r.stderr)
                if sig == signal.SIGINT:
                    self.assertIn("KeyboardInterrupt", r.stderr)
                with open(target) as f:
                    self.assertEqual(f.read(), "old")
                self.assertEqual(os.listdir(folder), ["map.svg"])
        # Unsignalled, the same write replaces the file.
        r = subprocess.run([sys.executable, "-c", script.replace("os.rename = interrupted", ""),
                            tools, target, "0"], capture_output=True, text=True,
                           timeout=COMMAND_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(target) as f:
            self.assertEqual(f.read(), "new")
        self.assertEqual(os.listdir(folder), ["map.svg"])

    def test_a_picture_that_is_not_drawn_in_time_ends_with_a_message(self):
        slow = os.path.join(self.dir, "slow-plan")
        with open(slow, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(slow, 0o755)
        script = ("import sys\n"
                  "sys.path.insert(0, sys.argv[1])\n"
                  "from q9run import cli, locate\n"
                  "cli.PLAN_TIMEOUT = 1\n"
                  "locate.plan_program = lambda: sys.argv[2]\n"
                  "cli.draw_map(sys.argv[3], sys.argv[4], \"Regions of list 'regions'\\n\")\n")
        target = os.path.join(self.dir, "slow.svg")
        r = subprocess.run([sys.executable, "-c", script, os.path.join(harness.SOURCE_DIR, "tools"),
                            slow, target, self.images["good"]], capture_output=True, text=True,
                           timeout=COMMAND_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("no map drawn: q9image-plan did not finish within 1 s", r.stderr)
        self.assertNotIn("Traceback", r.stderr)
        self.assertFalse(os.path.exists(target))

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
        from q9run import boards, pack
        for board in boards.BOARDS:
            with self.subTest(board=board):
                path = pack.loader(board)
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
