// The firmware's memory map, read once at start: every range it does not
// report as free becomes protected firmware memory (firmware_regions.h).
#pragma once

#include "efi_api.h"

// Room for the map, on the stack while it is read (the map is not kept, so
// it takes no room in the image): at 48 bytes a descriptor, as common
// firmware reports them, about 340 descriptors.
enum { Efi_memory_map_size = 16 * 1024 };

// Whether memory of this type is the loader's to use: free memory, and the
// loader's own image and allocations, which it keeps track of itself.
bool efi_memory_is_free(UINT32 type);

// Reads the map through the boot services into a buffer of
// Efi_memory_map_size bytes on the stack and protects what the firmware
// still uses. Warns and protects nothing when
// the map cannot be read or does not fit.
void protect_firmware_memory(EFI_BOOT_SERVICES *boot_services);
