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
const char boot_services_name[] = ".fw_boot";

// Types newer than gnu-efi's list: EfiPersistentMemory (UEFI 2.5) and
// EfiUnacceptedMemoryType (UEFI 2.9, RAM the OS must accept before use).
constexpr UINT32 Efi_persistent_memory = 14;
constexpr UINT32 Efi_unaccepted_memory = 15;

bool add_area(Region_list *list, Region const &r, Region_list **full) {
  if (!list || list->add_joined(r)) return true;
  *full = list;
  return false;
}

bool add_use(Efi_type_use use, unsigned long long first, unsigned long long last, Region_list *ram,
             Region_list *areas, Region_list **full) {
  if (use.ram && !add_area(ram, Region(first, last, efi_ram_name, Region::Ram), full)) return false;
  return !use.arch_sub_type ||
         add_area(areas,
                  Region(first, last, efi_area_name(use.arch_sub_type), Region::Arch,
                         use.arch_sub_type),
                  full);
}

// From a on in [a, last]: the end of the stretch that is wholly inside or
// wholly outside the foreign ranges, and which of the two.
unsigned long long foreign_stretch(Efi_foreign_memory const &foreign, unsigned long long a,
                                   unsigned long long last, bool *inside) {
  unsigned long long end = last;
  *inside = false;
  for (unsigned i = 0; i < foreign.count; ++i) {
    Efi_foreign_memory::Range const &f = foreign.ranges[i];
    if (f.first <= a && a <= f.last) {
      *inside = true;
      return f.last < last ? f.last : last;
    }
    if (f.first > a && f.first - 1 < end) end = f.first - 1;
  }
  return end;
}

// Loader memory with the boot services kept: the parts another program
// owned are the firmware's, as its boot-services memory is.
bool add_loader_memory(Efi_foreign_memory const &foreign, unsigned long long first,
                       unsigned long long last, Region_list *ram, Region_list *areas,
                       Region_list **full) {
  for (unsigned long long a = first;;) {
    bool inside;
    unsigned long long e = foreign_stretch(foreign, a, last, &inside);
    Efi_type_use use =
        inside ? Efi_type_use{false, kip::Arch_firmware_boot} : Efi_type_use{true, 0};
    if (!add_use(use, a, e, ram, areas, full)) return false;
    if (e >= last) return true;
    a = e + 1;
  }
}

}  // namespace

Efi_type_use efi_type_use(UINT32 type, bool boot_services_kept) {
  switch (type) {
    case EfiConventionalMemory:
    case EfiLoaderCode:
    case EfiLoaderData: return {true, 0};
    case EfiBootServicesCode:
    case EfiBootServicesData:
      return boot_services_kept ? Efi_type_use{false, kip::Arch_firmware_boot}
                                : Efi_type_use{true, 0};
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData: return {false, kip::Arch_firmware_runtime};
    case EfiACPIReclaimMemory: return {false, kip::Arch_acpi_tables};
    case EfiACPIMemoryNVS: return {false, kip::Arch_acpi_nvs};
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

bool efi_type_is_memory(UINT32 type) {
  Efi_type_use use = efi_type_use(type);
  return use.ram || (use.arch_sub_type && use.arch_sub_type != kip::Arch_firmware_reserved);
}

const char *efi_area_name(uint8_t arch_sub_type) {
  switch (arch_sub_type) {
    case kip::Arch_firmware_boot: return boot_services_name;
    case kip::Arch_firmware_runtime: return runtime_name;
    case kip::Arch_acpi_tables: return acpi_tables_name;
    case kip::Arch_acpi_nvs: return acpi_nvs_name;
    default: return reserved_name;
  }
}

bool efi_map_areas(Efi_memory_map const &map, Region_list *ram, Region_list *areas,
                   Region_list **full, Efi_map_reading const &reading) {
  EFI_MEMORY_DESCRIPTOR d;
  for (UINTN i = 0; map.descriptor(i, &d); ++i) {
    // An entry past the top of the address space was reported when the
    // loader protected the firmware's memory at start.
    unsigned long long end;
    if (!efi_last_byte(d, &end)) continue;
    Efi_type_use use = efi_type_use(d.Type, reading.boot_services_kept);
    if (use.ram && !efi_memory_is_general(d)) continue;
    bool ok = use.ram && reading.boot_services_kept && reading.foreign && efi_type_is_loader(d.Type)
                  ? add_loader_memory(*reading.foreign, d.PhysicalStart, end, ram, areas, full)
                  : add_use(use, d.PhysicalStart, end, ram, areas, full);
    if (!ok) return false;
  }
  return true;
}

unsigned long long efi_bytes_from(Efi_memory_map const &map, unsigned long long address,
                                  unsigned long long limit) {
  unsigned long long end;
  if (limit == 0 || !efi_entry_at(map, address, nullptr, &end)) return limit;
  // Entries are not sorted: the next one is looked up anew each time. The
  // span is the byte count less one, which cannot overflow.
  for (unsigned long long next_end; end - address < limit - 1 && end != ~0ull &&
                                    efi_entry_at(map, end + 1, nullptr, &next_end);)
    end = next_end;
  return end - address < limit - 1 ? end - address + 1 : limit;
}

unsigned long long efi_mapped_bytes(Efi_memory_map const *map, unsigned long long address,
                                    unsigned long long limit) {
  return map ? efi_bytes_from(*map, address, limit) : limit;
}
