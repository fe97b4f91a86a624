// Access to one device's registers by register offset.
// Layer: platform and board [loader_platform].
#pragma once

#include <stdint.h>

class Register_block {
public:
  virtual uint32_t read8(unsigned long offset) = 0;
  virtual uint32_t read16(unsigned long offset) = 0;
  virtual uint32_t read32(unsigned long offset) = 0;
  virtual void write8(unsigned long offset, uint32_t value) = 0;
  virtual void write16(unsigned long offset, uint32_t value) = 0;
  virtual void write32(unsigned long offset, uint32_t value) = 0;
  virtual unsigned long reg_address(unsigned long offset) = 0;
  virtual void idle() {}
  virtual ~Register_block() {}
};

// Memory-mapped registers: register r lies at base + (r << shift). Every
// access is one volatile load or store of exactly the given width, so the
// compiler neither merges, splits, reorders nor drops it.
class Mmio_register_block : public Register_block {
public:
  constexpr Mmio_register_block(unsigned long base, uint8_t shift) : base(base), shift(shift) {}

  uint32_t read8(unsigned long offset) override;
  uint32_t read16(unsigned long offset) override;
  uint32_t read32(unsigned long offset) override;
  void write8(unsigned long offset, uint32_t value) override;
  void write16(unsigned long offset, uint32_t value) override;
  void write32(unsigned long offset, uint32_t value) override;
  unsigned long reg_address(unsigned long offset) override;

  uint64_t base;
  uint8_t shift;
};
