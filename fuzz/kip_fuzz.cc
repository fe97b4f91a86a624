// The kernel info page and kernel options discovery on arbitrary kernel
// memory: the kernel image is placed and loaded into simulated RAM, then
// everything outside its segments is poisoned and the boot driver's per-node
// sequence runs on what the segments hold: find_kip, copy_feature_strings,
// find_kernel_options, parse_kernel_options, fill_utest_opts, init_kip and
// the platform's reading of the feature strings.
//
// Input: one selector byte, the kernel command line up to the first NUL
// byte, then the kernel's ELF image.
//   bits 0-1  number of nodes minus one
//   bit 2     there is no kernel command line
//   bit 3     the processor runs at EL2
#include <string.h>

#include "elf_common.h"
#include "pkg/bootstrap/server/src/init_kip.h"
#include "pkg/bootstrap/server/src/kernel_cmdline.h"
#include "pkg/bootstrap/server/src/kip_discovery.h"
#include "tests/unit/fakes/fake_cpu.h"

namespace {

bool in_loaded_kernel(Region const &r) { return r.type() == Region::Kern; }

void discover(fuzz::Elf_image &kernel, const char *cmdline, unsigned nodes) {
  fuzz::reserve_and_load(kernel);
  fuzz::allow_only_regions(in_loaded_kernel);

  q9_kernel_info_t *first = find_kip(kernel.mod, kernel.offset, 0);
  if (!first) return;  // the boot driver stops with "No KIP found!"
  boot_info_t bi = {kernel.entry, 0x40100000, 0x40180000, kip::platform_name_zynqmp.text};
  for (unsigned node = 0; node < nodes; ++node) {
    q9_kernel_info_t *kip = node == 0 ? first : find_kip(kernel.mod, kernel.offset, node);
    if (!kip) continue;
    if (kip != first) copy_feature_strings(first, kip);
    Kernel_options *options = find_kernel_options(kernel.mod, kernel.offset, node, kip);
    parse_kernel_options(cmdline, options);
    fill_utest_opts(cmdline, kip);
    init_kip(kip, &bi, nullptr, &ram_list, &regions_list);
    current_platform->setup_kernel_config(kip);
    current_platform->fill_kernel_options(options);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fuzz::init_once();
  uint8_t sel = data[0];
  const uint8_t *rest = data + 1;
  size_t rest_size = size - 1;
  const void *nul = memchr(rest, 0, rest_size);
  size_t cmdline_size = nul ? size_t(static_cast<const uint8_t *>(nul) - rest) + 1 : rest_size;

  // The command line is a string of its own, ended inside its allocation.
  char *cmdline = new char[cmdline_size + 1];
  memcpy(cmdline, rest, cmdline_size);
  cmdline[cmdline_size] = 0;

  fake_cpu.reset();
  fake_cpu.sysreg[int(Sysreg::CurrentEL)] = (sel & 8) ? 8 : 4;
  fuzz::Elf_image kernel = fuzz::elf_image(rest + cmdline_size, rest_size - cmdline_size, 0);
  unsigned nodes = 1 + (sel & 3);
  fuzz::run_loader([&] { discover(kernel, (sel & 4) ? nullptr : cmdline, nodes); });
  delete[] cmdline;
  return 0;
}
