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

inline uint16_t le_read16(const void *p) { return uint16_t(le_read(p, 2)); }
inline uint32_t le_read32(const void *p) { return uint32_t(le_read(p, 4)); }
inline uint64_t le_read64(const void *p) { return le_read(p, 8); }
inline void le_write16(void *p, uint16_t v) { le_write(p, v, 2); }
inline void le_write32(void *p, uint32_t v) { le_write(p, v, 4); }
inline void le_write64(void *p, uint64_t v) { le_write(p, v, 8); }
