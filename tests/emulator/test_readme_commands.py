"""The commands of the README's "Working on the code" run as a reader types
them, from the top of the tree, on a tree built with ./q9 build: the unit
test commands and the one emulator method straight from Python. Left out:
the whole emulator class (half a minute; the suite runs it anyway), the fuzz
campaign (a minute), the replay of a crash input (it names a file a campaign
writes) and the gdb session (it waits for a debugger).
"""

import os
import re
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.realpath(os.environ.get("Q9_SOURCE_DIR", os.path.join(HERE, "..", "..")))
BUILD_DIR = os.path.realpath(os.environ.get("Q9_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
README = os.path.join(SOURCE_DIR, "README.md")

# The commands run, each known by a piece of its text; the rest are named
# above. A command the README gains or loses shows up here.
RUN = ["unit_tests --gtest_filter=", "region_tests --gtest_filter=",
       "ctest -R 'Region_list_test'", "python3 -m unittest -v"]
NOT_RUN = ["ctest -R emu.", "fuzz/run.py", "elf_fuzz", "boot.efi --gdb", "gdb-multiarch"]
TIMEOUT = 300


def section_commands():
    """The command blocks of the section: lines indented by six blanks, with
    the continuation lines (a trailing backslash) joined."""
    with open(README) as f:
        text = f.read()
    section = text.split("## Working on the code", 1)[1].split("\n## ", 1)[0]
    commands, current = [], ""
    for line in section.splitlines():
        if current or re.match(r"^ {6}\S", line):
            current += line.strip()
            if current.endswith("\\"):
                current = current[:-1] + " "
                continue
            commands.append(current)
            current = ""
    return commands


class Readme_commands_test(unittest.TestCase):
    def test_each_command_is_run_here_or_named_as_left_out(self):
        for command in section_commands():
            with self.subTest(command):
                self.assertEqual(sum(piece in command for piece in RUN + NOT_RUN), 1, command)

    @unittest.skipUnless(BUILD_DIR == os.path.join(SOURCE_DIR, "build"),
                         "the README's commands name the build directory build/")
    def test_the_commands_work_as_typed(self):
        run = [c for c in section_commands() if any(piece in c for piece in RUN)]
        self.assertEqual(len(run), len(RUN), run)
        # As in a fresh shell: nothing of the test environment but PATH and HOME.
        env = {k: os.environ[k] for k in ("PATH", "HOME") if k in os.environ}
        for command in run:
            with self.subTest(command):
                r = subprocess.run(["sh", "-c", command], cwd=SOURCE_DIR, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, timeout=TIMEOUT)
                self.assertEqual(r.returncode, 0, r.stdout[-3000:])
                # Each ran something: a filter that matches nothing passes empty.
                self.assertRegex(r.stdout, r"\[  PASSED  \] [1-9]|tests passed|^OK$|\nOK\n",
                                 r.stdout[-3000:])


if __name__ == "__main__":
    unittest.main()
