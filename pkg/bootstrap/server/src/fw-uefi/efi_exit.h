// Leaving the firmware: the final memory map read into the hand-over record
// and ExitBootServices called with its key, retried while the key goes stale.
// Layer: platform and board [loader_platform].
#pragma once

#include <stddef.h>

#include "efi_api.h"

// The record's fixed fields, written when it is reserved.
struct Efi_handover_fixed {
  EFI_SYSTEM_TABLE *system_table;
  EFI_HANDLE image_handle;
  uint32_t psci;   // handover::Psci
  size_t size;     // bytes of the record, header and map room
};
void efi_write_handover(unsigned char *record, Efi_handover_fixed const &fixed);

// Reads the firmware's map into the record now (flags stay 0): for a kernel
// that keeps the boot services. False, and no map (size 0), when it does not fit.
bool efi_record_current_map(EFI_BOOT_SERVICES *boot_services, unsigned char *record);

// ExitBootServices attempts before the loader gives up: the firmware may
// change its map between the reading and the call (an event that
// allocates), but not every time.
constexpr unsigned Efi_exit_attempts = 4;

struct Efi_exit_result {
  bool left;            // the boot services are gone
  EFI_STATUS status;    // of the last call that failed
  unsigned attempts;    // ExitBootServices calls made
};

// Reads the map into the record and calls ExitBootServices with its key, at
// most attempts times; between the calls only GetMemoryMap, as UEFI allows
// after a refused exit. Calls nothing else, prints nothing; on success the
// record holds the final map and F_boot_services_left | F_map_final.
Efi_exit_result efi_exit_boot_services(EFI_BOOT_SERVICES *boot_services, EFI_HANDLE image_handle,
                                       unsigned char *record, unsigned attempts = Efi_exit_attempts);
