// Polled 16550: every wait a bounded poll of Line Status except the wait for
// a received byte.
// Layer: platform and board [loader_platform].
#include "ns16550_uart.h"

#include "register_block.h"

uint32_t Ns16550_uart::in(Reg r) {
  switch (io_width) {
  case 4: return regs_->read32(r) & 0xff;
  case 2: return regs_->read16(r) & 0xff;
  default: return regs_->read8(r);
  }
}

void Ns16550_uart::out(Reg r, uint32_t value) {
  switch (io_width) {
  case 4: regs_->write32(r, value); break;
  case 2: regs_->write16(r, value); break;
  default: regs_->write8(r, value); break;
  }
}

// Before the divisor changes, what the firmware still sends leaves the
// shifter; a DesignWare UART also ignores line control writes while busy.
void Ns16550_uart::wait_tx_idle() {
  for (unsigned long n = 0; n < tx_wait_reads; ++n)
    if (status() & Status_tx_idle) return;
}

bool Ns16550_uart::wait_tx_empty() {
  for (unsigned long n = 0; n < tx_wait_reads; ++n)
    if (status() & Status_tx_empty) return true;
  return false;
}

// Line settings stay as the firmware made them; the loader polls, so the
// UART raises no interrupt.
bool Ns16550_uart::attach(Register_block *regs) {
  regs_ = regs;
  out(Irq_enable, 0);
  return true;
}

// The firmware's console keeps working after the loader lets go.
void Ns16550_uart::detach() {}

bool Ns16550_uart::set_mode(uint32_t, uint32_t baud) {
  if (!ref_clock || !baud) return false;
  // ref_clock / (16 * baud), rounded.
  uint32_t divisor = uint32_t((uint64_t(ref_clock) + 8ull * baud) / (16ull * baud));
  if (divisor == 0 || divisor > 0xffff) return false;
  wait_tx_idle();
  out(Line_control, Divisor_latch | Line_8n1);
  out(Data, divisor & 0xff);
  out(Irq_enable, divisor >> 8);
  out(Line_control, Line_8n1);
  out(Fifo_control, Fifo_enable_clear);
  return true;
}

bool Ns16550_uart::char_ready() { return status() & Status_data_ready; }

int Ns16550_uart::read_char(bool blocking) {
  while (!char_ready())
    if (!blocking) return -1;
  return int(in(Data));
}

int Ns16550_uart::write(const char *bytes, unsigned long count, bool blocking) {
  for (unsigned long i = 0; i < count; ++i) {
    if (blocking ? !wait_tx_empty() : !(status() & Status_tx_empty)) return int(i);
    out(Data, uint8_t(bytes[i]));
  }
  return int(count);
}

// Reading the received bytes clears the receive interrupt.
void Ns16550_uart::ack_rx_irq() {}

bool Ns16550_uart::set_rx_irq(bool on) {
  out(Irq_enable, on ? uint32_t(Irq_rx_data) : 0u);
  return true;
}
