// The console of the generic platform: the UART the machine's description
// names, as the firmware left it, with keys from the firmware's input.
// Layer: platform and board [loader_platform].
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../serial_device.h"
#include "../uart_desc.h"

struct Efi_state;
struct Efi_memory_map;

// Output through the UART; keys through the firmware's input (ConIn).
// Under edk2 the firmware's terminal driver polls the same UART on a timer
// while boot services run and would take a key from under a driver that
// read the UART itself. Nothing is set up: the firmware has done that.
// A UART that takes no byte throughout one bounded wait of its driver is
// given up once: one line says so on the firmware's console, which takes
// that byte and every later one, and the description the UART came from
// becomes kind None, so that the kernel is told of no UART.
class Uart_with_firmware_keys : public Serial_device {
public:
  // described: the UART's description, emptied when the UART is given up.
  void connect(Serial_device *uart, Serial_device *keys, Uart_desc *described);
  // Whether the UART was given up for the firmware's console.
  bool gave_up() const { return gave_up_; }
  // Once the firmware may no longer be called: keys from the UART itself.
  // False when the UART was given up, and there is no console without the
  // firmware.
  bool without_firmware();

  bool attach(Register_block *) override { return true; }
  void detach() override {}
  bool set_mode(uint32_t, uint32_t) override { return true; }
  int read_char(bool blocking) override { return keys_->read_char(blocking); }
  bool char_ready() override { return keys_->char_ready(); }
  int write(const char *bytes, unsigned long count, bool blocking) override;
  void ack_rx_irq() override {}
  bool set_rx_irq(bool) override { return false; }

private:
  void give_up();

  Serial_device *uart_ = nullptr;
  Serial_device *keys_ = nullptr;
  Uart_desc *described_ = nullptr;
  uint64_t base_ = 0;
  bool gave_up_ = false;
};

// The UART the firmware's description names: its devicetree (read within
// fdt_bytes bytes), else its ACPI SPCR table (read only where the
// firmware's memory map vouches for its bytes), provided the UART passes
// the checks of uart_check.h. Prints what it found, and in one line each
// what it ignored: a damaged description, a UART refused and why; false
// when nothing usable is described (the firmware console then stays).
// The UART found is not reported: report_console_uart says which it is,
// once it is the console (the firmware's console is slow).
// *psci_method: the devicetree's PSCI method, read in the same pass (null
// when there is none).
bool find_console_uart(Efi_state const &state, size_t fdt_bytes, Efi_memory_map const *map,
                       Uart_desc *out, const char **psci_method);
// "  Console: <kind> UART at <base> (<source>)" for a UART find_console_uart found.
void report_console_uart(Uart_desc const &uart);

// Takes the described UART over as the firmware left it and makes it the
// console, with keys from the firmware's input; regs, when not null, in
// place of the memory-mapped registers at the UART's base (host tests).
// uart becomes kind None when the console gives the UART up, and must live
// as long as the console. The console installed; null, with the console
// unchanged, when no driver here takes the UART.
Uart_with_firmware_keys *install_console_uart(Uart_desc &uart, Serial_device &firmware_keys,
                                              Register_block *regs);

// The kernel options record's UART description (kopts::uart_*) from it:
// kind, access width, base, memory-mapped access, register shift, baud,
// clock, interrupt; all zero for a UART of kind None.
void describe_kernel_uart(Uart_desc const &uart, unsigned char *out);
