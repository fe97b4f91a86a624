"""What the loader prints on the emulated ZCU102 before the kernel starts,
derived from the inputs alone: the image's own boot data, the ELF files, the
load address, the RAM size and the loader command line. Expected_boot walks
the loader's placement (the probe and RAM lines, where the modules move,
where the images load, the KIP and options records found, the entries, the
regions list at the end); the end-to-end tests compare boots with it line
by line, and the generic boot's model (generic_model.py) starts from it.
Python 3 standard library only.
"""

import os
import re
import subprocess
import zlib
from dataclasses import dataclass

import harness
import images
from images import KERNEL, PAGER, ROOTTASK, PLAIN, PAGE, up
from layout import header

LOAD = harness.DEFAULT_LOAD_ADDRESS
MIB = 1 << 20
SCAN_CEILING = 0x80000000   # the probe never looks at or above 2 GiB
DEFAULT_MODADDR = int(images.DEFAULT_CMDLINE.split("-modaddr")[1].split()[0], 0)
KERNEL_MIN_ALIGN = 0x200000
ALL_ONES = (1 << 64) - 1

GREETING = "EFI Q9::Bootstrap"
TYPE_NAMES = {KERNEL: "Kern  ", PAGER: "Pager0", ROOTTASK: "Root  ",
              PLAIN: "Root  "}
BUILD_INFO = os.path.join(harness.ARM64_DIR, "pkg", "bootstrap", "server",
                          "generated", "build_info.h")

# Kernel options record: flags, magic and version as the header defines them.
_KOPTS = header("kernel_options_layout.h")
F_WAIT, F_SERIAL_ESC, F_NOSERIAL, F_NOKDX, F_KMEMSIZE, F_TBUF_ENTRIES, F_OUT_BUF, \
    F_UART_VALID, F_KDX_CMD = (_KOPTS[f] for f in (
        "F_wait", "F_serial_esc", "F_noserial", "F_nokdx", "F_kmemsize", "F_tbuf_entries",
        "F_out_buf", "F_uart_valid", "F_kdx_cmd"))
KOPTS_ID = "magic %08x version %d" % (_KOPTS["magic"], _KOPTS["version"])


def lines_of(log):
    """The non-empty lines of a log, without the test firmware's own."""
    return [l for l in log.replace("\r", "").split("\n")
            if l.strip() and not l.startswith("fw: ")]


def range_text(b, e):
    return "  [%9x, %9x] {%9x}" % (b, e, e - b + 1)


def shown_name(name):
    """A module name as the loader shows it: the tail of its first word."""
    return name.split(" ")[0][-56:]


def overlaps(a, b):
    return a[0] <= b[1] and b[0] <= a[1]


def build_line(image):
    """The banner's build line of the loader inside image: the build number
    the project keeps, the date stored in the image, the compiler version."""
    with open(BUILD_INFO) as f:
        number = re.search(r'#define Q9_BUILD_NUMBER "([^"]*)"', f.read()).group(1)
    with open(image, "rb") as f:
        dates = re.findall(rb"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d UTC \d{4}",
                           f.read())
    assert len(dates) == 1, "build date in the loader image: %r" % dates
    out = subprocess.run(["aarch64-linux-gnu-g++", "-dM", "-E", "-x", "c++",
                          "-"], input="", capture_output=True, text=True,
                         check=True, timeout=60).stdout
    version = re.search(r'#define __VERSION__ "([^"]*)"', out).group(1)
    return "  Build: #%s %s, %s" % (number, dates[0].decode(), version)


def has_option(cmdline, option):
    return re.search(r"(?:^|\s)" + re.escape(option), cmdline) is not None


def c_number(digits):
    """A number as the C library reads it with base 0."""
    if digits[:2] in ("0x", "0X"):
        return int(digits, 16)
    if digits.startswith("0"):
        return int(digits, 8)
    return int(digits) if digits else 0


NUMBER = r"(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)"


def parse_number(text):
    m = re.match(NUMBER, text)
    return c_number(m.group(1)) if m else 0


def parse_mem_size(text):
    m = re.match(NUMBER + r"([GMKk]?)", text)
    if not m:
        return 0, text
    shift = {"G": 30, "M": 20, "K": 10, "k": 10, "": 0}[m.group(2)]
    return c_number(m.group(1)) << shift, text[m.end():]


@dataclass
class Used:
    begin: int
    end: int
    module: bool = False   # a ".Module" region: no obstacle for images


class Expected_boot:
    """What the loader prints before the kernel starts, for `image` loaded
    at `load` on a ZynqMP board with `ram_size` bytes of RAM at 0; modules
    is the image's module list and directory the place of its files."""

    def __init__(self, image, modules, directory, ram_size=2 << 30, load=LOAD):
        self.ram_size = ram_size
        self.base = load
        self.image = image
        self.data = images.Boot_data(image)
        self.modules = modules
        self.files = [os.path.join(directory, m.file) for m in modules]
        self.elves = {i: images.Elf(f) for i, (m, f) in
                      enumerate(zip(modules, self.files)) if m.type != PLAIN}
        cmdline = self.data.cmdline
        self.lines = [GREETING]
        if has_option(cmdline, "-wait"):
            self.lines += ["Q9 Bootstrapper is waiting for key input to continue...",
                           "    ...going on."]
        self.lines += ["Q9 Bootstrapper", build_line(image)]
        self.set_up_ram(cmdline, ram_size)
        self.used = self.image_regions()
        self.offsets = {}
        self.place_images()
        self.build_block(cmdline)
        self.load_images()
        self.final_regions()

    # --- memory ---------------------------------------------------------

    def set_up_ram(self, cmdline, ram_size):
        limit = ALL_ONES
        m = re.search(r"(?:^|\s)-maxmem=(\d*)", cmdline)
        if m:
            limit = int(m.group(1) or "0") << 20
        regions = []
        for m in re.finditer(r"(?:^|\s)-mem=(\S*)", cmdline):
            size, rest = parse_mem_size(m.group(1))
            if size and rest.startswith("@"):
                regions.append((parse_mem_size(rest[1:])[0], size))
        if not regions:
            assert self.ram_size >= SCAN_CEILING, "the model covers 2 GiB and more"
            self.lines += self.probe_lines()
            regions = [(0, SCAN_CEILING)]
        self.ram = []
        total = 0
        for start, size in regions:
            b, e = start, start + size - 1
            if limit != ALL_ONES:
                if total >= limit:
                    self.lines.append("  Dropping 'RAM' region %s due to %d MB "
                                      "size limit" % (range_text(b, e), limit >> 20))
                    continue
                if e - b >= limit - total:
                    e2 = b + limit - total - 1
                    self.lines.append("  Limiting 'RAM' region %s to %s due to "
                                      "%d MB size limit" % (range_text(b, e),
                                                            range_text(b, e2),
                                                            limit >> 20))
                    e = e2
            self.ram.append((b, e))
            total += e - b + 1
        self.ram.sort()
        for b, e in self.ram:
            self.lines.append("  RAM: %016x - %016x: %dkB" % (b, e, (e - b + 1) >> 10))
        self.lines.append("  Total RAM: %dMB" % (total >> 20))

    def probe_lines(self):
        top = self.base + max(self.data.pe.size_of_image, self.data.image_end_rva)
        limit = SCAN_CEILING if top >= SCAN_CEILING else up(top, MIB)
        start = MIB
        while start < limit:
            start <<= 1
        return ["  Scanning up to %d MB RAM, starting at offset %dMB"
                % (SCAN_CEILING >> 20, start >> 20),
                "  Memory size is %dMB (%08x - %08x)"
                % (SCAN_CEILING >> 20, 0, SCAN_CEILING - 1)]

    def image_regions(self):
        d = self.data
        used = [Used(self.base + d.pe.entry_rva, self.base + d.image_end_rva - 1),
                Used(self.base + d.header_rva, self.base + d.modinfo_end_rva - 1)]
        self.bootstrap = (used[0].begin, used[0].end)
        self.modinfo = (used[1].begin, used[1].end)
        for r in d.records:
            used.append(Used(self.base + r.rva, self.base + r.rva + max(r.size, 2) - 1, True))
        return used

    def in_ram(self, b, e):
        return any(rb <= b and e <= re_ for rb, re_ in self.ram)

    def lowest_free(self, size, lowest, align):
        """The loader's free RAM search: the lowest aligned block of size
        bytes at or above lowest that overlaps no region."""
        lowest = max(lowest, 8)
        used = [(u.begin, u.end) for u in self.used]
        for rb, re_ in self.ram:
            if lowest >= re_:
                continue
            c = up(max(lowest, rb), align)
            while c + size - 1 <= re_:
                hits = [u for u in used if overlaps(u, (c, c + size - 1))]
                if not hits:
                    return c
                c = up(min(u[1] for u in hits) + 1, align)
        raise AssertionError("the model finds no free RAM")

    # --- images ---------------------------------------------------------

    def find_module(self, type_, node=0):
        for i, m in enumerate(self.modules):
            if m.type == type_ and node_matches(m.attrs.get("nodes"), node):
                return i
        return None

    def place_images(self):
        self.kernel = self.find_module(KERNEL)
        self.pager = self.find_module(PAGER)
        self.roottask = self.find_module(ROOTTASK)
        for index, min_align in ((self.kernel, KERNEL_MIN_ALIGN),
                                 (self.pager, 0), (self.roottask, 0)):
            if index is not None:
                self.reserve(index, min_align)

    def reserve(self, index, min_align):
        m, elf = self.modules[index], self.elves[index]
        self.lines.append("  Scanning %s" % m.file)
        segments = elf.loaded()
        relocate = bool(m.attrs.get("reloc"))
        for s in segments:
            rng = (s.paddr, s.paddr + s.memsz - 1)
            if not self.in_ram(*rng) or any(
                    overlaps(rng, (u.begin, u.end)) for u in self.used if not u.module):
                relocate = True
        offset = 0
        low = min(s.paddr for s in segments)
        high = max(s.paddr + s.memsz - 1 for s in segments)
        if relocate and elf.has_dynamic() and low < high:
            align = max([1] + [s.align for s in segments])
            if align < min_align:
                align = KERNEL_MIN_ALIGN
            base = low // align * align
            offset = self.lowest_free(high + 1 - base, 0, align) - base
        self.offsets[index] = offset
        for s in segments:
            self.used.append(Used(s.paddr + offset, s.paddr + offset + s.memsz - 1))

    # --- module information ---------------------------------------------

    def build_block(self, cmdline):
        records = self.data.records
        strings = sum((len(r.cmdline) + 1 + 7) & ~7 for r in records)
        alloc = up(images.MBI_HEADER + images.MBI_ENTRY * len(records) + strings)
        self.mbi = self.lowest_free(alloc, 0, PAGE)
        self.used.append(Used(self.mbi, self.mbi + alloc - 1))
        self.mbi_region = (self.mbi, self.mbi + alloc - 1)

        m = re.search(r"(?:^|\s)-modaddr(.?)(.*)", cmdline)
        mod_addr = DEFAULT_MODADDR
        if m and m.group(1):
            mod_addr = parse_number(m.group(2))
        mod_addr = up(mod_addr)
        self.used = [u for u in self.used if not u.module]
        total = sum(up(r.size) for r in records)
        target = self.lowest_free(total, mod_addr, PAGE)
        self.lines.append("  Moving up to %d modules behind %x" % (len(records), mod_addr))
        order = sorted(records, key=lambda r: r.rva)
        self.dest = {}
        for r in order:
            self.dest[r.index] = target
            target += up(r.size)
        # Modules that move up go first, highest first; then the others,
        # lowest first (none of the runs here overlaps its own source).
        k = 0
        while k < len(order) and self.base + order[k].rva <= self.dest[order[k].index]:
            k += 1
        for r in order[:k][::-1] + order[k:]:
            src, dest = self.base + r.rva, self.dest[r.index]
            if src != dest:
                self.lines.append("  moving module %02d { %x-%x } -> { %x-%x } [%d]"
                                  % (r.index, src, src + r.size - 1, dest,
                                     dest + r.size - 1, r.size))
        # Block entries: kernel, root pagers and root tasks in record order,
        # then the rest.
        self.entries = [r for r in records if r.type in (KERNEL, PAGER, ROOTTASK)] + \
                       [r for r in records if r.type not in (KERNEL, PAGER, ROOTTASK)]
        # The moved modules' regions, merged where they share a page.
        self.module_pieces = merge([(self.dest[r.index],
                                     self.dest[r.index] + max(r.size, 2) - 1)
                                    for r in order])

    # --- loading ----------------------------------------------------------

    def load(self, index):
        m = self.modules[index]
        offset = self.offsets[index]
        text = "  Loading " + shown_name(m.file)
        if offset:
            text += " (offset %s0x%x)" % ("+" if offset > 0 else "-", abs(offset))
        self.lines.append(text)
        # The loaded module's image is free from here on.
        record = self.data.records[index]
        b = self.dest[index]
        e = b + record.size - 1
        for rng in ((b, up(e + 1) - 1), (b, e)):
            piece = next((p for p in self.module_pieces
                          if p[0] <= rng[0] and rng[1] <= p[1]), None)
            if piece:
                self.module_pieces.remove(piece)
                if piece[0] < rng[0]:
                    self.module_pieces.append((piece[0], rng[0] - 1))
                if rng[1] < piece[1]:
                    self.module_pieces.append((rng[1] + 1, piece[1]))
                break
        return self.elves[index].entry + self.offsets[index]

    def load_images(self):
        self.kernel_entry = self.load(self.kernel)
        kernel = self.elves[self.kernel]
        self.kip = kernel.kip_address(0) + self.offsets[self.kernel]
        self.lines.append("  found node 0 kernel info page (via ELF) at 0x%x" % self.kip)
        self.pager0_ip = self.roottask_ip = 0
        if self.pager is None:
            self.lines.append("  WARNING: No pager0 module for node 0 -- setup might not boot!")
        else:
            self.pager0_ip = self.load(self.pager)
        if self.roottask is None:
            self.lines.append("  WARNING: No roottask module for node 0 -- setup might not boot!")
        else:
            self.roottask_ip = self.load(self.roottask)
        self.options = kernel.options_address(0) + self.offsets[self.kernel]
        self.lines.append("  found node 0 kernel options (via ELF) at 0x%x" % self.options)
        m = re.search(r"(?:^|\s)-utest_opts=(\S*)", self.entries[0].cmdline)
        if m and len(m.group(1)) > kernel.placeholder_room():
            self.lines.append("Warning: -utest_opts= argument too long for feature "
                              "placeholder. Truncated to fit.")
        self.lines.append("  Pager0 config    node: 0   ip:%08x" % self.pager0_ip)
        self.lines.append("  Roottask config  node: 0   ip:%08x" % self.roottask_ip)

    def final_regions(self):
        regions = [(self.mbi_region, "Root  ", "mbi_rt"),
                   (self.modinfo, "Boot  ", "modinfo")]
        regions += [(p, "Root  ", "Module") for p in merge(self.module_pieces)]
        for index in (self.kernel, self.pager, self.roottask):
            if index is None:
                continue
            off = self.offsets[index]
            segs = [(s.paddr + off, s.paddr + off + s.memsz - 1)
                    for s in self.elves[index].loaded()]
            for p in merge(segs):
                regions.append((p, TYPE_NAMES[self.modules[index].type],
                                shown_name(self.modules[index].file)))
        regions.sort()
        self.regions = [r[0] for r in regions]
        self.lines.append("Regions of list 'regions'")
        for (b, e), type_name, name in regions:
            self.lines.append("  %s %s %s" % (range_text(b, e), type_name, name))
        kernel_cmdline = self.entries[0].cmdline
        self.lines.append("  Starting kernel %s at %08x" % (shown_name(kernel_cmdline),
                                                           self.kernel_entry))

    # --- what the stand-in kernel reports ---------------------------------

    def module_report(self):
        out = []
        for i, r in enumerate(self.entries):
            with open(self.files[r.index], "rb") as f:
                crc = zlib.crc32(f.read())
            start = self.dest[r.index]
            out.append('standin:   module %d: type %d %016x - %016x size %d crc32 '
                       '%08x cmdline "%s"' % (i, r.type, start, start + r.size,
                                              r.size, crc, r.cmdline))
        return out


def merge(ranges):
    """Regions of one kind merge when the next one begins in the page in
    which the previous one ends, or before."""
    out = []
    for b, e in sorted(ranges):
        if out and b // PAGE * PAGE <= up(out[-1][1]):
            out[-1] = (out[-1][0], max(out[-1][1], e))
        else:
            out.append((b, e))
    return out


def node_matches(nodes, node):
    if not nodes:
        return True
    for item in nodes.split(":"):
        first, _, last = item.partition("-")
        if int(first or 0) <= node <= int(last if _ else first or 0):
            return True
    return False


def loader_lines(log):
    """The loader's part of a log: from the greeting to the kernel start."""
    lines = lines_of(log)
    start = next(i for i, l in enumerate(lines) if l.startswith(GREETING))
    end = next((i for i, l in enumerate(lines) if l.startswith("  Starting kernel ")),
               len(lines) - 1)
    return lines[start:end + 1]
