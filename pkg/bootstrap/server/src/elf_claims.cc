// Claims for the segments of an image.
// Layer: modules [loader_modules].
#include "elf_claims.h"

#include "boot_lists.h"
#include "elf_reader.h"
#include "firmware_hooks.h"
#include "page.h"
#include "region.h"

namespace {

// The pages claimed next: one run that grows while segments keep touching it.
struct Claim_walk {
  Module_desc mod;  // first: elf_walk reads it
  unsigned long long offset;
  bool pending;
  unsigned long long first;  // first byte of the run's first page
  unsigned long long last;   // last byte of its last page
};

void flush(Claim_walk &w) {
  if (w.pending) claim_memory(w.first, w.last, Claim_use::Code);
  w.pending = false;
}

int claim_segment(void *ctx, uint64_t, uint64_t, uint64_t p_paddr, uint64_t, uint64_t p_memsz,
                  uint64_t, uint32_t flags) {
  Claim_walk &w = *static_cast<Claim_walk *>(ctx);
  if (!(flags & Sect_alloc) || p_memsz == 0) return 0;
  unsigned long long begin = p_paddr + w.offset;
  unsigned long long end = begin + p_memsz - 1;
  if (end < begin || !ram_list.contains(Region(begin, end))) return 0;

  unsigned long long first = page::down(begin);
  unsigned long long last = page::last_byte(end);
  bool touches = w.pending && first <= w.last + 1 && last + 1 >= w.first;
  if (!touches) {
    flush(w);
    w = Claim_walk{w.mod, w.offset, true, first, last};
    return 0;
  }
  if (first < w.first) w.first = first;
  if (last > w.last) w.last = last;
  return 0;
}

}  // namespace

void claim_image_segments(Module_desc const &mod, unsigned long long offset) {
  Claim_walk w{mod, offset, false, 0, 0};
  // A broken image is reported by the copy walk that follows.
  elf_walk(claim_segment, &w, nullptr, nullptr);
  flush(w);
}
