// The cache-clean policy before the kernel starts: which ranges the loader
// wrote for the kernel, keyed on the regions' types and names.
// Layer: platform and board [loader_platform].
#include <string.h>

#include "../boot_lists.h"
#include "../boot_modules.h"
#include "../page.h"
#include "../cpu.h"
#include "platform.h"

namespace {

void clean_range(Platform_arm &plat, unsigned long long begin, unsigned long long size) {
  if (size) dcache_clean(uintptr_t(plat.phys_to_loader(begin)), size_t(size));
}

// What the loader wrote for the kernel, as the regions list holds it at the
// kernel start: the loaded segments of kernel (KIP and kernel options pages
// inside), root pagers and root tasks, and the module information block
// (".mbi_rt"). Not counted:
// - ".Module": the modules are cleaned from their provider, which also knows
//   those whose region the ELF loader has released (the block still lists them);
// - ".cpu_boot": part of the image the firmware loaded; the loader never writes it;
// - Boot regions (".modinfo"): the loader's own records, never read by the kernel;
// - free RAM that presetting filled: the kernel gets it as free memory, never
//   executes it and reads it, if at all, as data once its own caching is set
//   up. Cleaning it would be a pass over nearly all of RAM on every preset
//   boot and would still leave the dirty lines of the firmware and of the
//   loader's own image, which the kernel gets as free memory too: a kernel
//   that needs free memory in memory, not in the cache, does its own maintenance.
bool written_for_kernel(Region const &r) {
  switch (r.type()) {
    case Region::Kern:
    case Region::Pager0:
      return true;
    case Region::Root:
      return r.name() != module_region_name && !(r.name() && strcmp(r.name(), cpu_boot_region_name) == 0);
    default:
      return false;
  }
}

}  // namespace

void Platform_arm::clean_kernel_memory() {
  for (Region const &r : regions_list)
    if (written_for_kernel(r)) clean_range(*this, r.begin(), r.size());
  // Each module where it now lies, with the tail of its last page that a move clears.
  Boot_modules_image_mode *mods = boot_modules();
  for (unsigned i = 0; i < mods->num_modules(); ++i) {
    Module_desc m = mods->module(i, true);
    unsigned long long page_end = page::up(m.end);
    clean_range(*this, m.start, page_end - m.start);
  }
}
