// The C library functions the compiler and the firmware need, and CRC-32
// for the table headers.
#include "fw.h"

// Plain byte loops for the memory functions and a CRC-32 computed bit by bit, without a table.
// memmove relies on memcpy copying upwards, so that direction must stay.
extern "C" void *memcpy(void *dst, const void *src, size_t n) {
  auto d = static_cast<uint8_t *>(dst);
  auto s = static_cast<const uint8_t *>(src);
  while (n--)
    *d++ = *s++;
  return dst;
}

extern "C" void *memmove(void *dst, const void *src, size_t n) {
  if (dst <= src)
    return memcpy(dst, src, n);
  // With dst above src, copying from the end reads each overlapped byte before it is overwritten.
  auto d = static_cast<uint8_t *>(dst) + n;
  auto s = static_cast<const uint8_t *>(src) + n;
  while (n--)
    *--d = *--s;
  return dst;
}

extern "C" void *memset(void *dst, int c, size_t n) {
  auto d = static_cast<uint8_t *>(dst);
  while (n--)
    *d++ = static_cast<uint8_t>(c);
  return dst;
}

extern "C" int memcmp(const void *a, const void *b, size_t n) {
  auto p = static_cast<const uint8_t *>(a);
  auto q = static_cast<const uint8_t *>(b);
  for (; n; n--, p++, q++) {
    if (*p != *q)
      return *p < *q ? -1 : 1;
  }
  return 0;
}

uint32_t crc32(const void *data, size_t size) {
  auto p = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xFFFFFFFF;
  while (size--) {
    crc ^= *p++;
    // The negated low bit is all ones or zero, so the polynomial goes in only when a 1 is shifted
    // out.
    for (int i = 0; i < 8; i++)
      crc = (crc >> 1) ^ (0xEDB88320 & -(crc & 1));
  }
  return ~crc;
}
