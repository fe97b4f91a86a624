// Whether a described UART is one the loader may drive: the loader uses a
// UART only where everything it can see agrees that the address holds a
// device's registers, since a write to a wrong address lands in RAM, in the
// loader's own data or nowhere at all (an access that faults).
// Layer: platform and board [loader_platform].
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../uart_desc.h"

struct Efi_memory_map;

// The bytes from the UART's base its driver reaches: for a PL011, an SBSA
// UART and a Cadence UART the registers the driver uses (up to the last one
// it reads or writes, not the 4 KiB the devices decode); for a 16550 its
// eight registers at their spacing (8 << reg_shift). 0 for kind None.
uint64_t uart_register_window(Uart_desc const &uart);

// Why the loader must not drive the UART (a short static text), or null
// when nothing speaks against it. In order: its access width fits its
// register spacing and the base's alignment; the described size (when
// given) covers the register window; the window lies below the processor's
// physical address range (ID_AA64MMFR0_EL1.PARange); map, the firmware's
// memory map, describes no memory in it (MMIO entries are fine; no map at
// all is a refusal); and the firmware's own translation maps every page of
// it one to one as device memory. UEFI maps RAM and the devices the firmware
// uses, so a UART the firmware does not map is declined even if it is real.
const char *uart_refusal(Uart_desc const &uart, Efi_memory_map const *map);
