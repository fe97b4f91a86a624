"""The plan never silently wrong about the board: the image's platform tag
chooses the board, a load address outside the RAM the firmware serves is
refused, the zcu102 load address follows the runner's rule for an image
too large for the default, each board is planned at the exception level
its firmware starts the loader at (the runner's, build's and the plan's
one default), and a boot log's RAM comes back as the boot found it, with
its repeats. Build and plan agree on every image of both boards."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field
from typing import List, Optional

import harness
import images
import pecoff
import plan_check
from q9run import boards, facts

PAGE = 0x1000
k, pg, rt = images.kernel, images.pager, images.roottask


def build(out, modules, board, el=None, unchecked=False):
    """q9image build of the board's stand-ins with its loader; the result."""
    loader = harness.GENERIC_LOADER_IMAGE if board == "generic" else harness.LOADER_IMAGE
    cmd = [images.TOOL, "build", "-o", out, "--loader", loader]
    if el is not None:
        cmd += ["--el", str(el)]
    if unchecked:
        cmd.append("--unchecked")
    for m in modules:
        cmd += [images.FLAG[m.type], m.file]
    env = {k: v for k, v in os.environ.items() if k != "Q9IMAGE_UNCHECKED"}
    env["SOURCE_DATE_EPOCH"] = "0"
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120,
                          cwd=images.payload_dir(board), env=env)


@dataclass
class Plan_row:
    name: str
    image: str                    # key of Plan_board_test.images
    args: List[str]
    status: int                   # q9image plan's exit status
    said: List[str] = field(default_factory=list)   # in its output or errors
    loaded_at: Optional[int] = None


class Plan_board_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-plan-boards-")
        made = {"zcu102": ("zcu102", [k(), pg(), rt()], None),
                "zcu102-hyp": ("zcu102", [k("kernel-hyp.elf"), pg(), rt()], 2),
                "generic": ("generic", [k(), pg(), rt()], None),
                "generic-hyp": ("generic", [k("kernel-hyp.elf"), pg(), rt()], 2)}
        cls.images = {}
        for name, (board, modules, el) in made.items():
            path = os.path.join(cls.dir, name + ".efi")
            r = build(path, modules, board, el=el)
            if r.returncode:
                raise AssertionError("build of %s: %s" % (name, r.stderr))
            cls.images[name] = path
        cls.spans = {}
        for name in ("zcu102", "generic"):
            with open(cls.images[name], "rb") as f:
                cls.spans[name] = (pecoff.Pe(f.read()).size_of_image + PAGE - 1) & ~(PAGE - 1)
        cls.span = cls.spans["zcu102"]
        cls.size = os.path.getsize(cls.images["zcu102"])
        cls.virt_map = os.path.join(cls.dir, "virt.map")
        with open(cls.virt_map, "w") as f:
            f.write("0x40000000 0x7fffffff conventional\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def plan(self, row):
        r = subprocess.run([images.TOOL, "plan", self.images[row.image]] + row.args,
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr

    def rows(self):
        top = 0x20000000 - self.span          # the image's last byte at the RAM's last
        small = ["--ram", "0x0-0x1fffffff"]
        virt = ["--firmware-map", self.virt_map]
        # The RAM in which the default load address just holds the image and
        # its staged file, and one page less.
        staged = (self.size + (3 << 20)) & ~((2 << 20) - 1)
        fits = 0x40000000 + staged
        low = boards.LOW_LINK_END + staged
        return [
            Plan_row("the generic image needs no --board", "generic", [], 0,
                     ["Plan of %s on the generic board at EL1," % self.images["generic"]]),
            Plan_row("--board generic on the generic image", "generic", ["--board", "generic"], 0,
                     ["on the generic board"]),
            Plan_row("--board zcu102 on the generic image", "generic", ["--board", "zcu102"], 2,
                     ["an image for the generic board", "not for the zcu102 board"]),
            Plan_row("--board generic on the zcu102 image", "zcu102", ["--board", "generic"], 2,
                     ["an image for the zcu102 board", "not for the generic board"]),
            Plan_row("the zcu102 image needs no --board", "zcu102", [], 0,
                     ["on the zcu102 board at EL1, loaded at 0x40000000"], 0x40000000),
            # zcu102: the image ends on the RAM's last byte, or one page past it.
            Plan_row("loaded at the top of the RAM", "zcu102", small + ["--loaded-at", hex(top)], 0,
                     ["loaded at %s" % hex(top)], top),
            Plan_row("loaded a page past the top of the RAM", "zcu102",
                     small + ["--loaded-at", hex(top + PAGE)], 3,
                     ["the image loaded at %s (%s-%s) lies outside the RAM the firmware serves "
                      "(0x0-0x1fffffff" % (hex(top + PAGE), hex(top + PAGE),
                                           hex(top + PAGE + self.span - 1))]),
            Plan_row("the default load address outside the given RAM is corrected", "zcu102",
                     small, 0, [], boards.zcu102_load_address(0x20000000, self.size)[0]),
            Plan_row("RAM where the default just holds image and file", "zcu102",
                     ["--ram", "0x0-%s" % hex(fits - 1)], 0, [],
                     boards.zcu102_load_address(fits, self.size)[0]),
            Plan_row("RAM a page smaller", "zcu102", ["--ram", "0x0-%s" % hex(fits - PAGE - 1)], 0,
                     [], boards.zcu102_load_address(fits - PAGE, self.size)[0]),
            # Too little RAM below the staged file: the image at the end of
            # the low link addresses while it fits above them, else at the
            # bottom of RAM, over the kernel's link address.
            Plan_row("RAM that just holds the image above the low link addresses", "zcu102",
                     ["--ram", "0x0-%s" % hex(low - 1)], 0, [],
                     boards.zcu102_load_address(low, self.size)[0]),
            Plan_row("RAM a page smaller: the image at the bottom", "zcu102",
                     ["--ram", "0x0-%s" % hex(low - PAGE - 1)], 1, ["region overlap"],
                     boards.zcu102_load_address(low - PAGE, self.size)[0]),
            # generic: the map's RAM starts at 1 GiB.
            Plan_row("loaded at the bottom of the map's RAM", "generic",
                     virt + ["--loaded-at", "0x40000000"], 0, [], 0x40000000),
            Plan_row("loaded a page below the map's RAM", "generic",
                     virt + ["--loaded-at", "0x3ffff000"], 3,
                     ["lies outside the RAM of the firmware's map (0x40000000-0x7fffffff)"]),
            Plan_row("loaded at the top of the map's RAM", "generic",
                     virt + ["--loaded-at", hex(0x80000000 - self.spans["generic"])], 0, [],
                     0x80000000 - self.spans["generic"]),
            Plan_row("loaded a page past the top of the map's RAM", "generic",
                     virt + ["--loaded-at", hex(0x80000000 - self.spans["generic"] + PAGE)], 3,
                     ["lies outside the RAM of the firmware's map (0x40000000-0x7fffffff)"]),
            # The hyp kernel at the default level and at EL2.
            Plan_row("a hyp kernel at the board's level", "zcu102-hyp", [], 1,
                     ["Kernel requires EL2 (virtualization) but running in EL1.",
                      "planned at EL1, the board's default", "plan with --el 2",
                      "q9boot-qemu --el2"]),
            Plan_row("a hyp kernel at EL2", "zcu102-hyp", ["--el", "2"], 0,
                     ["on the zcu102 board at EL2"]),
            Plan_row("a hyp generic kernel at the board's level", "generic-hyp", [], 1,
                     ["Kernel requires EL2", "plan with --el 2"]),
            Plan_row("a hyp generic kernel at EL2", "generic-hyp", ["--el", "2"], 0,
                     ["on the generic board at EL2"]),
        ]

    def test_plans_refused_or_planned_right(self):
        for row in self.rows():
            with self.subTest(row.name):
                status, out, err = self.plan(row)
                self.assertEqual(status, row.status, out + err)
                for text in row.said:
                    self.assertIn(text, out + err)
                if row.loaded_at is not None:
                    status, out, err = self.plan(Plan_row(row.name, row.image,
                                                          row.args + ["--json"], 0))
                    self.assertEqual(int(json.loads(out)["loaded_at"], 16), row.loaded_at, err)

    def test_the_plan_says_the_level_the_runner_starts_each_board_at(self):
        for image, board in (("zcu102", "zcu102"), ("generic", "virt-uboot"),
                             ("generic", "virt-edk2")):
            with self.subTest(board):
                args = ["--json"] + (["--firmware", board[5:]] if board != "zcu102" else [])
                status, out, err = self.plan(Plan_row(board, image, args, 0))
                self.assertEqual(status, 0, err)
                self.assertEqual(json.loads(out)["el"], boards.DEFAULT_EL[board])


@dataclass
class Agreement_row:
    name: str
    board: str
    modules: list
    el: Optional[int] = None
    stops: bool = False


AGREEMENT = [
    Agreement_row("zcu102 stand-ins", "zcu102", [k(), pg(), rt()]),
    Agreement_row("zcu102 hyp kernel", "zcu102", [k("kernel-hyp.elf"), pg(), rt()], stops=True),
    Agreement_row("zcu102 hyp kernel at EL2", "zcu102", [k("kernel-hyp.elf"), pg(), rt()], el=2),
    Agreement_row("zcu102 plain kernel at EL2", "zcu102", [k(), pg(), rt()], el=2),
    Agreement_row("zcu102 root pager over the kernel", "zcu102", [k(), pg("kernel.elf"), rt()],
                  stops=True),
    Agreement_row("generic stand-ins", "generic", [k(), pg(), rt()]),
    Agreement_row("generic hyp kernel", "generic", [k("kernel-hyp.elf"), pg(), rt()], stops=True),
    Agreement_row("generic hyp kernel at EL2", "generic", [k("kernel-hyp.elf"), pg(), rt()], el=2),
    Agreement_row("generic root pager over the kernel", "generic", [k(), pg("kernel.elf"), rt()],
                  stops=True),
]


class Build_plan_agreement_test(unittest.TestCase):
    """build refuses exactly the images whose plan (at the same level, with
    the board's defaults) stops, with the plan's message."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-agreement-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_build_and_plan_agree_on_every_image(self):
        for i, row in enumerate(AGREEMENT):
            with self.subTest(row.name):
                checked = os.path.join(self.dir, "checked%d.efi" % i)
                image = os.path.join(self.dir, "row%d.efi" % i)
                b = build(checked, row.modules, row.board, el=row.el)
                u = build(image, row.modules, row.board, el=row.el, unchecked=True)
                self.assertEqual(u.returncode, 0, u.stderr)
                el = ["--el", str(row.el)] if row.el else []
                status, out, err = plan_check.plan(image, "--json", *el)
                planned = json.loads(out)
                self.assertEqual(planned["board"], row.board)
                self.assertEqual(status, 1 if row.stops else 0, err)
                self.assertEqual(b.returncode, status, b.stderr)
                self.assertEqual(os.path.exists(checked), not row.stops)
                if row.stops:
                    self.assertIn('the loader would stop the boot on the %s board: "%s"'
                                  % (row.board, planned["stop_message"]), b.stderr)
                    if "Kernel requires EL2" in planned["stop_message"]:
                        self.assertIn("build with --el 2", b.stderr)

    def test_a_loader_of_the_other_board_is_refused(self):
        for board, loader in (("zcu102", harness.GENERIC_LOADER_IMAGE),
                              ("generic", harness.LOADER_IMAGE)):
            with self.subTest(board):
                out = os.path.join(self.dir, "other-%s.efi" % board)
                r = subprocess.run([images.TOOL, "build", "-o", out, "--board", board,
                                    "--loader", loader, "--kernel", "kernel.elf"],
                                   capture_output=True, text=True, timeout=60,
                                   cwd=images.payload_dir(board))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("not for --board %s" % board, r.stderr)
                self.assertFalse(os.path.exists(out))


class Board_facts_test(unittest.TestCase):
    """The planner and the runner read the boards' facts from one file: a
    copy of the plan program beside a changed file plans by it, and a file
    without a fact or with one twice is refused by both readers."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-facts-")
        cls.image = images.build(os.path.join(cls.dir, "boot.efi"), images.standard_set())
        cls.program = os.path.join(cls.dir, "q9image-plan")
        shutil.copy(os.path.join(harness.BUILD_DIR, "tools", "image-tool", "q9image-plan"),
                    cls.program)
        os.makedirs(os.path.join(cls.dir, "firmware"))
        with open(facts.path()) as f:
            cls.text = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def plan_with(self, text):
        with open(os.path.join(self.dir, "firmware", facts.FILE_NAME), "w") as f:
            f.write(text)
        return subprocess.run([self.program, self.image, "--json"], capture_output=True,
                              text=True, timeout=60)

    def test_both_readers_take_the_same_file(self):
        load = "zcu102.load-address        0x40000000\n"
        self.assertIn(load, self.text)
        cases = [
            ("as installed", self.text, 0, None, 0x40000000),
            ("another load address", self.text.replace(load, "zcu102.load-address 0x30000000\n"),
             0, None, 0x30000000),
            ("a fact missing", self.text.replace(load, ""), 3, "no fact 'zcu102.load-address'", None),
            ("a fact twice", self.text + load, 3, "each key once", None),
            ("a fact without its value", self.text + "virt.spare\n", 3, "each key once", None),
            ("a value that is no number", self.text.replace("zcu102.el                  1",
                                                            "zcu102.el one"), 3,
             "the value of 'zcu102.el' is not a number", None),
        ]
        for name, text, status, error, loaded_at in cases:
            with self.subTest(name):
                r = self.plan_with(text)
                self.assertEqual(r.returncode, status, r.stderr)
                if error:
                    self.assertIn(error, r.stderr)
                    # The runner's reader refuses the same file.
                    with self.assertRaises((ValueError, KeyError)):
                        read = facts.parse(text)
                        int(read["zcu102.load-address"], 0), int(read["zcu102.el"], 0)
                else:
                    self.assertEqual(int(json.loads(r.stdout)["loaded_at"], 16), loaded_at)
                    self.assertEqual(int(facts.parse(text)["zcu102.load-address"], 0), loaded_at)

    def test_the_recorder_checks_the_planners_rules_against_the_measured_addresses(self):
        r = subprocess.run([sys.executable, os.path.join(harness.SOURCE_DIR, "tools",
                                                         "firmware-record", "record_virt_maps.py"),
                            "--check"], capture_output=True, text=True, timeout=300,
                           env=dict(os.environ, Q9_BUILD_DIR=harness.BUILD_DIR))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rows = [l for l in r.stdout.splitlines() if l.startswith("virt-")]
        self.assertEqual(len(rows), 14, r.stdout)
        self.assertNotIn("MISMATCH", r.stdout)


class Plan_from_log_test(unittest.TestCase):
    """--firmware-from-log of real zcu102 boots: a 512 MiB boot (its RAM
    repeats below 2 GiB) and a 2 GiB one (no repeat): the plan has the RAM
    the boot found and plans what the boot did."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-plan-log-")
        cls.image = images.build(os.path.join(cls.dir, "boot.efi"), images.standard_set())
        cls.logs = {}
        for ram in ("512M", "2G"):
            # As q9boot-qemu --ram boots the board.
            r = harness.run(cls.image, ram=ram, timeout=120,
                            ram_repeats=boards.ram_repeats("zcu102", ram))
            if (r.outcome, r.exit_code) != ("exit", 0):
                raise AssertionError(str(r))
            path = os.path.join(cls.dir, ram + ".log")
            with open(path, "w") as f:
                f.write(r.log)
            cls.logs[ram] = (path, r.log)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_log_gives_the_ram_the_boot_found(self):
        for ram, last in (("512M", 0x1fffffff), ("2G", 0x7fffffff)):
            with self.subTest(ram):
                path, log = self.logs[ram]
                status, out, err = plan_check.plan(self.image, "--firmware-from-log", path, "--log")
                self.assertEqual(status, 0, err)
                self.assertIn("  RAM: 0000000000000000 - %016x: %dkB" % (last, (last + 1) >> 10),
                              out)
                self.assertIn("  mem desc  0: 0000000000000000 - %016x conventional" % last, out)
                plan_check.assert_plan_matches_boot(self, self.image, log,
                                                    extra=["--firmware-from-log", path])


if __name__ == "__main__":
    unittest.main()
