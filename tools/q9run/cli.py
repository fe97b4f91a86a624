"""q9boot-qemu: boots a q9boot image on an emulated board, streams its
console and exits with a status that says how the run ended (the table is
in man/q9boot-qemu.1.md)."""

import argparse
import math
import os
import shlex
import subprocess
import sys
import tempfile

from . import locate, outputs, pack, tpm as tpm_device
from .boards import BOARDS, command_line, ram_repeats
from .outcomes import (STATUS_FATAL, STATUS_QEMU_FAILED, STATUS_QEMU_KILLED,
                       STATUS_TIMEOUT, Escape_filter, describe, exit_status,
                       shown_fatal, strip_escapes)
from .params import ACPI_CHOICES, DEFAULT_LOAD_ADDRESS, parse_range, parse_size
from .supervise import Key, remove_folder, run

NAME = "q9boot-qemu"

# What the emulated boards can model (QEMU's xlnx-zcu102 takes up to 4 GiB;
# the test firmware wants a power of two of at least 64 MiB).
ZCU102_RAM = (64 << 20, 4 << 30)
VIRT_RAM = (128 << 20, 255 << 30)


def stray_characters(text):
    """Why text cannot be a number or size as given (a blank around it, a
    digit of another script), or None: such a value is a usage error, not
    read as the number it resembles."""
    if any(c.isspace() for c in text):
        return "%r holds a blank" % text
    if not text.isascii():
        return "%r holds a character other than ASCII digits and letters" % text
    return None


def address_range(text):
    stray = stray_characters(text)
    if stray:
        raise argparse.ArgumentTypeError("bad range %s: want BEGIN-END" % stray)
    try:
        return parse_range(text)
    except ValueError as e:  # argparse shows only this kind's message
        raise argparse.ArgumentTypeError(str(e))


def unsigned(bits):
    """An argparse type: an integer (decimal or 0x hex) in [0, 2**bits)."""
    def convert(text):
        stray = stray_characters(text)
        if stray:
            raise argparse.ArgumentTypeError("not a number: %s" % stray)
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a number" % text)
        if not 0 <= value < 1 << bits:
            raise argparse.ArgumentTypeError(
                "%s is outside 0 to 2**%d-1" % (text, bits))
        return value
    return convert


def seconds(text):
    stray = stray_characters(text)
    if stray:
        raise argparse.ArgumentTypeError("not a number of seconds: %s" % stray)
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("%s: want a time above 0" % text)
    return value


def ram_size_error(board, text):
    """Why the board cannot have this much RAM, or None."""
    stray = stray_characters(text)
    if stray:
        return "bad RAM size %s: want a number with K, M or G" % stray
    try:
        size = parse_size(text)
    except ValueError:
        return "bad RAM size %r: want a number with K, M or G" % text
    low, high = ZCU102_RAM if board == "zcu102" else VIRT_RAM
    if board == "zcu102" and size & (size - 1):
        return ("--ram %s: the emulated ZCU102 takes a power of two (64M to "
                "4G)" % text)
    if not low <= size <= high:
        return "--ram %s: %s takes %dM to %dG" % (text, board, low >> 20,
                                                  high >> 30)
    return None


class _Module_as(argparse.Action):
    """--as NAME: the name of the --module given last."""

    def __call__(self, parser, namespace, value, option_string=None):
        if not namespace.modules or namespace.modules[-1][1] is not None:
            parser.error("--as must follow a --module")
        namespace.modules[-1][1] = value


class _Module(argparse.Action):
    def __call__(self, parser, namespace, value, option_string=None):
        namespace.modules.append([value, None])


def parser():
    p = argparse.ArgumentParser(
        prog=NAME, usage="%(prog)s IMAGE | --kernel K.elf [options] "
        "[-- QEMU-ARGS]",
        description="Boots IMAGE (a q9boot image made by q9image), or packs "
        "K.elf with the installed loader and boots it, on an emulated board "
        "under QEMU and shows its serial console.",
        epilog="Arguments after -- go to QEMU as they are. Exit status: the "
        "payload's own when it ends the run through semihosting, else 20 "
        "loader fatal error, 21 firmware exception, 22 watchdog, 23 timeout, "
        "24 board reset, 25 returned to the firmware, 26 firmware refused "
        "the run, 27 QEMU or a firmware file missing (named with its package) or QEMU failed, 28 "
        "QEMU killed by a signal, 2 usage.")
    p.add_argument("image", metavar="IMAGE", nargs="?")
    p.add_argument("--version", action="version",
                   version="%s %s" % (NAME, locate.version()))
    p.add_argument("--board", default="zcu102", choices=BOARDS)
    p.add_argument("--ram", metavar="SIZE",
                   help="RAM size, e.g. 512M, 1G (default 2G on zcu102, 1G on virt)")
    p.add_argument("--el2", action="store_true", default=None,
                   help="start the firmware at EL2 (default: EL1 on every board, the level "
                   "q9image plan and build plan at)")
    p.add_argument("--timeout", metavar="S", type=seconds, default=120,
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
    zcu.add_argument("--load-address", type=unsigned(64),
                     default=DEFAULT_LOAD_ADDRESS)
    zcu.add_argument("--seed", type=unsigned(64), default=1)
    zcu.add_argument("--watchdog-ms", type=unsigned(32), default=0)
    zcu.add_argument("--ram-repeats", action="store_true",
                     help="RAM seen again above its size (always so below 2G)")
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
    tpm_device.add_arguments(p)
    k = p.add_argument_group("packing an image (instead of IMAGE)")
    k.add_argument("--kernel", metavar="K.elf",
                   help="pack K.elf with the installed loader for the board")
    k.add_argument("--pager", metavar="P.elf",
                   help="the root pager (default: the installed stand-in)")
    k.add_argument("--roottask", metavar="T.elf",
                   help="the root task (default: the installed stand-in)")
    k.add_argument("--module", metavar="FILE", action=_Module, dest="modules",
                   default=[], help="a further module (repeatable)")
    k.add_argument("--as", metavar="NAME", action=_Module_as, dest="modules",
                   help="the name of the --module before it")
    k.add_argument("--cmdline", metavar="TEXT",
                   help="the loader's command line")
    k.add_argument("--kernel-cmdline", metavar="TEXT",
                   help="the kernel's arguments (its command line after its name)")
    k.add_argument("--keep-image", metavar="FILE",
                   help="keep the packed image as FILE")
    return p


# Options whose value is text that may begin with a hyphen (kernel options
# do, and file names may): the word after them is their value, whatever it
# looks like.
TEXT_OPTIONS = ("--cmdline", "--kernel-cmdline", "--load-options",
                "--key-after", "--as", "--kernel", "--pager", "--roottask",
                "--module")


def split_qemu_args(argv):
    own, qemu = argv, []
    if "--" in argv:
        at = argv.index("--")
        own, qemu = argv[:at], argv[at + 1:]
    joined = []
    words = iter(own)
    for word in words:
        if word in TEXT_OPTIONS:
            word += "=" + next(words, "")
        joined.append(word)
    return joined, qemu


def shell_word(text):
    """text quoted for a shell, with control characters shown escaped."""
    return shlex.quote(text.encode("unicode_escape", "backslashreplace").decode("ascii")
                       if not text.isprintable() else text)


def say(text):
    print("%s: %s" % (NAME, strip_escapes(text)), file=sys.stderr, flush=True)


def check_arguments(p, a):
    if (a.image is None) == (a.kernel is None):
        p.error("give IMAGE or --kernel K.elf, one of them")
    packing = [o for o, v in (("--pager", a.pager), ("--roottask", a.roottask),
                              ("--module", a.modules), ("--cmdline", a.cmdline),
                              ("--kernel-cmdline", a.kernel_cmdline),
                              ("--keep-image", a.keep_image)) if v]
    if a.image is not None and packing:
        p.error("%s packs an image: use it with --kernel" % packing[0])
    error = tpm_device.argument_error(a)
    if error:
        p.error(error)
    if a.ram is not None:
        error = ram_size_error(a.board, a.ram)
        if error:
            p.error(error)


def packed_image(a, directory):
    """The image --kernel asks for, packed into directory (or --keep-image;
    with --print-command among the run's files, which outlive the runner)."""
    if a.print_command and not a.keep_image:
        directory = os.path.abspath(a.print_command)
        os.makedirs(directory, exist_ok=True)
    output = a.keep_image or os.path.join(directory, "packed.efi")
    temporary = not a.keep_image and not a.print_command
    files = dict(pager=a.pager, roottask=a.roottask, modules=[tuple(m) for m in a.modules])
    warnings = pack.pack(output, a.board, a.kernel, temporary=temporary,
                         cmdline=a.cmdline, kernel_cmdline=a.kernel_cmdline, el2=a.el2, **files)
    for path, name in pack.renamed(a.kernel, **files):
        say("packed %s as %s: a module's name holds no blanks or control characters"
            % (shell_word(path), name))
    if warnings:
        sys.stderr.write(warnings)
    return output


PLAN_TIMEOUT = 60  # s: the picture takes well under a second


def draw_map(path, image, log, inputs=()):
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
    with tempfile.TemporaryDirectory(prefix="q9map-") as scratch:
        log_file, picture = os.path.join(scratch, "boot.log"), os.path.join(scratch, "map.svg")
        with open(log_file, "w") as f:
            f.write(log)
        try:
            r = subprocess.run([program, "--from-log", log_file, "--image", image,
                                "--svg", picture], capture_output=True, text=True,
                               timeout=PLAN_TIMEOUT)
        except subprocess.TimeoutExpired:
            say("no map drawn: q9image-plan did not finish within %d s" % PLAN_TIMEOUT)
            return
        if r.returncode != 0:
            say("no map drawn: " + (r.stderr.strip() or "q9image-plan failed"))
            return
        with open(picture, "rb") as f:
            drawn = f.read()
    try:
        outputs.write(path, drawn, inputs)
    except (outputs.Refused, OSError) as e:
        say("no map drawn: %s" % e)
        return
    say("map of memory after the boot: " + path)


def run_inputs(a):
    """The files a run reads, which none of its outputs may replace."""
    return [a.image, a.kernel, a.pager, a.roottask] + [m[0] for m in a.modules]


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    own, qemu_args = split_qemu_args(argv)
    p = parser()
    a = p.parse_args(own)
    check_arguments(p, a)
    if a.firmware_dir:
        locate.set_firmware_dir(os.path.abspath(a.firmware_dir))
    if a.map:
        # Refused before the boot, not after it.
        try:
            outputs.check(a.map, run_inputs(a))
        except outputs.Refused as e:
            say("fatal: --map %s" % e)
            return 2
    if a.kernel is None and not os.path.isfile(a.image):
        say("fatal: no image %s" % a.image)
        return 2
    directory = None
    try:
        directory = tempfile.mkdtemp(prefix="q9pack-")
        if a.kernel is not None:
            try:
                a.image = packed_image(a, directory)
            except (ValueError, OSError) as e:
                say("fatal: %s" % e)
                return 2
        return boot(a, qemu_args)
    except KeyboardInterrupt:  # while packing; QEMU's run handles its own
        print(file=sys.stderr)
        say("interrupted")
        return 130
    finally:
        if directory:
            remove_folder(directory)


def boot(a, qemu_args):
    ram = a.ram
    options = dict(ram=ram, el2=a.el2, acpi=a.acpi, icount=a.icount,
                   gdb=a.gdb, extra_args=qemu_args, **tpm_device.run_options(a))
    if a.board == "zcu102":
        repeats = a.ram_repeats or (ram is not None and ram_repeats(a.board, ram))
        options.update(load_address=a.load_address, seed=a.seed,
                       watchdog_ms=a.watchdog_ms, ram_repeats=repeats,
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
        # Terminals show the loader's bold prompt; files get plain text.
        echo = sys.stdout.buffer if sys.stdout.isatty() else \
            Escape_filter(sys.stdout.buffer)
        try:
            result = run(a.image, board=a.board, timeout=a.timeout,
                         keys=[Key(t, b"x") for t in a.key_after],
                         echo=echo, stop_at_fatal=True, **options)
        finally:
            if isinstance(echo, Escape_filter):
                echo.close()
    except locate.Missing as e:
        say("fatal: %s" % e)
        return STATUS_QEMU_FAILED
    except (ValueError, OSError) as e:
        say("fatal: %s" % e)
        return 2
    except KeyboardInterrupt:  # QEMU is gone: run() kills it on the way out
        print(file=sys.stderr)
        say("interrupted")
        return 130
    status = exit_status(result)
    tpm_device.report(a, result, say)
    if a.map:
        draw_map(a.map, a.image, result.log, run_inputs(a))
    # QEMU's own messages when the run failed (a file it could not open).
    if status in (STATUS_QEMU_FAILED, STATUS_TIMEOUT) and result.stderr.strip():
        sys.stderr.write("--- QEMU's messages ---\n" + result.stderr)
        if not result.stderr.endswith("\n"):
            sys.stderr.write("\n")
    sys.stdout.flush()
    if status == STATUS_FATAL:
        say("fatal: %s" % shown_fatal(result.fatal))
    else:
        if result.log and not result.log.endswith("\n"):
            print(flush=True)
        own = result.outcome == "exit" and status == result.exit_code
        say(describe(result) + ("" if own or status == STATUS_QEMU_FAILED
                                else " (exit status %d)" % status))
    if status == STATUS_QEMU_KILLED and result.stderr.strip():
        sys.stderr.write("--- QEMU's messages ---\n" + strip_escapes(result.stderr))
    return status
