// The ACPI table walk and the SPCR console.
// Layer: format readers [loader_formats].
#include "acpi_tables.h"

#include <string.h>

#include "include/firmware_tables_layout.h"
#include "include/le_bytes.h"
#include "phys_memory.h"

namespace {

const unsigned char *one_to_one(uint64_t address, uint64_t size, void *) {
  return static_cast<const unsigned char *>(phys_view(address, size));
}

// Adds the bytes modulo 256: 0xf0, 0x08 and 0x08 make 0x100, which the cast cuts to 0.
bool sums_to_zero(const unsigned char *p, uint32_t size) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < size; ++i) sum = uint8_t(sum + p[i]);
  return sum == 0;
}

}  // namespace

Acpi_memory acpi_identity_memory() { return {one_to_one, nullptr}; }

// Keeps the first reason, so a later failure cannot hide the cause. error_ is mutable so that the
// const lookups can report too.
bool Acpi_tables::fail(const char *why) const {
  if (!error_) error_ = why;
  return false;
}

bool Acpi_tables::open(const void *rsdp) {
  return open(phys_address_of(rsdp), acpi_identity_memory());
}

bool Acpi_tables::open(uint64_t rsdp_address, Acpi_memory memory) {
  memory_ = memory;
  root_ = nullptr;
  error_ = nullptr;
  if (!rsdp_address || !memory.map) return fail("no ACPI root pointer");
  const unsigned char *rsdp = reach(rsdp_address, acpi::rsdp_v1_size);
  if (!rsdp) return fail("ACPI root pointer not readable");
  if (memcmp(rsdp, acpi::rsdp_signature, 8) != 0) return fail("ACPI root pointer signature wrong");
  if (!sums_to_zero(rsdp, acpi::rsdp_v1_size)) return fail("ACPI root pointer checksum wrong");
  if (rsdp[acpi::rsdp_off_revision] >= acpi::rsdp_revision_xsdt) {
    rsdp = reach(rsdp_address, acpi::rsdp_v2_size);
    if (!rsdp) return fail("ACPI root pointer not readable");
    uint32_t length = le_read32(rsdp + acpi::rsdp_off_length);
    if (length < acpi::rsdp_v2_size || length > max_rsdp_size)
      return fail("ACPI root pointer length wrong");
    rsdp = reach(rsdp_address, length);
    if (!rsdp) return fail("ACPI root pointer not readable");
    if (!sums_to_zero(rsdp, length)) return fail("ACPI root pointer checksum wrong");
    if (uint64_t xsdt = le_read64(rsdp + acpi::rsdp_off_xsdt)) {
      root_ = map_table(xsdt, acpi::xsdt_signature, &root_length_);
      entry_size_ = 8;
      return root_ != nullptr;
    }
  }
  // Revision 0 and 1, and a later pointer whose XSDT address is 0: the
  // 32-bit RSDT, which every revision carries, is then the root.
  uint32_t rsdt = le_read32(rsdp + acpi::rsdp_off_rsdt);
  if (!rsdt) return fail("ACPI root pointer names no root table");
  root_ = map_table(rsdt, acpi::rsdt_signature, &root_length_);
  entry_size_ = 4;
  return root_ != nullptr;
}

// Bytes that run past the top of the address space are no table's: the
// memory is not asked for them.
const unsigned char *Acpi_tables::reach(uint64_t address, uint64_t size) const {
  uint64_t last;
  if (size && __builtin_add_overflow(address, size - 1, &last)) return nullptr;
  return memory_.map(address, size, memory_.context);
}

const unsigned char *Acpi_tables::map_table(uint64_t address, const char *signature,
                                            uint32_t *length) const {
  if (!address) return fail("ACPI table at address 0"), nullptr;
  const unsigned char *t = reach(address, acpi::table_header_size);
  if (!t) return fail("ACPI table not readable"), nullptr;
  if (memcmp(t, signature, acpi::signature_size) != 0)
    return fail("ACPI table signature wrong"), nullptr;
  uint32_t n = le_read32(t + acpi::table_off_length);
  if (n < acpi::table_header_size || n > max_table_size)
    return fail("ACPI table length wrong"), nullptr;
  t = reach(address, n);
  if (!t) return fail("ACPI table longer than its memory"), nullptr;
  if (!sums_to_zero(t, n)) return fail("ACPI table checksum wrong"), nullptr;
  *length = n;
  return t;
}

const unsigned char *Acpi_tables::find(const char *signature, uint32_t *length) const {
  if (!root_) return nullptr;
  uint32_t count = (root_length_ - acpi::table_header_size) / entry_size_;
  for (uint32_t i = 0; i < count && i < max_entries; ++i) {
    uint64_t at = le_read(root_ + acpi::table_header_size + i * entry_size_, entry_size_);
    const unsigned char *header = at ? reach(at, acpi::table_header_size) : nullptr;
    // An entry outside readable memory is noted: it may have been the one.
    if (at && !header) fail("ACPI table not readable");
    if (!header || memcmp(header, signature, acpi::signature_size) != 0) continue;
    // A damaged table with the signature is noted; a later good one counts.
    if (const unsigned char *t = map_table(at, signature, length)) return t;
  }
  return nullptr;
}

namespace {

bool refuse(const char *why, const char **ignored) {
  *ignored = why;
  return false;
}

uint32_t spcr_baud(uint8_t code) {
  switch (code) {
  case acpi::spcr_baud_9600: return 9600;
  case acpi::spcr_baud_19200: return 19200;
  case acpi::spcr_baud_57600: return 57600;
  case acpi::spcr_baud_115200: return 115200;
  default: return 0;  // as the firmware left it, or a code the table does not define
  }
}

// A 16550's access width and register spacing from the address structure:
// the access size gives the width (undefined: the register width does), the
// register bit width the spacing.
bool ns16550_layout(const unsigned char *gas, Uart_desc *d) {
  uint8_t bits = gas[acpi::gas_off_bit_width];
  switch (gas[acpi::gas_off_access_size]) {
  case 0: d->io_width = uint8_t(bits / 8); break;
  case acpi::gas_access_byte: d->io_width = 1; break;
  case acpi::gas_access_word: d->io_width = 2; break;
  case acpi::gas_access_dword: d->io_width = 4; break;
  default: return false;
  }
  // reg_shift is the log2 of the spacing in bytes: 32 bits are 4 bytes, hence 2. Other widths are
  // refused here, even where the access size was accepted above.
  switch (bits) {
  case 8: d->reg_shift = 0; break;
  case 16: d->reg_shift = 1; break;
  case 32: d->reg_shift = 2; break;
  default: return false;
  }
  // An access must fit in its register: dword access to 8-bit registers fails as 32 > 8, while
  // byte access to 32-bit registers passes with width 1 and shift 2.
  return (d->io_width == 1 || d->io_width == 2 || d->io_width == 4) && d->io_width * 8 <= bits;
}

// The clock (revision 3) and the precise rate (revision 4) where the table
// gives them: non-zero values take the place of what the older fields say.
bool later_revision_fields(const unsigned char *spcr, uint32_t length, Uart_desc *d) {
  uint8_t revision = spcr[acpi::table_off_revision];
  if (revision >= acpi::spcr_revision_clock) {
    if (length < acpi::spcr_off_uart_clock + 4) return false;
    d->clock = le_read32(spcr + acpi::spcr_off_uart_clock);
  }
  if (revision >= acpi::spcr_revision_precise_baud) {
    if (length < acpi::spcr_off_precise_baud + 4) return false;
    if (uint32_t baud = le_read32(spcr + acpi::spcr_off_precise_baud)) d->baud = baud;
  }
  return true;
}

}  // namespace

bool acpi_spcr_console(const unsigned char *spcr, uint32_t length, Uart_desc *out,
                       const char **ignored) {
  if (length < acpi::spcr_min_length) return refuse("ACPI SPCR table too short", ignored);
  Uart_desc d;
  switch (spcr[acpi::spcr_off_interface_type]) {
  case acpi::spcr_pl011: d.kind = Uart_desc::Kind::Pl011; break;
  // Both SBSA types allow 32-bit accesses only (0x0d is the older name).
  case acpi::spcr_sbsa_32bit:
  case acpi::spcr_sbsa_generic: d.kind = Uart_desc::Kind::Sbsa; break;
  case acpi::spcr_16550:
  case acpi::spcr_16550_gas: d.kind = Uart_desc::Kind::Ns16550; break;
  default: return refuse("ACPI SPCR names an unsupported interface type", ignored);
  }
  const unsigned char *gas = spcr + acpi::spcr_off_base_address;
  if (gas[acpi::gas_off_space] != acpi::gas_system_memory)
    return refuse("ACPI SPCR UART not in memory space", ignored);
  d.base = le_read64(gas + acpi::gas_off_address);
  if (d.base == 0) return refuse("ACPI SPCR UART at address 0", ignored);
  if (d.kind == Uart_desc::Kind::Ns16550) {
    if (!ns16550_layout(gas, &d)) return refuse("ACPI SPCR access width not supported", ignored);
  } else {
    d.io_width = 4;  // 32-bit registers, one per word
  }
  d.baud = spcr_baud(spcr[acpi::spcr_off_baud_rate]);
  if (!later_revision_fields(spcr, length, &d))
    return refuse("ACPI SPCR shorter than its revision's fields", ignored);
  if (spcr[acpi::spcr_off_interrupt_type] & acpi::spcr_interrupt_gic) {
    uint32_t gsiv = le_read32(spcr + acpi::spcr_off_gsiv);
    if (gsiv >= gic::ppi_base && gsiv < gic::spi_base + gic::spi_count) d.irq = gsiv;
  }
  *out = d;
  return true;
}

bool acpi_find_console(const void *rsdp, Uart_desc *out, const char **ignored) {
  return acpi_find_console(phys_address_of(rsdp), acpi_identity_memory(), out,
                           ignored);
}

bool acpi_find_console(uint64_t rsdp_address, Acpi_memory memory, Uart_desc *out,
                       const char **ignored) {
  Acpi_tables tables;
  uint32_t length;
  // tables ends with this call, but error() points to a string literal, so the text in *ignored
  // stays valid.
  if (!tables.open(rsdp_address, memory)) return refuse(tables.error(), ignored);
  const unsigned char *spcr = tables.find(acpi::spcr_signature, &length);
  // After a successful open, error() is set only by a damaged table with the SPCR signature, which
  // tells that case from a table not found.
  if (!spcr) return refuse(tables.error() ? tables.error() : "ACPI tables without SPCR", ignored);
  return acpi_spcr_console(spcr, length, out, ignored);
}
