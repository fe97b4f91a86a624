// The ELF image of a fuzz input as a boot module, and the two loader steps
// that place it. Shared by the ELF target and the kernel info page target.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "harness.h"
#include "pkg/bootstrap/server/src/elf_loader.h"

namespace fuzz {

struct Elf_image {
  Module_desc mod;
  Region::Type type;
  unsigned long min_align;
  const char *label;
  unsigned long long offset = 0;
  unsigned long long entry = 0;
};

// Describes the bytes as a module and sets up the lists: simulated RAM, the
// loader's own image at its start and the module's ".Module" region.
// Selector bits as documented in elf_fuzz.cc.
Elf_image elf_image(const uint8_t *bytes, size_t size, uint8_t selector);

// reserve_binary, then load_binary with only the image's regions writable.
void reserve_and_load(Elf_image &img);

}  // namespace fuzz
