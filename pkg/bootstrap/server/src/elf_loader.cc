// Placing and loading ELF64 images by their physical addresses.
// Layer: modules [loader_modules].
#include "elf_loader.h"

#include <stdio.h>
#include <string.h>

#include "boot_lists.h"
#include "boot_modules.h"
#include "elf_claims.h"
#include "firmware_hooks.h"
#include "firmware_regions.h"
#include "loader_options.h"
#include "page.h"
#include "phys_memory.h"
#include "support.h"

namespace {



// The one name string of regions of images without a name: regions merge by
// name pointer.
const char unknown_name[] = ".[Unknown]";

const char *region_name(Module_desc const &mod) { return mod.name ? mod.name : unknown_name; }
const char *shown_name(Module_desc const &mod) { return elf_shown_name(mod); }

bool occupies_memory(uint32_t flags, uint64_t memsz) { return (flags & Sect_alloc) && memsz != 0; }

// The first region of the regions list that overlaps r, not counting module
// images: they are moved clear of the reserved segments later. Then the
// firmware's memory and the loader's stack as last read (see reserve_binary).
Region *find_conflict(Region const &r) {
  Region_list *regions = &regions_list;
  for (Region *s = regions->begin(); s != regions->end(); ++s)
    if (s->overlaps(r) && s->name() != module_region_name) return s;
  return find_known_firmware_range(r);
}

[[noreturn]] void report_overlap(Region const &r, Region const &stored) {
  Region_list *regions = &regions_list;
  printf("  New region for list %s:\t", regions->name());
  r.print();
  printf("  overlaps with:         \t");
  stored.print();
  regions->dump();
  panic("region overlap");
}

struct Dynamic_walk {
  Module_desc mod;  // first: elf_walk reads it
  bool dynamic = false;
};

int note_dynamic(void *ctx, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t p_memsz, uint64_t,
                 uint32_t flags) {
  Dynamic_walk &w = *static_cast<Dynamic_walk *>(ctx);
  if (p_memsz != 0 && (flags & Sect_kind_mask) == sect_kind(Sect_kind_dynamic)) w.dynamic = true;
  return 0;
}

// Only an image with a dynamic segment is ever placed elsewhere.
bool may_move(Module_desc const &mod) {
  Dynamic_walk w{mod};
  return elf_walk(note_dynamic, &w, nullptr, nullptr) == 0 && w.dynamic;
}

// State of the two walks of reserve_binary.
struct Reserve_walk {
  Module_desc mod;  // first: elf_walk reads it
  uint64_t lowest = ~0ull;
  uint64_t highest = 0;
  uint64_t max_align = 1;
  bool has_dynamic = false;
  bool needs_relocation = false;
  Region::Type type = Region::Gap;
  unsigned long long offset = 0;
};

int scan_segment(void *ctx, uint64_t, uint64_t, uint64_t p_paddr, uint64_t, uint64_t p_memsz,
                 uint64_t p_align, uint32_t flags) {
  Reserve_walk &w = *static_cast<Reserve_walk *>(ctx);
  if (p_memsz == 0) return 0;
  if ((flags & Sect_kind_mask) == sect_kind(Sect_kind_dynamic)) w.has_dynamic = true;
  if (!(flags & Sect_alloc)) return 0;

  Region r(p_paddr, p_paddr + p_memsz - 1);
  if (r.begin() < w.lowest) w.lowest = r.begin();
  if (r.end() > w.highest) w.highest = r.end();
  if (p_align > w.max_align) w.max_align = p_align;
  if (!ram_list.contains(r) || find_conflict(r)) w.needs_relocation = true;
  return 0;
}

// The regions list stores no region of one byte, so a segment of one byte
// is held together with the byte behind it when that byte is free: nothing
// is then placed over it. When that byte is taken, no placement fits between.
Region held_region(Region const &r) {
  if (r.begin() != r.end() || r.end() == ~0ull) return r;
  Region behind(r.end() + 1, r.end() + 1);
  if (find_conflict(behind)) return r;
  return Region(r.begin(), r.end() + 1, r.name(), r.type(), r.sub_type(), r.kip_flag());
}

int reserve_segment(void *ctx, uint64_t, uint64_t, uint64_t p_paddr, uint64_t, uint64_t p_memsz,
                    uint64_t, uint32_t flags) {
  Reserve_walk &w = *static_cast<Reserve_walk *>(ctx);
  if (!occupies_memory(flags, p_memsz)) return 0;

  Region r = Region::start_size(p_paddr + w.offset, p_memsz, region_name(w.mod), w.type,
                                w.type == Region::Root ? 7 : 0, w.type != Region::Kern);
  if (Region *stored = find_conflict(r)) report_overlap(r, *stored);
  // The conflict test above is the overlap check that counts.
  regions_list.add(held_region(r), true);
  return 0;
}

// log2 of the placement alignment: the image's largest p_align, 2 MiB when
// that is below the caller's minimum, and never less than one page nor other
// than a power of two (a p_align of 0, 1 or 8 must not place an image at 8).
unsigned placement_align_exp(uint64_t image_align, unsigned long min_align) {
  uint64_t align = image_align < min_align ? kernel_align : image_align;
  unsigned exp = page::size_exp;
  while (exp < 63 && (1ull << exp) < align) ++exp;
  return exp;
}

bool relocation_requested(Module_desc const &mod) {
  if (!mod.attrs) return false;
  Attr_value reloc = find_attr_in_records(mod.attrs, "reloc");
  return reloc.found && reloc.length > 0;
}

unsigned long long placement_offset(Reserve_walk const &w, unsigned long min_align) {
  if (!(w.needs_relocation && w.has_dynamic && w.lowest < w.highest)) return 0;
  unsigned exp = placement_align_exp(w.max_align, min_align);
  uint64_t base = w.lowest & ~((1ull << exp) - 1);
  uint64_t size = w.highest + 1 - base;
  uint64_t target = mem_manager->find_free_ram(size, 0, ~0ull, exp);
  if (!target) panic("Not enough free memory to load binary");
  return target - base;
}

// State of the copy walk of load_binary.
struct Load_walk {
  Module_desc mod;  // first: elf_walk reads it
  unsigned long long offset;
  uint64_t entry;  // set by the walk before the first segment
  bool entry_in_code;
};

bool is_executable(uint32_t flags, uint64_t p_memsz) {
  return occupies_memory(flags, p_memsz) && (flags & Sect_exec);
}

void ensure_in_ram(uint64_t dest, uint64_t memsz) {
  if (ram_list.contains(Region(dest, dest + memsz - 1))) return;
  printf("To be loaded binary region is out of memory region.\n");
  printf(" Binary region: %lx - %lx\n", (unsigned long)dest, (unsigned long)(dest + memsz));
  print_ram_list(false);
  panic("Binary outside memory");
}

// Module relocation may have moved the name strings since reserve_binary.
void rename_segment_region(uint64_t dest, Module_desc const &mod) {
  Region_list *regions = &regions_list;
  Region *r = regions->find(Region(dest, dest));
  if (!r) {
    printf("could not find %lx\n", (unsigned long)dest);
    regions->dump();
    panic("Oops: region for module not found\n");
  }
  r->name(region_name(mod));
}

int copy_segment(void *ctx, uint64_t p_offset, uint64_t p_filesz, uint64_t p_paddr, uint64_t,
                 uint64_t p_memsz, uint64_t, uint32_t flags) {
  Load_walk &w = *static_cast<Load_walk *>(ctx);
  if (!occupies_memory(flags, p_memsz)) return 0;

  if (is_executable(flags, p_memsz) && w.entry >= p_paddr && w.entry - p_paddr < p_memsz)
    w.entry_in_code = true;
  uint64_t dest = p_paddr + w.offset;
  ensure_in_ram(dest, p_memsz);
  phys_copy(dest, w.mod.start + p_offset, p_filesz);
  if (p_memsz > p_filesz) phys_fill(dest + p_filesz, 0, p_memsz - p_filesz);
  rename_segment_region(dest, w.mod);
  return 0;
}

void print_load_line(Module_desc const &mod, const char *label, unsigned long long offset) {
  printf("  Loading ");
  print_name(mod.name, label);
  if (offset) {
    bool up = static_cast<long long>(offset) >= 0;
    printf(" (offset %c0x%lx)", up ? '+' : '-', (unsigned long)(up ? offset : 0 - offset));
  }
  printf("\n");
}

// The module's image is not needed once its segments are in place.
void release_module_image(Module_desc const &mod) {
  Region_list *regions = &regions_list;
  unsigned long long page_end = page::up(mod.end);
  if (regions->sub(Region(mod.start, page_end - 1))) return;
  regions->sub(Region(mod.start, mod.end - 1));
}

// State of the print-out of the executable segments.
struct Code_walk {
  Module_desc mod;  // first: elf_walk reads it
  unsigned long long offset;
};

int print_executable_segment(void *ctx, uint64_t, uint64_t, uint64_t p_paddr, uint64_t,
                             uint64_t p_memsz, uint64_t, uint32_t flags) {
  Code_walk &w = *static_cast<Code_walk *>(ctx);
  if (!is_executable(flags, p_memsz)) return 0;
  uint64_t begin = p_paddr + w.offset;
  printf("  executable segment [%lx-%lx]\n", (unsigned long)begin,
         (unsigned long)(begin + p_memsz - 1));
  return 0;
}

}  // namespace

void print_executable_segments(Module_desc const &mod, unsigned long long offset) {
  Code_walk w{mod, offset};
  elf_walk(print_executable_segment, &w, nullptr, nullptr);
}

unsigned long long reserve_binary(Module_desc const &mod, Region::Type type,
                                  unsigned long min_align) {
  Reserve_walk w;
  w.mod = mod;
  w.type = type;
  w.needs_relocation = relocation_requested(mod);

  printf("  Scanning %s\n", shown_name(mod));
  // An image that may move goes clear of what the firmware took during the
  // claims before; at a fixed address its own claim below is the check (the
  // firmware refuses such pages, and the refusal names them).
  if (may_move(mod)) settle_memory_claims();
  const char *error;
  if (elf_walk(scan_segment, &w, &error, nullptr) != 0)
    panic("\nCould not gather load section infos (%s)", error);

  w.offset = placement_offset(w, min_align);
  if (elf_walk(reserve_segment, &w, &error, nullptr) != 0)
    panic("\n\nThis is an invalid binary, fix it (%s).", error);
  // Claimed now rather than at the load: the firmware runs its own services
  // during the module moves and could otherwise take these pages meanwhile.
  claim_image_segments(mod, w.offset);
  return w.offset;
}

unsigned long long load_binary(Module_desc const &mod, const char *label,
                               unsigned long long offset, bool *entry_in_code) {
  print_load_line(mod, label, offset);
  Load_walk w{mod, offset, 0, false};
  const char *error;
  if (elf_walk(copy_segment, &w, &error, &w.entry) != 0) panic("Can't load module (%s)\n", error);
  release_module_image(mod);
  if (entry_in_code) *entry_in_code = w.entry_in_code;
  return w.entry + offset;
}
