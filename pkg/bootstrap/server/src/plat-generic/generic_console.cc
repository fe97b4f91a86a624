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
#include "../fw-uefi/efi_map_query.h"
#include "../fw-uefi/efi_state.h"
#include "../include/kernel_options_layout.h"
#include "../include/le_bytes.h"
#include "../phys_memory.h"
#include "../support.h"
#include "uart_check.h"

namespace {

// The kernel options record's access kind for memory-mapped registers, the
// only kind of this platform's UARTs.
enum : uint8_t { Uart_access_mmio = 2 };

const char *kind_name(Uart_desc::Kind kind) {
  switch (kind) {
    case Uart_desc::Kind::Pl011: return "PL011";
    case Uart_desc::Kind::Sbsa: return "SBSA";
    case Uart_desc::Kind::Ns16550: return "16550";
    case Uart_desc::Kind::Cadence: return "Cadence";
    case Uart_desc::Kind::None: break;
  }
  return "no";
}

// The Cadence driver's attach resets the UART and sets its rate, as the
// ZynqMP board wants; here the firmware's settings stay, and a UART that
// takes no bytes is given up as the other drivers' are.
class Cadence_as_set_up : public Cadence_uart {
public:
  using Cadence_uart::Cadence_uart;
  bool attach(Register_block *regs) override {
    regs_ = regs;
    give_up_when_full();
    return true;
  }
};

uint8_t kernel_uart_kind(Uart_desc::Kind kind) {
  switch (kind) {
    case Uart_desc::Kind::Pl011: return kopts::Uart_pl011;
    case Uart_desc::Kind::Sbsa: return kopts::Uart_sbsa;
    case Uart_desc::Kind::Ns16550: return kopts::Uart_ns16550;
    case Uart_desc::Kind::Cadence: return kopts::Uart_cadence;
    case Uart_desc::Kind::None: break;
  }
  return kopts::Uart_not_stated;
}

// The UART when the checks let it through, else the line that says why not.
bool usable(const char *source, Uart_desc &uart, Efi_memory_map const *map) {
  if (const char *why = uart_refusal(uart, map)) {
    printf("  Console: %s %s UART at %llx ignored: %s\n", source, kind_name(uart.kind),
           (unsigned long long)uart.base, why);
    return false;
  }
  uart.source = source;
  return true;
}

bool devicetree_console(Efi_state const &state, size_t fdt_bytes, Efi_memory_map const *map,
                        Uart_desc *out, const char **psci_method) {
  const char *ignored = nullptr;
  if (!fdt_find_console(state.device_tree, fdt_bytes, out, &ignored, psci_method)) {
    printf("  Console: devicetree ignored: %s\n", ignored ? ignored : "no UART");
    return false;
  }
  return usable("devicetree", *out, map);
}

bool acpi_console(Efi_state const &state, Efi_memory_map const *map, Uart_desc *out) {
  const char *ignored = nullptr;
  if (!map) {
    printf(
        "  Console: ACPI tables ignored: no memory map from the firmware to check them against\n");
    return false;
  }
  if (!acpi_find_console(phys_address_of(state.rsdp), efi_acpi_memory(map),
                         out, &ignored)) {
    printf("  Console: ACPI tables ignored: %s\n", ignored ? ignored : "no UART");
    return false;
  }
  return usable("ACPI SPCR", *out, map);
}

const char *const gave_up_line =
    "  Console: the UART at %llx takes no bytes: the firmware's console from here on\r\n";

}  // namespace

void Uart_with_firmware_keys::connect(Serial_device *uart, Serial_device *keys,
                                      Uart_desc *described) {
  uart_ = uart;
  keys_ = keys;
  described_ = described;
  base_ = described->base;
  gave_up_ = false;
}

int Uart_with_firmware_keys::write(const char *bytes, unsigned long count, bool blocking) {
  if (gave_up_) return keys_->write(bytes, count, blocking);
  int sent = uart_->write(bytes, count, blocking);
  if (!blocking || sent < 0 || (unsigned long)sent == count) return sent;
  give_up();
  return sent + keys_->write(bytes + sent, count - (unsigned long)sent, blocking);
}

bool Uart_with_firmware_keys::without_firmware() {
  if (gave_up_) return false;
  keys_ = uart_;
  return true;
}

// The firmware's console last took a whole line (the loader's lines before
// the UART took over), so the line starts a line of its own there.
void Uart_with_firmware_keys::give_up() {
  gave_up_ = true;
  *described_ = Uart_desc{};
  char line[128];
  int n = snprintf(line, sizeof line, gave_up_line, (unsigned long long)base_);
  if (n > 0)
    keys_->write(line, (unsigned long)n < sizeof line ? (unsigned long)n : sizeof line - 1, true);
}

void report_console_uart(Uart_desc const &uart) {
  printf("  Console: %s UART at %llx (%s)\n", kind_name(uart.kind), (unsigned long long)uart.base,
         uart.source);
}

bool find_console_uart(Efi_state const &state, size_t fdt_bytes, Efi_memory_map const *checked,
                       Uart_desc *out, const char **psci_method) {
  *psci_method = nullptr;
  if (state.device_tree && devicetree_console(state, fdt_bytes, checked, out, psci_method))
    return true;
  if (state.rsdp && acpi_console(state, checked, out)) return true;
  *out = Uart_desc{};
  printf("  Console: the firmware's (no UART described)\n");
  return false;
}

Uart_with_firmware_keys *install_console_uart(Uart_desc &uart, Serial_device &firmware_keys,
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
    // No clock: the driver then touches none of the registers an SBSA UART
    // lacks, whatever the description says of its clock.
    case Uart_desc::Kind::Sbsa:
      pl011.ref_clock = 0;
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
    case Uart_desc::Kind::None: return nullptr;
  }
  regs.base = uart.base;
  regs.shift = uart.reg_shift;
  if (!driver->attach(regs_given ? regs_given : &regs)) return nullptr;
  console.connect(driver, &firmware_keys, &uart);
  set_console_device(&console);
  return &console;
}

void describe_kernel_uart(Uart_desc const &uart, unsigned char *out) {
  memset(out, 0, kopts::uart_size);
  if (uart.kind == Uart_desc::Kind::None) return;
  out[kopts::uart_off_kind] = kernel_uart_kind(uart.kind);
  out[kopts::uart_off_width] = uart.io_width;
  le_write32(out + kopts::uart_off_clock, uart.clock);
  le_write32(out + kopts::uart_off_baud, uart.baud);
  // A GIC interrupt ID past the 16-bit field is not one a UART has.
  le_write16(out + kopts::uart_off_irq, uart.irq <= 0xffff ? uint16_t(uart.irq) : 0);
  out[kopts::uart_off_shift] = uart.reg_shift;
  out[kopts::uart_off_access] = Uart_access_mmio;
  le_write64(out + kopts::uart_off_base, uart.base);
}
