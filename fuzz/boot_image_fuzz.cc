// The boot data appended to the loader image, as the loader reads it: the
// start-up check, record access, attribute lookup, the node filter, module
// lookup, the module regions and the module information block with the
// relocation into simulated RAM.
//
// Input: the 96 bytes of the image information header, then the loaded
// image (loader and appended data, as the firmware placed them).
#include <stdlib.h>
#include <string.h>

#include <sanitizer/asan_interface.h>

#include "harness.h"
#include "pkg/bootstrap/server/src/boot_modules.h"
#include "pkg/bootstrap/server/src/loader_image.h"
#include "tests/unit/fakes/fake_loader_image.h"

using namespace boot_image;

namespace {

// Every reader the boot driver runs on the module information, in its order.
void read_modules(Boot_modules_image_mode &provider) {
  init_modules_infos(*current_platform);
  for (unsigned i = 0; i < provider.num_modules(); ++i) {
    const unsigned char *r = module_record(i);
    if (module_index(r) != i) __builtin_trap();
    Module_desc d = provider.module(i, true);
    find_attr_in_records(d.attrs, reloc_key);
    for (unsigned node = 0; node < 3; ++node) provider.module_for_node(r, node);
  }
  provider.find_module(Mod_kernel, 0);
  for (unsigned node = 0; node < 2; ++node) {
    provider.find_module(Mod_pager0, node);
    provider.find_module(Mod_roottask, node);
  }
  provider.reserve();
  provider.construct_mbi(fuzz::ram_base, Internal_module_list());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < image_info_size) return 0;
  fuzz::init_once();
  size_t image_size = size - image_info_size;
  if (image_size == 0) return 0;

  // The image starts on a page, as the firmware loads it; its end is the
  // end of the allocation, so any read behind it is a finding.
  void *image;
  if (posix_memalign(&image, page_size, image_size) != 0) abort();
  memcpy(image, data + image_info_size, image_size);
  memcpy(&image_info, data, image_info_size);
  unsigned long base = reinterpret_cast<unsigned long>(image);
  fake_loader_image.image_base = base;
  fake_loader_image.code_start = base;
  fake_loader_image.loaded_image_end = base + image_size;

  fuzz::reset_lists();
  Boot_modules_image_mode provider;
  fuzz::run_loader([&] { read_modules(provider); });

  mod_header = nullptr;
  modinfo_end = 0;
  free(image);
  return 0;
}
