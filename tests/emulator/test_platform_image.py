"""The built loader ELF and PE file, checked where the platform code depends
on what the compiler and the linker made of it:

- the optional link-time addresses (cpu_boot_start, cpu_boot_end,
  kernel_options_extra_address) are undefined weak symbols, reached through
  slots that no relative relocation touches, so after the start-up stub's
  self-relocation at any load address they still read 0;
- the platform table holds exactly the board object, and the board object is
  complete at link time (its table pointers are relocated data, no code
  constructs it);
- each memory-mapped register access is one load or store of its width;
- the assertion of the kernel configuration carries the file and function
  texts it is known by;
- each loader image links exactly one platform, and carries the platform
  name it was built with in its platform tag.
"""

import os
import re
import struct
import subprocess
import unittest

from layout import header

ARM64_DIR = os.environ.get("Q9_ARM64_DIR", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "arm64"))
SERVER_DIR = os.path.join(ARM64_DIR, "pkg", "bootstrap", "server")
ELF = os.path.join(SERVER_DIR, "bootstrap.elf")
EFI = os.path.join(SERVER_DIR, "bootstrap.efi")
# Each image, its board object and the platform name it is built with.
IMAGES = {"bootstrap": ("zynqmp_platform", "zynqmp"),
          "bootstrap-generic": ("generic_platform", "generic")}
OBJDUMP = "aarch64-linux-gnu-objdump"

R_AARCH64_ABS64 = 257
R_AARCH64_GLOB_DAT = 1025
R_AARCH64_RELATIVE = 1027
SHT_SYMTAB, SHT_RELA, SHT_DYNSYM = 2, 4, 11
STB_WEAK = 2
OPTIONAL_SYMBOLS = ("cpu_boot_start", "cpu_boot_end",
                    "kernel_options_extra_address")


class Elf:
    """Just enough of an ELF64 little-endian reader: sections, symbols and
    RELA records."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 2 or d[5] != 1:
            raise ValueError("not an ELF64 little-endian file")
        shoff, = struct.unpack_from("<Q", d, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x3A)
        self.sections = []
        for i in range(shnum):
            (name, type_, flags, addr, offset, size, link, info, align,
             entsize) = struct.unpack_from("<IIQQQQIIQQ", d, shoff + i * shentsize)
            self.sections.append(dict(name=name, type=type_, addr=addr,
                                      offset=offset, size=size, link=link,
                                      entsize=entsize))
        names = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._string(names, s["name"])

    def _string(self, strtab, index):
        start = strtab["offset"] + index
        return self.data[start:self.data.index(b"\0", start)].decode()

    def section(self, name):
        return next(s for s in self.sections if s["name"] == name)

    def symbols(self, type_):
        table = next(s for s in self.sections if s["type"] == type_)
        strtab = self.sections[table["link"]]
        result = []
        for off in range(table["offset"], table["offset"] + table["size"], 24):
            name, info, other, shndx, value, size = struct.unpack_from(
                "<IBBHQQ", self.data, off)
            result.append(dict(name=self._string(strtab, name), bind=info >> 4,
                               shndx=shndx, value=value, size=size))
        return result

    def relocations(self):
        result = []
        for s in self.sections:
            if s["type"] != SHT_RELA:
                continue
            for off in range(s["offset"], s["offset"] + s["size"], 24):
                offset, info, addend = struct.unpack_from("<QQq", self.data, off)
                result.append(dict(offset=offset, type=info & 0xFFFFFFFF,
                                   sym=info >> 32, addend=addend))
        return result


def self_relocate(image, relocations, base):
    """What the start-up stub does: relative records get base + addend; the
    records of every other type are skipped."""
    image = bytearray(image)
    for r in relocations:
        if r["type"] == R_AARCH64_RELATIVE:
            struct.pack_into("<Q", image, r["offset"], base + r["addend"])
    return image


class Platform_image_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.elf = Elf(ELF)
        with open(EFI, "rb") as f:
            cls.efi = f.read()
        cls.relocs = cls.elf.relocations()
        cls.symtab = {s["name"]: s for s in cls.elf.symbols(SHT_SYMTAB) if s["name"]}
        cls.dynsym = cls.elf.symbols(SHT_DYNSYM)

    def word(self, image, address):
        return struct.unpack_from("<Q", image, address)[0]

    def test_optional_addresses_read_0_after_self_relocation(self):
        for name in OPTIONAL_SYMBOLS:
            with self.subTest(symbol=name):
                sym = self.symtab.get(name)
                self.assertIsNotNone(sym, "the platform code refers to it")
                self.assertEqual(sym["shndx"], 0, "undefined")
                self.assertEqual(sym["bind"], STB_WEAK, "weak")

                index = next(i for i, s in enumerate(self.dynsym) if s["name"] == name)
                slots = [r for r in self.relocs if r["sym"] == index]
                self.assertTrue(slots, "reached through a relocated slot, "
                                "not computed relative to the code")
                relative_at = {r["offset"] for r in self.relocs
                               if r["type"] == R_AARCH64_RELATIVE}
                for r in slots:
                    self.assertIn(r["type"], (R_AARCH64_GLOB_DAT, R_AARCH64_ABS64))
                    self.assertNotIn(r["offset"], relative_at,
                                     "a relative record would give the load address")
                    for base in (0, 0x40000000, 0x7FF00000):
                        image = self_relocate(self.efi, self.relocs, base)
                        self.assertEqual(self.word(image, r["offset"]), 0,
                                         "slot 0x%x at base 0x%x" % (r["offset"], base))

    def test_platform_table_holds_the_board_object(self):
        start = self.symtab["__start_platform_table"]["value"]
        stop = self.symtab["__stop_platform_table"]["value"]
        board = self.symtab["zynqmp_platform"]
        self.assertEqual(stop - start, 8, "one entry")
        base = 0x40000000
        image = self_relocate(self.efi, self.relocs, base)
        self.assertEqual(self.word(image, start), base + board["value"])

    def test_board_object_is_complete_at_link_time(self):
        # Its two table pointers (the two bases) are relocated data that
        # points into the board's table of virtual operations; its third
        # pointer is the platform name the kernel info page gets.
        board = self.symtab["zynqmp_platform"]
        vtable = self.symtab["_ZTV15Platform_zynqmp"]
        inside = {r["offset"] - board["value"]: r["addend"] for r in self.relocs
                  if r["type"] == R_AARCH64_RELATIVE
                  and board["value"] <= r["offset"] < board["value"] + board["size"]}
        self.assertEqual(len(inside), 3, inside)
        into_vtable = {at: t for at, t in inside.items()
                       if vtable["value"] <= t < vtable["value"] + vtable["size"]}
        self.assertEqual(len(into_vtable), 2, inside)
        (name_at,) = set(inside) - set(into_vtable)
        name = inside[name_at]
        self.assertEqual(self.efi[name:name + len(b"zynqmp") + 1], b"zynqmp\0",
                         "the name pointer at +%d" % name_at)

    def disassemble(self, symbol):
        sym = self.symtab[symbol]
        out = subprocess.run(
            [OBJDUMP, "-d", "--no-show-raw-insn",
             "--start-address=%d" % sym["value"],
             "--stop-address=%d" % (sym["value"] + sym["size"]), ELF],
            capture_output=True, text=True, check=True, timeout=60).stdout
        return [m.group(1) for m in re.finditer(r"^\s+[0-9a-f]+:\s+(.*)$", out, re.M)]

    def test_each_register_access_is_one_access_of_its_width(self):
        # The register's address is base + offset in two registers; the
        # object's own fields are read through an immediate offset.
        cases = {
            "_ZN19Mmio_register_block5read8Em": "ldrb",
            "_ZN19Mmio_register_block6read16Em": "ldrh",
            "_ZN19Mmio_register_block6read32Em": "ldr",
            "_ZN19Mmio_register_block6write8Emj": "strb",
            "_ZN19Mmio_register_block7write16Emj": "strh",
            "_ZN19Mmio_register_block7write32Emj": "str",
        }
        for symbol, mnemonic in cases.items():
            with self.subTest(function=symbol):
                code = self.disassemble(symbol)
                accesses = [i for i in code if re.match(r"(ld|st)\w*\s", i)
                            and re.search(r"\[x\d+, x\d+\]", i)]
                self.assertEqual(len(accesses), 1, code)
                self.assertEqual(accesses[0].split()[0], mnemonic, code)
                if mnemonic in ("ldr", "str"):
                    self.assertRegex(accesses[0], r"\s+w\d+,", "32 bits wide")
                stores = [i for i in code if re.match(r"st\w*\s", i)]
                self.assertEqual(len(stores), 1 if mnemonic.startswith("st") else 0, code)

    def test_kernel_configuration_assertion_texts(self):
        for text in (b"pkg/bootstrap/server/src/ARCH-arm64/platform\0",
                     b"virtual void Platform_arm::setup_kernel_config(q9_kernel_info_t*)\0",
                     b"kernel_type != EL_Support::Unknown\0",
                     b"Kernel requires EL2 (virtualization) but running in EL1.\0"):
            with self.subTest(text=text):
                self.assertIn(text, self.efi)


class One_platform_per_image_test(unittest.TestCase):
    def test_each_image_links_one_platform_and_names_it(self):
        fmt = header("boot_image_format.h")
        magic = fmt["platform_tag_magic"].encode()
        for name, (board, platform) in IMAGES.items():
            with self.subTest(image=name):
                elf = Elf(os.path.join(SERVER_DIR, name + ".elf"))
                symtab = {s["name"]: s for s in elf.symbols(SHT_SYMTAB) if s["name"]}
                start = symtab["__start_platform_table"]["value"]
                stop = symtab["__stop_platform_table"]["value"]
                self.assertEqual(stop - start, 8, "one entry")
                entry = next(r for r in elf.relocations() if r["offset"] == start)
                self.assertEqual(entry["addend"], symtab[board]["value"])
                for other, _ in IMAGES.values():
                    if other != board:
                        self.assertNotIn(other, symtab)
                with open(os.path.join(SERVER_DIR, name + ".efi"), "rb") as f:
                    data = f.read()
                self.assertEqual(data.count(magic), 1)
                at = data.index(magic) + fmt["platform_tag_magic_size"]
                field = data[at:at + fmt["platform_tag_name_size"]]
                self.assertEqual(field, platform.encode().ljust(len(field), b"\0"))


if __name__ == "__main__":
    unittest.main()
