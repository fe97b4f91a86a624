"""Packing a boot image for `q9boot-qemu --kernel`, as QEMU's -kernel boots
an ELF file: q9image puts the installed loader for the board and the
kernel together with a root pager and a root task (the installed stand-ins
unless given) and any further modules.

Where things are, installed (<prefix> is the runner's) and in the tree:
  q9image          <prefix>/bin/q9image; build/tools/image-tool/q9image
  loader           <prefix>/lib/q9boot/bootstrap.efi (zcu102) and
                   bootstrap-generic.efi (virt boards) beside it;
                   build/arm64/pkg/bootstrap/server/
  stand-ins        <prefix>/lib/q9boot/examples/zcu102/ (on virt: generic/,
                   else virt/); build/arm64/payloads/ likewise
"""

import os
import shutil
import subprocess

from . import locate

LOADERS = {"zcu102": "bootstrap.efi", "virt": "bootstrap-generic.efi"}
STANDINS = ("root-pager.elf", "root-task.elf")


def board_family(board):
    return "virt" if board.startswith("virt") else board


def _tree_build():
    return os.environ.get("Q9_BUILD_DIR") or os.path.join(locate.ROOT, "build")


def _tree_arm64():
    return os.environ.get("Q9_ARM64_DIR") or os.path.join(_tree_build(), "arm64")


def installed():
    """Whether the runner runs from an installed package."""
    return os.path.isfile(os.path.join(locate.ROOT, LOADERS["zcu102"]))


def q9image():
    if installed():
        tool = os.path.join(locate.ROOT, "..", "..", "bin", "q9image")
    else:
        tool = os.path.join(_tree_build(), "tools", "image-tool", "q9image")
    if os.path.isfile(tool):
        return os.path.abspath(tool)
    found = shutil.which("q9image")
    if not found:
        raise ValueError("cannot pack --kernel: q9image not found (looked at %s "
                         "and on PATH)" % os.path.abspath(tool))
    return found


def loader_dir():
    if installed():
        return locate.ROOT
    return os.path.join(_tree_arm64(), "pkg", "bootstrap", "server")


def loader(board):
    name = LOADERS[board_family(board)]
    path = os.path.abspath(os.path.join(loader_dir(), name))
    if os.path.isfile(path):
        return path
    if board_family(board) == "virt":
        raise ValueError(
            "cannot pack --kernel for %s: the generic loader %s is not "
            "installed (looked in %s); the ZCU102 loader does not run on the "
            "virt boards" % (board, name, os.path.dirname(path)))
    raise ValueError("cannot pack --kernel: no loader %s" % path)


# The stand-ins made for each loader: on virt the generic loader's own set
# where it is there, else the set for the ZCU102 loader on virt.
STANDIN_SETS = {"zcu102": ("zcu102",), "virt": ("generic", "virt")}


def standin(board, name):
    top = os.path.join(locate.ROOT, "examples") if installed() else \
        os.path.join(_tree_arm64(), "payloads")
    paths = [os.path.abspath(os.path.join(top, d, name))
             for d in STANDIN_SETS[board_family(board)]]
    for path in paths:
        if os.path.isfile(path):
            return path
    raise ValueError("cannot pack --kernel: no stand-in %s" % paths[-1])


def name_unfit(name):
    """Whether q9image refuses name as a module's name: the kernel and the
    root task take what follows a blank for arguments, and control
    characters have no place in a command line."""
    return any(c == " " or ord(c) < 32 or ord(c) == 127 for c in name)


def safe_name(path):
    """The module name a file whose path is no fit name is packed under:
    its own file name with each unfit character made an underscore."""
    return "".join("_" if name_unfit(c) else c for c in os.path.basename(path)) or "module"


def module_words(option, path, name=None):
    """q9image's words for one module; renamed: (words, the name given)."""
    if name is None and name_unfit(path):
        name = safe_name(path)
    return [option, path] + (["--as", name] if name is not None else [])


def renamed(kernel, pager=None, roottask=None, modules=(), **_):
    """(path, name) of each file that is packed under a name of the runner's
    choosing."""
    files = [kernel, pager, roottask] + [m[0] for m in modules if m[1] is None]
    return [(f, safe_name(f)) for f in files if f is not None and name_unfit(f)]


def build_command(output, board, kernel, pager=None, roottask=None,
                  modules=(), cmdline=None, kernel_cmdline=None, el2=None):
    """The q9image command that packs the image. modules: (file, name or
    None) pairs. el2: the run starts the loader at EL2 (None: at the
    board's level), and the build's check plans it there."""
    cmd = [q9image(), "build", "-o", output, "--loader", loader(board)]
    if el2:
        cmd += ["--el", "2"]
    if cmdline is not None:
        cmd += ["--cmdline", cmdline]
    cmd += module_words("--kernel", kernel)
    if kernel_cmdline is not None:
        cmd += ["--args", kernel_cmdline]
    cmd += module_words("--pager", pager or standin(board, STANDINS[0]))
    cmd += module_words("--roottask", roottask or standin(board, STANDINS[1]))
    for path, name in modules:
        cmd += module_words("--module", path, name)
    return cmd


def user_text(text, output, kernel):
    """q9image's text about a temporary output, told about the user's own
    kernel: the output is "the packed image of KERNEL", and the commands it
    suggests write beside the user, not into the runner's temporary folder."""
    return text.replace(output, "the packed image of %s" % kernel).replace(
        os.path.dirname(output) + os.sep, "")


def pack(output, board, kernel, temporary=False, **given):
    """Builds the image at output; q9image's own message when it refuses.
    temporary: output is the runner's own, which no message names."""
    for path in [kernel, given.get("pager"), given.get("roottask")] + [
            m[0] for m in given.get("modules", ())]:
        if path is not None and not os.path.isfile(path):
            raise ValueError("no such file %s" % path)
    cmd = build_command(output, board, kernel, **given)
    returncode, out, err = _run_tool(cmd)
    said = err if returncode == 0 or err else out
    if temporary:
        said = user_text(said, output, kernel)
    if returncode:
        raise ValueError("q9image could not pack the image:\n" + said.rstrip())
    return said  # its warnings


def _run_tool(cmd):
    """Runs q9image; when this process is interrupted, q9image is ended with
    SIGTERM, on which it removes its temporary output, and waited for."""
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, errors="replace") as proc:
        try:
            out, err = proc.communicate()
        except BaseException:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
            raise
    return proc.returncode, out, err
