// The interface of every console device.
#pragma once

#include <stdint.h>

class Register_block;

class Serial_device {
public:
  virtual bool attach(Register_block *regs) = 0;
  virtual ~Serial_device() {}
  virtual void detach() = 0;
  virtual bool set_mode(uint32_t mode, uint32_t baud) = 0;
  virtual int read_char(bool blocking) = 0;
  virtual bool char_ready() = 0;
  virtual int write(const char *bytes, unsigned long count, bool blocking) = 0;
  virtual void ack_rx_irq() = 0;
  virtual bool set_rx_irq(bool on) = 0;

protected:
  Register_block *regs_ = nullptr;
};
