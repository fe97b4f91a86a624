"""Boot images for emulator runs, and readers for what goes into them.

build() makes a boot image with the project's image tool from the stand-in
payloads (or any files); Elf and Boot_data read the ELF payloads and the
boot data the tool appended (PE headers: tools/pecoff.py), so that tests can
derive the addresses a boot must show from the inputs themselves.
Python 3 standard library only.
"""

import os
import struct
import subprocess
import tempfile
from dataclasses import dataclass, field
from typing import List, Optional

import harness
import pecoff
from layout import header

TOOL = os.environ.get("Q9IMAGE") or os.path.join(harness.BUILD_DIR, "tools", "image-tool", "q9image")

_image = header("boot_image_format.h")
_kip = header("kip_layout.h")
_kopts = header("kernel_options_layout.h")
_mbi = header("mbi_layout.h")

PAGE = _image["page_size"]
DEFAULT_CMDLINE = _image["default_loader_cmdline"]
DEFAULT_MOD_ADDR = _image["default_mod_addr"]

# Module types of the boot image records.
PLAIN, KERNEL, PAGER, ROOTTASK = (_image[n] for n in ("Mod_plain", "Mod_kernel", "Mod_pager0",
                                                      "Mod_roottask"))
FLAG = {PLAIN: "--module", KERNEL: "--kernel", PAGER: "--pager",
        ROOTTASK: "--roottask"}

# Layout of the appended boot data.
IMAGE_INFO_MAGIC = _image["image_info_magic"].encode() + b"\0"
II_IMAGE_END = _image["ii_image_end"]
II_MODINFO_OFFSET = _image["ii_modinfo_offset"]
MODINFO_MAGIC = _image["modinfo_hdr_magic"].encode()
MH_COUNT, MH_CMDLINE, MH_FIRST = (_image[n] for n in ("mh_module_count", "mh_cmdline_offset",
                                                      "mh_first_module_offset"))
MODULE_RECORD = _image["mod_info_size"]
MI_FLAGS, MI_START, MI_SIZE, MI_NAME, MI_CMDLINE, MI_MD5_ALT, MI_MD5, MI_ATTRS = (
    _image[n] for n in ("mi_flags", "mi_start_offset", "mi_size", "mi_name_offset",
                        "mi_cmdline_offset", "mi_md5_alt_offset", "mi_md5_offset",
                        "mi_attrs_offset"))

# The module information block.
MBI_HEADER, MBI_ENTRY = _mbi["header_size"], _mbi["entry_size"]

# Program header types: ELF's own, and the kernel's info page and options.
PT_LOAD, PT_DYNAMIC = 1, 2
PT_KIP, PT_KOPTIONS = _kip["pt_kip"], _kip["pt_koptions"]
KIP_OFF_NODE = _kip["off_node"]
KOPTS_SIZE = _kopts["size"]
KOPTS_OFF_NODE = _kopts["off_node"]


def payload_dir(board="zcu102"):
    return os.path.join(harness.ARM64_DIR, "payloads", board)


def payload_workdir(board, needed, prefix, loader=None):
    """A new temporary folder with the board's payloads (links) and two plain
    data files, table.bin and one.bin, side by side so that module names are
    short. Fails when one of needed (names in the payload folder), the
    tools or the loader (default: the ZynqMP one) are not built."""
    payloads = payload_dir(board)
    missing = [p for p in [TOOL, loader or harness.LOADER_IMAGE] +
               [os.path.join(payloads, f) for f in needed] if not os.path.exists(p)]
    if missing:
        raise AssertionError("not built: " + ", ".join(missing))
    directory = tempfile.mkdtemp(prefix=prefix)
    for f in os.listdir(payloads):
        if f.endswith(".elf"):
            os.symlink(os.path.join(payloads, f), os.path.join(directory, f))
    with open(os.path.join(directory, "table.bin"), "wb") as f:
        f.write(bytes(range(256)) * 23 + b"end")
    with open(os.path.join(directory, "one.bin"), "wb") as f:
        f.write(b"\x5a")
    return directory


def up(value, align=PAGE):
    return (value + align - 1) // align * align


@dataclass
class Module:
    """One record: its type, the file (a name relative to the payload
    directory is also the module's name), its arguments and attributes."""
    type: int
    file: str
    args: Optional[str] = None
    attrs: dict = field(default_factory=dict)

    @property
    def cmdline(self):
        return self.file + (" " + self.args if self.args is not None else "")


def kernel(file="kernel.elf", args=None, **attrs):
    return Module(KERNEL, file, args, attrs)


def pager(file="root-pager.elf", args=None, **attrs):
    return Module(PAGER, file, args, attrs)


def roottask(file="root-task.elf", args=None, **attrs):
    return Module(ROOTTASK, file, args, attrs)


def plain(file, args=None, **attrs):
    return Module(PLAIN, file, args, attrs)


def standard_set(kernel_args=None):
    return [kernel(args=kernel_args), pager(), roottask()]


def build(out, modules: List[Module], cmdline=None, board="zcu102",
          directory=None, loader=None, unchecked=False, el=None):
    """Builds a boot image at out; module files are looked up in directory
    (default: the board's stand-in payloads), and their names are the paths
    relative to it. Reproducible (SOURCE_DATE_EPOCH, fixed creation data).
    unchecked: also an image whose boot the tool sees would stop.
    el: the exception level the check plans the boot at (None: the board's)."""
    cmd = [TOOL, "build", "-o", os.path.abspath(out),
           "--loader", loader or harness.LOADER_IMAGE,
           "--host", "e2e", "--user", "e2e", "--name", "e2e"]
    if unchecked:
        cmd.append("--unchecked")
    if el is not None:
        cmd += ["--el", str(el)]
    if cmdline is not None:
        cmd += ["--cmdline", cmdline]
    for m in modules:
        cmd += [FLAG[m.type], m.file]
        if m.args is not None:
            cmd += ["--args", m.args]
        for k, v in m.attrs.items():
            cmd += ["--attr", "%s=%s" % (k, v)]
    subprocess.run(cmd, check=True, timeout=60, capture_output=True,
                   cwd=directory or payload_dir(board),
                   env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
    check_round_trip(out, unchecked, el)
    return out


def check_round_trip(image, unchecked=False, el=None):
    """Every image the tests build comes back byte for byte from what
    extract --all writes (the modules, the loader, the manifest); one built
    unchecked is rebuilt unchecked, one checked at an exception level at
    that level."""
    with tempfile.TemporaryDirectory(prefix="q9-round-trip-") as d:
        folder, again = os.path.join(d, "x"), os.path.join(d, "again.efi")
        for cmd in ([TOOL, "extract", image, "--all", "-d", folder],
                    [TOOL, "build", "-o", again, "--manifest", os.path.join(folder, "q9image.manifest")]
                    + (["--unchecked"] if unchecked else [])
                    + (["--el", str(el)] if el is not None else [])):
            r = subprocess.run(cmd, timeout=60, capture_output=True, text=True)
            if r.returncode:
                raise AssertionError("round trip of %s: %s" % (image, r.stderr))
        with open(image, "rb") as a, open(again, "rb") as b:
            if a.read() != b.read():
                raise AssertionError("round trip of %s: the image built from the manifest differs" % image)


@dataclass
class Segment:
    type: int
    flags: int
    offset: int
    paddr: int
    filesz: int
    memsz: int
    align: int


class Elf:
    """The parts of an ELF64 file the loader reads."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF":
            raise ValueError("%s: not an ELF file" % path)
        self.entry, phoff = struct.unpack_from("<QQ", d, 24)
        phentsize, phnum = struct.unpack_from("<HH", d, 54)
        self.segments = []
        for i in range(phnum):
            t, fl, off, _vaddr, paddr, filesz, memsz, align = \
                struct.unpack_from("<IIQQQQQQ", d, phoff + i * phentsize)
            if t:
                self.segments.append(Segment(t, fl, off, paddr, filesz,
                                             memsz, align))

    def loaded(self):
        """Segments that occupy memory (PT_LOAD with a memory size)."""
        return [s for s in self.segments if s.type == PT_LOAD and s.memsz]

    def has_dynamic(self):
        return any(s.type == PT_DYNAMIC and s.memsz for s in self.segments)

    def _segment(self, type_):
        return next(s for s in self.segments if s.type == type_)

    def kip_address(self, node):
        """Where the node's kernel info page lies at the image's own
        addresses: the page of the KIP segment that carries the node."""
        s = self._segment(PT_KIP)
        for at in range(0, s.filesz, PAGE):
            if self.data[s.offset + at + KIP_OFF_NODE] == node:
                return s.paddr + at
        raise LookupError("no KIP for node %d" % node)

    def placeholder_room(self):
        """Characters the "utest_opts=" feature placeholder has room for."""
        s = self._segment(PT_KIP)
        page = self.data[s.offset:s.offset + s.filesz]
        at = page.index(b"utest_opts=") + len(b"utest_opts=")
        return len(page[at:at + page[at:].index(b"\0")])

    def options_address(self, node):
        s = self._segment(PT_KOPTIONS)
        for at in range(0, s.filesz, KOPTS_SIZE):
            n, = struct.unpack_from("<I", self.data,
                                    s.offset + at + KOPTS_OFF_NODE)
            if n == node:
                return s.paddr + at
        raise LookupError("no kernel options for node %d" % node)


@dataclass
class Record:
    index: int
    type: int
    rva: int          # of the module's data
    size: int
    name: str
    cmdline: str


class Boot_data:
    """The boot data appended to a built image, with addresses relative to
    the image base (add the load address)."""

    def __init__(self, path):
        self.pe = pecoff.read(path)
        d = self.pe.data
        at = d.find(MODINFO_MAGIC)
        if at < 0:
            raise ValueError("%s: no module information" % path)
        self.header_rva = self.pe.rva_of(at)
        info = d.find(IMAGE_INFO_MAGIC)
        # The end of the loader's own code and data, relative to the base.
        self.image_end_rva, = struct.unpack_from("<Q", d, info + II_IMAGE_END)
        count, = struct.unpack_from("<I", d, at + MH_COUNT)
        cmdline_off, first = struct.unpack_from("<QQ", d, at + MH_CMDLINE)
        self.cmdline, end = self._string(at + cmdline_off)
        self.records = []
        for i in range(count):
            r = at + first + i * MODULE_RECORD
            flags, start = struct.unpack_from("<Qq", d, r + MI_FLAGS)
            size, = struct.unpack_from("<I", d, r + MI_SIZE)
            name, e1 = self._string(r + struct.unpack_from("<Q", d, r + MI_NAME)[0])
            cmd, e2 = self._string(r + struct.unpack_from("<Q", d, r + MI_CMDLINE)[0])
            _, e3 = self._string(r + struct.unpack_from("<Q", d, r + MI_MD5_ALT)[0])
            _, e4 = self._string(r + struct.unpack_from("<Q", d, r + MI_MD5)[0])
            end = max(end, e1, e2, e3, e4)
            self.records.append(Record(i, flags & _image["mod_type_mask"], self.pe.rva_of(r + start),
                                       size, name, cmd))
        # The module information area: the header up to its last string.
        self.modinfo_end_rva = self.pe.rva_of(end - 1) + 1

    def _string(self, at):
        end = self.pe.data.index(b"\0", at)
        return self.pe.data[at:end].decode("latin-1"), end + 1
