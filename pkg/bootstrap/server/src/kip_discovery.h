// Finding the kernel info page and the kernel options record in the loaded kernel.
// Layer: format readers [loader_formats].
#pragma once

#include <stdint.h>
#include <string.h>

#include "module_desc.h"
#include "kernel_info.h"
#include "phys_memory.h"

struct Segment_query {
  Module_desc mod;
  uint32_t kind;
  uint64_t found_addr;
  uint64_t found_size;
};

int match_segment_kind(void *ctx, uint64_t p_offset, uint64_t p_filesz, uint64_t p_paddr,
                       uint64_t p_vaddr, uint64_t p_memsz, uint64_t p_align, uint32_t flags);

q9_kernel_info_t *find_kip(Module_desc const &kernel, unsigned long long offset, unsigned node);
Kernel_options *find_kernel_options(Module_desc const &kernel, unsigned long long offset,
                                    unsigned node, q9_kernel_info_t *kip);
void copy_feature_strings(q9_kernel_info_t const *first, q9_kernel_info_t *other);
void fill_utest_opts(const char *cmdline, q9_kernel_info_t *kip);

// The version string and the feature strings behind it, each NUL-ended, up
// to an empty string.
inline char *feature_strings(q9_kernel_info_t *kip) {
  return const_cast<char *>(
      phys_string(phys_address_of(kip) + kip::strings_unit * kip->raw[kip::off_strings_offset]));
}

// Calls visit(s) for every feature string, the version string not counted.
template <typename Visit>
void for_each_feature(q9_kernel_info_t *kip, Visit visit) {
  char *s = feature_strings(kip);
  s += strlen(s) + 1;
  for (; *s; s += strlen(s) + 1) visit(s);
}
