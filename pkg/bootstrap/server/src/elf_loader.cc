// Placing and loading ELF64 images by their physical addresses.
#include "elf_loader.h"

#include <stdio.h>
#include <string.h>

#include "ARCH-arm64/platform.h"
#include "elf_claims.h"
#include "firmware_regions.h"
#include "include/le_bytes.h"
#include "loader_image.h"
#include "loader_options.h"
#include "support.h"

namespace {

// The ELF64 header and program header fields the loader reads.
namespace elf {
constexpr size_t header_size = 64;
constexpr size_t off_class = 4;
constexpr size_t off_data = 5;
constexpr size_t off_machine = 18;
constexpr size_t off_entry = 24;
constexpr size_t off_phoff = 32;
constexpr size_t off_phentsize = 54;
constexpr size_t off_phnum = 56;
constexpr uint8_t class_64 = 2;
constexpr uint8_t data_lsb = 1;
constexpr uint16_t machine_aarch64 = 183;

constexpr size_t phdr_size = 56;
constexpr size_t ph_type = 0;
constexpr size_t ph_flags = 4;
constexpr size_t ph_offset = 8;
constexpr size_t ph_vaddr = 16;
constexpr size_t ph_paddr = 24;
constexpr size_t ph_filesz = 32;
constexpr size_t ph_memsz = 40;
constexpr size_t ph_align = 48;

constexpr uint32_t pt_null = 0;
constexpr uint32_t pt_load = 1;
constexpr uint32_t pt_dynamic = 2;
constexpr uint32_t pt_kip = 0x10;       // the kernel info pages
constexpr uint32_t pt_koptions = 0x11;  // the kernel options records
constexpr uint32_t pf_x = 1;
constexpr uint32_t pf_w = 2;
constexpr uint32_t pf_r = 4;
}  // namespace elf

constexpr unsigned long long page_size = 4096;
constexpr unsigned long long kernel_align = 0x200000;

// The one name string of regions of images without a name: regions merge by
// name pointer.
const char unknown_name[] = ".[Unknown]";

const char *region_name(Module_desc const &mod) { return mod.name ? mod.name : unknown_name; }
const char *shown_name(Module_desc const &mod) { return mod.name ? mod.name : "[Unknown]"; }

const unsigned char *image_bytes(Module_desc const &mod) {
  return reinterpret_cast<const unsigned char *>(mod.start);
}

unsigned long module_size(Module_desc const &mod) {
  return mod.end > mod.start ? mod.end - mod.start : 0;
}

bool has_elf_magic(Module_desc const &mod) {
  static const unsigned char magic[4] = {0x7f, 'E', 'L', 'F'};
  return module_size(mod) >= sizeof(magic) && memcmp(image_bytes(mod), magic, sizeof(magic)) == 0;
}

bool is_aarch64_elf64(const unsigned char *img) {
  return img[elf::off_class] == elf::class_64 && img[elf::off_data] == elf::data_lsb &&
         le_read16(img + elf::off_machine) == elf::machine_aarch64;
}

const unsigned char *program_header(const unsigned char *img, unsigned i) {
  return img + le_read64(img + elf::off_phoff) + uint64_t(i) * le_read16(img + elf::off_phentsize);
}

void check_elf_header_fits(Module_desc const &mod) {
  if (module_size(mod) < elf::header_size)
    panic("Invalid ELF image %s: the ELF header needs %lu bytes, the module has %lu",
          shown_name(mod), (unsigned long)elf::header_size, module_size(mod));
}

// Module data is outside input: the header table and the file bytes of every
// segment must lie inside the module before anything reads or copies them.
void check_program_headers(Module_desc const &mod) {
  const unsigned char *img = image_bytes(mod);
  unsigned long size = module_size(mod);
  unsigned phnum = le_read16(img + elf::off_phnum);
  if (phnum == 0) return;
  uint64_t phoff = le_read64(img + elf::off_phoff);
  uint64_t table = uint64_t(phnum - 1) * le_read16(img + elf::off_phentsize) + elf::phdr_size;
  if (phoff > size || table > size - phoff)
    panic("Invalid ELF image %s: program header table at 0x%lx (%lu bytes) lies outside the "
          "module's %lu bytes",
          shown_name(mod), (unsigned long)phoff, (unsigned long)table, size);

  for (unsigned i = 0; i < phnum; ++i) {
    const unsigned char *ph = program_header(img, i);
    if (le_read32(ph + elf::ph_type) == elf::pt_null) continue;
    uint64_t offset = le_read64(ph + elf::ph_offset);
    uint64_t filesz = le_read64(ph + elf::ph_filesz);
    uint64_t memsz = le_read64(ph + elf::ph_memsz);
    if (offset > size || filesz > size - offset)
      panic("Invalid ELF image %s: segment %u file bytes at 0x%lx (%lu bytes) lie outside the "
            "module's %lu bytes",
            shown_name(mod), i, (unsigned long)offset, (unsigned long)filesz, size);
    // A header without memory is ignored; one with memory must hold its file bytes.
    if (memsz != 0 && filesz > memsz)
      panic("Invalid ELF image %s: segment %u has p_filesz 0x%lx above p_memsz 0x%lx",
            shown_name(mod), i, (unsigned long)filesz, (unsigned long)memsz);
  }
}

uint32_t section_flags(uint32_t p_type, uint32_t p_flags) {
  uint32_t f = 0;
  if (p_flags & elf::pf_r) f |= Sect_read;
  if (p_flags & elf::pf_w) f |= Sect_write;
  if (p_flags & elf::pf_x) f |= Sect_exec;
  switch (p_type) {
    case elf::pt_load: f |= Sect_alloc | Sect_load; break;
    case elf::pt_dynamic: f |= sect_kind(Sect_kind_dynamic); break;
    case elf::pt_kip: f |= sect_kind(Sect_kind_kip); break;
    case elf::pt_koptions: f |= sect_kind(Sect_kind_koptions); break;
    default: break;
  }
  return f;
}

bool occupies_memory(uint32_t flags, uint64_t memsz) { return (flags & Sect_alloc) && memsz != 0; }

// The first region of the regions list that overlaps r, not counting module
// images: they are moved clear of the reserved segments later. Then the
// firmware's memory and the loader's stack.
Region *find_conflict(Region const &r) {
  Region_list *regions = mem_manager->regions;
  for (Region *s = regions->begin(); s != regions->end(); ++s)
    if (s->overlaps(r) && s->name() != module_region_name) return s;
  return find_firmware_range(r);
}

[[noreturn]] void report_overlap(Region const &r, Region const &stored) {
  Region_list *regions = mem_manager->regions;
  printf("  New region for list %s:\t", regions->name());
  r.print();
  printf("  overlaps with:         \t");
  stored.print();
  regions->dump();
  panic("region overlap");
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
  if (!mem_manager->ram->contains(r) || find_conflict(r)) w.needs_relocation = true;
  return 0;
}

int reserve_segment(void *ctx, uint64_t, uint64_t, uint64_t p_paddr, uint64_t, uint64_t p_memsz,
                    uint64_t, uint32_t flags) {
  Reserve_walk &w = *static_cast<Reserve_walk *>(ctx);
  if (!occupies_memory(flags, p_memsz)) return 0;

  Region r = Region::start_size(p_paddr + w.offset, p_memsz, region_name(w.mod), w.type,
                                w.type == Region::Root ? 7 : 0, w.type != Region::Kern);
  if (Region *stored = find_conflict(r)) report_overlap(r, *stored);
  // The conflict test above is the overlap check that counts.
  mem_manager->regions->add(r, true);
  return 0;
}

// log2 of the placement alignment: the image's largest p_align, 2 MiB when
// that is below the caller's minimum, and never less than one page nor other
// than a power of two (a p_align of 0, 1 or 8 must not place an image at 8).
unsigned placement_align_exp(uint64_t image_align, unsigned long min_align) {
  uint64_t align = image_align < min_align ? kernel_align : image_align;
  unsigned exp = 12;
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
};

void ensure_in_ram(uint64_t dest, uint64_t memsz) {
  if (mem_manager->ram->contains(Region(dest, dest + memsz - 1))) return;
  printf("To be loaded binary region is out of memory region.\n");
  printf(" Binary region: %lx - %lx\n", (unsigned long)dest, (unsigned long)(dest + memsz));
  print_ram_list(false);
  panic("Binary outside memory");
}

// Module relocation may have moved the name strings since reserve_binary.
void rename_segment_region(uint64_t dest, Module_desc const &mod) {
  Region_list *regions = mem_manager->regions;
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

  uint64_t dest = p_paddr + w.offset;
  ensure_in_ram(dest, p_memsz);
  unsigned char *to = reinterpret_cast<unsigned char *>(dest);
  memcpy(to, image_bytes(w.mod) + p_offset, p_filesz);
  if (p_memsz > p_filesz) memset(to + p_filesz, 0, p_memsz - p_filesz);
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
  Region_list *regions = mem_manager->regions;
  unsigned long long page_end = (mod.end + page_size - 1) & ~(page_size - 1);
  if (regions->sub(Region(mod.start, page_end - 1))) return;
  regions->sub(Region(mod.start, mod.end - 1));
}

}  // namespace

int elf_walk(Elf_callback callback, void *ctx, const char **error, uint64_t *entry) {
  const char *ignored;
  if (!error) error = &ignored;
  Module_desc const &mod = *static_cast<Module_desc const *>(ctx);
  if (!has_elf_magic(mod)) {
    *error = "no ELF executable";
    return -1;
  }
  check_elf_header_fits(mod);
  const unsigned char *img = image_bytes(mod);
  if (!is_aarch64_elf64(img)) {
    *error = "wrong ELF architecture";
    return -1;
  }
  check_program_headers(mod);
  if (entry) *entry = le_read64(img + elf::off_entry);

  *error = "";
  unsigned phnum = le_read16(img + elf::off_phnum);
  for (unsigned i = 0; i < phnum; ++i) {
    const unsigned char *ph = program_header(img, i);
    uint32_t type = le_read32(ph + elf::ph_type);
    if (type == elf::pt_null) continue;
    int r = callback(ctx, le_read64(ph + elf::ph_offset), le_read64(ph + elf::ph_filesz),
                     le_read64(ph + elf::ph_paddr), le_read64(ph + elf::ph_vaddr),
                     le_read64(ph + elf::ph_memsz), le_read64(ph + elf::ph_align),
                     section_flags(type, le_read32(ph + elf::ph_flags)));
    if (r) return r;
  }
  return 0;
}

unsigned long long reserve_binary(Module_desc const &mod, Region::Type type,
                                  unsigned long min_align) {
  Reserve_walk w;
  w.mod = mod;
  w.type = type;
  w.needs_relocation = relocation_requested(mod);

  printf("  Scanning %s\n", shown_name(mod));
  const char *error;
  if (elf_walk(scan_segment, &w, &error, nullptr) != 0)
    panic("\nCould not gather load section infos (%s)", error);

  w.offset = placement_offset(w, min_align);
  if (elf_walk(reserve_segment, &w, &error, nullptr) != 0)
    panic("\n\nThis is an invalid binary, fix it (%s).", error);
  return w.offset;
}

unsigned long long load_binary(Module_desc const &mod, const char *label,
                               unsigned long long offset) {
  print_load_line(mod, label, offset);
  claim_image_segments(mod, offset);
  Load_walk w{mod, offset};
  const char *error;
  uint64_t entry = 0;
  if (elf_walk(copy_segment, &w, &error, &entry) != 0) panic("Can't load module (%s)\n", error);
  release_module_image(mod);
  return entry + offset;
}

Region bootstrap_region() {
  return Region(current_platform->image_to_phys(code_start()),
                current_platform->image_to_phys(image_end() - 1), ".bootstrap", Region::Boot, 0,
                false);
}
