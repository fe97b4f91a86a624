#!/usr/bin/env python3
"""Boots every row of the end-to-end table (test_boot_e2e.py beside it)
and saves each boot's log, so that two builds of the loader can be compared
byte for byte: build both with the same SOURCE_DATE_EPOCH (the banner shows
the build date), capture, then diff the two directories.

  SOURCE_DATE_EPOCH=0 make build
  python3 tests/emulator/capture_e2e_logs.py --out /tmp/logs-before
"""

import argparse
import os
import sys
import unittest

import test_boot_e2e


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--out", required=True, help="directory for the logs")
    p.add_argument("--build", help="build directory (default: build)")
    a = p.parse_args()
    if a.build:
        os.environ["Q9_BUILD_DIR"] = os.path.abspath(a.build)
    os.makedirs(a.out, exist_ok=True)

    boot = test_boot_e2e.Boot_e2e_test.boot

    # Images are numbered in the order the table builds them, which is fixed,
    # so a log's file name names the same row in every capture.
    def saving_boot(self, image, **options):
        r = boot(self, image, **options)
        name = os.path.splitext(os.path.basename(image))[0]
        shown = ",".join("%s=%s" % (k, options[k]) for k in sorted(options)
                         if k != "keys" and options[k])
        with open(os.path.join(a.out, name + (("-" + shown) if shown else "") + ".log"),
                  "w") as f:
            f.write("outcome: %s exit: %s\n" % (r.outcome, r.exit_code))
            f.write(r.log)
        return r

    test_boot_e2e.Boot_e2e_test.boot = saving_boot
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(test_boot_e2e.Boot_e2e_test)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    print("logs in", a.out)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
