// Driver for the Cadence UART of the ZynqMP processor system, polled.
// Layer: platform and board [loader_platform].
#pragma once

#include <stdint.h>

#include "../serial_device.h"

class Cadence_uart : public Serial_device {
public:
  // Register offsets; every access is 32 bits wide.
  enum Reg : unsigned long {
    Control = 0x00,
    Mode = 0x04,
    Irq_enable = 0x08,
    Irq_disable = 0x0c,
    Irq_status = 0x14,
    Baud_generator = 0x18,
    Rx_trigger = 0x20,
    Channel_status = 0x2c,
    Fifo = 0x30,
    Baud_divider = 0x34,
  };

  enum : uint32_t {
    Control_reset_rx_tx = 0x03,
    Control_enable_rx_tx = 0x14,
    Control_disable_rx_tx = 0x28,
    Mode_8n1 = 0x20,
    Irq_rx_trigger = 0x01,
    Status_rx_empty = 0x02,
    Status_tx_empty = 0x08,
    Status_tx_full = 0x10,
    Status_tx_active = 0x800,
  };

  // How many times a wait reads Channel Status before it goes on regardless.
  static constexpr unsigned long status_reads_max = 3000001;
  // How many times a write that may give up (give_up_when_full) reads
  // Channel Status for room before it does: as the PL011's tx_wait_reads.
  static constexpr unsigned long tx_wait_reads = 200000;

  explicit Cadence_uart(uint32_t ref_clock) : ref_clock(ref_clock) {}

  bool attach(Register_block *regs) override;
  void detach() override;
  bool set_mode(uint32_t mode, uint32_t baud) override;
  int read_char(bool blocking) override;
  bool char_ready() override;
  int write(const char *bytes, unsigned long count, bool blocking) override;
  void ack_rx_irq() override;
  bool set_rx_irq(bool on) override;

  // From now on a blocking write stops at a byte that finds no room within
  // tx_wait_reads status reads and returns the bytes sent before it, so that
  // a console can give the UART up. Without it the byte goes out regardless
  // after status_reads_max reads, as the ZynqMP board's console wants.
  void give_up_when_full() { gives_up_ = true; }

  uint32_t ref_clock;

private:
  uint32_t status();
  void wait_tx_drained();
  bool wait_tx_not_full(unsigned long reads);

  bool gives_up_ = false;
};
