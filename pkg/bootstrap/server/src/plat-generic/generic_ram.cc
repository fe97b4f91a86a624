// RAM and firmware areas of the generic platform, from the firmware's
// memory map.
// Layer: platform and board [loader_platform].
#include <stdio.h>

#include "../boot_lists.h"
#include "../include/firmware_handover_layout.h"
#include "../include/le_bytes.h"
#include "../fw-uefi/efi_claims.h"
#include "../fw-uefi/efi_ram_map.h"
#include "../fw-uefi/efi_state.h"
#include "../support.h"
#include "platform_generic.h"

namespace {

// Reads the map into its storage; a machine whose map cannot be
// read has no RAM the loader could know of.
void read_map(Efi_state const &state, Efi_memory_map &map) {
  if (read_efi_memory_map(state.system_table->BootServices, &map)) return;
  if (map.status == EFI_BUFFER_TOO_SMALL)
    panic("The firmware's memory map needs %lu bytes, the loader has room for %lu: give the "
          "RAM with -mem=",
          (unsigned long)map.size, (unsigned long)Efi_memory_map_size);
  panic("No usable memory map from the firmware (status %lx, descriptor size %lu): give the RAM "
        "with -mem=",
        (unsigned long)map.status, (unsigned long)map.descriptor_size);
}

// The map's RAM (ram), or else its firmware areas, in found, which has room
// for slots ranges; a map with more stops the boot.
void find_areas(Efi_state const &state, Efi_memory_map &map, Region_list &found, unsigned slots,
                bool ram, Efi_map_reading const &reading) {
  read_map(state, map);
  Region_list *full = nullptr;
  if (!efi_map_areas(map, ram ? &found : nullptr, ram ? nullptr : &found, &full, reading))
    panic("The firmware's memory map holds more separate %s areas than the loader has room for "
          "(%u)",
          found.name(), slots);
}

// The firmware areas of setup_ram's reading (Platform_generic::areas_kept_).
Region kept_area_storage[Firmware_area_slots];
Region_list kept_areas;

// The final reading's lists.
Region final_ram_storage[Ram_list_slots];
Region final_area_storage[Firmware_area_slots];
Region_list final_ram, final_areas;

// The part of the RAM list the final map still holds as RAM: a range the
// firmware took since the start is no longer the kernel's, and a limit
// ("-maxmem=") stays as the list applied it.
bool intersect_with_ram_list(Region_list const &map_ram, Region_list &out) {
  for (Region const &r : ram_list)
    for (Region const &m : map_ram) {
      unsigned long long b = r.begin() > m.begin() ? r.begin() : m.begin();
      unsigned long long e = r.end() < m.end() ? r.end() : m.end();
      if (b <= e && !out.add_joined(Region(b, e, efi_ram_name, Region::Ram))) return false;
    }
  return true;
}

}  // namespace

bool Platform_generic::read_final_memory(Final_memory *final) {
  unsigned char *record = uefi_.record;
  Efi_memory_map map;
  map.bytes = record + handover::off_map;
  map.size = UINTN(le_read64(record + handover::off_map_size));
  map.descriptor_size = UINTN(le_read64(record + handover::off_desc_size));
  if (map.size == 0 || map.descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return false;
  Efi_map_reading reading = {keep_boot_services, &efi_foreign_memory};
  Region map_ram_storage[Ram_list_slots];
  Region_list map_ram(map_ram_storage, map_ram_storage + Ram_list_slots, "RAM");
  final_ram.init(final_ram_storage, final_ram_storage + Ram_list_slots, "RAM");
  final_areas.init(final_area_storage, final_area_storage + Firmware_area_slots, "firmware");
  Region_list *full = nullptr;
  if (!efi_map_areas(map, &map_ram, &final_areas, &full, reading)) return false;
  // The RAM "-mem=" gave stays the kernel's RAM.
  if (!ram_from_map_) {
    final->ram = &ram_list;
  } else {
    if (!intersect_with_ram_list(map_ram, final_ram)) return false;
    final->ram = &final_ram;
  }
  final->areas = &final_areas;
  return true;
}

// One reading for the RAM and, where both fit, the firmware areas too:
// after_ram_setup takes them if no claim came between. Where they do not,
// the RAM alone is read from the same map, as after_ram_setup will read
// the areas anew.
void Platform_generic::setup_ram() {
  Efi_memory_map map;
  Region storage[Ram_list_slots];
  Region_list found(storage, storage + Ram_list_slots, "RAM");
  Efi_map_reading reading = {keep_boot_services, &efi_foreign_memory};
  read_map(*state_, map);
  kept_areas.init(kept_area_storage, kept_area_storage + Firmware_area_slots, "firmware");
  Region_list *full = nullptr;
  areas_kept_ = efi_map_areas(map, &found, &kept_areas, &full, reading);
  areas_claims_ = efi_claims.claims_made;
  if (!areas_kept_) {
    found.init(storage, storage + Ram_list_slots, "RAM");
    if (!efi_map_areas(map, &found, nullptr, &full, reading))
      panic("The firmware's memory map holds more separate %s areas than the loader has room for "
            "(%u)",
            found.name(), unsigned(Ram_list_slots));
  }
  ram_from_map_ = true;
  if (found.begin() == found.end()) panic("The firmware's memory map describes no RAM");
  printf("  RAM from the firmware's memory map: %lu entries\n",
         (unsigned long)(map.size / map.descriptor_size));
  for (Region const &r : found) ram_list.add(r);
}

// Also with "-mem=": the firmware's areas are where they are, whatever RAM
// the kernel is given.
void Platform_generic::after_ram_setup() {
  bool kept = areas_kept_ && areas_claims_ == efi_claims.claims_made;
  areas_kept_ = false;
  if (kept) {
    for (Region const &r : kept_areas) regions_list.add(r, true);
    return;
  }
  Efi_memory_map map;
  Region storage[Firmware_area_slots];
  Region_list found(storage, storage + Firmware_area_slots, "firmware");
  find_areas(*state_, map, found, Firmware_area_slots, false,
             {keep_boot_services, &efi_foreign_memory});
  for (Region const &r : found) regions_list.add(r, true);
}
