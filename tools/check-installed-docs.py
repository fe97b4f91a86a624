#!/usr/bin/env python3
"""Checks the installed guides and manual pages against the installed files.

    tools/check-installed-docs.py ROOT [--run]

ROOT is the directory the package is installed under ("/" after apt, or
the parent of the prefix given to cmake --install when that prefix ends in
/usr). It fails, naming file and line, on
  - a path under /usr that does not exist (q9boot's own under ROOT, those of
    other packages on this machine; <placeholders> and * match anything);
  - a path of the source tree (build/..., tools/..., ../man/...) in an
    installed guide: those speak of the installed layout only;
  - a command line that starts with an installed program (q9image,
    q9boot-qemu) and names a path under /usr that does not exist.
With --run it also runs, each in a new empty directory with sh -e, the
code blocks that follow a line "<!-- the package check runs this -->":
the walk-through a new user types. Python 3 standard library only.
"""

import glob
import gzip
import os
import re
import subprocess
import sys
import tempfile

DOC_DIR = "usr/share/doc/q9boot"
MAN_PAGES = ["usr/share/man/man1/q9image.1.gz", "usr/share/man/man1/q9boot-qemu.1.gz",
             "usr/share/man/man7/q9boot.7.gz"]
OWN = re.compile(r"^/usr/(?:bin/q9|(?:lib|share|include)/(?:doc/)?q9boot)")
USR_PATH = re.compile(r"(?<![\w.~-])(/usr/[\w.+<>*/-]*[\w<>*/])")
# A folder of the source tree, alone or behind ../ steps out of docs/.
TREE_PATH = re.compile(
    r"(?<![\w/.~<-])((?:\.\./)*(?:build|tools|pkg|tests|payloads|bench|fuzz|test-firmware|docs|man)"
    r"/[\w.-]+)")
RUN_MARK = "<!-- the package check runs this -->"
RUN_TIMEOUT = 600


def man_text(raw):
    """A manual page's words as a reader sees them, enough for paths."""
    text = raw.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    return re.sub(r"\\f[BIRP]|\\\(\w\w", "", text)


def exists(root, path):
    path = re.sub(r"<[^>]*>", "*", path.rstrip("/"))
    base = root if OWN.match(path) else "/"
    return bool(glob.glob(os.path.join(base, path.lstrip("/"))))


def code_lines(text):
    """(line number, command) of each command in indented or fenced code,
    continuation lines joined."""
    out, fenced, pending = [], False, None
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if not (fenced or line.startswith("    ")):
            pending = None
            continue
        command = line.strip()
        if pending:
            pending[1] += " " + command.rstrip("\\")
        else:
            pending = [number, command.rstrip("\\")]
            out.append(pending)
        if not command.endswith("\\"):
            pending = None
    return [(n, c) for n, c in out if c]


def check_file(root, name, text, guide, programs):
    problems = []
    for number, line in enumerate(text.splitlines(), 1):
        for path in USR_PATH.findall(line):
            if not exists(root, path):
                problems.append("%s:%d: %s does not exist" % (name, number, path))
        if guide:
            for path in TREE_PATH.findall(line):
                problems.append("%s:%d: %s is a path of the source tree" % (name, number, path))
    for number, command in code_lines(text):
        words = command.split()
        if words and words[0] in programs:
            for path in USR_PATH.findall(command):
                if not exists(root, path):
                    problems.append("%s:%d: the command `%s` names %s, which does not exist"
                                    % (name, number, command, path))
    return problems


def blocks_to_run(text):
    """The code blocks marked to run, each as one shell script."""
    blocks, lines = [], text.splitlines()
    for i, line in enumerate(lines):
        if line.strip() != RUN_MARK:
            continue
        block, j = [], i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
            block.append(lines[j][4:])
            j += 1
        blocks.append((i + 1, "\n".join(block).strip() + "\n"))
    return blocks


def run_block(name, number, script):
    work = tempfile.mkdtemp(prefix="q9-doc-")
    print("check-installed-docs: running %s:%d in %s" % (name, number, work), flush=True)
    r = subprocess.run(["sh", "-e", "-x", "-c", script], cwd=work, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, universal_newlines=True, errors="replace",
                       timeout=RUN_TIMEOUT)
    if r.returncode:
        return ["%s:%d: the commands failed (exit status %d):\n%s"
                % (name, number, r.returncode, r.stdout[-4000:])]
    tail = [l for l in r.stdout.splitlines() if not l.startswith("+ ")][-3:]
    print("check-installed-docs: %s:%d ran; its last lines:\n  %s" % (name, number, "\n  ".join(tail)))
    return []


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and argv[2] != "--run"):
        print("usage: check-installed-docs.py ROOT [--run]", file=sys.stderr)
        return 2
    root, run = argv[1], len(argv) == 3
    programs = set(os.listdir(os.path.join(root, "usr/bin"))) & {"q9image", "q9boot-qemu"}
    guides = sorted(glob.glob(os.path.join(root, DOC_DIR, "*.md")))
    problems = [] if guides else ["no guides in %s" % os.path.join(root, DOC_DIR)]
    runs = []
    for path in guides:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        name = os.path.relpath(path, root)
        problems += check_file(root, name, text, True, programs)
        runs += [(name, n, s) for n, s in blocks_to_run(text)]
    for page in MAN_PAGES:
        path = os.path.join(root, page)
        if not os.path.isfile(path):
            problems.append("%s is missing" % page)
            continue
        with gzip.open(path, "rt", encoding="utf-8") as f:
            problems += check_file(root, page, man_text(f.read()), False, programs)
    if run:
        if not runs:
            problems.append("no block marked %r in the guides" % RUN_MARK)
        for name, number, script in runs:
            problems += run_block(name, number, script)
    for p in problems:
        print("check-installed-docs: " + p, file=sys.stderr)
    checked = "%d guides, %d manual pages" % (len(guides), len(MAN_PAGES))
    print("check-installed-docs: %s: %s" % (checked, "%d problems" % len(problems)
                                            if problems else "every path exists"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
