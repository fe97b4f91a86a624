// The console of the generic platform and its description for the kernel.
// Layer: platform and board [loader_platform].
#include "generic_console.h"

#include <stdio.h>
#include <string.h>

#include "../acpi_tables.h"
#include "../drivers/cadence_uart.h"
#include "../drivers/ns16550_uart.h"
#include "../drivers/pl011_uart.h"
#include "../drivers/register_block.h"
#include "../fdt.h"
#include "../fw-uefi/efi_state.h"
#include "../include/kernel_options_layout.h"
#include "../include/le_bytes.h"
#include "../support.h"

namespace {

// The kernel options record's access kind for memory-mapped registers, the
// only kind of this platform's UARTs.
enum : uint8_t { Uart_access_mmio = 2 };

const char *kind_name(Uart_desc::Kind kind) {
  switch (kind) {
    case Uart_desc::Kind::Pl011: return "PL011";
    case Uart_desc::Kind::Ns16550: return "16550";
    case Uart_desc::Kind::Cadence: return "Cadence";
    case Uart_desc::Kind::None: break;
  }
  return "no";
}

// The Cadence driver's attach resets the UART and sets its rate, as the
// ZynqMP board wants; here the firmware's settings stay.
class Cadence_as_set_up : public Cadence_uart {
public:
  using Cadence_uart::Cadence_uart;
  bool attach(Register_block *regs) override {
    regs_ = regs;
    return true;
  }
};

void report(const char *source, Uart_desc const &uart) {
  printf("  Console: %s UART at %llx (%s)\n", kind_name(uart.kind), (unsigned long long)uart.base,
         source);
}

}  // namespace

bool find_console_uart(Efi_state const &state, size_t fdt_bytes, Uart_desc *out) {
  const char *ignored = nullptr;
  if (state.device_tree) {
    if (fdt_find_console(state.device_tree, fdt_bytes, out, &ignored)) {
      report("devicetree", *out);
      return true;
    }
    printf("  Console: devicetree ignored: %s\n", ignored ? ignored : "no UART");
  }
  if (state.rsdp) {
    if (acpi_find_console(state.rsdp, out, &ignored)) {
      report("ACPI SPCR", *out);
      return true;
    }
    printf("  Console: ACPI tables ignored: %s\n", ignored ? ignored : "no UART");
  }
  *out = Uart_desc{};
  printf("  Console: the firmware's (no UART described)\n");
  return false;
}

bool install_console_uart(Uart_desc const &uart, Serial_device &firmware_keys,
                          Register_block *regs_given) {
  // The console lives until the kernel runs.
  static Mmio_register_block regs(0, 0);
  static Pl011_uart pl011(0);
  static Ns16550_uart ns16550(0, 1);
  static Cadence_as_set_up cadence(0);
  static Uart_with_firmware_keys console;
  Serial_device *driver = nullptr;
  switch (uart.kind) {
    case Uart_desc::Kind::Pl011:
      pl011.ref_clock = uart.clock;
      driver = &pl011;
      break;
    case Uart_desc::Kind::Ns16550:
      ns16550.ref_clock = uart.clock;
      ns16550.io_width = uart.io_width;
      driver = &ns16550;
      break;
    case Uart_desc::Kind::Cadence:
      cadence.ref_clock = uart.clock;
      driver = &cadence;
      break;
    case Uart_desc::Kind::None: return false;
  }
  regs.base = uart.base;
  regs.shift = uart.reg_shift;
  if (!driver->attach(regs_given ? regs_given : &regs)) return false;
  console.connect(driver, &firmware_keys);
  set_console_device(&console);
  return true;
}

void describe_kernel_uart(Uart_desc const &uart, unsigned char *out) {
  memset(out, 0, kopts::uart_size);
  if (uart.kind == Uart_desc::Kind::None) return;
  le_write32(out + kopts::uart_off_clock, uart.clock);
  le_write32(out + kopts::uart_off_baud, uart.baud);
  // A GIC interrupt ID past the 16-bit field is not one a UART has.
  le_write16(out + kopts::uart_off_irq, uart.irq <= 0xffff ? uint16_t(uart.irq) : 0);
  out[kopts::uart_off_shift] = uart.reg_shift;
  out[kopts::uart_off_access] = Uart_access_mmio;
  le_write64(out + kopts::uart_off_base, uart.base);
}
