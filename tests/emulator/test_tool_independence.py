"""The tools stand on their own: nothing under tools/ imports a module of
tests/, puts tests/, fuzz/ or test-firmware/ on Python's path, or includes
a C or C++ file from there (a format both need lives in the formats folder,
pkg/bootstrap/server/src/include/). The tests may use the tools, never the
reverse: what the installed package ships must work without the tree's
tests. Each check is first shown on small texts, a case on each side.
"""

import ast
import os
import re
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.realpath(os.environ.get("Q9_SOURCE_DIR", os.path.join(HERE, "..", "..")))
TOOLS = os.path.join(SOURCE_DIR, "tools")
FORBIDDEN = ("tests", "fuzz", "test-firmware")

_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
_CMAKE_PATH = re.compile(r"\$\{(?:PROJECT|CMAKE)_SOURCE_DIR\}/([\w.-]+)")


def test_modules():
    """Module names of tests/ and fuzz/ (a tool importing one of them by
    name leans on a path it was given from outside)."""
    names = set()
    for top in ("tests", "fuzz"):
        for folder, _, files in os.walk(os.path.join(SOURCE_DIR, top)):
            names |= {f[:-3] for f in files if f.endswith(".py")}
    return names


def python_faults(text, name, modules):
    """What a Python source of tools/ reaches of the forbidden folders:
    a string naming one of them inside a sys.path change, or an import of a
    module that only tests/ or fuzz/ has."""
    faults = []
    for node in ast.walk(ast.parse(text, name)):
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) \
                and node.func.attr in ("insert", "append") \
                and ast.unparse(node.func.value) == "sys.path":
            words = {c.value for c in ast.walk(node) if isinstance(c, ast.Constant)
                     and isinstance(c.value, str)}
            parts = {p for w in words for p in re.split(r"[/\\]", w)}
            for top in FORBIDDEN:
                if top in parts:
                    faults.append("%s:%d: puts %s/ on the path" % (name, node.lineno, top))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names = [node.module] if isinstance(node, ast.ImportFrom) and node.module else \
                [a.name for a in node.names]
            if isinstance(node, ast.ImportFrom) and node.level:
                continue  # a module of the tool's own package
            for imported in names:
                if imported.split(".")[0] in modules:
                    faults.append("%s:%d: imports %s" % (name, node.lineno, imported))
    return faults


def include_faults(text, name, path):
    """Includes of a C or C++ source at path that land in a forbidden
    folder, named from the top of the tree or relative to the file."""
    faults = []
    for m in _INCLUDE.finditer(text):
        target = m.group(1)
        resolved = os.path.normpath(os.path.join(os.path.dirname(path), target))
        rel = os.path.relpath(resolved, SOURCE_DIR)
        top = target.split("/")[0] if "/" in target else None
        if top in FORBIDDEN or rel.split(os.sep)[0] in FORBIDDEN:
            faults.append("%s: includes %s" % (name, target))
    return faults


def cmake_faults(text, name):
    """Folders of the tree a CMake file of tools/ reaches into."""
    return ["%s: uses %s/" % (name, m.group(1)) for m in _CMAKE_PATH.finditer(text)
            if m.group(1) in FORBIDDEN]


def tool_files():
    for folder, dirs, files in os.walk(TOOLS):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for f in sorted(files):
            yield os.path.join(folder, f)


def shebang_python(path):
    with open(path, "rb") as f:
        first = f.readline()
    return first.startswith(b"#!") and b"python" in first


class Tool_independence_test(unittest.TestCase):
    def test_python_checks_on_small_sources(self):
        modules = {"harness", "images", "make_acpi_seeds"}
        cases = [
            ('sys.path.insert(0, os.path.join(ROOT, "tests", "emulator"))\n', 1),
            ('sys.path.insert(0, "../fuzz/seeds")\n', 1),
            ('sys.path.append(os.path.join(ROOT, "test-firmware"))\n', 1),
            ('sys.path.insert(0, os.path.join(ROOT, "tools"))\n', 0),
            ('sys.path.insert(0, os.path.join(ROOT, "tests_of_mine"))\n', 0),
            ('x = os.path.join(ROOT, "tests")\n', 0),   # a path, not an import path
            ("import harness\n", 1),
            ("from make_acpi_seeds import build_app\n", 1),
            ("from images import TOOL as T\n", 1),
            ("from q9run import outcomes\n", 0),
            ("from .escapes import strip_escapes\n", 0),
            ("import imagesx\n", 0),
        ]
        for text, count in cases:
            with self.subTest(text=text):
                self.assertEqual(len(python_faults(text, "t.py", modules)), count)

    def test_include_and_cmake_checks_on_small_sources(self):
        inside = os.path.join(TOOLS, "image-tool", "plan", "x.cc")
        cases = [
            ('#include "test-firmware/zcu102/include/fw_abi.h"\n', 1),
            ('#include "fuzz/harness.h"\n', 1),
            ('#include "tests/unit/fakes/fake_efi_lib.h"\n', 1),
            ('#include "../../../fuzz/seeds/semihost_io.h"\n', 1),
            ('#include "pkg/bootstrap/server/src/include/fw_abi.h"\n', 0),
            ('#include "plan_firmware.h"\n', 0),
            ('#include <efi.h>\n', 0),
        ]
        for text, count in cases:
            with self.subTest(text=text):
                self.assertEqual(len(include_faults(text, "x.cc", inside)), count)
        for text, count in [("target_include_directories(t PRIVATE ${PROJECT_SOURCE_DIR}/tests)", 1),
                            ("add_library(x ${PROJECT_SOURCE_DIR}/fuzz/harness.cc)", 1),
                            ("target_include_directories(t PRIVATE ${PROJECT_SOURCE_DIR})", 0),
                            ("add_library(x ${PROJECT_SOURCE_DIR}/host/stop.cc)", 0)]:
            with self.subTest(text=text):
                self.assertEqual(len(cmake_faults(text, "CMakeLists.txt")), count)

    def test_no_tool_leans_on_tests_fuzz_or_test_firmware(self):
        modules = test_modules()
        # The tools' own modules are no test modules, whatever tests/ names.
        for path in tool_files():
            if path.endswith(".py") or shebang_python(path):
                modules -= {os.path.splitext(os.path.basename(path))[0]}
        faults, seen = [], 0
        for path in tool_files():
            name = os.path.relpath(path, SOURCE_DIR)
            if path.endswith(".py") or shebang_python(path):
                with open(path) as f:
                    faults += python_faults(f.read(), name, modules)
                seen += 1
            elif path.endswith((".c", ".cc", ".h")):
                with open(path, errors="replace") as f:
                    faults += include_faults(f.read(), name, path)
                seen += 1
            elif os.path.basename(path) == "CMakeLists.txt" or path.endswith(".cmake"):
                with open(path) as f:
                    faults += cmake_faults(f.read(), name)
        self.assertGreater(seen, 50)  # the walk found the tools
        self.assertEqual(faults, [])


if __name__ == "__main__":
    unittest.main()
