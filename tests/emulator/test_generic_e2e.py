"""The generic loader (bootstrap-generic.efi) on QEMU's virt board under
U-Boot, which describes the machine by a devicetree, and under edk2, which
describes it by ACPI tables: boot images with the generic stand-in payloads,
no "-mem=", the RAM from the firmware's memory map and the console from the
machine's description, so the loader's whole log shows on the PL011.

Each row runs under both firmwares (edk2 under -icount, as the runner always
runs it). A passing row has the loader's log compared line by line with what
the inputs determine (generic_model.Generic_boot: the RAM and the firmware's
areas as the log reports them, checked against the RAM QEMU was given, and
everything after them derived as on the ZCU102), and the stand-in kernel's
verdict PASS with its checks of what the loader handed over: the UART of
the kernel options record (it prints through it), the RAM descriptors
against the RAM given ("ram="), the devicetree or ACPI root pointer
("firmware="). Fatal rows end in a reset through the firmware, which QEMU
(run with -no-reboot) turns into its exit. Keys go through the firmware's
input.

edk2 run without ACPI tables (QEMU's acpi=off) hands over a devicetree
instead, so the devicetree path is also seen under edk2.

A devicetree whose UART "reg" is cut short (U-Boot, which does not look at
the size, still uses the UART) leaves the loader on the firmware's console:
its log still shows, through U-Boot, and the kernel learns of no UART.
"""

import os
import re
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import List, Optional

import devicetree
import generic_model
import harness
import images
import plan_check
from harness import PROMPT, fatal_tail
from placement_model import lines_of

FIRMWARES = ("uboot", "edk2")
DESCRIPTION = {"uboot": "dt", "edk2": "acpi"}
RAM_BASE = 0x40000000
PL011 = 0x09000000
# Bounds a whole run, firmware start included; a hang fails.
RUN_TIMEOUT = 180
WORKERS = 3
PRESET = 0x5a
UART_SAID = {"dt": "baud 0, clock 24000000 Hz", "acpi": "baud 9600, clock 0 Hz"}


@dataclass
class Row:
    name: str
    modules: list
    cmdline: str = "bootstrap"
    ram: str = "1G"
    check: str = "pass"       # "pass": modelled log and the kernel's PASS; "fatal": prompt, key, reset;
                              # "quiet_reset": reset without output; "firmware_console"
    el2: bool = False
    firmwares: tuple = FIRMWARES
    keys: list = field(default_factory=list)
    message: str = ""         # fatal: the loader's message
    present: List[str] = field(default_factory=list)   # line beginnings
    dtb: Optional[str] = None  # a damage done to QEMU's devicetree (U-Boot only)
    acpi: str = "both"        # "none": QEMU offers no ACPI tables (edk2 then hands over a devicetree)


def description(row, firmware):
    """What describes the machine: "dt" (a devicetree) or "acpi"."""
    return "dt" if row.acpi == "none" else DESCRIPTION[firmware]


def kernel_args(row, firmware, uart="pl011@0x%x" % PL011):
    """The stand-in kernel's expectations for a run: the RAM QEMU has, the
    UART and the kind of description the loader hands over; and the
    devicetree's bytes in the log, for the plan of the same boot."""
    size = harness.parse_size(row.ram)
    return "ram=0x%x:0x%x uart=%s firmware=%s dump=devicetree" % (
        RAM_BASE, size, uart, description(row, firmware))


def rows():
    k, pg, rt, pl = images.kernel, images.pager, images.roottask, images.plain
    wait = [harness.Key("waiting for key input to continue...", b"x")]
    return [
        Row("standard", [k(), pg(), rt(), pl("table.bin", "t")]),
        # Options that change where things go, in one boot: -modaddr, a
        # root task that must move, -verify of every module, -wait.
        Row("modaddr, relocated root task, verify, wait",
            [k(), pg(), rt("root-task-reloc.elf"), pl("table.bin"), pl("one.bin")],
            "bootstrap -modaddr 0x50000000 -verify -wait", keys=wait,
            present=["  Verified the MD5 digests of 5 modules"]),
        Row("presetting", [k(args="preset=0x%x" % PRESET), pg(), rt()],
            "bootstrap -presetmem=0x%x" % PRESET, check="preset",
            present=["standin:   free RAM below the kernel preset"]),
        Row("EL2", [k("kernel-hyp.elf", "el=2"), pg(), rt()], el2=True,
            present=["standin: running at EL2", 'standin:   feature "arm:hyp"']),
        Row("fatal, key reboots", [k(nodes="1"), pg(), rt()], check="fatal",
            message="No kernel module available", keys=[harness.Key(PROMPT, b"k")]),
        Row("fatal, noserial", [k(nodes="1"), pg(), rt()], "bootstrap -noserial",
            check="quiet_reset", message="No kernel module available"),
        # RAM above 4 GiB: the modules placed there.
        Row("6 GiB, modules above 4 GiB", [k(), pg(), rt(), pl("table.bin")],
            "bootstrap -modaddr 0x140000000", ram="6G"),
        # edk2 without ACPI tables describes the machine by a devicetree.
        Row("edk2 without ACPI", [k(), pg(), rt()], firmwares=("edk2",), acpi="none"),
        Row("devicetree with a damaged UART", [k(), pg(), rt()], check="firmware_console",
            firmwares=("uboot",), dtb="short-uart-reg"),
        # The firmware kept for the kernel: its boot-services memory an area, not RAM.
        Row("boot services kept", [k(), pg(), rt()], "bootstrap -keepbootservices", check="kept"),
    ]


def damaged_devicetree(kind, directory, ram):
    """QEMU's virt devicetree with one damage; the file's path."""
    path = os.path.join(directory, "virt-%s.dtb" % ram)
    if not os.path.exists(path):
        devicetree.dump_virt(path, ram=ram)
    with open(path, "rb") as f:
        dtb = f.read()
    if kind == "short-uart-reg":
        # The UART's address without its size.
        dtb = devicetree.shorten_property(dtb, "/pl011@%x" % PL011, "reg", 8)
    else:
        raise ValueError(kind)
    out = os.path.join(directory, kind + ".dtb")
    with open(out, "wb") as f:
        f.write(dtb)
    return out


@dataclass
class Run:
    row: Row
    firmware: str
    image: str = ""
    modules: list = field(default_factory=list)
    result: object = None


class Generic_e2e_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir(
            "generic", ("kernel.elf", "kernel-hyp.elf", "root-pager.elf", "root-task.elf",
                        "root-task-reloc.elf"), "q9-generic-", loader=harness.GENERIC_LOADER_IMAGE)
        cls.runs = []
        for row in rows():
            for fw in row.firmwares:
                run = Run(row, fw)
                uart = "none" if row.check == "firmware_console" else "pl011@0x%x" % PL011
                run.modules = [images.Module(m.type, m.file, " ".join(
                    a for a in (m.args, kernel_args(row, fw, uart)) if a), m.attrs)
                    if m.type == images.KERNEL else m for m in row.modules]
                # Unchecked: the tool plans a boot with its board's default
                # RAM, and the rows boot with other sizes or are meant to stop.
                run.image = images.build(os.path.join(cls.dir, "boot%d.efi" % len(cls.runs)),
                                         run.modules, cmdline=row.cmdline, directory=cls.dir,
                                         loader=harness.GENERIC_LOADER_IMAGE, unchecked=True)
                cls.runs.append(run)
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            for run, r in zip(cls.runs, pool.map(cls.boot, cls.runs)):
                run.result = r

    @classmethod
    def boot(cls, run):
        extra = []
        if run.row.dtb:
            extra = ["-dtb", damaged_devicetree(run.row.dtb, cls.dir, run.row.ram)]
        return harness.run(run.image, board="virt-" + run.firmware, ram=run.row.ram,
                           el2=run.row.el2, acpi=run.row.acpi, keys=run.row.keys,
                           timeout=RUN_TIMEOUT, extra_args=extra)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_every_row_under_both_firmwares(self):
        for run in self.runs:
            with self.subTest(row=run.row.name, firmware=run.firmware):
                r = run.result
                getattr(self, "check_" + run.row.check)(run, r)
                log = lines_of(generic_model.clean(r.log))
                for line in run.row.present:
                    self.assertTrue(any(l.startswith(line) for l in log), line + "\n" + str(r))
                self.assertEqual(r.keys_sent, len(run.row.keys), r)

    def test_plan_equals_boot(self):
        """q9image plan of each image, given what only the firmware knows
        (from the boot's log: where it loaded the image, the RAM, the areas
        it keeps; the devicetree it handed over, dumped by the stand-in
        kernel), prints the boot's regions list, KIP memory descriptors and
        module block; where the boot stops, the plan stops with its message."""
        for i, run in enumerate(self.runs):
            with self.subTest(row=run.row.name, firmware=run.firmware):
                r = run.result
                log = generic_model.clean(r.log + r.stderr)
                el2 = ["--el", "2"] if run.row.el2 else []
                # With "-noserial" the boot stops silently; its plan says why.
                if run.row.check in ("fatal", "quiet_reset"):
                    plan_check.assert_plan_stops_as_boot(
                        self, run.image, run.row.message, extra=["--board", "generic", "--ram",
                        "%s@0x%x" % (run.row.ram, RAM_BASE)] + el2)
                    continue
                log_file = os.path.join(self.dir, "boot%d.log" % i)
                with open(log_file, "w") as f:
                    f.write(log)
                extra = ["--board", "generic", "--firmware-from-log", log_file] + el2
                tree = plan_check.devicetree_from_log(log)
                self.assertEqual(tree is not None, description(run.row, run.firmware) == "dt", r)
                if tree:
                    extra += ["--devicetree", log_file + ".dtb"]
                    with open(log_file + ".dtb", "wb") as f:
                        f.write(tree)
                plan_check.assert_plan_matches_boot(self, run.image, log, extra=extra)

    # --- the checks of a row ------------------------------------------------

    def model(self, run, r):
        return generic_model.Generic_boot(run.image, run.modules, self.dir, r.log,
                                          harness.parse_size(run.row.ram), RAM_BASE)

    def assert_kernel_passed(self, run, r):
        text = generic_model.clean(r.log)
        self.assertEqual(r.outcome, "exit", r)
        self.assertTrue(re.search(r"^standin: verdict: PASS \(\d+ checks\)$", text, re.M), r)
        self.assertNotIn("FAIL", text, r)
        self.assertEqual(r.exit_code, 0, r)
        for sign in ("Synchronous Exception", "Synchronous Abort"):
            self.assertNotIn(sign, text, r)

    def assert_handover(self, run, r, e, uart=True):
        log = lines_of(generic_model.clean(r.log + r.stderr))
        report = [l for l in log if l.startswith("standin:   module ")]
        self.assertEqual(report[:len(e.entries)], e.module_report(), r)
        internal = report[len(e.entries):]
        if e.devicetree:
            # The copy of the firmware's devicetree: the first entry behind the image's.
            b, end, _ = e.devicetree
            m = re.fullmatch(r'standin:   module %d: type 0 %016x - ([0-9a-f]{16}) size (\d+) '
                             r'crc32 [0-9a-f]{8} cmdline "devicetree"' % (len(e.entries), b),
                             internal[0] if internal else "")
            self.assertTrue(m and int(m.group(1), 16) <= end + 1, r)
            self.assertIn("standin:   devicetree at %016x (module)" % b, "\n".join(log), r)
        # The firmware's hand-over record: the block's last entry, the whole region.
        b, end, _ = e.uefi
        self.assertRegex(internal[-1] if internal else "",
                         r'^standin:   module %d: type 0 %016x - %016x size %d crc32 [0-9a-f]{8} '
                         r'cmdline "uefi"$' % (len(report) - 1, b, end + 1, end + 1 - b), r)
        self.assertEqual(len(report), len(e.entries) + bool(e.devicetree) + 1, r)
        self.assertIn('standin: kernel command line "%s"' % e.entries[0].cmdline, log, r)
        if uart:
            # What each description says of virt's PL011: the devicetree its
            # clock (the apb-pclk fixed clock) and no baud rate, QEMU's SPCR
            # 9600 baud and no clock; both the interrupt SPI 1, GIC ID 33.
            said = UART_SAID[description(run.row, run.firmware)]
            self.assertIn("standin:   uart description: pl011, base %016x, register shift 0, "
                          "access 2, %s, interrupt 33 (SPI)" % (PL011, said), log, r)
        described = "devicetree at" if description(run.row, run.firmware) == "dt" else "ACPI root pointer at"
        self.assertTrue(any(l.startswith("standin:   " + described) for l in log), r)
        if described.startswith("ACPI"):
            self.assertTrue(any(l.startswith("standin:   ACPI XSDT at ") and " SPCR" in l
                                for l in log), r)
        self.assertTrue(any(l.startswith("standin:   RAM given %016x" % RAM_BASE) for l in log), r)

    def check_pass(self, run, r):
        e = self.model(run, r)
        self.assertEqual(generic_model.loader_lines(r.log), e.lines, r)
        self.assert_kernel_passed(run, r)
        self.assert_handover(run, r, e)
        if run.row.check == "pass":
            self.assert_boot_services_area(r, False)

    def check_kept(self, run, r):
        """-keepbootservices: a boot as any other, but the boot services'
        memory is the firmware's area "fw_boot" (Arch sub-type 5) in the
        regions list and the KIP, and no RAM descriptor covers it."""
        self.check_pass(run, r)
        self.assert_boot_services_area(r, True)

    def assert_boot_services_area(self, r, kept):
        log = lines_of(generic_model.clean(r.log))
        areas = [(b, e) for b, e, kind, name, _ in generic_model.final_regions(
            generic_model.loader_lines(r.log)) if name == "fw_boot"]
        self.assertEqual(bool(areas), kept, r)
        told = [l for l in log if re.match(r"standin:   mem desc +\d+: [0-9a-f]{16} - [0-9a-f]{16} "
                                           r"arch sub 5$", l)]
        self.assertEqual(len(told), len(areas), r)
        ram = [(int(m.group(1), 16), int(m.group(2), 16)) for m in
               (re.match(r"standin:   mem desc +\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) conventional", l)
                for l in log) if m]
        self.assertTrue(ram, r)
        for b, e in areas:
            for rb, re_ in ram:
                self.assertTrue(re_ < b or e < rb, "RAM %x-%x over fw_boot %x-%x" % (rb, re_, b, e))

    def check_preset(self, run, r):
        e = self.model(run, r)
        lines = [l for l in generic_model.loader_lines(r.log) if not l.startswith("Presetting")]
        self.assertEqual(lines, e.lines, r)
        self.assertTrue(any(l.startswith("Presetting memory") for l in lines_of(r.log)), r)
        self.assert_kernel_passed(run, r)
        self.assert_handover(run, r, e)

    def check_fatal(self, run, r):
        """The message, the prompt, the key through the firmware, the reset."""
        text = generic_model.clean(r.log)
        self.assertIn(generic_model.clean(fatal_tail(run.row.message)), text, r)
        self.assertNotIn("standin:", text, r)
        self.assert_reset(r)

    def check_quiet_reset(self, run, r):
        """-noserial: nothing after the greeting, no key awaited, a reset."""
        log = lines_of(generic_model.clean(r.log))
        greeting = [i for i, l in enumerate(log) if l.startswith(generic_model.GREETING)]
        self.assertEqual(len(greeting), 1, r)
        self.assertEqual(generic_model.after_early_lines(log[greeting[0] + 1:]), [], r)
        self.assert_reset(r)

    def check_firmware_console(self, run, r):
        """A description the loader cannot use: it says so, keeps the
        firmware's console (the log still shows, through U-Boot) and tells
        the kernel of no UART; the kernel prints through semihosting."""
        e = self.model(run, r)
        self.assertEqual(generic_model.loader_lines(r.log), e.lines, r)
        self.assertTrue(e.console_notes, "the loader says what it ignored\n" + str(r))
        self.assertEqual(r.outcome, "exit", r)
        report = generic_model.clean(r.stderr)
        self.assertTrue(re.search(r"^standin: verdict: PASS \(\d+ checks\)$", report, re.M), r)
        self.assertEqual(r.exit_code, 0, r)
        self.assertIn("standin:   uart description: not declared", report, r)

    def assert_reset(self, r):
        self.assertEqual(r.outcome, "exit", r)
        self.assertEqual(r.exit_code, 0, r)
        self.assertTrue(r.guest_reset, r)
        for sign in ("Synchronous Exception", "Synchronous Abort", "EFI LOAD FAILED"):
            self.assertNotIn(sign, r.log, r)


if __name__ == "__main__":
    unittest.main()
