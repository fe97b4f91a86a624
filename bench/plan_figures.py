"""`q9image plan` of a 1 GiB payload: its peak resident memory and its time
beside md5sum of the image, on the ZynqMP board (with RAM and "-mem=" for
the payload: the board's own 2 GiB do not hold it beside the loaded image)
and on the generic board. The plan leaves the module data in the image file
and moves it as file ranges; the module block's CRCs stream it from there."""
import os
import shlex
import shutil
import subprocess
import tempfile
import time

import run

PLAN_MODULES = 16
PLAN_MODULE_SIZE = 64 * run.MiB
TARGET_PLAN_RSS_MIB = 64
# The board's RAM as the plan is told it, and the loader's own option for it.
ZCU102_RAM = ("--ram", "0x0-0xffffffff", "--cmdline", "bootstrap -mem=4G@0")
GENERIC_RAM = ("--board", "generic", "--ram", "4G@0x40000000")


def seconds_of(command):
    started = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=1800)
    return time.monotonic() - started


def one_board(tool, loader, elves, files, options, folder, name):
    image = os.path.join(folder, name + ".efi")
    build = [tool, "build", "-o", image, "--loader", loader, "--unchecked"]
    for option, module in elves:
        build += [option, module]
    for path in files:
        build += ["--module", path]
    subprocess.run(build, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=1800)
    plan = [tool, "plan", image] + list(options)
    try:
        return {"image_bytes": os.path.getsize(image), "rss": run.max_rss_kib(plan),
                "seconds": seconds_of(plan), "md5sum_seconds": seconds_of(["md5sum", image]),
                "md5sum_rss": run.max_rss_kib(["md5sum", image]), "options": shlex.join(options)}
    finally:
        os.unlink(image)


def measure(build, work):
    """The figures of both boards, each from an image of the same 1 GiB of
    module files built for its loader."""
    import generic
    arm64 = os.path.join(build, "arm64")
    tool = os.path.join(build, "tools", "image-tool", "q9image")
    payloads = os.path.join(arm64, "payloads", "zcu102")
    zcu102 = (os.path.join(arm64, "pkg", "bootstrap", "server", "bootstrap.efi"),
              [("--kernel", os.path.join(payloads, "kernel.elf")),
               ("--pager", os.path.join(payloads, "root-pager.elf")),
               ("--roottask", os.path.join(payloads, "root-task.elf"))])
    folder = tempfile.mkdtemp(prefix="plan-", dir=work)
    try:
        files = []
        for i in range(PLAN_MODULES):
            path = os.path.join(folder, "module%02d.bin" % i)
            run.write_random_file(path, PLAN_MODULE_SIZE + 4097 * i + 1, 2000 + i)
            files.append(path)
        return {"modules_bytes": sum(os.path.getsize(p) for p in files),
                "zcu102": one_board(tool, *zcu102, files, ZCU102_RAM, folder, "zcu102"),
                "generic": one_board(tool, *generic.generic_files(build), files, GENERIC_RAM, folder,
                                     "generic")}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def rows(plan):
    out = []
    for board in ("zcu102", "generic"):
        f = plan[board]
        out.append(("`q9image plan` of %s module bytes on the %s board (`%s`): peak resident memory"
                    % ("{:,}".format(plan["modules_bytes"]), board, f["options"]),
                    "%.1f MiB (md5sum of the image: %.1f MiB)" % (f["rss"] / 1024.0, f["md5sum_rss"] / 1024.0),
                    "at most %d MiB: %s (GNU time)" % (TARGET_PLAN_RSS_MIB,
                                                       run.verdict(f["rss"] <= TARGET_PLAN_RSS_MIB * 1024))))
        out.append(("The same plan: time / md5sum of the %s-byte image" % "{:,}".format(f["image_bytes"]),
                    "%.2f s / %.2f s = %.2f" % (f["seconds"], f["md5sum_seconds"],
                                                f["seconds"] / f["md5sum_seconds"]),
                    "reported (one run; the CRCs of the module block read every module byte)"))
    return out
