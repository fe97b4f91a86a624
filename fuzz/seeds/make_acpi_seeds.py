#!/usr/bin/env python3
"""Writes the ACPI seeds of the acpi fuzz target from the tables edk2
installs on QEMU's virt machine.

It builds acpi_dump.efi (acpi_dump.c, gnu-efi), boots it under edk2 (AAVMF)
on virt, where it writes the root pointer, the XSDT and every table the XSDT
lists to files through semihosting, and lays those out as the acpi target
reads memory: the root pointer at the first byte of an image that starts at
physical address BASE, the tables behind it, and every address in the root
pointer and the XSDT (and their checksums) rewritten to match.

  fuzz/seeds/make_acpi_seeds.py       rewrites fuzz/seeds/acpi/*.bin
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "firmware-record"))

import efi_app  # noqa: E402  (tools/firmware-record/: the build recipe, semihost_io.h)

BASE = 0x40000000  # the acpi target's (fuzz/acpi_fuzz.cc)
EDK2_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
MACHINES = {
    "edk2-virt": ("virt", []),
    "edk2-virt-gicv3-smp2": ("virt,gic-version=3", ["-smp", "2"]),
}


def build_app(tmp):
    return efi_app.build_app(tmp, os.path.join(HERE, "acpi_dump.c"))


def dump_tables(app, machine, extra, out):
    """Boots the app under edk2; the table files land in out."""
    esp = os.path.join(out, "esp")
    os.makedirs(os.path.join(esp, "EFI", "BOOT"))
    shutil.copyfile(app, os.path.join(esp, "EFI", "BOOT", "BOOTAA64.EFI"))
    shutil.copyfile(EDK2_VARS, os.path.join(out, "vars.fd"))
    cmd = ["qemu-system-aarch64", "-M", machine, "-cpu", "cortex-a57", "-m", "1G", "-nic", "none",
           "-no-reboot", "-display", "none", "-monitor", "none", "-serial", "null",
           "-semihosting-config", "enable=on,target=native",
           "-drive", "if=pflash,format=raw,readonly=on,file=" + EDK2_CODE,
           "-drive", "if=pflash,format=raw,file=vars.fd",
           "-drive", "if=virtio,format=raw,file=fat:rw:esp"] + extra
    subprocess.run(cmd, cwd=out, check=True, timeout=300)
    shutil.rmtree(esp)


def checksum_fix(table, at):
    table[at] = 0
    table[at] = -sum(table) & 0xff


def image(out):
    """The memory image: root pointer, XSDT, tables, each 16-byte aligned."""
    with open(os.path.join(out, "RSDP.bin"), "rb") as f:
        rsdp = bytearray(f.read())
    names = sorted(n for n in os.listdir(out) if n[:2].isdigit() and n.endswith(".bin"))
    tables = []
    for n in names:
        with open(os.path.join(out, n), "rb") as f:
            tables.append(bytes(f.read()))
    xsdt_at = 48  # behind the 36-byte root pointer
    xsdt_len = 36 + 8 * len(tables)
    with open(os.path.join(out, "XSDT.bin"), "rb") as f:
        xsdt = bytearray(f.read()[:36])
    at = (xsdt_at + xsdt_len + 15) & ~15
    body = bytearray()
    for t in tables:
        xsdt += struct.pack("<Q", BASE + at + len(body))
        body += t + b"\0" * (-len(t) % 16)
    struct.pack_into("<I", xsdt, 4, xsdt_len)
    checksum_fix(xsdt, 9)
    struct.pack_into("<I", rsdp, 16, 0)  # no RSDT
    struct.pack_into("<Q", rsdp, 24, BASE + xsdt_at)
    rsdp[8] = 0
    rsdp[8] = -sum(rsdp[:20]) & 0xff
    rsdp[32] = 0
    rsdp[32] = -sum(rsdp) & 0xff
    img = rsdp + b"\0" * (xsdt_at - len(rsdp)) + xsdt
    img += b"\0" * (at - len(img))
    return bytes(img + body), [t[:4].decode("ascii", "replace") for t in tables]


def main():
    seeds = os.path.join(HERE, "acpi")
    os.makedirs(seeds, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="q9acpi-") as tmp:
        app = build_app(tmp)
        for name, (machine, extra) in MACHINES.items():
            out = os.path.join(tmp, name)
            os.makedirs(out)
            dump_tables(app, machine, extra, out)
            img, sigs = image(out)
            with open(os.path.join(seeds, name + ".bin"), "wb") as f:
                f.write(img)
            print("%s: %d bytes, tables %s" % (name, len(img), " ".join(sigs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
