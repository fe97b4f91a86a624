"""The memory picture of q9image plan --svg explains itself: it is
well-formed XML that renders to PNG (rsvg-convert, librsvg2-bin), its legend
gives Root, Kern, Pager0, Boot, Arch and the devicetree copy colours of their
own and every region is drawn in its legend colour, the loader's own image
is drawn as the loader (free for the kernel after the start), not as free
RAM, the packed copies of kernel, root pager and root task are drawn where
the module information block lists them, and no label runs into the
"linked at" notes: the rendered ink of the labels and of the notes is held
apart pixel by pixel. The PNGs are kept in the build tree
(plan-pictures/) to be looked at.
"""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
from xml.dom import minidom
import zlib

import harness
import images
import plan_check

SVG_NS = "http://www.w3.org/2000/svg"
SVG = "{%s}" % SVG_NS
ET.register_namespace("", SVG_NS)
KEPT = os.path.join(harness.BUILD_DIR, "plan-pictures")
# A kernel name long enough to reach the notes' column where labels are
# laid out without regard to their length, with characters XML escapes.
LONG_KERNEL = "kernel&'q9'<with-a-name-that-reaches-far-to-the-right>.elf"
LEGEND = ("Kern:", "Pager0:", "Root:", "Boot:", "Arch:", "devicetree:")
INK_DISTANCE = 3  # px: labels and notes keep at least this far apart


def decode_png(path):
    """(width, height, bytes per pixel, rows) of an 8-bit PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s is no PNG file" % path)
    pos, idat = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    if depth != 8:
        raise AssertionError("%s: %d bits per sample" % (path, depth))
    bpp = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    raw = zlib.decompress(b"".join(idat))
    stride, rows, prev = width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride) if kind else ():
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 255
            else:
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


def ink(path):
    """The pixels of a rendered picture that are not white background."""
    width, height, bpp, rows = decode_png(path)
    out = set()
    for y, row in enumerate(rows):
        for x in range(width):
            px = row[x * bpp:(x + 1) * bpp]
            if bpp == 4 and px[3] < 64:
                continue
            if min(px[:3]) < 0xe0:
                out.add((x, y))
    return out


def render(svg, png):
    r = subprocess.run(["rsvg-convert", svg, "-o", png], capture_output=True, text=True,
                       timeout=60)
    if r.returncode:
        raise AssertionError("rsvg-convert (librsvg2-bin) failed on %s: %s" % (svg, r.stderr))
    return png


def fills_by_label(root):
    """The fill of each bar box, by the label text drawn beside it."""
    rects = [e for e in root.iter(SVG + "rect") if e.get("x") == "190"]
    texts = [t for t in root.iter(SVG + "text") if t.get("x") == "360"]
    out = {}
    for rect in rects:
        y = float(rect.get("y"))
        near = [t for t in texts if y <= float(t.get("y")) <= y + max(float(rect.get("height")), 18)]
        if near:
            out[near[0].text] = rect.get("fill")
    return out


# The loader's own modules of the generic platform: no packed copy, each in a
# region of its own name.
INTERNAL_MODULES = ("devicetree", "uefi")


class Plan_picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-picture-")
        zcu = images.payload_workdir("zcu102", ("kernel.elf", "root-pager.elf", "root-task.elf"),
                                     "q9-picture-zcu102-")
        os.symlink(os.path.join(zcu, "kernel.elf"), os.path.join(zcu, LONG_KERNEL))
        generic = images.payload_workdir("generic", ("kernel.elf", "root-pager.elf",
                                                     "root-task.elf"), "q9-picture-generic-",
                                         loader=harness.GENERIC_LOADER_IMAGE)
        cls.workdirs = [zcu, generic]
        cls.cases = {
            "zcu102": (images.build(os.path.join(zcu, "boot.efi"),
                                    images.standard_set() + [images.plain("table.bin")],
                                    directory=zcu), []),
            "long-name": (images.build(os.path.join(zcu, "long.efi"),
                                       [images.kernel(LONG_KERNEL), images.pager(),
                                        images.roottask()], directory=zcu), []),
            "generic": (images.build(os.path.join(generic, "generic.efi"), images.standard_set(),
                                     directory=generic, loader=harness.GENERIC_LOADER_IMAGE),
                        ["--board", "generic"]),
        }
        os.makedirs(KEPT, exist_ok=True)
        cls.pictures = {}
        for name, (image, args) in cls.cases.items():
            svg = os.path.join(cls.dir, name + ".svg")
            status, out, err = plan_check.plan(image, *args, "--json", "--svg", svg)
            if status:
                raise AssertionError("plan of %s failed: %s" % (name, err))
            cls.pictures[name] = (svg, json.loads(out))

    @classmethod
    def tearDownClass(cls):
        for d in [cls.dir] + cls.workdirs:
            shutil.rmtree(d, ignore_errors=True)

    def texts(self, svg, kind=None):
        """The texts of the picture, of one class when kind is given."""
        return [t.text or "" for t in ET.parse(svg).getroot().iter(SVG + "text")
                if kind is None or t.get("class") == kind]

    def test_well_formed_and_rendered_to_png_of_its_size(self):
        for name, (svg, _) in self.pictures.items():
            with self.subTest(name):
                root = ET.parse(svg).getroot()
                png = render(svg, os.path.join(KEPT, name + ".png"))
                width, height, _, _ = decode_png(png)
                self.assertEqual((width, height), (int(root.get("width")), int(root.get("height"))))
        self.assertTrue(any(LONG_KERNEL in t for t in self.texts(self.pictures["long-name"][0])))

    def test_the_legend_gives_each_kind_a_colour_of_its_own_and_the_boxes_wear_it(self):
        for name, (svg, data) in self.pictures.items():
            with self.subTest(name):
                root = ET.parse(svg).getroot()
                swatches = {}
                for rect in root.iter(SVG + "rect"):
                    if rect.get("x") is None:  # the background
                        continue
                    for t in root.iter(SVG + "text"):
                        if t.get("class") == "legend" and \
                                abs(float(t.get("x")) - float(rect.get("x")) - 16) < 0.01 and \
                                abs(float(t.get("y")) - float(rect.get("y")) - 10) < 0.01:
                            swatches[t.text.split(" ")[0]] = rect.get("fill")
                self.assertEqual(sorted(k for k in swatches if k in LEGEND), sorted(LEGEND))
                colours = [swatches[k] for k in LEGEND]
                self.assertEqual(len(set(colours)), len(colours), swatches)
                boxes = fills_by_label(root)
                for r in data["regions"]:
                    kind = "devicetree:" if r["name"] == "devicetree" else r["type"] + ":"
                    label = [t for t in boxes if t.startswith("%s  (%s)  %x-%x" % (
                        r["name"], r["type"], int(r["first"], 16), int(r["last"], 16)))]
                    self.assertEqual(len(label), 1, r)
                    self.assertEqual(boxes[label[0]], swatches[kind], r)
        generic = [r["name"] for r in self.pictures["generic"][1]["regions"]]
        self.assertIn("devicetree", generic)

    def test_the_loader_image_is_drawn_as_the_loader_not_as_free_ram(self):
        for name, (svg, data) in self.pictures.items():
            with self.subTest(name):
                texts = self.texts(svg)
                first = int(data["loaded_at"], 16)
                note = [t for t in texts if t.startswith("the loader image as loaded at %x-" % first)]
                self.assertEqual(len(note), 1, texts)
                self.assertIn("free for the kernel after the start", note[0])
                last = int(note[0].split("-")[1].split(":")[0], 16)
                inside = [r for r in data["regions"]
                          if first <= int(r["first"], 16) and int(r["last"], 16) <= last]
                loader = [t for t in texts if t.startswith("the loader's own image  ")]
                # The image less the regions inside it, each stretch once.
                self.assertEqual(len(loader), len(inside) + 1, loader)
                self.assertTrue(all(t.endswith("free after the start") for t in loader))
                for t in self.texts(svg, "free"):
                    if t.startswith("free "):
                        b, e = (int(v, 16) for v in t.split()[-1].split("-"))
                        self.assertTrue(e < first or b > last, t)

    def test_the_packed_copies_are_drawn_where_the_block_lists_them(self):
        for name, (svg, data) in self.pictures.items():
            with self.subTest(name):
                texts = self.texts(svg)
                for m in data["modules"]:
                    start = int(m["start"], 16)
                    module = os.path.basename(m["cmdline"].split(" ")[0])
                    if m["type"] in (1, 2, 3):
                        wanted = "%s, packed copy  %x-" % (module, start)
                        self.assertTrue(any(t.startswith(wanted) for t in texts), wanted)
                    elif module not in INTERNAL_MODULES:
                        wanted = "(Root)  %x-" % start
                        self.assertTrue(any(wanted in t and t.endswith("= " + module)
                                            for t in texts), (wanted, module))
        self.assertTrue(any(t.endswith("= table.bin") for t in self.texts(self.pictures["zcu102"][0])))

    def test_no_label_runs_into_the_notes(self):
        for name, (svg, _) in self.pictures.items():
            with self.subTest(name):
                labels, notes = self.variant(svg, name, "labels"), self.variant(svg, name, "notes")
                label_ink, note_ink = ink(labels), ink(notes)
                self.assertTrue(label_ink and note_ink)
                near = [(x, y) for x, y in note_ink
                        if any((x + dx, y + dy) in label_ink
                               for dx in range(-INK_DISTANCE, INK_DISTANCE + 1)
                               for dy in range(-INK_DISTANCE, INK_DISTANCE + 1))]
                self.assertEqual(near[:5], [], "labels touch the notes of %s" % name)

    def variant(self, svg, name, part):
        """The picture with only its row labels, or only its link notes and
        their brackets, rendered."""
        tree = ET.parse(svg)
        root = tree.getroot()
        for element in list(root):
            note = element.get("class") == "link" or (element.tag == SVG + "path"
                                                      and element.get("stroke") == "#b00")
            background = element.tag == SVG + "rect" and element.get("width") == "100%"
            keep = background or (note if part == "notes" else
                                  element.tag == SVG + "text" and element.get("class") in
                                  ("label", "free", "note"))
            if not keep:
                root.remove(element)
        path = os.path.join(self.dir, "%s-%s.svg" % (name, part))
        tree.write(path, xml_declaration=True, encoding="UTF-8")
        return render(path, os.path.join(self.dir, "%s-%s.png" % (name, part)))


# Names of the kernel's file as bytes, and whether the picture and the JSON
# must say they replaced something (JSON takes U+FFFE and U+FFFF, XML does
# not). Each was ill-formed XML, or mojibake in the JSON, before both were
# made well-formed for any bytes.
FILE_NAMES = [
    ("markup", b"k&'<q9>\".elf", False, False),
    ("UTF-8 text", "k\u00e9\u65e5.elf".encode(), False, False),
    ("U+D7FF, below the surrogates", b"k\xed\x9f\xbf.elf", False, False),
    ("U+E000, above them", b"k\xee\x80\x80.elf", False, False),
    ("U+FFFD, the last character below U+FFFE", b"k\xef\xbf\xbd.elf", False, False),
    ("U+FFFE", b"k\xef\xbf\xbe.elf", True, False),
    ("U+FFFF", b"k\xef\xbf\xbf.elf", True, False),
    ("U+10000, the first above them", b"k\xf0\x90\x80\x80.elf", False, False),
    ("U+10FFFF, the last character", b"k\xf4\x8f\xbf\xbf.elf", False, False),
    ("above U+10FFFF", b"k\xf4\x90\x80\x80.elf", True, True),
    ("a byte that is no UTF-8", b"k\xff.elf", True, True),
    ("a cut sequence", b"k\xe6\x97.elf", True, True),
    ("an overlong form", b"k\xc0\xaf.elf", True, True),
    ("a surrogate", b"k\xed\xa0\x80.elf", True, True),
]
# Region names in a boot's log (--from-log): control characters too, which
# no module file name may hold.
LOG_NAMES = [(what, name, xml) for what, name, xml, _ in FILE_NAMES] + [
    ("a C0 control", b"n\x01x", True),
    ("the last C0 control", b"n\x1fx", True),
    ("a tab, which XML allows", b"n\tx", False),
    ("a space, the first character after the controls", b"n x", False),
    ("DEL, which XML allows", b"n\x7fx", False),
]


class Names_of_any_bytes(unittest.TestCase):
    """The picture parses as XML (xml.dom.minidom) and the JSON as JSON
    whatever bytes the names hold; what had to be replaced is said."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-plan-names-")
        cls.work = images.payload_workdir("zcu102", ["kernel.elf", "root-pager.elf",
                                                      "root-task.elf"], "q9-plan-names-work-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)
        shutil.rmtree(cls.work, ignore_errors=True)

    def plan(self, *args):
        return subprocess.run([images.TOOL, "plan"] + list(args), capture_output=True,
                              timeout=plan_check.PLAN_TIMEOUT)

    def check_picture(self, svg, name, replaced):
        doc = minidom.parse(svg)
        texts = [t.firstChild.data for t in doc.getElementsByTagName("text") if t.firstChild]
        shown = name.decode("utf-8", "replace")
        if not replaced:
            self.assertTrue(any(t.startswith(shown + "  (") for t in texts), texts)
        self.assertEqual(any("U+FFFD" in t for t in texts), replaced)

    def test_module_names_in_the_picture_and_the_json(self):
        for what, name, replaced, json_replaced in FILE_NAMES:
            with self.subTest(what):
                file = os.path.join(self.work.encode(), name)
                shutil.copyfile(os.path.join(self.work, "kernel.elf"), file)
                image = os.path.join(self.dir, "names.efi")
                built = subprocess.run([images.TOOL.encode(), b"build", b"-o", image.encode(),
                                        b"--loader", harness.LOADER_IMAGE.encode(),
                                        b"--kernel", name, b"--pager", b"root-pager.elf",
                                        b"--roottask", b"root-task.elf"],
                                       capture_output=True, cwd=self.work, timeout=60)
                os.unlink(file)
                self.assertEqual(built.returncode, 0, built.stderr)
                svg = os.path.join(self.dir, "names.svg")
                r = self.plan(image, "--json", "--svg", svg)
                self.assertEqual(r.returncode, 0, r.stderr)
                data = json.loads(r.stdout)  # bytes: refused unless UTF-8
                kernel = data["modules"][0]["cmdline"]
                if json_replaced:
                    self.assertIn("\ufffd", kernel)
                    self.assertIn("U+FFFD", data["text_replaced"])
                else:
                    self.assertEqual(kernel, name.decode("utf-8", "surrogatepass"))
                    self.assertIsNone(data["text_replaced"])
                # The picture's replacements are said on stderr too.
                self.assertEqual(b"U+FFFD" in r.stderr, replaced, r.stderr)
                self.check_picture(svg, name, replaced)
                # The measured events name the module too, as the rest of the JSON does.
                r = self.plan(image, "--json", "--tpm", "--cmdline",
                              "bootstrap -modaddr 0x01100000 -measure")
                self.assertEqual(r.returncode, 0, r.stderr)
                measured = json.loads(r.stdout)["measured_boot"]["events"][1]["description"]
                self.assertEqual(measured, "kernel " + kernel)

    def test_region_names_from_a_log(self):
        image = images.build(os.path.join(self.dir, "log.efi"), images.standard_set(),
                             directory=self.work)
        status, out, err = plan_check.plan(image, "--log")
        self.assertEqual(status, 0, err)
        log = ("fw: RAM 0x80000000 bytes; image at 0x40000000 (0x28000 bytes)\n" + out).encode()
        self.assertIn(b" root-task.elf\n", log)
        for what, name, replaced in LOG_NAMES:
            with self.subTest(what):
                path = os.path.join(self.dir, "names.log")
                with open(path, "wb") as f:
                    f.write(log.replace(b" root-task.elf\n", b" " + name + b"\n"))
                svg = os.path.join(self.dir, "log.svg")
                r = self.plan("--from-log", path, "--svg", svg)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.check_picture(svg, name, replaced)


if __name__ == "__main__":
    unittest.main()
