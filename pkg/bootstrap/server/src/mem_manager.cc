// The placement manager: the lowest free block of RAM, clear of the regions
// list and of the protected ranges.
// Layer: regions [loader_regions].
#include "mem_manager.h"

#include "firmware_hooks.h"

// The lowest block free in the regions list that also keeps clear of the
// protected ranges, which the list does not hold.
static unsigned long long find_free_clear_of(Region_list *regions, Region_list *protected_ranges,
                                             Region search, unsigned long long size,
                                             unsigned align_exp) {
  for (;;) {
    unsigned long long found = regions->find_free(search, size, align_exp);
    if (!found) return 0;
    Region const *used = protected_ranges->find(Region(found, found + size - 1));
    if (!used) return found;
    if (used->end() >= search.end()) return 0;
    search = Region(used->end() + 1, search.end());
  }
}

unsigned long long Mem_manager::find_free_ram(unsigned long long size, unsigned long long lowest,
                                              unsigned long long highest, unsigned align_exp) {
  settle_memory_claims();
  // 0 means "nothing found", so no block may start there.
  if (lowest < 8) lowest = 8;
  for (Region const &r : *ram) {
    if (lowest >= r.end() || highest <= r.begin()) continue;
    if (lowest < r.begin()) lowest = r.begin();
    unsigned long long top = highest < r.end() ? highest : r.end();
    if (lowest > top) continue;
    unsigned long long found =
        find_free_clear_of(regions, protected_ranges, Region(lowest, top), size, align_exp);
    if (found) return found;
  }
  return 0;
}
