#!/usr/bin/env python3
"""`make run`: boots the loader image on the emulated ZCU102 board through the
test firmware and shows the serial console as it arrives; the run is bounded
by a timeout, and its outcome is printed at the end.

A key is pressed for the loader when it asks for one ("Key press
reboots..."), so a boot that ends in the reboot prompt ends in a reset.
"""
import argparse
import os
import sys


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build", help="the build directory")
    p.add_argument("--image", help="the image to boot (default: the loader)")
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--ram", default="2G")
    p.add_argument("--el2", action="store_true")
    args = p.parse_args()

    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args.build)
    os.environ.setdefault("Q9_SOURCE_DIR", source)
    os.environ.setdefault("Q9_BUILD_DIR", build)
    os.environ.setdefault("Q9_ARM64_DIR", os.path.join(build, "arm64"))
    sys.path.insert(0, os.path.join(source, "tests", "emulator"))
    import harness

    image = args.image or harness.LOADER_IMAGE
    for path in (image, harness.FIRMWARE):
        if not os.path.exists(path):
            sys.exit("run-demo: %s is missing; build first (make build)" % path)
    print("run-demo: booting %s on the emulated ZCU102 (timeout %d s)\n"
          % (os.path.relpath(image), args.timeout), flush=True)
    result = harness.run(image, board="zcu102", timeout=args.timeout,
                         ram=args.ram, el2=args.el2,
                         keys=[harness.Key("Key press reboots...", b"\r")],
                         until="No platform found, hangup.",
                         echo=sys.stdout.buffer)
    detail = " " + result.detail if result.detail else ""
    print("\nrun-demo: outcome: %s%s" % (result.outcome, detail))
    return 0 if result.outcome in ("reset", "returned", "until", "exit") else 1


if __name__ == "__main__":
    sys.exit(main())
