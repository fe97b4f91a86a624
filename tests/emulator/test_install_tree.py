"""What `cmake --install` puts in place and what the Debian package holds,
used with installed files only: every file of the layout is there, the
public headers compile as C (host compiler and cross compiler), the example
kernel builds from its installed sources with its own Makefile, q9image and
the runner show the one version of VERSION, and an image built from the
installed loader and example payloads boots with the installed runner.

Every path the installed guides and manual pages name exists in the
install tree, every link between the guides leads to an installed page and
heading, they name no path or command of the source tree, the manual pages
fit 80 columns without a troff warning, and the guide's walk-through runs as
written (tools/check-installed-docs.py, whose every check is shown to fail
on a tree with that fault). The package holds the same files, carries
a machine-readable copyright and a changelog, its host program is stripped
while bootstrap.elf keeps its symbols, and lintian finds no error in it.

tools/check-package.sh does the last steps with the package itself on a
fresh Debian: installed without recommended packages, the image booted,
the documentation checked and the guide's walk-through run.
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
import plan_check

SOURCE = harness.SOURCE_DIR
BUILD = harness.BUILD_DIR
with open(os.path.join(SOURCE, "VERSION")) as f:
    VERSION = f.read().strip()

LAYOUT = [
    "bin/q9image",
    "lib/q9boot/bootstrap.efi",
    "lib/q9boot/bootstrap.elf",
    "lib/q9boot/bootstrap-generic.efi",
    "lib/q9boot/bootstrap-generic.elf",
    "lib/q9boot/VERSION",
    "lib/q9boot/firmware/fw.elf",
    "lib/q9boot/firmware/virt-uboot-1g.map",
    "lib/q9boot/firmware/virt-uboot-1g.dtb",
    "lib/q9boot/firmware/virt-edk2-1g.map",
    "lib/q9boot/firmware/board-facts.txt",
    "lib/q9boot/q9image-plan",
    "include/q9boot/kip_layout.h",
    "include/q9boot/kernel_options_layout.h",
    "include/q9boot/mbi_layout.h",
    "include/q9boot/firmware_handover_layout.h",
    "include/q9boot/firmware_tables_layout.h",
    "include/q9boot/board_io.h",
    "lib/q9boot/examples/hello-kernel/hello-kernel.elf",
    "share/q9boot/examples/hello-kernel/hello.c",
    "share/q9boot/examples/hello-kernel/entry.S",
    "share/q9boot/examples/hello-kernel/hello.lds",
    "share/q9boot/examples/hello-kernel/Makefile",
    "share/doc/q9boot/README.md",
    "share/doc/q9boot/writing-a-kernel.md",
    "share/doc/q9boot/secure-boot.md",
    "share/doc/q9boot/copyright",
    "share/doc/q9boot/changelog.gz",
    "share/lintian/overrides/q9boot",
    "share/man/man1/q9image.1.gz",
    "share/man/man1/q9boot-qemu.1.gz",
    "share/man/man7/q9boot.7.gz",
] + ["lib/q9boot/examples/%s/%s" % (board, f)
     for board in ("zcu102", "virt", "generic")
     for f in ("kernel.elf", "root-pager.elf", "root-task.elf")]
RUNNER_LAYOUT = ["bin/q9boot-qemu", "lib/q9boot/runner/q9run/__init__.py"]

HEADER_USER = """
#include <q9boot/kip_layout.h>
#include <q9boot/kernel_options_layout.h>
#include <q9boot/mbi_layout.h>
#include <q9boot/kip_layout.h>
typedef char mbi_address_inside_the_kip[Q9_KIP_OFF_MBI_ADDRESS + 8 <= Q9_KIP_SIZE ? 1 : -1];
typedef char node_is_the_last_option[Q9_KOPTS_OFF_NODE + 4 == Q9_KOPTS_SIZE ? 1 : -1];
enum { mask_fits = Q9_KIP_MD_ADDR_MASK != 0, flags = Q9_KOPTS_F_NOSERIAL | Q9_KOPTS_F_UART_VALID };
unsigned long long first_word(unsigned long long first) {
  return (first & Q9_KIP_MD_ADDR_MASK) | (7u << Q9_KIP_MD_SUB_TYPE_SHIFT) | Q9_KIP_MD_KIP_FLAG_BIT | Q9_KIP_MD_BOOT;
}
const char placeholder[] = Q9_KIP_UTEST_PLACEHOLDER;
unsigned version_ok(unsigned v) { return (v & Q9_KIP_VERSION_MASK) == Q9_KIP_VERSION_EXPECTED; }
unsigned entry_end(void) { return Q9_MBI_HEADER_SIZE + Q9_MBI_E_END; }
#include <q9boot/firmware_handover_layout.h>
#include <q9boot/firmware_tables_layout.h>
/* The map follows the header, whose size the header names by a constant. */
typedef char map_behind_the_header[Q9_HANDOVER_OFF_MAP == Q9_HANDOVER_HEADER_SIZE ? 1 : -1];
typedef char boot_services_at_96[Q9_UEFI_ST_OFF_BOOT_SERVICES == 96 ? 1 : -1];
typedef char signed_ibi_syst[Q9_UEFI_SYSTEM_TABLE_SIGNATURE == 0x5453595320494249ULL ? 1 : -1];
typedef char a_character_constant[Q9_FDT_STDOUT_OPTIONS_SEPARATOR == ':' ? 1 : -1];
const char uefi_module[] = Q9_HANDOVER_MODULE_NAME;
enum { left = Q9_HANDOVER_F_BOOT_SERVICES_LEFT, conventional = Q9_UEFI_CONVENTIONAL_MEMORY };
"""

BOARD_IO_USER = """
#include <q9boot/board_io.h>
#include <q9boot/kernel_options_layout.h>
static const struct q9_uart zcu102 = {Q9_ZCU102_UART0_BASE, Q9_UART_CADENCE, 0, 0};
void say(const volatile unsigned char *record, unsigned long long mbi) {
  struct q9_uart from_record = {q9_uart_base_from_options(record), Q9_UART_PL011, 0, 0};
  struct q9_uart stated;
  unsigned long long handover = q9_handover_record(mbi);
  q9_uart_puts(&zcu102, "hello\\n");
  q9_uart_flush(&zcu102);
  q9_uart_putc(&from_record, 'x');
  if (q9_uart_kind_stated(record) && q9_uart_from_options(record, Q9_UART_16550, &stated)) {
    q9_uart_putc(&stated, 'y');
    q9_uart_flush(&stated);
  }
  if (handover && q9_handover_map_count(handover) &&
      q9_system_table_boot_services(q9_handover_system_table(handover)) == 0)
    q9_uart_putc(&zcu102, (char)('0' + q9_handover_psci(handover) + (q9_handover_flags(handover) & 1)));
  q9_semihosting_exit(Q9_KOPTS_SIZE == 192 && q9_module_by_cmdline(mbi, "devicetree") != 1 ? 0 : 1);
}
"""


CHECK_DOCS = os.path.join(SOURCE, "tools", "check-installed-docs.py")


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)


class Install_tree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-install-")
        cls.prefix = os.path.join(cls.dir, "usr")
        r = run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        if r.returncode:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def installed(self, name):
        return os.path.join(self.prefix, name)

    def test_every_file_of_the_layout_is_installed(self):
        expected = LAYOUT + RUNNER_LAYOUT
        missing = [f for f in expected if not os.path.isfile(self.installed(f))]
        self.assertEqual(missing, [])
        for program in ["bin/q9image", "bin/q9boot-qemu"]:
            self.assertTrue(os.access(self.installed(program), os.X_OK), program)
        with open(self.installed("lib/q9boot/VERSION")) as f:
            self.assertEqual(f.read().strip(), VERSION)
        # The man pages are well-formed for man's formatter, without a
        # single warning (at 80 columns too: check-installed-docs.py).
        for page in ("man1/q9image.1", "man1/q9boot-qemu.1", "man7/q9boot.7"):
            with self.subTest(page):
                source = os.path.join(self.dir, os.path.basename(page))
                with gzip.open(self.installed("share/man/" + page + ".gz")) as f, \
                        open(source, "wb") as out:
                    out.write(f.read())
                r = run(["groff", "-t", "-man", "-Tutf8", "-ww", "-z", source])
                self.assertEqual((r.returncode, r.stderr.splitlines()), (0, []))

    def test_the_public_headers_compile_as_c(self):
        source = os.path.join(self.dir, "user.c")
        with open(source, "w") as f:
            f.write(HEADER_USER)
        # board_io.h is for the AArch64 kernel only (its exit is an AArch64
        # instruction).
        board_user = os.path.join(self.dir, "board_user.c")
        with open(board_user, "w") as f:
            f.write(BOARD_IO_USER)
        include = self.installed("include")
        for compiler, flags, sources in (
                ("gcc", [], [source]),
                ("aarch64-linux-gnu-gcc", ["-ffreestanding"], [source, board_user])):
            for std in ("c99", "c11"):
                for c_file in sources:
                    with self.subTest(compiler=compiler, std=std, source=os.path.basename(c_file)):
                        r = run([compiler, "-std=" + std, "-pedantic", "-Wall", "-Wextra",
                                 "-Werror", "-I", include, "-c", c_file, "-o",
                                 os.path.join(self.dir, "user.o")] + flags)
                        self.assertEqual(r.returncode, 0, r.stderr)

    def test_the_installed_docs_name_only_what_is_installed(self):
        # The install tree stands for /usr: the prefix ends in /usr.
        r = run([sys.executable, CHECK_DOCS, self.dir])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("every path and link holds", r.stdout)
        # The picture of usage.md is installed beside it and shown, not
        # turned into its text.
        with open(self.installed("share/doc/q9boot/usage.md")) as f:
            usage = f.read()
        self.assertIn("](plan-example.svg)", usage)
        self.assertTrue(os.path.isfile(self.installed("share/doc/q9boot/plan-example.svg")))

    def test_the_guides_walk_through_runs_as_written(self):
        # The block of writing-a-kernel.md a new user types: copy the
        # example, make, boot it with q9boot-qemu --kernel.
        r = subprocess.run([sys.executable, CHECK_DOCS, self.dir, "--run"], capture_output=True,
                           text=True, timeout=900)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr)
        self.assertIn("writing-a-kernel.md:", r.stdout)
        self.assertIn("hello: done", r.stdout)
        self.assertIn("q9boot-qemu: the payload exited with status 0", r.stdout)

    def test_the_docs_check_finds_what_is_wrong(self):
        # Each fault planted in a copy of the tree is named, with its page
        # and line where it has one.
        root = os.path.join(self.dir, "broken")
        shutil.copytree(self.prefix, os.path.join(root, "usr"), symlinks=True)
        docs = os.path.join(root, "usr/share/doc/q9boot")
        with open(os.path.join(docs, "broken.md"), "w") as f:
            f.write("# Broken\n\n"
                    "See /usr/lib/q9boot/nothing.efi and build/tools/image-tool/q9image.\n\n"
                    "    q9image build --loader /usr/lib/q9boot/missing.efi -o x.efi\n\n"
                    "[up](#broken) [down](#nowhere) [there](usage.md#nowhere) [gone](gone.md)\n"
                    "![picture](gone.svg) and performance.md (a guide in the q9boot sources)\n"
                    "Try `./q9 run` first.\n\n"
                    "    openssl req -new -x509 -keyout db.key -out db.crt\n")
        readme = os.path.join(docs, "README.md")
        with open(readme) as f:
            text = f.read()
        title = "# q9boot: the UEFI boot loader of the Q9 microkernel system for the ZynqMP board"
        with open(readme, "w") as f:
            f.write(title + "\n" + "\n".join(text.splitlines()[1:]).replace("examples/generic", "")
                    .replace("`bootstrap-generic.efi`, for", "bootstrap-generic.efi for") + "\n")
        runner_page = os.path.join(root, "usr/share/man/man1/q9boot-qemu.1.gz")
        with gzip.open(runner_page, "rt") as f:
            text = f.read()
        with gzip.open(runner_page, "wt") as f:
            f.write(text.replace("generic/\\fR", "virt/\\fR"))
        page = os.path.join(root, "usr/share/man/man7/q9boot.7.gz")
        with gzip.open(page, "rt") as f:
            text = f.read()
        with gzip.open(page, "wt") as f:
            f.write(text + ".SH WIDE\n.zz\n.nf\n" + "x" * 90 + "\n.fi\n")
        r = run([sys.executable, CHECK_DOCS, root])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        for expected in (
                "broken.md:3: /usr/lib/q9boot/nothing.efi does not exist",
                "broken.md:3: build/tools is a path of the source tree",
                "broken.md:5: the command `q9image build --loader "
                "/usr/lib/q9boot/missing.efi -o x.efi` names /usr/lib/q9boot/missing.efi",
                "broken.md:7: the link #nowhere leads to no heading of broken.md",
                "broken.md:7: the link usage.md#nowhere leads to no heading of usage.md",
                "broken.md:7: the link gone.md leads to no installed file",
                "broken.md:8: the link gone.svg leads to no installed file",
                "broken.md:8: names a guide that is not installed",
                "broken.md:9: `./q9 run` is a command of the source tree",
                "broken.md:11: `openssl` comes with the package openssl, which the guide does not "
                "name among what to install",
                "README.md:1: the title names one board",
                "README.md: does not say what bootstrap-generic.efi is for",
                "README.md: does not name the installed examples/generic",
                "q9boot-qemu.1.gz: does not name generic/, the stand-ins q9boot-qemu --kernel "
                "packs with on virt",
                "q9boot.7.gz: troff: ",
                "q9boot.7.gz: shown line "):
            with self.subTest(expected):
                self.assertIn(expected, r.stderr)
        # What holds is not named: the link to the page's own heading and
        # the installed loader the README describes.
        for wrong in ("#broken leads", "what bootstrap.efi is for", "examples/zcu102"):
            self.assertNotIn(wrong, r.stderr)

    def test_the_example_kernel_builds_from_its_installed_sources(self):
        work = os.path.join(self.dir, "hello")
        shutil.copytree(self.installed("share/q9boot/examples/hello-kernel"), work)
        # It prints and ends the run through the installed board helpers,
        # with no register map of its own.
        with open(os.path.join(work, "hello.c")) as f:
            source = f.read()
        self.assertIn("#include <q9boot/board_io.h>", source)
        self.assertNotIn("0xFF000000", source.upper().replace("0XFF", "0xFF"))
        self.assertNotIn("hlt #0xf000", source)
        for board, entry in (("zcu102", "0x200000"), ("virt", "0x49200000")):
            with self.subTest(board=board):
                r = run(["make", "-s", "-C", work, "Q9_INCLUDE=" + self.installed("include"),
                         "BOARD=" + board])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                r = run(["aarch64-linux-gnu-readelf", "-lW", os.path.join(work, "hello-kernel.elf")])
                headers = r.stdout
                self.assertRegex(headers, r"Entry point %s\b" % entry)
                # The KIP (0x10) and kernel options (0x11) program headers.
                self.assertRegex(headers, r"<unknown>: 10 .* 0x001000 0x001000 RW")
                self.assertRegex(headers, r"<unknown>: 11 .* 0x0000c0 0x0000c0 RW")
        r = run(["make", "-s", "-C", work, "BOARD=board-x"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("BOARD=board-x: use zcu102 or virt", r.stderr)
        # The virt build prints on the PL011: booted under U-Boot with the
        # ZCU102 loader given virt's RAM (its own log goes nowhere there).
        shutil.copy(os.path.join(work, "hello-kernel.elf"), os.path.join(self.dir, "hello-virt.elf"))
        virt = self.installed("lib/q9boot/examples/virt")
        image = os.path.join(self.dir, "hello-virt.efi")
        r = run([self.installed("bin/q9image"), "build", "-o", image,
                 "--loader", self.installed("lib/q9boot/bootstrap.efi"),
                 "--cmdline", "bootstrap -mem=512M@0x49000000",
                 "--kernel", os.path.join(self.dir, "hello-virt.elf"),
                 "--pager", os.path.join(virt, "root-pager.elf"),
                 "--roottask", os.path.join(virt, "root-task.elf")])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run([sys.executable, self.installed("bin/q9boot-qemu"), image, "--board", "virt-uboot",
                 "--ram", "4G", "--timeout", "60"])
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr)
        self.assertIn("hello: platform \"zynqmp\"", r.stdout)
        self.assertIn("hello: done", r.stdout)

    def test_q9image_shows_the_version(self):
        r = run([self.installed("bin/q9image"), "--version"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(VERSION, r.stdout)

    def test_installed_files_alone_build_and_boot_an_image(self):
        env = dict(os.environ, PATH=os.path.join(self.prefix, "bin") + os.pathsep
                   + os.environ["PATH"])
        for name in ("Q9_BUILD_DIR", "Q9_ARM64_DIR", "Q9_SOURCE_DIR", "PYTHONPATH"):
            env.pop(name, None)
        r = run(["q9boot-qemu", "--version"], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(VERSION, r.stdout + r.stderr)

        examples = self.installed("lib/q9boot/examples/zcu102")
        image = os.path.join(self.dir, "my.efi")
        r = run(["q9image", "build", "-o", image,
                 "--loader", self.installed("lib/q9boot/bootstrap.efi"),
                 "--kernel", "kernel.elf", "--pager", "root-pager.elf",
                 "--roottask", "root-task.elf"], cwd=examples, env=dict(env, SOURCE_DATE_EPOCH="0"))
        self.assertEqual(r.returncode, 0, r.stderr)
        # The board's loader by default: the same image.
        again = os.path.join(self.dir, "again.efi")
        r = run(["q9image", "build", "-o", again, "--kernel", "kernel.elf",
                 "--pager", "root-pager.elf", "--roottask", "root-task.elf"],
                cwd=examples, env=dict(env, SOURCE_DATE_EPOCH="0"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(image, "rb") as a, open(again, "rb") as b:
            self.assertEqual(a.read(), b.read(), "--loader defaults to the installed one")
        planned = run(["q9image", "plan", image], env=env)
        self.assertEqual(planned.returncode, 0, planned.stderr)
        svg = os.path.join(self.dir, "my.svg")
        r = run(["q9boot-qemu", image, "--timeout", "60", "--map", svg], env=env, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr)
        self.assertIn("standin: verdict: PASS", r.stdout)
        self.assertEqual(plan_check.regions_part(plan_check.boot_lines(planned.stdout)),
                         plan_check.regions_part(plan_check.boot_lines(r.stdout)))
        self.assertTrue(os.path.getsize(svg) > 0, r.stderr)
        # A generic image: built (and so planned) on the recorded virt board
        # the installed tree carries.
        generic = os.path.join(self.dir, "generic.efi")
        r = run(["q9image", "build", "--board", "generic", "-o", generic, "--kernel", "kernel.elf",
                 "--pager", "root-pager.elf", "--roottask", "root-task.elf"],
                cwd=self.installed("lib/q9boot/examples/generic"), env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        for firmware in ("uboot", "edk2"):
            r = run(["q9image", "plan", generic, "--board", "generic", "--firmware", firmware],
                    env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("/lib/q9boot/firmware/virt-%s-1g.map" % firmware, r.stdout)
        # The guide's second command: the installed runner packs the example
        # kernel with the installed loader, q9image and stand-ins.
        r = run(["q9boot-qemu", "--kernel",
                 self.installed("lib/q9boot/examples/hello-kernel/hello-kernel.elf"),
                 "--timeout", "60"], env=env, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr)
        self.assertIn("hello: done", r.stdout)
        self.assertIn("/lib/q9boot/examples/zcu102/root-task.elf", r.stdout)


class Debian_package(unittest.TestCase):
    """The package as CPack makes it: its control fields and its files."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-package-")
        r = run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                 "-B", cls.dir])
        if r.returncode:
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        debs = [f for f in os.listdir(cls.dir) if f.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError("cpack made %r" % debs)
        cls.deb = os.path.join(cls.dir, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(os.path.basename(self.deb),
                         "q9boot_%s_%s.deb" % (VERSION, self.field("Architecture")))
        self.assertEqual(self.field("Package"), "q9boot")
        self.assertEqual(self.field("Version"), VERSION)
        depends = [d.strip().split()[0] for d in self.field("Depends").split(",")]
        self.assertIn("qemu-system-arm", depends)
        self.assertIn("python3", depends)
        recommends = [d.strip() for d in self.field("Recommends").split(",")]
        self.assertEqual(sorted(recommends), ["man-db", "qemu-efi-aarch64", "swtpm", "swtpm-tools",
                                              "u-boot-qemu"])

    def test_lintian_finds_no_error(self):
        r = run(["lintian", "--fail-on", "error", "--display-level", ">=warning", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout, r"(?m)^E: ")

    def test_host_program_stripped_loader_symbols_kept(self):
        tree = os.path.join(self.dir, "tree")
        run(["dpkg-deb", "-x", self.deb, tree])
        r = run(["readelf", "-SW", os.path.join(tree, "usr/bin/q9image")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotRegex(r.stdout, r"\.symtab|\.debug_")
        r = run(["aarch64-linux-gnu-nm", os.path.join(tree, "usr/lib/q9boot/bootstrap.elf")])
        self.assertRegex(r.stdout, r"(?m) [Tt] efi_main$")
        with open(os.path.join(tree, "usr/share/doc/q9boot/copyright")) as f:
            self.assertTrue(f.readline().startswith(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"))
        with gzip.open(os.path.join(tree, "usr/share/doc/q9boot/changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith("q9boot (%s) " % VERSION))

    def test_files_under_usr(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        files = set(re.findall(r" \./(usr/\S+)", listing))
        expected = LAYOUT + RUNNER_LAYOUT
        self.assertEqual([f for f in expected if "usr/" + f not in files], [])


if __name__ == "__main__":
    unittest.main()
