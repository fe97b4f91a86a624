// Polled Cadence UART: 8N1, no interrupts, every wait a bounded status poll
// except the wait for a received byte.
// Layer: platform and board [loader_platform].
#include "cadence_uart.h"

#include "register_block.h"

uint32_t Cadence_uart::status() { return regs_->read32(Channel_status); }

// The firmware's own driver may still have bytes queued in this UART; the
// reset in attach would throw them away.
void Cadence_uart::wait_tx_drained() {
  for (unsigned long n = 0; n < status_reads_max; ++n) {
    uint32_t s = status();
    if ((s & Status_tx_empty) && !(s & Status_tx_active)) return;
  }
}

bool Cadence_uart::wait_tx_not_full(unsigned long reads) {
  for (unsigned long n = 0; n < reads; ++n)
    if (!(status() & Status_tx_full)) return true;
  return false;
}

bool Cadence_uart::attach(Register_block *regs) {
  regs_ = regs;
  wait_tx_drained();
  regs_->write32(Control, Control_reset_rx_tx);
  set_mode(0, 115200);
  regs_->write32(Control, Control_enable_rx_tx);
  return true;
}

void Cadence_uart::detach() { regs_->write32(Control, Control_disable_rx_tx); }

bool Cadence_uart::set_mode(uint32_t, uint32_t baud) {
  if (ref_clock) {
    // bit rate = ref_clock / (generator * (divider + 1))
    regs_->write32(Baud_divider, 4);
    regs_->write32(Baud_generator, ref_clock / baud / 5);
  }
  regs_->write32(Mode, Mode_8n1);
  return true;
}

bool Cadence_uart::char_ready() { return !(status() & Status_rx_empty); }

int Cadence_uart::read_char(bool blocking) {
  while (!char_ready())
    if (!blocking) return -1;
  regs_->write32(Irq_status, Irq_rx_trigger);
  return int(regs_->read32(Fifo));
}

int Cadence_uart::write(const char *bytes, unsigned long count, bool blocking) {
  if (count == 0) return 0;
  for (unsigned long i = 0; i < count; ++i) {
    if (!blocking && (status() & Status_tx_full)) return int(i);
    // A FIFO that never drains does not stop the loader: unless the UART
    // may be given up, the byte goes out regardless after the bounded wait.
    if (!wait_tx_not_full(gives_up_ ? tx_wait_reads : status_reads_max) && gives_up_)
      return int(i);
    regs_->write32(Fifo, uint8_t(bytes[i]));
  }
  return int(count);
}

void Cadence_uart::ack_rx_irq() { regs_->write32(Irq_status, Irq_rx_trigger); }

bool Cadence_uart::set_rx_irq(bool on) {
  regs_->write32(Rx_trigger, 1);
  regs_->write32(Irq_status, 0xffffffff);
  regs_->write32(Irq_enable, on ? uint32_t(Irq_rx_trigger) : 0u);
  // Interrupt Enable only sets mask bits; clearing one takes Interrupt Disable.
  if (!on) regs_->write32(Irq_disable, Irq_rx_trigger);
  return true;
}
