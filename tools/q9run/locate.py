"""Where the runner finds what it needs.

In the source tree this package is tools/q9run and the root is the
repository; installed it is <prefix>/lib/q9boot/runner/q9run and the root is
<prefix>/lib/q9boot. Both roots hold VERSION; the installed one also holds
firmware/fw.elf and the two loader images (pack.py), the tree has them in
the build.
"""

import os

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(PACKAGE_DIR))

QEMU = "qemu-system-aarch64"
EDK2_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"

FIRMWARE_FILE = "fw.elf"

_firmware_dir = None


def version():
    with open(os.path.join(ROOT, "VERSION")) as f:
        return f.read().strip()


def set_firmware_dir(path):
    """The directory holding the test firmware, chosen by the caller."""
    global _firmware_dir
    _firmware_dir = path


def firmware_dir():
    """--firmware-dir, else Q9_ARM64_DIR's test firmware, else the installed
    copy, else the source tree's build."""
    if _firmware_dir:
        return _firmware_dir
    arm64 = os.environ.get("Q9_ARM64_DIR")
    if arm64:
        return os.path.join(arm64, "test-firmware", "zcu102")
    installed = os.path.join(ROOT, "firmware")
    if os.path.isfile(os.path.join(installed, FIRMWARE_FILE)):
        return installed
    return os.path.join(ROOT, "build", "arm64", "test-firmware", "zcu102")


def firmware():
    return os.path.abspath(os.path.join(firmware_dir(), FIRMWARE_FILE))


def plan_program():
    """q9image-plan, which draws the memory picture: installed beside the
    runner's root, or in the build tree (Q9_BUILD_DIR, else ROOT/build)."""
    for candidate in (os.path.join(ROOT, "q9image-plan"),
                      os.path.join(os.environ.get("Q9_BUILD_DIR", os.path.join(ROOT, "build")),
                                   "tools", "image-tool", "q9image-plan")):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None
