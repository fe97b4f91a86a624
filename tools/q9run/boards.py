"""QEMU command lines for the three boards.

  zcu102      QEMU's xlnx-zcu102 with the project's test firmware
              (test-firmware/zcu102): the image is staged in RAM and loaded
              by the firmware like a UEFI application.
  virt-edk2   QEMU's virt board with edk2 (AAVMF) in pflash; the image is
              EFI/BOOT/BOOTAA64.EFI on a FAT drive. Always with time counted
              in instructions (-icount shift=0): in real time edk2 now and
              then stalls before it loads the image (8 of 93 boots run 12 at
              a time; none of 192 with it).
  virt-uboot  QEMU's virt board with U-Boot as -bios; same FAT drive.

On virt the boot images are made with the generic loader
(pack.LOADERS), whose console is the firmware's own serial port, so the
whole log shows.
"""

import os
import shutil

from . import facts, locate
from .params import (ACPI_CHOICES, DEFAULT_LOAD_ADDRESS, DEFAULT_STAGING,
                     PARAMS_ADDRESS, PROTECTION_CHOICES, RESET_CHOICES,
                     params_block, parse_size)
from .locate import QEMU

BOARDS = ("zcu102", "virt-uboot", "virt-edk2")


# Kernels, root pagers and root tasks are linked low (the stand-ins and the
# example kernel at 2 to 8 MiB, the loader packs modules from 17 MiB): a
# loader image that does not fit at the default load address goes as high
# as RAM allows, below its staged file, and never under this. The planner
# takes the same rule on the same facts (plan_run.cc zcu102_load_address).
LOW_LINK_END = facts.number("zcu102.low-link-end")
HUGE_IMAGE_ADDRESS = facts.number("zcu102.huge-image-address")
# The test firmware serves RAM below this (the low 2 GiB).
FIRMWARE_RAM_END = facts.number("zcu102.firmware-ram-end")
# The exception level each board's firmware starts the loader at unless
# --el2 asks for EL2; the planner and build's check plan at the same.
DEFAULT_EL = {"zcu102": facts.number("zcu102.el"), "virt-uboot": facts.number("virt.el"),
              "virt-edk2": facts.number("virt.el")}




def _size_text(first_last):
    size = first_last[1] + 1 - first_last[0]
    return "%dG" % (size >> 30) if size % (1 << 30) == 0 else "%dM" % (size >> 20)


# The RAM each board has unless --ram says, as a QEMU -m value.
DEFAULT_RAM = {"zcu102": _size_text(facts.ram_range("zcu102.ram")),
               "virt-uboot": _size_text(facts.ram_range("virt.ram")),
               "virt-edk2": _size_text(facts.ram_range("virt.ram"))}


def ram_repeats(board, ram):
    """Whether the board's RAM of that size (a QEMU -m value) is seen again
    above its size, as a ZCU102's DDR decodes it below the firmware's end:
    the loader's RAM probe relies on it, QEMU's RAM would show none there.
    The planner takes a log's RAM so (plan_run.cc complete_inputs)."""
    return board == "zcu102" and parse_size(ram) < FIRMWARE_RAM_END


def high_load_address(window, span):
    """Where a loader image of span bytes goes in window bytes of RAM when
    the default load address is outside them."""
    below_file = max(window - 2 * span, 0) & ~((2 << 20) - 1)
    if below_file >= LOW_LINK_END:
        return below_file
    if LOW_LINK_END + span <= window:
        return LOW_LINK_END
    return HUGE_IMAGE_ADDRESS  # a huge image: only the bottom of RAM holds it


def zcu102_load_address(ram_size, size, load_address=DEFAULT_LOAD_ADDRESS,
                        staging=DEFAULT_STAGING):
    """(load address, staging address) of an image file of size bytes on
    the zcu102 board with ram_size bytes of RAM."""
    window = min(ram_size, FIRMWARE_RAM_END)
    span = (size + (3 << 20)) & ~((2 << 20) - 1)  # the file, its .bss, 2 MiB
    fits = (staging + span <= window and load_address + span <= window and
            not (load_address < staging + span and
                 staging < load_address + span))
    if size > window:
        return 0, 0
    if not fits and staging == DEFAULT_STAGING:
        if load_address == DEFAULT_LOAD_ADDRESS:
            load_address = high_load_address(window, span)
        staging = window - span
        if load_address + span > staging:
            staging = load_address
    return load_address, staging


# U-Boot on virt reads the image file to its kernel_addr_r and installs the
# devicetree it hands over at a fixed address once the file is read: a file
# reaching past that address loses its end (module data) without a word.
# (Files past 0x47f00000 U-Boot refuses itself.) Measured with bookworm's
# U-Boot 2023.01 at 512 MiB to 8 GiB: tools/firmware-record/README.md.
UBOOT_FILE_ADDRESS = facts.number("uboot.file-address")
UBOOT_DEVICETREE_ADDRESS = facts.number("uboot.devicetree-address")
UBOOT_IMAGE_ROOM = UBOOT_DEVICETREE_ADDRESS - UBOOT_FILE_ADDRESS


def image_room_error(board, size):
    """Why board cannot boot an image file of size bytes intact, or None."""
    if board == "virt-uboot" and size > UBOOT_IMAGE_ROOM:
        return ("U-Boot on virt reads the image to 0x%x and then puts its devicetree at "
                "0x%x, over the end of an image of more than %d bytes (this one has %d): "
                "boot it with --board virt-edk2" % (UBOOT_FILE_ADDRESS,
                                                    UBOOT_DEVICETREE_ADDRESS,
                                                    UBOOT_IMAGE_ROOM, size))
    return None


def qemu_value(text):
    """text as a value in a QEMU option list, where a comma ends the value
    unless doubled."""
    return text.replace(",", ",,")


def _zcu102_command(tmp, image, ram, el2, acpi, load_address, seed,
                    watchdog_ms, ram_repeats, staging, load_options,
                    selftest_fault, trace_services, protection=None,
                    reset=None, refuse_claims=None):
    if acpi not in ACPI_CHOICES:
        raise ValueError("acpi must be one of %s" % sorted(ACPI_CHOICES))
    if protection not in PROTECTION_CHOICES or reset not in RESET_CHOICES:
        raise ValueError("protection must be None, False or True; reset one of"
                         " None, 'writes', 'board'")
    # The order of the two is the firmware's to check: it says why it
    # refuses the run.
    refuse_claims = tuple(refuse_claims or (0, 0))
    if len(refuse_claims) != 2 or not all(
            isinstance(v, int) and 0 <= v < 1 << 64 for v in refuse_claims):
        raise ValueError("refuse_claims must be (begin, end), two addresses")
    size = os.path.getsize(image)
    # An image too big for the usual places is loaded near the bottom of the
    # RAM the firmware serves (unless the caller chose where), its file
    # staged at the top of that RAM, or where the image goes when the two do
    # not fit side by side: the firmware then loads it in place. A file
    # larger than that RAM is not staged at all: the firmware says why it
    # cannot load it.
    window = min(parse_size(ram), FIRMWARE_RAM_END)
    load_address, staging = zcu102_load_address(parse_size(ram), size, load_address, staging)
    params = os.path.join(tmp, "params.bin")
    with open(params, "wb") as f:
        f.write(params_block(seed, load_address, staging, size,
                             parse_size(ram), ram_repeats, ACPI_CHOICES[acpi],
                             watchdog_ms, load_options, selftest_fault,
                             trace_services, PROTECTION_CHOICES[protection],
                             RESET_CHOICES[reset], refuse_claims))
    machine = "xlnx-zcu102" + (",virtualization=on" if el2 else "")
    image_device = ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (
        qemu_value(image), staging)] if size <= window else []
    return [
        # A reset of the emulated machine itself (not the one the firmware
        # observes) ends QEMU rather than starting the firmware again.
        "-M", machine, "-m", ram, "-no-reboot",
        "-kernel", locate.firmware(),
        "-semihosting-config", "enable=on,target=native",
        "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (
            qemu_value(params), PARAMS_ADDRESS),
    ] + image_device


def _virt_command(tmp, image, firmware, ram, el2, acpi):
    error = image_room_error("virt-" + firmware, os.path.getsize(image))
    if error:
        raise ValueError(error)
    efi_dir = os.path.join(tmp, "esp", "EFI", "BOOT")
    os.makedirs(efi_dir)
    shutil.copyfile(image, os.path.join(efi_dir, "BOOTAA64.EFI"))
    machine = "virt" + (",virtualization=on" if el2 else "")
    if acpi == "none":
        machine += ",acpi=off"
    elif acpi != "both":
        raise ValueError("the virt board offers acpi 'both' or 'none'")
    # Semihosting lets a payload end the run with its exit code.
    cmd = ["-M", machine, "-cpu", "cortex-a53", "-m", ram, "-nic", "none",
           "-no-reboot", "-semihosting-config", "enable=on,target=native"]
    if firmware == "edk2":
        vars_copy = os.path.join(tmp, "vars.fd")
        shutil.copyfile(locate.firmware_file("Q9_EDK2_VARS"), vars_copy)
        cmd += ["-drive", "if=pflash,format=raw,readonly=on,file=" +
                qemu_value(locate.firmware_file("Q9_EDK2_CODE")),
                "-drive", "if=pflash,format=raw,file=" + qemu_value(vars_copy)]
    else:
        cmd += ["-bios", locate.firmware_file("Q9_UBOOT_BIN")]
    cmd += ["-drive", "if=virtio,format=raw,file=fat:rw:" +
            qemu_value(os.path.join(tmp, "esp"))]
    return cmd


def command_line(tmp, image, board="zcu102", ram=None, el2=None, acpi="both",
                 load_address=DEFAULT_LOAD_ADDRESS, seed=1, watchdog_ms=0,
                 ram_repeats=False, staging=DEFAULT_STAGING, load_options="",
                 selftest_fault=False, trace_services=False, icount=False,
                 gdb=False, interactive=False, qmp=None, extra_args=(),
                 protection=None, reset=None, refuse_claims=None):
    """The QEMU command line for one run; files it needs go to tmp.

    el2: start the firmware (and so the loader) at EL2; None: the board's
    default level (DEFAULT_EL), the one the planner plans at.

    zcu102 only: protection (None: the firmware's default, False, True),
    reset (None, "writes", "board"), refuse_claims ((begin, end): pages the
    firmware will not hand out although its map shows them free).

    interactive: for a person at a terminal: serial and QEMU monitor share
    stdio (Ctrl-A x quits, Ctrl-A c switches to the monitor).
    qmp: a socket path where QEMU reports its events (a guest reset)."""
    image = os.path.abspath(image)
    if board in BOARDS:
        locate.check_installed(board)
    if el2 is None:
        el2 = DEFAULT_EL.get(board, 1) >= 2
    if board == "zcu102":
        cmd = _zcu102_command(tmp, image, ram or DEFAULT_RAM[board], el2, acpi,
                              load_address, seed, watchdog_ms, ram_repeats,
                              staging, load_options, selftest_fault,
                              trace_services, protection, reset,
                              refuse_claims)
    elif board in ("virt-edk2", "virt-uboot"):
        cmd = _virt_command(tmp, image, board[5:], ram or DEFAULT_RAM[board], el2, acpi)
    else:
        raise ValueError("unknown board %r" % board)
    # No audio backend: QEMU would otherwise try the host's sound system.
    cmd = [QEMU] + cmd + ["-display", "none", "-audiodev", "none,id=snd0"]
    if interactive:
        cmd += ["-serial", "mon:stdio"]
    else:
        cmd += ["-monitor", "none", "-chardev", "stdio,id=con0,signal=off",
                "-serial", "chardev:con0"]
    if qmp:
        cmd += ["-qmp", "unix:%s,server=on,wait=off" % qemu_value(qmp)]
    if icount or board == "virt-edk2":
        cmd += ["-icount", "shift=0"]
    if gdb:
        cmd += ["-s", "-S"]
    return cmd + list(extra_args)
