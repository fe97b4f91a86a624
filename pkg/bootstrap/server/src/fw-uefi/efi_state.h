// The loader's record of the firmware: its handle, the system table, the
// ACPI root pointer and the device tree, filled once by efi_init.
// Layer: platform and board [loader_platform].
#pragma once

#include "efi_api.h"
#include "efi_memory_map.h"

struct Efi_state {
  EFI_HANDLE image_handle;
  EFI_SYSTEM_TABLE *system_table;
  void *rsdp;
  void *device_tree;  // the firmware's flattened device tree, or null
  Efi_own_image own_image;  // from the loaded-image record of image_handle
};

extern Efi_state efi_state;

// Keeps handle and table, initialises gnu-efi, greets, makes the firmware
// console the loader's console and looks up the device tree and the ACPI
// root pointer. The first reading of the memory map knows the loader's own
// image from its loaded-image record.
void efi_init(Efi_state &state, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
