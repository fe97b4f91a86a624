// Driver for 16550-compatible UARTs (ns16550a, the Synopsys DesignWare APB
// UART), polled. Register r lies at r << shift in the register block (the
// block applies the shift); each access has the width the machine's
// description gives: 1, 2 or 4 bytes (any other width is taken as 1).
//
// The firmware has usually set the UART up as its own console: attach
// leaves its line settings alone, and set_mode programs the rate only when
// the reference clock is known. Every wait is bounded (tx_wait_reads), so a
// UART that never takes a byte costs one bounded wait, after which write
// says so.
// Layer: platform and board [loader_platform].
#pragma once

#include <stdint.h>

#include "../serial_device.h"

class Ns16550_uart : public Serial_device {
public:
  // Register numbers (before the shift).
  enum Reg : unsigned long {
    Data = 0,  // receive buffer / transmit holding; divisor low with the latch bit
    Irq_enable = 1,  // divisor high with the latch bit
    Fifo_control = 2,
    Line_control = 3,
    Line_status = 5,
  };

  enum : uint32_t {
    Divisor_latch = 0x80,
    Line_8n1 = 0x03,
    Fifo_enable_clear = 0x07,  // FIFOs on, both cleared
    Irq_rx_data = 0x01,
    Status_data_ready = 0x01,
    Status_tx_empty = 0x20,  // transmit holding register / FIFO empty
    Status_tx_idle = 0x40,   // and the shifter too
  };

  // How many times a wait reads Line Status before it gives up: 10 ms or
  // more, as for the PL011 (Pl011_uart::tx_wait_reads).
  static constexpr unsigned long tx_wait_reads = 200000;

  // ref_clock: the UART's reference clock in Hz, 0 when not known;
  // io_width: the access width in bytes.
  Ns16550_uart(uint32_t ref_clock, uint8_t io_width) : ref_clock(ref_clock), io_width(io_width) {}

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
  uint8_t io_width;

private:
  uint32_t in(Reg r);
  void out(Reg r, uint32_t value);
  uint32_t status() { return in(Line_status); }
  void wait_tx_idle();
  bool wait_tx_empty();
};
