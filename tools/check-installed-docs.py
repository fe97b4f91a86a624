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
    q9boot-qemu) and names a path under /usr that does not exist;
  - a link or picture whose file is not installed beside the guide, or
    whose #anchor is no heading of its page, and a guide named as one "in
    the q9boot sources" (a link to a guide that is not installed);
  - a command of the source tree (./q9 ...) in an installed page;
  - a program the guide's commands run that comes with a Debian package
    the guide does not name where it tells what to install;
  - a README whose title names one board while both loaders are installed,
    that does not say what each installed loader is, or that leaves out a
    stand-in folder of lib/q9boot/examples; a manual page of the runner
    that leaves out the stand-ins it packs with on a board;
  - a manual page that troff warns about or that does not fit 80 columns
    (with groff and man-db there; said when they are not).
With --run it also runs, each in a new empty directory with sh -e, the
code blocks that follow a line "<!-- the package check runs this -->":
the walk-through a new user types. Under a ROOT other than "/" the
installed tree stands for /usr: q9boot's own paths in the commands lead
into it, its bin/ comes first on PATH and the example kernel's Makefile
finds the headers there. Python 3 standard library only.
"""

import ast
import glob
import gzip
import os
import re
import shutil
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
LINK = re.compile(r"!?\[([^\]]+)\]\(([^)\s]+)\)")
NOT_INSTALLED_GUIDE = "(a guide in the q9boot sources)"
TREE_COMMAND = re.compile(r"(?<![\w/.])\./q9 \w+")
# Programs a guide may tell the reader to run, and the Debian package each
# comes with; the guide must name that package where it says what to install.
PROGRAM_PACKAGES = {
    "openssl": "openssl", "sbsign": "sbsigntool", "sbverify": "sbsigntool",
    "gdb-multiarch": "gdb-multiarch", "make": "make",
    "aarch64-linux-gnu-gcc": "gcc-aarch64-linux-gnu", "mokutil": "mokutil",
}
INSTALL_WORDS = re.compile(r"\binstall|\bpackage|\bDebian's\b")
MAN_WIDTH = 80
RUNNER_PACKER = "usr/lib/q9boot/runner/q9run/pack.py"


def man_text(raw):
    """A manual page's words as a reader sees them, enough for paths."""
    text = raw.replace("\\-", "-").replace("\\&", "").replace("\\%", "").replace("\\:", "")
    text = text.replace("\\e", "\\")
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


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    text = re.sub(r"[`*_]|\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(text):
    return {slug(m.group(1)) for m in re.finditer(r"(?m)^#+ (.*)$", without_code(text))}


def without_code(text):
    """The text with its code blocks blanked (line numbers kept)."""
    out, fenced = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
            out.append("")
        elif fenced or line.startswith("    "):
            out.append("")
        else:
            out.append(line)
    return "\n".join(out)


def check_links(doc_dir, name, text):
    problems = []
    for number, line in enumerate(without_code(text).splitlines(), 1):
        if NOT_INSTALLED_GUIDE in line:
            problems.append("%s:%d: names a guide that is not installed: %s"
                            % (name, number, line.strip()))
        for _, target in LINK.findall(line):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            page = os.path.join(doc_dir, path) if path else os.path.join(doc_dir,
                                                                          os.path.basename(name))
            if not os.path.isfile(page):
                problems.append("%s:%d: the link %s leads to no installed file"
                                % (name, number, target))
            elif anchor and page.endswith(".md"):
                with open(page, encoding="utf-8") as f:
                    if anchor not in anchors(f.read()):
                        problems.append("%s:%d: the link %s leads to no heading of %s"
                                        % (name, number, target, os.path.basename(page)))
    return problems


def check_installs_named(name, text):
    """Every program with a package of its own that the commands run is
    named, by its package, where the guide says what to install."""
    prose = re.sub(r"\s+", " ", without_code(text))
    named = set()
    for m in INSTALL_WORDS.finditer(prose):
        named.update(re.findall(r"[\w.+-]+", prose[max(0, m.start() - 120):m.end() + 120]))
    problems = []
    for number, command in code_lines(text):
        words = command.split()
        for program in set(words[:1]) & set(PROGRAM_PACKAGES):
            if PROGRAM_PACKAGES[program] not in named:
                problems.append("%s:%d: `%s` comes with the package %s, which the guide does "
                                "not name among what to install"
                                % (name, number, program, PROGRAM_PACKAGES[program]))
    return problems


def check_readme(root, text):
    name = DOC_DIR + "/README.md"
    loaders = sorted(os.path.basename(p)
                     for p in glob.glob(os.path.join(root, "usr/lib/q9boot/*.efi")))
    problems = []
    title = text.splitlines()[0] if text else ""
    if len(loaders) > 1 and re.search(r"ZynqMP|ZCU102", title):
        problems.append("%s:1: the title names one board, but %s are installed: %s"
                        % (name, " and ".join(loaders), title))
    for loader in loaders:
        if not re.search(r"`%s`,? (?:for|the)\b" % re.escape(loader), text):
            problems.append("%s: does not say what %s is for" % (name, loader))
    for folder in sorted(os.listdir(os.path.join(root, "usr/lib/q9boot/examples"))):
        if "examples/" + folder not in text:
            problems.append("%s: does not name the installed examples/%s" % (name, folder))
    return problems


def runner_standins(root):
    """The stand-in folders the installed runner packs with, per board:
    the first of each board's list that is installed."""
    path = os.path.join(root, RUNNER_PACKER)
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(
                isinstance(t, ast.Name) and t.id == "STANDIN_SETS" for t in node.targets):
            sets = ast.literal_eval(node.value)
            examples = os.path.join(root, "usr/lib/q9boot/examples")
            return {board: next((d for d in dirs if os.path.isdir(os.path.join(examples, d))),
                                dirs[0]) for board, dirs in sets.items()}
    raise SystemExit("check-installed-docs: no STANDIN_SETS in " + path)


def check_runner_page(root, page, text):
    flat = re.sub(r"\s+", " ", text)
    return ["%s: does not name %s/, the stand-ins q9boot-qemu --kernel packs with on %s"
            % (page, folder, board) for board, folder in sorted(runner_standins(root).items())
            if not re.search(r"(?:examples|\.\.\.)/%s/" % re.escape(folder), flat)]


def check_rendering(page, path):
    """troff's warnings and the lines wider than 80 columns, as man shows
    the page."""
    if not shutil.which("groff"):
        print("check-installed-docs: %s: not rendered (no groff here)" % page)
        return []
    with gzip.open(path, "rb") as f:
        source = f.read()
    problems = []
    r = subprocess.run(["groff", "-t", "-man", "-Tutf8", "-ww", "-z", "-rLL=%dn" % MAN_WIDTH],
                       input=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    problems += ["%s: troff: %s" % (page, w) for w in r.stderr.decode(errors="replace").splitlines()]
    if not shutil.which("man"):
        print("check-installed-docs: %s: not shown with man (no man-db here)" % page)
        return problems
    r = subprocess.run(["man", "-l", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(os.environ, MANWIDTH=str(MAN_WIDTH), MAN_KEEP_FORMATTING="",
                                MANPAGER="cat", PAGER="cat"))
    shown = re.sub(r".\x08", "", r.stdout.decode("utf-8", errors="replace"))
    # The formatters' complaints; man's own about the locale are the machine's.
    problems += ["%s: man: %s" % (page, w) for w in r.stderr.decode(errors="replace").splitlines()
                 if re.match(r"(?:\S*/)?(?:troff|tbl|grotty|preconv|groff):", w)]
    for number, line in enumerate(shown.splitlines(), 1):
        if len(line) > MAN_WIDTH:
            problems.append("%s: shown line %d is %d columns wide: %s"
                            % (page, number, len(line), line.strip()))
    return problems


def check_file(root, name, text, guide, programs):
    problems = []
    for number, line in enumerate(text.splitlines(), 1):
        for command in TREE_COMMAND.findall(line):
            problems.append("%s:%d: `%s` is a command of the source tree" % (name, number, command))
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


def run_environment(root, script):
    """The script and its environment: under a ROOT other than "/", the
    installed tree stands for /usr."""
    env = dict(os.environ)
    if os.path.abspath(root) == "/":
        return script, env
    usr = os.path.join(os.path.abspath(root), "usr")
    script = re.sub(r"(?<![\w.~-])/usr(?=/(?:bin/q9|(?:lib|share|include)/(?:doc/)?q9boot))",
                    lambda m: usr, script)
    for tree in ("Q9_BUILD_DIR", "Q9_ARM64_DIR", "Q9_SOURCE_DIR", "PYTHONPATH"):
        env.pop(tree, None)
    env["PATH"] = os.path.join(usr, "bin") + os.pathsep + env.get("PATH", "")
    env["Q9_INCLUDE"] = os.path.join(usr, "include")
    return script, env


def run_block(root, name, number, script):
    work = tempfile.mkdtemp(prefix="q9-doc-")
    print("check-installed-docs: running %s:%d in %s" % (name, number, work), flush=True)
    script, env = run_environment(root, script)
    r = subprocess.run(["sh", "-e", "-x", "-c", script], cwd=work, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, universal_newlines=True, errors="replace",
                       timeout=RUN_TIMEOUT)
    if r.returncode:
        return ["%s:%d: the commands failed (exit status %d):\n%s"
                % (name, number, r.returncode, r.stdout[-4000:])]
    tail = [l for l in r.stdout.splitlines() if not l.startswith("+ ")][-3:]
    print("check-installed-docs: %s:%d ran; its last lines:\n  %s" % (name, number, "\n  ".join(tail)))
    shutil.rmtree(work, ignore_errors=True)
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
        problems += check_links(os.path.dirname(path), name, text)
        problems += check_installs_named(name, text)
        if os.path.basename(path) == "README.md":
            problems += check_readme(root, text)
        runs += [(name, n, s) for n, s in blocks_to_run(text)]
    for page in MAN_PAGES:
        path = os.path.join(root, page)
        if not os.path.isfile(path):
            problems.append("%s is missing" % page)
            continue
        with gzip.open(path, "rt", encoding="utf-8") as f:
            text = man_text(f.read())
        problems += check_file(root, page, text, False, programs)
        if "q9boot-qemu.1" in page:
            problems += check_runner_page(root, page, text)
        problems += check_rendering(page, path)
    if run:
        if not runs:
            problems.append("no block marked %r in the guides" % RUN_MARK)
        for name, number, script in runs:
            problems += run_block(root, name, number, script)
    for p in problems:
        print("check-installed-docs: " + p, file=sys.stderr)
    checked = "%d guides, %d manual pages" % (len(guides), len(MAN_PAGES))
    print("check-installed-docs: %s: %s" % (checked, "%d problems" % len(problems)
                                            if problems else "every path and link holds"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
