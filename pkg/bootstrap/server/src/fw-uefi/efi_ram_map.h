// The firmware's memory map as the machine's RAM and as the firmware areas
// the kernel must keep clear of, for a platform that knows the machine only
// through its firmware. docs/firmware-notes.md has the table per type.
// Layer: platform and board [loader_platform].
#pragma once

#include <stdint.h>

#include "../region_list.h"
#include "efi_memory_map.h"

// What the boot makes of memory of one UEFI type. Placement is decided
// apart from this (efi_memory_is_free): boot-services memory, for one, is
// RAM for the kernel once the firmware is left, but stays the firmware's
// while the loader runs. No memory is both: the firmware's runtime, ACPI
// and NVS memory is only its area, so that a kernel reading RAM
// descriptors alone cannot take it.
struct Efi_type_use {
  bool ram;               // enters the RAM list: the kernel is told it is RAM
  uint8_t arch_sub_type;  // non-zero: an Arch region of this sub-type (kip::Arch_sub_type)
};
// boot_services_kept: the kernel starts with the boot services still there
// (their memory, and another program's loader memory, stay the firmware's).
Efi_type_use efi_type_use(UINT32 type, bool boot_services_kept = false);

// Whether the type is memory the machine has (RAM of any use, the
// firmware's included), as a firmware model places its own pages.
bool efi_type_is_memory(UINT32 type);

// The names of the regions made from the map: RAM as "-mem=" makes it, and
// one per Arch sub-type (neighbours of one name merge).
extern const char efi_ram_name[];
const char *efi_area_name(uint8_t arch_sub_type);

// How a map is read for the kernel: whether the boot services stay, and
// the loader memory at start that was another program's.
struct Efi_map_reading {
  bool boot_services_kept = false;
  Efi_foreign_memory const *foreign = nullptr;
};

// Adds the map's RAM to ram (when not null) and its firmware areas to areas
// (when not null), each joined with touching neighbours of its kind, in
// ascending order. Entries without pages or past the top of the address
// space are skipped; memory of a RAM type that is not general-purpose
// (efi_memory_is_general) is neither. False when a list is full and an area
// joins none: *full then names that list, and the lists hold what fitted.
bool efi_map_areas(Efi_memory_map const &map, Region_list *ram, Region_list *areas,
                   Region_list **full, Efi_map_reading const &reading = Efi_map_reading());

// How many bytes from address on the map describes without a gap (entries
// of any type that follow each other), at most limit; limit when no entry
// holds address, so that a table the firmware hands over outside its own
// map is read no further than a reader trusts an address alone.
unsigned long long efi_bytes_from(Efi_memory_map const &map, unsigned long long address,
                                  unsigned long long limit);
// The same from a map that may not have been read (null): limit then.
unsigned long long efi_mapped_bytes(Efi_memory_map const *map, unsigned long long address,
                                    unsigned long long limit);
