// The firmware's memory map, read once at start.
#include "efi_memory_map.h"

#include <stdio.h>
#include <string.h>

#include "../firmware_regions.h"

namespace {

// UEFI memory map pages are 4 KiB on every architecture.
const unsigned long long Efi_page = 4096;

// The last byte of a descriptor of at least one page, or false when it
// passes the top of the address space.
bool last_byte(EFI_MEMORY_DESCRIPTOR const &d, unsigned long long *end) {
  unsigned long long span;
  // A multiple of the page size without overflow, so adding the page's
  // last offset cannot overflow either.
  if (__builtin_mul_overflow(d.NumberOfPages - 1, Efi_page, &span)) return false;
  span += Efi_page - 1;
  return !__builtin_add_overflow(d.PhysicalStart, span, end);
}

void protect_descriptor(EFI_MEMORY_DESCRIPTOR const &d) {
  unsigned long long end;
  if (efi_memory_is_free(d.Type) || d.NumberOfPages == 0) return;
  if (!last_byte(d, &end)) {
    printf("  WARNING: firmware memory map entry at %llx with %llu pages ignored.\n",
           (unsigned long long)d.PhysicalStart, (unsigned long long)d.NumberOfPages);
    return;
  }
  protect_firmware_range(d.PhysicalStart, end);
}

}  // namespace

bool efi_memory_is_free(UINT32 type) {
  return type == EfiConventionalMemory || type == EfiLoaderCode || type == EfiLoaderData;
}

void protect_firmware_memory(EFI_BOOT_SERVICES *boot_services) {
  // Needed only here: on the stack, not in the image.
  alignas(8) unsigned char memory_map[Efi_memory_map_size];
  UINTN size = sizeof memory_map;
  UINTN key = 0;
  UINTN descriptor_size = 0;
  UINT32 version = 0;
  EFI_STATUS status =
      boot_services->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(memory_map),
                                  &key, &descriptor_size, &version);
  if (status == EFI_BUFFER_TOO_SMALL) {
    printf("  WARNING: the firmware's memory map needs %lu bytes, the loader has room for %lu:\n"
           "  the firmware's memory is not protected from placements and presetting.\n",
           (unsigned long)size, (unsigned long)sizeof memory_map);
    return;
  }
  if (EFI_ERROR(status) || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      size > sizeof memory_map) {
    printf("  WARNING: no usable memory map from the firmware (status %lx, descriptor size %lu):\n"
           "  the firmware's memory is not protected from placements and presetting.\n",
           (unsigned long)status, (unsigned long)descriptor_size);
    return;
  }
  // Descriptors are descriptor_size apart, which may exceed the structure;
  // copied out, since nothing promises their alignment.
  for (UINTN at = 0; at + descriptor_size <= size; at += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, memory_map + at, sizeof d);
    protect_descriptor(d);
  }
}
