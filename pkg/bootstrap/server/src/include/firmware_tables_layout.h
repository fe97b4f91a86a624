// The parts of the firmware's own tables that name the PSCI conduit: the
// flattened device tree (devicetree blob format; big-endian) and the ACPI
// root pointer, system description tables and FADT (ACPI 6; little-endian).
#pragma once

#include <stdint.h>

namespace fdt {
constexpr uint32_t magic = 0xd00dfeed;
constexpr unsigned off_magic = 0;
constexpr unsigned off_totalsize = 4;
constexpr unsigned off_struct = 8;
constexpr unsigned off_strings = 12;
constexpr unsigned off_size_strings = 32;
constexpr unsigned off_size_struct = 36;
constexpr unsigned header_size = 40;
constexpr uint32_t begin_node = 1;
constexpr uint32_t end_node = 2;
constexpr uint32_t prop = 3;
constexpr uint32_t nop = 4;
constexpr uint32_t end = 9;
// The node below the root that describes PSCI and its conduit property.
constexpr const char psci_node[] = "psci";
constexpr const char method_property[] = "method";
}  // namespace fdt

namespace acpi {
constexpr const char rsdp_signature[] = "RSD PTR ";  // 8 bytes
constexpr unsigned rsdp_off_revision = 15;
constexpr unsigned rsdp_off_rsdt = 16;  // 32-bit address
constexpr unsigned rsdp_off_xsdt = 24;  // 64-bit address, revision 2 and later
constexpr unsigned table_off_length = 4;
constexpr unsigned table_header_size = 36;
constexpr const char fadt_signature[] = "FACP";
constexpr unsigned fadt_off_arm_boot_arch = 129;  // 16 bits
constexpr uint16_t arm_psci_compliant = 0x1;
constexpr uint16_t arm_psci_use_hvc = 0x2;
}  // namespace acpi

// PSCI (Arm DEN 0022): the function the loader calls.
namespace psci {
constexpr uint32_t system_reset = 0x84000009;
}  // namespace psci
