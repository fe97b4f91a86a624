"""The image tool against hostile places and inputs: what lies at an output
path (links, FIFOs, devices, existing files), links inside an extraction
folder, long names, loader images with cut sizes, ELF files shorter than
their headers, texts that are not UTF-8 in the JSON listing, module names
that cannot be told from arguments; and the round trip: extract --all then
build --manifest gives the same bytes.
"""

import json
import os
import signal
import socket
import stat
import subprocess
import struct
import sys
import tempfile
import unittest

from image_tool_layout import read
from test_image_tool import FIXED_ID, TOOL, Tool_fixture

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import pecoff  # noqa: E402

REAL_LOADER = os.path.join(os.environ.get("Q9_ARM64_DIR", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "arm64")), "pkg", "bootstrap", "server", "bootstrap.efi")
GENERIC_LOADER = os.path.join(os.path.dirname(REAL_LOADER), "bootstrap-generic.efi")


def built_generic(fixture, name="generic.efi"):
    """An image of the generic loader, for what only the generic board reads."""
    if not os.path.exists(GENERIC_LOADER):
        fixture.fail("not built: " + GENERIC_LOADER)
    path = os.path.join(fixture.dir, name)
    fixture.build(path, "--kernel", "kernel.elf", extra=["--loader", GENERIC_LOADER, "--board", "generic",
                                                         "--unchecked"])
    return path


class Output_safety_test(Tool_fixture, unittest.TestCase):
    def no_temporaries(self, folder):
        left = [f for f in os.listdir(folder) if f.startswith(".q9") or ".tmp" in f]
        self.assertEqual(left, [], "temporary files left")

    def test_what_lies_at_an_output_path_is_never_replaced_unless_it_is_a_file(self):
        image = self.built()
        generic = built_generic(self)
        os.mkfifo(os.path.join(self.dir, "fifo"))
        self.write("victim", b"mine")
        os.symlink("victim", os.path.join(self.dir, "link"))
        self.write("existing", b"mine")
        # A device of its own: as root, a tool that replaced what lies at its
        # output would replace the system's /dev/null.
        device = os.path.join(self.dir, "null")
        try:
            os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            device = "/dev/null"
        k = ["--kernel", "kernel.elf"]
        cases = [
            # (what, command, exit status, message, path that must stay as it was)
            ("build onto a FIFO", ["build", "-o", "fifo", "--loader", "loader.efi"] + k, 1,
             "fifo: the output exists and is not a regular file (a FIFO)", "fifo"),
            ("build onto a symbolic link", ["build", "-o", "link", "--loader", "loader.efi"] + k, 1,
             "link: the output is a symbolic link", "link"),
            ("build onto a device", ["build", "-o", device, "--loader", "loader.efi"] + k, 1,
             "null: the output exists and is not a regular file (a device)", device),
            ("extract onto a FIFO, even with --force", ["extract", image, "--index", "0", "-o", "fifo", "--force"], 1,
             "(a FIFO); it is not replaced", "fifo"),
            ("extract onto a symbolic link", ["extract", image, "--index", "0", "-o", "link", "--force"], 1,
             "link: the output is a symbolic link", "link"),
            ("extract onto an existing file", ["extract", image, "--index", "3", "-o", "existing"], 1,
             "existing: the file exists; --force replaces it", "existing"),
            # The plan's picture: checked before anything is planned.
            ("plan --svg onto the image", ["plan", image, "--svg", image], 3,
             "img.efi: the output is the input", "img.efi"),
            ("plan --svg onto a hard link of the image", ["plan", image, "--svg", "hard"], 3,
             "hard: the output is the input", "hard"),
            ("plan --svg onto its firmware map", ["plan", image, "--firmware-map", "fw.map", "--svg",
                                                  "fw.map"], 3, "fw.map: the output is the input", "fw.map"),
            ("plan --svg onto its firmware's log", ["plan", image, "--firmware-from-log", "boot.log",
                                                    "--svg", "boot.log"], 3, "the output is the input", "boot.log"),
            ("plan --svg onto its devicetree", ["plan", generic, "--devicetree",
                                                "tree.dtb", "--svg", "tree.dtb"], 3, "the output is the input",
             "tree.dtb"),
            ("plan --from-log --svg onto the log", ["plan", "--from-log", "boot.log", "--svg", "boot.log"], 3,
             "boot.log: the output is the input", "boot.log"),
            ("plan --svg onto a FIFO", ["plan", image, "--svg", "fifo"], 3, "(a FIFO); it is not replaced", "fifo"),
            ("plan --svg onto a symbolic link", ["plan", image, "--svg", "link"], 3,
             "link: the output is a symbolic link", "link"),
            ("plan --svg onto a device", ["plan", image, "--svg", device], 3, "(a device)", device),
            ("plan --svg onto a directory", ["plan", image, "--svg", "sub"], 3, "sub: the output is a directory",
             "sub"),
            ("plan --from-log --svg onto a FIFO", ["plan", "--from-log", "boot.log", "--svg", "fifo"], 3,
             "(a FIFO)", "fifo"),
            ("build onto a socket", ["build", "-o", "sock", "--loader", "loader.efi"] + k, 1,
             "sock: the output exists and is not a regular file (a socket)", "sock"),
            ("plan --svg onto a socket", ["plan", image, "--svg", "sock"], 3, "(a socket)", "sock"),
        ]
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(os.path.join(self.dir, "sock"))
        os.link(image, os.path.join(self.dir, "hard"))
        self.write("fw.map", b"0x0 0x7fffffff conventional\n")
        self.write("boot.log", b"Regions of list 'regions'\n")
        self.write("tree.dtb", b"\xd0\x0d\xfe\xed")
        before = self.snapshot()
        for what, args, status, message, kept in cases:
            with self.subTest(what):
                mode = os.lstat(os.path.join(self.dir, kept)).st_mode
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(os.lstat(os.path.join(self.dir, kept)).st_mode, mode)
                self.assertEqual(self.snapshot(), before)
                self.no_temporaries(self.dir)
        self.assertEqual(os.readlink(os.path.join(self.dir, "link")), "victim")
        self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode))
        # With --force a file is replaced; a build replaces the image it built before.
        r = self.run_tool("extract", image, "--index", "3", "-o", "existing", "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(os.path.join(self.dir, "existing")), read(self.files["cfg"]))
        self.build(image, "--kernel", "kernel.elf")
        self.no_temporaries(self.dir)

    def test_an_interrupted_build_leaves_no_temporary(self):
        big = os.path.join(self.dir, "big.bin")
        with open(big, "wb") as f:
            f.truncate(768 << 20)
        out = os.path.join(self.dir, "big.efi")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(sig).name):
                p = subprocess.Popen([TOOL, "build", "-o", out, "--loader", self.loader, "--unchecked",
                                      "--kernel", "kernel.elf", "--module", "big.bin"], cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    # Signalled once the temporary is there, while it is written.
                    while p.poll() is None and not any(f.startswith(".q9") for f in os.listdir(self.dir)):
                        os.sched_yield()
                    p.send_signal(sig)
                    p.communicate(timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual(p.returncode, -sig)
                self.assertFalse(os.path.exists(out))
                self.no_temporaries(self.dir)

    def test_names_of_the_longest_legal_length_are_written(self):
        for length in (250, 255):
            with self.subTest(length):
                name = "i" * (length - 4) + ".efi"
                image = self.built(name)
                out = "m" * length
                r = self.run_tool("extract", image, "--index", "0", "-o", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read(os.path.join(self.dir, out)), read(self.files["kernel"]))
                self.no_temporaries(self.dir)

    def test_extract_all_writes_nothing_outside_its_folder_and_replaces_nothing_unasked(self):
        image = self.built()
        names = ["kernel.elf", "sub/pager", "rt", "init.cfg", "data.bin"]
        outside = os.path.join(self.dir, "outside")
        os.mkdir(outside)
        self.write("victim", b"mine")

        def folder(setup):
            d = os.path.join(self.dir, "d")
            if os.path.lexists(d):
                import shutil
                shutil.rmtree(d)
            os.mkdir(d)
            setup(d)
            return d

        def link_dir(d):
            os.symlink("../outside", os.path.join(d, "sub"))

        def link_file(d):
            os.symlink("../victim", os.path.join(d, "rt"))

        def existing(d):
            with open(os.path.join(d, "kernel.elf"), "wb") as f:
                f.write(b"mine")

        def existing_and_blocked(d):
            # Written first, then the second module's folder is a file: the
            # extract fails part way and must not have touched the first.
            existing(d)
            with open(os.path.join(d, "sub"), "wb") as f:
                f.write(b"a file, not a folder")

        cases = [
            ("a link to a folder outside", link_dir, [], "d/sub: a symbolic link inside the folder"),
            ("a link to a file outside", link_file, ["--force"], "d/rt: the output is a symbolic link"),
            ("an existing file", existing, [], "d/kernel.elf: the file exists; --force replaces it"),
            ("failing part way with --force", existing_and_blocked, ["--force"], "d/sub: not a folder"),
        ]
        for what, setup, flags, message in cases:
            with self.subTest(what):
                d = folder(setup)
                before = self.snapshot()
                r = self.run_tool("extract", image, "--all", "-d", d, *flags)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.snapshot(), before)
                self.assertEqual(os.listdir(outside), [])
                self.assertEqual(read(os.path.join(self.dir, "victim")), b"mine")
                self.no_temporaries(d)
        d = folder(existing)
        r = self.run_tool("extract", image, "--all", "-d", d, "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in names:
            self.assertEqual(read(os.path.join(d, name)), read(os.path.join(self.dir, name)))


class Input_safety_test(Tool_fixture, unittest.TestCase):
    def loader_variant(self, name, change):
        """The real loader with one change to its headers."""
        data = bytearray(read(REAL_LOADER))
        change(data, pecoff.Pe(bytes(data)))
        return self.write(name, bytes(data))

    def test_loaders_with_cut_sizes_and_elf_files_shorter_than_their_headers_are_refused(self):
        if not os.path.exists(REAL_LOADER):
            self.fail("not built: " + REAL_LOADER)

        def section_field(index, offset, value):
            def change(d, pe):
                struct.pack_into("<I", d, pe.section_header(index) + offset, value)
            return change

        def headers_size(d, pe):
            struct.pack_into("<I", d, pe.optional_offset + 60, 0xffffffff)

        pe = pecoff.read(REAL_LOADER)
        data_index = [s["name"] for s in pe.sections].index(".data")
        ds = pe.sections[data_index]
        loader = read(REAL_LOADER)
        info = loader.index(b"<< Mivo Bootstrap Image Info >>")
        # A raw size that still holds the image information header but not
        # the data behind it.
        cut = (info - ds["raw_offset"] + 96 + 0x1ff) // 0x200 * 0x200
        self.assertTrue(any(loader[ds["raw_offset"] + cut:ds["raw_offset"] + ds["raw_size"]]))
        vsize, raw = 8, 16
        self.loader_variant("vs0.efi", section_field(data_index, vsize, 0))
        self.loader_variant("vs-cut.efi", section_field(data_index, vsize, cut))

        def page_less(d, pe):
            # Section and file a page shorter: only the image size is left.
            for field in (vsize, raw):
                section_field(data_index, field, ds["vsize"] - 0x1000)(d, pe)
            del d[ds["raw_offset"] + ds["vsize"] - 0x1000:]
        self.loader_variant("page-less.efi", page_less)
        self.loader_variant("raw-cut.efi", section_field(data_index, raw, cut))
        self.loader_variant("headers.efi", headers_size)
        kernel = read(self.files["kernel"])
        self.write("kernel-cut.elf", kernel[:len(kernel) // 2])
        self.write("kernel-headers-only.elf", kernel[:64])
        k = ["--kernel", "kernel.elf"]
        cases = [
            ("loader .data VirtualSize 0", "vs0.efi", k, "PE section 1 '.data' has VirtualSize 0"),
            ("loader .data VirtualSize below its data", "vs-cut.efi", k,
             "'.data' has VirtualSize %#x, below the %#x bytes of its file data" % (cut, ds["raw_size"])),
            ("loader .data and the file a page short", "page-less.efi", k,
             "reaches beyond its last section '.data'"),
            ("loader .data raw size cut", "raw-cut.efi", k, "its raw size was cut short"),
            ("loader SizeOfHeaders 0xffffffff", "headers.efi", k, "PE SizeOfHeaders 0xffffffff is not"),
            ("kernel cut inside its segments", "loader.efi", ["--kernel", "kernel-cut.elf"],
             "module 0 'kernel-cut.elf': the ELF image is damaged: Invalid ELF image kernel-cut.elf: segment"),
            ("kernel without its program headers", "loader.efi", ["--kernel", "kernel-headers-only.elf"],
             "program header table at"),
        ]
        before = self.snapshot()
        for what, loader_file, modules, message in cases:
            with self.subTest(what):
                r = self.run_tool("build", "-o", "out.efi", "--loader", loader_file, *modules)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.snapshot(), before)
        # The real loader as it is builds.
        self.build(os.path.join(self.dir, "good.efi"), "--kernel", "kernel.elf", extra=["--loader", REAL_LOADER])

    def test_plan_inputs_that_are_no_files_are_refused_by_name_and_pipes_read_as_streams(self):
        image = self.built()
        generic = built_generic(self)
        os.mkdir(os.path.join(self.dir, "folder"))
        self.write("empty.dtb", b"")
        cases = [
            # (what, arguments, message)
            ("a directory as firmware map", ["--firmware-map", "folder"],
             "folder: cannot read the firmware map: it is a directory"),
            ("a device as firmware map", ["--firmware-map", "/dev/zero"],
             "/dev/zero: cannot read the firmware map: it is a device"),
            ("a directory as the firmware's log", ["--firmware-from-log", "folder"],
             "folder: cannot read the boot log: it is a directory"),
            ("a device as the firmware's log", ["--firmware-from-log", "/dev/zero"],
             "/dev/zero: cannot read the boot log: it is a device"),
            ("a directory as devicetree", ["--devicetree", "folder"],
             "folder: cannot read the devicetree: it is a directory"),
            ("a device as devicetree", ["--devicetree", "/dev/zero"],
             "/dev/zero: cannot read the devicetree: it is a device"),
            ("an empty devicetree", ["--devicetree", "empty.dtb"],
             "empty.dtb: the devicetree file is empty"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                r = self.run_tool("plan", generic if "--devicetree" in args else image, *args)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("no RAM beside the image", r.stderr)
        for what, log in (("a directory", "folder"), ("a device", "/dev/zero")):
            with self.subTest("--from-log: " + what):
                r = self.run_tool("plan", "--from-log", log, "--svg", "x.svg")
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn("%s: cannot read the log: it is %s" % (log, what), r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "x.svg")))
        # A pipe is read to its end, as /dev/stdin and as a FIFO.
        log = (b"  RAM: 0 - 7fffffff: 2048 MiB\nRegions of list 'regions'\n"
               b"  [ 40000000,  4001ffff] {    20000} Boot   modinfo\n")
        fifo = os.path.join(self.dir, "log.fifo")
        os.mkfifo(fifo)
        for what, path in (("/dev/stdin", "/dev/stdin"), ("a FIFO", fifo)):
            with self.subTest("a pipe: " + what):
                svg = os.path.join(self.dir, "piped.svg")
                p = subprocess.Popen([TOOL, "plan", "--from-log", path, "--svg", svg],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.dir)
                try:
                    if path == fifo:
                        with open(fifo, "wb") as f:
                            f.write(log)
                        _, err = p.communicate(timeout=60)
                    else:
                        _, err = p.communicate(log, timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual(p.returncode, 0, err)
                self.assertIn(b"modinfo", read(svg))
                os.unlink(svg)

    def test_json_listing_is_valid_utf8_and_escapes_each_byte_of_a_text_that_is_not(self):
        valid = [b"plain", "\u00e9".encode(), "\u20ac".encode(), "\U0001d11e".encode(),
                 b"\xed\x9f\xbf", b"\xee\x80\x80", b"\xf4\x8f\xbf\xbf", b"\xef\xbf\xbf"]
        invalid = [
            b"\xc0\x80", b"\xc1\xbf",              # overlong two-byte forms
            b"\xe0\x80\x80", b"\xe0\x9f\xbf",      # overlong three-byte forms
            b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf",  # overlong four-byte forms
            b"\xed\xa0\x80", b"\xed\xbf\xbf",      # surrogates
            b"\xf4\x90\x80\x80",                   # above U+10FFFF
            b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80", b"\xff",  # lead bytes F5 and up
            b"\xe2\x82", b"x\xe2", b"\xf0\x9d\x84",   # truncated sequences
            b"\x80", b"a\xbfb",                    # lone continuation bytes
            b"\xc3\xa9\xc3",                       # valid, then cut short
        ]
        for text in valid + invalid:
            with self.subTest(text):
                image = os.path.join(self.dir, "u.efi")
                r = self.run_tool("build", "-o", image, "--loader", "loader.efi", *FIXED_ID,
                                  "--info-url", os.fsdecode(b"<" + text + b">"), "--kernel", "kernel.elf")
                self.assertEqual(r.returncode, 0, r.stderr)
                r = self.run_tool("list", "--json", image, text=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                listing = json.loads(r.stdout.decode("utf-8", "strict"))
                url = next(a["value"] for a in listing["image_attributes"] if a["key"] == "q9i:info-url")
                expected = (b"<" + text + b">").decode("utf-8" if text in valid else "latin-1")
                self.assertEqual(url, expected)

    def test_module_names_are_single_words_and_given_with_as(self):
        self.write("my data.bin", b"d")
        self.write("m", b'kernel kernel.elf\nplain "my data.bin" as my-data.bin -- x y\n'
                        b'plain init.cfg as "two words"\n')
        k = ["--kernel", "kernel.elf"]
        refused = [
            ("a blank in the path", k + ["--module", "my data.bin"], "module 1 'my data.bin': its name holds a blank"),
            ("a blank in the name", k + ["--module", "init.cfg", "--as", "a b"], "module 1 'a b': its name holds a blank"),
            ("a control character", k + ["--module", "init.cfg", "--as", "a\tb"],
             "its name holds a control character"),
            ("a blank in a manifest's name", ["--manifest", "m"], "module 2 'two words': its name holds a blank"),
            ("--as first", ["--as", "x"] + k, "--as must follow a module"),
        ]
        for what, args, message in refused:
            with self.subTest(what):
                r = self.run_tool("build", "-o", "out.efi", "--loader", "loader.efi", *args)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertIn(message, r.stderr)
                if "blank" in message or "control" in message:
                    self.assertIn("give the module a name of its own with --as NAME", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "out.efi")))
        self.write("m", b'kernel kernel.elf\nplain "my data.bin" as my-data.bin -- x y\n')
        by_flags = self.built("f.efi", k + ["--module", "my data.bin", "--as", "my-data.bin", "--args", "x y"])
        by_manifest = self.built("m.efi", ["--manifest", "m"])
        self.assertEqual(read(by_flags), read(by_manifest))
        j = json.loads(self.run_tool("list", "--json", by_flags).stdout)
        self.assertEqual((j["modules"][1]["name"], j["modules"][1]["cmdline"]), ("my-data.bin", "my-data.bin x y"))


class Round_trip_test(Tool_fixture, unittest.TestCase):
    def round_trip(self, image, manifest="q9image.manifest"):
        """Extracts image, builds it again from the manifest in another
        folder, without SOURCE_DATE_EPOCH; returns the warnings of extract."""
        d = tempfile.mkdtemp(prefix="x-", dir=self.dir)
        r = self.run_tool("extract", image, "--all", "-d", d)
        self.assertEqual(r.returncode, 0, r.stderr)
        again = os.path.join(self.dir, "again.efi")
        b = self.run_tool("build", "-o", again, "--manifest", os.path.join(d, manifest), env={})
        self.assertEqual(b.returncode, 0, b.stderr)
        self.assertEqual(read(again), read(image), "the rebuilt image differs")
        return r.stderr.replace(d, "DIR")

    def test_extract_then_build_gives_the_same_bytes(self):
        self.write("sbat.csv", b"sbat,1,SBAT Version,sbat,1,https://q9.example/sbat\n")
        self.write("m", b'kernel kernel.elf -- -verbose\nplain "./sub//pager" as sub/pager\n')
        k = ["--kernel", "kernel.elf"]
        cases = [
            ("the flag modules", self.flag_modules(), []),
            ("one kernel, another loader command line", k, ["--cmdline", 'bootstrap -wait "q" \\x']),
            ("an .sbat section and an information URL", k, ["--sbat", "sbat.csv", "--info-url", "https://q9.example/#a b"]),
            ("arguments with blanks around them", k + ["--module", "init.cfg", "--args", "  a  b "], []),
            ("attributes with blanks, quotes and a #", k + ["--module", "init.cfg", "--attr", 'k=a "b" \\c',
                                                             "--attr", "#x=y", "--attr", "e="], []),
            ("a name that is not the path", k + ["--module", "data.bin", "--as", "rom/data", "--type", "6"], []),
            ("a manifest", ["--manifest", "m"], []),
            ("two modules of one name", k + ["--module", "init.cfg", "--module", "init.cfg"], []),
            ("arguments and a name that are the manifest's own marks", k + ["--module", "init.cfg", "--as", "--",
                                                                            "--args", "--"], []),
            ("no identity", k, ["--host", "", "--user", "", "--name", "", "--qemu-cmd", ""]),
        ]
        for what, modules, extra in cases:
            with self.subTest(what):
                self.assertEqual(self.round_trip(self.built("rt.efi", modules, extra)), "")
        # A module that takes the manifest's name goes to another file: the
        # manifest keeps its own (test_extract_names.py has the names).
        image = self.built("rt.efi", k + ["--module", "init.cfg", "--as", "q9image.manifest"])
        self.assertEqual(self.round_trip(image), "")
        # The real loader with the stand-in payloads, built as the boots build them.
        if not os.path.exists(REAL_LOADER):
            self.fail("not built: " + REAL_LOADER)
        image = os.path.join(self.dir, "real.efi")
        self.build(image, "--kernel", "kernel.elf", "--args", "-verbose", "--pager", "sub/pager",
                   "--roottask", "rt", "--attr", "reloc=y", extra=["--loader", REAL_LOADER])
        self.round_trip(image)

    def test_what_cannot_come_back_is_named(self):
        image = self.built()
        d = bytearray(read(image))
        # A signature's table entry (signing appends a certificate table).
        pe = pecoff.Pe(bytes(d))
        struct.pack_into("<II", d, pe.optional_offset + 112 + 4 * 8, len(d), 8)
        self.write("signed.efi", bytes(d) + bytes(8))
        r = self.run_tool("extract", "signed.efi", "--all", "-d", "s")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("q9image: warning: a build from the manifest does not give this image back: it is signed",
                      r.stderr)
        r = self.run_tool("build", "-o", "unsigned.efi", "--manifest", "s/q9image.manifest")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(os.path.join(self.dir, "unsigned.efi")), read(image))

    def test_manifest_settings_are_overridden_by_options_and_given_once(self):
        image = self.built()
        r = self.run_tool("extract", image, "--all", "-d", "x")
        self.assertEqual(r.returncode, 0, r.stderr)
        manifest = os.path.join(self.dir, "x", "q9image.manifest")
        r = self.run_tool("build", "-o", "o.efi", "--manifest", manifest, "--cmdline", "bootstrap -wait")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("loader command line: bootstrap -wait\n", self.run_tool("list", "o.efi").stdout)
        r = self.run_tool("build", "-o", "o.efi", "--manifest", manifest, "--manifest", manifest)
        self.assertEqual(r.returncode, 1)
        self.assertIn("a second manifest with a 'cmdline' line", r.stderr)
        self.write("bad", b"cmdline a b\n")
        r = self.run_tool("build", "-o", "o.efi", "--loader", "loader.efi", "--manifest", "bad")
        self.assertEqual(r.returncode, 1)
        self.assertIn("bad:1: 'cmdline' takes one value (in quotes when it has blanks)", r.stderr)


if __name__ == "__main__":
    unittest.main()
