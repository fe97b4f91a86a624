// Driver for the Arm PrimeCell UART (PL011) and the SBSA generic UART, its
// subset without baud rate, line control and control registers. Polled;
// every wait is bounded (tx_wait_reads), so a UART that never takes a byte
// costs one bounded wait, after which write says so.
//
// The firmware has usually set the UART up as its own console: attach then
// leaves it as it is. Only a UART found disabled, with a known reference
// clock, is programmed and enabled (8N1, FIFOs on); set_mode touches nothing
// without a clock, so an SBSA UART (described without one) is never written
// outside its data and interrupt registers.
// Layer: platform and board [loader_platform].
#pragma once

#include <stdint.h>

#include "../serial_device.h"

class Pl011_uart : public Serial_device {
public:
  // Register offsets; every access is 32 bits wide.
  enum Reg : unsigned long {
    Data = 0x00,
    Flags = 0x18,
    Int_baud = 0x24,
    Frac_baud = 0x28,
    Line_control = 0x2c,
    Control = 0x30,
    Irq_mask = 0x38,
    Irq_clear = 0x44,
  };

  enum : uint32_t {
    Flag_busy = 0x08,
    Flag_rx_empty = 0x10,
    Flag_tx_full = 0x20,
    Control_enable = 0x001,
    Control_tx_enable = 0x100,
    Control_rx_enable = 0x200,
    Line_8n1_fifo = 0x70,  // 8 data bits, FIFOs enabled, no parity, 1 stop bit
    Irq_rx = 0x10,
    Irq_rx_timeout = 0x40,
    Irq_all = 0x7ff,
  };

  // How many times a wait reads the flag register before it gives up. A
  // device register read takes 50 ns or more on any core this runs on (far
  // longer under an emulator), so the wait lasts 10 ms or more: ten bytes'
  // time at 9600 baud, where a working UART frees a FIFO slot in one.
  static constexpr unsigned long tx_wait_reads = 200000;

  // ref_clock: the UART's reference clock in Hz, 0 when not known.
  explicit Pl011_uart(uint32_t ref_clock) : ref_clock(ref_clock) {}

  bool attach(Register_block *regs) override;
  void detach() override;
  bool set_mode(uint32_t mode, uint32_t baud) override;
  int read_char(bool blocking) override;
  bool char_ready() override;
  // With blocking, a byte waits for room at most one bounded wait; the
  // bytes sent before the first that found none are returned.
  int write(const char *bytes, unsigned long count, bool blocking) override;
  void ack_rx_irq() override;
  bool set_rx_irq(bool on) override;

  uint32_t ref_clock;

private:
  uint32_t flags();
  void wait_idle();
  bool wait_tx_not_full();
};
