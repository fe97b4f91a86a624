// Memory the loader runs on without owning it.
#include "firmware_regions.h"

#include "boot_modules.h"

namespace {

const unsigned long long Page = 4096;
const unsigned long long All_ones = ~0ull;
// The frames of the entry sequence above the frame given to
// protect_loader_stack (the entry routine's and the start-up stub's) take
// less than this; above them the stack is the firmware's.
const unsigned long long Entry_frames = 256;

// Fixed names: the list merges neighbours of the same name pointer.
const char firmware_name[] = ".firmware";
const char stack_name[] = ".loader_stack";

Region firmware_storage[Firmware_list_slots];
Region_list firmware_list;
bool firmware_list_ready = false;

unsigned long long page_down(unsigned long long a) { return a & ~(Page - 1); }

// The last byte of the page that holds a.
unsigned long long page_last(unsigned long long a) { return a | (Page - 1); }

// The stored range with the highest begin at or below a, else the lowest.
Region *lower_neighbour(Region_list &list, unsigned long long a) {
  Region *best = list.begin();
  for (Region *r = list.begin(); r < list.end(); ++r) {
    bool below = r->begin() <= a;
    if ((below && (best->begin() > a || r->begin() > best->begin())) ||
        (!below && best->begin() > a && r->begin() < best->begin()))
      best = r;
  }
  return best;
}

// Ranges of one name that overlap or touch become one, so that the list
// stays ordered and every range counts once. Ranges of the two names may
// overlap: a stack inside firmware memory is protected either way.
void protect(unsigned long long begin, unsigned long long end, const char *name) {
  Region_list &list = firmware_regions();
  for (Region *r = list.begin(); r < list.end();) {
    bool joins = r->name() == name && (begin == 0 || r->end() >= begin - 1) &&
                 (end == All_ones || r->begin() <= end + 1);
    if (!joins) {
      ++r;
      continue;
    }
    if (r->begin() < begin) begin = r->begin();
    if (r->end() > end) end = r->end();
    list.remove(r);
  }
  if (list.full()) {
    // More separate ranges than slots: joining the range with its lower
    // neighbour protects the gap between them too, which is safe.
    Region *joined = lower_neighbour(list, begin);
    protect(joined->begin() < begin ? joined->begin() : begin, joined->end() > end ? joined->end() : end,
            joined->name());
    return;
  }
  list.add(Region(begin, end, name, Region::Arch), true);
}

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
  for (Region const &r : firmware_regions()) consider(lowest, r.begin(), r.end(), begin, end);
  if (!mbi) return lowest;
  auto const *entries = reinterpret_cast<q9util_q9mod_entry const *>(mbi->mods_table);
  for (unsigned i = 0; i < mbi->mods_count; ++i) {
    // An entry's end is one past its last byte.
    if (entries[i].end <= entries[i].start) continue;
    consider(lowest, entries[i].start, entries[i].end - 1, begin, end);
  }
  return lowest;
}

}  // namespace

Region_list &firmware_regions() {
  if (!firmware_list_ready) reset_firmware_regions();
  return firmware_list;
}

void reset_firmware_regions() {
  firmware_list.init(firmware_storage, firmware_storage + Firmware_list_slots, "firmware");
  firmware_list_ready = true;
}

void protect_firmware_range(unsigned long long begin, unsigned long long end) {
  protect(begin, end, firmware_name);
}

void protect_loader_stack(unsigned long long frame) {
  unsigned long long bottom = frame > Loader_stack_size ? page_down(frame - Loader_stack_size) : 0;
  unsigned long long top = frame > All_ones - Entry_frames ? All_ones : page_last(frame + Entry_frames);
  protect(bottom, top, stack_name);
}

Region *find_firmware_range(Region const &r) { return firmware_regions().find(r); }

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
