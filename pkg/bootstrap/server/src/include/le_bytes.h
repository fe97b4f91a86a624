// Little-endian loads and stores at any alignment, byte by byte. Used for
// every handed-over format whose fields need not be aligned.
#pragma once

#include <stdint.h>

inline uint64_t le_read(const void *p, unsigned bytes) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  uint64_t v = 0;
  for (unsigned i = bytes; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

inline void le_write(void *p, uint64_t v, unsigned bytes) {
  uint8_t *b = static_cast<uint8_t *>(p);
  for (unsigned i = 0; i < bytes; ++i, v >>= 8) b[i] = uint8_t(v);
}

// The fixed widths spelt out byte by byte, so that the compiler sees one
// load or store of the width (the loader runs with alignment checks off)
// instead of a loop: the boot reads these fields thousands of times.
[[gnu::always_inline]] inline uint16_t le_read16(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return uint16_t(b[0] | b[1] << 8);
}
[[gnu::always_inline]] inline uint32_t le_read32(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
[[gnu::always_inline]] inline uint64_t le_read64(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24 |
         uint64_t(b[4]) << 32 | uint64_t(b[5]) << 40 | uint64_t(b[6]) << 48 | uint64_t(b[7]) << 56;
}
[[gnu::always_inline]] inline void le_write16(void *p, uint16_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
}
[[gnu::always_inline]] inline void le_write32(void *p, uint32_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v >> 16);
  b[3] = uint8_t(v >> 24);
}
[[gnu::always_inline]] inline void le_write64(void *p, uint64_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  for (unsigned i = 0; i < 8; ++i) b[i] = uint8_t(v >> 8 * i);
}
