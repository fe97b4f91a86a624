// Memory the loader runs on without owning it.
// Layer: regions [loader_regions].
#include "firmware_regions.h"

#include "firmware_hooks.h"
#include "page.h"


namespace {

const unsigned long long All_ones = ~0ull;
// The frames of the entry sequence above the frame given to
// protect_loader_stack (the entry routine's and the start-up stub's) take
// less than this; above them the stack is the firmware's.
const unsigned long long Entry_frames = 256;

// Fixed names: the list merges neighbours of the same name pointer.
const char firmware_name[] = ".firmware";
const char stack_name[] = ".loader_stack";

Region firmware_storage[Firmware_list_slots];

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
  Region_list &list = firmware_list;
  if (list.add_joined(Region(begin, end, name, Region::Arch))) return;
  // More separate ranges than slots: joining the range with its lower
  // neighbour protects the gap between them too, which is safe.
  Region *joined = lower_neighbour(list, begin);
  protect(joined->begin() < begin ? joined->begin() : begin, joined->end() > end ? joined->end() : end,
          joined->name());
}

}  // namespace

Region_list firmware_list(firmware_storage, firmware_storage + Firmware_list_slots, "firmware");

Region_list &firmware_regions() {
  settle_memory_claims();
  return firmware_list;
}

void reset_firmware_regions() {
  firmware_list.init(firmware_storage, firmware_storage + Firmware_list_slots, "firmware");
}

void protect_firmware_range(unsigned long long begin, unsigned long long end) {
  protect(begin, end, firmware_name);
}

void protect_loader_stack(unsigned long long frame) {
  unsigned long long bottom = frame > Loader_stack_size ? page::down(frame - Loader_stack_size) : 0;
  unsigned long long top = frame > All_ones - Entry_frames ? All_ones : page::last_byte(frame + Entry_frames);
  protect(bottom, top, stack_name);
}

Region *find_firmware_range(Region const &r) {
  settle_memory_claims();
  return firmware_list.find(r);
}
Region *find_known_firmware_range(Region const &r) { return firmware_list.find(r); }
