"""What the generic loader prints on QEMU's virt board, from the inputs and
the few facts only the firmware knows, which the log itself reports.

Generic_boot is the ZCU102's model (placement_model.Expected_boot) with three
things taken from the log instead: where the firmware loaded the image (the
"modinfo" region of the final regions list, less its place in the image),
the RAM (the lines from the banner to "Total RAM", each range checked to lie
inside the RAM QEMU was given, in order, apart, and adding up to the total),
and the areas the firmware keeps (regions of the final list that are none of
the loader's own), which are obstacles for every placement. Everything else
(the images reserved, the modules moved, the block, the loading, the KIP
and options found, the final list of the loader's own regions and the kernel
start) is derived as on the ZCU102, so a wrong placement still shows.
Python 3 standard library only.
"""

import re

import images
import placement_model
from placement_model import GREETING, Expected_boot, Used, has_option
from q9run import escapes  # tools/, on the path through harness

RAM_LINE = re.compile(r"  RAM: ([0-9a-f]{16}) - ([0-9a-f]{16}): (\d+)kB")
TOTAL_LINE = re.compile(r"  Total RAM: (\d+)MB")
REGION_LINE = re.compile(r"    \[ *([0-9a-f]+), *([0-9a-f]+)\] \{ *([0-9a-f]+)\} (\S+) +(\S+)")
REGIONS_HEADER = "Regions of list 'regions'"
BANNER = "Q9 Bootstrapper"
WAITING = "Q9 Bootstrapper is waiting for key input to continue..."
OWN_REGIONS = ("mbi_rt", "modinfo", "Module", "devicetree", "uefi")
DEVICETREE = "devicetree"   # the module holding the firmware's devicetree for the kernel
UEFI = "uefi"               # the module holding the firmware's hand-over record
# The record's size: its 64-byte header and room for a 32 KiB map, in pages.
UEFI_RECORD_SIZE = 9 * 4096


# The loader's bold on and off around its prompt as edk2's console shows
# them while the firmware's console is the loader's: the escape as "?".
_SHOWN_ESCAPES = re.compile(r"\?\[1?m")
# What the firmwares print on their own after a reset request.
FIRMWARE_RESET_LINES = ("resetting ...",)
# What the loader prints before it reads its command line ("-noserial").
EARLY_LINES = ("No RSDP found in EFI system table",)


def clean(text):
    """Serial output as text: terminal escape sequences and CRs dropped."""
    return _SHOWN_ESCAPES.sub("", escapes.clean(text))


def loader_lines(log):
    """The loader's part of a log: from the greeting to the kernel start."""
    return placement_model.loader_lines(clean(log))


def after_early_lines(lines):
    """Lines after the greeting that come after the loader has read its
    command line: neither the early lines (the console, the ACPI look-up)
    nor a firmware's own reset line."""
    return [l for l in lines if l not in EARLY_LINES + FIRMWARE_RESET_LINES
            and not l.startswith("  Console:")]


def final_regions(lines):
    """(begin, end, type, name, line) of the last regions list in lines."""
    at = max(i for i, l in enumerate(lines) if l == REGIONS_HEADER)
    out = []
    for line in lines[at + 1:]:
        m = REGION_LINE.fullmatch(line)
        if not m:
            break
        out.append((int(m.group(1), 16), int(m.group(2), 16), m.group(4), m.group(5), line))
    return out


class Generic_boot(Expected_boot):
    def __init__(self, image, modules, directory, log, ram_size, ram_base):
        self.log_lines = loader_lines(log)
        self.qemu_ram = (ram_base, ram_base + ram_size - 1)
        self.own_names = set(OWN_REGIONS) | {m.file.split(" ")[0][-56:] for m in modules}
        self.dumped = final_regions(self.log_lines)
        modinfo = [r for r in self.dumped if r[3] == "modinfo"]
        if len(modinfo) != 1:
            raise AssertionError("one modinfo region in the final list:\n" + "\n".join(self.log_lines))
        self.firmware_areas = [r for r in self.dumped if r[3] not in self.own_names]
        load = modinfo[0][0] - images.Boot_data(image).header_rva
        super().__init__(image, modules, directory, ram_size, load=load)
        self.console_notes = [l for l in self.console_lines if "ignored" in l]
        self.lines[1:1] = self.console_lines

    # --- what the platform reports, taken from the log and checked -----------

    def set_up_ram(self, cmdline, ram_size):
        log = self.log_lines
        banner = log.index(BANNER)
        start = next(i for i, l in enumerate(log) if l.startswith("  Build: ")) + 1
        end = next(i for i, l in enumerate(log) if TOTAL_LINE.fullmatch(l))
        first = next(i for i, l in enumerate(log) if l == WAITING or l == BANNER)
        self.console_lines = log[1:first]
        section = log[start:end + 1]
        self.ram = []
        for line in section:
            m = RAM_LINE.fullmatch(line)
            if m:
                b, e = int(m.group(1), 16), int(m.group(2), 16)
                if int(m.group(3)) != (e - b + 1) >> 10:
                    raise AssertionError("RAM line's size: " + line)
                self.ram.append((b, e))
        low, high = self.qemu_ram
        for (b, e), nxt in zip(self.ram, self.ram[1:] + [None]):
            if not (low <= b <= e <= high):
                raise AssertionError("RAM %x-%x outside the RAM QEMU has (%x-%x)" % (b, e, low, high))
            if nxt and nxt[0] <= e:
                raise AssertionError("RAM ranges out of order or overlapping: %x-%x, %x-%x"
                                     % (b, e, nxt[0], nxt[1]))
        total = sum(e - b + 1 for b, e in self.ram)
        if not self.ram or int(TOTAL_LINE.fullmatch(log[end]).group(1)) != total >> 20:
            raise AssertionError("RAM lines and total disagree:\n" + "\n".join(section))
        assert banner < start
        self.lines += section

    def image_regions(self):
        used = super().image_regions()
        return used + [Used(b, e) for b, e, _, _, _ in self.firmware_areas]

    def place_images(self):
        if has_option(self.data.cmdline, "-verify"):
            self.lines.append("  Verified the MD5 digests of %d modules" % len(self.data.records))
        super().place_images()

    def build_block(self, cmdline):
        """The block, the moves and, where the firmware gave a devicetree,
        its copy for the kernel, then the firmware's hand-over record: the
        block's last entries, placed once the modules have moved, each in
        the lowest free pages (the devicetree's size is the firmware's, so
        it is taken from the final list; the record's is fixed)."""
        super().build_block(cmdline)
        self.devicetree = None
        self.uefi = None
        self.used += [Used(p, q) for p, q in self.module_pieces]
        tree = [r for r in self.dumped if r[3] == DEVICETREE]
        if tree:
            self.devicetree = self.place_internal(tree[0], tree[0][1] - tree[0][0] + 1)
        record = [r for r in self.dumped if r[3] == UEFI]
        if len(record) != 1:
            raise AssertionError("one uefi region in the final list:\n" + "\n".join(self.log_lines))
        self.uefi = self.place_internal(record[0], UEFI_RECORD_SIZE)

    def place_internal(self, region, size):
        """An internal module's region (from the final list) where the
        lowest free pages of its size are; (begin, end, line)."""
        b, e, kind, name, line = region
        at = self.lowest_free(size, 0, images.PAGE)
        if (at, kind, e - b + 1) != (b, "Root", size):
            raise AssertionError("%s at %x-%x (%s), the lowest free %x bytes are at %x"
                                 % (name, b, e, kind, size, at))
        self.used.append(Used(b, e))
        return (b, e, line)

    def final_regions(self):
        super().final_regions()
        at = self.lines.index(REGIONS_HEADER)
        own = self.lines[at + 1:-1]
        listed = [(int(REGION_LINE.fullmatch(l).group(1), 16), l) for l in own]
        listed += [(b, line) for b, _, _, _, line in self.firmware_areas]
        for module in (self.devicetree, self.uefi):
            if module:
                listed.append((module[0], module[2]))
        self.lines[at + 1:-1] = [l for _, l in sorted(listed)]
