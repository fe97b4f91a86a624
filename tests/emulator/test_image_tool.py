"""The image tool q9image: build and list round trips, reproducible output,
the layout of the boot data checked against the format rules, and refusal
of bad input without a partial output file.

The layout is recomputed here from the rules, with Python's own PE parsing
and MD5, not read back through the tool's library.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("Q9_BUILD_DIR", os.path.join(
    os.path.dirname(__file__), "..", "..", "build"))
TOOL = os.path.join(BUILD_DIR, "tools", "image-tool", "q9image")

INFO_MAGIC = b"<< Mivo Bootstrap Image Info >>\0"
HDR_MAGIC = b"<< Mivo-bootstrap-modinfo-hdr >>"
MOD_MAGIC = b"<< Mivo-bootstrap-modinfo-mod >>"
EMPTY_MD5 = hashlib.md5(b"").hexdigest()
PAGE = 4096
FIXED_ENV = {"SOURCE_DATE_EPOCH": "1700000000"}
FIXED_ID = ["--host", "buildhost", "--user", "builder", "--name", "A Builder"]


def up(v, a):
    return (v + a - 1) // a * a


def tiny_loader(data_size=0x2400, info_at=0x180, bss=0x800):
    """A PE32+ image with headers, a code section and a data section whose
    last bss bytes are not in the file, like the loader's."""
    hdr, opt_size = 0x40, 240
    table = hdr + 24 + opt_size
    f = bytearray(0x3000 + data_size - bss)
    f[0:2] = b"MZ"
    struct.pack_into("<I", f, 0x3c, hdr)
    f[hdr:hdr + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", f, hdr + 4, 0xaa64, 2, 0, 0, 0, opt_size,
                     0x206)
    o = hdr + 24
    struct.pack_into("<H", f, o, 0x20b)
    struct.pack_into("<I", f, o + 16, 0x1000)          # entry
    struct.pack_into("<Q", f, o + 24, 0)               # image base
    struct.pack_into("<II", f, o + 32, 0x1000, 0x200)  # alignments
    struct.pack_into("<I", f, o + 56, up(0x3000 + data_size, PAGE))
    struct.pack_into("<I", f, o + 60, 0x1000)
    struct.pack_into("<H", f, o + 68, 10)
    struct.pack_into("<I", f, o + 108, 16)
    sections = [(b".text", 0x2000, 0x1000, 0x2000, 0x1000, 0x60000020),
                (b".data", data_size, 0x3000, data_size, 0x3000, 0xc0000040)]
    for i, (name, vs, va, rs, rp, ch) in enumerate(sections):
        struct.pack_into("<8sIIII12xI", f, table + 40 * i, name, vs, va, rs,
                         rp, ch)
    f[0x1000:0x1004] = b"\x1f\x20\x03\xd5"  # some code
    f[0x3000 + info_at:0x3000 + info_at + 32] = INFO_MAGIC
    return bytes(f)


def parse_pe(d):
    hdr = struct.unpack_from("<I", d, 0x3c)[0]
    nsec, = struct.unpack_from("<H", d, hdr + 6)
    opt_size, = struct.unpack_from("<H", d, hdr + 20)
    o = hdr + 24
    secs = []
    for i in range(nsec):
        name, vs, va, rs, rp = struct.unpack_from("<8sIIII", d,
                                                  o + opt_size + 40 * i)
        secs.append(dict(name=name.rstrip(b"\0"), vs=vs, va=va, rs=rs, rp=rp))
    return dict(size_of_image=struct.unpack_from("<I", d, o + 56)[0],
                sections=secs)


def width_code(n):
    return 0 if n < 1 << 8 else 1 if n < 1 << 16 else 2 if n < 1 << 32 else 3


def attr_list(pairs):
    """Records with the narrowest length fields, as the tool writes them."""
    out = b"ATTR"
    for k, v in pairs:
        k, v = k.encode(), v.encode()
        kc, vc = width_code(len(k)), width_code(len(v))
        out += bytes([0x80 | kc | vc << 2])
        out += len(k).to_bytes(1 << kc, "little") + len(v).to_bytes(1 << vc, "little")
        out += k + v
    return out + b"\0"


def attr_records(d, at):
    """Key and value of every record of the list at `at`."""
    assert d[at:at + 4] == b"ATTR"
    pos, result = at + 4, {}
    while d[pos] & 0x80:
        kw, vw = 1 << (d[pos] & 3), 1 << ((d[pos] >> 2) & 3)
        klen = int.from_bytes(d[pos + 1:pos + 1 + kw], "little")
        vlen = int.from_bytes(d[pos + 1 + kw:pos + 1 + kw + vw], "little")
        pos += 1 + kw + vw
        result[d[pos:pos + klen].decode()] = d[pos + klen:pos + klen + vlen].decode()
        pos += klen + vlen
    return result


def read(path):
    with open(path, "rb") as f:
        return f.read()


def c_string(d, off):
    end = d.index(b"\0", off)
    return d[off:end].decode()


class Tool_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(TOOL):
            raise unittest.SkipTest("q9image not built at " + TOOL)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="q9image-test-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.loader = self.write("loader.efi", tiny_loader())
        self.files = {
            "kernel": self.write("kernel.elf", bytes(range(256)) * 30 + b"k"),
            "pager": self.write("sub/pager", b"\x7fELF" + b"p" * 4096),
            "roottask": self.write("rt", b"r" * 5000),
            "cfg": self.write("init.cfg", b"x"),
            "data": self.write("data.bin", os.urandom(9000)),
        }

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_tool(self, *args, env=None, cwd=None):
        e = dict(os.environ)
        e.update(env or FIXED_ENV)
        return subprocess.run([TOOL] + list(args), capture_output=True,
                              text=True, env=e, cwd=cwd or self.dir,
                              timeout=60)

    def build(self, out, *modules, extra=(), env=None, expect_ok=True):
        r = self.run_tool("build", "-o", out, "--loader", self.loader,
                          *FIXED_ID, *extra, *modules, env=env)
        if expect_ok:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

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

    def check_layout(self, path, expected, cmdline="bootstrap -modaddr 0x01100000"):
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
        pairs = [("q9i:PT", "zynqmp"), ("q9i:QEMUcmd", qemu),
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
        # By default the emulator command names the image built.
        qemu = self.image_attr(read(by_flags), 0x6000, "q9i:QEMUcmd")
        self.assertIn("xlnx-zcu102", qemu)
        self.assertIn(by_flags, qemu)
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
        self.assertIn("loader command line: bootstrap -modaddr 0x01100000\n", out)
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

    def test_builds_are_reproducible(self):
        a, b, c = (os.path.join(self.dir, n) for n in ("a.efi", "b.efi", "c.efi"))
        qemu = ["--qemu-cmd", "qemu"]
        self.build(a, *self.flag_modules(), extra=qemu)
        self.build(b, *self.flag_modules(), extra=qemu)
        self.build(c, *self.flag_modules(), extra=qemu,
                   env={"SOURCE_DATE_EPOCH": "1700000001"})
        data = [read(p) for p in (a, b, c)]
        self.assertEqual(data[0], data[1])
        self.assertNotEqual(data[0], data[2])  # the date is in the image

    def test_kernel_after_the_root_pager_is_warned_about(self):
        out = os.path.join(self.dir, "late.efi")
        r = self.build(out, "--pager", "sub/pager", "--kernel", "kernel.elf")
        self.assertIn("q9image: warning:", r.stderr)
        self.assertIn("sub/pager", r.stderr)
        self.assertTrue(os.path.exists(out))
        r = self.build(out, "--kernel", "kernel.elf", "--pager", "sub/pager")
        self.assertNotIn("warning", r.stderr)

    def test_bad_input_is_refused_without_output(self):
        empty = self.write("empty", b"")
        no_magic = self.write("nomagic.efi", tiny_loader().replace(INFO_MAGIC, b"x" * 32))
        filled = os.path.join(self.dir, "filled.efi")
        self.build(filled, "--kernel", "kernel.elf")
        big = os.path.join(self.dir, "big")
        with open(big, "wb") as f:
            f.truncate((1 << 32) + 1)   # sparse: no disk space used
        many = []
        for i in range(257):
            many += ["--module", "init.cfg"]
        os.mkdir(os.path.join(self.dir, "adir"))
        k = ["--kernel", "kernel.elf"]
        cases = [
            ("missing module", k + ["--module", "nosuch.bin"], None,
             "cannot read module file 'nosuch.bin': No such file or directory"),
            ("unreadable module", k + ["--module", "adir"], None,
             "cannot read module file 'adir'"),
            ("zero-size module", k + ["--module", "empty"], None,
             "module 1 'empty' is empty (0 bytes)"),
            ("257 modules", k + many, None, "too many modules: 258 (at most 256)"),
            ("no kernel", ["--pager", "sub/pager", "--module", "init.cfg"], None,
             "no kernel module"),
            ("no image information magic", k, no_magic,
             "no image information header"),
            ("already filled", k, filled, "is already filled"),
            ("invalid nodes", k + ["--module", "init.cfg", "--attr", "nodes=1:2x"],
             None, "module 1 'init.cfg': invalid \"nodes\" value '1:2x' (item '2x')"),
            ("module beyond 32 bits", k + ["--module", "big"], None,
             "module file 'big' is 4294967297 bytes, more than a record's 32-bit"),
            ("missing loader", k, os.path.join(self.dir, "none.efi"),
             "cannot read loader image"),
            ("not a PE file", k, self.files["cfg"], "not a PE file"),
        ]
        for what, args, loader, message in cases:
            with self.subTest(what):
                out = os.path.join(self.dir, "out.efi")
                r = self.run_tool("build", "-o", out, "--loader",
                                  loader or self.loader, *args)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                self.assertTrue(r.stderr.startswith("q9image: error: "), r.stderr)
                self.assertEqual(sorted(f for f in os.listdir(self.dir)
                                        if f.startswith("out.efi")), [])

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
            ("truncated", good[:start0 + 100], "record 0"),
            ("record offset past the file",
             patched(rec0 + 40, struct.pack("<q", 1 << 40)), "not loaded from the file"),
            ("command line past the file",
             patched(rec0 + 64, struct.pack("<Q", len(good))), "record 0 command line"),
            ("record magic", patched(rec0, b"X"), "no record magic"),
            ("header magic", patched(modinfo, b"X"), "no module information header magic"),
            ("unfilled", tiny_loader(), "not filled"),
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


if __name__ == "__main__":
    unittest.main()
