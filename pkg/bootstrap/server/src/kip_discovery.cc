// Finding the kernel info pages and the kernel options records in the loaded
// kernel, and the kernel's feature strings.
// Layer: format readers [loader_formats].
#include "kip_discovery.h"

#include <stdio.h>
#include <string.h>

#include "elf_reader.h"
#include "include/le_bytes.h"
#include "option_text.h"
#include "boot_lists.h"
#include "support.h"

namespace {

const char utest_option[] = "-utest_opts=";
constexpr size_t utest_option_length = sizeof(utest_option) - 1;
constexpr size_t placeholder_length = sizeof(kip::utest_placeholder) - 1;
using kip::strings_unit;

bool find_segment(Module_desc const &kernel, uint32_t kind_code, Segment_query &q) {
  q.mod = kernel;
  q.kind = sect_kind(kind_code);
  q.found_addr = 0;
  q.found_size = 0;
  const char *error;
  return elf_walk(match_segment_kind, &q, &error, nullptr) == 1;
}

Region const *kern_region_holding(uint64_t addr) {
  Region_list *regions = &regions_list;
  for (Region const *r = regions->begin(); r != regions->end(); ++r)
    if (r->type() == Region::Kern && r->begin() <= addr && addr <= r->end()) return r;
  return nullptr;
}

// The KIP and the options record are written to: every byte of them must lie
// in the loaded kernel, whose segments are the Kern regions.
bool inside_loaded_kernel(uint64_t addr, uint64_t size) {
  uint64_t last = addr + size - 1;
  if (last < addr) return false;
  for (uint64_t pos = addr;;) {
    Region const *r = kern_region_holding(pos);
    if (!r) return false;
    if (r->end() >= last) return true;
    pos = r->end() + 1;
  }
}

[[noreturn]] void reject_kip(uint64_t addr, const char *why) {
  printf("  kernel info page at %lx %s\n", (unsigned long)addr, why);
  panic("could not find kernel info page, maybe your kernel is too old");
}

// One past the end of the loaded kernel memory that runs on from addr
// without a gap; addr itself when addr is not in it.
uint64_t loaded_kernel_end(uint64_t addr) {
  uint64_t pos = addr;
  while (Region const *r = kern_region_holding(pos)) {
    if (r->end() == ~0ull) return ~0ull;
    pos = r->end() + 1;
  }
  return pos;
}

// The version and feature strings up to the empty string that ends them.
bool strings_inside_loaded_kernel(uint64_t addr) {
  uint64_t end = loaded_kernel_end(addr);
  for (uint64_t s = addr, left = end - addr; left > 0;) {
    if (*phys_string(s) == 0) return true;
    uint64_t n = phys_find_byte(s, 0, left);
    if (n == left) return false;
    s += n + 1;
    left -= n + 1;
  }
  return false;
}

// The strings belong to the page: running on behind it, they are in memory
// the kernel may use otherwise (the next node's page, for one). Already
// known to end in the loaded kernel. The boot goes on.
void warn_strings_outside_page(uint64_t addr, uint64_t strings) {
  const char *s = phys_string(strings);
  while (*s) s += strlen(s) + 1;
  uint64_t end = phys_address_of(s) + 1 - addr;  // behind the ending empty string
  if (end <= kip::page) return;
  printf("  WARNING: kernel info page at %lx: kip_strings_offset 0x%x puts its strings at bytes "
         "0x%lx-0x%lx, past the page's 0x%x bytes\n",
         (unsigned long)addr, (unsigned)((strings - addr) / strings_unit),
         (unsigned long)(strings - addr), (unsigned long)(end - 1), (unsigned)kip::page);
}

// The loader writes the memory descriptors into the slots the page offers
// and reads and fills the feature strings: both must lie in the loaded
// kernel, like the page itself.
void check_kip_contents(uint64_t addr) {
  auto k = static_cast<const unsigned char *>(phys_view(addr, kip::size));
  uint64_t slots = le_read32(k + kip::off_mem_desc_count);
  uint64_t descriptors = addr + le_read32(k + kip::off_mem_desc_offset);
  if (slots && !inside_loaded_kernel(descriptors, slots * kip::mem_desc_size))
    reject_kip(addr, "has its memory descriptors outside the loaded kernel");
  uint64_t strings = addr + strings_unit * k[kip::off_strings_offset];
  if (!strings_inside_loaded_kernel(strings))
    reject_kip(addr, "has its feature strings outside the loaded kernel");
  warn_strings_outside_page(addr, strings);
}

[[noreturn]] void reject_options(uint64_t addr, const char *why) {
  printf("  kernel options at %lx %s\n", (unsigned long)addr, why);
  panic("Could not find kernel options page");
}

q9_kernel_info_t *as_kip(uint64_t addr) { return phys_object<q9_kernel_info_t>(addr); }

bool has_kip_magic(uint64_t addr) {
  return le_read32(phys_view(addr, 4)) == kip::magic;
}

// One KIP per node, each at the start of its own page of the segment.
q9_kernel_info_t *kip_in_segment(uint64_t addr, uint64_t remaining, unsigned node) {
  while (remaining >= kip::size) {
    if (!inside_loaded_kernel(addr, kip::size)) reject_kip(addr, "lies outside the loaded kernel");
    q9_kernel_info_t *kip = as_kip(addr);
    if (kip->raw[kip::off_node] == node) {  // a node of 256 or more never matches
      if (!has_kip_magic(addr)) reject_kip(addr, "has no kernel info page magic");
      check_kip_contents(addr);
      printf("  found node %u kernel info page (via ELF) at %p\n", node, phys_ptr(addr));
      return kip;
    }
    if (remaining < kip::page + kip::size) break;
    addr += kip::page;
    remaining -= kip::page;
  }
  return nullptr;
}

// Kernels without a KIP program header: the first page start in the loaded
// kernel that holds the magic, for every node.
q9_kernel_info_t *scan_for_kip() {
  Region_list *regions = &regions_list;
  for (Region const *r = regions->begin(); r != regions->end(); ++r) {
    if (r->type() != Region::Kern) continue;
    uint64_t addr = (r->begin() + kip::page - 1) & ~uint64_t(kip::page - 1);
    if (addr < r->begin()) continue;
    // The magic word must lie in the region to be read at all.
    for (; addr < r->end() && r->end() - addr >= 3; addr += kip::page) {
      if (has_kip_magic(addr)) {
        if (!inside_loaded_kernel(addr, kip::size))
          reject_kip(addr, "lies outside the loaded kernel");
        check_kip_contents(addr);
        printf("  found kernel info page at %lx\n", (unsigned long)addr);
        return as_kip(addr);
      }
      if (addr + kip::page < addr) break;
    }
  }
  panic("could not find kernel info page, maybe your kernel is too old");
}

uint64_t options_in_segment(uint64_t addr, uint64_t remaining, unsigned node) {
  for (; remaining >= kopts::size; addr += kopts::size, remaining -= kopts::size) {
    if (!inside_loaded_kernel(addr, kopts::size))
      reject_options(addr, "lie outside the loaded kernel");
    auto rec = static_cast<const unsigned char *>(phys_view(addr, kopts::size));
    if (le_read32(rec + kopts::off_node) == node) {
      printf("  found node %u kernel options (via ELF) at %p\n", node, phys_ptr(addr));
      return addr;
    }
  }
  panic("Cannot find node in kernel options page");
}

}  // namespace

int match_segment_kind(void *ctx, uint64_t, uint64_t, uint64_t p_paddr, uint64_t,
                       uint64_t p_memsz, uint64_t, uint32_t flags) {
  Segment_query &q = *static_cast<Segment_query *>(ctx);
  if ((flags & Sect_kind_mask) != q.kind) return 0;
  q.found_addr = p_paddr;
  q.found_size = p_memsz;
  return 1;
}

q9_kernel_info_t *find_kip(Module_desc const &kernel, unsigned long long offset, unsigned node) {
  Segment_query q;
  if (find_segment(kernel, Sect_kind_kip, q))
    return kip_in_segment(q.found_addr + offset, q.found_size, node);
  return scan_for_kip();
}

Kernel_options *find_kernel_options(Module_desc const &kernel, unsigned long long offset,
                                    unsigned node, q9_kernel_info_t *kip) {
  Segment_query q;
  uint64_t addr;
  if (find_segment(kernel, Sect_kind_koptions, q)) {
    addr = options_in_segment(q.found_addr + offset, q.found_size, node);
  } else {
    printf("  assuming kernel options directly following the KIP.\n");
    addr = (phys_address_of(kip) + kip::size + kip::page - 1) & ~uint64_t(kip::page - 1);
    if (!inside_loaded_kernel(addr, kopts::size))
      reject_options(addr, "lie outside the loaded kernel");
  }

  auto rec = static_cast<const unsigned char *>(phys_view(addr, kopts::size));
  if (le_read32(rec + kopts::off_magic) != kopts::magic)
    panic("Could not find kernel options page");
  uint32_t version = le_read32(rec + kopts::off_version);
  if (version != kopts::version)
    panic("Cannot boot kernel with incompatible options version: %lu, need %u",
          (unsigned long)version, (unsigned)kopts::version);
  return static_cast<Kernel_options *>(phys_view(addr, kopts::size));
}

void copy_feature_strings(q9_kernel_info_t const *first, q9_kernel_info_t *other) {
  uint8_t units = first->raw[kip::off_strings_offset];
  const char *source = phys_string(phys_address_of(first) + strings_unit * units);
  const char *pos = source;
  while (*pos) pos += strlen(pos) + 1;
  size_t n = size_t(pos - source);

  uint64_t to = phys_address_of(other) + strings_unit * units;
  if (!inside_loaded_kernel(to, n + 1))
    reject_kip(phys_address_of(other), "has no room in the loaded kernel for the feature strings");
  other->raw[kip::off_strings_offset] = units;
  phys_move(to, phys_address_of(source), n);
  // The empty string that ends the list, so the copy is never left open.
  *static_cast<char *>(phys_view(to + n, 1)) = '\0';
}

void fill_utest_opts(const char *cmdline, q9_kernel_info_t *kip) {
  const char *option = cmdline ? find_option(cmdline, utest_option) : nullptr;
  if (!option) return;
  const char *value = option + utest_option_length;
  size_t length = word_length(value);

  // The version string is never a placeholder.
  for_each_feature(kip, [&](char *s) {
    if (strncmp(s, kip::utest_placeholder, placeholder_length) != 0) return;
    size_t room = strlen(s) - placeholder_length;
    if (length > room)
      printf("Warning: %s argument too long for feature placeholder. Truncated to fit.\n",
             utest_option);
    memcpy(s + placeholder_length, value, length < room ? length : room);
  });
}
