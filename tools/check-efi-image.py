#!/usr/bin/env python3
"""Checks the loader's PE file (and the ELF it was made from) against the form
the firmware and gnu-efi's start-up stub need; with --pad, first pads the file
to the image size its header states.

PE: a PE32+ UEFI application for AArch64 (machine 0xAA64, subsystem 10),
image base 0, section alignment 4096, entry point at RVA 0x1000, no base
relocation directory, two sections (.text, then .data) whose file bytes lie at
their RVAs, and a file at least as long as the image.

ELF: every dynamic relocation is R_AARCH64_RELATIVE (the only kind the stub
applies), except empty records and those against undefined weak symbols,
which stay 0; each patches a word of the writable PE section. Every
allocated section the program uses (all but the linker's symbol and hash
tables and the build id) lies inside the PE sections, with the bytes it was
linked with.

Exit status 0 when all holds; otherwise each fault is printed and the status is 1.
"""

import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pecoff import Pe  # noqa: E402

IMAGE_FILE_MACHINE_ARM64 = 0xAA64
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_EFI_APPLICATION = 10
SECTION_ALIGNMENT = 0x1000
ENTRY_RVA = 0x1000
BASE_RELOC_DIRECTORY = 5

R_AARCH64_NONE = 0
R_AARCH64_RELATIVE = 1027
SHT_RELA = 4
SHT_DYNAMIC = 6
SHT_NOBITS = 8
SHF_ALLOC = 2
SHN_UNDEF = 0
STB_WEAK = 2
# Allocated by the linker for its own use; the program never reads them.
LINK_TIME_ONLY = {".dynsym", ".dynstr", ".hash", ".gnu.hash", ".note.gnu.build-id"}


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError("not a little-endian ELF64 file")
        self.data = data
        shoff = struct.unpack_from("<Q", data, 40)[0]
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 58)
        self.sections = []
        for i in range(shnum):
            (name, typ, flags, addr, offset, size, link, info, align,
             entsize) = struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
            self.sections.append({"name_off": name, "type": typ, "flags": flags, "addr": addr,
                                  "offset": offset, "size": size, "link": link,
                                  "entsize": entsize})
        names = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._string(names, s["name_off"])

    def _string(self, strtab, offset):
        start = strtab["offset"] + offset
        return self.data[start:self.data.index(b"\0", start)].decode("ascii", "replace")

    def section(self, name):
        return next((s for s in self.sections if s["name"] == name), None)

    def symbols(self, symtab):
        strtab = self.sections[symtab["link"]]
        result = []
        for i in range(symtab["size"] // 24):
            name, info, _, shndx, value, _ = struct.unpack_from(
                "<IBBHQQ", self.data, symtab["offset"] + 24 * i)
            result.append({"name": self._string(strtab, name), "bind": info >> 4,
                           "shndx": shndx, "value": value})
        return result

    def dynamic_relocations(self):
        """(section name, offset, type, symbol or None) of each allocated RELA record."""
        for s in self.sections:
            if s["type"] != SHT_RELA or not s["flags"] & SHF_ALLOC:
                continue
            symbols = self.symbols(self.sections[s["link"]]) if s["link"] else []
            for i in range(s["size"] // 24):
                offset, info, _ = struct.unpack_from("<QQq", self.data, s["offset"] + 24 * i)
                sym = info >> 32
                yield s["name"], offset, info & 0xFFFFFFFF, symbols[sym] if sym else None


def check_pe(pe, file_size):
    faults = []

    def expect(cond, text):
        if not cond:
            faults.append(text)

    expect(pe.machine == IMAGE_FILE_MACHINE_ARM64, f"machine {pe.machine:#x}, not 0xaa64")
    expect(pe.magic == PE32_PLUS_MAGIC, f"optional header magic {pe.magic:#x}, not PE32+")
    expect(pe.subsystem == SUBSYSTEM_EFI_APPLICATION,
           f"subsystem {pe.subsystem}, not 10 (EFI application)")
    expect(pe.image_base == 0, f"image base {pe.image_base:#x}, not 0")
    expect(pe.section_alignment == SECTION_ALIGNMENT,
           f"section alignment {pe.section_alignment:#x}, not 0x1000")
    expect(pe.entry_rva == ENTRY_RVA, f"entry point RVA {pe.entry_rva:#x}, not 0x1000")
    expect(pe.size_of_image % SECTION_ALIGNMENT == 0,
           f"image size {pe.size_of_image:#x} is not a multiple of the section alignment")
    expect(file_size >= pe.size_of_image,
           f"file is {file_size:#x} bytes, shorter than the image size {pe.size_of_image:#x}")
    if len(pe.directories) > BASE_RELOC_DIRECTORY:
        rva, size = pe.directories[BASE_RELOC_DIRECTORY]
        expect(rva == 0 and size == 0, f"base relocation directory present ({rva:#x}, {size:#x})")
    names = [s["name"] for s in pe.sections]
    expect(names == [".text", ".data"], f"sections {names}, not ['.text', '.data']")
    if names != [".text", ".data"]:
        return faults
    text, data = pe.sections
    expect(text["rva"] == ENTRY_RVA, f".text at RVA {text['rva']:#x}, not 0x1000")
    expect(text["rva"] + text["vsize"] <= data["rva"], ".text overlaps .data")
    expect(data["rva"] + data["vsize"] <= pe.size_of_image, ".data ends beyond the image size")
    for s in pe.sections:
        expect(s["raw_offset"] == s["rva"],
               f"{s['name']}: file offset {s['raw_offset']:#x} differs from RVA {s['rva']:#x}")
        expect(s["raw_offset"] + s["raw_size"] <= file_size,
               f"{s['name']}: raw data beyond the end of the file")
        expect(s["rva"] % SECTION_ALIGNMENT == 0, f"{s['name']}: RVA not page-aligned")
    expect(data["flags"] & 0x80000000, ".data is not writable")
    expect(text["flags"] & 0x20000000, ".text is not executable")
    return faults


def merged(ranges):
    """The ranges with touching or overlapping ones joined."""
    result = []
    for lo, hi in sorted(ranges):
        if result and lo <= result[-1][1]:
            result[-1] = (result[-1][0], max(result[-1][1], hi))
        else:
            result.append((lo, hi))
    return result


def check_elf(elf, pe, pe_data):
    faults = []
    # Firmware may map the code section read-only: every patched word must lie
    # in a writable section.
    writable = [(s["rva"], s["rva"] + s["vsize"]) for s in pe.sections
                if s["flags"] & 0x80000000]
    for section, offset, typ, sym in elf.dynamic_relocations():
        if typ == R_AARCH64_NONE:
            continue  # a record the linker left empty: nothing to apply
        if not any(lo <= offset and offset + 8 <= hi for lo, hi in writable):
            faults.append(f"{section}: relocation at {offset:#x} patches a word outside "
                          "the writable PE section")
        if typ == R_AARCH64_RELATIVE:
            continue
        if sym and sym["shndx"] == SHN_UNDEF and sym["bind"] == STB_WEAK:
            continue  # optional symbol: the stub skips it and it reads as 0
        name = sym["name"] if sym else "(none)"
        faults.append(f"{section}: relocation type {typ} at {offset:#x} against {name} "
                      "is not applied by the start-up stub")
    loaded = merged([(0, pe.size_of_headers)] +
                    [(s["rva"], s["rva"] + s["vsize"]) for s in pe.sections])
    for s in elf.sections:
        if not s["flags"] & SHF_ALLOC or not s["size"]:
            continue
        start, end = s["addr"], s["addr"] + s["size"]
        inside = any(lo <= start and end <= hi for lo, hi in loaded)
        if s["name"] not in LINK_TIME_ONLY and not inside:
            faults.append(f"{s['name']} at {start:#x} lies outside the PE sections")
        # What the program sees at run time must be what it was linked with.
        if inside and s["type"] != SHT_NOBITS:
            linked = elf.data[s["offset"]:s["offset"] + s["size"]]
            if pe_data[start:end] != linked:
                faults.append(f"{s['name']} at {start:#x}: PE bytes differ from the linked ones")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", help="the PE file")
    parser.add_argument("--elf", help="the linked ELF file the PE file was made from")
    parser.add_argument("--pad", action="store_true",
                        help="first pad the file with zeros to the image size")
    args = parser.parse_args()

    with open(args.image, "rb") as f:
        data = f.read()
    try:
        pe = Pe(data)
    except (ValueError, struct.error) as e:
        print(f"{args.image}: {e}", file=sys.stderr)
        return 1
    if args.pad and len(data) < pe.size_of_image:
        with open(args.image, "ab") as f:
            f.write(bytes(pe.size_of_image - len(data)))
        data += bytes(pe.size_of_image - len(data))

    faults = check_pe(pe, len(data))
    if args.elf:
        with open(args.elf, "rb") as f:
            try:
                faults += check_elf(Elf(f.read()), pe, data)
            except (ValueError, struct.error) as e:
                faults.append(f"{args.elf}: {e}")
    for fault in faults:
        print(f"{args.image}: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
