"""Reads the headers of a PE32+ file (a UEFI image): the one Python PE reader
that the image check (check-efi-image.py) and the tests share. Offsets are
those of the PE/COFF format. Python 3 standard library only.
"""

import struct

SECTION_HEADER_SIZE = 40


class Pe:
    """The COFF header, the optional header's fields the checks use, the
    data directories and the section table of PE file bytes `data`."""

    def __init__(self, data):
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise ValueError("no MZ header")
        self.data = data
        self.pe_offset = struct.unpack_from("<I", data, 0x3C)[0]
        if data[self.pe_offset:self.pe_offset + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = self.pe_offset + 4
        (self.machine, self.section_count, _, _, _, self.optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, coff)
        opt = coff + 20
        self.optional_offset = opt
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.entry_rva = struct.unpack_from("<I", data, opt + 16)[0]
        self.image_base = struct.unpack_from("<Q", data, opt + 24)[0]
        self.section_alignment, self.file_alignment = struct.unpack_from("<II", data, opt + 32)
        self.size_of_image, self.size_of_headers = struct.unpack_from("<II", data, opt + 56)
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        self.directory_count = struct.unpack_from("<I", data, opt + 108)[0]
        self.directories = [struct.unpack_from("<II", data, opt + 112 + 8 * i)
                            for i in range(self.directory_count)]
        self.section_table = opt + self.optional_size
        self.sections = []
        for i in range(self.section_count):
            raw = struct.unpack_from("<8sIIIIIIHHI", data, self.section_header(i))
            self.sections.append({
                "name": raw[0].rstrip(b"\0").decode("ascii", "replace"),
                "vsize": raw[1], "rva": raw[2], "raw_size": raw[3], "raw_offset": raw[4],
                "flags": raw[9]})

    def section_header(self, index):
        """The file offset of section header `index`."""
        return self.section_table + SECTION_HEADER_SIZE * index

    def rva_of(self, file_offset):
        """The address, relative to the image base, where the byte at
        file_offset lands when the image is loaded."""
        for s in self.sections:
            if s["raw_offset"] <= file_offset < s["raw_offset"] + s["raw_size"]:
                return s["rva"] + file_offset - s["raw_offset"]
        raise ValueError("file offset 0x%x is in no section" % file_offset)


def read(path):
    with open(path, "rb") as f:
        return Pe(f.read())
