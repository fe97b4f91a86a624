#!/usr/bin/env python3
"""Makes a manual page from one of man/*.md, so that each page has one
source that reads well as Markdown too.

    md2man.py SOURCE.md OUTPUT VERSION

The Markdown is the small subset the pages use: the first line
"# NAME(SECTION)", "## " sections, "### " subsections, paragraphs, "- "
lists, indented code blocks and pipe tables; inline `code`, **bold**,
*italic* and [text](link), of which only the text is kept. The page
reads at 80 columns: tables are left-adjusted (narrow columns cannot be
justified), code is never hyphenated, and in tables breaks only after its
own '-', '/' or '_'.
"""
import re
import sys

TITLE = re.compile(r"# (?P<name>[\w.-]+)\((?P<section>\d)\)\s*(?:-\s*(?P<what>.*))?$")


def escape(text):
    text = text.replace("\\", "\\e")
    text = text.replace("-", "\\-")
    return text


def code_word(word, narrow):
    """Code is not hyphenated (a reader would take the hyphen for part of
    it); in a narrow table column a long word may break after its own '-',
    '/' or '_'."""
    if not narrow:
        return "\\%" + word
    head, rest = re.match(r"((?:\\-)*)(.*)", word).groups()
    return "\\%" + head + re.sub(r"(\\-|/|_)(?=.)", r"\1\\:", rest)


def inline(text, narrow=False):
    """Markdown inline markup to roff fonts, everything else escaped."""
    out = []
    pos = 0
    pattern = re.compile(r"`([^`]+)`|\*\*([^*]+)\*\*|\*([^*\s][^*]*)\*|\[([^\]]+)\]\([^)]*\)")
    for m in pattern.finditer(text):
        out.append(escape(text[pos:m.start()]))
        code, bold, italic, link = m.groups()
        if code is not None:
            words = [code_word(w, narrow) for w in escape(code).split(" ")]
            # "\%" stops hyphenation only at the start of a word: code
            # behind punctuation, as in "(`x`)", takes it before that.
            before = out[-1]
            glued = len(before) - len(before.rstrip("([\"'"))
            if glued and words[0].startswith("\\%"):
                out[-1] = before[:-glued] + "\\%" + before[-glued:]
                words[0] = words[0][2:]
            out.append("\\fB" + " ".join(words) + "\\fR")
        elif bold is not None:
            out.append("\\fB" + escape(bold) + "\\fR")
        elif italic is not None:
            out.append("\\fI" + escape(italic) + "\\fR")
        else:
            out.append(inline(link, narrow))
        pos = m.end()
    out.append(escape(text[pos:]))
    return "".join(out)


def line_safe(text):
    """A text line must not start with a control character."""
    return "\\&" + text if text[:1] in (".", "'") else text


def table(rows):
    cells = [[c.strip() for c in r.strip().strip("|").split("|")] for r in rows]
    head, body = cells[0], [r for r in cells[2:]]
    columns = len(head)
    # Narrow columns at 80 characters cannot be justified: left-adjusted.
    out = [".ad l", ".TS", "allbox tab(\t);", " ".join(["lb"] * columns), " ".join(["lx"] * columns) + "."]
    for r in [head] + body:
        r = (r + [""] * columns)[:columns]
        out.append("\t".join("T{\n%s\nT}" % line_safe(inline(c, True)) for c in r))
    out += [".TE", ".ad"]
    return out


def convert(lines, version):
    m = TITLE.match(lines[0].rstrip("\n"))
    if not m:
        raise SystemExit("md2man: the first line must be '# NAME(SECTION) - what it is'")
    name, section = m.group("name"), m.group("section")
    out = ["'\\\" t", ".TH %s %s \"\" \"q9boot %s\" \"q9boot\"" % (name.upper(), section, version)]
    if m.group("what"):
        out += [".SH NAME", "%s \\- %s" % (escape(name), inline(m.group("what")))]
    i = 1
    paragraph = []

    def flush():
        if paragraph:
            out.append(".PP")
            out.extend(line_safe(inline(p)) for p in paragraph)
            paragraph.clear()

    while i < len(lines):
        line = lines[i].rstrip("\n")
        if line.startswith("## "):
            flush()
            out.append(".SH " + inline(line[3:]).upper())
        elif line.startswith("### "):
            flush()
            out.append(".SS " + inline(line[4:]))
        elif line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(lines[i].rstrip("\n"))
                i += 1
            out.extend(table(rows))
            continue
        elif line.startswith("    ") and not paragraph:
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                block.append(lines[i].rstrip("\n")[4:])
                i += 1
            while block and not block[-1]:
                block.pop()
            out += [".PP", ".RS 4", ".nf"] + [line_safe(escape(b)) for b in block] + [".fi", ".RE"]
            continue
        elif line.startswith("- "):
            flush()
            item = [line[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out += [".IP \\(bu 2"] + [line_safe(inline(t)) for t in item]
            continue
        elif not line.strip():
            flush()
        else:
            paragraph.append(line.strip())
        i += 1
    flush()
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    source, output, version = sys.argv[1:]
    with open(source) as f:
        text = convert(f.readlines(), version)
    with open(output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
