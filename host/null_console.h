// A console for a host run of the loader that nobody watches: it drops what
// the loader writes (counting the bytes) and answers every key request at
// once, as a user at the board would. The fuzz targets and the planner use
// it; the planner reads the loader's text from the C library's output.
#pragma once

#include "pkg/bootstrap/server/src/serial_device.h"

namespace host {

class Null_console : public Serial_device {
public:
  bool attach(Register_block *) override { return true; }
  void detach() override {}
  bool set_mode(uint32_t, uint32_t) override { return true; }
  int read_char(bool) override { return 'k'; }
  bool char_ready() override { return true; }
  int write(const char *, unsigned long count, bool) override {
    bytes += count;
    return int(count);
  }
  void ack_rx_irq() override {}
  bool set_rx_irq(bool) override { return false; }

  unsigned long long bytes = 0;
};

}  // namespace host
