// Filling the kernel info page: the memory map as descriptors, the entry
// addresses of root pager and root task, the module information block.
// Layer: modules [loader_modules].
#include "init_kip.h"

#include <stdio.h>
#include <string.h>

#include "include/le_bytes.h"
#include "phys_memory.h"
#include "support.h"

namespace {

uint64_t kip_word(q9_kernel_info_t const *kip, size_t offset, unsigned bytes) {
  return le_read(kip->raw + offset, bytes);
}

// Descriptor type of a region of the regions list; 0 for none.
unsigned descriptor_type(Region::Type type) {
  switch (type) {
    case Region::Gap:
    case Region::Boot:
    case Region::Ram: return 0;
    case Region::Kern: return kip::Md_reserved;
    case Region::Pager0: return kip::Md_pager0;
    case Region::Root: return kip::Md_boot;
    case Region::Arch: return kip::Md_arch;
    case Region::Info: return kip::Md_info;
  }
  return kip::Md_reserved;  // type values from 8 up
}

bool carries_sub_type(unsigned md_type) {
  return md_type == kip::Md_info || md_type == kip::Md_boot || md_type == kip::Md_arch;
}

unsigned count_region_descriptors(Region_list const *regions) {
  unsigned n = 0;
  for (Region const *r = regions->begin(); r != regions->end(); ++r)
    if (descriptor_type(r->type())) ++n;
  return n;
}

unsigned count_regions(Region_list const *list) { return unsigned(list->end() - list->begin()); }

// The loader and its host tests run little-endian only: a plain store writes
// le_write64's bytes at once, where -Os keeps le_write64 a loop over bytes.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptors are stored as they are");
void store_word(unsigned char *at, uint64_t word) { __builtin_memcpy(at, &word, sizeof word); }

void write_descriptor(Kip_mem_desc *md, uint64_t first_word, uint64_t last) {
  store_word(md->raw + kip::md_off_first_word, first_word);
  store_word(md->raw + kip::md_off_last, last);
}

// Only whole 1 KiB blocks inside the RAM region are described.
void write_ram_descriptor(Kip_mem_desc *md, Region const &r) {
  uint64_t first = (r.begin() + kip::md_block_size - 1) & kip::md_addr_mask;
  uint64_t last = ((r.end() + 1) & kip::md_addr_mask) - 1;
  write_descriptor(md, kip::md_first_word(kip::Md_conventional, 0, false, first), last);
}

// Every 1 KiB block that the region touches is described.
void write_region_descriptor(Kip_mem_desc *md, Region const &r, unsigned type) {
  unsigned sub_type = carries_sub_type(type) ? r.sub_type() : 0;
  write_descriptor(md, kip::md_first_word(type, sub_type, r.kip_flag(), r.begin()),
                   r.end() | ~kip::md_addr_mask);
}

void write_platform_name(q9_kernel_info_t *kip, const char *name) {
  unsigned char *field = kip->raw + kip::off_platform_name;
  memset(field, 0, kip::platform_name_size);
  if (name) strncpy(reinterpret_cast<char *>(field), name, kip::platform_name_size - 1);
}

}  // namespace

unsigned init_kip(q9_kernel_info_t *q9i, boot_info_t *bi, q9util_q9mod_info *mbi, Region_list *ram,
                  Region_list *regions) {
  uint32_t version = uint32_t(kip_word(q9i, kip::off_version, 4));
  if ((version & kip::version_mask) != kip::version_expected)
    panic("cannot load kernels other than Tarvek (KIP version 0x%08x, expected the 0x%08x family)",
          (unsigned)version, (unsigned)kip::version_expected);

  // The descriptors must not cover the page's fixed fields: said here, the
  // assertion below is for what cannot happen.
  uint32_t md_offset = uint32_t(kip_word(q9i, kip::off_mem_desc_offset, 4));
  if (md_offset < sizeof(*q9i))
    panic("Kernel info page: mem_desc_offset 0x%x lies inside the page's fixed fields; it must "
          "be at least 0x%x",
          (unsigned)md_offset, (unsigned)sizeof(*q9i));
  Kip_mem_desc *md = reinterpret_cast<Kip_mem_desc *>(
      reinterpret_cast<unsigned long>(q9i) + kip_word(q9i, kip::off_mem_desc_offset, 4));
  ASSERT((unsigned long)md - (unsigned long)q9i >= sizeof(*q9i));

  // The page offers a fixed number of slots; nothing may be written past them.
  unsigned slots = unsigned(kip_word(q9i, kip::off_mem_desc_count, 4));
  unsigned ram_count = count_regions(ram);
  unsigned region_count = count_region_descriptors(regions);
  if (ram_count + region_count > slots)
    panic("Kernel info page offers %u memory descriptors, but %u are needed (%u RAM, %u regions)",
          slots, ram_count + region_count, ram_count, region_count);

  for (Region const *r = ram->begin(); r != ram->end(); ++r) write_ram_descriptor(md++, *r);
  for (Region const *r = regions->begin(); r != regions->end(); ++r)
    if (unsigned type = descriptor_type(r->type())) write_region_descriptor(md++, *r, type);

  int node = q9i->raw[kip::off_node];
  le_write64(q9i->raw + kip::off_mbi_address, phys_address_of(mbi));
  le_write64(q9i->raw + kip::off_pager0_ip, bi->pager0_entry);
  printf("  Pager0 config    node: %d   ip:%08lx\n", node, (unsigned long)bi->pager0_entry);
  le_write64(q9i->raw + kip::off_roottask_ip, bi->roottask_entry);
  printf("  Roottask config  node: %d   ip:%08lx\n", node, (unsigned long)bi->roottask_entry);
  write_platform_name(q9i, bi->platform_name);
  return ram_count + region_count;
}

namespace {

// The loader's own descriptors between the two writings: at most what a
// KIP page holds behind its fixed fields. On the stack of the one boot that
// writes twice, not in every image's data.
enum { Kept_descriptor_slots = (kip::page - kip::size) / kip::mem_desc_size };

uint64_t descriptor_first(Kip_mem_desc const &md) {
  return le_read64(md.raw + kip::md_off_first_word) & kip::md_addr_mask;
}

bool written_from_ram_or_map(Kip_mem_desc const &md) {
  unsigned type = unsigned(le_read64(md.raw + kip::md_off_first_word) & kip::md_type_mask);
  return type == kip::Md_conventional || type == kip::Md_arch;
}

// Copies out the descriptors that stay; false when there are more than the room.
bool keep_loader_descriptors(Kip_mem_desc const *md, unsigned written, Kip_mem_desc *kept_out,
                             unsigned *kept) {
  *kept = 0;
  for (unsigned i = 0; i < written; ++i) {
    if (written_from_ram_or_map(md[i])) continue;
    if (*kept == Kept_descriptor_slots) return false;
    kept_out[(*kept)++] = md[i];
  }
  return true;
}

}  // namespace

bool rewrite_kip_memory(q9_kernel_info_t *q9i, unsigned *written, Region_list const &ram,
                        Region_list const &areas) {
  uint32_t md_offset = uint32_t(kip_word(q9i, kip::off_mem_desc_offset, 4));
  unsigned slots = unsigned(kip_word(q9i, kip::off_mem_desc_count, 4));
  if (md_offset < sizeof(*q9i) || *written > slots) return false;
  Kip_mem_desc *first = reinterpret_cast<Kip_mem_desc *>(q9i->raw + md_offset);
  Kip_mem_desc kept_descriptors[Kept_descriptor_slots];
  unsigned kept;
  if (!keep_loader_descriptors(first, *written, kept_descriptors, &kept)) return false;
  unsigned count = count_regions(&ram) + kept + count_regions(&areas);
  if (count > slots) return false;

  Kip_mem_desc *md = first;
  for (Region const &r : ram) write_ram_descriptor(md++, r);
  // The regions list is in address order; the two parts of it merge back.
  Region const *area = areas.begin();
  for (unsigned k = 0; k < kept; ++k) {
    for (; area != areas.end() && area->begin() < descriptor_first(kept_descriptors[k]); ++area)
      write_region_descriptor(md++, *area, kip::Md_arch);
    *md++ = kept_descriptors[k];
  }
  for (; area != areas.end(); ++area) write_region_descriptor(md++, *area, kip::Md_arch);
  for (unsigned i = count; i < *written; ++i) memset(first[i].raw, 0, kip::mem_desc_size);
  *written = count;
  return true;
}
