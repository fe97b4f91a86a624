"""q9image plan's model of physical memory: an access of the loader's code
outside the RAM and the firmware's areas is the named result "would fault
on the board" with its address, on each side of the RAM's end; the lowest
64 KiB are RAM like any other; module data
the loader only moves stays in the image file, so a large payload plans in
bounded memory and its CRC in the module block is still the real one."""

import os
import resource
import shutil
import subprocess
import sys
import unittest
import zlib

import images
import plan_check

MiB = 1 << 20
RESIDENT_LIMIT_MIB = 64
LARGE_MIB = 256


def block_entry(out, index):
    lines = [l for l in out.split("\n") if l.startswith("  module %d: " % index)]
    return lines[0] if len(lines) == 1 else None


def entry_range(line):
    """(start, end) of a module block line "module N: type T START - END ..."."""
    words = line.split()
    return int(words[4], 16), int(words[6], 16)


class Plan_memory_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir("zcu102", ("kernel.elf", "root-pager.elf",
                                                    "root-task.elf"), "q9-plan-memory-")
        cls.image = images.build(os.path.join(cls.dir, "boot.efi"),
                                 images.standard_set() + [images.plain("table.bin")],
                                 directory=cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_an_access_beyond_the_modelled_ram_is_a_fault_with_its_address(self):
        """The ZynqMP loader probes 2 GiB of RAM, the plan models less: the
        modules moved behind "-modaddr" end at E. With the modelled RAM
        ending at E - 1 (or further in) the plan runs to the kernel; one
        page short it names the first address outside."""
        modaddr = 0x5ff00000
        cmdline = "bootstrap -modaddr 0x%x" % modaddr
        status, out, err = plan_check.plan(self.image, "--cmdline", cmdline)
        self.assertEqual(status, 0, err)
        ends = [entry_range(block_entry(out, i))[1] for i in range(4)]
        last = images.up(max(ends)) - 1  # the moves clear up to the page end
        cases = [
            ("ends at the last byte the moves write", last, 0, None),
            ("ends one page further", last + 0x1000, 0, None),
            ("ends one page short", last - 0x1000, 1, last - 0x1000 + 1),
            ("ends below the move target", modaddr - 1, 1, None),
        ]
        for what, ram_last, want_status, fault in cases:
            with self.subTest(what):
                status, out, err = plan_check.plan(self.image, "--cmdline", cmdline,
                                                   "--ram", "0x0-0x%x" % ram_last)
                self.assertEqual(status, want_status, out + err)
                if want_status == 0:
                    self.assertIsNotNone(block_entry(out, 3), out)
                    continue
                self.assertIn("the boot would stop: would fault on the board: the loader reached 0x",
                              err)
                reached = int(err.split("reached 0x")[1].split(",")[0], 16)
                self.assertGreater(reached, ram_last, err)
                if fault is not None:
                    self.assertEqual(reached, fault, err)

    def test_modules_moved_below_64_kib_keep_their_bytes(self):
        """Many hosts let no process map the lowest 64 KiB: the plan does not
        care. With "-modaddr 0" the modules land below 0x10000, with
        "-modaddr 0x10000" above it; both keep their bytes."""
        crcs = {}
        for name in ("kernel.elf", "root-pager.elf", "root-task.elf", "table.bin"):
            with open(os.path.join(self.dir, name), "rb") as f:
                crcs[name] = zlib.crc32(f.read())
        for modaddr, below in ((0x0, True), (0x10000, False)):
            with self.subTest(modaddr=hex(modaddr)):
                status, out, err = plan_check.plan(self.image, "--cmdline",
                                                   "bootstrap -modaddr 0x%x" % modaddr)
                self.assertEqual(status, 0, err)
                for i, name in enumerate(("kernel.elf", "root-pager.elf", "root-task.elf",
                                          "table.bin")):
                    line = block_entry(out, i)
                    self.assertIsNotNone(line, out)
                    self.assertIn("crc32 %08x" % crcs[name], line)
                    self.assertEqual(entry_range(line)[0] < 0x10000, below, line)

    def test_a_large_payload_plans_in_bounded_memory_with_its_real_crc(self):
        """A module of 256 MiB: the plan moves it without reading it into
        memory (resident under 64 MiB, a quarter of the module), and the CRC
        it reports is the one of the module's bytes, read from the image
        file."""
        data = os.urandom(MiB) * LARGE_MIB
        with open(os.path.join(self.dir, "large.bin"), "wb") as f:
            f.write(data)
        crc = zlib.crc32(data)
        del data
        image = images.build(os.path.join(self.dir, "large.efi"),
                             images.standard_set() + [images.plain("large.bin")],
                             directory=self.dir)
        try:
            measure = ("import resource, subprocess, sys\n"
                       "r = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
                       "sys.stdout.write(r.stdout)\n"
                       "sys.stderr.write('status %d rss %d\\n' % (r.returncode, "
                       "resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n")
            r = subprocess.run([sys.executable, "-c", measure, images.TOOL, "plan", image],
                               capture_output=True, text=True, timeout=plan_check.PLAN_TIMEOUT * 3)
            status, rss_kib = [int(w) for w in r.stderr.split("\n")[-2].split()[1::2]]
            self.assertEqual(status, 0, r.stdout + r.stderr)
            line = block_entry(r.stdout, 3)
            self.assertIsNotNone(line, r.stdout)
            self.assertIn("size %d crc32 %08x" % (LARGE_MIB * MiB, crc), line)
            if os.environ.get("Q9IMAGE"):
                self.skipTest("another build of the tool (the sanitizer tree's shadow memory "
                              "is resident too): the CRC is checked, not the memory")
            self.assertLess(rss_kib, RESIDENT_LIMIT_MIB * 1024, "peak resident %d KiB" % rss_kib)
        finally:
            os.unlink(image)
            os.unlink(os.path.join(self.dir, "large.bin"))


if __name__ == "__main__":
    unittest.main()
