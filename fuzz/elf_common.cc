/*
 * Turns the bytes of one input into a boot module and takes it through the loader's two placement
 * steps. elf_image comes first, choosing type, name and label from the selector and rebuilding the
 * region lists. reserve_and_load then fills in offset and entry.
 */
#include "elf_common.h"

#include "pkg/bootstrap/server/src/boot_modules.h"

namespace fuzz {
namespace {

// Attribute records as behind a list's "ATTR" tag.
const char reloc_with_value[] = "\x80\x05\x01reloc1";
const char reloc_empty[] = "\x80\x05\x00reloc";

// allow_only_regions takes a plain function pointer, which cannot capture, so the wanted type
// reaches placed_by_image through this variable.
Region::Type placed_type;

bool placed_by_image(Region const &r) { return r.type() == placed_type; }

}  // namespace

Elf_image elf_image(const uint8_t *bytes, size_t size, uint8_t selector) {
  static const Region::Type types[] = {Region::Kern, Region::Pager0, Region::Root, Region::Root};
  static const char *const labels[] = {"[KERNEL]", "[PAGER0]", "[ROOTTASK]", "[ROOTTASK]"};
  static const char *const names[] = {"fuzz/kernel.elf -v", "fuzz/pager.elf",
                                      "fuzz/roottask.elf rom/x", "fuzz/roottask.elf rom/x"};
  unsigned kind = selector & 3;
  Elf_image img;
  img.mod.start = reinterpret_cast<unsigned long>(bytes);
  img.mod.end = img.mod.start + size;
  img.mod.name = (selector & 4) ? nullptr : names[kind];
  // Bit 3 wins when both bits are set: selector 24 gives the attribute a value.
  img.mod.attrs = (selector & 8) ? reloc_with_value : (selector & 16) ? reloc_empty : nullptr;
  img.type = types[kind];
  img.min_align = kind == 0 ? 0x200000 : 0;
  img.label = labels[kind];

  reset_lists();
  regions_list.add(Region(ram_base, ram_base + 0x1ffff, ".bootstrap", Region::Boot));
  if (size > 1)
    regions_list.add(Region::start_size(img.mod.start, size, module_region_name, Region::Boot, 0));
  return img;
}

void reserve_and_load(Elf_image &img) {
  img.offset = reserve_binary(img.mod, img.type, img.min_align);
  placed_type = img.type;
  allow_only_regions(placed_by_image);
  img.entry = load_binary(img.mod, img.label, img.offset);
}

}  // namespace fuzz
