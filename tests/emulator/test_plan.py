"""q9image plan on its own: its inputs (RAM, the firmware's map, the load
address, other loader options), its data and picture outputs, and the
refusals of bad input. That its output is the boot's is held by the
emulator tests (test_boot_e2e.py, test_failure_paths.py)."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

import harness
import images
import plan_check

SVG = "{http://www.w3.org/2000/svg}"


def regions_of(text):
    """(first, last, type, name) of each line of the last regions list."""
    out = []
    for l in plan_check.regions_part(text.split("\n"))[1:]:
        m = re.match(r" +\[ *([0-9a-f]+), *([0-9a-f]+)\] \{ *[0-9a-f]+\} (\S+) +(.*)$", l)
        if m:
            out.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3), m.group(4)))
    return out


class Plan_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir("zcu102", ("kernel.elf", "root-pager.elf",
                                                    "root-task.elf"), "q9-plan-")
        cls.image = images.build(os.path.join(cls.dir, "boot.efi"),
                                 images.standard_set() + [images.plain("table.bin")],
                                 directory=cls.dir)
        # The same payload with the generic loader, for the generic board's
        # inputs (unchecked: the ZynqMP stand-ins are linked below virt's RAM).
        cls.generic_image = images.build(os.path.join(cls.dir, "generic.efi"),
                                         images.standard_set() + [images.plain("table.bin")],
                                         directory=cls.dir, loader=harness.GENERIC_LOADER_IMAGE,
                                         unchecked=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def plan(self, *args, image=None):
        return plan_check.plan(image or self.image, *args)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_text_json_and_picture_agree(self):
        status, out, err = self.plan()
        self.assertEqual(status, 0, err)
        regions = regions_of(out)
        self.assertTrue(regions)
        self.assertIn("the plan cannot know what the firmware has taken", out)
        svg = os.path.join(self.dir, "plan.svg")
        status, text, err = self.plan("--json", "--svg", svg)
        self.assertEqual(status, 0, err)
        data = json.loads(text)
        self.assertTrue(data["started"])
        self.assertEqual([(int(r["first"], 16), int(r["last"], 16), r["type"], r["name"])
                          for r in data["regions"]], regions)
        self.assertEqual(len(data["modules"]), 4)
        self.assertEqual(data["modules"][3]["cmdline"], "table.bin")
        self.assertEqual(data["descriptor_slots"], 64)
        self.assertIn("firmware has taken", data["note"])
        texts = [t.text or "" for t in ET.parse(svg).getroot().iter(SVG + "text")]
        for first, last, type_, name in regions:
            with self.subTest(name=name, first=first):
                label = "%s  (%s)  %x-%x" % (name, type_, first, last)
                self.assertTrue(any(t.startswith(label) for t in texts), label)
        for linked in ("kernel.elf linked at 200000-", "root-pager.elf linked at 400000-",
                       "root-task.elf linked at 600000-", "the loader image as loaded at 40000000-"):
            self.assertTrue(any(t.startswith(linked) for t in texts), linked)
        self.assertTrue(any(t.startswith("free ") for t in texts))

    def test_the_firmware_map_moves_what_the_loader_places(self):
        """The block goes to the lowest free page; with the firmware holding
        the first 2 MiB it lies above them, and the loader claims it."""
        status, out, _ = self.plan()
        block = [r for r in regions_of(out) if r[3] == "mbi_rt"][0]
        self.assertLess(block[0], 1 << 21)
        fw = self.write("fw.map", "# the firmware's own\n0x0 0x1fffff boot-data\n"
                                  "stack 0x7ff00000\n")
        status, text, err = self.plan("--firmware-map", fw, "--json")
        self.assertEqual(status, 0, err)
        data = json.loads(text)
        block = [r for r in data["regions"] if r["name"] == "mbi_rt"][0]
        self.assertGreaterEqual(int(block["first"], 16), 1 << 21)
        claimed = [m for m in data["firmware_map"] if m["type"] == "loader-data" and
                   int(m["first"], 16) <= int(block["first"], 16) <= int(m["last"], 16)]
        self.assertTrue(claimed, "the block's pages claimed from the firmware")

    def test_ram_load_address_and_loader_options(self):
        status, out, err = self.plan("--cmdline", "bootstrap -maxmem=1024", "--log")
        self.assertEqual(status, 0, err)
        self.assertIn("  RAM: 0000000000000000 - 000000003fffffff: 1048576kB", out)
        self.assertIn("  mem desc  0: 0000000000000000 - 000000003fffffff conventional", out)
        status, out, err = self.plan("--ram", "512M", "--ram-repeats", "--loaded-at", "0x10000000",
                                     "--log")
        self.assertEqual(status, 0, err)
        self.assertIn("  Memory size is 512MB (Limited by Scan) (00000000 - 1fffffff)", out)
        # As on the emulated board by default: RAM that does not repeat
        # hides its size from the probe.
        status, out, err = self.plan("--ram", "512M", "--loaded-at", "0x10000000", "--log")
        self.assertIn("  Memory size is 2048MB (00000000 - 7fffffff)", out)
        self.assertIn("loaded at 0x10000000", out)
        self.assertTrue(any(r[3] == "modinfo" and r[0] >> 28 == 1 for r in regions_of(out)))

    def test_presetting_is_planned_not_performed(self):
        status, out, err = self.plan("--cmdline", "bootstrap -presetmem=0x5a", "--log")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"Presetting memory +[0-9a-f]+ - +7fffffff to '0x5a'")

    def test_where_the_boot_stops_the_plan_stops_with_the_loaders_message(self):
        status, out, err = self.plan("--cmdline", "bootstrap -modaddr -1")
        self.assertEqual(status, 1)
        self.assertIn("Bogus '-modaddr 0xffffffffffffffff' parameter\n", out)
        self.assertEqual(err, "q9image plan: the boot would stop: "
                              "Bogus '-modaddr 0xffffffffffffffff' parameter\n")
        status, text, _ = self.plan("--cmdline", "bootstrap -modaddr -1", "--json")
        self.assertEqual(status, 1)
        data = json.loads(text)
        self.assertFalse(data["started"])
        self.assertEqual(data["stop_message"], "Bogus '-modaddr 0xffffffffffffffff' parameter")
        # The loader's bold prompt reaches a pipe (and a file) as plain text.
        self.assertIn("\nKey press reboots...\n", out)
        self.assertIn("\nKey press reboots...\n", data["log"])
        self.assertNotIn("\x1b", out + err + data["log"])

    def test_escape_sequences_only_onto_a_terminal(self):
        """The same stop shown on a terminal keeps the prompt in bold."""
        import pty
        main, side = pty.openpty()
        try:
            r = subprocess.run([images.TOOL, "plan", self.image, "--cmdline", "bootstrap -modaddr -1"],
                               stdout=side, stderr=subprocess.DEVNULL, timeout=plan_check.PLAN_TIMEOUT)
            os.close(side)
            side = None
            out = b""
            while True:
                try:
                    chunk = os.read(main, 65536)
                except OSError:  # the terminal's other end closed
                    break
                if not chunk:
                    break
                out += chunk
        finally:
            os.close(main)
            if side is not None:
                os.close(side)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"\x1b[1mKey press reboots...\x1b[m", out)

    def test_the_generic_board_takes_its_ram_from_the_map(self):
        fw = self.write("virt.map", "0x40000000 0x7fffffff conventional\n"
                                    "0x40000000 0x400fffff boot-data\n")
        status, out, err = self.plan("--board", "generic", "--firmware-map", fw,
                                     "--loaded-at", "0x60000000", "--log", image=self.generic_image)
        # The stand-in kernel is linked for the ZynqMP's low RAM.
        self.assertEqual(status, 1, out + err)
        self.assertIn("  RAM: 0000000040000000 - 000000007fffffff: 1048576kB", out)
        self.assertIn("Binary outside memory", err)

    def test_the_firmware_taken_from_a_boot_log(self):
        """--firmware-from-log: the load address from the log's modinfo
        region, the RAM from its RAM lines; the plan of that log's boot."""
        status, out, err = self.plan("--ram", "1G", "--ram-repeats", "--loaded-at", "0x10000000",
                                     "--log")
        self.assertEqual(status, 0, err)
        log = self.write("boot-1g.log", out)
        status, again, err = self.plan("--firmware-from-log", log, "--ram-repeats", "--log")
        self.assertEqual(status, 0, err)
        self.assertIn("loaded at 0x10000000", again)
        self.assertIn("  RAM: 0000000000000000 - 000000003fffffff: 1048576kB", again)
        self.assertEqual(regions_of(again), regions_of(out))
        # Given on its own, --loaded-at wins over the log.
        status, moved, err = self.plan("--firmware-from-log", log, "--loaded-at", "0x20000000")
        self.assertEqual(status, 0, err)
        self.assertIn("loaded at 0x20000000", moved)

    def test_moved_modules_keep_their_bytes_and_layout_only_keeps_the_places(self):
        """A 5 MiB module moved up over its own source keeps its bytes (its
        CRC in the block); --layout-only (build's check) leaves its data
        unread yet places everything alike, unless "-verify" makes the
        loader read it."""
        big = os.path.join(self.dir, "big.bin")
        data = os.urandom(5 << 20)
        with open(big, "wb") as f:
            f.write(data)
        image = images.build(os.path.join(self.dir, "big.efi"),
                             images.standard_set() + [images.plain("big.bin")], directory=self.dir)
        crc = "crc32 %08x" % zlib.crc32(data)

        def run(cmdline, *extra):
            status, out, err = self.plan("--cmdline", cmdline, *extra, image=image)
            self.assertEqual(status, 0, err)
            lines = out.split("\n")
            big_line = [l for l in lines if l.startswith("  module 3: ")]
            self.assertEqual(len(big_line), 1, out)
            return plan_check.regions_part(lines), plan_check.plan_handoff_part(lines), big_line[0]

        overlapping = "bootstrap -modaddr 0x40100000"
        regions, handoff, line = run(overlapping)
        self.assertIn(crc, line)
        self.assertTrue(any("Module" in l for l in regions), regions)
        quick_regions, quick_handoff, quick_line = run(overlapping, "--layout-only")
        self.assertEqual(quick_regions, regions)
        self.assertEqual(plan_check.without_crc(quick_handoff), plan_check.without_crc(handoff))
        self.assertNotIn(crc, quick_line)
        verified = run(overlapping + " -verify", "--layout-only")[2]
        self.assertIn(crc, verified)

    def test_bad_input_is_refused(self):
        regions = "Regions of list 'regions'\n"
        modinfo = "    [ 40001190,  40001556] {      3c7} Boot   modinfo\n"
        ram = "  RAM: 0000000000000000 - 000000007fffffff: 2097152kB\n"
        self.write("no-modinfo.log", ram + regions)
        self.write("two-modinfo.log", ram + regions + modinfo + modinfo)
        self.write("no-ram.log", regions + modinfo)
        self.write("part-page.log", ram + regions + modinfo +
                   "    [ 7fef0010,  7fefffff] {     fff0} Arch   fw_runtime\n")
        self.write("tree.dtb", "")
        cases = [
            (["--firmware-from-log", "nosuch.log"], 3, "nosuch.log: cannot read the boot log"),
            (["--firmware-from-log", "no-modinfo.log"], 3, 'one "modinfo" region): give --loaded-at'),
            (["--firmware-from-log", "two-modinfo.log"], 3, 'one "modinfo" region'),
            (["--firmware-from-log", "no-ram.log"], 3, "the log holds no RAM line"),
            (["--board", "generic", "--firmware-from-log", "part-page.log"], 3,
             "firmware area 'fw_runtime' is not whole pages"),
            (["--firmware-from-log", "x.log", "--firmware-map", "x.map"], 2, "give one"),
            # RAM where the host keeps its own memory: refused, not written.
            (["--board", "generic", "--ram", "1G@0x560000000000"], 3,
             "RAM at 0x560000000000-0x56003fffffff lies outside what the plan can model"),
            (["--board", "generic", "--ram", "0x100000000000-0x100000000fff"], 3,
             "lies outside what the plan can model"),
            (["--board", "generic", "--ram", "0xfffc0000000-0xfffffffffff"], 1,
             "the boot would stop"),
            (["--devicetree", "tree.dtb"], 2, "--devicetree is for the generic board"),
            (["--board", "generic", "--devicetree", "nosuch.dtb"], 3,
             "nosuch.dtb: cannot read the devicetree"),
            (["--board", "generic", "--devicetree", "tree.dtb"], 3,
             "tree.dtb: the devicetree file is empty"),
            (["--board", "pc"], 2, "unknown board 'pc'"),
            (["--ram", "0x10-0x1"], 2, "ends before it begins"),
            (["--el", "3"], 2, "--el is 1 or 2"),
            (["--firmware-map", "nosuch.map"], 3, "nosuch.map: cannot read the firmware map"),
            (["--firmware-map", "bad1.map"], 3, "bad1.map:2: expected 'FIRST LAST TYPE'"),
            (["--firmware-map", "bad2.map"], 3, "bad2.map:1: unknown memory type 'ram'"),
            (["--firmware-map", "bad3.map"], 3, "bad3.map:1: a range runs from a page start"),
        ]
        self.write("bad1.map", "0x0 0xfff reserved\n0x1000 boot-data\n")
        self.write("bad2.map", "0x0 0xfff ram\n")
        self.write("bad3.map", "0x10 0xfff reserved\n")
        for args, status, message in cases:
            with self.subTest(args=args):
                image = self.generic_image if args[:2] == ["--board", "generic"] else self.image
                r = subprocess.run([images.TOOL, "plan", image] + args, capture_output=True,
                                   text=True, timeout=60, cwd=self.dir)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)

    def test_picture_from_a_log(self):
        """The runner's --map: the same renderer, from the loader's log."""
        status, out, _ = self.plan("--log")
        log = self.write("boot.log", "fw: RAM 0x80000000 bytes; image at 0x40000000 (0x28000 bytes)\n"
                         + out)
        svg = os.path.join(self.dir, "log.svg")
        r = subprocess.run([images.TOOL, "plan", "--from-log", log, "--image", self.image,
                            "--svg", svg], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        texts = [t.text or "" for t in ET.parse(svg).getroot().iter(SVG + "text")]
        for first, last, type_, name in regions_of(out):
            self.assertTrue(any(t.startswith("%s  (%s)  %x-%x" % (name, type_, first, last))
                                for t in texts), name)
        self.assertTrue(any(t.startswith("the loader image as loaded at 40000000-27fff")
                            or t.startswith("the loader image as loaded at 40000000-40027fff")
                            for t in texts))
        empty = self.write("quiet.log", "EFI Q9::Bootstrap\n")
        r = subprocess.run([images.TOOL, "plan", "--from-log", empty, "--svg", svg],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 3)
        self.assertIn("the log holds no regions list", r.stderr)


if __name__ == "__main__":
    unittest.main()
