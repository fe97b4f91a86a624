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
import sys

VERDICT = re.compile(r"standin: verdict: (PASS|FAIL)[^\r\n]*")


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

    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args.build)
    os.environ.setdefault("Q9_SOURCE_DIR", source)
    os.environ.setdefault("Q9_BUILD_DIR", build)
    os.environ.setdefault("Q9_ARM64_DIR", os.path.join(build, "arm64"))
    sys.path.insert(0, os.path.join(source, "tests", "emulator"))
    import harness  # the build tree's firmware and loader; q9run on sys.path
    import images
    from q9run import outcomes, supervise

    image = args.image
    if not image:
        modules = images.standard_set(args.kernel_args)
        needed = [images.TOOL, harness.LOADER_IMAGE] + [
            os.path.join(images.payload_dir(), m.file) for m in modules]
        missing = [f for f in needed if not os.path.exists(f)]
        if missing:
            sys.exit("run-demo: missing %s; build first (./q9 build)" % ", ".join(missing))
        image = os.path.join(build, "demo", "boot.efi")
        os.makedirs(os.path.dirname(image), exist_ok=True)
        images.build(image, modules, cmdline=args.cmdline)
        print("run-demo: built %s: loader %s with %s" % (
            os.path.relpath(image), os.path.relpath(harness.LOADER_IMAGE),
            ", ".join("%s (%s)" % (m.file, m.cmdline) for m in modules)))
    if not os.path.exists(harness.FIRMWARE):
        sys.exit("run-demo: %s is missing; build first (./q9 build)" % harness.FIRMWARE)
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
    return status if verdict.group(1) == "PASS" else status or 1


if __name__ == "__main__":
    sys.exit(main())
