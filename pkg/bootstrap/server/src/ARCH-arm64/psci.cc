// Which conduit PSCI takes.
// Layer: platform and board [loader_platform].
#include "psci.h"

#include <string.h>

#include "../include/firmware_tables_layout.h"
#include "../include/le_bytes.h"
#include "../cpu.h"

namespace {

// Device trees are big-endian.
uint32_t be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A firmware's tree is a few dozen KiB; anything near this is not one.
constexpr uint32_t fdt_size_limit = 16u << 20;

struct Fdt {
  const unsigned char *structure;
  uint32_t struct_size;
  const unsigned char *strings;
  uint32_t strings_size;
};

bool open_fdt(const void *blob, Fdt *t) {
  auto p = static_cast<const unsigned char *>(blob);
  if (!p || be32(p + fdt::off_magic) != fdt::magic) return false;
  uint32_t total = be32(p + fdt::off_totalsize);
  uint32_t s = be32(p + fdt::off_struct), ss = be32(p + fdt::off_size_struct);
  uint32_t str = be32(p + fdt::off_strings), strs = be32(p + fdt::off_size_strings);
  if (total > fdt_size_limit || total < fdt::header_size || s > total || ss > total - s ||
      str > total || strs > total - str)
    return false;
  *t = {p + s, ss, p + str, strs};
  return true;
}

// The string at off inside [base, base + size), or null when it is not
// terminated there.
const char *string_in(const unsigned char *base, uint32_t size, uint32_t off) {
  if (off >= size) return nullptr;
  const void *nul = memchr(base + off, 0, size - off);
  return nul ? reinterpret_cast<const char *>(base + off) : nullptr;
}

bool is_psci_node(const char *name) {
  size_t n = strlen(fdt::psci_node);
  return strncmp(name, fdt::psci_node, n) == 0 && (name[n] == 0 || name[n] == '@');
}

bool method_conduit(const unsigned char *value, uint32_t len, Psci_conduit *conduit) {
  if (len == 4 && memcmp(value, "hvc", 4) == 0) *conduit = Psci_conduit::Hvc;
  else if (len == 4 && memcmp(value, "smc", 4) == 0) *conduit = Psci_conduit::Smc;
  else return false;
  return true;
}

uint32_t padded(uint32_t n) { return (n + 3) & ~3u; }

// The table at a physical address, when its signature matches and its
// length covers at least the header.
const unsigned char *acpi_table(uint64_t address, const char *signature) {
  if (!address) return nullptr;
  auto t = reinterpret_cast<const unsigned char *>(address);
  if (memcmp(t, signature, 4) != 0 || le_read32(t + acpi::table_off_length) < acpi::table_header_size)
    return nullptr;
  return t;
}

const unsigned char *find_fadt(const unsigned char *root, unsigned entry_size) {
  uint32_t length = le_read32(root + acpi::table_off_length);
  unsigned count = (length - acpi::table_header_size) / entry_size;
  for (unsigned i = 0; i < count && i < 256; ++i) {
    uint64_t at = le_read(root + acpi::table_header_size + i * entry_size, entry_size);
    if (const unsigned char *t = acpi_table(at, acpi::fadt_signature)) return t;
  }
  return nullptr;
}

}  // namespace

bool fdt_psci_conduit(const void *blob, Psci_conduit *conduit) {
  Fdt t;
  if (!open_fdt(blob, &t)) return false;
  int depth = 0;
  bool in_psci = false;
  for (uint32_t at = 0; at + 4 <= t.struct_size;) {
    uint32_t token = be32(t.structure + at);
    at += 4;
    if (token == fdt::begin_node) {
      const char *name = string_in(t.structure, t.struct_size, at);
      if (!name) return false;
      at += padded(uint32_t(strlen(name)) + 1);
      ++depth;
      in_psci = depth == 2 && is_psci_node(name);
    } else if (token == fdt::end_node) {
      if (in_psci || depth == 0) return false;
      --depth;
    } else if (token == fdt::prop) {
      if (at + 8 > t.struct_size) return false;
      uint32_t len = be32(t.structure + at), name_off = be32(t.structure + at + 4);
      at += 8;
      if (len > t.struct_size - at) return false;
      const char *name = string_in(t.strings, t.strings_size, name_off);
      if (in_psci && name && strcmp(name, fdt::method_property) == 0)
        return method_conduit(t.structure + at, len, conduit);
      at += padded(len);
    } else if (token != fdt::nop) {
      return false;  // fdt::end, or not a tree
    }
  }
  return false;
}

bool acpi_psci_conduit(const void *rsdp_address, Psci_conduit *conduit) {
  auto rsdp = static_cast<const unsigned char *>(rsdp_address);
  if (!rsdp || memcmp(rsdp, acpi::rsdp_signature, 8) != 0) return false;
  const unsigned char *fadt = nullptr;
  if (rsdp[acpi::rsdp_off_revision] >= 2)
    if (const unsigned char *xsdt = acpi_table(le_read64(rsdp + acpi::rsdp_off_xsdt), "XSDT"))
      fadt = find_fadt(xsdt, 8);
  if (!fadt)
    if (const unsigned char *rsdt = acpi_table(le_read32(rsdp + acpi::rsdp_off_rsdt), "RSDT"))
      fadt = find_fadt(rsdt, 4);
  if (!fadt || le_read32(fadt + acpi::table_off_length) < acpi::fadt_off_arm_boot_arch + 2)
    return false;
  uint16_t flags = le_read16(fadt + acpi::fadt_off_arm_boot_arch);
  if (!(flags & acpi::arm_psci_compliant)) return false;
  *conduit = flags & acpi::arm_psci_use_hvc ? Psci_conduit::Hvc : Psci_conduit::Smc;
  return true;
}

Psci_conduit psci_conduit(unsigned exception_level, const void *fdt, const void *rsdp) {
  Psci_conduit conduit = Psci_conduit::Smc;
  if (exception_level >= 2) return conduit;
  if (fdt_psci_conduit(fdt, &conduit) || acpi_psci_conduit(rsdp, &conduit)) return conduit;
  return Psci_conduit::Smc;
}

unsigned current_exception_level() { return unsigned(read_sysreg(Sysreg::CurrentEL) >> 2) & 3; }
