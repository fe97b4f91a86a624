// The ZynqMP board: UART description for the kernel, serial console, reset.
// Layer: platform and board [loader_platform].
#include "platform_zynqmp.h"

#include <string.h>

#include "../ARCH-arm64/delay.h"
#include "../drivers/cadence_uart.h"
#include "../drivers/register_block.h"
#include "../fw-uefi/efi_tcg2.h"
#include "../reset.h"
#include "../include/le_bytes.h"
#include "../ram_scan.h"
#include "../support.h"

namespace {

enum : uint8_t { Uart_access_mmio = 2 };

// Bytes the description does not name stay zero.
void describe_kernel_uart(unsigned char *kernel_uart) {
  memset(kernel_uart, 0, kopts::uart_size);
  le_write32(kernel_uart + kopts::uart_off_clock, Platform_zynqmp::uart_ref_clock);
  le_write32(kernel_uart + kopts::uart_off_baud, Platform_zynqmp::uart_baud);
  le_write16(kernel_uart + kopts::uart_off_irq, Platform_zynqmp::uart_irq);
  kernel_uart[kopts::uart_off_shift] = 0;
  kernel_uart[kopts::uart_off_access] = Uart_access_mmio;
  le_write64(kernel_uart + kopts::uart_off_base, Platform_zynqmp::uart_base);
}

}  // namespace

void Platform_zynqmp::kernel_uart(unsigned char *out) const { describe_kernel_uart(out); }

void Platform_zynqmp::init() {
  static Cadence_uart uart(uart_ref_clock);
  static Mmio_register_block uart_mmio(uart_base, 0);
  uart.attach(uart_regs_ ? uart_regs_ : &uart_mmio);
  uart.set_mode(3, uart_baud);
  set_console_device(&uart);
}

void Platform_zynqmp::setup_ram() {
  scan_ram();
  after_ram_scan();
}

void Platform_zynqmp::reboot() {
  Mmio_register_block slcr(slcr_base, 0);
  Register_block *regs = reset_regs_ ? reset_regs_ : &slcr;
  regs->write32(slcr_unlock, slcr_unlock_key);
  regs->write32(slcr_ps_reset, 1);
  // On a ZynqMP no reset controller answers these writes; what resets the
  // board there is the firmware.
  delay_microseconds(reset_wait_us);
  firmware_reset();
}

Platform_zynqmp zynqmp_platform;
PLATFORM_TABLE_ENTRY(zynqmp_platform);

Measurer *Platform_zynqmp::tpm() { return efi_tcg2_measurer(); }
