"""Where the runner finds what it needs.

In the source tree this package is tools/q9run and the root is the
repository; installed it is <prefix>/lib/q9boot/runner/q9run and the root is
<prefix>/lib/q9boot. Both roots hold VERSION; the installed one also holds
firmware/fw.elf and the two loader images (pack.py), the tree has them in
the build.
"""

import os
import shutil

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(PACKAGE_DIR))

QEMU = "qemu-system-aarch64"
EDK2_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"

FIRMWARE_FILE = "fw.elf"

# The virt boards' firmware files: what each is, where its Debian package
# puts it and the package; the environment variable of the same key points
# elsewhere (a firmware built by hand, the tests of what a missing one says).
QEMU_PACKAGE = "qemu-system-arm"
FIRMWARE_FILES = {
    "Q9_UBOOT_BIN": ("U-Boot for QEMU's virt board", UBOOT_BIN, "u-boot-qemu"),
    "Q9_EDK2_CODE": ("edk2's code", EDK2_CODE, "qemu-efi-aarch64"),
    "Q9_EDK2_VARS": ("edk2's variable store", EDK2_VARS, "qemu-efi-aarch64"),
}
BOARD_FILES = {"virt-uboot": ("Q9_UBOOT_BIN",), "virt-edk2": ("Q9_EDK2_CODE", "Q9_EDK2_VARS")}


class Missing(Exception):
    """Something a board needs is not installed; the message says what and
    how to install it."""


def firmware_file(variable):
    """The path of one of FIRMWARE_FILES."""
    return os.environ.get(variable) or FIRMWARE_FILES[variable][1]


def check_installed(board):
    """Raises Missing when QEMU or a file the board needs is not there."""
    if not shutil.which(QEMU):
        raise Missing("%s is not installed (not found in PATH): install the Debian package %s "
                      "(apt install %s)" % (QEMU, QEMU_PACKAGE, QEMU_PACKAGE))
    if board == "zcu102":
        path = firmware()
        if not os.path.isfile(path):
            raise Missing("the zcu102 test firmware %s is missing: give its directory with "
                          "--firmware-dir, or build it (./q9 build) or install q9boot again"
                          % path)
        return
    for variable in BOARD_FILES[board]:
        name, _, package = FIRMWARE_FILES[variable]
        path = firmware_file(variable)
        if not os.path.isfile(path):
            where = " (from %s)" % variable if os.environ.get(variable) else ""
            raise Missing("%s %s%s is missing: the %s board needs the Debian package %s "
                          "(apt install %s)" % (name, path, where, board, package, package))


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
