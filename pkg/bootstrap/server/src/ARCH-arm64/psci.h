// PSCI SYSTEM_RESET, the reset of last resort: the conduit it takes, as the
// exception level and the firmware's tables decide it, and the call.
// Layer: platform and board [loader_platform].
#pragma once

#include <stdint.h>

#include "../acpi_tables.h"

enum class Psci_conduit { Smc, Hvc };

// The conduit the devicetree's PSCI node (fdt_psci_method) names in its
// "method" property; false when the tree has no such node or property, or
// is damaged.
bool fdt_psci_conduit(const void *fdt, Psci_conduit *conduit);
// The conduit a PSCI node's "method" text names ("hvc", "smc"); false for
// any other text or none (null).
bool psci_method_conduit(const char *method, Psci_conduit *conduit);

// The conduit the ACPI FADT's Arm boot flags name, from the root pointer;
// false when there is no intact FADT or it does not declare PSCI.
bool acpi_psci_conduit(const void *rsdp, Psci_conduit *conduit);
// The same through a mapping of physical memory (acpi_tables.h).
bool acpi_psci_conduit(uint64_t rsdp_address, Acpi_memory memory, Psci_conduit *conduit);

// At EL2 and above the call goes to the secure monitor (SMC); at EL1 to
// whatever the firmware's tables name (device tree first, then ACPI), and
// to SMC when they name nothing. fdt and rsdp may be null.
Psci_conduit psci_conduit(unsigned exception_level, const void *fdt, const void *rsdp);
// The same with the devicetree's PSCI method already read (null: none), as
// the generic platform reads it with its console.
Psci_conduit psci_conduit_of_method(unsigned exception_level, const char *fdt_method,
                                    const void *rsdp);

// The current exception level, from CurrentEL.
unsigned current_exception_level();

// Calls PSCI function id with no arguments; returns when PSCI does.
void psci_call(Psci_conduit conduit, uint32_t function);
