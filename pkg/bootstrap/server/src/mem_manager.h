// The placement manager: where a block of memory may go.
// Layer: regions [loader_regions].
#pragma once

#include "page.h"
#include "region_list.h"

// Both lists of the boot, for placement decisions.
class Mem_manager {
public:
  Region_list *ram;
  Region_list *regions;
  // Memory the regions list does not hold but no block may overlap: the
  // firmware's and the loader's stack (firmware_list, firmware_regions.h).
  Region_list *protected_ranges;

  // The lowest block of size bytes aligned to 2^align_exp in [lowest,
  // highest] of RAM that overlaps neither list of regions nor a protected
  // range; never below 8, and 0 when none fits.
  unsigned long long find_free_ram(unsigned long long size,
                                   unsigned long long lowest = 0,
                                   unsigned long long highest = ~0ull,
                                   unsigned align_exp = page::size_exp);
};

extern Mem_manager *mem_manager;
