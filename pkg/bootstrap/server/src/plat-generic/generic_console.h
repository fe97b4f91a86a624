// The console of the generic platform: the UART the machine's description
// names, as the firmware left it, with keys from the firmware's input.
// Layer: platform and board [loader_platform].
#pragma once

#include <stddef.h>

#include "../serial_device.h"
#include "../uart_desc.h"

struct Efi_state;

// Output through the UART; keys through the firmware's input (ConIn).
// Under edk2 the firmware's terminal driver polls the same UART on a timer
// while boot services run and would take a key from under a driver that
// read the UART itself. Nothing is set up: the firmware has done that.
class Uart_with_firmware_keys : public Serial_device {
public:
  void connect(Serial_device *uart, Serial_device *keys) {
    uart_ = uart;
    keys_ = keys;
  }

  bool attach(Register_block *) override { return true; }
  void detach() override {}
  bool set_mode(uint32_t, uint32_t) override { return true; }
  int read_char(bool blocking) override { return keys_->read_char(blocking); }
  bool char_ready() override { return keys_->char_ready(); }
  int write(const char *bytes, unsigned long count, bool blocking) override {
    return uart_->write(bytes, count, blocking);
  }
  void ack_rx_irq() override {}
  bool set_rx_irq(bool) override { return false; }

private:
  Serial_device *uart_ = nullptr;
  Serial_device *keys_ = nullptr;
};

// The UART the firmware's description names: its devicetree (read within
// fdt_bytes bytes), else its ACPI SPCR table. Prints what it found, and
// what it ignored in a damaged description; false when nothing usable is
// described (the firmware console then stays).
bool find_console_uart(Efi_state const &state, size_t fdt_bytes, Uart_desc *out);

// Takes the described UART over as the firmware left it and makes it the
// console, with keys from the firmware's input; regs, when not null, in
// place of the memory-mapped registers at the UART's base (host tests).
// False, with the console unchanged, when no driver here takes the UART.
bool install_console_uart(Uart_desc const &uart, Serial_device &firmware_keys,
                          Register_block *regs);

// The kernel options record's UART description (kopts::uart_*) from it:
// base, memory-mapped access, register shift, baud, clock, interrupt;
// all zero for a UART of kind None.
void describe_kernel_uart(Uart_desc const &uart, unsigned char *out);
