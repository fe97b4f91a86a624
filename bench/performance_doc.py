"""The text of docs/performance.md around the tables bench/run.py fills in."""

DOC = """# Performance

Measured {date} with `make bench` (bench/run.py) on the emulated ZCU102
(QEMU `-icount shift=0`, {ram} of RAM, test firmware), build type Release.

## What a boot costs

{table}

"Boot" is the number of instructions from the test firmware's call of the
loader to the stand-in kernel's first instruction: both read CNTVCT_EL0, and
with `-icount shift=0` QEMU advances its clock one nanosecond per
instruction, so one counter tick at 62.5 MHz is 16 instructions (the
resolution of every figure). Runs of the same image repeat to within two
ticks, also from checkouts at different paths: the modules are named by
their file names alone (`kernel.elf`, `plain00.bin`), not by the paths the
bench found them at, which went into the kernel's command line and the
module list (a tree at a 19-character path gave a demo boot of 260,256
instructions, one at 89 characters 301,968). "Floor" is what the
loader's unavoidable byte work costs with the same C library, measured by
the stand-in kernel in the same run (payloads/kernel/floor.h): each module's
bytes once (memmove), the zeros behind each module up to its page end and
each segment's zero fill (memset 0), and with "-presetmem=" every byte of
free RAM once (memset with the value), in calls of at most 32 MiB. The
bench checks that every module reached the kernel whole (CRC-32 of each
module as the stand-in kernel reports it, against the file).

The byte counts behind the floor (release rows):

{details}

The demo payload is the stand-in kernel, root pager and root task; the large
payload adds {large_modules} plain modules of a little more than 8 MiB each
(sizes not multiples of 4 KiB). The presetting case is the demo payload with
"-presetmem=0x{preset:02x}": it fills all free RAM below 2 GiB, the most the
loader's RAM probe reports; its cost is its boot minus the boot of the demo
payload without the option, set beside the bare memset of the same bytes.

### Why the large payload costs less than its floor

Two things besides the copy scale with the payload: the copy itself and
the clean of the data cache to the point of coherency over everything
written for the kernel (Platform_arm::start_kernel), one `dc cvac` per
64-byte line. The C library's memmove moves 64 bytes in 10 instructions;
the clean loop costs 5 instructions a line, half the copy again, and the
large boot took 1.52 times its floor. Now the clean does eight lines a pass
(2.5 instructions a line), and the module moves use `move_bytes`
(src/cpu.target.cc): where a forward copy is safe, 128 bytes a pass
through eight vector registers, 6 instructions per 64 bytes; where the
target starts inside the source, the C library's memmove. Copy and clean
together now cost less than the C library's copy alone. Without the clean
the large boot would be about 0.6 times its floor; a clean by line can never
cost less than one instruction per 64 bytes.

### The fixed cost

`python3 bench/profile.py --build build` profiles a demo boot with
"-noserial" (QEMU `-d exec,nochain,in_asm` limited to the loader's image
and the test firmware) and prints how the boot's instructions divide
between the two, then the instructions per function. Earlier profiles
showed, and the loader no longer does:

- formatting every message although "-noserial" drops them (vfprintf and
  the stdout line buffer, 60,000 of 162,000 instructions): the loader's
  printf returns at once when there is no console;
- picolibc's two-way strstr for the option searches in short command
  lines (1.6 KiB of code): a search that skips to the first character;
- reading the handed-over formats byte by byte (`le_read`, a third of
  what remained): no such function shows any more.

Of the fixed cost now (96,480 instructions of boot in the profile's run),
about 36,400 (38 %) are the test firmware's services the loader calls:
filling the pages it hands out with its pattern (`fill_pages`, 9,500),
its memcpy and memset (13,200), and keeping its memory map (`retype`,
`split_at`, `get_memory_map`, 8,100). A real firmware's services cost
differently; the loader's own share is the rest, about 60,300: the
copies, zero fills and the data cache clean of what it hands over
(`memcpy`, `move_bytes`, `memset`, `dcache_clean`, 15,700), the ELF walks
(`elf_walk`, 3,600), the start-up stub's self-relocation (`_relocate`,
3,500) and the region lists (`Region_list`, 6,400); none of the other
functions takes more than 1,600.

{generic}## picolibc: release, not the default build type

picolibc's default build type (`lib/libc.a`, optimised for size) has
memcpy, memmove and memset written as byte loops in C; the `release` build
type (`lib/release/libc.a`) has the assembly routines, which move 16 to 64
bytes per instruction pair and clear with `dc zva`. The "default" rows are
the same loader and stand-in kernel linked with `lib/libc.a`; their floor is
measured with the byte loops, so their ratios compare like with like. The
module moves do not go through the C library (`move_bytes`), so the large
payload hardly changes; the segment copies, the zero fills and above all
presetting (2 GiB with a byte loop) do. The loader links the release
library on purpose (`PICOLIBC_LIBC` in pkg/bootstrap/server/target.cmake;
the stand-in kernel follows it).

## The loader's size

The image is linked with `-ffunction-sections -fdata-sections
-fvisibility=hidden` and `--gc-sections --exclude-libs=ALL`, so that unused
code of the loader and of the libraries falls away; printf is picolibc's
integer-only variant (`__i_vfprintf`; the loader prints no floating point).
The PE file holds only the code and data sections: the debug data stays in
bootstrap.elf. Zeroed data is stored in the file (the firmware does not
clear it, and the boot data is appended behind it), so large buffers that
are needed only during one step live on the stack: the module move plan
and the firmware's memory map. Most of the rest is gnu-efi's libefi
(about 27 KiB: Print pulls in device path, GUID and status texts) and the
static storage of the region lists.

## Running it

    make bench                          # build, then everything below
    python3 bench/run.py --build build  # the same, on a built tree
    python3 bench/run.py --build build --quick   # release rows only, no tool timing
    python3 bench/run.py --build build --tool-only   # the image tool's rows only, printed
    python3 bench/run.py --build build --plan-only   # the rows of `q9image plan`, printed (and kept
                                                     # in build/bench-figures.json for --from-figures)
    python3 bench/run.py --build build --generic-only   # the generic image's rows only, printed
                                                        # (with --quick: its demo rows only)
    python3 bench/run.py --build build --quick --no-generic --case "demo, -noserial"
                                        # chosen boot rows only (repeatable), printed: the fixed cost
    python3 bench/run.py --from-figures build/bench-figures.json   # this file again from the last run
    python3 bench/profile.py --build build       # instructions per function, loader and firmware
    python3 bench/profile.py --build build --generic   # the same for the generic image under U-Boot
    build/bench/fdt_reader_bench                 # the devicetree reader on the host, by tree shape

It builds a second tree (build/bench-libc-default) with picolibc's default
C library, makes the boot images in a temporary directory (the large
payload's modules and the image tool's 1 GiB of module files are deleted
afterwards), boots each twice (a probe with the console on reads the byte
counts of presetting and a free place for the floor from the loader's log;
then the measured run), times the image tool's build and list beside their
floors with hyperfine, pinned to {tool_cpus} CPUs and then to one (the tool
reads and digests the module files on several threads: the ratio on one CPU
is the one a busy or small machine sees), takes their peak resident memory
with GNU time, plans an image of 1 GiB of module files on each board with
`q9image plan` (its peak resident memory and its time beside md5sum of the
image: the plan moves the module data as ranges of the image file and reads
it only for the module block's CRCs), prints the table and writes this file (and the figures to
BUILD/bench-figures.json). A row that cannot run says why in its table:
U-Boot on virt reads an image file to 0x40400000 and puts its devicetree at
0x47dfd000, so the runner refuses the generic large payload there. It takes
about {minutes} minutes. The figures are reports, not tests: `make test` does not run them, and
nothing here fails because a machine is slow; it stops only when a boot does
not reach a passing stand-in kernel or a figure cannot be taken.
"""
