"""Measured boot of the generic loader under U-Boot and edk2 on QEMU's virt
board with a software TPM (the runner's tpm option): the PCRs the host
reads after the boot equal what `q9image plan` predicted for the image, in
every active bank, and the loader's log line counts the plan's events; the
event log the kernel is handed (the internal module "tpmlog", dumped by the
stand-in kernel) replays to the PCRs the TPM holds, the firmware's events
after ExitBootServices included, and holds the loader's events as planned;
with "-nomeasure" PCRs 8 to 15 stay at their reset values and there is no log.

A second table needs no boot: images that must measure differently (one
byte of a module, a module's command line, the module order, the loader's
options) and images that must measure the same (the same inputs built
twice, from another folder), compared through the plan's prediction, which
the boots above tie to the TPM.
"""

import json
import os
import re
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import event_log
import harness
import images
import plan_check
from layout import header

FIRMWARES = ("uboot", "edk2")
ALL_BANKS = ("sha1", "sha256", "sha384", "sha512")
RUN_TIMEOUT = 240
WORKERS = 3
_measure = header("measured_boot_layout.h")
PCR_COMMAND_LINES = _measure["pcr_command_lines"]
PCR_IMAGES = _measure["pcr_images"]
OS_PCRS = range(_measure["first_os_pcr"], _measure["last_os_pcr"] + 1)
LOG_LINE = re.compile(r"standin: tpm event log at [0-9a-f]{16}: magic ([0-9a-f]{8}) version (\d+) "
                      r"flags ([0-9a-f]+) format (\d+), (\d+) of (\d+) bytes, final events noted "
                      r"(\d+), appended (\d+)\r?$", re.M)
_log = header("measured_boot_layout.h")
EV_IPL = _log["ev_ipl"]
EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003  # the firmware's event for an image it starts
MEASURED_LINE = re.compile(r"  Measured (\d+) events into the TPM: PCR 8 \(command lines\), "
                           r"PCR 9 \(modules\)\r?$", re.M)
PAYLOADS = ("kernel.elf", "root-pager.elf", "root-task.elf", "root-task-reloc.elf")


def k(args=None):
    """The stand-in kernel, dumping the event log it is handed."""
    return images.kernel(args="dump=tpmlog" + (" " + args if args else ""))


@dataclass
class Row:
    name: str
    modules: list
    cmdline: str = images.DEFAULT_CMDLINE
    banks: tuple = ALL_BANKS      # the software TPM's active banks
    measured: bool = True
    firmwares: tuple = FIRMWARES


ROWS = [
    Row("standard set", [k(), images.pager(), images.roottask()]),
    Row("modaddr, relocated root task",
        [k(), images.pager(), images.roottask("root-task-reloc.elf")],
        "bootstrap -modaddr 0x50000000"),
    Row("several modules",
        [k("-serial_esc"), images.pager(), images.roottask(), images.plain("table.bin"),
         images.plain("one.bin", "one two")]),
    Row("sha256 bank only", [k(), images.pager(), images.roottask()], banks=("sha256",),
        firmwares=("edk2",)),
    Row("measuring off", [k(), images.pager(), images.roottask()], "bootstrap -nomeasure",
        measured=False),
]


@dataclass
class Run:
    row: Row
    firmware: str
    image: str
    result: object = None


def planned(image, banks=ALL_BANKS, tpm=True):
    """The plan's measured-boot part (its --json) for the generic board, on
    a machine with a TPM of these banks (tpm false: without one)."""
    args = ["--pcr-banks", ",".join(banks)] if tpm else []
    status, out, err = plan_check.plan(image, "--board", "generic", "--json", *args)
    if status != 0:
        raise AssertionError("plan of %s failed:\n%s%s" % (image, out, err))
    return json.loads(out)["measured_boot"]


class Measured_boot_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir("generic", PAYLOADS, "q9-measured-",
                                         loader=harness.GENERIC_LOADER_IMAGE)
        cls.runs = []
        for i, row in enumerate(ROWS):
            image = images.build(os.path.join(cls.dir, "boot%d.efi" % i), row.modules,
                                 cmdline=row.cmdline, directory=cls.dir,
                                 loader=harness.GENERIC_LOADER_IMAGE)
            cls.runs += [Run(row, fw, image) for fw in row.firmwares]
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            for run, r in zip(cls.runs, pool.map(cls.boot, cls.runs)):
                run.result = r

    @classmethod
    def boot(cls, run):
        return harness.run(run.image, board="virt-" + run.firmware, timeout=RUN_TIMEOUT,
                           tpm=True, tpm_banks=run.row.banks)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_pcrs_equal_the_plan_in_every_active_bank(self):
        for run in self.runs:
            with self.subTest(row=run.row.name, firmware=run.firmware):
                r = run.result
                self.assertEqual((r.outcome, r.exit_code), ("exit", 0), r)
                self.assertIn("verdict: PASS", r.log, r)
                self.assertIsNotNone(r.pcrs, r.tpm_error)
                self.assertEqual(sorted(r.pcrs), sorted(run.row.banks), "active banks")
                plan = planned(run.image, run.row.banks)
                counted = MEASURED_LINE.findall(r.log)
                if not run.row.measured:
                    self.assertEqual(plan["events"], [])
                    self.assertEqual(counted, [], r)
                    for bank, values in r.pcrs.items():
                        for pcr in OS_PCRS:
                            self.assertEqual(values[pcr], "00" * (len(values[pcr]) // 2),
                                             "%s PCR %d after a boot with -nomeasure" % (bank, pcr))
                    continue
                self.assertEqual(counted, [str(len(plan["events"]))], r)
                self.assertEqual(sorted(int(p) for p in plan["pcrs"][run.row.banks[0]]),
                                 [PCR_COMMAND_LINES, PCR_IMAGES])
                for bank in run.row.banks:
                    for pcr in OS_PCRS:
                        want = plan["pcrs"][bank].get(str(pcr))
                        got = r.pcrs[bank][pcr]
                        if want is None:
                            want = "00" * (len(got) // 2)
                        self.assertEqual(got, want, "%s PCR %d of %s" % (bank, pcr, run.image))

    def test_the_handed_over_log_replays_to_the_pcrs(self):
        for run in self.runs:
            with self.subTest(row=run.row.name, firmware=run.firmware):
                r = run.result
                self.assertIsNotNone(r.pcrs, r.tpm_error)
                records = LOG_LINE.findall(r.log)
                if not run.row.measured:
                    self.assertEqual(records, [], r)
                    continue
                self.assertEqual(len(records), 1, r)
                magic, version, flags, fmt, size, room, noted, appended = records[0]
                self.assertEqual((int(magic, 16), int(version), int(fmt)),
                                 (_log["magic"], _log["version"], 2), r)
                flags = int(flags, 16)
                self.assertEqual(flags & (_log["F_log"] | _log["F_final"] | _log["F_cut"]),
                                 _log["F_log"] | _log["F_final"], r)
                # ExitBootServices logs its own events into the final table.
                self.assertGreater(int(appended), 0, r)
                log = event_log.dumped_log(r.log)
                self.assertEqual(len(log), int(size), r)
                self.assertIn("standin:   tpm log: ", r.log)
                self.assertNotIn("FAIL", r.log)
                replayed = event_log.replay(log, run.row.banks)
                for bank in run.row.banks:
                    for pcr in range(16):
                        self.assertEqual(replayed[bank][pcr], r.pcrs[bank][pcr],
                                         "%s PCR %d replayed from the log" % (bank, pcr))
                plan = planned(run.image, run.row.banks)
                mine = [(pcr, data.decode(), digests) for pcr, kind, digests, data
                        in event_log.events(log) if kind == EV_IPL and pcr in OS_PCRS]
                self.assertEqual([(p, d) for p, d, _ in mine],
                                 [(e["pcr"], e["description"]) for e in plan["events"]])
                for (_, _, digests), e in zip(mine, plan["events"]):
                    for bank in run.row.banks:
                        self.assertEqual(digests[bank].hex(), e["digests"][bank])
                # The firmware's measurement of the image as it started it is
                # the plan's Authenticode digest.
                started = [digests for pcr, kind, digests, _ in event_log.events(log)
                           if pcr == 4 and kind == EV_EFI_BOOT_SERVICES_APPLICATION]
                self.assertEqual(len(started), 1, r)
                for bank in run.row.banks:
                    self.assertEqual(started[0][bank].hex(), plan["authenticode"][bank], bank)

    def test_the_firmware_measured_the_image_before_the_loader(self):
        # PCR 4 carries the firmware's measurement of the loader image: not
        # at its reset value, and apart from the loader's own PCRs.
        for run in self.runs:
            with self.subTest(row=run.row.name, firmware=run.firmware):
                pcrs = run.result.pcrs
                self.assertIsNotNone(pcrs, run.result.tpm_error)
                for bank, values in pcrs.items():
                    self.assertNotEqual(values[4], "00" * (len(values[4]) // 2), bank)


@dataclass
class Variant:
    name: str
    modules: list
    cmdline: str = images.DEFAULT_CMDLINE
    files: dict = field(default_factory=dict)   # file name: bytes written before the build
    differ: tuple = ()     # the PCRs whose predicted value must change against the base


BASE_FILES = {"data.bin": bytes(range(256)) * 16}
BASE = [images.kernel(), images.pager(), images.roottask(), images.plain("data.bin"),
        images.plain("one.bin")]

VARIANTS = [
    Variant("one byte of a module", BASE,
            files={"data.bin": bytes(range(256)) * 15 + b"\x01" + bytes(range(1, 256))},
            differ=(PCR_IMAGES,)),
    Variant("the last byte of a module", BASE,
            files={"data.bin": bytes(range(256)) * 15 + bytes(range(255)) + b"\x00"},
            differ=(PCR_IMAGES,)),
    Variant("a module's command line", BASE[:3] + [images.plain("data.bin", "x"), BASE[4]],
            differ=(PCR_COMMAND_LINES,)),
    Variant("the module order", BASE[:3] + [BASE[4], BASE[3]],
            differ=(PCR_COMMAND_LINES, PCR_IMAGES)),
    Variant("the loader's options", BASE, cmdline=images.DEFAULT_CMDLINE + " -verify",
            differ=(PCR_COMMAND_LINES,)),
    Variant("the same inputs again", BASE),
]


class Measured_image_test(unittest.TestCase):
    """The plan's prediction against a base image, for images that differ in
    one input each; the last variant differs in nothing but its folder."""

    def build(self, variant, directory):
        work = images.payload_workdir("generic", PAYLOADS, directory,
                                      loader=harness.GENERIC_LOADER_IMAGE)
        self.addCleanup(shutil.rmtree, work, True)
        for name, data in dict(BASE_FILES, **variant.files).items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        return images.build(os.path.join(work, "boot.efi"), variant.modules,
                            cmdline=variant.cmdline, directory=work,
                            loader=harness.GENERIC_LOADER_IMAGE)

    def test_each_input_changes_its_pcrs_and_nothing_else(self):
        base = planned(self.build(Variant("base", BASE), "q9-measured-base-"))
        self.assertEqual(len(base["events"]), 1 + 2 * len(BASE))
        for v in VARIANTS:
            with self.subTest(variant=v.name):
                other = planned(self.build(v, "q9-measured-other-"))
                for bank in ALL_BANKS:
                    for pcr in (PCR_COMMAND_LINES, PCR_IMAGES):
                        changed = base["pcrs"][bank][str(pcr)] != other["pcrs"][bank][str(pcr)]
                        self.assertEqual(changed, pcr in v.differ, "%s PCR %d" % (bank, pcr))
                same_image = not v.differ
                self.assertEqual(base["authenticode"] == other["authenticode"], same_image)

    def test_the_listing_names_what_the_boot_measures(self):
        # q9image list tells the events from the records alone; the plan runs
        # the loader's own list: the two agree, for any module order.
        import subprocess
        for name, modules in (("base", BASE), ("plain module first", [BASE[3], BASE[4]] + BASE[:3])):
            with self.subTest(image=name):
                image = self.build(Variant(name, modules), "q9-measured-list-")
                listing = json.loads(subprocess.run([images.TOOL, "list", "--json", image],
                                                    check=True, capture_output=True, text=True,
                                                    timeout=60).stdout)
                self.assertEqual([(e["pcr"], e["description"]) for e in listing["measured_events"]],
                                 [(e["pcr"], e["description"]) for e in planned(image)["events"]])

    def test_measuring_off_plans_no_events(self):
        image = self.build(Variant("off", BASE, cmdline="bootstrap -nomeasure"), "q9-measured-off-")
        self.assertEqual(planned(image)["events"], [])
        self.assertEqual(planned(image)["pcrs"], {b: {} for b in ALL_BANKS})
        on = self.build(Variant("on", BASE, cmdline="bootstrap -measure"), "q9-measured-on-")
        self.assertEqual(len(planned(on)["events"]), 1 + 2 * len(BASE))
        without = planned(on, tpm=False)
        self.assertEqual((without["tpm"], without["events"]), (False, []))


class Zynqmp_opt_in_test(unittest.TestCase):
    """The ZynqMP image measures only when asked: without "-measure" its log
    has no measuring line (and asks the firmware for no TPM); with it, on
    the test firmware, which offers none, it says so and boots on."""

    def test_asked_for_on_a_firmware_without_a_tpm(self):
        work = images.payload_workdir("zcu102", ("kernel.elf", "root-pager.elf", "root-task.elf"),
                                      "q9-measured-zynqmp-")
        self.addCleanup(shutil.rmtree, work, True)
        no_tpm = "  Measured boot: the firmware offers no TPM (EFI_TCG2_PROTOCOL)"
        for cmdline, said in ((images.DEFAULT_CMDLINE, False),
                              (images.DEFAULT_CMDLINE + " -measure", True),
                              (images.DEFAULT_CMDLINE + " -measure -nomeasure", False)):
            with self.subTest(cmdline=cmdline):
                image = images.build(os.path.join(work, "boot.efi"), images.standard_set(),
                                     cmdline=cmdline, directory=work)
                r = harness.run(image, timeout=RUN_TIMEOUT)
                self.assertEqual((r.outcome, r.exit_code), ("exit", 0), r)
                self.assertEqual(no_tpm in r.log, said, r)
                self.assertNotIn("  Measured ", r.log.replace(no_tpm, ""), r)


class Runner_tpm_test(unittest.TestCase):
    """The runner's software TPM: its options, the PCR read it sends and
    parses, and swtpm gone however the run ends."""

    RUNNER = os.path.join(harness.SOURCE_DIR, "tools", "q9boot-qemu")

    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir("generic", PAYLOADS, "q9-measured-runner-",
                                         loader=harness.GENERIC_LOADER_IMAGE)
        cls.image = images.build(os.path.join(cls.dir, "boot.efi"),
                                 [images.kernel(), images.pager(), images.roottask()],
                                 directory=cls.dir, loader=harness.GENERIC_LOADER_IMAGE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_options_the_tpm_does_not_go_with_are_usage_errors(self):
        import subprocess
        import sys
        refused = [
            (["--tpm"], "--tpm is for the virt boards"),  # zcu102, the default board
            (["--board", "virt-uboot", "--tpm", "--print-command", self.dir], "--print-command"),
            (["--board", "virt-uboot", "--tpm-banks", "md5"], "--tpm-banks takes"),
            (["--board", "virt-uboot", "--tpm-banks", ","], "--tpm-banks takes"),
            (["--board", "virt-uboot", "--tpm-banks", "sha256,SHA1"], "--tpm-banks takes"),
        ]
        for args, message in refused:
            with self.subTest(args=args):
                r = subprocess.run([sys.executable, self.RUNNER, self.image] + args,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("Traceback", r.stderr)

    def test_banks_and_the_pcr_read(self):
        from q9run import tpm
        self.assertEqual(tpm.banks_from_text("sha512,sha1"), ("sha1", "sha512"))
        self.assertEqual(tpm.banks_from_text("sha256"), ("sha256",))
        # TPM2_PCR_Read of PCRs 8 to 15 in sha256: header, one selection of 3 bytes.
        command = tpm.pcr_read_command("sha256", 8)
        self.assertEqual(command[:2], b"\x80\x01")
        self.assertEqual(int.from_bytes(command[2:6], "big"), len(command))
        self.assertEqual(command[6:10], bytes.fromhex("0000017e"))
        self.assertEqual(command[10:], bytes.fromhex("00000001" "000b" "03" "00ff00"))
        self.assertEqual(tpm.pcr_read_command("sha1", 16)[-3:], bytes.fromhex("0000ff"))

        def response(rc, digests):
            body = (bytes(4) + bytes.fromhex("00000001000b0300ff00") + len(digests).to_bytes(4, "big")
                    + b"".join(len(d).to_bytes(2, "big") + d for d in digests))
            return (bytes.fromhex("8001") + (10 + len(body)).to_bytes(4, "big")
                    + rc.to_bytes(4, "big") + body)
        two = [bytes(range(32)), bytes(32)]
        self.assertEqual(tpm.parse_pcr_read(response(0, two)), [d.hex() for d in two])
        self.assertEqual(tpm.parse_pcr_read(response(0, [])), [])
        with self.assertRaises(ValueError):
            tpm.parse_pcr_read(response(0x1c4, []))

    def test_swtpm_is_gone_however_the_run_ends(self):
        from q9run import supervise, tpm
        started = []
        real = tpm.Swtpm.start

        def recording_start(swtpm, live):
            real(swtpm, live)
            started.append(swtpm.proc.pid)

        def interrupted(boot):
            raise KeyboardInterrupt

        endings = [("the payload's exit", {}, None),
                   ("a timeout", {"timeout": 0.5}, None),
                   ("an interrupt", {}, interrupted)]
        for name, options, watch in endings:
            with self.subTest(ending=name):
                started.clear()
                saved_watch = supervise._Boot.watch
                tpm.Swtpm.start = recording_start
                if watch:
                    supervise._Boot.watch = watch
                try:
                    result = supervise.run(self.image, board="virt-uboot", tpm=True,
                                           tpm_banks=("sha256",),
                                           **dict({"timeout": RUN_TIMEOUT}, **options))
                except KeyboardInterrupt:
                    result = None
                finally:
                    tpm.Swtpm.start = real
                    supervise._Boot.watch = saved_watch
                self.assertEqual(len(started), 1)
                with self.assertRaises(ProcessLookupError):
                    os.kill(started[0], 0)  # killed and reaped: no such process
                if name == "the payload's exit":
                    self.assertEqual((result.outcome, result.exit_code), ("exit", 0), result)
                    self.assertEqual(sorted(result.pcrs), ["sha256"])
                if name == "a timeout":
                    self.assertEqual(result.outcome, "timeout")


if __name__ == "__main__":
    unittest.main()
