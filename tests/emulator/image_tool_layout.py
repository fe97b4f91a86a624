"""What the image tool tests recompute the boot data with: a tiny PE32+
loader, the project's one PE reader (tools/pecoff.py), attribute lists as
the format writes them, and the constants of the layout headers, read from
the headers themselves (layout.py).
"""

import hashlib
import struct

from harness import SOURCE_DIR  # noqa: F401 (puts tools/ on the path; the tests use it)
import pecoff  # noqa: E402
from layout import header  # noqa: E402

_IMAGE = header("boot_image_format.h")
INFO_MAGIC = _IMAGE["image_info_magic"].encode() + b"\0"
HDR_MAGIC = _IMAGE["modinfo_hdr_magic"].encode()
MOD_MAGIC = _IMAGE["modinfo_mod_magic"].encode()
PAGE = _IMAGE["page_size"]
DEFAULT_CMDLINE = _IMAGE["default_loader_cmdline"]
EMPTY_MD5 = hashlib.md5(b"").hexdigest()

KIP = header("kip_layout.h")
KOPTS = header("kernel_options_layout.h")
MAX_MODS = header("mbi_layout.h")["max_mods"]


def up(v, a):
    return (v + a - 1) // a * a


def tiny_loader(data_size=0x2400, info_at=0x180, bss=0x800):
    """A PE32+ image with headers, a code section and a data section whose
    last bss bytes are not in the file (a raw size below the virtual size)."""
    hdr, opt_size = 0x40, 240
    table = hdr + 24 + opt_size
    f = bytearray(0x3000 + data_size - bss)
    f[0:2] = b"MZ"
    struct.pack_into("<I", f, 0x3c, hdr)
    f[hdr:hdr + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", f, hdr + 4, 0xaa64, 2, 0, 0, 0, opt_size,
                     0x206)
    o = hdr + 24
    struct.pack_into("<H", f, o, 0x20b)
    struct.pack_into("<I", f, o + 16, 0x1000)          # entry
    struct.pack_into("<Q", f, o + 24, 0)               # image base
    struct.pack_into("<II", f, o + 32, 0x1000, 0x200)  # alignments
    struct.pack_into("<I", f, o + 56, up(0x3000 + data_size, PAGE))
    struct.pack_into("<I", f, o + 60, 0x1000)
    struct.pack_into("<H", f, o + 68, 10)
    struct.pack_into("<I", f, o + 108, 16)
    sections = [(b".text", 0x2000, 0x1000, 0x2000, 0x1000, 0x60000020),
                (b".data", data_size, 0x3000, data_size - bss, 0x3000, 0xc0000040)]
    for i, (name, vs, va, rs, rp, ch) in enumerate(sections):
        struct.pack_into("<8sIIII12xI", f, table + 40 * i, name, vs, va, rs,
                         rp, ch)
    f[0x1000:0x1004] = b"\x1f\x20\x03\xd5"  # some code
    f[0x3000 + info_at:0x3000 + info_at + 32] = INFO_MAGIC
    return bytes(f)


def parse_pe(d):
    """Size of image and sections of PE file bytes d, with the short names
    the tests use."""
    pe = pecoff.Pe(d)
    return dict(size_of_image=pe.size_of_image,
                sections=[dict(name=s["name"].encode(), vs=s["vsize"], va=s["rva"], rs=s["raw_size"],
                               rp=s["raw_offset"]) for s in pe.sections])


def width_code(n):
    return 0 if n < 1 << 8 else 1 if n < 1 << 16 else 2 if n < 1 << 32 else 3


def attr_list(pairs):
    """Records with the narrowest length fields, as the tool writes them."""
    out = b"ATTR"
    for k, v in pairs:
        k, v = k.encode(), v.encode()
        kc, vc = width_code(len(k)), width_code(len(v))
        out += bytes([0x80 | kc | vc << 2])
        out += len(k).to_bytes(1 << kc, "little") + len(v).to_bytes(1 << vc, "little")
        out += k + v
    return out + b"\0"


def attr_records(d, at):
    """Key and value of every record of the list at `at`."""
    assert d[at:at + 4] == b"ATTR"
    pos, result = at + 4, {}
    while d[pos] & 0x80:
        kw, vw = 1 << (d[pos] & 3), 1 << ((d[pos] >> 2) & 3)
        klen = int.from_bytes(d[pos + 1:pos + 1 + kw], "little")
        vlen = int.from_bytes(d[pos + 1 + kw:pos + 1 + kw + vw], "little")
        pos += 1 + kw + vw
        result[d[pos:pos + klen].decode()] = d[pos + klen:pos + klen + vlen].decode()
        pos += klen + vlen
    return result


def overlapping_sections(image):
    """The image with a third section at the data section's address."""
    d = bytearray(image)
    pe = pecoff.Pe(image)
    last = pe.sections[-1]
    struct.pack_into("<8sIIII12xI", d, pe.section_header(pe.section_count), b".ovl", 0x10000, last["rva"], 0x200,
                     len(d) - 0x200, 0x40000040)
    struct.pack_into("<H", d, pe.pe_offset + 6, pe.section_count + 1)
    return bytes(d)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def c_string(d, off):
    end = d.index(b"\0", off)
    return d[off:end].decode()
