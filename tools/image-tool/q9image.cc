// q9image: builds a bootable image from the loader image and a set of boot
// modules, lists and verifies such an image, and extracts its modules.
// See docs/image-tool.md.
#include <stdio.h>
#include <string.h>

#include <string>

#include "commands.h"
#include "host/stop.h"
#include "payload_checks.h"
#include "plan_command.h"
#include "tool_support.h"

#ifndef Q9IMAGE_VERSION
#error "the build passes the version from the file VERSION"
#endif

using namespace q9image;

namespace {

const char usage[] =
    "usage: q9image build -o OUTPUT [--board zcu102|generic] [--loader LOADER.efi] [options] MODULES...\n"
    "       q9image list [--json] IMAGE        (also: inspect)\n"
    "       q9image extract IMAGE --index N -o FILE [--force]\n"
    "       q9image extract IMAGE --all -d DIR [--force]\n"
    "       q9image plan IMAGE [options]        (where everything lands at boot)\n"
    "       q9image --version\n"
    "\n"
    "'q9image COMMAND --help' shows a command's options.\n";

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs(usage, stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    fputs(usage, stdout);
    return 0;
  }
  if (cmd == "--version") {
    printf("q9image %s\n", Q9IMAGE_VERSION);
    return 0;
  }
  // A fatal path of the loader's readers ends the check it is part of, before
  // the loader prints its message.
  host::install_stop(host::Stop_at::fatal);
  try {
    if (cmd == "build") return build_command(argc - 2, argv + 2);
    if (cmd == "list" || cmd == "inspect") return list_command(argc - 2, argv + 2);
    if (cmd == "extract") return extract_command(argc - 2, argv + 2);
    if (cmd == "plan") plan_command(argc - 2, argv + 2);
  } catch (const Error &e) {
    fail(e.what());
  } catch (const Loader_stop &stop) {
    fail("the loader's readers stopped: " + stop.message);
  }
  fprintf(stderr, "q9image: error: unknown command '%s'\n%s", escaped(cmd).c_str(), usage);
  return 2;
}
