// Presetting free RAM: every byte no region, no protected range and no
// listed module covers.
// Layer: modules [loader_modules].
#include "preset.h"

#include <stdio.h>
#include <string.h>

#include "boot_lists.h"
#include "firmware_hooks.h"
#include "firmware_regions.h"
#include "phys_memory.h"

namespace {

// A protected range clipped to [begin, end]: the lowest one that overlaps it.
struct Range {
  unsigned long long begin;
  unsigned long long end;
  bool found;
};

void consider(Range &lowest, unsigned long long b, unsigned long long e, unsigned long long begin,
              unsigned long long end) {
  if (e < begin || b > end) return;
  if (!lowest.found || b < lowest.begin) lowest = {b, e, true};
}

Range lowest_protected(unsigned long long begin, unsigned long long end,
                       q9util_q9mod_info const *mbi) {
  Range lowest = {0, 0, false};
  settle_memory_claims();
  for (Region const &r : firmware_list) consider(lowest, r.begin(), r.end(), begin, end);
  if (!mbi) return lowest;
  auto const *entries = static_cast<q9util_q9mod_entry const *>(
      phys_view(mbi->mods_table, sizeof(q9util_q9mod_entry) * mbi->mods_count));
  for (unsigned i = 0; i < mbi->mods_count; ++i) {
    // An entry's end is one past its last byte.
    if (entries[i].end <= entries[i].start) continue;
    consider(lowest, entries[i].start, entries[i].end - 1, begin, end);
  }
  return lowest;
}

}  // namespace

void for_each_unprotected_part(unsigned long long begin, unsigned long long end,
                               q9util_q9mod_info const *mbi,
                               void (*fill)(unsigned long long, unsigned long long, void *),
                               void *ctx) {
  while (begin <= end) {
    Range p = lowest_protected(begin, end, mbi);
    if (!p.found) {
      fill(begin, end, ctx);
      return;
    }
    if (p.begin > begin) fill(begin, p.begin - 1, ctx);
    if (p.end >= end) return;
    begin = p.end + 1;
  }
}

static Preset_writer preset_writer;

void set_preset_writer(Preset_writer writer) { preset_writer = writer; }

void verbose_memset(unsigned long begin, unsigned long end, q9_uint8_t value) {
  ASSERT(begin <= end);
  printf("Presetting memory %16lx - %16lx to '0x%x'\n", begin, end, value);
  if (preset_writer) {
    preset_writer(begin, end, value);
    return;
  }
  // Physical address 0 is RAM here; the board's build keeps accesses through
  // a null pointer (-fno-delete-null-pointer-checks). The last byte is
  // written apart so that [0, all ones] needs no size of 2^64.
  phys_fill(begin, value, end - begin);
  *static_cast<unsigned char *>(phys_view(end, 1)) = value;
}

namespace {

void preset_part(unsigned long long begin, unsigned long long end, void *value) {
  verbose_memset(begin, end, *static_cast<q9_uint8_t *>(value));
}

// A free range of RAM, less the memory the loader runs on and the modules
// that the root task is told about.
void preset_range(unsigned long long begin, unsigned long long end, q9_uint8_t value,
                  q9util_q9mod_info const *mbi) {
  for_each_unprotected_part(begin, end, mbi, preset_part, &value);
}

}  // namespace

void preset_free_ram(q9_uint8_t value, q9util_q9mod_info const *mbi) {
  for (Region const &ram : ram_list) {
    unsigned long long b = ram.begin();
    unsigned long long e = ram.end();
    bool rest = true;  // false once a used region reaches the top of the address space
    for (Region const &used : regions_list) {
      if (used.end() < b) continue;
      if (used.begin() > e) break;
      if (b < used.begin()) preset_range(b, used.begin() - 1, value, mbi);
      if (used.end() == ~0ull) {
        rest = false;
        break;
      }
      b = used.end() + 1;
    }
    if (rest && b <= e) preset_range(b, e, value, mbi);
  }
}
