// Memory-mapped register access.
// Layer: platform and board [loader_platform].
#include "register_block.h"

namespace {

// The shift scales the offset alone, whatever the width of T: offset 5 with shift 2 gives base +
// 0x14 for byte and word accesses alike.
template <typename T>
volatile T *reg(uint64_t base, uint8_t shift, unsigned long offset) {
  return reinterpret_cast<volatile T *>(base + (uint64_t(offset) << shift));
}

}  // namespace

// Has to stay the same sum as in reg, or the address returned differs from the one accessed.
unsigned long Mmio_register_block::reg_address(unsigned long offset) {
  return base + (uint64_t(offset) << shift);
}

uint32_t Mmio_register_block::read8(unsigned long offset) {
  return *reg<uint8_t>(base, shift, offset);
}

uint32_t Mmio_register_block::read16(unsigned long offset) {
  return *reg<uint16_t>(base, shift, offset);
}

uint32_t Mmio_register_block::read32(unsigned long offset) {
  return *reg<uint32_t>(base, shift, offset);
}

void Mmio_register_block::write8(unsigned long offset, uint32_t value) {
  *reg<uint8_t>(base, shift, offset) = uint8_t(value);
}

// Bits 16 to 31 of value are dropped: 0x12345 is stored as 0x2345.
void Mmio_register_block::write16(unsigned long offset, uint32_t value) {
  *reg<uint16_t>(base, shift, offset) = uint16_t(value);
}

void Mmio_register_block::write32(unsigned long offset, uint32_t value) {
  *reg<uint32_t>(base, shift, offset) = value;
}
