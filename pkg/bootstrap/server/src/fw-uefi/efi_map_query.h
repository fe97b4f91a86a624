// Questions on the firmware's memory map about a range of addresses: does
// the firmware say it holds memory, and does it vouch for every byte of a
// table it hands over; the ACPI readers' memory, backed by such a map.
// Layer: platform and board [loader_platform].
#pragma once

#include <stdint.h>

#include "../acpi_tables.h"
#include "efi_memory_map.h"

// Memory of any kind: everything but the device windows (MMIO and MMIO port
// space). Reserved, unusable and persistent memory count too: none is a
// place for a device's registers.
bool efi_type_not_device(UINT32 type);

// Where a firmware keeps its ACPI tables: ACPI reclaim and NVS memory, and
// its own memory (runtime services, reserved, boot-services data), never
// free memory or a program's loader memory. edk2 on virt keeps the root
// pointer and every table in ACPI reclaim memory.
bool efi_type_may_hold_acpi(UINT32 type);

// The first entry of a type that is memory overlapping [first, last], in
// *d; false when none does.
bool efi_map_memory_in(Efi_memory_map const &map, uint64_t first, uint64_t last,
                       EFI_MEMORY_DESCRIPTOR *d);

// Whether every byte of [first, last] lies in entries of a type accept()
// takes (entries that follow each other, in any order); false also when
// first > last.
bool efi_map_covers(Efi_memory_map const &map, uint64_t first, uint64_t last,
                    bool (*accept)(UINT32 type));

// The ACPI readers' memory: the bytes asked for, where map covers them all
// with types efi_type_may_hold_acpi takes (one to one, as UEFI maps
// memory); null elsewhere. map must outlive the readers' use.
Acpi_memory efi_acpi_memory(Efi_memory_map const *map);
