// The Xilinx Zynq UltraScale+ MPSoC board: console on the first Cadence
// UART, reset through the system-level control registers.
// Layer: platform and board [loader_platform].
#pragma once

#include "../ARCH-arm64/platform.h"
#include "../boot_modules.h"
#include "../include/kernel_options_layout.h"
#include "../platform_tag.h"

class Register_block;

class Platform_zynqmp : public Platform_arm, public Boot_modules_image_mode {
public:
  static constexpr unsigned long uart_base = 0xff000000;
  static constexpr uint32_t uart_ref_clock = 99648000;
  static constexpr uint32_t uart_baud = 115200;
  static constexpr uint16_t uart_irq = 53;
  static constexpr unsigned long slcr_base = 0xf8000000;
  static constexpr unsigned long slcr_unlock = 0x008;
  static constexpr uint32_t slcr_unlock_key = 0xdf0d;
  static constexpr unsigned long slcr_ps_reset = 0x200;
  // How long reboot waits for the two reset writes to take effect before it
  // asks the firmware.
  static constexpr unsigned long reset_wait_us = 100000;

  // Its name is the image's platform tag, "zynqmp" for bootstrap.efi.
  constexpr Platform_zynqmp() : Platform_arm(platform_tag.name) {}

  void init() override;
  void setup_ram() override;
  Boot_modules_image_mode *boot_modules() override { return this; }
  bool probe() override { return true; }
  void reboot() override;
  void kernel_uart(unsigned char *out) const override;
  uint32_t kernel_uart_flags() const override { return kopts::F_uart_valid; }
  virtual void after_ram_scan() {}
  // EFI_TCG2_PROTOCOL where the test firmware offers it, with "-measure" only:
  // without it the board's firmware calls stay as they are.
  Measurer *tpm() override;

  // Host tests put recording register blocks in place of the UART window
  // and the reset registers; on the board both stay null and the memory-
  // mapped registers are used.
  void replace_register_blocks(Register_block *uart, Register_block *reset) {
    uart_regs_ = uart;
    reset_regs_ = reset;
  }

private:
  Register_block *uart_regs_ = nullptr;
  Register_block *reset_regs_ = nullptr;
};

extern Platform_zynqmp zynqmp_platform;
