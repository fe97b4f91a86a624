"""The RAM probe's memory accesses as built into the loader ELF.

Each access of the probe must be one 64-bit load or store that reaches memory
itself: the line is cleaned and invalidated to the point of coherency before
and after the access, with a full barrier between the steps, all on the same
address register. Where RAM repeats, the 0 written at 1 GiB and the marker
written at 0 sit in different cache lines, so a cached access would make a
1 GiB board look like 2 GiB; and address 0 must be accessed like any other.
"""

import os
import re
import subprocess
import unittest

ARM64_DIR = os.environ.get("Q9_ARM64_DIR", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "arm64"))
ELF = os.path.join(ARM64_DIR, "pkg", "bootstrap", "server", "bootstrap.elf")
OBJDUMP = "aarch64-linux-gnu-objdump"

READ = "_Z11phys_read64m"
WRITE = "_Z12phys_write64mm"
SCAN = "_Z8scan_ramv"

FUNCTION = re.compile(r"^[0-9a-f]+ <(?P<name>[^>]+)>:$")
INSN = re.compile(r"^\s+[0-9a-f]+:\s+(?P<text>\S.*?)\s*(?://.*)?$")


def disassemble(path):
    """Instructions per function symbol, as objdump spells them."""
    out = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", path],
                         check=True, capture_output=True, text=True).stdout
    functions, current = {}, None
    for line in out.splitlines():
        m = FUNCTION.match(line)
        if m:
            current = functions.setdefault(m.group("name"), [])
            continue
        m = INSN.match(line)
        if m and current is not None:
            current.append(" ".join(m.group("text").split()))
    return functions


def probe_access_pattern(insns, op):
    """Checks insns against: moves, dc civac; dsb sy; <op> x<v>, [x<a>];
    dsb sy; dc civac; dsb sy; ret, all on one address register. Returns an
    error text or None."""
    body = list(insns)
    while body and body[0].startswith("mov "):
        body.pop(0)
    if len(body) != 7:
        return "expected 7 instructions after the moves, got %r" % body
    m = re.fullmatch(r"dc civac, (x\d+)", body[0])
    if not m:
        return "first is not dc civac: %r" % body[0]
    a = m.group(1)
    expected = [
        "dc civac, " + a, "dsb sy", None, "dsb sy", "dc civac, " + a,
        "dsb sy", "ret"]
    for i, (got, want) in enumerate(zip(body, expected)):
        if want is not None and got != want:
            return "instruction %d is %r, expected %r" % (i, got, want)
    access = re.fullmatch(r"%s (x\d+), \[(x\d+)\]" % op, body[2])
    if not access:
        return "access is not one 64-bit %s: %r" % (op, body[2])
    if access.group(2) != a:
        return "access through %s, cache maintenance on %s" % (
            access.group(2), a)
    return None


class Probe_accesses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.functions = disassemble(ELF)

    def test_each_access_is_one_64_bit_access_between_cache_maintenance(self):
        for name, op in ((READ, "ldr"), (WRITE, "str")):
            with self.subTest(function=name):
                self.assertIn(name, self.functions)
                self.assertIsNone(
                    probe_access_pattern(self.functions[name], op))

    def test_probe_goes_through_both_accesses(self):
        self.assertIn(SCAN, self.functions)
        calls = [i for i in self.functions[SCAN] if i.startswith("bl ")]
        for name in (READ, WRITE):
            self.assertTrue(any("<%s>" % name in c for c in calls),
                            "%s does not call %s: %r" % (SCAN, name, calls))

    def test_pattern_check_refuses_what_would_break_the_probe(self):
        good = ["mov x1, x0", "dc civac, x1", "dsb sy", "ldr x0, [x1]",
                "dsb sy", "dc civac, x1", "dsb sy", "ret"]
        self.assertIsNone(probe_access_pattern(good, "ldr"))
        broken = {
            "cached access": ["ldr x0, [x0]", "ret"],
            "32-bit access": good[:3] + ["ldr w0, [x1]"] + good[4:],
            "no barrier after": good[:4] + ["dc civac, x1", "dsb sy", "ret"],
            "other line": good[:5] + ["dc civac, x2"] + good[6:],
            "other address": good[:3] + ["ldr x0, [x2]"] + good[4:],
            "pair access": good[:3] + ["ldp x0, x2, [x1]"] + good[4:],
        }
        for what, insns in broken.items():
            with self.subTest(case=what):
                self.assertIsNotNone(probe_access_pattern(insns, "ldr"))


if __name__ == "__main__":
    unittest.main()
