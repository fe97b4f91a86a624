"""q9boot-qemu: boots a q9boot image on an emulated board, streams its
console and exits with a status that says how the run ended (the table is
in man/q9boot-qemu.1.md)."""

import argparse
import os
import shlex
import subprocess
import tempfile
import sys

from . import locate
from .boards import BOARDS, command_line
from .outcomes import (STATUS_FATAL, STATUS_QEMU_FAILED, STATUS_TIMEOUT,
                       describe, exit_status)
from .params import ACPI_CHOICES, DEFAULT_LOAD_ADDRESS, parse_range
from .supervise import Key, run

NAME = "q9boot-qemu"


def address_range(text):
    try:
        return parse_range(text)
    except ValueError as e:  # argparse shows only this kind's message
        raise argparse.ArgumentTypeError(str(e))


def parser():
    p = argparse.ArgumentParser(
        prog=NAME, usage="%(prog)s IMAGE [options] [-- QEMU-ARGS]",
        description="Boots IMAGE (a q9boot image made by q9image) on an "
        "emulated board under QEMU and shows its serial console.",
        epilog="Arguments after -- go to QEMU as they are. Exit status: the "
        "payload's own when it ends the run through semihosting, else 20 "
        "loader fatal error, 21 firmware exception, 22 watchdog, 23 timeout, "
        "24 board reset, 25 returned to the firmware, 26 firmware refused "
        "the run, 27 QEMU failed, 2 usage.")
    p.add_argument("image", metavar="IMAGE")
    p.add_argument("--version", action="version",
                   version="%s %s" % (NAME, locate.version()))
    p.add_argument("--board", default="zcu102", choices=BOARDS)
    p.add_argument("--ram", metavar="SIZE",
                   help="RAM size, e.g. 512M, 1G (default 2G on zcu102, 1G on virt)")
    p.add_argument("--el2", action="store_true", help="start the firmware at EL2")
    p.add_argument("--timeout", metavar="S", type=float, default=120,
                   help="seconds from the board's first output (default 120)")
    p.add_argument("--gdb", action="store_true",
                   help="stop at the first instruction and wait for gdb on port 1234")
    p.add_argument("--print-command", metavar="DIR",
                   help="write the run's files to DIR and print the QEMU command")
    p.add_argument("--firmware-dir", metavar="DIR",
                   help="the directory holding the zcu102 test firmware fw.elf")
    p.add_argument("--acpi", default="both", choices=sorted(ACPI_CHOICES),
                   help="the ACPI tables offered (virt: both or none)")
    zcu = p.add_argument_group("zcu102 test firmware")
    zcu.add_argument("--load-address", type=lambda v: int(v, 0),
                     default=DEFAULT_LOAD_ADDRESS)
    zcu.add_argument("--seed", type=int, default=1)
    zcu.add_argument("--watchdog-ms", type=int, default=0)
    zcu.add_argument("--ram-repeats", action="store_true")
    zcu.add_argument("--load-options", default="")
    zcu.add_argument("--trace-services", action="store_true",
                     help="the test firmware prints each service call")
    zcu.add_argument("--refuse-claims", metavar="BEGIN-END", type=address_range,
                     help="the firmware refuses to hand out the pages of "
                     "[BEGIN, END) although its map shows them free")
    p.add_argument("--icount", action="store_true",
                   help="count instructions instead of real time")
    p.add_argument("--map", metavar="FILE.svg",
                   help="draw physical memory after the boot from the regions list the "
                        "loader printed (the picture of q9image plan --svg)")
    p.add_argument("--key-after", action="append", default=[], metavar="TEXT",
                   help="send a key once TEXT has appeared (repeatable)")
    return p


def split_qemu_args(argv):
    if "--" in argv:
        at = argv.index("--")
        return argv[:at], argv[at + 1:]
    return argv, []


def say(text):
    print("%s: %s" % (NAME, text), file=sys.stderr, flush=True)


def draw_map(path, image, log):
    """The picture of memory from the loader's own log, drawn by the image
    tool's renderer; without a regions list in the log, says why."""
    if "Regions of list 'regions'" not in (log or ""):
        say("no map drawn: the loader printed no regions list (with -noserial it prints "
            "nothing, and a boot that stops early prints none); q9image plan draws the "
            "planned one")
        return
    program = locate.plan_program()
    if not program:
        say("no map drawn: q9image-plan is not installed")
        return
    with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
        f.write(log)
    try:
        r = subprocess.run([program, "--from-log", f.name, "--image", image, "--svg", path],
                           capture_output=True, text=True, timeout=60)
    finally:
        os.unlink(f.name)
    if r.returncode != 0:
        say("no map drawn: " + (r.stderr.strip() or "q9image-plan failed"))
    else:
        say("map of memory after the boot: " + path)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    own, qemu_args = split_qemu_args(argv)
    a = parser().parse_args(own)
    if a.firmware_dir:
        locate.set_firmware_dir(os.path.abspath(a.firmware_dir))
    if not os.path.isfile(a.image):
        say("fatal: no image %s" % a.image)
        return 2
    options = dict(ram=a.ram, el2=a.el2, acpi=a.acpi, icount=a.icount,
                   gdb=a.gdb, extra_args=qemu_args)
    if a.board == "zcu102":
        options.update(load_address=a.load_address, seed=a.seed,
                       watchdog_ms=a.watchdog_ms, ram_repeats=a.ram_repeats,
                       load_options=a.load_options,
                       trace_services=a.trace_services,
                       refuse_claims=a.refuse_claims)
    try:
        if a.print_command:
            directory = os.path.abspath(a.print_command)
            os.makedirs(directory, exist_ok=True)
            cmd = command_line(directory, a.image, board=a.board,
                               interactive=True, **options)
            print(" ".join(shlex.quote(c) for c in cmd))
            return 0
        if a.gdb:
            say("waiting for gdb: target remote localhost:1234")
        result = run(a.image, board=a.board, timeout=a.timeout,
                     keys=[Key(t, b"x") for t in a.key_after],
                     echo=sys.stdout.buffer, stop_at_fatal=True, **options)
    except (ValueError, OSError) as e:
        say("fatal: %s" % e)
        return 2
    except KeyboardInterrupt:  # QEMU is gone: run() kills it on the way out
        print(file=sys.stderr)
        say("interrupted")
        return 130
    status = exit_status(result)
    if a.map:
        draw_map(a.map, a.image, result.log)
    # QEMU's own messages when the run failed (a file it could not open).
    if status in (STATUS_QEMU_FAILED, STATUS_TIMEOUT) and result.stderr.strip():
        sys.stderr.write("--- QEMU's messages ---\n" + result.stderr)
        if not result.stderr.endswith("\n"):
            sys.stderr.write("\n")
    sys.stdout.flush()
    if status == STATUS_FATAL:
        say("fatal: %s" % result.fatal)
    else:
        if result.log and not result.log.endswith("\n"):
            print(flush=True)
        own = result.outcome == "exit" and status == result.exit_code
        say(describe(result) + ("" if own or status == STATUS_QEMU_FAILED
                                else " (exit status %d)" % status))
    return status
