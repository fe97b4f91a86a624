// What the generic platform hands the kernel about the UEFI firmware: one
// record, an internal module of the module information block whose command
// line is "uefi" (beside "devicetree"). Little-endian, offsets from the
// record's start. Shared by the loader, the planner, the payloads and the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace handover {

constexpr char module_name[] = "uefi";
constexpr uint32_t magic = 0x46553951;  // "Q9UF"
constexpr uint32_t version = 1;

constexpr size_t off_magic = 0;          // u32
constexpr size_t off_version = 4;        // u32
constexpr size_t off_flags = 8;          // u32 (Flag)
constexpr size_t off_psci = 12;          // u32 (Psci)
constexpr size_t off_system_table = 16;  // u64: physical address of the EFI system table
constexpr size_t off_image_handle = 24;  // u64: the loader's image handle
constexpr size_t off_map_key = 32;       // u64: key of the map below (the one the exit took)
constexpr size_t off_map_size = 40;      // u64: bytes of the map below
constexpr size_t off_desc_size = 48;     // u64: bytes from one descriptor to the next
constexpr size_t off_desc_version = 56;  // u32: the firmware's descriptor version
constexpr size_t off_map_room = 60;      // u32: bytes reserved for the map behind the header
constexpr size_t header_size = 64;
constexpr size_t off_map = header_size;  // the final memory map, as GetMemoryMap gave it

enum Flag : uint32_t {
  F_boot_services_left = 0x1,  // ExitBootServices succeeded: only runtime services remain
  F_map_final = 0x2,           // the map is the one ExitBootServices was called with
};

// The PSCI conduit the loader worked out (devicetree "method", ACPI FADT, EL).
enum Psci : uint32_t {
  Psci_not_stated = 0,
  Psci_smc = 1,
  Psci_hvc = 2,
};

}  // namespace handover
