// Range questions on the firmware's memory map.
// Layer: platform and board [loader_platform].
#include "efi_map_query.h"

#include "../phys_memory.h"

namespace {

const unsigned char *map_through_efi_map(uint64_t address, uint64_t size, void *context) {
  auto map = static_cast<Efi_memory_map const *>(context);
  uint64_t last;
  // A size of 0 has no last byte, and size - 1 would wrap; a range running past the top of the
  // address space is refused too. Address 0x1000 with size 0x20 gives last 0x101f.
  if (size == 0 || __builtin_add_overflow(address, size - 1, &last)) return nullptr;
  if (!efi_map_covers(*map, address, last, efi_type_may_hold_acpi)) return nullptr;
  return static_cast<const unsigned char *>(phys_view(address, size));
}

}  // namespace

bool efi_type_not_device(UINT32 type) {
  return type != EfiMemoryMappedIO && type != EfiMemoryMappedIOPortSpace;
}

bool efi_type_may_hold_acpi(UINT32 type) {
  switch (type) {
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiReservedMemoryType:
    case EfiBootServicesData: return true;
    // Boot-services code ends up here, although boot-services data is accepted.
    default: return false;
  }
}

bool efi_map_memory_in(Efi_memory_map const &map, uint64_t first, uint64_t last,
                       EFI_MEMORY_DESCRIPTOR *found) {
  EFI_MEMORY_DESCRIPTOR d;
  for (UINTN i = 0; map.descriptor(i, &d); ++i) {
    unsigned long long end;
    // Both ranges include their last byte, so sharing a single byte counts as overlap. The first
    // match is in map order, not necessarily the lowest address.
    if (efi_type_not_device(d.Type) && efi_last_byte(d, &end) && d.PhysicalStart <= last &&
        first <= end) {
      *found = d;
      return true;
    }
  }
  return false;
}

bool efi_map_covers(Efi_memory_map const &map, uint64_t first, uint64_t last,
                    bool (*accept)(UINT32 type)) {
  if (first > last) return false;
  // Entries are not sorted: the one holding the next byte is looked up
  // anew each time; each step passes a whole entry.
  for (uint64_t at = first;;) {
    unsigned long long end;
    if (!efi_entry_at(map, at, accept, &end)) return false;
    if (end >= last) return true;
    // No wrap here: end is below last. For 0x1000-0x2fff over two one-page entries, at goes from
    // 0x1000 to 0x2000.
    at = end + 1;
  }
}

Acpi_memory efi_acpi_memory(Efi_memory_map const *map) {
  // The cast only fits the untyped context; map_through_efi_map restores the const.
  return {map_through_efi_map, const_cast<Efi_memory_map *>(map)};
}
