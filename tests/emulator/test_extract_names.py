"""extract --all on every image build makes, and the round trip back through
the manifest: module names that are no plain path inside the folder (folders,
absolute paths, "..", a trailing "/", parts longer than a folder entry takes,
the tool's own file names, a file where another name needs a folder) are
written under DIR by a safe name, never outside it and never through a
symbolic link, and `build --manifest` makes the same bytes. The image the
README's by-hand example builds (absolute paths) comes back byte for byte;
so does an image from before the tool wrote the boot data digest.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
from dataclasses import dataclass
from typing import Callable, List, Optional

import harness
import pecoff
from image_tool_layout import read
from layout import header

TOOL = os.environ.get("Q9IMAGE") or os.path.join(harness.BUILD_DIR, "tools", "image-tool", "q9image")
PAYLOADS = os.path.join(harness.ARM64_DIR, "payloads", "zcu102")
HELLO = os.path.join(harness.ARM64_DIR, "examples", "hello-kernel", "hello-kernel.elf")

_image = header("boot_image_format.h")
DIGEST_KEY = _image["boot_data_digest_key"].encode()
INFO_MAGIC = _image["image_info_magic"].encode() + b"\0"
II_MODINFO, II_ATTRS = _image["ii_modinfo_offset"], _image["ii_attrs_offset"]
MH_COUNT, MH_FIRST = _image["mh_module_count"], _image["mh_first_module_offset"]
MI_START, MI_SIZE, RECORD = _image["mi_start_offset"], _image["mi_size"], _image["mod_info_size"]
FIXED = ["--host", "h", "--user", "u", "--name", "n", "--date", "2027-01-01 00:00:00 +0000"]
LONG = "l" * 300          # a part no folder entry can hold
CUT = "c" * 256           # one byte over the longest entry
EDGE = "e" * 255          # the longest entry: kept as it is


def tool(*args, cwd, env=None):
    e = {k: v for k, v in os.environ.items() if k not in ("SOURCE_DATE_EPOCH", "Q9IMAGE_UNCHECKED")}
    e.update(env or {})
    return subprocess.run([TOOL] + list(args), capture_output=True, text=True, errors="replace",
                          cwd=cwd, env=e, timeout=120)


def tree(top):
    """Every entry below top: files with their digest, folders, links."""
    found = {}
    for d, dirs, files in os.walk(top):
        for n in dirs + files:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, top)
            if os.path.islink(p):
                found[rel] = "link"
            elif os.path.isdir(p):
                found[rel] = "folder"
            else:
                found[rel] = hashlib.md5(read(p)).hexdigest()
    return found


@dataclass
class Name_row:
    what: str
    names: List[str]              # the modules' names (--as), data.bin each
    at: List[Optional[str]]       # where each lands inside DIR (None: not checked)
    setup: Optional[Callable] = None   # prepares DIR
    error: str = ""               # extract refuses with this, DIR as it was


def link_usr_outside(d):
    os.symlink("../outside", os.path.join(d, "usr"))


def cut(part, suffix=""):
    """A part over 255 bytes as extract writes it, with a suffix behind."""
    return part[:255 - len(suffix) - 17] + "~" + hashlib.md5(part.encode()).hexdigest()[:16] + suffix


NAME_ROWS = [
    Name_row("a name with folders", ["rom/sub/data"], ["rom/sub/data"]),
    # {outside} is a folder beside DIR: written there, the check below sees it.
    Name_row("an absolute path", ["{outside}/data"], ["{outside_in_dir}/data"]),
    Name_row("a '..' part", ["../outside/data", "a/../b"], ["__/outside/data", "a/__/b"]),
    Name_row("a trailing '/'", ["rom/", "x//"], ["rom", "x"]),
    Name_row("only slashes and dots", ["/", "./."], ["module-3", "module-4"]),
    Name_row("a part of 255 bytes, kept", [EDGE, "d/" + EDGE], [EDGE, "d/" + EDGE]),
    Name_row("a part of 256 bytes, cut", [CUT], [cut(CUT)]),
    Name_row("parts of 300 bytes, twice the same", [LONG + "/" + LONG, LONG + "/" + LONG, LONG],
             [cut(LONG) + "/" + cut(LONG), cut(LONG) + "/" + cut(LONG, ".2"), cut(LONG, ".2")]),
    Name_row("two parts cut to one prefix", ["p" * 260 + "1", "p" * 260 + "2"], [None, None]),
    Name_row("the tool's own names", ["q9image.manifest", "q9image-loader.efi", "q9image-sbat.csv"],
             ["q9image.manifest.2", "q9image-loader.efi.2", "q9image-sbat.csv.2"]),
    Name_row("a folder of the manifest's name", ["q9image.manifest/x"], ["x"]),
    Name_row("a file where a later name needs a folder", ["a", "a/b"], ["a", "b"]),
    Name_row("a folder where a later name needs a file", ["a/b", "a"], ["a/b", "a.2"]),
    Name_row("an absolute path through a link in DIR", ["/usr/data"], [None], setup=link_usr_outside,
             error="a symbolic link inside the folder"),
]


class Fixture:
    """A folder with the stand-in payloads and a data file; builds in it,
    round trips through extract --all and the manifest."""

    def setUp(self):
        for path in (TOOL, PAYLOADS, harness.LOADER_IMAGE):
            if not os.path.exists(path):
                self.fail("not built: " + path)
        self.dir = tempfile.mkdtemp(prefix="q9-extract-names-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        for f in ("kernel.elf", "root-pager.elf", "root-task.elf"):
            shutil.copy(os.path.join(PAYLOADS, f), self.work)
        with open(os.path.join(self.work, "data.bin"), "wb") as f:
            f.write(os.urandom(5000))

    def build(self, out, *args, env=None):
        r = tool("build", "-o", out, "--loader", harness.LOADER_IMAGE, *FIXED, *args, cwd=self.work, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return os.path.join(self.work, out)

    def round_trip(self, image, d):
        """extract --all into d, build from its manifest elsewhere, the same
        bytes; returns the manifest's text."""
        r = tool("extract", image, "--all", "-d", d, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "", "a round trip that works needs no warning")
        manifest = os.path.join(d, "q9image.manifest")
        again = os.path.join(self.dir, "again.efi")
        b = tool("build", "-o", again, "--manifest", manifest, cwd="/")
        self.assertEqual(b.returncode, 0, b.stderr)
        self.assertEqual(read(again), read(image), "the image built from the manifest differs")
        with open(manifest) as f:
            return f.read()


class Extract_names_test(Fixture, unittest.TestCase):

    def test_every_name_build_takes_is_extracted_inside_the_folder_and_built_again(self):
        outside = os.path.join(self.dir, "outside")
        os.mkdir(outside)
        data = read(os.path.join(self.work, "data.bin"))
        for row in NAME_ROWS:
            with self.subTest(row.what):
                modules = ["--kernel", "kernel.elf", "--pager", "root-pager.elf", "--roottask", "root-task.elf"]
                for name in row.names:
                    modules += ["--module", "data.bin", "--as", name.replace("{outside}", outside)]
                image = self.build("names.efi", *modules)
                d = os.path.join(self.dir, "x")
                shutil.rmtree(d, ignore_errors=True)
                os.mkdir(d)
                if row.setup:
                    row.setup(d)
                before_outside, before_work = tree(outside), tree(self.work)
                if row.error:
                    before = tree(d)
                    r = tool("extract", image, "--all", "-d", d, cwd=self.dir)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(row.error, r.stderr)
                    self.assertEqual(tree(d), before)
                else:
                    text = self.round_trip(image, d)
                    self.assertIn("'q9image build -o IMAGE --manifest\n# q9image.manifest' in this folder", text)
                    found = tree(d)
                    self.assertNotIn("link", found.values())
                    self.assertEqual(found["q9image.manifest"], hashlib.md5(text.encode()).hexdigest())
                    for name, at in zip(row.names, row.at):
                        if at is not None:
                            at = at.replace("{outside_in_dir}", outside.lstrip("/"))
                            self.assertEqual(read(os.path.join(d, at)), data, name)
                    # Each module a file of its own inside DIR, no entry
                    # longer than a folder takes.
                    files = [p for p, v in found.items() if v not in ("folder", "link")]
                    self.assertEqual(len(files), 3 + len(row.names) + 2, sorted(files))
                    for p in found:
                        self.assertTrue(all(0 < len(part) <= 255 for part in p.split("/")), p)
                self.assertEqual(tree(outside), before_outside, "nothing written outside DIR")
                self.assertEqual(tree(self.work), before_work)

    def test_the_readmes_by_hand_example_comes_back_byte_for_byte(self):
        # As the README builds it: the kernel beside the user, the loader
        # and the stand-ins by their absolute installed paths (here those of
        # the build tree); and the same for the generic loader, whose
        # platform the manifest must keep.
        if not os.path.exists(HELLO):
            self.fail("not built: " + HELLO)
        shutil.copy(HELLO, self.work)
        generic = os.path.join(harness.ARM64_DIR, "payloads", "generic")
        cases = [
            ("zcu102", [], harness.LOADER_IMAGE, PAYLOADS, "hello-kernel.elf"),
            ("generic", ["--board", "generic"], harness.GENERIC_LOADER_IMAGE, generic,
             os.path.join(generic, "kernel.elf")),
        ]
        for board, extra, loader, payloads, kernel in cases:
            with self.subTest(board):
                pager, task = (os.path.abspath(os.path.join(payloads, f)) for f in ("root-pager.elf", "root-task.elf"))
                r = tool("build", "-o", "my.efi", *extra, "--loader", os.path.abspath(loader),
                         "--kernel", kernel, "--pager", pager, "--roottask", task, cwd=self.work)
                self.assertEqual(r.returncode, 0, r.stderr)
                d = os.path.join(self.dir, "x-" + board)
                text = self.round_trip(os.path.join(self.work, "my.efi"), d)
                self.assertIn("pager %s as %s\n" % (pager.lstrip("/"), pager), text)
                self.assertEqual(read(os.path.join(d, pager.lstrip("/"))), read(pager))
                self.assertEqual(read(os.path.join(d, task.lstrip("/"))), read(task))

def older_format(image):
    """The image as q9image wrote it before the boot data digest: the image
    attribute list without its first record, "q9i:BDmd5", and the module
    information header at the next 8-byte boundary behind that shorter list,
    the records, their attribute lists and the strings behind it as before
    (they are placed relative to the header and to their record); the module
    data stays on its pages. The PE checksum, when the loader has one, anew."""
    d = bytearray(image)
    pe = pecoff.Pe(image)
    info = d.index(INFO_MAGIC)
    attrs_rva, header_rva = (struct.unpack_from("<Q", d, info + f)[0] for f in (II_ATTRS, II_MODINFO))
    section = next(s for s in pe.sections if s["rva"] <= attrs_rva < s["rva"] + s["vsize"])

    def file_of(rva):
        return rva - section["rva"] + section["raw_offset"]

    at = file_of(attrs_rva)
    records, pos = [], at + 4
    while d[pos] & 0x80:
        kw, vw = 1 << (d[pos] & 3), 1 << ((d[pos] >> 2) & 3)
        klen = int.from_bytes(d[pos + 1:pos + 1 + kw], "little")
        vlen = int.from_bytes(d[pos + 1 + kw:pos + 1 + kw + vw], "little")
        records.append((pos, 1 + kw + vw + klen + vlen, bytes(d[pos + 1 + kw + vw:pos + 1 + kw + vw + klen])))
        pos += records[-1][1]
    assert records[0][2] == DIGEST_KEY
    new_list = d[at:at + 4] + d[at + 4 + records[0][1]:pos + 1]
    new_header_rva = (attrs_rva + len(new_list) + 7) // 8 * 8
    head, new_head = file_of(header_rva), file_of(new_header_rva)
    count = struct.unpack_from("<I", d, head + MH_COUNT)[0]
    record0 = head + struct.unpack_from("<Q", d, head + MH_FIRST)[0]
    data_start = min(record0 + i * RECORD + struct.unpack_from("<q", d, record0 + i * RECORD + MI_START)[0]
                     for i in range(count))
    move = head - new_head
    d[at:data_start] = new_list + bytes(new_head - at - len(new_list)) + d[head:data_start] + bytes(move)
    for i in range(count):
        rec = new_head + (record0 - head) + i * RECORD
        start = struct.unpack_from("<q", d, rec + MI_START)[0]
        struct.pack_into("<q", d, rec + MI_START, start + move)
    struct.pack_into("<Q", d, info + II_MODINFO, new_header_rva)
    assert len(d) == len(image)
    checksum_at = pe.optional_offset + 64
    if struct.unpack_from("<I", d, checksum_at)[0]:
        return with_pe_checksum(bytes(d), checksum_at)
    return bytes(d)


def with_pe_checksum(d, at):
    b = bytearray(d)
    struct.pack_into("<I", b, at, 0)
    if len(b) % 2:
        b += b"\0"
    total = 0
    for (w,) in struct.iter_unpack("<H", bytes(b)):
        total += w
        total = (total & 0xffff) + (total >> 16)
    total = (total & 0xffff) + (total >> 16)
    out = bytearray(d)
    struct.pack_into("<I", out, at, (total + len(d)) & 0xffffffff)
    return bytes(out)


class Older_image_test(Fixture, unittest.TestCase):
    """Images built before the tool wrote the boot data digest: extract
    writes a manifest that says so, and the build from it makes the same
    bytes."""

    def test_an_image_without_the_boot_data_digest_comes_back_as_it_was(self):
        sbat = os.path.join(self.work, "sbat.csv")
        with open(sbat, "w") as f:
            f.write("sbat,1,SBAT Version,sbat,1,https://q9.example/sbat\n")
        cases = [
            ("the stand-ins", []),
            ("a module with attributes and arguments", ["--module", "data.bin", "--attr", "k=v", "--args", "a b"]),
            ("an .sbat section", ["--sbat", "sbat.csv"]),
        ]
        for what, extra in cases:
            with self.subTest(what):
                new = self.build("new.efi", "--kernel", "kernel.elf", "--pager", "root-pager.elf",
                                 "--roottask", "root-task.elf", *extra)
                old = older_format(read(new))
                self.assertEqual(old.count(DIGEST_KEY), read(new).count(DIGEST_KEY) - 1)
                old_path = os.path.join(self.work, "old.efi")
                with open(old_path, "wb") as f:
                    f.write(old)
                listing = tool("list", old_path, cwd=self.work)
                self.assertEqual(listing.returncode, 0, listing.stderr)
                d = os.path.join(self.dir, "x")
                shutil.rmtree(d, ignore_errors=True)
                text = self.round_trip(old_path, d)
                self.assertIn("\nboot-data-digest no\n", text)
                # The line is what makes it: without it the build writes the
                # digest, as for every new image.
                with open(os.path.join(d, "plain.manifest"), "w") as f:
                    f.write(text.replace("\nboot-data-digest no\n", "\n"))
                again = os.path.join(self.dir, "plain.efi")
                r = tool("build", "-o", again, "--manifest", os.path.join(d, "plain.manifest"), cwd=self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read(again), read(new))
                # And the option gives the old layout straight away.
                r = tool("build", "-o", again, "--manifest", os.path.join(d, "plain.manifest"),
                         "--boot-data-digest", "no", cwd=self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read(again), old)
        # An image with the digest gets no such line; a value other than
        # yes or no is refused.
        d = os.path.join(self.dir, "y")
        self.assertNotIn("boot-data-digest", self.round_trip(os.path.join(self.work, "new.efi"), d))
        for value, status in (("yes", 0), ("no", 0), ("maybe", 2), ("", 2)):
            with self.subTest(value=value):
                r = tool("build", "-o", "v.efi", "--loader", harness.LOADER_IMAGE, "--kernel", "kernel.elf",
                         "--boot-data-digest", value, cwd=self.work)
                self.assertEqual(r.returncode, status, r.stderr)
                if status:
                    self.assertIn("is neither yes nor no", r.stderr)


if __name__ == "__main__":
    unittest.main()
