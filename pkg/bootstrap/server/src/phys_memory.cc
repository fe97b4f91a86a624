// The range operations on the host: through the installed model of
// physical memory, or on the host's own memory when there is none. The
// board's are inline in phys_memory.h.
// Layer: support [loader_support].
#include "phys_memory.h"

#if __STDC_HOSTED__

namespace {

Phys_memory *model;

void *own(uint64_t pa) { return reinterpret_cast<void *>(uintptr_t(pa)); }

// Bytes a model hands over at a time for the operations built on read.
constexpr uint64_t chunk = 64 * 1024;

}  // namespace

void set_phys_memory(Phys_memory *m) { model = m; }
Phys_memory *phys_memory() { return model; }

void *phys_view(uint64_t pa, uint64_t size) { return model ? model->view(pa, size) : own(pa); }

void phys_move(uint64_t dest, uint64_t src, uint64_t size) {
  if (model)
    model->move(dest, src, size);
  else
    memmove(own(dest), own(src), size_t(size));
}

void phys_copy(uint64_t dest, uint64_t src, uint64_t size) {
  if (model)
    model->move(dest, src, size);
  else
    memcpy(own(dest), own(src), size_t(size));
}

void phys_fill(uint64_t dest, uint8_t value, uint64_t size) {
  if (model)
    model->fill(dest, value, size);
  else
    memset(own(dest), value, size_t(size));
}

void phys_read(void *to, uint64_t src, uint64_t size) {
  if (model)
    model->read(to, src, size);
  else
    memcpy(to, own(src), size_t(size));
}

void phys_write(uint64_t dest, const void *from, uint64_t size) {
  if (model)
    model->write(dest, from, size);
  else
    memcpy(own(dest), from, size_t(size));
}

uint64_t phys_address_of(const void *p) {
  return model ? model->address_of(p) : uint64_t(reinterpret_cast<uintptr_t>(p));
}

int phys_compare(uint64_t pa, const void *bytes, uint64_t size) {
  if (!model) return memcmp(own(pa), bytes, size_t(size));
  unsigned char part[chunk];
  auto b = static_cast<const unsigned char *>(bytes);
  for (uint64_t done = 0; done < size;) {
    uint64_t n = size - done < chunk ? size - done : chunk;
    model->read(part, pa + done, n);
    if (int c = memcmp(part, b + done, size_t(n))) return c;
    done += n;
  }
  return 0;
}

uint64_t phys_find_byte(uint64_t pa, uint8_t value, uint64_t size) {
  if (!model) {
    const void *p = memchr(own(pa), value, size_t(size));
    return p ? uint64_t(static_cast<const unsigned char *>(p) -
                        static_cast<unsigned char *>(own(pa)))
             : size;
  }
  // Small steps first: a string is usually short, and what lies behind it
  // (module data) need not be read.
  unsigned char part[chunk];
  for (uint64_t done = 0, step = 256; done < size; step = chunk) {
    uint64_t n = size - done < step ? size - done : step;
    model->read(part, pa + done, n);
    if (const void *p = memchr(part, value, size_t(n)))
      return done + uint64_t(static_cast<const unsigned char *>(p) - part);
    done += n;
  }
  return size;
}

void phys_md5_text(uint64_t pa, uint64_t size, char text[md5_text_size]) {
  if (!model) {
    md5_text_of(own(pa), size_t(size), text);
    return;
  }
  Md5_state s;
  md5_init(&s);
  unsigned char part[chunk];
  for (uint64_t done = 0; done < size;) {
    uint64_t n = size - done < chunk ? size - done : chunk;
    model->read(part, pa + done, n);
    md5_update(&s, part, size_t(n));
    done += n;
  }
  uint8_t digest[md5_digest_size];
  md5_final(&s, digest);
  md5_text(digest, text);
}

#endif
