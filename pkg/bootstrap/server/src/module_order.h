// Module indexes in ascending order of their start address, filled by the
// provider's sort_insert during the relocation.
// Layer: modules [loader_modules].
#pragma once

#include <stdint.h>

#include "include/boot_image_format.h"

struct Module_order {
  uint16_t slots[boot_image::module_sorter_slots];
  uint16_t *free = slots;

  unsigned size() const { return unsigned(free - slots); }
  void clear() { free = slots; }
};
extern Module_order module_order;
