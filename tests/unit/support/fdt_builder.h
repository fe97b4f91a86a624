// Flattened devicetrees and ACPI tables for the tests and the fuzz seeds:
// a devicetree built node by node, and a stretch of simulated physical
// memory holding ACPI tables with their checksums set.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/acpi_tables.h"

using Fdt_bytes = std::vector<unsigned char>;

class Fdt_builder {
public:
  Fdt_builder &begin(const std::string &name);
  Fdt_builder &end();
  Fdt_builder &nop();
  Fdt_builder &prop(const std::string &name, const Fdt_bytes &value);
  // Big-endian 32-bit cells.
  Fdt_builder &cells(const std::string &name, std::initializer_list<uint32_t> values);
  // One string with its NUL, or a string list.
  Fdt_builder &str(const std::string &name, const std::string &value);
  Fdt_builder &strs(const std::string &name, std::initializer_list<std::string> values);

  // The blob: header (version 17, or 16 without the structure size),
  // an empty memory reservation map, the structure block with FDT_END, the
  // strings block. Open nodes are not closed for the caller.
  Fdt_bytes build(uint32_t version = 17) const;

private:
  uint32_t string_offset(const std::string &name);
  Fdt_bytes structure_;
  std::string strings_;
};

// What the fdt fuzz target once found: a UART whose interrupt parent claims
// 2^30 interrupt cells, its empty "interrupts" the last bytes of the blob
// (the strings block lies before the structure block, which ends there,
// unclosed). A reader that multiplies the cell count by 4 in 32 bits finds
// the empty value long enough and reads two cells past the blob.
Fdt_bytes gic_cells_wrap_tree();

void put_be32(Fdt_bytes &b, size_t at, uint32_t v);
uint32_t get_be32(const Fdt_bytes &b, size_t at);

// Physical memory from base that ACPI tables are placed in; map() reaches
// only bytes inside it.
class Acpi_fixture {
public:
  static constexpr size_t capacity = 1 << 20;
  uint64_t base = 0x80000000;

  // Places bytes at the next 16-byte boundary; their physical address.
  uint64_t place(const Fdt_bytes &bytes);
  // A table: the 36-byte header (signature, length, revision, checksum)
  // and the body.
  uint64_t table(const char *signature, const Fdt_bytes &body, uint8_t revision = 1);
  uint64_t xsdt(std::initializer_list<uint64_t> entries);
  uint64_t rsdt(std::initializer_list<uint32_t> entries);
  // A root pointer of revision 2 naming the XSDT (and an RSDT), or of
  // revision 0 naming only the RSDT.
  uint64_t rsdp(uint64_t xsdt, uint32_t rsdt = 0, uint8_t revision = 2);

  unsigned char *at(uint64_t address) { return &memory[address - base]; }
  // Sets the table's checksum again after a test changed it; the same for
  // the root pointer's two.
  void checksum(uint64_t table);
  void rsdp_checksums(uint64_t rsdp);
  Acpi_memory memory_map();

  Fdt_bytes memory;
  // The host address of memory, for the loader's one-to-one readers: the
  // tables then hold host addresses (set before placing anything).
  bool host_addresses = false;
  uint64_t address_of(size_t offset) const;
};

// An SPCR body (after the header), 44 bytes: revision 2's 80 in all.
struct Spcr_fields {
  uint8_t interface_type = 0x03;
  uint8_t space = 0;       // system memory
  uint8_t bit_width = 32;
  uint8_t access_size = 3;  // dword
  uint64_t address = 0x09000000;
  uint8_t interrupt_type = 0x08;  // Arm GIC
  uint32_t gsiv = 33;
  uint8_t baud = 7;  // 115200
};
Fdt_bytes spcr_body(const Spcr_fields &f);
