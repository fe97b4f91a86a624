"""q9image plan's readers of a firmware map and of a boot log at each of
their bounds: a range from a page start to a page end and one byte off at
either end, a range of one page and one that ends before it begins, the
devicetree at a page start and one byte behind it, addresses and type
numbers at the edges of what they may be; a boot log's firmware areas of
whole pages and one byte off, and the load address it gives at a page start
and one byte off."""

import os
import re
import shutil
import unittest

import harness
import images
import plan_check

# The ZynqMP board's RAM as a map, and a line under test behind it.
BASE_MAP = "0x0 0x7fffffff conventional\n"
REFUSED_RANGE = "a range runs from a page start to a page end (4 KiB pages)"


class Plan_map_reader_bounds_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir("zcu102", ("kernel.elf", "root-pager.elf",
                                                    "root-task.elf"), "q9-plan-bounds-")
        cls.image = images.build(os.path.join(cls.dir, "boot.efi"), images.standard_set(),
                                 directory=cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def plan_with_map(self, line):
        path = os.path.join(self.dir, "bounds.map")
        with open(path, "w") as f:
            f.write(BASE_MAP + line + "\n")
        return plan_check.plan(self.image, "--firmware-map", path)

    def test_each_line_on_each_side_of_its_bounds(self):
        # (line, refusal on line 2 or None when the map is read)
        cases = [
            ("0x80000000 0x80000fff reserved", None),
            ("0x80000001 0x80000fff reserved", REFUSED_RANGE),          # first one past a page start
            ("0x7fffffff 0x80000fff reserved", REFUSED_RANGE),          # first one before it
            ("0x80000000 0x80000ffe reserved", REFUSED_RANGE),          # last one short of a page end
            ("0x80000000 0x80001000 reserved", REFUSED_RANGE),          # last one past it
            ("0x80001000 0x80000fff reserved", REFUSED_RANGE),          # ends before it begins
            ("0x80000000 0x80001fff reserved", None),
            ("0xfffffffffffff000 0xffffffffffffffff reserved", None),   # the top page
            ("0xffffffff000 0x100000000fff reserved", None),            # across the end of what the plan models
            ("0xffffffff000 0xfffffffffff reserved", None),             # the last page below that end
            ("0x0 0xfff 0xffffffff", None),                             # the largest type number
            ("0x0 0xfff 0x100000000", "unknown memory type '0x100000000'"),
            ("0x0 0xfff 4294967295", None),
            ("0x0 0xfff 4294967296", "unknown memory type '4294967296'"),
            ("0x 0xfff reserved", "addresses are written 0x and hexadecimal digits"),
            ("0x0 0x10000000000000000 reserved", "addresses are written 0x and hexadecimal digits"),
            ("0x0 0xfffffffffffffffff reserved", "addresses are written 0x and hexadecimal digits"),
            ("devicetree 0x48000000", None),
            ("devicetree 0x48000001", "expected 'devicetree 0xADDRESS', a page start"),
            ("devicetree 0x47ffffff", "expected 'devicetree 0xADDRESS', a page start"),
            ("devicetree 0x48000800", "expected 'devicetree 0xADDRESS', a page start"),
            ("stack 0x0", None),
            ("stack 0x", "expected 'stack 0xADDRESS'"),
            ("0x80000000 0x80000fff reserved extra", "expected 'FIRST LAST TYPE'"),
            # A NUL byte belongs to its word (once it made an empty word
            # without end, and the reader ran out of memory).
            ("\0", "expected 'FIRST LAST TYPE'"),
            ("0x80000000\0 0x80000fff reserved", "addresses are written 0x and hexadecimal digits"),
            ("0x80000000 0x80000fff reserved\0", "unknown memory type 'reserved"),
        ]
        for line, refusal in cases:
            with self.subTest(line=line):
                status, out, err = self.plan_with_map(line)
                if refusal is None:
                    self.assertNotEqual(status, 3, err)
                    self.assertNotIn("bounds.map:", err)
                    self.assertIn("Regions of list 'regions'", out)
                else:
                    self.assertEqual(status, 3, out + err)
                    self.assertIn("bounds.map:2: " + refusal, err)


AREA = re.compile(r"^( +\[ *)([0-9a-f]+)(, *)([0-9a-f]+)(\] \{ *[0-9a-f]+\} Arch +fw_runtime)$", re.M)
MODINFO = re.compile(r"^( +\[ *)([0-9a-f]+)(, *)([0-9a-f]+)(\] \{ *[0-9a-f]+\} Boot +modinfo)$", re.M)


class Plan_log_reader_bounds_test(unittest.TestCase):
    """The generic board's boot log: the plan's own log is a boot log."""

    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir("generic", ("kernel.elf", "root-pager.elf", "root-task.elf"),
                                         "q9-plan-log-bounds-", loader=harness.GENERIC_LOADER_IMAGE)
        cls.image = images.build(os.path.join(cls.dir, "boot.efi"), images.standard_set(),
                                 directory=cls.dir, loader=harness.GENERIC_LOADER_IMAGE)
        status, cls.log, err = plan_check.plan(cls.image, "--board", "generic", "--log")
        assert status == 0, err

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def plan_from_log(self, text):
        path = os.path.join(self.dir, "bounds.log")
        with open(path, "w") as f:
            f.write(text)
        return plan_check.plan(self.image, "--board", "generic", "--firmware-from-log", path)

    @staticmethod
    def moved(pattern, text, first_by, last_by):
        """The log with the last line the pattern matches (a line of the last
        regions list, which the reader takes) moved by these bytes."""
        m = list(pattern.finditer(text))[-1]
        line = "%s%x%s%x%s" % (m.group(1), int(m.group(2), 16) + first_by, m.group(3),
                               int(m.group(4), 16) + last_by, m.group(5))
        return text[:m.start()] + line + text[m.end():]

    def test_firmware_areas_of_whole_pages_only(self):
        cases = [
            ("as logged", 0, 0, True),
            ("first one byte past the page start", 1, 0, False),
            ("first one byte before it", -1, 0, False),
            ("last one byte short of the page end", 0, -1, False),
            ("last one byte past it", 0, 1, False),
        ]
        for what, first_by, last_by, taken in cases:
            with self.subTest(what):
                status, out, err = self.plan_from_log(self.moved(AREA, self.log, first_by, last_by))
                if taken:
                    self.assertEqual(status, 0, err)
                else:
                    self.assertEqual(status, 3, err)
                    self.assertIn("the log's firmware area 'fw_runtime' is not whole pages", err)

    def test_the_load_address_lies_at_a_page_start(self):
        cases = [
            ("as logged", 0, True),
            ("one byte higher", 1, False),
            ("one byte lower", -1, False),
        ]
        for what, by, taken in cases:
            with self.subTest(what):
                status, out, err = self.plan_from_log(self.moved(MODINFO, self.log, by, by))
                if taken:
                    self.assertEqual(status, 0, err)
                else:
                    self.assertEqual(status, 3, err)
                    self.assertIn('does not show where the image was loaded (one "modinfo" region)',
                                  err)


if __name__ == "__main__":
    unittest.main()
