// The firmware's text console as the loader's console device until the board
// installs its serial port.
// Layer: platform and board [loader_platform].
#pragma once

#include <stdint.h>

#include "../serial_device.h"

class Efi_console : public Serial_device {
public:
  bool attach(Register_block *) override { return true; }
  void detach() override {}
  bool set_mode(uint32_t, uint32_t) override { return true; }
  int read_char(bool blocking) override;
  bool char_ready() override;
  int write(const char *bytes, unsigned long count, bool blocking) override;
  void ack_rx_irq() override {}
  bool set_rx_irq(bool) override { return false; }

  // A key char_ready has read ahead from the firmware, 0 when none.
  uint16_t pending_key = 0;
};

extern Efi_console efi_console;
