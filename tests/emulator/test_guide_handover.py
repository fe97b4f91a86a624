"""What docs/writing-a-kernel.md and q9boot(7) tell a kernel it receives,
held to the planned boot (whose hand-over is the boot's: test_boot_e2e.py,
test_generic_e2e.py): the packed copies of kernel, root pager and root task
get no memory descriptor while every other module and the devicetree copy
get a boot one; the KIP's descriptor count stays the number of slots and
the descriptors fill them from the first; and a kernel options record
without its "CK9Q" marker stops the boot with "found node 0 kernel options
(via ELF) at ADDR" and "Could not find kernel options page", ADDR being the
record's, where the guide's objdump command shows what the file holds.
Also the guide's account of the generic platform's own modules (placed
after the moves in the lowest free pages, also below -modaddr) and of what
-presetmem= fills behind a module's end.
"""

import json
import os
import re
import shutil
import struct
import subprocess
import unittest

import harness
import images
import plan_check

KIP_OFF_DESC_COUNT = 168  # the guide's table of the KIP
KOPTS_MAGIC = b"CK9Q"
PRESET_LINE = re.compile(r"Presetting memory +([0-9a-f]+) - +([0-9a-f]+) to '0x[0-9a-f]+'")
OWN_MODULES = ("devicetree", "uefi")


def preset_ranges(log):
    """The inclusive ranges the loader printed as preset."""
    return [(int(m.group(1), 16), int(m.group(2), 16)) for m in map(PRESET_LINE.match,
                                                                    log.split("\n")) if m]


def preset_bytes(ranges, first, end):
    """How many bytes of [first, end) the preset ranges cover."""
    return sum(max(0, min(end, e + 1) - max(first, b)) for b, e in ranges)


def covering(descriptors, first, last):
    """The descriptors other than RAM that cover any byte of [first, last]."""
    return [d for d in descriptors if d["type"] != "conventional"
            and int(d["first"], 16) <= last and first <= int(d["last"], 16)]


class Guide_handover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zcu = images.payload_workdir("zcu102", ("kernel.elf", "root-pager.elf",
                                                    "root-task.elf"), "q9-guide-zcu102-")
        cls.generic = images.payload_workdir("generic", ("kernel.elf", "root-pager.elf",
                                                         "root-task.elf"), "q9-guide-generic-",
                                             loader=harness.GENERIC_LOADER_IMAGE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.zcu, ignore_errors=True)
        shutil.rmtree(cls.generic, ignore_errors=True)

    def planned(self, image, *args):
        status, out, err = plan_check.plan(image, "--json", *args)
        self.assertEqual(status, 0, err)
        return json.loads(out)

    def test_packed_elf_copies_get_no_descriptor_other_modules_a_boot_one(self):
        zcu = images.build(os.path.join(self.zcu, "boot.efi"),
                           images.standard_set() + [images.plain("table.bin"),
                                                    images.plain("one.bin")], directory=self.zcu)
        generic = images.build(os.path.join(self.generic, "boot.efi"), images.standard_set(),
                               directory=self.generic, loader=harness.GENERIC_LOADER_IMAGE)
        for name, data in (("zcu102", self.planned(zcu)),
                           ("generic", self.planned(generic, "--board", "generic"))):
            modules = data["modules"]
            self.assertEqual([m["type"] for m in modules[:3]], [1, 2, 3])
            for m in modules:
                first, last = int(m["start"], 16), int(m["end"], 16) - 1
                with self.subTest(board=name, module=m["cmdline"]):
                    found = covering(data["descriptors"], first, last)
                    if m["type"] in (1, 2, 3):
                        self.assertEqual(found, [])
                    else:
                        self.assertEqual([(d["type"], d["sub_type"]) for d in found], [("boot", 7)])
                        d = found[0]
                        self.assertLessEqual(int(d["first"], 16), first)
                        self.assertGreaterEqual(int(d["last"], 16), last)
        self.assertIn("devicetree", [m["cmdline"] for m in modules])

    def test_presetting_fills_the_zeros_behind_a_module_only_where_no_region_holds_them(self):
        """Behind the ELF copies: to the page end; between two plain modules
        packed one behind the other: nothing; behind the last: to the page
        end, a one-byte module keeping its one zero byte."""
        modules = images.standard_set() + [images.plain("table.bin"), images.plain("one.bin")]
        cmdline = "bootstrap -presetmem=0x5a"
        zcu = images.build(os.path.join(self.zcu, "preset.efi"), modules, cmdline=cmdline,
                           directory=self.zcu)
        generic = images.build(os.path.join(self.generic, "preset.efi"), modules,
                               cmdline=cmdline, directory=self.generic,
                               loader=harness.GENERIC_LOADER_IMAGE)
        for name, data in (("zcu102", self.planned(zcu)),
                           ("generic", self.planned(generic, "--board", "generic"))):
            ranges = preset_ranges(data["log"])
            self.assertTrue(ranges, name)
            listed = {m["cmdline"]: m for m in data["modules"]}
            for m in data["modules"]:
                start, end = int(m["start"], 16), int(m["end"], 16)
                page_end = images.up(end)
                with self.subTest(board=name, module=m["cmdline"]):
                    # The module's own bytes are never preset.
                    self.assertEqual(preset_bytes(ranges, start, end), 0)
                    filled = preset_bytes(ranges, end, page_end)
                    if m["cmdline"] in OWN_MODULES:
                        self.assertEqual(filled, 0)
                    elif m["type"] in (1, 2, 3) or m["cmdline"] == "table.bin":
                        expected = page_end - end if m["type"] else 0
                        self.assertGreater(page_end - end, 0)
                        self.assertEqual(filled, expected)
                    else:
                        self.assertEqual(end - start, 1)
                        self.assertEqual(filled, page_end - end - 1)
            # table.bin's zeros lie between it and one.bin, packed right behind it.
            self.assertEqual(int(listed["one.bin"]["start"], 16),
                             images.up(int(listed["table.bin"]["end"], 16)), name)

    def test_the_generic_own_modules_go_to_the_lowest_free_pages_below_modaddr_too(self):
        """The guide's example: with -modaddr 0x50000001 the image's modules
        start at 0x50001000, the devicetree copy and the record behind the
        block at 0x40000000."""
        image = images.build(os.path.join(self.generic, "modaddr.efi"),
                             images.standard_set() + [images.plain("table.bin")],
                             cmdline="bootstrap -modaddr 0x50000001", directory=self.generic,
                             loader=harness.GENERIC_LOADER_IMAGE, unchecked=True)
        data = self.planned(image, "--board", "generic")
        starts = {m["cmdline"]: int(m["start"], 16) for m in data["modules"]}
        self.assertEqual(int(data["module_block"], 16), 0x40000000)
        self.assertEqual(starts["kernel.elf"], 0x50001000)
        self.assertEqual(min(v for k, v in starts.items() if k not in OWN_MODULES), 0x50001000)
        self.assertEqual((starts["devicetree"], starts["uefi"]), (0x40001000, 0x40003000))
        self.assertEqual([m["cmdline"] for m in data["modules"][-2:]], list(OWN_MODULES))

    def test_the_descriptor_count_stays_the_slots_filled_from_the_first(self):
        kernel = images.Elf(os.path.join(self.zcu, "kernel.elf"))
        kip = next(s for s in kernel.segments if s.type == images.PT_KIP)
        slots, = struct.unpack_from("<I", kernel.data, kip.offset + KIP_OFF_DESC_COUNT)
        image = images.build(os.path.join(self.zcu, "count.efi"), images.standard_set(),
                             directory=self.zcu)
        data = self.planned(image)
        self.assertEqual(data["descriptor_slots"], slots)
        used = [d["slot"] for d in data["descriptors"]]
        self.assertEqual(used, list(range(len(used))))
        self.assertLess(len(used), slots)
        status, text, _ = plan_check.plan(image)
        self.assertIn("  %d of %d descriptor slots used\n" % (len(used), slots), text)

    def test_a_record_without_its_marker_is_named_where_it_was_looked_for(self):
        kernel = images.Elf(os.path.join(self.zcu, "kernel.elf"))
        options = next(s for s in kernel.segments if s.type == images.PT_KOPTIONS)
        address = kernel.options_address(0)
        offset = options.offset + (address - options.paddr)
        self.assertEqual(kernel.data[offset:offset + 4], KOPTS_MAGIC)
        # The marker alone gone, and the whole record zero (as in .bss):
        # the node field reads 0 either way.
        size = images.KOPTS_SIZE
        for case, damage in (("no marker", lambda d: d[:offset] + bytes(4) + d[offset + 4:]),
                             ("zero record", lambda d: d[:offset] + bytes(size) + d[offset + size:])):
            with self.subTest(case):
                broken = os.path.join(self.zcu, case.replace(" ", "-") + ".elf")
                with open(broken, "wb") as f:
                    f.write(damage(kernel.data))
                modules = [images.kernel(os.path.basename(broken)), images.pager(),
                           images.roottask()]
                out = os.path.join(self.zcu, case.replace(" ", "-") + ".efi")
                with self.assertRaises(subprocess.CalledProcessError) as refused:
                    images.build(out, modules, directory=self.zcu)
                self.assertIn("found node 0 kernel options (via ELF) at 0x%x, file offset 0x%x"
                              % (address, offset), refused.exception.stderr.decode())
                images.build(out, modules, directory=self.zcu, unchecked=True)
                status, log, _ = plan_check.plan(out)
                self.assertEqual(status, 1)
                lines = plan_check.boot_lines(log)
                at = lines.index("  found node 0 kernel options (via ELF) at 0x%x" % address)
                self.assertTrue(lines[at + 1].startswith("Could not find kernel options page"),
                                lines[at:at + 2])
                # The guide's check of what the file holds there.
                self.assertEqual(self.objdump_word(broken, address), "00000000")
        self.assertEqual(self.objdump_word(os.path.join(self.zcu, "kernel.elf"), address),
                         "434b3951")

    def objdump_word(self, elf, address):
        r = subprocess.run(["aarch64-linux-gnu-objdump", "-s", "--start-address=0x%x" % address,
                            "--stop-address=0x%x" % (address + 4), elf],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        m = re.search(r"(?m)^ %x ([0-9a-f]{8}) " % address, r.stdout)
        self.assertTrue(m, r.stdout)
        return m.group(1)


if __name__ == "__main__":
    unittest.main()
