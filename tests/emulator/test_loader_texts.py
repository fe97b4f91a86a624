"""The loader's fixed texts held still: every message a fatal path prints
(the panic formats), every assertion with the file, function and expression
its line names, every exit status, and the fixed lines of the boot, as
listed in loader_texts.txt. A change of one of them, or a move that changes
the file or function an assertion names, fails here; the failure paths of
test_failure_paths.py and the panic texts the unit tests expect must each be
one of the listed formats, so the list covers what the tests see.

Texts are read from the loader's sources (string literals of panic, printf
and puts, concatenated as the compiler does); an assertion's function is the
compiler's spelling, checked in the built loader image, where it is stored.

  python3 test_loader_texts.py --write   # rewrites the list from the sources
"""

import ast
import functools
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("Q9_SOURCE_DIR", os.path.join(HERE, "..", ".."))
ARM64_DIR = os.environ.get("Q9_ARM64_DIR", os.path.join(SOURCE_DIR, "build", "arm64"))
LOADER_SRC = os.path.join(SOURCE_DIR, "pkg", "bootstrap", "server", "src")
LOADER_ELF = os.path.join(ARM64_DIR, "pkg", "bootstrap", "server", "bootstrap.elf")
UNIT_TESTS = os.path.join(SOURCE_DIR, "tests", "unit")
LIST = os.path.join(HERE, "loader_texts.txt")

# Calls whose string literal arguments are what the loader prints.
PRINTING = re.compile(r"\b(panic|printf|puts)\s*\(")
ASSERTION = re.compile(r"(?<!define )\bASSERT\s*\(")
EXIT = re.compile(r"\b(?:exit|loader_exit)\s*\(\s*(-?\d+)\s*\)")
LITERAL = re.compile(r'\s*"((?:[^"\\\n]|\\.)*)"')
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def c_string(body):
    """The value of a C string literal's body (the escapes the loader uses)."""
    return ast.literal_eval('"%s"' % body.replace("\\e", "\\x1b"))


def source_files():
    for root, _, files in os.walk(LOADER_SRC):
        for name in sorted(files):
            if name.endswith((".cc", ".h")):
                yield os.path.join(root, name)


def src_path(path):
    """The file an assertion names: the path from the repository root without
    its extension and without a ".target" infix."""
    rel = os.path.relpath(path, SOURCE_DIR).replace(os.sep, "/")
    return re.sub(r"(\.target)?\.[^./]+$", "", rel)


def literals_at(text, at):
    """The concatenated string literals that start at offset at, or None."""
    parts = []
    m = LITERAL.match(text, at)
    while m:
        parts.append(c_string(m.group(1)))
        at = m.end()
        m = LITERAL.match(text, at)
    return "".join(parts) if parts else None


def balanced(text, at):
    """The text of a parenthesised argument list whose "(" is before at."""
    depth, i = 1, at
    while depth:
        depth += {"(": 1, ")": -1}.get(text[i], 0)
        i += 1
    return text[at:i - 1]


def enclosing_function(text, at):
    """The definition line of the function around offset at: the last line
    before it that starts in column 0 with a name and an opening parenthesis."""
    heads = [m for m in re.finditer(r"^[A-Za-z_][^\n;]*\(", text[:at], re.M)
             if not m.group(0).startswith(("namespace", "static_assert", "extern \"C\" {"))]
    return heads[-1].group(0) if heads else ""


def collect():
    """(kind, fields...) tuples of every fixed text in the sources."""
    found = set()
    for path in source_files():
        with open(path) as f:
            text = COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), f.read())
        for m in PRINTING.finditer(text):
            value = literals_at(text, m.end())
            if value is not None:
                # puts ends the line itself: listed as printed.
                if m.group(1) == "puts":
                    value += "\n"
                found.add(("panic" if m.group(1) == "panic" else "print", value))
        for m in ASSERTION.finditer(text):
            expr = " ".join(balanced(text, m.end()).split())
            head = enclosing_function(text, m.start())
            name = re.search(r"([A-Za-z_][A-Za-z0-9_:]*)\s*\($", head).group(1)
            found.add(("assert", src_path(path) if path.endswith(".cc") else "(header)",
                       name, expr))
        for m in EXIT.finditer(text):
            found.add(("exit", src_path(path), m.group(1)))
    return found


def read_list():
    entries = set()
    with open(LIST) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                kind, *fields = line.rstrip("\n").split("\t")
                entries.add((kind, *(c_string(x) if kind in ("panic", "print") else x
                                     for x in fields)))
    return entries


def show(value):
    return value.encode("unicode_escape").decode().replace('"', '\\"')


def write_list(entries):
    with open(LIST, "w") as f:
        f.write("# The loader's fixed texts (test_loader_texts.py). One per line, tab-separated:\n"
                "#   panic <format>; print <text>; exit <file> <status>;\n"
                "#   assert <file> <function name> <expression> [<function as the compiler spells it>]\n"
                "# Rewritten from the sources and the built loader by:\n"
                "#   python3 tests/emulator/test_loader_texts.py --write\n")
        image = b""
        if os.path.exists(LOADER_ELF):
            with open(LOADER_ELF, "rb") as elf:
                image = elf.read()
        for e in sorted(entries):
            if e[0] in ("panic", "print"):
                f.write("%s\t%s\n" % (e[0], show(e[1])))
                continue
            if e[0] == "assert" and e[1] != "(header)":
                e = e + (spelling(image, e[2]),)
            f.write("\t".join(e) + "\n")


# A function as __PRETTY_FUNCTION__ spells it: qualifiers and a result type
# (words, maybe a pointer or reference), the name, the parameter types.
SIGNATURE = rb"(?:[A-Za-z_][\w:]*(?:<[^\0]*?>)?[*&]? )*%s\([ -~]*?\)"
KEYWORDS = (b"static ", b"virtual ", b"void ", b"const ", b"long ", b"unsigned ", b"int ",
            b"bool ", b"char ")


def spelling(image, name):
    """The compiler's spelling of function name, as stored in the loader image
    for its assertions; NOT_STORED when the compiler dropped every assertion
    of the function (it proved them true) and with them the text."""
    signature = SIGNATURE % re.escape(name.encode())
    found = set()
    for m in re.finditer(signature + rb"(?=\0)", image):
        text = m.group(0)
        # Strings are packed: the match may begin in the tail of a string
        # before it that has no terminator of its own ("ATTR"), so a start
        # at a leading keyword wins.
        starts = [i for i in range(len(text)) if re.fullmatch(signature, text[i:])]
        keyword = [i for i in starts if text[i:].startswith(KEYWORDS)]
        found.add(text[(keyword or starts)[0]:].decode())
    return found.pop() if len(found) == 1 else NOT_STORED


NOT_STORED = "(not stored)"


CONVERSION = re.compile(r"%[-+ #0]*\d*(?:\.\*|\.\d+)?(?:hh|h|ll|l|z)?([diouxXcsp])")
# What a conversion can print, by its letter.
PRINTS = {"d": "-0123456789", "i": "-0123456789", "u": "0123456789", "o": "01234567",
          "x": "0123456789abcdef", "X": "0123456789ABCDEF", "p": "0123456789abcdefx"}


def tokens_of(fmt):
    """A format as a list of literal characters and, for each conversion,
    its letter in a tuple."""
    out, i = [], 0
    for m in CONVERSION.finditer(fmt):
        out.extend(fmt[i:m.start()].replace("%%", "%"))
        out.append((m.group(1),))
        i = m.end()
    out.extend(fmt[i:].replace("%%", "%"))
    return out


def printed_by(message, formats):
    """True when message is part of what some format prints (the tests look
    for a stable piece of a message with variable parts): it begins at a
    literal character of the format, and at least half of it is literal."""
    for fmt in formats:
        tokens = tokens_of(fmt)

        @functools.lru_cache(maxsize=None)
        def literal(t, m):
            """Most literal characters in a match of message[m:] from token
            t on, or -1 when there is none."""
            if m == len(message):
                return 0
            if t == len(tokens):
                return -1
            if isinstance(tokens[t], tuple):
                chars = PRINTS.get(tokens[t][0])
                best = -1
                for k in range(m + 1, len(message) + 1):
                    if chars is not None and message[k - 1] not in chars:
                        break
                    best = max(best, literal(t + 1, k))
                    if tokens[t][0] == "c":
                        break
                return best
            if tokens[t] != message[m]:
                return -1
            rest = literal(t + 1, m + 1)
            return rest + 1 if rest >= 0 else -1

        if any(2 * literal(t, 0) >= len(message) for t in range(len(tokens))
               if tokens[t] == message[0]):
            return True
    return False


class Loader_texts_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.frozen = read_list()
        cls.found = collect()

    def test_every_listed_text_is_still_in_the_sources(self):
        for e in sorted(self.frozen):
            with self.subTest(e[0], text=e[1:]):
                self.assertTrue((e[:4] if e[0] == "assert" else e) in self.found,
                                "changed or gone: %r" % (e,))

    def test_every_fatal_text_of_the_sources_is_listed(self):
        frozen = {e[:4] if e[0] == "assert" else e for e in self.frozen}
        for e in sorted(self.found):
            if e[0] != "print":
                with self.subTest(e[0], text=e[1:]):
                    self.assertTrue(e in frozen, "not listed (run this file with --write): %r" % (e,))

    def test_each_assertion_names_the_function_as_the_loader_image_stores_it(self):
        with open(LOADER_ELF, "rb") as f:
            image = f.read()
        for e in sorted(self.frozen):
            if e[0] == "assert" and e[1] != "(header)":
                with self.subTest(e[1:]):
                    self.assertEqual(len(e), 5, "%s: the compiler's spelling is missing" % (e,))
                    if e[4] == NOT_STORED:
                        # The compiler proved it true and dropped its text;
                        # once the image holds it again, the list says how.
                        self.assertEqual(spelling(image, e[2]), NOT_STORED,
                                         "the image now stores it: run --write")
                        continue
                    self.assertIn(e[2].split("::")[-1] + "(", e[4])
                    for text in (e[1], e[3], e[4]):
                        self.assertIn(text.encode() + b"\0", image)

    def test_failure_paths_and_unit_tests_see_listed_formats(self):
        import test_failure_paths
        formats = [e[1] for e in self.frozen if e[0] in ("panic", "print")]
        # A failed assertion's first line, as assert_fail prints it.
        formats += ["%s:%%d: %s: Assertion `%s' failed." % (e[1], e[4], e[3])
                    for e in self.frozen if e[0] == "assert" and len(e) > 4]
        for c in test_failure_paths.CASES:
            if c.message:
                with self.subTest(c.name):
                    self.assertTrue(printed_by(c.message, formats), c.message)
        for name in sorted(os.listdir(UNIT_TESTS)):
            if name.endswith("_test.cc"):
                with open(os.path.join(UNIT_TESTS, name)) as f:
                    text = f.read()
                for m in re.finditer(r"\bpanic_text\(", text):
                    message = literals_at(text, m.end())
                    if message is not None:
                        with self.subTest(name, message=message):
                            self.assertTrue(printed_by(message, formats), message)


if __name__ == "__main__":
    if sys.argv[1:] == ["--write"]:
        write_list(collect())
    else:
        unittest.main()
