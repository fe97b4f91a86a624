// The loader's one way to physical memory: every module move, ELF load,
// fill, digest and every in-place structure (KIP, options record, module
// block, boot data) is reached through these range operations at the
// address that Address_map::phys_to_loader gives. On the board the
// translation is the identity and each operation is the plain C library
// call, inline: the board's code stays what it was. On the host a model of
// RAM may stand behind them (the planner's sparse store), so no range needs
// to be one contiguous host pointer and an address outside what is modelled
// is reported, not touched. Device registers and probed memory do not go
// here: they stay on their volatile register blocks and phys.h.
// Layer: support [loader_support].
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cpu.h"
#include "md5.h"

// The address as a pointer value: the board's translation, and what "%p"
// prints; on the host it must not be dereferenced.
inline void *phys_ptr(uint64_t pa) { return reinterpret_cast<void *>(uintptr_t(pa)); }

#if !__STDC_HOSTED__
// The physical address of a pointer into a view (the records behind the
// module header, a string behind its record).
inline uint64_t phys_address_of(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// size bytes at pa in place, for a structure the loader reads and writes
// field by field. The pointer is good for [pa, pa + size) only.
inline void *phys_view(uint64_t pa, uint64_t) { return phys_ptr(pa); }
// memmove between physical ranges (the module moves: hundreds of MiB).
inline void phys_move(uint64_t dest, uint64_t src, uint64_t size) {
  move_bytes(phys_ptr(dest), phys_ptr(src), size_t(size));
}
// memcpy between physical ranges that do not overlap.
inline void phys_copy(uint64_t dest, uint64_t src, uint64_t size) {
  memcpy(phys_ptr(dest), phys_ptr(src), size_t(size));
}
inline void phys_fill(uint64_t dest, uint8_t value, uint64_t size) {
  memset(phys_ptr(dest), value, size_t(size));
}
inline void phys_read(void *to, uint64_t src, uint64_t size) {
  memcpy(to, phys_ptr(src), size_t(size));
}
inline void phys_write(uint64_t dest, const void *from, uint64_t size) {
  memcpy(phys_ptr(dest), from, size_t(size));
}
// memcmp of size bytes at pa with the loader's own bytes.
inline int phys_compare(uint64_t pa, const void *bytes, uint64_t size) {
  return memcmp(phys_ptr(pa), bytes, size_t(size));
}
// Offset of the first byte value in [pa, pa + size), or size.
inline uint64_t phys_find_byte(uint64_t pa, uint8_t value, uint64_t size) {
  const void *p = memchr(phys_ptr(pa), value, size_t(size));
  return p ? uint64_t(static_cast<const unsigned char *>(p) -
                      static_cast<unsigned char *>(phys_ptr(pa)))
           : size;
}
// Whether [pa, pa + size) holds the byte value.
inline bool phys_holds_byte(uint64_t pa, uint8_t value, uint64_t size) {
  return memchr(phys_ptr(pa), value, size_t(size)) != nullptr;
}
inline void phys_md5_text(uint64_t pa, uint64_t size, char text[md5_text_size]) {
  md5_text_of(phys_ptr(pa), size_t(size), text);
}

#else

// The host's view: a model of physical memory installed by its user. Without
// one, physical addresses are the host's own addresses (the unit tests'
// buffers).
class Phys_memory {
public:
  virtual ~Phys_memory() {}
  virtual void *view(uint64_t pa, uint64_t size) = 0;
  virtual void move(uint64_t dest, uint64_t src, uint64_t size) = 0;
  virtual void fill(uint64_t dest, uint8_t value, uint64_t size) = 0;
  virtual void read(void *to, uint64_t src, uint64_t size) = 0;
  virtual void write(uint64_t dest, const void *from, uint64_t size) = 0;
  virtual uint64_t address_of(const void *p) = 0;
};

// The model the operations below use; null: the host's own memory.
void set_phys_memory(Phys_memory *model);
Phys_memory *phys_memory();

void *phys_view(uint64_t pa, uint64_t size);
void phys_move(uint64_t dest, uint64_t src, uint64_t size);
void phys_copy(uint64_t dest, uint64_t src, uint64_t size);
void phys_fill(uint64_t dest, uint8_t value, uint64_t size);
void phys_read(void *to, uint64_t src, uint64_t size);
void phys_write(uint64_t dest, const void *from, uint64_t size);
int phys_compare(uint64_t pa, const void *bytes, uint64_t size);
uint64_t phys_find_byte(uint64_t pa, uint8_t value, uint64_t size);
inline bool phys_holds_byte(uint64_t pa, uint8_t value, uint64_t size) {
  return phys_find_byte(pa, value, size) < size;
}
void phys_md5_text(uint64_t pa, uint64_t size, char text[md5_text_size]);
uint64_t phys_address_of(const void *p);

#endif

// The string at pa, which lies in the loaded image's boot data.
inline const char *phys_string(uint64_t pa) { return static_cast<const char *>(phys_view(pa, 1)); }

// Typed in-place view of a structure at pa.
template <class T>
inline T *phys_object(uint64_t pa) {
  return static_cast<T *>(phys_view(pa, sizeof(T)));
}
