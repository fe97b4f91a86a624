"""Building a small gnu-efi application in C for QEMU's virt board: the
applications that write what a firmware offers to files on the host
through semihosting (semihost_io.h beside this file). Used by the map
recorder here and by the fuzz seeds' table dump. Python 3 standard library
only.
"""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def build_app(tmp, source):
    """source (a gnu-efi application in C, which may include semihost_io.h
    from this directory) built as tmp/NAME.efi."""
    name = os.path.splitext(os.path.basename(source))[0]
    obj, so, efi = (os.path.join(tmp, name + s) for s in (".o", ".so", ".efi"))
    subprocess.run(["aarch64-linux-gnu-gcc", "-c", "-O2", "-ffreestanding", "-fpic", "-fshort-wchar",
                    "-fno-stack-protector", "-fno-strict-aliasing", "-Wall", "-Wextra",
                    "-I/usr/include/efi", "-I/usr/include/efi/aarch64", "-I" + HERE,
                    source, "-o", obj], check=True)
    subprocess.run(["aarch64-linux-gnu-ld", "-nostdlib", "-shared", "-Bsymbolic", "--no-undefined",
                    "--no-warn-rwx-segments", "--defsym=EFI_SUBSYSTEM=0xa",
                    "-T", "/usr/lib/elf_aarch64_efi.lds", "/usr/lib/crt0-efi-aarch64.o", obj,
                    "-L/usr/lib", "-lefi", "-lgnuefi", "-o", so], check=True)
    subprocess.run(["aarch64-linux-gnu-objcopy"] +
                   [a for s in (".text", ".sdata", ".data", ".dynamic", ".rodata", ".rel", ".rela",
                                ".rel.*", ".rela.*", ".reloc") for a in ("-j", s)] +
                   ["-O", "binary", so, efi], check=True)
    # edk2 refuses a file that ends before the data section's 512-byte boundary.
    size = os.path.getsize(efi)
    with open(efi, "ab") as f:
        f.write(b"\0" * (-size % 512))
    return efi
