// Readers of the ACPI tables a firmware hands over: the root pointer (RSDP),
// the root table (XSDT, or RSDT for a revision 0 or 1 pointer) and the
// tables it lists, each checked by its length and checksum before it is
// used, and the serial console the SPCR table describes.
//
// The tables lie at physical addresses that the tables themselves give. The
// readers reach them only through an Acpi_memory: under UEFI the loader runs
// with physical memory mapped one to one, which acpi_identity_memory()
// gives; host tests and fuzz targets map fixture bytes instead. The root
// pointer's own address (from the UEFI configuration table) is reached the
// same way.
// Layer: format readers [loader_formats].
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uart_desc.h"

struct Acpi_memory {
  // size bytes of physical memory at address, readable; null when the
  // caller cannot give them.
  const unsigned char *(*map)(uint64_t address, uint64_t size, void *context);
  void *context;
};

// Physical memory as it is mapped under UEFI, one to one, every address
// taken on trust.
Acpi_memory acpi_identity_memory();

class Acpi_tables {
public:
  // A table larger than this is not one (the largest, the DSDT, is a few
  // hundred KiB on servers).
  static constexpr uint32_t max_table_size = 4u << 20;
  // The root pointer is 36 bytes in every revision so far.
  static constexpr uint32_t max_rsdp_size = 4096;
  // Root tables list a few dozen tables; entries beyond this are not read.
  static constexpr unsigned max_entries = 256;

  // Checks the root pointer and its root table; false, with error(), when
  // either is damaged or rsdp_address is 0.
  bool open(uint64_t rsdp_address, Acpi_memory memory);
  // The same in the loader's one-to-one mapping; rsdp may be null.
  bool open(const void *rsdp);
  const char *error() const { return error_; }

  // The first table listed with this signature whose length and checksum
  // hold; its length in *length. Null when there is none (a damaged table
  // with the signature also sets error()).
  const unsigned char *find(const char *signature, uint32_t *length) const;

private:
  const unsigned char *reach(uint64_t address, uint64_t size) const;
  const unsigned char *map_table(uint64_t address, const char *signature, uint32_t *length) const;
  bool fail(const char *why) const;

  Acpi_memory memory_ = {};
  const unsigned char *root_ = nullptr;
  uint32_t root_length_ = 0;
  unsigned entry_size_ = 0;
  mutable const char *error_ = "no ACPI tables";
};

// The console the SPCR table describes. False, with *ignored set to a short
// static text saying why, when the tables are damaged or describe no UART
// the loader can drive; the caller then keeps the firmware console.
bool acpi_find_console(const void *rsdp, Uart_desc *out, const char **ignored);
bool acpi_find_console(uint64_t rsdp_address, Acpi_memory memory, Uart_desc *out,
                       const char **ignored);

// The UART an SPCR table of length bytes describes (the table checked),
// with the clock and precise rate of revisions 3 and 4 where they are not 0.
bool acpi_spcr_console(const unsigned char *spcr, uint32_t length, Uart_desc *out,
                       const char **ignored);
