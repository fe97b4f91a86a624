// The parts of the firmware's own machine descriptions the loader reads:
// the flattened devicetree (the devicetree blob format, version 17;
// big-endian) and the ACPI root pointer, system description tables, FADT
// (ACPI 6; little-endian) and the serial port console table SPCR (its
// revisions 2 to 4; interface types of the DBG2 table).
#pragma once

#include <stdint.h>

namespace fdt {
constexpr uint32_t magic = 0xd00dfeed;
constexpr unsigned off_magic = 0;
constexpr unsigned off_totalsize = 4;
constexpr unsigned off_struct = 8;
constexpr unsigned off_strings = 12;
constexpr unsigned off_mem_rsvmap = 16;
constexpr unsigned off_version = 20;
constexpr unsigned off_last_comp_version = 24;
constexpr unsigned off_boot_cpuid = 28;
constexpr unsigned off_size_strings = 32;
constexpr unsigned off_size_struct = 36;  // version 17 and later
constexpr unsigned header_size_v16 = 36;
constexpr unsigned header_size = 40;
// Versions a reader of version 17 can read: the tree's own version is 16
// or later and it is readable by a reader of version 17 or earlier.
constexpr uint32_t oldest_version = 16;
constexpr uint32_t reader_version = 17;
constexpr unsigned rsvmap_align = 8;
constexpr unsigned token_align = 4;
constexpr uint32_t begin_node = 1;
constexpr uint32_t end_node = 2;
constexpr uint32_t prop = 3;
constexpr uint32_t nop = 4;
constexpr uint32_t end = 9;
// The node below the root that describes PSCI and its conduit property;
// the binding also allows the node elsewhere, known by its compatible.
constexpr const char psci_path[] = "/psci";
constexpr const char method_property[] = "method";
constexpr const char method_hvc[] = "hvc";
constexpr const char method_smc[] = "smc";
constexpr const char *const psci_compatibles[] = {"arm,psci", "arm,psci-0.2", "arm,psci-1.0"};

// Properties and nodes of the generic bindings.
constexpr unsigned default_address_cells = 2;
constexpr unsigned default_size_cells = 1;
constexpr unsigned max_cells = 4;  // an address wider than 128 bits is not one
constexpr const char address_cells[] = "#address-cells";
constexpr const char size_cells[] = "#size-cells";
constexpr const char interrupt_cells[] = "#interrupt-cells";
constexpr const char reg[] = "reg";
constexpr const char ranges[] = "ranges";
constexpr const char interrupts[] = "interrupts";
constexpr const char interrupt_parent[] = "interrupt-parent";
constexpr const char interrupt_controller[] = "interrupt-controller";
constexpr const char phandle[] = "phandle";
constexpr const char legacy_phandle[] = "linux,phandle";
constexpr const char compatible[] = "compatible";
constexpr const char status[] = "status";
constexpr const char status_okay[] = "okay";
constexpr const char status_ok[] = "ok";
constexpr const char aliases_path[] = "/aliases";
constexpr const char chosen_path[] = "/chosen";
constexpr const char stdout_path[] = "stdout-path";
constexpr const char legacy_stdout_path[] = "linux,stdout-path";
constexpr char stdout_options_separator = ':';
constexpr const char clocks[] = "clocks";
constexpr const char clock_frequency[] = "clock-frequency";
constexpr const char fixed_clock[] = "fixed-clock";
constexpr const char current_speed[] = "current-speed";
constexpr const char reg_shift[] = "reg-shift";
constexpr const char reg_io_width[] = "reg-io-width";

// The Arm GIC's devicetree interrupt specifier: type, number, flags.
constexpr uint32_t gic_spi = 0;
constexpr uint32_t gic_ppi = 1;
constexpr unsigned gic_interrupt_cells = 3;

// Serial ports by compatible string.
constexpr const char *const pl011_compatibles[] = {"arm,pl011", "arm,sbsa-uart"};
// Arm's generic UART: the PL011 driver takes it, without the registers it lacks.
constexpr const char sbsa_compatible[] = "arm,sbsa-uart";
constexpr const char *const ns16550_compatibles[] = {"ns16550a", "ns16550", "snps,dw-apb-uart"};
constexpr const char *const cadence_compatibles[] = {"cdns,uart-r1p12", "xlnx,xuartps"};
}  // namespace fdt

namespace acpi {
constexpr const char rsdp_signature[] = "RSD PTR ";  // 8 bytes
constexpr unsigned rsdp_off_checksum = 8;   // over the first 20 bytes
constexpr unsigned rsdp_off_revision = 15;
constexpr unsigned rsdp_off_rsdt = 16;  // 32-bit address
constexpr unsigned rsdp_v1_size = 20;
constexpr unsigned rsdp_off_length = 20;     // revision 2 and later
constexpr unsigned rsdp_off_xsdt = 24;       // 64-bit address, revision 2 and later
constexpr unsigned rsdp_off_ext_checksum = 32;  // over the length
constexpr unsigned rsdp_v2_size = 36;
constexpr uint8_t rsdp_revision_xsdt = 2;
constexpr unsigned signature_size = 4;
constexpr unsigned table_off_length = 4;
constexpr unsigned table_off_revision = 8;
constexpr unsigned table_off_checksum = 9;  // all bytes of the table sum to 0
constexpr unsigned table_header_size = 36;
constexpr const char xsdt_signature[] = "XSDT";  // entries: 64-bit addresses
constexpr const char rsdt_signature[] = "RSDT";  // entries: 32-bit addresses
constexpr const char fadt_signature[] = "FACP";
constexpr unsigned fadt_off_arm_boot_arch = 129;  // 16 bits
constexpr uint16_t arm_psci_compliant = 0x1;
constexpr uint16_t arm_psci_use_hvc = 0x2;

// Generic Address Structure (12 bytes).
constexpr unsigned gas_off_space = 0;
constexpr unsigned gas_off_bit_width = 1;
constexpr unsigned gas_off_bit_offset = 2;
constexpr unsigned gas_off_access_size = 3;  // 0 undefined, 1 byte, 2 word, 3 dword, 4 qword
constexpr unsigned gas_off_address = 4;
constexpr unsigned gas_size = 12;
constexpr uint8_t gas_system_memory = 0;
constexpr uint8_t gas_system_io = 1;
constexpr uint8_t gas_access_byte = 1;
constexpr uint8_t gas_access_word = 2;
constexpr uint8_t gas_access_dword = 3;

// SPCR: the serial port console redirection table.
constexpr const char spcr_signature[] = "SPCR";
constexpr unsigned spcr_off_interface_type = 36;
constexpr unsigned spcr_off_base_address = 40;  // a Generic Address Structure
constexpr unsigned spcr_off_interrupt_type = 52;
constexpr unsigned spcr_off_gsiv = 54;  // 32 bits
constexpr unsigned spcr_off_baud_rate = 58;
constexpr unsigned spcr_min_length = 80;  // revision 1 and 2
// Revision 3 gives the UART's clock in what was reserved before, revision 4
// the rate in baud where the code cannot say it; 0 in either: not given.
constexpr uint8_t spcr_revision_clock = 3;
constexpr unsigned spcr_off_uart_clock = 76;  // 32 bits, Hz
constexpr uint8_t spcr_revision_precise_baud = 4;
constexpr unsigned spcr_off_precise_baud = 80;  // 32 bits
constexpr uint8_t spcr_interrupt_gic = 0x08;  // interrupt type bit: Arm GIC
// Interface types (DBG2 serial port subtypes).
constexpr uint8_t spcr_16550 = 0x00;
constexpr uint8_t spcr_pl011 = 0x03;
constexpr uint8_t spcr_sbsa_32bit = 0x0d;
constexpr uint8_t spcr_sbsa_generic = 0x0e;
constexpr uint8_t spcr_16550_gas = 0x12;  // 16550 with access set by the address structure
// Baud rate codes; 0: the rate the firmware left.
constexpr uint8_t spcr_baud_as_is = 0;
constexpr uint8_t spcr_baud_9600 = 3;
constexpr uint8_t spcr_baud_19200 = 4;
constexpr uint8_t spcr_baud_57600 = 6;
constexpr uint8_t spcr_baud_115200 = 7;
}  // namespace acpi

// Arm GIC interrupt IDs: 16 SGIs and 16 PPIs come before the first SPI.
namespace gic {
constexpr uint32_t ppi_base = 16;
constexpr uint32_t ppi_count = 16;
constexpr uint32_t spi_base = 32;
constexpr uint32_t spi_count = 988;  // IDs 32 to 1019
}  // namespace gic

// PSCI (Arm DEN 0022): the function the loader calls.
namespace psci {
constexpr uint32_t system_reset = 0x84000009;
}  // namespace psci

// The UEFI structures the generic platform's hand-over record points at
// (UEFI 2.10): the EFI system table and the memory map's descriptors.
namespace uefi {
constexpr uint64_t system_table_signature = 0x5453595320494249;  // "IBI SYST"
constexpr unsigned hdr_off_signature = 0;     // u64
constexpr unsigned hdr_off_revision = 8;      // u32: major << 16 | minor
constexpr unsigned hdr_off_header_size = 12;  // u32
constexpr unsigned hdr_off_crc32 = 16;        // u32: over header_size bytes, itself taken as 0
constexpr unsigned st_off_firmware_vendor = 24;    // pointer to a UCS-2 string
constexpr unsigned st_off_firmware_revision = 32;  // u32
constexpr unsigned st_off_con_in_handle = 40;
constexpr unsigned st_off_con_in = 48;
constexpr unsigned st_off_con_out_handle = 56;
constexpr unsigned st_off_con_out = 64;
constexpr unsigned st_off_stderr_handle = 72;
constexpr unsigned st_off_stderr = 80;
constexpr unsigned st_off_runtime_services = 88;
constexpr unsigned st_off_boot_services = 96;      // null once the boot services are left
constexpr unsigned st_off_table_count = 104;       // u64
constexpr unsigned st_off_configuration_table = 112;
constexpr unsigned system_table_size = 120;
constexpr unsigned config_entry_size = 24;  // a GUID, then the table's address
constexpr unsigned config_off_table = 16;

// EFI_MEMORY_DESCRIPTOR; the map's stride is its descriptor size, not this.
constexpr unsigned md_off_type = 0;             // u32
constexpr unsigned md_off_physical_start = 8;   // u64
constexpr unsigned md_off_virtual_start = 16;   // u64
constexpr unsigned md_off_pages = 24;           // u64: 4 KiB pages
constexpr unsigned md_off_attribute = 32;       // u64
constexpr unsigned md_min_size = 40;
constexpr unsigned page_shift = 12;
constexpr uint64_t attr_wb = 0x8;               // write-back cacheable
constexpr uint64_t attr_sp = 0x40000;           // specific-purpose memory
constexpr uint64_t attr_runtime = 0x8000000000000000;

enum Memory_type : uint32_t {
  Reserved_memory = 0,
  Loader_code = 1,
  Loader_data = 2,
  Boot_services_code = 3,
  Boot_services_data = 4,
  Runtime_services_code = 5,
  Runtime_services_data = 6,
  Conventional_memory = 7,
  Unusable_memory = 8,
  Acpi_reclaim_memory = 9,
  Acpi_nvs_memory = 10,
  Memory_mapped_io = 11,
  Memory_mapped_io_port_space = 12,
  Pal_code = 13,
  Persistent_memory = 14,
  Unaccepted_memory = 15,
};
}  // namespace uefi
