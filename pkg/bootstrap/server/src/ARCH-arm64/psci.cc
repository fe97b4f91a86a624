// Which conduit PSCI takes.
// Layer: platform and board [loader_platform].
#include "psci.h"

#include <string.h>

#include "../fdt.h"
#include "../include/firmware_tables_layout.h"
#include "../include/le_bytes.h"
#include "../cpu.h"
#include "../phys_memory.h"

// Chooses between HVC and SMC as the conduit for PSCI calls. From EL2 up the answer is SMC and no
// table is read; below that the device tree is asked first, then the ACPI FADT, and SMC is the
// fallback. Each finder writes *conduit only when it returns true, so a failed one leaves nothing
// behind for the next.
bool fdt_psci_conduit(const void *blob, Psci_conduit *conduit) {
  return psci_method_conduit(fdt_psci_method(blob, Fdt::firmware_max_size), conduit);
}

bool psci_method_conduit(const char *method, Psci_conduit *conduit) {
  if (!method) return false;
  if (strcmp(method, fdt::method_hvc) == 0) *conduit = Psci_conduit::Hvc;
  else if (strcmp(method, fdt::method_smc) == 0) *conduit = Psci_conduit::Smc;
  else return false;
  return true;
}

bool acpi_psci_conduit(const void *rsdp, Psci_conduit *conduit) {
  return acpi_psci_conduit(phys_address_of(rsdp), acpi_identity_memory(),
                           conduit);
}

bool acpi_psci_conduit(uint64_t rsdp_address, Acpi_memory memory, Psci_conduit *conduit) {
  Acpi_tables tables;
  uint32_t length;
  const unsigned char *fadt =
      tables.open(rsdp_address, memory) ? tables.find(acpi::fadt_signature, &length) : nullptr;
  // The null test must come first: length is still unset when open fails. A table too short to
  // hold both flag bytes gives no answer.
  if (!fadt || length < acpi::fadt_off_arm_boot_arch + 2) return false;
  uint16_t flags = le_read16(fadt + acpi::fadt_off_arm_boot_arch);
  if (!(flags & acpi::arm_psci_compliant)) return false;
  *conduit = flags & acpi::arm_psci_use_hvc ? Psci_conduit::Hvc : Psci_conduit::Smc;
  return true;
}

Psci_conduit psci_conduit(unsigned exception_level, const void *fdt, const void *rsdp) {
  Psci_conduit conduit = Psci_conduit::Smc;
  // An HVC made at EL2 is taken to EL2 itself, so only SMC leads up to EL3.
  if (exception_level >= 2) return conduit;
  if (fdt_psci_conduit(fdt, &conduit) || acpi_psci_conduit(rsdp, &conduit)) return conduit;
  return Psci_conduit::Smc;
}

Psci_conduit psci_conduit_of_method(unsigned exception_level, const char *fdt_method,
                                    const void *rsdp) {
  Psci_conduit conduit = Psci_conduit::Smc;
  if (exception_level >= 2) return conduit;
  // A null or unknown method string falls through to ACPI.
  if (psci_method_conduit(fdt_method, &conduit) || acpi_psci_conduit(rsdp, &conduit))
    return conduit;
  return Psci_conduit::Smc;
}

// The level sits in bits 3:2, so a register value of 8 gives 2.
unsigned current_exception_level() { return unsigned(read_sysreg(Sysreg::CurrentEL) >> 2) & 3; }
