// The ELF paths: the header check and program-header walk, and the scan,
// region and copy walks of reserve_binary and load_binary into simulated
// RAM. Between the two steps every byte of RAM that the image's regions do
// not cover is poisoned: a write outside them is a finding.
//
// Input: one selector byte, then the ELF image.
//   bits 0-1  image kind: 0 kernel, 1 root pager, 2 and 3 root task
//   bit 2     the module has no name
//   bit 3     the module has the attribute "reloc" with a value
//   bit 4     the module has the attribute "reloc" with an empty value
#include "elf_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fuzz::init_once();
  uint8_t sel = data[0];
  fuzz::Elf_image img = fuzz::elf_image(data + 1, size - 1, sel);
  fuzz::run_loader([&] { fuzz::reserve_and_load(img); });
  return 0;
}
