#!/usr/bin/env python3
"""Writes the guides as the package installs them: for the installed layout.

    tools/install-docs.py OUTDIR GUIDE.md... [PICTURE...]

The guides in the source tree speak of the source tree. Each installed copy
(OUTDIR/NAME) is the same text with:
  - every part between the lines "<!-- source tree only -->" and
    "<!-- end source tree only -->" left out;
  - every comment "<!-- installed: TEXT -->" (it may span lines) replaced
    by TEXT, so that a guide says in the tree what the package has instead;
  - links to the manual pages' sources (man/NAME.N.md) turned into the
    page's name, and links to guides that are not installed into their
    name in the q9boot sources;
  - links into docs/ (the README's) pointing beside it;
  - a link to a place in the same page (#anchor) kept as it is;
  - a picture (![text](FILE)) kept when FILE is installed beside the
    guides, else its text alone.
Files that are not guides (.md) are pictures: copied to OUTDIR as they are.
Python 3 standard library only.
"""

import os
import re
import shutil
import sys

TREE_ONLY = re.compile(r"^<!-- source tree only -->\n.*?^<!-- end source tree only -->\n",
                       re.M | re.S)
INSTALLED = re.compile(r"<!-- installed: (.*?) -->\n?", re.S)
LINK = re.compile(r"(!?)\[([^\]]+)\]\(([^)\s]+)\)")
MAN_SOURCE = re.compile(r"(?:\.\./)?man/([\w-]+)\.(\d)\.md$")


def rewrite_link(match, installed):
    picture, text, target = match.groups()
    if re.match(r"[a-z]+:", target) or target.startswith("#"):
        return match.group(0)
    if picture:
        name = os.path.basename(target)
        return "![%s](%s)" % (text, name) if name in installed else text
    man = MAN_SOURCE.search(target)
    if man:
        name = "%s(%s)" % man.groups()
        return text if name in text else "%s (%s)" % (text, name)
    path, _, anchor = target.partition("#")
    name = os.path.basename(path)
    if path.startswith("docs/") or "/" not in path:
        if name in installed:
            return "[%s](%s)" % (text.replace("docs/", ""), name +
                                 ("#" + anchor if anchor else ""))
        return "%s (a guide in the q9boot sources)" % text.replace("docs/", "")
    return text


def installed_text(text, installed):
    text = TREE_ONLY.sub("", text)
    text = INSTALLED.sub(lambda m: m.group(1).rstrip() + "\n\n", text)
    return LINK.sub(lambda m: rewrite_link(m, installed), text)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    out, files = argv[1], argv[2:]
    installed = {os.path.basename(g) for g in files}
    guides = [g for g in files if g.endswith(".md")]
    os.makedirs(out, exist_ok=True)
    for picture in sorted(set(files) - set(guides)):
        shutil.copyfile(picture, os.path.join(out, os.path.basename(picture)))
    for guide in guides:
        with open(guide, encoding="utf-8") as f:
            text = f.read()
        with open(os.path.join(out, os.path.basename(guide)), "w", encoding="utf-8") as f:
            f.write(installed_text(text, installed))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
