"""Damaged boot images booted with "-verify" on the emulated ZCU102: a table
of one-byte changes to a good image, in the module information header, the
records, the strings (names, command lines, MD5 texts, the loader command
line), the attribute lists, the boot data digest and its attribute, the
image information header and the module data. Every boot either stops with
a message that names the damage, then the reboot prompt, or boots, and then
the stand-in kernel reports exactly what it reports for the good image: no
assertion (but the one a misaligned module information header fails), no
hang, no silent wrong boot.

Each row also says which of these it must be, so that a change of
behaviour shows even when it stays within the rules.
"""

import os
import shutil
import struct
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import harness
import images
from layout import header

RUN_TIMEOUT = 120
RAM = "256M"
LOAD_ADDRESS = 0x4000000
PROMPT = "\x1b[1mKey press reboots...\x1b[m\r\n"
CMDLINE = "bootstrap -verify"

_image = header("boot_image_format.h")
DIGEST_KEY = _image["boot_data_digest_key"].encode()
MH_MAGIC, MH_PADDING = _image["mh_magic"], _image["mh_padding"]
MI_SECOND_SIZE = _image["mi_second_size"]
II = {n: _image[n] for n in ("ii_fill_mark", "ii_unnamed3", "ii_appended_start",
                             "ii_extra_address", "ii_modinfo_offset", "ii_attrs_offset")}

# What a row must end in.
DATA = "-verify: the boot data is damaged: "
MODULE = "-verify: module "
BOUNDS = "Damaged boot image: "
NOT_FILLED = "bootstrap ELF file post-processing did not run"
# The one damage the loader stops on with an assertion, as it must: a
# module information header that is not 8-byte aligned.
MISALIGNED = ("void init_modules_infos(): Assertion `(reinterpret_cast<unsigned long>"
              "(mod_header) & 7ul) == 0' failed.")
BOOTS = None       # boots as the good image does
UNCHECKED = "  WARNING: -verify: the image has no boot data digest"  # boots, warned


class Places:
    """File offsets of the parts of a built image."""

    def __init__(self, data):
        self.data = data
        self.header = data.find(images.MODINFO_MAGIC)
        self.info = data.find(images.IMAGE_INFO_MAGIC)
        self.first = self.header + self.u64(self.header + images.MH_FIRST)
        # The image attribute list lies in front of the header (the loader's
        # own data holds the key too).
        self.digest_key = data.rfind(DIGEST_KEY, 0, self.header)
        self.digest_value = self.digest_key + len(DIGEST_KEY)

    def u64(self, at):
        return struct.unpack_from("<Q", self.data, at)[0]

    def record(self, i):
        return self.first + i * images.MODULE_RECORD

    def string(self, i, field):
        return self.record(i) + self.u64(self.record(i) + field)

    def cmdline(self):
        return self.header + self.u64(self.header + images.MH_CMDLINE)

    def module(self, i):
        r = self.record(i)
        return r + struct.unpack_from("<q", self.data, r + images.MI_START)[0]

    def strings_end(self):
        at = self.string(2, images.MI_MD5)
        return self.data.index(b"\0", at) + 1


@dataclass
class Row:
    name: str
    at: object          # function(Places) giving the file offset of the byte
    expect: str         # DATA, MODULE, BOUNDS, NOT_FILLED, MISALIGNED, BOOTS or UNCHECKED
    xor: int = 0x01     # the change to the byte
    add: int = 0        # or this added to it instead

    def damage(self, byte):
        return (byte + self.add) & 0xff if self.add else byte ^ self.xor


def rec(i, field):
    return lambda p: p.record(i) + field


def text(i, field, offset=0):
    return lambda p: p.string(i, field) + offset


ROWS = [
    # The module information header.
    Row("header magic", lambda p: p.header + MH_MAGIC + 3, DATA),
    Row("header module count", lambda p: p.header + images.MH_COUNT, DATA),
    Row("header module count, high byte", lambda p: p.header + images.MH_COUNT + 3, BOUNDS),
    Row("header padding", lambda p: p.header + MH_PADDING, DATA),
    Row("loader command line offset", lambda p: p.header + images.MH_CMDLINE, DATA, add=2),
    # One byte back reads the end byte of the attribute list in front: an
    # empty command line, without "-verify" (q9boot(7)), and nothing else changed.
    Row("loader command line offset, one back", lambda p: p.header + images.MH_CMDLINE, BOOTS,
        add=-1),
    Row("loader command line offset, high byte", lambda p: p.header + images.MH_CMDLINE + 5,
        BOUNDS),
    Row("first record offset", lambda p: p.header + images.MH_FIRST, BOUNDS, 0x08),
    # The records.
    Row("record magic", rec(1, 10), DATA),
    Row("kernel type", rec(0, images.MI_FLAGS), DATA),
    Row("flags above the type", rec(2, images.MI_FLAGS + 2), DATA),
    Row("data offset", rec(0, images.MI_START + 1), DATA, 0x10),
    Row("data offset, high byte", rec(0, images.MI_START + 6), BOUNDS),
    Row("size", rec(2, images.MI_SIZE), DATA),
    Row("size, high byte", rec(1, images.MI_SIZE + 3), BOUNDS, 0x40),
    Row("second size", rec(0, MI_SECOND_SIZE), DATA),
    Row("name offset", rec(1, images.MI_NAME), DATA),
    Row("command line offset", rec(0, images.MI_CMDLINE), DATA),
    Row("second MD5 offset", rec(2, images.MI_MD5_ALT), DATA),
    Row("MD5 offset", rec(1, images.MI_MD5), DATA),
    Row("attribute list offset", rec(1, images.MI_ATTRS), DATA),
    Row("no attribute list made one", rec(0, images.MI_ATTRS + 1), DATA),
    # The strings.
    Row("loader command line", lambda p: p.cmdline() + 2, DATA),
    # Damage that takes "-verify" away cannot be caught by it (q9boot(7)):
    # that boot goes on unchecked, here with nothing else damaged.
    Row("the -verify option", lambda p: p.cmdline() + len("bootstrap -"), BOOTS),
    Row("kernel name", text(0, images.MI_NAME, 1), DATA),
    Row("root task name, last byte", text(2, images.MI_NAME, len("root-task.elf") - 1), DATA),
    Row("kernel command line", text(0, images.MI_CMDLINE, 3), DATA),
    Row("root pager command line", text(1, images.MI_CMDLINE, 4), DATA),
    Row("second MD5 text", text(0, images.MI_MD5_ALT, 7), DATA),
    Row("MD5 text", text(1, images.MI_MD5, 31), DATA),
    Row("last string's NUL", lambda p: p.strings_end() - 1, DATA),
    # The attribute lists (the root pager's "nodes" and "reloc").
    Row("attribute tag", text(1, images.MI_ATTRS, 1), DATA),
    Row("attribute marker", text(1, images.MI_ATTRS, 4), DATA, 0x04),
    Row("attribute key", text(1, images.MI_ATTRS, 7), DATA),
    Row("nodes value", text(1, images.MI_ATTRS, 12), DATA),
    Row("attribute list end", text(1, images.MI_ATTRS, 4 + 3 + 5 + 1 + 3 + 5 + 1), DATA),
    # The digest and its attribute.
    Row("digest, first digit", lambda p: p.digest_value, DATA),
    Row("digest, last digit", lambda p: p.digest_value + 31, DATA),
    Row("digest key", lambda p: p.digest_key + 4, UNCHECKED),
    Row("digest value length", lambda p: p.digest_key - 1, DATA),
    Row("digest key length", lambda p: p.digest_key - 2, UNCHECKED),
    # The image information header: what the loader reads, and what not.
    Row("fill mark", lambda p: p.info + II["ii_fill_mark"], BOOTS),
    Row("fill mark cleared", lambda p: p.info + II["ii_fill_mark"], NOT_FILLED, 0x02),
    Row("modinfo offset", lambda p: p.info + II["ii_modinfo_offset"], MISALIGNED, 0x04),
    Row("modinfo offset, aligned", lambda p: p.info + II["ii_modinfo_offset"], BOUNDS, 0x08),
    Row("image attribute list offset", lambda p: p.info + II["ii_attrs_offset"], UNCHECKED, 0x08),
    Row("appended start", lambda p: p.info + II["ii_appended_start"] + 1, BOOTS),
    Row("extra address", lambda p: p.info + II["ii_extra_address"], BOOTS),
    Row("unnamed word", lambda p: p.info + II["ii_unnamed3"], BOOTS),
    # Outside the covered bytes: the padding behind the strings.
    Row("padding behind the strings", lambda p: p.strings_end(), BOOTS),
    # The module data.
    Row("kernel data", lambda p: p.module(0) + 0x100, MODULE),
    Row("root pager data", lambda p: p.module(1) + 3, MODULE),
    Row("root task data", lambda p: p.module(2), MODULE, 0x80),
]


def standin_lines(log):
    """The stand-in kernel's report, without its timings."""
    return [line for line in log.splitlines() if line.startswith("standin:")
            and "counter at" not in line and "boot cost" not in line]


class Damaged_image_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-damaged-")
        modules = [images.kernel(), images.pager(nodes="0", reloc="y"), images.roottask()]
        good = images.build(os.path.join(cls.dir, "good.efi"), modules, cmdline=CMDLINE)
        with open(good, "rb") as f:
            cls.good = f.read()
        cls.files = {}
        for row in ROWS:
            data = bytearray(cls.good)
            at = row.at(Places(bytes(data)))
            data[at] = row.damage(data[at])
            path = os.path.join(cls.dir, row.name.replace(" ", "-").replace(",", "") + ".efi")
            with open(path, "wb") as f:
                f.write(data)
            cls.files[row.name] = path

        def boot(path):
            return harness.run(path, ram=RAM, timeout=RUN_TIMEOUT, load_address=LOAD_ADDRESS,
                               keys=[harness.Key(PROMPT, b"r")])

        with ThreadPoolExecutor(max_workers=4) as pool:
            reference = pool.submit(boot, good)
            futures = {row.name: pool.submit(boot, cls.files[row.name]) for row in ROWS}
            cls.reference = reference.result()
            cls.results = {name: f.result() for name, f in futures.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_good_image_is_verified_and_boots(self):
        r = self.reference
        self.assertEqual((r.outcome, r.exit_code), ("exit", 0), r)
        self.assertIn("standin: verdict: PASS", r.log, r)
        checked = r.log.find("  Verified the MD5 digest of the module information header, 3 "
                             "records, their strings and attribute lists\r\n")
        self.assertGreater(checked, r.log.find("\nQ9 Bootstrapper\r\n"), r)
        self.assertLess(checked, r.log.find("  Verified the MD5 digests of 3 modules"), r)

    def test_every_damaged_image_stops_naming_the_damage_or_boots_unharmed(self):
        reference = standin_lines(self.reference.log)
        self.assertTrue(reference)
        for row in ROWS:
            with self.subTest(row.name):
                r = self.results[row.name]
                self.assertNotEqual(r.outcome, "timeout", r)
                if row.expect != MISALIGNED:
                    self.assertNotIn("Assertion", r.log, r)
                if row.expect in (BOOTS, UNCHECKED):
                    self.assertEqual((r.outcome, r.exit_code), ("exit", 0), r)
                    self.assertEqual(standin_lines(r.log), reference, r)
                    self.assertEqual(UNCHECKED in r.log, row.expect == UNCHECKED, r)
                else:
                    at = r.log.find(row.expect)
                    self.assertGreaterEqual(at, 0, r)
                    self.assertGreater(r.log.find(PROMPT, at), at, r)
                    self.assertEqual(r.outcome, "reset", r)
                    self.assertNotIn("standin:", r.log, r)
                    self.assertNotIn("  moving module", r.log, r)


if __name__ == "__main__":
    unittest.main()
