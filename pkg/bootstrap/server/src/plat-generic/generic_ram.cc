// RAM and firmware areas of the generic platform, from the firmware's
// memory map.
// Layer: platform and board [loader_platform].
#include <stdio.h>

#include "../boot_lists.h"
#include "../fw-uefi/efi_ram_map.h"
#include "../fw-uefi/efi_state.h"
#include "../support.h"
#include "platform_generic.h"

namespace {

// Firmware areas the kernel is told of: each a memory descriptor of the
// KIP, which has few slots, so more than this many is no map to boot on.
enum { Firmware_area_slots = 64 };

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
                bool ram) {
  read_map(state, map);
  Region_list *full = nullptr;
  if (!efi_map_areas(map, ram ? &found : nullptr, ram ? nullptr : &found, &full))
    panic("The firmware's memory map holds more separate %s areas than the loader has room for "
          "(%u)",
          found.name(), slots);
}

}  // namespace

void Platform_generic::setup_ram() {
  Efi_memory_map map;
  Region storage[Ram_list_slots];
  Region_list found(storage, storage + Ram_list_slots, "RAM");
  find_areas(*state_, map, found, Ram_list_slots, true);
  if (found.begin() == found.end()) panic("The firmware's memory map describes no RAM");
  printf("  RAM from the firmware's memory map: %lu entries\n",
         (unsigned long)(map.size / map.descriptor_size));
  for (Region const &r : found) ram_list.add(r);
}

// Also with "-mem=": the firmware's areas are where they are, whatever RAM
// the kernel is given.
void Platform_generic::after_ram_setup() {
  Efi_memory_map map;
  Region storage[Firmware_area_slots];
  Region_list found(storage, storage + Firmware_area_slots, "firmware");
  find_areas(*state_, map, found, Firmware_area_slots, false);
  for (Region const &r : found) regions_list.add(r, true);
}
