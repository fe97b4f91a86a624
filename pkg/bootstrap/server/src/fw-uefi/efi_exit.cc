// Leaving the firmware.
// Layer: platform and board [loader_platform].
#include "efi_exit.h"

#include <string.h>

#include "../include/firmware_handover_layout.h"
#include "../include/le_bytes.h"

namespace {

struct Map_reading {
  EFI_STATUS status;
  UINTN key;
};

// The map into the record's room, its size and descriptor shape into the
// header; a map that does not fit leaves a size of 0.
Map_reading read_map_into(EFI_BOOT_SERVICES *boot_services, unsigned char *record) {
  UINTN size = le_read32(record + handover::off_map_room);
  UINTN key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EFI_STATUS status = boot_services->GetMemoryMap(
      &size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record + handover::off_map), &key,
      &descriptor_size, &version);
  bool usable = !EFI_ERROR(status) && size <= le_read32(record + handover::off_map_room);
  le_write64(record + handover::off_map_key, usable ? key : 0);
  le_write64(record + handover::off_map_size, usable ? size : 0);
  le_write64(record + handover::off_desc_size, usable ? descriptor_size : 0);
  le_write32(record + handover::off_desc_version, usable ? version : 0);
  if (!EFI_ERROR(status) && !usable) status = EFI_BUFFER_TOO_SMALL;
  return {status, key};
}

}  // namespace

void efi_write_handover(unsigned char *record, Efi_handover_fixed const &fixed) {
  memset(record, 0, fixed.size);
  le_write32(record + handover::off_magic, handover::magic);
  le_write32(record + handover::off_version, handover::version);
  le_write32(record + handover::off_psci, fixed.psci);
  le_write64(record + handover::off_system_table, reinterpret_cast<uintptr_t>(fixed.system_table));
  le_write64(record + handover::off_image_handle, reinterpret_cast<uintptr_t>(fixed.image_handle));
  le_write32(record + handover::off_map_room, uint32_t(fixed.size - handover::header_size));
}

bool efi_record_current_map(EFI_BOOT_SERVICES *boot_services, unsigned char *record) {
  return !EFI_ERROR(read_map_into(boot_services, record).status);
}

Efi_exit_result efi_exit_boot_services(EFI_BOOT_SERVICES *boot_services, EFI_HANDLE image_handle,
                                       unsigned char *record, unsigned attempts) {
  Efi_exit_result result = {false, EFI_NOT_READY, 0};
  while (result.attempts < attempts) {
    Map_reading map = read_map_into(boot_services, record);
    // A map that cannot be read cannot be handed over, and will not fit later.
    if (EFI_ERROR(map.status)) {
      result.status = map.status;
      return result;
    }
    ++result.attempts;
    result.status = boot_services->ExitBootServices(image_handle, map.key);
    if (!EFI_ERROR(result.status)) {
      result.left = true;
      le_write32(record + handover::off_flags,
                 handover::F_boot_services_left | handover::F_map_final);
      return result;
    }
    // Only a stale key is worth another reading.
    if (result.status != EFI_INVALID_PARAMETER) return result;
  }
  return result;
}
