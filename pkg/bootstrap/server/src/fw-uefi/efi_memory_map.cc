// The firmware's memory map, read at start and again after each claim.
// Layer: platform and board [loader_platform].
#include "efi_memory_map.h"

#include <stdio.h>
#include <string.h>

#include "../firmware_regions.h"

namespace {

void protect_descriptor(EFI_MEMORY_DESCRIPTOR const &d) {
  unsigned long long end;
  // Empty entries leave here silently; efi_last_byte would also refuse them, and they would then
  // be reported as ignored.
  if (efi_memory_is_free(d.Type) || d.NumberOfPages == 0) return;
  if (!efi_last_byte(d, &end)) {
    printf("  WARNING: firmware memory map entry at %llx with %llu pages ignored.\n",
           (unsigned long long)d.PhysicalStart, (unsigned long long)d.NumberOfPages);
    return;
  }
  protect_firmware_range(d.PhysicalStart, end);
}

}  // namespace

bool efi_last_byte(EFI_MEMORY_DESCRIPTOR const &d, unsigned long long *end) {
  unsigned long long span;
  // A multiple of the page size without overflow, so adding the page's
  // last offset cannot overflow either.
  if (d.NumberOfPages == 0 || __builtin_mul_overflow(d.NumberOfPages - 1, Efi_page, &span))
    return false;
  // For 3 pages at 0x40000000 the span is 0x2000 + 0xfff, so the last byte is 0x40002fff. Counting
  // to the last byte lets a range end exactly at the top of the address space.
  span += Efi_page - 1;
  return !__builtin_add_overflow(d.PhysicalStart, span, end);
}

bool Efi_memory_map::read(EFI_BOOT_SERVICES *boot_services, unsigned char *buffer, UINTN room) {
  bytes = buffer;
  // In and out: the firmware reads the room here and writes back the bytes the map takes, which
  // protect_firmware_memory prints when the buffer is too small.
  size = room;
  UINTN key = 0;
  UINT32 version = 0;
  status = boot_services->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes),
                                       &key, &descriptor_size, &version);
  // The descriptor size check keeps the fixed-size copy in descriptor() inside the map.
  return !EFI_ERROR(status) && descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && size <= room;
}

bool Efi_memory_map::descriptor(UINTN i, EFI_MEMORY_DESCRIPTOR *d) const {
  // Needs a successful read first. With 96 bytes and 48 per descriptor, i = 1 passes and i = 2
  // ends the walk; a partial entry at the tail is never returned.
  if ((i + 1) * descriptor_size > size) return false;
  memcpy(d, bytes + i * descriptor_size, sizeof *d);
  return true;
}

bool efi_memory_is_free(UINT32 type) {
  // Boot services memory counts as taken, because the loader keeps those services running.
  return type == EfiConventionalMemory || type == EfiLoaderCode || type == EfiLoaderData;
}

bool read_efi_memory_map(EFI_BOOT_SERVICES *boot_services, Efi_memory_map *map) {
  return map->read(boot_services, map->storage, sizeof map->storage);
}

// Runs at start and again from Efi_claims::settle. It only adds ranges, so memory the firmware has
// freed since an earlier reading stays protected.
void protect_firmware_memory(EFI_BOOT_SERVICES *boot_services) {
  Efi_memory_map map;
  if (read_efi_memory_map(boot_services, &map)) {
    EFI_MEMORY_DESCRIPTOR d;
    for (UINTN i = 0; map.descriptor(i, &d); ++i) protect_descriptor(d);
    return;
  }
  if (map.status == EFI_BUFFER_TOO_SMALL) {
    printf("  WARNING: the firmware's memory map needs %lu bytes, the loader has room for %lu:\n"
           "  the firmware's memory is not protected from placements and presetting.\n",
           (unsigned long)map.size, (unsigned long)sizeof map.storage);
    return;
  }
  printf("  WARNING: no usable memory map from the firmware (status %lx, descriptor size %lu):\n"
         "  the firmware's memory is not protected from placements and presetting.\n",
         (unsigned long)map.status, (unsigned long)map.descriptor_size);
}
