// A serial port as the machine's description (devicetree or ACPI SPCR)
// names it: what a driver and the kernel's UART record need. Filled by the
// description readers, read by the platform; no hardware is touched here.
// Layer: format readers [loader_formats].
#pragma once

#include <stdint.h>

struct Uart_desc {
  // Sbsa: Arm's generic UART, the PL011's data, flag and interrupt
  // registers only, every access 32 bits wide (the PL011 driver drives it).
  enum class Kind : uint8_t { None, Pl011, Ns16550, Cadence, Sbsa };
  Kind kind = Kind::None;
  uint64_t base = 0;      // physical MMIO base
  uint8_t reg_shift = 0;  // register r at base + (r << reg_shift)
  // Access width in bytes: 1 or 4, and 2 where a 16550 is described with
  // 16-bit registers (its driver then makes 16-bit accesses). PL011, SBSA
  // and Cadence UARTs are always 4.
  uint8_t io_width = 1;
  uint32_t baud = 0;   // 0: not described
  uint32_t clock = 0;  // reference clock in Hz; 0: not described
  uint32_t irq = 0;    // GIC interrupt ID (SPI + 32); 0: none
  // The bytes the description gives the registers (a devicetree's "reg"
  // size), when it gives any: SPCR gives only the address.
  bool size_given = false;
  uint64_t size = 0;
  // Which description named it ("devicetree", "ACPI SPCR"), once checked.
  const char *source = nullptr;
};
