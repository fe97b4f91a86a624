// The firmware's memory map as RAM and firmware areas.
// Layer: platform and board [loader_platform].
#include "efi_ram_map.h"

#include "../include/kip_layout.h"

const char efi_ram_name[] = ".ram";

namespace {

const char runtime_name[] = ".fw_runtime";
const char acpi_tables_name[] = ".acpi_tables";
const char acpi_nvs_name[] = ".acpi_nvs";
const char reserved_name[] = ".fw_reserved";

// Types newer than gnu-efi's list: EfiPersistentMemory (UEFI 2.5) and
// EfiUnacceptedMemoryType (UEFI 2.9, RAM the OS must accept before use).
constexpr UINT32 Efi_persistent_memory = 14;
constexpr UINT32 Efi_unaccepted_memory = 15;

bool add_area(Region_list *list, Region const &r, Region_list **full) {
  if (!list || list->add_joined(r)) return true;
  *full = list;
  return false;
}

}  // namespace

Efi_type_use efi_type_use(UINT32 type) {
  switch (type) {
    case EfiConventionalMemory:
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData: return {true, 0};
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData: return {true, kip::Arch_firmware_runtime};
    case EfiACPIReclaimMemory: return {true, kip::Arch_acpi_tables};
    case EfiACPIMemoryNVS: return {true, kip::Arch_acpi_nvs};
    // Device windows, broken RAM and RAM that must first be accepted: not
    // memory the kernel may use or needs to hear of.
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiUnusableMemory:
    case Efi_unaccepted_memory:
    case Efi_persistent_memory: return {false, 0};
    default: return {false, kip::Arch_firmware_reserved};  // reserved, PAL code, OEM and OS types
  }
}

const char *efi_area_name(uint8_t arch_sub_type) {
  switch (arch_sub_type) {
    case kip::Arch_firmware_runtime: return runtime_name;
    case kip::Arch_acpi_tables: return acpi_tables_name;
    case kip::Arch_acpi_nvs: return acpi_nvs_name;
    default: return reserved_name;
  }
}

bool efi_map_areas(Efi_memory_map const &map, Region_list *ram, Region_list *areas,
                   Region_list **full) {
  EFI_MEMORY_DESCRIPTOR d;
  for (UINTN i = 0; map.descriptor(i, &d); ++i) {
    // An entry past the top of the address space was reported when the
    // loader protected the firmware's memory at start.
    unsigned long long end;
    if (!efi_last_byte(d, &end)) continue;
    Efi_type_use use = efi_type_use(d.Type);
    if (use.ram && !add_area(ram, Region(d.PhysicalStart, end, efi_ram_name, Region::Ram), full))
      return false;
    if (use.arch_sub_type &&
        !add_area(areas,
                  Region(d.PhysicalStart, end, efi_area_name(use.arch_sub_type), Region::Arch,
                         use.arch_sub_type),
                  full))
      return false;
  }
  return true;
}

namespace {

// The end of the entry that holds a, when one does.
bool entry_end_at(Efi_memory_map const &map, unsigned long long a, unsigned long long *end) {
  EFI_MEMORY_DESCRIPTOR d;
  for (UINTN i = 0; map.descriptor(i, &d); ++i) {
    unsigned long long last;
    if (efi_last_byte(d, &last) && d.PhysicalStart <= a && a <= last) {
      *end = last;
      return true;
    }
  }
  return false;
}

}  // namespace

unsigned long long efi_bytes_from(Efi_memory_map const &map, unsigned long long address,
                                  unsigned long long limit) {
  unsigned long long end;
  if (limit == 0 || !entry_end_at(map, address, &end)) return limit;
  // Entries are not sorted: the next one is looked up anew each time. The
  // span is the byte count less one, which cannot overflow.
  for (unsigned long long next_end; end - address < limit - 1 && end != ~0ull &&
                                    entry_end_at(map, end + 1, &next_end);)
    end = next_end;
  return end - address < limit - 1 ? end - address + 1 : limit;
}

unsigned long long efi_mapped_bytes(EFI_BOOT_SERVICES *boot_services, unsigned long long address,
                                    unsigned long long limit) {
  Efi_memory_map map;
  if (!read_efi_memory_map(boot_services, &map)) return limit;
  return efi_bytes_from(map, address, limit);
}
