// The interface of every console device. Bytes go out and come in as they
// are; the console adds the CR before every LF (support.cc).
// Layer: support [loader_support].
#pragma once

#include <stdint.h>

class Register_block;

class Serial_device {
public:
  // Takes the device's registers and brings it up: lets bytes still queued
  // go out, resets it and enables it at a default mode. False when it cannot.
  virtual bool attach(Register_block *regs) = 0;
  virtual ~Serial_device() {}
  // Lets go of the registers; the device keeps running as it is.
  virtual void detach() = 0;
  // Sets the frame format (mode: the driver's own code; a driver with one
  // format ignores it) and the rate in baud; false when the rate cannot be
  // set. A device without a known reference clock keeps its rate.
  virtual bool set_mode(uint32_t mode, uint32_t baud) = 0;
  // The next received byte (0 to 255), or -1 when none is there and
  // blocking is false; with blocking, waits for one.
  virtual int read_char(bool blocking) = 0;
  // True when read_char would return a byte at once.
  virtual bool char_ready() = 0;
  // Sends count bytes; with blocking, waits for room and returns count
  // (a driver whose wait is bounded returns fewer when a byte found no room
  // throughout it); without, returns how many fitted (0 to count).
  virtual int write(const char *bytes, unsigned long count, bool blocking) = 0;
  // Clears the receive interrupt once its bytes are read.
  virtual void ack_rx_irq() = 0;
  // Turns the receive interrupt on or off; false when the device has none.
  virtual bool set_rx_irq(bool on) = 0;

protected:
  Register_block *regs_ = nullptr;
};
