#!/usr/bin/env python3
"""`./q9 run`: builds a boot image from the loader and the stand-in kernel,
root pager and root task with the image tool, boots it on the emulated
ZCU102 board through the test firmware and shows the serial console as it
arrives, from the firmware's greeting to the stand-in kernel's verdict.

The boot runs through q9run, the runner of q9boot-qemu, and the exit
status is the runner's: 0 only when the stand-in kernel reported PASS, the
loader's message and status 20 when the loader stops at its reboot prompt.
"""
import argparse
import os
import re
import subprocess
import sys

VERDICT = re.compile(r"standin: verdict: (PASS|FAIL)[^\r\n]*")


def build_image(tool, image, loader, payloads, modules, cmdline):
    """The demo image from the stand-ins, named as their files in the
    payload folder; (file, arguments or None) of kernel, root pager and
    root task."""
    cmd = [tool, "build", "-o", os.path.abspath(image), "--loader", loader]
    if cmdline is not None:
        cmd += ["--cmdline", cmdline]
    for flag, (name, arguments) in zip(("--kernel", "--pager", "--roottask"), modules):
        cmd += [flag, name] + (["--args", arguments] if arguments is not None else [])
    r = subprocess.run(cmd, cwd=payloads, capture_output=True, text=True, timeout=60)
    if r.returncode:
        sys.exit("run-demo: the image tool could not build the image:\n" + r.stderr.rstrip())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build", help="the build directory")
    p.add_argument("--image", help="boot this image instead of building one")
    p.add_argument("--cmdline", help="the loader command line of the built image "
                   "(default: the image tool's)")
    p.add_argument("--kernel-args", help="arguments of the stand-in kernel")
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--ram", default="2G")
    p.add_argument("--el2", action="store_true", help="start the loader at EL2")
    args = p.parse_args()

    build = os.path.abspath(args.build)
    os.environ.setdefault("Q9_BUILD_DIR", build)
    os.environ.setdefault("Q9_ARM64_DIR", os.path.join(build, "arm64"))
    from q9run import locate, outcomes, pack, supervise  # beside this script

    tool = os.path.join(os.environ["Q9_BUILD_DIR"], "tools", "image-tool", "q9image")
    loader = os.path.join(pack.loader_dir(), pack.LOADERS["zcu102"])
    payloads = os.path.join(os.environ["Q9_ARM64_DIR"], "payloads", "zcu102")
    image = args.image
    if not image:
        modules = [("kernel.elf", args.kernel_args), ("root-pager.elf", None),
                   ("root-task.elf", None)]
        needed = [tool, loader] + [os.path.join(payloads, m) for m, _ in modules]
        missing = [f for f in needed if not os.path.exists(f)]
        if missing:
            sys.exit("run-demo: missing %s; build first (./q9 build)" % ", ".join(missing))
        image = os.path.join(build, "demo", "boot.efi")
        os.makedirs(os.path.dirname(image), exist_ok=True)
        build_image(tool, image, loader, payloads, modules, args.cmdline)
        print("run-demo: built %s: loader %s with %s" % (
            os.path.relpath(image), os.path.relpath(loader),
            ", ".join("%s (%s)" % (m, m + (" " + a if a is not None else ""))
                      for m, a in modules)))
    if not os.path.exists(locate.firmware()):
        sys.exit("run-demo: %s is missing; build first (./q9 build)" % locate.firmware())
    print("run-demo: booting it on the emulated ZCU102 (%s RAM, timeout %d s)\n"
          % (args.ram, args.timeout), flush=True)
    result = supervise.run(image, board="zcu102", timeout=args.timeout,
                           ram=args.ram, el2=args.el2, stop_at_fatal=True,
                           echo=sys.stdout.buffer)
    status = outcomes.exit_status(result)
    if status == outcomes.STATUS_QEMU_FAILED and result.stderr.strip():
        print("--- QEMU's messages ---\n" + result.stderr)
    print("\nrun-demo: %s" % outcomes.describe(result))
    verdict = VERDICT.search(result.log)
    if not verdict:
        print("run-demo: the stand-in kernel gave no verdict")
        return status or 1
    print("run-demo: %s" % verdict.group(0))
    print("run-demo: '%s plan %s' shows the same regions list without booting"
          % (os.path.relpath(tool), os.path.relpath(image)))
    return status if verdict.group(1) == "PASS" else status or 1


if __name__ == "__main__":
    sys.exit(main())
