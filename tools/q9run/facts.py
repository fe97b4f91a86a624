"""The boards' and firmwares' facts: load addresses, RAM, exception levels
and the parameters of the firmwares' placement rules. One file holds them
for the runner, the planner (q9image plan, which reads the same file), the
firmware recorder and the tests: installed as firmware/board-facts.txt under
the runner's root, in the source tree beside the recorded firmware maps.
"""

import os

from . import locate

FILE_NAME = "board-facts.txt"


def path():
    installed = os.path.join(locate.ROOT, "firmware", FILE_NAME)
    if os.path.isfile(installed):
        return installed
    return os.path.join(locate.ROOT, "tools", "image-tool", "plan", "firmware", FILE_NAME)


def parse(text, where=FILE_NAME):
    """{key: value text} of a facts file's text; ValueError when malformed."""
    facts = {}
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split("#")[0].split()
        if not words:
            continue
        if len(words) != 2 or words[0] in facts:
            raise ValueError("%s:%d: want one KEY VALUE, each key once" % (where, number))
        facts[words[0]] = words[1]
    return facts


_facts = None


def _all():
    global _facts
    if _facts is None:
        with open(path()) as f:
            _facts = parse(f.read(), path())
    return _facts


def text(key):
    try:
        return _all()[key]
    except KeyError:
        raise KeyError("%s: no fact %r" % (path(), key)) from None


def number(key):
    """The fact as a number (decimal or 0x hex)."""
    return int(text(key), 0)


def ram_range(key):
    """The fact FIRST-LAST as (first, last)."""
    first, last = text(key).split("-")
    return int(first, 0), int(last, 0)
