"""Runs one image on an emulated board and reports what happened.

Every emulator test goes through run(). It builds the QEMU command line for
the board, feeds keys to the serial input when given texts appear, captures
the serial log, enforces a timeout and always kills its QEMU.

Boards:
  zcu102      QEMU's xlnx-zcu102 with the project's test firmware
              (test-firmware/zcu102): the image is staged in RAM and loaded
              by the firmware like a UEFI application.
  virt-edk2   QEMU's virt board with edk2 (AAVMF) in pflash; the image is
              EFI/BOOT/BOOTAA64.EFI on a FAT drive.
  virt-uboot  QEMU's virt board with U-Boot as -bios; same FAT drive.

Outcomes (Result.outcome):
  "returned"   the application returned to the test firmware (Result.status)
  "reset"      the board reset was requested with the right register writes
  "exception"  the firmware took an exception (Result.registers)
  "watchdog"   the firmware watchdog expired
  "unsupported-service"  the application called a firmware service the
               test firmware does not provide (Result.detail: its name)
  "firmware-error"  the test firmware refused the run (Result.detail)
  "exit"       QEMU ended on its own (semihosting exit of a payload, or the
               virt board's reset with -no-reboot): Result.exit_code
  "until"      the text given as until= appeared; QEMU was stopped
  "timeout"    none of the above within the timeout: a hang
Python 3 standard library only.
"""

import atexit
import ctypes
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from typing import List, Optional

QEMU = "qemu-system-aarch64"
EDK2_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"

SOURCE_DIR = os.environ.get(
    "Q9_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("Q9_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
ARM64_DIR = os.environ.get("Q9_ARM64_DIR", os.path.join(BUILD_DIR, "arm64"))

# Where things are in the AArch64 tree.
FIRMWARE = os.path.join(ARM64_DIR, "test-firmware", "zcu102", "fw.elf")
TEST_APP = os.path.join(ARM64_DIR, "test-firmware", "zcu102", "test-app.efi")
LOADER_IMAGE = os.path.join(ARM64_DIR, "pkg", "bootstrap", "server",
                            "bootstrap.efi")

# The firmware's run parameter block and exit codes; the layout is
# test-firmware/zcu102/include/fw_abi.h, which test_zcu102_firmware checks
# against these values.
PARAMS_ADDRESS = 0xFFFFF000
PARAMS_MAGIC = 0x4D52415057463951  # "Q9FWPARM"
PARAMS_VERSION = 2
PARAMS_LOAD_OPTIONS_SIZE = 256
PARAM_FLAG_RAM_REPEATS = 1 << 0
PARAM_FLAG_SELFTEST_FAULT = 1 << 1
PARAM_FLAG_TRACE_SERVICES = 1 << 2
ACPI_20 = 1 << 0
ACPI_10 = 1 << 1
# 0 in either field leaves the choice to the firmware's defaults
# (FW_DEFAULT_PROTECTION, FW_DEFAULT_RESET in fw_abi.h).
PROTECTION_CHOICES = {None: 0, False: 1, True: 2}
RESET_CHOICES = {None: 0, "writes": 1, "board": 2}
EXIT_CODES = {
    10: "returned",
    11: "reset",
    12: "exception",
    13: "watchdog",
    14: "unsupported-service",
    15: "firmware-error",
}
DEFAULT_STAGING = 0x08000000
DEFAULT_LOAD_ADDRESS = 0x40000000

ACPI_CHOICES = {"both": ACPI_20 | ACPI_10, "2.0": ACPI_20, "1.0": ACPI_10,
                "none": 0}

END_LINE = re.compile(
    r"fw: end of run: (?P<outcome>[a-z-]+)(?: (?P<detail>[^\r\n]*?))?"
    r" conout-chars=(?P<chars>\d+)\r?\n")
EXCEPTION_LINE = re.compile(
    r"fw: exception: (?P<kind>[^\r\n]*?) ESR=(?P<esr>0x[0-9a-f]+)"
    r" ELR=(?P<elr>0x[0-9a-f]+) FAR=(?P<far>0x[0-9a-f]+)")


@dataclass
class Key:
    """Bytes sent to the serial input once `after` has appeared in the log
    (after the point where the previous key was sent), and `delay` seconds
    have passed since it appeared."""
    after: str
    data: bytes
    delay: float = 0.0


@dataclass
class Result:
    outcome: str
    log: str
    command: List[str]
    exit_code: Optional[int] = None
    status: Optional[int] = None          # "returned": the EFI status
    detail: str = ""                      # rest of the firmware's end line
    registers: dict = field(default_factory=dict)  # "exception"
    conout_chars: Optional[int] = None    # characters that went via ConOut
    keys_sent: int = 0
    stderr: str = ""                      # QEMU's own messages

    def __str__(self):
        return ("outcome=%s exit=%s detail=%r\n--- serial log ---\n%s\n"
                "--- QEMU stderr ---\n%s" % (self.outcome, self.exit_code,
                                             self.detail, self.log,
                                             self.stderr))


_live = set()


def _kill_all():
    for proc in list(_live):
        _kill(proc)


atexit.register(_kill_all)


def _on_sigterm(signum, frame):
    raise SystemExit(128 + signum)


# A terminated test process unwinds, so its finally blocks kill QEMU.
try:
    if signal.getsignal(signal.SIGTERM) in (signal.SIG_DFL, None):
        signal.signal(signal.SIGTERM, _on_sigterm)
except ValueError:
    pass  # imported outside the main thread; the death signal still works


def _die_with_parent():
    # Runs in the child before exec: QEMU gets SIGKILL when the test process
    # dies, however it dies (ctest's timeout kill included).
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


def _kill(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe:
            try:
                pipe.close()
            except OSError:
                pass
    _live.discard(proc)


def params_block(seed, load_address, staging_address, staging_size, ram_size,
                 ram_repeats, acpi, watchdog_ms, load_options, selftest_fault,
                 trace_services=False, protection=0, reset=0):
    """The firmware's run parameter block (fw_abi.h: struct Fw_params)."""
    flags = (PARAM_FLAG_RAM_REPEATS if ram_repeats else 0) | \
            (PARAM_FLAG_SELFTEST_FAULT if selftest_fault else 0) | \
            (PARAM_FLAG_TRACE_SERVICES if trace_services else 0)
    options = load_options.encode("ascii")
    if len(options) >= PARAMS_LOAD_OPTIONS_SIZE:
        raise ValueError("load options too long")
    head = struct.pack("<QIIQQQQQIIIIII", PARAMS_MAGIC, PARAMS_VERSION, 0,
                       seed, load_address, staging_address, staging_size,
                       ram_size, acpi, watchdog_ms, flags, protection, reset, 0)
    body = options.ljust(PARAMS_LOAD_OPTIONS_SIZE, b"\0")
    block = head + body
    return block[:12] + struct.pack("<I", len(block)) + block[16:]


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)", str(text))
    if not m:
        raise ValueError("bad size %r" % text)
    return int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2)]


def _zcu102_command(tmp, image, ram, el2, acpi, load_address, seed,
                    watchdog_ms, ram_repeats, staging, load_options,
                    selftest_fault, trace_services, protection=None,
                    reset=None):
    if acpi not in ACPI_CHOICES:
        raise ValueError("acpi must be one of %s" % sorted(ACPI_CHOICES))
    if protection not in PROTECTION_CHOICES or reset not in RESET_CHOICES:
        raise ValueError("protection must be None, False or True; reset one of"
                         " None, 'writes', 'board'")
    size = os.path.getsize(image)
    # An image too big for the usual places is loaded near the bottom of the
    # RAM the firmware serves (unless the caller chose where), its file
    # staged at the top of that RAM, or where the image goes when the two do
    # not fit side by side: the firmware then loads it in place. A file
    # larger than that RAM is not staged at all: the firmware says why it
    # cannot load it.
    window = min(parse_size(ram), 2 << 30)
    span = (size + (3 << 20)) & ~((2 << 20) - 1)  # the file, its .bss, 2 MiB
    fits = (staging + span <= window and load_address + span <= window and
            not (load_address < staging + span and
                 staging < load_address + span))
    if size > window:
        staging, load_address = 0, 0
    elif not fits and staging == DEFAULT_STAGING:
        if load_address == DEFAULT_LOAD_ADDRESS:
            load_address = 2 << 20
        staging = window - span
        if load_address + span > staging:
            staging = load_address
    params = os.path.join(tmp, "params.bin")
    with open(params, "wb") as f:
        f.write(params_block(seed, load_address, staging, size,
                             parse_size(ram), ram_repeats, ACPI_CHOICES[acpi],
                             watchdog_ms, load_options, selftest_fault,
                             trace_services, PROTECTION_CHOICES[protection],
                             RESET_CHOICES[reset]))
    machine = "xlnx-zcu102" + (",virtualization=on" if el2 else "")
    image_device = ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (
        image, staging)] if size <= window else []
    return [
        # A reset of the emulated machine itself (not the one the firmware
        # observes) ends QEMU rather than starting the firmware again.
        "-M", machine, "-m", ram, "-no-reboot",
        "-kernel", FIRMWARE,
        "-semihosting-config", "enable=on,target=native",
        "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (params,
                                                              PARAMS_ADDRESS),
    ] + image_device


def _virt_command(tmp, image, firmware, ram, el2, acpi):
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
        shutil.copyfile(EDK2_VARS, vars_copy)
        cmd += ["-drive", "if=pflash,format=raw,readonly=on,file=" + EDK2_CODE,
                "-drive", "if=pflash,format=raw,file=" + vars_copy]
    else:
        cmd += ["-bios", UBOOT_BIN]
    cmd += ["-drive", "if=virtio,format=raw,file=fat:rw:" +
            os.path.join(tmp, "esp")]
    return cmd


def command_line(tmp, image, board="zcu102", ram=None, el2=False, acpi="both",
                 load_address=DEFAULT_LOAD_ADDRESS, seed=1, watchdog_ms=0,
                 ram_repeats=False, staging=DEFAULT_STAGING, load_options="",
                 selftest_fault=False, trace_services=False, icount=False,
                 gdb=False, interactive=False, extra_args=(), protection=None,
                 reset=None):
    """The QEMU command line for one run; files it needs go to tmp.

    interactive: for a person at a terminal: serial and QEMU monitor share
    stdio (Ctrl-A x quits, Ctrl-A c switches to the monitor)."""
    if board == "zcu102":
        cmd = _zcu102_command(tmp, image, ram or "2G", el2, acpi,
                              load_address, seed, watchdog_ms, ram_repeats,
                              staging, load_options, selftest_fault,
                              trace_services, protection, reset)
    elif board in ("virt-edk2", "virt-uboot"):
        cmd = _virt_command(tmp, image, board[5:], ram or "1G", el2, acpi)
    else:
        raise ValueError("unknown board %r" % board)
    cmd = [QEMU] + cmd + ["-display", "none", "-audiodev", "none,id=snd0"]
    if interactive:
        cmd += ["-serial", "mon:stdio"]
    else:
        cmd += ["-monitor", "none", "-chardev", "stdio,id=con0,signal=off",
                "-serial", "chardev:con0"]
    if icount:
        cmd += ["-icount", "shift=0"]
    if gdb:
        cmd += ["-s", "-S"]
    return cmd + list(extra_args)


def _outcome_from_log(log, exit_code):
    m = None
    for m in END_LINE.finditer(log):
        pass
    if not m:
        return None
    result = {"outcome": m.group("outcome"), "detail": m.group("detail") or "",
              "conout_chars": int(m.group("chars"))}
    if result["outcome"] == "returned":
        result["status"] = int(result["detail"].split("=")[1], 16)
    if result["outcome"] == "exception":
        e = EXCEPTION_LINE.search(log)
        if e:
            result["registers"] = {"kind": e.group("kind"),
                                   "esr": int(e.group("esr"), 16),
                                   "elr": int(e.group("elr"), 16),
                                   "far": int(e.group("far"), 16)}
    expected = [c for c, name in EXIT_CODES.items()
                if name == result["outcome"]]
    if exit_code is not None and expected and exit_code != expected[0]:
        result["detail"] += " (exit code %d does not match)" % exit_code
        result["outcome"] = "firmware-error"
    return result


def run(image, board="zcu102", timeout=60, keys=(), until=None, echo=None,
        **options):
    """Boots image and returns a Result; see command_line for options.

    keys: Key items, sent in order. until: a text at which the run counts as
    complete (outcome "until"), for boots that are expected to stop there.
    echo: a binary stream that receives the serial output as it arrives.
    """
    tmp = tempfile.mkdtemp(prefix="q9emu-")
    proc = None
    log = bytearray()
    text = ""  # the log decoded; latin-1 maps each byte to one character
    keys = list(keys)
    sent = 0
    search_from = 0
    seen_at = None  # when the next key's text appeared
    outcome = None
    try:
        cmd = command_line(tmp, image, board=board, **options)
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                start_new_session=True,
                                preexec_fn=_die_with_parent)
        _live.add(proc)
        deadline = time.monotonic() + timeout
        fds = [proc.stdout, proc.stderr]
        errors = bytearray()
        while proc.stdout in fds:
            left = deadline - time.monotonic()
            if left <= 0:
                outcome = "timeout"
                break
            ready, _, _ = select.select(fds, [], [], min(left, 0.5))
            for f in ready:
                chunk = os.read(f.fileno(), 65536)
                if not chunk:
                    fds.remove(f)
                elif f is proc.stderr:
                    errors += chunk
                else:
                    log += chunk
                    text += chunk.decode("latin-1")
                    if echo:
                        echo.write(chunk)
                        echo.flush()
            while sent < len(keys):
                at = text.find(keys[sent].after, search_from)
                if at < 0:
                    break
                if seen_at is None:
                    seen_at = time.monotonic()
                if time.monotonic() - seen_at < keys[sent].delay:
                    break
                seen_at = None
                search_from = at + len(keys[sent].after)
                try:
                    proc.stdin.write(keys[sent].data)
                    proc.stdin.flush()
                except BrokenPipeError:
                    pass  # QEMU has ended; its output tells the rest
                sent += 1
            if until is not None and until in text:
                outcome = "until"
                break
        exit_code = None
        if outcome is None:
            exit_code = proc.wait(timeout=max(1, deadline - time.monotonic()))
        result = Result(outcome=outcome or "exit", log=text, command=cmd,
                        exit_code=exit_code, keys_sent=sent,
                        stderr=errors.decode("latin-1"))
        if outcome is None and board == "zcu102":
            parsed = _outcome_from_log(text, exit_code)
            if parsed:
                for k, v in parsed.items():
                    setattr(result, k, v)
        return result
    except subprocess.TimeoutExpired:
        return Result(outcome="timeout", log=log.decode("latin-1"),
                      command=cmd, keys_sent=sent)
    finally:
        if proc is not None:
            _kill(proc)
        shutil.rmtree(tmp, ignore_errors=True)


def main(argv=None):
    """By hand: boot an image and stream its console, or print the QEMU
    command line (--print-command) to run it yourself, e.g. under gdb."""
    import argparse
    import shlex
    import sys
    p = argparse.ArgumentParser(description=main.__doc__)
    p.add_argument("image", nargs="?", default=LOADER_IMAGE)
    p.add_argument("--board", default="zcu102",
                   choices=["zcu102", "virt-edk2", "virt-uboot"])
    p.add_argument("--ram", help="RAM size, e.g. 512M, 1G, 2G")
    p.add_argument("--el2", action="store_true", help="start at EL2")
    p.add_argument("--acpi", default="both", choices=sorted(ACPI_CHOICES))
    p.add_argument("--load-address", type=lambda v: int(v, 0),
                   default=DEFAULT_LOAD_ADDRESS)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--watchdog-ms", type=int, default=0)
    p.add_argument("--ram-repeats", action="store_true")
    p.add_argument("--load-options", default="")
    p.add_argument("--trace-services", action="store_true",
                   help="the test firmware prints each service call")
    p.add_argument("--icount", action="store_true")
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--key-after", action="append", default=[],
                   help="send a key once this text appeared (repeatable)")
    p.add_argument("--print-command", metavar="DIR",
                   help="write the run's files to DIR and print the command")
    p.add_argument("--gdb", action="store_true",
                   help="with --print-command: wait for gdb on port 1234")
    a = p.parse_args(argv)
    options = dict(ram=a.ram, el2=a.el2, acpi=a.acpi, icount=a.icount)
    if a.board == "zcu102":
        options.update(load_address=a.load_address, seed=a.seed,
                       watchdog_ms=a.watchdog_ms, ram_repeats=a.ram_repeats,
                       load_options=a.load_options,
                       trace_services=a.trace_services)
    if a.print_command:
        os.makedirs(a.print_command, exist_ok=True)
        cmd = command_line(os.path.abspath(a.print_command),
                           os.path.abspath(a.image), board=a.board,
                           gdb=a.gdb, interactive=True, **options)
        print(" ".join(shlex.quote(c) for c in cmd))
        return 0
    result = run(a.image, board=a.board, timeout=a.timeout,
                 keys=[Key(t, b"x") for t in a.key_after],
                 echo=sys.stdout.buffer, **options)
    print("\n--- outcome: %s%s%s" % (
        result.outcome,
        " " + result.detail if result.detail else "",
        " (QEMU exit %d)" % result.exit_code
        if result.exit_code is not None else ""))
    return 0 if result.outcome not in ("timeout", "exception", "watchdog",
                                       "firmware-error",
                                       "unsupported-service") else 1


if __name__ == "__main__":
    raise SystemExit(main())
