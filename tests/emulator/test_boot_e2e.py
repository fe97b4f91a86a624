"""The whole boot on the emulated ZCU102: boot images built with the image
tool from the stand-in payloads, started by the test firmware, run from the
firmware's greeting to the stand-in kernel's verdict.

The model of what the loader must print (placement_model.Expected_boot)
comes from the inputs alone. A normal boot is compared with it line by line;
the variants of one table run in parallel, each with its own checks.
"""

import os
import re
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import List, Optional

import harness
import images
import plan_check
from placement_model import (F_KDX_CMD, F_KMEMSIZE, F_NOKDX, F_NOSERIAL, F_OUT_BUF,
                             F_SERIAL_ESC, F_TBUF_ENTRIES, F_UART_VALID, F_WAIT, GREETING,
                             KOPTS_ID, Expected_boot, lines_of, loader_lines, overlaps,
                             parse_number)

RUN_TIMEOUT = 120
WORKERS = 3


class Boot_e2e_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(harness.FIRMWARE):
            raise AssertionError("not built: " + harness.FIRMWARE)
        cls.dir = images.payload_workdir(
            "zcu102", ("kernel.elf", "kernel-hyp.elf", "root-pager.elf", "root-task.elf",
                       "root-task-reloc.elf"), "q9-e2e-")
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def image(cls, modules, cmdline=None):
        cls.count += 1
        path = os.path.join(cls.dir, "boot%d.efi" % cls.count)
        return images.build(path, modules, cmdline=cmdline, directory=cls.dir)

    def boot(self, image, **options):
        return harness.run(image, timeout=RUN_TIMEOUT, **options)

    def assert_standin_pass(self, r):
        self.assertEqual(r.outcome, "exit", r)
        self.assertIn("standin: verdict: PASS", r.log, r)
        self.assertNotIn("FAIL", r.log, r)
        self.assertEqual(r.exit_code, 0, r)

    def assert_boot_as_expected(self, r, expected, el2=False):
        self.assertEqual(loader_lines(r.log), expected.lines, r)
        plan_check.assert_plan_matches_boot(self, expected.image, r.log,
                                            ram=str(expected.ram_size), el2=el2)
        log = lines_of(r.log)
        report = [l for l in log if l.startswith("standin:   module ")]
        self.assertEqual(report, expected.module_report(), r)
        self.assertIn('standin: kernel command line "%s"' % expected.entries[0].cmdline,
                      log, r)
        self.assert_standin_pass(r)

    def test_normal_boot_prints_every_stage_in_order(self):
        runs = []
        for modaddr in ("0x%08x" % images.DEFAULT_MOD_ADDR, "0x02345678"):
            for ram in ("2G", "4G"):
                modules = images.standard_set()
                image = self.image(modules, "bootstrap -modaddr " + modaddr)
                runs.append((modaddr, ram, modules, image))
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            results = list(pool.map(lambda run: self.boot(run[3], ram=run[1]), runs))
        for (modaddr, ram, modules, image), r in zip(runs, results):
            with self.subTest(modaddr=modaddr, ram=ram):
                expected = Expected_boot(image, modules, self.dir,
                                         harness.parse_size(ram))
                self.assert_boot_as_expected(r, expected)

    def test_options_and_module_sets(self):
        k, pg, rt, pl = images.kernel, images.pager, images.roottask, images.plain
        std = images.standard_set
        base = images.DEFAULT_CMDLINE + " "
        options_args = ("-wait -serial_esc -nokdx -kmemsize 0x4000 -tbuf_entries=64 "
                        "-out_buf 512 -kdx_cmd=go,now")
        options_flags = (F_WAIT | F_SERIAL_ESC | F_NOKDX | F_KMEMSIZE | F_TBUF_ENTRIES |
                         F_OUT_BUF | F_KDX_CMD | F_UART_VALID)
        long_utest = "x" * 30 + "0123456789"
        cases = [
            Case("noserial", std("kopt_flags=0x%x" % (F_UART_VALID | F_NOSERIAL)),
                 base + "-noserial", check="quiet",
                 present=["standin:   " + KOPTS_ID + " flags %08x"
                          % (F_UART_VALID | F_NOSERIAL)]),
            Case("wait, key sent", std(), base + "-wait", check="model",
                 keys=[harness.Key("waiting for key input to continue...", b"x")]),
            Case("noserial, then wait", std(), base + "-noserial -wait", check="quiet"),
            Case("maxmem", std(), base + "-maxmem=1024", check="model",
                 present=["standin:   mem desc  0: 0000000000000000 - 000000003fffffff "
                          "conventional sub 0"]),
            Case("mem", std(), base + "-mem=1G@0 -mem=512M@0x50000000", check="model",
                 absent=["Scanning up to"]),
            # The RAM list's size limit before the processor's address range:
            # dropped by "-maxmem=", the range above 40 bits boots; one MiB more
            # of limit and its first MiB would enter, which stops the boot.
            Case("mem above the address range, dropped by maxmem", std(),
                 base + "-maxmem=2048 -mem=2G@0 -mem=1M@0x100000000000", check="model",
                 present=["  Dropping 'RAM' region   [100000000000, 1000000fffff] {   100000} "
                          "due to 2048 MB size limit"]),
            Case("mem above the address range, shortened by maxmem", std(),
                 base + "-maxmem=2049 -mem=2G@0 -mem=1M@0x100000000000", check="fatal",
                 message="Bogus '-mem=0x100000@0x100000000000' parameter: the range ends above "
                         "the processor's 40-bit physical address range\n"),
            # No count limit: ignored occurrences cost nothing, and touching
            # ones merge as the RAM list fills (32 slots).
            Case("64 malformed mem and one good", std(),
                 base + " ".join(["-mem=foo"] * 64) + " -mem=2G@0", check="model"),
            Case("65 touching mem", std(),
                 base + " ".join("-mem=16M@0x%x" % (i << 24) for i in range(65)), check="pass",
                 present=["  RAM: 0000000000000000 - 000000003effffff: 1032192kB",
                          "  RAM: 000000003f000000 - 000000003fffffff: 16384kB",
                          "  RAM: 0000000040000000 - 0000000040ffffff: 16384kB",
                          "  Total RAM: 1040MB"]),
            Case("modaddr with '='", std(), "bootstrap -modaddr=0x1100001", check="model"),
            Case("modaddr above the image", std(), "bootstrap -modaddr 0x60000000",
                 check="model"),
            Case("modaddr without value", std(), "bootstrap -modaddr", check="model"),
            Case("modaddr all ones", std(), "bootstrap -modaddr -1", check="fatal",
                 message="Bogus '-modaddr 0xffffffffffffffff' parameter\n",
                 absent=["  Scanning kernel.elf"]),
            Case("presetmem", std("preset=0x5a"), base + "-presetmem=0x15a", check="preset"),
            Case("no root pager", [k(), rt()], check="model",
                 present=["standin:   pager0_ip 00000000"]),
            Case("no root task", [k(), pg()], check="model",
                 present=["standin:   roottask_ip 00000000"]),
            Case("no kernel for node 0", [k(nodes="1"), pg(), rt()], check="fatal",
                 message="No kernel module available", absent=["  Scanning kernel"]),
            Case("no kernel, noserial", [k(nodes="1"), pg(), rt()], base + "-noserial",
                 check="quiet_reset"),
            Case("arm:hyp kernel at EL1", [k("kernel-hyp.elf"), pg(), rt()], check="fatal",
                 message="Kernel requires EL2 (virtualization) but running in EL1.",
                 present=["  found node 0 kernel info page"], absent=["  Loading root-pager"]),
            Case("arm:hyp kernel at EL2", [k("kernel-hyp.elf", "el=2"), pg(), rt()],
                 check="model", el2=True,
                 present=['standin:   feature "arm:hyp"', "standin: running at EL2"]),
            Case("kernel options", std(options_args + " kopt_flags=0x%x" % options_flags),
                 check="model",
                 present=["standin:   " + KOPTS_ID + " flags %08x kmemsize 16384 "
                          "tbuf_entries 64 out_buf 512" % options_flags,
                          'standin:   platform word 0000000000000000 kdx_cmd "go,now"']),
            Case("utest_opts", std("-utest_opts=fast,seed=7 utest=fast,seed=7"),
                 check="model",
                 present=['standin:   feature "utest_opts=fast,seed=7%s"' % ("_" * 21)]),
            Case("utest_opts too long", std("-utest_opts=%s utest=%s" % (long_utest,
                                                                         long_utest[:32])),
                 check="model",
                 present=["Warning: -utest_opts= argument too long for feature placeholder."
                          " Truncated to fit.",
                          'standin:   feature "utest_opts=%s"' % long_utest[:32]]),
            Case("plain modules with nodes", std() + [pl("table.bin", "t", nodes="0"),
                                                      pl("one.bin", nodes="0-1")],
                 check="model"),
            Case("relocated root task", [k(), pg(), rt("root-task-reloc.elf")],
                 check="model"),
            Case("plain record first, modules moved up", [pl("table.bin")] + std(),
                 "bootstrap -modaddr 0x60000000", check="model"),
        ]
        for c in cases:
            c.image = self.image(c.modules, c.cmdline)
            if c.check == "fatal":
                c.keys = [harness.Key(harness.PROMPT, b"k")]
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            results = list(pool.map(lambda c: self.boot(c.image, el2=c.el2, keys=c.keys),
                                    cases))
        for c, r in zip(cases, results):
            with self.subTest(c.name):
                getattr(self, "check_" + c.check)(c, r)
                log = lines_of(r.log)
                for line in c.present:
                    self.assertTrue(any(l.startswith(line) for l in log), line + "\n" + str(r))
                for text in c.absent:
                    self.assertNotIn(text, r.log, r)

    def test_rows_under_the_firmwares_memory_protection(self):
        """With free memory execute-never until claimed as loader code, as
        firmware with memory protection maps it, the kernel runs only
        because the loader claims its segments; the log is unchanged."""
        k, pg, rt, pl = images.kernel, images.pager, images.roottask, images.plain
        std = images.standard_set
        cases = [
            Case("standard", std()),
            Case("modaddr above the image", std(), "bootstrap -modaddr 0x60000000"),
            Case("relocated root task", [k(), pg(), rt("root-task-reloc.elf")]),
            Case("plain modules with nodes", std() + [pl("table.bin", "t", nodes="0"),
                                                      pl("one.bin", nodes="0-1")]),
            Case("presetmem", std("preset=0x5a"), "bootstrap -presetmem=0x15a", check="preset"),
            Case("at EL2", [k("kernel-hyp.elf", "el=2"), pg(), rt()], el2=True),
        ]
        for c in cases:
            c.image = self.image(c.modules, c.cmdline)
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            results = list(pool.map(lambda c: self.boot(c.image, el2=c.el2, protection=True),
                                    cases))
        for c, r in zip(cases, results):
            with self.subTest(c.name):
                self.assertIn("fw: memory protection on", r.log, r)
                getattr(self, "check_" + c.check)(c, r)

    def check_model(self, case, r):
        self.assert_boot_as_expected(r, Expected_boot(case.image, case.modules, self.dir),
                                     el2=case.el2)
        self.assertEqual(r.keys_sent, len(case.keys), r)

    def check_pass(self, case, r):
        """The kernel starts and passes; the rows say what else to see."""
        self.assert_standin_pass(r)

    def check_quiet(self, case, r):
        log = lines_of(r.log)
        at = log.index(GREETING)
        self.assertTrue(log[at + 1].startswith("standin: "), r)
        self.assert_standin_pass(r)

    def check_fatal(self, case, r):
        self.assertEqual(r.outcome, "reset", r)
        self.assertIn(harness.fatal_tail(case.message).replace("\r", ""), r.log.replace("\r", ""), r)
        self.assertNotIn("standin:", r.log, r)
        plan_check.assert_plan_stops_as_boot(self, case.image, case.message, el2=case.el2)

    def check_quiet_reset(self, case, r):
        """A fatal end without a console: nothing shown, no key awaited."""
        self.assertEqual(r.outcome, "reset", r)
        self.assertEqual(r.keys_sent, 0, r)
        log = lines_of(r.log)
        self.assertEqual(log[log.index(GREETING) + 1:], [], r)

    def check_preset(self, case, r):
        """The reported ranges are RAM and leave out every region of the
        regions list, the loader's image included. (Memory the firmware
        holds may be left out as well, so they need not cover the rest.)"""
        expected = Expected_boot(case.image, case.modules, self.dir)
        log = lines_of(r.log)
        value = parse_number(re.search(r"-presetmem=(\S*)", case.cmdline).group(1)) & 0xff
        preset = []
        for l in log:
            m = re.fullmatch(r"Presetting memory +([0-9a-f]+) - +([0-9a-f]+) to '0x([0-9a-f]+)'", l)
            if m:
                preset.append((int(m.group(1), 16), int(m.group(2), 16)))
                self.assertEqual(int(m.group(3), 16), value, l)
        dumped = [(int(m.group(1), 16), int(m.group(2), 16)) for m in
                  (re.match(r"    \[ *([0-9a-f]+), *([0-9a-f]+)\]", l) for l in log) if m]
        self.assertTrue(preset and dumped, r)
        used = dumped + [expected.bootstrap]
        for p in preset:
            for u in used:
                self.assertFalse(overlaps(p, u), "%x-%x presets %x-%x" % (p + u))
        for p in preset:
            self.assertTrue(expected.in_ram(*p), "%x-%x is not RAM" % p)
        for a, b in zip(preset, preset[1:]):
            self.assertLess(a[1], b[0], "ranges in ascending order, apart")
        without_preset = [l for l in loader_lines(r.log) if not l.startswith("Presetting")]
        self.assertEqual(without_preset, expected.lines, r)
        plan_check.assert_plan_matches_boot(self, case.image, r.log)
        # Planned, not performed: the same ranges, and none written.
        status, out, err = plan_check.plan(case.image, "--log")
        self.assertEqual([l for l in out.split("\n") if l.startswith("Presetting")],
                         [l for l in log if l.startswith("Presetting")], err)
        self.assert_standin_pass(r)


@dataclass
class Case:
    name: str
    modules: list
    cmdline: Optional[str] = images.DEFAULT_CMDLINE
    check: str = "model"
    el2: bool = False
    keys: list = field(default_factory=list)
    message: str = ""
    present: List[str] = field(default_factory=list)   # line beginnings
    absent: List[str] = field(default_factory=list)
    image: str = ""


if __name__ == "__main__":
    unittest.main()
