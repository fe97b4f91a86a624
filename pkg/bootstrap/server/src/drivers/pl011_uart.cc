// Polled PL011: every wait a bounded poll of the flag register except the
// wait for a received byte.
// Layer: platform and board [loader_platform].
#include "pl011_uart.h"

#include "register_block.h"

uint32_t Pl011_uart::flags() { return regs_->read32(Flags); }

// The rate registers take effect only with the next line control write, and
// changing them while a byte leaves garbles it.
void Pl011_uart::wait_idle() {
  for (unsigned long n = 0; n < tx_wait_reads; ++n)
    if (!(flags() & Flag_busy)) return;
}

bool Pl011_uart::wait_tx_not_full() {
  for (unsigned long n = 0; n < tx_wait_reads; ++n)
    if (!(flags() & Flag_tx_full)) return true;
  return false;
}

bool Pl011_uart::attach(Register_block *regs) {
  regs_ = regs;
  // Without a clock the rate cannot be set, and the UART may be an SBSA one
  // without a control register: it stays as the firmware left it.
  if (!ref_clock) return true;
  if (regs_->read32(Control) & Control_enable) return true;  // in use: keep it
  set_mode(0, 115200);
  regs_->write32(Control, Control_enable | Control_tx_enable | Control_rx_enable);
  return true;
}

// The firmware's console keeps working after the loader lets go.
void Pl011_uart::detach() {}

bool Pl011_uart::set_mode(uint32_t, uint32_t baud) {
  if (!ref_clock || !baud) return false;
  // The divisor in 64ths: ref_clock / (16 * baud), rounded.
  uint64_t divisor = (uint64_t(ref_clock) * 4 + baud / 2) / baud;
  uint64_t integer = divisor >> 6;
  if (integer == 0 || integer > 0xffff) return false;
  wait_idle();
  uint32_t control = regs_->read32(Control);
  regs_->write32(Control, control & ~uint32_t(Control_enable));
  regs_->write32(Int_baud, uint32_t(integer));
  regs_->write32(Frac_baud, uint32_t(divisor & 63));
  regs_->write32(Line_control, Line_8n1_fifo);
  regs_->write32(Control, control);
  return true;
}

bool Pl011_uart::char_ready() { return !(flags() & Flag_rx_empty); }

int Pl011_uart::read_char(bool blocking) {
  while (!char_ready())
    if (!blocking) return -1;
  // Bits 8 to 11 carry the byte's receive errors.
  return int(regs_->read32(Data) & 0xff);
}

int Pl011_uart::write(const char *bytes, unsigned long count, bool blocking) {
  for (unsigned long i = 0; i < count; ++i) {
    if (blocking ? !wait_tx_not_full() : (flags() & Flag_tx_full)) return int(i);
    regs_->write32(Data, uint8_t(bytes[i]));
  }
  return int(count);
}

void Pl011_uart::ack_rx_irq() { regs_->write32(Irq_clear, Irq_rx | Irq_rx_timeout); }

bool Pl011_uart::set_rx_irq(bool on) {
  regs_->write32(Irq_clear, Irq_all);
  regs_->write32(Irq_mask, on ? uint32_t(Irq_rx | Irq_rx_timeout) : 0u);
  return true;
}
