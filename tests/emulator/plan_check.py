"""The planned boot beside the real one: `q9image plan` runs the loader's own
code on the host, so what it prints of the end of the boot (the regions list
and the kernel start line, the KIP memory descriptors, the module information
block) must be what the loader and the stand-in kernel print in the boot's
log, line for line."""

import re
import subprocess

import images

STANDIN = "standin: "
# The stand-in kernel's dump of the devicetree it was handed ("dump=devicetree").
DEVICETREE_BYTES = re.compile(r"^standin:   devicetree bytes ([0-9a-f]{6}): ([0-9a-f]*)$", re.M)
PLAN_TIMEOUT = 60


def plan(image, *args):
    """q9image plan's result for an image: (exit status, stdout, stderr)."""
    r = subprocess.run([images.TOOL, "plan", image] + list(args), capture_output=True,
                       text=True, timeout=PLAN_TIMEOUT)
    return r.returncode, r.stdout, r.stderr


def regions_part(lines):
    """From the last "Regions of list 'regions'" to the kernel start line."""
    starts = [i for i, l in enumerate(lines) if l == "Regions of list 'regions'"]
    if not starts:
        return []
    out = []
    for l in lines[starts[-1]:]:
        out.append(l)
        if l.startswith("  Starting kernel "):
            break
    return out


def handoff_part(lines):
    """The descriptors and the module block as the stand-in kernel reports
    them, without its prefix."""
    keep = ("  mem desc ", "module information block at ", "  module ")
    out = []
    for l in lines:
        text = l[len(STANDIN):] if l.startswith(STANDIN) else None
        if text is None:
            continue
        if text.startswith(keep) or (text.startswith("  ") and "descriptor slots used" in text):
            out.append(text)
    return out


def plan_handoff_part(lines):
    keep = ("  mem desc ", "module information block at ", "  module ")
    return [l for l in lines if l.startswith(keep) or "descriptor slots used" in l]


def boot_lines(log):
    return [l for l in log.replace("\r", "").split("\n") if l.strip()]


def devicetree_from_log(log):
    """The devicetree the stand-in kernel dumped, as bytes; None when it
    dumped none. A dump with a line missing or out of order is an error."""
    lines = DEVICETREE_BYTES.findall(log.replace("\r", ""))
    if not lines:
        return None
    data = b""
    for offset, text in lines:
        if int(offset, 16) != len(data):
            raise AssertionError("devicetree dump: line at %s after %d bytes" % (offset, len(data)))
        data += bytes.fromhex(text)
    if len(data) < 8 or int.from_bytes(data[4:8], "big") != len(data):
        raise AssertionError("devicetree dump of %d bytes, not its total size" % len(data))
    return data


def plan_args(ram=None, el2=False, loaded_at=None, extra=()):
    args = list(extra)
    if loaded_at is not None:
        args += ["--loaded-at", hex(loaded_at)]
    if ram:
        args += ["--ram", ram]
    if el2:
        args += ["--el", "2"]
    return args


_DEVICETREE_CRC = re.compile(r"( crc32 )[0-9a-f]{8}( cmdline \"devicetree\")$")


def without_devicetree_crc(lines):
    """The module lines with the devicetree module's CRC left out: U-Boot
    puts a new random /chosen/rng-seed into every devicetree it hands over,
    so a recorded tree matches a boot's in everything but those bytes."""
    return [_DEVICETREE_CRC.sub(r"\1........\2", l) for l in lines]


_UEFI_CRC = re.compile(r"( crc32 )[0-9a-f]{8}( cmdline \"uefi\")$")


def without_record_crc(lines):
    """The module lines with the CRC of the firmware's hand-over record left
    out: it holds what only the firmware knows (its system table's address,
    its final memory map), which a plan does not model byte for byte."""
    return [_UEFI_CRC.sub(r"\1........\2", l) for l in lines]


_CRC = re.compile(r" crc32 [0-9a-f]{8} ")


def without_crc(lines):
    """The lines with every module's CRC left out."""
    return [_CRC.sub(" crc32 ........ ", l) for l in lines]


def assert_plan_matches_boot(test, image, log, ram=None, el2=False, loaded_at=None, extra=(),
                             random_devicetree=False):
    """The plan of image equals the boot's log in its regions list,
    descriptors and module block (random_devicetree: but for the CRC of a
    devicetree that is not the boot's own)."""
    status, out, err = plan(image, *plan_args(ram, el2, loaded_at, extra))
    test.assertEqual(status, 0, "plan of %s failed:\n%s%s" % (image, out, err))
    booted = boot_lines(log)
    planned = [l for l in out.split("\n") if l.strip()]
    test.assertEqual(regions_part(planned), regions_part(booted), "regions list of " + image)
    test.assertTrue(regions_part(booted), "the boot printed a regions list")
    mask = without_devicetree_crc if random_devicetree else list
    test.assertEqual(without_record_crc(mask(plan_handoff_part(planned))),
                     without_record_crc(mask(handoff_part(booted))),
                     "descriptors and module block of " + image)
    test.assertTrue(handoff_part(booted), "the stand-in kernel reported")


def assert_plan_stops_as_boot(test, image, message, ram=None, el2=False, loaded_at=None,
                              extra=()):
    """Where the boot stops, the plan stops with the loader's message."""
    status, out, err = plan(image, *plan_args(ram, el2, loaded_at, extra))
    test.assertEqual(status, 1, "plan of %s:\n%s%s" % (image, out, err))
    test.assertIn(message.strip(), out, image)
    test.assertIn("the boot would stop: " + message.strip().split("\n")[-1], err, image)
