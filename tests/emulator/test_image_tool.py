"""The image tool q9image: build and list round trips, the layout of the
boot data checked against the format rules, output that depends on
SOURCE_DATE_EPOCH alone, extraction and the JSON listing, and one table of
refusals: each names its culprit, leaves no output and changes no input.

The layout is recomputed here from the rules, with Python's own PE parsing
and MD5, not read back through the tool's library. The kernel, root pager
and root task are the stand-in payload's ELF images: the tool checks them
with the loader's own readers.
"""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from image_tool_layout import (DEFAULT_CMDLINE, EMPTY_MD5, HDR_MAGIC, INFO_MAGIC, KIP, KOPTS, MAX_MODS,
                               MOD_MAGIC, PAGE, SOURCE_DIR, attr_list, attr_records, c_string, overlapping_sections,
                               parse_pe, read, tiny_loader, up)

BUILD_DIR = os.environ.get("Q9_BUILD_DIR", os.path.join(
    os.path.dirname(__file__), "..", "..", "build"))
# Q9IMAGE: another build of the tool (the sanitizer tree runs these tests).
TOOL = os.environ.get("Q9IMAGE") or os.path.join(BUILD_DIR, "tools", "image-tool", "q9image")
ARM64_DIR = os.environ.get("Q9_ARM64_DIR", os.path.join(BUILD_DIR, "arm64"))
PAYLOADS = os.path.join(ARM64_DIR, "payloads", "zcu102")

FIXED_ENV = {"SOURCE_DATE_EPOCH": "1700000000"}
FIXED_ID = ["--host", "buildhost", "--user", "builder", "--name", "A Builder"]


class Tool_fixture:
    """A folder with the tiny loader, the stand-in payloads and two data
    files, and the tool run in it with a fixed date."""

    @classmethod
    def setUpClass(cls):
        for path in (TOOL, PAYLOADS):
            if not os.path.exists(path):
                raise unittest.SkipTest("not built: " + path)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="q9image-test-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.loader = self.write("loader.efi", tiny_loader())
        self.files = {
            "kernel": self.copy("kernel.elf", "kernel.elf"),
            "pager": self.copy("root-pager.elf", "sub/pager"),
            "roottask": self.copy("root-task.elf", "rt"),
            "cfg": self.write("init.cfg", b"x"),
            "data": self.write("data.bin", os.urandom(9000)),
        }

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def copy(self, payload, name):
        return self.write(name, read(os.path.join(PAYLOADS, payload)))

    def run_tool(self, *args, env=None, cwd=None, text=True):
        e = {k: v for k, v in os.environ.items()
             if k not in ("SOURCE_DATE_EPOCH", "Q9IMAGE_UNCHECKED")}
        e.update(FIXED_ENV if env is None else env)
        return subprocess.run([TOOL] + list(args), capture_output=True,
                              text=text, errors="replace" if text else None, env=e,
                              cwd=cwd or self.dir, timeout=60)

    def build(self, out, *modules, extra=(), env=None, expect_ok=True):
        r = self.run_tool("build", "-o", out, "--loader", self.loader,
                          *FIXED_ID, *extra, *modules, env=env)
        if expect_ok:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def built(self, name="img.efi", modules=None, extra=()):
        path = os.path.join(self.dir, name)
        self.build(path, *(modules or self.flag_modules()), extra=extra)
        return path

    def snapshot(self):
        """Every file of the test folder with its content's digest."""
        result = {}
        for top, dirs, files in os.walk(self.dir):
            for f in files:
                path = os.path.join(top, f)
                if os.path.isfile(path) and not f.startswith("big"):
                    result[os.path.relpath(path, self.dir)] = hashlib.md5(read(path)).hexdigest()
                else:
                    result[os.path.relpath(path, self.dir)] = None
        return result

    def flag_modules(self):
        return ["--kernel", "kernel.elf", "--args", "-verbose -wait",
                "--pager", "sub/pager", "--attr", "nodes=0:2-3",
                "--roottask", "rt", "--args", "rom/init.cfg",
                "--attr", "reloc=y", "--attr", "nodes=1",
                "--module", "init.cfg",
                "--module", "data.bin", "--type", "5", "--args", "a  b"]

    EXPECTED = [  # type, name, command line, attributes, file key
        (1, "kernel.elf", "kernel.elf -verbose -wait", [], "kernel"),
        (2, "sub/pager", "sub/pager", [("nodes", "0:2-3")], "pager"),
        (3, "rt", "rt rom/init.cfg", [("reloc", "y"), ("nodes", "1")],
         "roottask"),
        (0, "init.cfg", "init.cfg", [], "cfg"),
        (5, "data.bin", "data.bin a  b", [], "data"),
    ]



class Tool_test(Tool_fixture, unittest.TestCase):
    def check_layout(self, path, expected, cmdline=DEFAULT_CMDLINE):
        """Recomputes every position from the format rules and compares."""
        d = read(path)
        loader = tiny_loader()
        pe = parse_pe(d)
        data = pe["sections"][1]
        image_end = 0x3000 + 0x2400          # the loader's own sections
        appended = up(image_end, PAGE)
        info = 0x3000 + 0x180
        self.assertEqual(d[0x1000:info], loader[0x1000:info])  # sections kept
        self.assertEqual(d[info:info + 32], INFO_MAGIC)
        (u0, fill, u3, start, end, app, extra, modinfo,
         attrs) = struct.unpack_from("<IIQQQQQQQ", d, info + 32)
        self.assertEqual((u0, fill, u3, start, end, app, extra),
                         (0, 2, 3, 0, image_end, appended, 0))
        self.assertEqual(attrs, appended)
        # The image attributes, in this order, with the empty ones.
        qemu = self.image_attr(d, appended, "q9i:QEMUcmd")
        digest = self.image_attr(d, appended, "q9i:BDmd5")
        pairs = [("q9i:BDmd5", digest), ("q9i:PT", "zynqmp"), ("q9i:QEMUcmd", qemu),
                 ("q9i:creation-date", "2023-11-14 22:13:20 +0000"),
                 ("q9i:creation-host", "buildhost"),
                 ("q9i:creation-name", "A Builder"),
                 ("q9i:creation-user", "builder"), ("q9i:info-url", ""),
                 ("q9i:loadaddr", ""),
                 ("q9i:modification-date", "2023-11-14 22:13:20 +0000"),
                 ("q9i:modification-host", "buildhost"),
                 ("q9i:modification-name", "A Builder"),
                 ("q9i:modification-user", "builder"),
                 ("q9i:rambase", ""), ("q9i:uefi", "y")]
        image_attrs = attr_list(pairs)
        self.assertEqual(d[appended:appended + len(image_attrs)], image_attrs)
        header = up(appended + len(image_attrs), 8)
        self.assertEqual(modinfo, header)
        n = len(expected)
        self.assertEqual(d[header:header + 32], HDR_MAGIC)
        count, pad, cmd_off, first = struct.unpack_from("<IIQQ", d, header + 32)
        self.assertEqual((count, pad, first), (n, 0, 56))
        # Attribute lists between the records and the strings, then the
        # strings in their order without gaps, then the module data.
        pos = header + 56 + 96 * n
        attr_at = {}
        for i, (_, _, _, attrs_, _) in enumerate(expected):
            if attrs_:
                attr_at[i] = pos
                pos += len(attr_list(attrs_))
        self.assertEqual(header + cmd_off, pos)
        self.assertEqual(c_string(d, pos), cmdline)
        pos += len(cmdline) + 1
        strings = []
        for _, name, cl, _, key in expected:
            content = read(self.files[key])
            for s in (name, cl, EMPTY_MD5, hashlib.md5(content).hexdigest()):
                strings.append(pos)
                self.assertEqual(c_string(d, pos), s)
                pos += len(s) + 1
        # The boot data digest: the header up to one past the last string.
        self.assertEqual(digest, hashlib.md5(d[header:pos]).hexdigest())
        module_at = []
        for _, _, _, _, key in expected:
            pos = up(pos, PAGE)
            module_at.append(pos)
            pos += os.path.getsize(self.files[key])
        total = up(pos, PAGE)
        for i, (typ, name, cl, attrs_, key) in enumerate(expected):
            rec = header + 56 + 96 * i
            self.assertEqual(d[rec:rec + 32], MOD_MAGIC)
            (flags, start_off, size, size2, name_off, cl_off, alt_off, md5_off,
             attr_off) = struct.unpack_from("<QqIIQQQQQ", d, rec + 32)
            content = read(self.files[key])
            self.assertEqual((flags, size, size2), (typ, len(content),
                                                    len(content)))
            self.assertEqual(rec + start_off, module_at[i])
            self.assertEqual([rec + x for x in (name_off, cl_off, alt_off,
                                                md5_off)],
                             strings[4 * i:4 * i + 4])
            m = module_at[i]
            self.assertEqual(d[m:m + size], content)
            self.assertEqual(d[m + size:up(m + size, PAGE)],
                             bytes(up(m + size, PAGE) - m - size))
            if attrs_:
                self.assertEqual(rec + attr_off, attr_at[i])
                self.assertEqual(d[attr_at[i]:attr_at[i] + len(attr_list(attrs_))],
                                 attr_list(attrs_))
            else:
                self.assertEqual(attr_off, 0)
        # The data section reaches the end of the boot data, the file is as
        # long as the image.
        self.assertEqual((data["va"], data["rp"]), (0x3000, 0x3000))
        self.assertEqual(data["vs"], total - 0x3000)
        self.assertEqual(data["rs"], total - 0x3000)
        self.assertEqual(pe["size_of_image"], total)
        self.assertEqual(len(d), total)
        # Nothing else of the headers changed.
        expected_headers = bytearray(loader[:0x1000])
        struct.pack_into("<I", expected_headers, 0x40 + 24 + 56, total)
        table = 0x40 + 24 + 240 + 40
        struct.pack_into("<I", expected_headers, table + 8, total - 0x3000)
        struct.pack_into("<I", expected_headers, table + 16, total - 0x3000)
        self.assertEqual(d[:0x1000], bytes(expected_headers))
        # The bss of the loader, once outside the file, is zero now.
        self.assertEqual(d[len(loader):image_end], bytes(image_end - len(loader)))

    def image_attr(self, d, at, key):
        attrs = attr_records(d, at)
        self.assertIn(key, attrs)
        return attrs[key]

    def test_flag_and_manifest_forms_build_the_same_image_and_list_it(self):
        by_flags = os.path.join(self.dir, "flags.efi")
        self.build(by_flags, *self.flag_modules())
        self.check_layout(by_flags, self.EXPECTED)
        # With SOURCE_DATE_EPOCH the emulator command keeps its placeholder;
        # without, it names the image built.
        # The runner, which needs no file of the source tree or the build.
        qemu = self.image_attr(read(by_flags), 0x6000, "q9i:QEMUcmd")
        self.assertEqual(qemu, "q9boot-qemu @IMAGE@")
        self.build(by_flags, *self.flag_modules(), env={})
        self.assertEqual("q9boot-qemu %s" % by_flags,
                         self.image_attr(read(by_flags), 0x6000, "q9i:QEMUcmd"))
        self.write("boot.manifest", (
            "# the boot modules, in record order\n"
            "kernel   kernel.elf  -- -verbose -wait\n"
            "pager    sub/pager   nodes=0:2-3\n"
            "\n"
            "roottask rt reloc=y \"nodes=1\" -- rom/init.cfg\n"
            "plain    init.cfg     # a comment\n"
            "5        data.bin    -- a  b\n").encode())
        by_manifest = os.path.join(self.dir, "manifest.efi")
        # The emulator command names the output; give both builds one text.
        qemu = ["--qemu-cmd", "qemu-system-aarch64 -M xlnx-zcu102"]
        self.build(by_flags, *self.flag_modules(), extra=qemu)
        self.build(by_manifest, "--manifest", "boot.manifest", extra=qemu)
        self.assertEqual(read(by_flags), read(by_manifest))

        r = self.run_tool("list", by_manifest)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        self.assertIn("loader command line: %s\n" % DEFAULT_CMDLINE, out)
        self.assertIn("  q9i:PT = zynqmp\n", out)
        self.assertIn("  q9i:uefi = y\n", out)
        self.assertIn("  q9i:QEMUcmd = qemu-system-aarch64 -M xlnx-zcu102\n", out)
        self.assertIn("modules: 5\n", out)
        for i, (typ, name, cl, attrs_, key) in enumerate(self.EXPECTED):
            size = os.path.getsize(self.files[key])
            md5 = hashlib.md5(read(self.files[key])).hexdigest()
            self.assertRegex(out, r"\[%d\] \S+ +size %d at 0x[0-9a-f]+ \(file "
                             r"offset 0x[0-9a-f]+\) md5 %s\n      name: %s\n"
                             r"      command line: %s\n" % (
                                 i, size, md5, name, cl))
            for k, v in attrs_:
                self.assertIn("      attribute %s = %s\n" % (k, v), out)
        self.assertIn("all offsets and MD5 digests verified", out)

    def test_loader_command_line_and_a_single_kernel(self):
        out = os.path.join(self.dir, "k.efi")
        self.build(out, "--kernel", "kernel.elf",
                   extra=["--cmdline", "bootstrap -wait -presetmem=0"])
        self.check_layout(out, [(1, "kernel.elf", "kernel.elf", [], "kernel")],
                          cmdline="bootstrap -wait -presetmem=0")

    def test_output_depends_on_source_date_epoch_alone(self):
        """Two checkouts in different folders, different output names and
        working directories, no identity given: the same bytes."""
        images = []
        for where, name in (("one", "a.efi"), ("two/deeper", "other-name.efi")):
            top = os.path.join(self.dir, where)
            for key, path in self.files.items():
                rel = os.path.relpath(path, self.dir)
                os.makedirs(os.path.dirname(os.path.join(top, rel)), exist_ok=True)
                shutil.copy(path, os.path.join(top, rel))
            shutil.copy(self.loader, os.path.join(top, "loader.efi"))
            out = os.path.join(top, name)
            r = self.run_tool("build", "-o", name, "--loader", "loader.efi", *self.flag_modules(), cwd=top)
            self.assertEqual(r.returncode, 0, r.stderr)
            images.append(read(out))
        self.assertEqual(images[0], images[1])
        for key in ("q9i:creation-host", "q9i:creation-user", "q9i:creation-name"):
            self.assertEqual(self.image_attr(images[0], 0x6000, key), "")
        # Given on the command line, they are stored; another date differs.
        out = os.path.join(self.dir, "c.efi")
        self.build(out, *self.flag_modules(), env={"SOURCE_DATE_EPOCH": "1700000001"})
        self.assertEqual(self.image_attr(read(out), 0x6000, "q9i:creation-host"), "buildhost")
        self.assertEqual(self.image_attr(read(out), 0x6000, "q9i:creation-date"), "2023-11-14 22:13:21 +0000")

    def test_kernel_after_the_root_pager_is_warned_about(self):
        out = os.path.join(self.dir, "late.efi")
        r = self.build(out, "--pager", "sub/pager", "--kernel", "kernel.elf")
        self.assertIn("q9image: warning:", r.stderr)
        self.assertIn("sub/pager", r.stderr)
        self.assertTrue(os.path.exists(out))
        r = self.build(out, "--kernel", "kernel.elf", "--pager", "sub/pager")
        self.assertNotIn("warning", r.stderr)

    def kernel_variant(self, name, change):
        """kernel.elf with one change to its bytes."""
        data = bytearray(read(self.files["kernel"]))
        change(data)
        return self.write(name, bytes(data))

    def kip_at(self, data):
        at = data.find(struct.pack("<I", KIP["magic"]))
        self.assertGreater(at, 0)
        return at

    def refusal_inputs(self):
        """Inputs of the refusal table beside the standard files."""
        kip_field = lambda off, value: (lambda d: struct.pack_into("<I", d, self.kip_at(d) + off, value))
        self.kernel_variant("kip-version.elf", kip_field(KIP["off_version"], 0x12345678))
        self.kernel_variant("kip-md.elf", kip_field(KIP["off_mem_desc_offset"], KIP["size"] - 8))
        self.kernel_variant("no-kip.elf", lambda d: struct.pack_into("<I", d, self.kip_at(d), 0))
        self.kernel_variant("no-options.elf", lambda d: struct.pack_into(
            "<I", d, d.find(struct.pack("<I", KOPTS["magic"])), 0))
        self.write("text.txt", b"a text file, not an ELF image\n")
        self.write("notelf", b"\x7fELF" + b"p" * 4096)
        self.write("empty", b"")
        self.write("no-magic.efi", tiny_loader().replace(INFO_MAGIC, b"x" * 32))
        self.write("cut.efi", tiny_loader()[:0x3800])
        wide = bytearray(tiny_loader())
        struct.pack_into("<I", wide, 0x40 + 24 + 32, 0x80000000)
        self.write("wide.efi", bytes(wide))
        self.build(os.path.join(self.dir, "filled.efi"), "--kernel", "kernel.elf")
        with open(os.path.join(self.dir, "big"), "wb") as f:
            f.truncate((1 << 32) + 1)   # sparse: no disk space used
        os.mkdir(os.path.join(self.dir, "adir"))
        os.mkfifo(os.path.join(self.dir, "fifo"))
        os.symlink("init.cfg", os.path.join(self.dir, "link-to-cfg"))
        self.write("good.manifest", b"kernel kernel.elf\n")
        self.write("sbat-bad.csv", b"not sbat\n")

    def test_refusals(self):
        """Input; exit status; message; no output left; inputs unchanged."""
        self.refusal_inputs()
        k = ["--kernel", "kernel.elf"]
        many = k + ["--module", "init.cfg"] * MAX_MODS
        boot = "the boot would stop with"
        cases = [
            # (what, arguments after "build" or a command, exit status, message)
            ("missing module", k + ["--module", "nosuch.bin"], 1,
             "nosuch.bin: cannot read module file: No such file or directory"),
            ("directory as module", k + ["--module", "adir"], 1, "adir: cannot read module file: it is a directory"),
            ("FIFO as module", k + ["--module", "fifo"], 1, "fifo: cannot read module file: it is not a regular file"),
            ("directory as manifest", ["--manifest", "adir"], 1, "adir: cannot read manifest: it is a directory"),
            ("zero-size module", k + ["--module", "empty"], 1, "module 1 'empty' is empty (0 bytes)"),
            ("%d modules" % (MAX_MODS + 1), many, 1,
             "too many modules: %d; the loader takes at most %d" % (MAX_MODS + 1, MAX_MODS)),
            ("no kernel", ["--pager", "sub/pager", "--module", "init.cfg"], 1, "no kernel module"),
            ("two kernels", k + ["--kernel", "kernel.elf"], 1,
             "module 1 'kernel.elf' is a second kernel (module 0 is the first)"),
            ("text file as kernel", ["--kernel", "text.txt"], 1,
             "module 0 'text.txt' is not an ELF64 little-endian AArch64 executable (no ELF executable) (" + boot +
             " \"Could not gather load section infos (no ELF executable)\")"),
            ("not AArch64 as root pager", k + ["--pager", "notelf"], 1,
             "module 1 'notelf' is not an ELF64 little-endian AArch64 executable (wrong ELF architecture)"),
            ("kernel without info page", ["--kernel", "no-kip.elf"], 1,
             "module 0 'no-kip.elf': the loader cannot use its kernel info page (KIP) for node 0"),
            ("root task as kernel", ["--kernel", "rt"], 1, "could not find kernel info page"),
            ("wrong KIP version", ["--kernel", "kip-version.elf"], 1,
             "its kernel info page has version 0x12345678; the loader boots only version 0x87004444"),
            ("memory descriptors inside the KIP", ["--kernel", "kip-md.elf"], 1,
             "puts the memory descriptors at offset %d, inside the page's first %d bytes" % (
                 KIP["size"] - 8, KIP["size"])),
            ("no kernel options record", ["--kernel", "no-options.elf"], 1,
             "the loader cannot use its kernel options record for node 0 (" + boot +
             " \"Could not find kernel options page\")"),
            ("no image information magic", k, 1, "no image information header", "no-magic.efi"),
            ("already filled", k, 1, "is already filled", "filled.efi"),
            ("loader cut inside its sections", k, 1, "do not lie in the file", "cut.efi"),
            ("loader with a 2 GiB section alignment", k, 1, "section alignment 0x80000000", "wide.efi"),
            ("not a PE file", k, 1, "init.cfg: not a PE file", "init.cfg"),
            ("missing loader", k, 1, "none.efi: cannot read a loader image", "none.efi"),
            ("module beyond 32 bits", k + ["--module", "big"], 1,
             "module 1 'big' is 4294967297 bytes, more than the record's 32-bit size field holds"),
            ("SBAT without its header line", k + ["--sbat", "sbat-bad.csv"], 1, "SBAT data begins with the line"),
            ("output is the loader", k, 1, "the output is the input", None, "loader.efi"),
            ("output is a module through a symbolic link", k + ["--module", "init.cfg"], 1,
             "the output is the input 'init.cfg'", None, "link-to-cfg"),
            ("output is the manifest", ["--manifest", "good.manifest"], 1, "the output is the input",
             None, "good.manifest"),
            ("date out of range", k, 1, "SOURCE_DATE_EPOCH '99999999999999999' is not a number of seconds",
             None, None, {"SOURCE_DATE_EPOCH": "99999999999999999"}),
            ("date not a number", k, 1, "SOURCE_DATE_EPOCH '12x' is not a number", None, None,
             {"SOURCE_DATE_EPOCH": "12x"}),
            ("date behind a blank", k, 1, "SOURCE_DATE_EPOCH ' 5' is not a number", None, None,
             {"SOURCE_DATE_EPOCH": " 5"}),
            ("date with a sign", k, 1, "SOURCE_DATE_EPOCH '+5' is not a number", None, None,
             {"SOURCE_DATE_EPOCH": "+5"}),
            ("-mem= range that wraps", k + ["--cmdline", "bootstrap -mem=1G@0xffffffffc0000001"], 1,
             "loader option '-mem=1G@0xffffffffc0000001' (-mem=0x40000000@0xffffffffc0000001) runs past the end "
             "of the address space (" + boot + " \"Bogus '-mem=0x40000000@0xffffffffc0000001' parameter: the range "
             "runs past the end of the address space\")"),
            ("-mem= range above every processor's addresses", k + ["--cmdline", "bootstrap -mem=1G@0xffffffffc0000000"],
             1, "loader option '-mem=1G@0xffffffffc0000000' (-mem=0x40000000@0xffffffffc0000000) ends above the "
             "56-bit physical address range of any AArch64 processor"),
            ("unknown option", k + ["--kernal", "x"], 2, "unknown build option '--kernal'"),
            ("option without its value", k + ["--args"], 2, "option --args needs a value"),
            ("no output", None, 2, "no output file (-o)"),
        ]
        before = self.snapshot()
        for case in cases:
            what, args, status, message = case[:4]
            loader, output, env = (list(case[4:]) + [None, None, None])[:3]
            with self.subTest(what):
                out = output or "out.efi"
                cmd = ["build", "--loader", loader or "loader.efi"]
                cmd += ["-o", out] + args if args is not None else []
                r = self.run_tool(*cmd, env=env)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertTrue(r.stderr.startswith("q9image: error: "), r.stderr)
                self.assertIn(message, r.stderr)
                # Addresses are the kernel's own, never the tool's memory.
                self.assertNotRegex(r.stderr, r"\b(0x)?7f[0-9a-f]{10}\b")
                self.assertEqual(self.snapshot(), before, "an input changed or an output was left")

    def test_a_refused_kernel_is_described_by_its_own_addresses(self):
        # The loader's lines quoted in the refusal name where the KIP lies in
        # the kernel and in its file, not where the tool had copied it.
        self.refusal_inputs()
        data = read(os.path.join(self.dir, "no-options.elf"))
        kip_offset = self.kip_at(data)
        phoff, = struct.unpack_from("<Q", data, 32)
        phentsize, phnum = struct.unpack_from("<HH", data, 54)
        loads = [struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize) for i in range(phnum)]
        paddrs = [paddr + kip_offset - offset for kind, _, offset, _, paddr, filesz in loads
                  if kind == 1 and offset <= kip_offset < offset + filesz]
        self.assertEqual(len(paddrs), 1)
        r = self.run_tool("build", "--loader", "loader.efi", "-o", "out.efi", "--kernel", "no-options.elf")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("found node 0 kernel info page (via ELF) at %s, file offset %s " % (
            hex(paddrs[0]), hex(kip_offset)), r.stderr)

    def test_unchecked_builds_what_the_loader_refuses_with_a_warning(self):
        self.refusal_inputs()
        out = os.path.join(self.dir, "u.efi")
        for flags, env in ((["--unchecked"], FIXED_ENV), ([], dict(FIXED_ENV, Q9IMAGE_UNCHECKED="1"))):
            r = self.run_tool("build", "-o", out, "--loader", "loader.efi", *flags, "--kernel", "text.txt", env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("q9image: warning: module 0 'text.txt' is not an ELF64", r.stderr)
            self.assertIn("built anyway", r.stderr)
            os.unlink(out)

    def test_invalid_nodes_values_are_warned_about_as_the_loader_warns(self):
        """The loader prints "Invalid 'nodes' range" and takes the module for
        no node from that item on; build says so and builds (whether that
        stops the boot, the planned boot shows: tests/emulator/test_build_refusals.py)."""
        self.refusal_inputs()
        out = os.path.join(self.dir, "n.efi")
        r = self.build(out, "--kernel", "kernel.elf", "--module", "init.cfg", "--attr", "nodes=1:2x")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("q9image: warning: module 1 'init.cfg': invalid \"nodes\" value '1:2x' (item '2x')",
                      r.stderr)
        self.assertIn("\"Invalid 'nodes' range: 2x\"", r.stderr)
        self.assertTrue(os.path.exists(out))

    def test_an_attribute_list_over_1_mib_that_build_writes_is_listed(self):
        """The loader reads an attribute list of any length; so do list and
        extract, up to the end of the section that holds it."""
        out = os.path.join(self.dir, "attrs.efi")
        attrs = []
        for i in range(9):
            attrs += ["--attr", "k%d=%s" % (i, "v" * (120 << 10))]
        self.build(out, "--kernel", "kernel.elf", *attrs)
        r = self.run_tool("list", "--json", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = json.loads(r.stdout)
        values = {a["key"]: a["value"] for a in listed["modules"][0]["attributes"]}
        self.assertEqual(sorted(values), ["k%d" % i for i in range(9)])
        self.assertTrue(all(len(v) == 120 << 10 for v in values.values()))

    def test_loader_options_the_loader_would_misread_are_warned_about(self):
        cases = [
            ("-mem=512M", "'-mem=512M' is ignored by the loader: it has no '@START'"),
            ("-mem=512X@0", "'-mem=512X@0' is ignored by the loader: 'X' is not a size suffix"),
            ("-mem=0@0x1000", "'-mem=0@0x1000' is ignored by the loader: its size is 0"),
            ("-mem 512M@0", "'-mem' is ignored by the loader: write -mem=SIZE@START"),
            ("-maxmem=0x200", "'-maxmem=0x200' is read as 0 MB by the loader"),
            ("-maxmem=512 -maxmem=64", "'-maxmem=64' is ignored by the loader: only the first -maxmem= counts"),
            ("-maxmem 512", "'-maxmem' is ignored by the loader: write -maxmem=MEGABYTES"),
            ("-modaddr=16M", "'-modaddr' is read as 0x10 by the loader"),
            ("-modaddr next", "'-modaddr' is read as 0x0 by the loader"),
        ]
        out = os.path.join(self.dir, "w.efi")
        for options, message in cases:
            with self.subTest(options):
                # Unchecked: some of them stop the boot (-maxmem=0x200 leaves
                # no RAM), which the planned boot refuses on its own.
                r = self.build(out, "--kernel", "kernel.elf",
                               extra=["--unchecked", "--cmdline", "bootstrap " + options])
                self.assertIn("q9image: warning: loader option " + message, r.stderr)
        r = self.build(out, "--kernel", "kernel.elf",
                       extra=["--cmdline", "bootstrap -mem=512M@0x0 -mem=1G@0x40000000 -maxmem=512 -modaddr 0x2000000"])
        self.assertEqual(r.stderr, "")
        r = self.build(out, "--kernel", "kernel.elf", extra=["--cmdline", "bootstrap -modaddr=0x2000000 -modaddr"])
        self.assertEqual(r.stderr, "")
        # The highest range a processor can have, and one start below it
        # (the ZCU102's Cortex-A53 has 40 address bits: its planned boot
        # stops, so unchecked, and that warning aside).
        r = self.build(out, "--kernel", "kernel.elf",
                       extra=["--unchecked",
                              "--cmdline", "bootstrap -mem=1M@0xfffffffff00000 -mem=1M@0x1000x -mem=1M@"])
        self.assertIn("the processor's 40-bit physical address range", r.stderr)
        self.assertEqual([l for l in r.stderr.splitlines() if "would stop the boot" not in l], [
            "q9image: warning: loader option '-mem=1M@0x1000x' is read as -mem=0x100000@0x1000 by the loader: "
            "the text 'x' behind the start address is not read",
            "q9image: warning: loader option '-mem=1M@' is read as -mem=0x100000@0x0 by the loader: "
            "it has no start address behind the '@', so the start is 0"])

    def test_kernel_options_the_loader_cuts_are_warned_about(self):
        # The kernel options record holds the -kdx_cmd text and a NUL.
        room = KOPTS["kdx_cmd_size"] - 1
        out = os.path.join(self.dir, "k.efi")
        for length, warned in ((room, False), (room + 1, True), (200, True)):
            with self.subTest(length):
                r = self.build(out, "--kernel", "kernel.elf", "--args", "-kdx_cmd=" + "g" * length + " -wait")
                warning = ("q9image: warning: module 0 'kernel.elf': kernel option '-kdx_cmd' has a value of %d "
                           "characters; the loader passes its first %d to the kernel\n" % (length, room))
                self.assertEqual(r.stderr, warning if warned else "")

    def test_control_bytes_in_messages_are_escaped(self):
        self.write("m", b"kernel ker\0nel\x1b[2J.elf\n")
        r = self.run_tool("build", "-o", "out.efi", "--loader", "loader.efi", "--manifest", "m")
        self.assertEqual(r.returncode, 1)
        self.assertIn("ker\\x00nel\\x1b[2J.elf: cannot read module file", r.stderr)
        self.assertNotIn("\x1b", r.stderr)

    def test_manifest_errors_name_the_line(self):
        cases = [
            ("bogus kernel.elf\n", "m:1: unknown module type 'bogus'"),
            ("kernel\n", "m:1: expected TYPE FILE"),
            ("kernel kernel.elf\nplain init.cfg novalue\n",
             "m:2: attribute 'novalue' is not KEY=VALUE"),
            ("kernel \"kernel.elf\n", "m:1: unterminated quote"),
        ]
        for text, message in cases:
            with self.subTest(text):
                self.write("m", text.encode())
                out = os.path.join(self.dir, "out.efi")
                r = self.run_tool("build", "-o", out, "--loader", self.loader,
                                  "--manifest", "m")
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))

    def test_list_refuses_damaged_images(self):
        good_path = os.path.join(self.dir, "good.efi")
        self.build(good_path, *self.flag_modules())
        good = read(good_path)
        info = 0x3000 + 0x180
        modinfo = struct.unpack_from("<Q", good, info + 80)[0]
        rec0, rec1 = modinfo + 56, modinfo + 56 + 96
        start0 = rec0 + struct.unpack_from("<q", good, rec0 + 40)[0]
        appended = struct.unpack_from("<Q", good, info + 64)[0]

        def patched(offset, data):
            d = bytearray(good)
            d[offset:offset + len(data)] = data
            return bytes(d)

        cases = [
            ("module data changed", patched(start0 + 10, b"\xff"), "MD5 mismatch"),
            ("truncated", good[:start0 + 100], "do not lie in the file"),
            ("record offset past the file",
             patched(rec0 + 40, struct.pack("<q", 1 << 40)), "not loaded from the file"),
            ("command line past the file",
             patched(rec0 + 64, struct.pack("<Q", len(good))), "record 0 command line"),
            ("record magic", patched(rec0, b"X"), "no record magic"),
            ("header magic", patched(modinfo, b"X"), "no module information header magic"),
            ("unfilled", tiny_loader(), "not filled"),
            # Once a heap overflow: a section over the data section in memory.
            ("sections overlap in memory", overlapping_sections(good), "overlap in memory"),
            ("size differs from second size",
             patched(rec0 + 52, struct.pack("<I", 1)), "second size differs"),
            ("attribute list outside the module information",
             patched(rec1 + 88, struct.pack("<q", appended - rec1)),
             "record 1: attribute list lies outside the module information area"),
        ]
        for what, data, message in cases:
            with self.subTest(what):
                path = self.write("bad.efi", data)
                r = self.run_tool("list", path)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)

    def test_extract_gives_back_every_module_byte_for_byte(self):
        # Odd sizes: one byte, one byte past a page, a page less one.
        odd = {"one": b"1", "page-plus": os.urandom(4097), "page-less": os.urandom(4095)}
        for name, data in odd.items():
            self.write("odd/" + name, data)
        modules = ["--kernel", "kernel.elf", "--pager", "sub/pager"] + sum(
            (["--module", "odd/" + n] for n in odd), [])
        image = self.built(modules=modules)
        names = ["kernel.elf", "sub/pager"] + ["odd/" + n for n in odd]
        for i, name in enumerate(names):
            out = os.path.join(self.dir, "x%d" % i)
            r = self.run_tool("extract", image, "--index", str(i), "-o", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(read(out), read(os.path.join(self.dir, name)), name)
        target = os.path.join(self.dir, "all")
        r = self.run_tool("extract", image, "--all", "-d", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in names:
            self.assertEqual(read(os.path.join(target, name)), read(os.path.join(self.dir, name)), name)
        # Beside the modules: the unfilled loader and the manifest that build it again.
        found = sorted(os.path.relpath(os.path.join(t, f), target) for t, _, fs in os.walk(target) for f in fs)
        self.assertEqual(found, sorted(names + ["q9image-loader.efi", "q9image.manifest"]))

    def test_extract_refusals(self):
        # Names with ".." and absolute ones are extracted under safe names
        # (test_extract_names.py), no longer refused.
        good = self.built()
        cases = [
            ("no such module", [good, "--index", "9", "-o", "x"], 1, "no module 9 (the image has 5)"),
            ("output is the image", [good, "--index", "0", "-o", good], 1, "the output is the input"),
            ("--index without -o", [good, "--index", "0"], 2, "--index N needs -o FILE"),
            ("both --index and --all", [good, "--index", "0", "--all", "-d", "d"], 2, "give either"),
            ("damaged image", [self.loader, "--index", "0", "-o", "x"], 1, "not filled"),
        ]
        before = self.snapshot()
        for what, args, status, message in cases:
            with self.subTest(what):
                r = self.run_tool("extract", *args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.snapshot(), before)

    def test_json_listing_holds_every_field_of_the_text_listing(self):
        image = self.built(extra=["--info-url", "https://q9.example/\u00e9"])
        text = self.run_tool("list", image).stdout
        r = self.run_tool("list", "--json", image)
        self.assertEqual(r.returncode, 0, r.stderr)
        j = json.loads(r.stdout)
        self.assertIn("image: %s (%d bytes)\n" % (j["image"], j["file_size"]), text)
        self.assertIn("image end 0x%x, boot data at 0x%x, module information at 0x%x\n" % (
            j["image_end"], j["boot_data"], j["module_information"]), text)
        for a in j["image_attributes"]:
            if a["value"].isascii():
                self.assertIn("  %s = %s\n" % (a["key"], a["value"]), text)
        self.assertIn("  q9i:info-url = https://q9.example/\\xc3\\xa9\n", text)
        self.assertIn({"key": "q9i:info-url", "value": "https://q9.example/\u00e9"}, j["image_attributes"])
        self.assertIn("loader command line: %s\n" % j["loader_cmdline"], text)
        self.assertIn("modules: %d\n" % len(j["modules"]), text)
        self.assertEqual(len(j["modules"]), len(self.EXPECTED))
        for m, (typ, name, cl, attrs_, key) in zip(j["modules"], self.EXPECTED):
            self.assertIn("  [%d] %-8s size %d at 0x%x (file offset 0x%x) md5 %s\n      name: %s\n"
                          "      command line: %s\n" % (m["index"], m["type"], m["size"], m["address"],
                                                          m["file_offset"], m["md5"], m["name"], m["cmdline"]),
                          text)
            self.assertEqual((m["name"], m["cmdline"], m["size"]), (name, cl, os.path.getsize(self.files[key])))
            self.assertEqual([(a["key"], a["value"]) for a in m["attributes"]], attrs_)
        self.assertTrue(j["verified"])

    def test_version_help_and_unknown_command(self):
        with open(os.path.join(SOURCE_DIR, "VERSION")) as f:
            version = f.read().strip()
        r = self.run_tool("--version")
        self.assertEqual((r.returncode, r.stdout), (0, "q9image %s\n" % version))
        for command, option in (("build", "--sbat FILE"), ("list", "--json"), ("extract", "--all -d DIR")):
            with self.subTest(command):
                r = self.run_tool(command, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(option, r.stdout)
        r = self.run_tool("bulid")
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stderr.startswith("q9image: error: unknown command 'bulid'\nusage: "), r.stderr)

    def test_sbat_section(self):
        sbat = b"sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\nq9boot,1,Q9,q9boot,0.9,https://q9.example\n"
        self.write("sbat.csv", sbat)
        image = self.built(extra=["--sbat", "sbat.csv"])
        d = read(image)
        pe = parse_pe(d)
        self.assertEqual([s["name"] for s in pe["sections"]], [b".text", b".data", b".sbat"])
        s = pe["sections"][2]
        self.assertEqual(d[s["rp"]:s["rp"] + s["vs"]], sbat)
        self.assertEqual(s["va"] % PAGE, 0)
        data = pe["sections"][1]
        self.assertGreaterEqual(s["va"], data["va"] + data["vs"])
        self.assertEqual(pe["size_of_image"], up(s["va"] + s["vs"], PAGE))
        r = self.run_tool("list", image)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The real loader with its third section: the firmware loads it and it boots.
        import harness
        image = os.path.join(self.dir, "boot.efi")
        r = self.run_tool("build", "-o", image, "--loader", harness.LOADER_IMAGE, "--sbat", "sbat.csv",
                          "--kernel", "kernel.elf", "--pager", "sub/pager", "--roottask", "rt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("standin: verdict: PASS", harness.run(image, timeout=120).log)

if __name__ == "__main__":
    unittest.main()
