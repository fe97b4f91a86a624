// The module provider: protection of the modules in the regions list,
// lookup by type and node, and the relocation to one packed area.
// Layer: modules [loader_modules].
#include "boot_modules.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cpu.h"
#include "boot_lists.h"
#include "firmware_hooks.h"
#include "firmware_regions.h"
#include "include/le_bytes.h"
#include "loader_image.h"
#include "md5.h"
#include "module_attrs.h"
#include "option_text.h"
#include "page.h"
#include "phys_memory.h"
#include "support.h"

using namespace boot_image;

const char module_region_name[] = ".Module";
Module_order module_order;

// Set once at start; null only in host tests that never start a boot.
static Address_map *boot_addresses;
// The image attribute list, for "-verify"; null when it is not inside the image.
static const char *image_attrs;

static unsigned long round_page(unsigned long a) { return page::up(a); }

static unsigned long long to_loader(unsigned long long a) {
  return boot_addresses ? boot_addresses->phys_to_loader(a) : a;
}

static void add_to_field(size_t offset, uint64_t delta) {
  unsigned char *f = image_info_field(offset);
  le_write64(f, le_read64(f) + delta);
}

void init_modules_infos(Address_map &addresses) {
  boot_addresses = &addresses;
  init_modules_infos();
}

// The work of the one above, with the translation it stored: the alignment
// assertion names this function.
void init_modules_infos() {
  Address_map &addresses = *boot_addresses;
  unsigned long base = image_base();
  uint64_t delta = base - le_read64(image_info_field(ii_image_start));
  le_write64(image_info_field(ii_image_start), base);
  add_to_field(ii_image_end, delta);
  add_to_field(ii_appended_start, delta);
  if (le_read64(image_info_field(ii_extra_address)) != 0) add_to_field(ii_extra_address, delta);

  uint64_t modinfo_offset = le_read64(image_info_field(ii_modinfo_offset));
  if (le_read32(image_info_field(ii_fill_mark)) == 0 ||
      le_read64(image_info_field(ii_image_end)) == 0 ||
      le_read64(image_info_field(ii_appended_start)) == 0 || modinfo_offset == 0)
    panic("bootstrap ELF file post-processing did not run");

  unsigned long header = addresses.image_to_phys(base + modinfo_offset);
  mod_header = static_cast<unsigned char *>(phys_view(header, mod_header_size));
  // Its text is in the log of a damaged image: kept as it reads.
  ASSERT((reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0);
  // The image lies where the header does, by the same translation. Only the
  // bytes the firmware read from the file count: behind them it left zeros.
  unsigned long phys_base = header - modinfo_offset;
  unsigned long phys_end = phys_base + (loaded_data_end() - base);
  check_module_header(phys_base, phys_end);
  // Once the command line is known to be sound, "-noserial" silences the
  // checks below as it silences every later panic: no output, a reset at once.
  if (find_option(loader_cmdline(), "-noserial")) set_console_device(nullptr);
  modinfo_end = check_module_records(phys_base, phys_end);
  image_attrs = image_attr_list(phys_base, phys_end, le_read64(image_info_field(ii_attrs_offset)));

  // The loader's own code and data end behind its entry code (".bootstrap").
  if (image_end() <= code_start())
    panic("Damaged boot image: image information header: image_end 0x%lx is not behind the "
          "loader's code at 0x%lx",
          image_end(), code_start());
}

void verify_boot_data() {
  Attr_value stored = image_attrs ? find_attr(image_attrs, boot_data_digest_key) : Attr_value{};
  if (!stored.found) {
    printf("  WARNING: -verify: the image has no boot data digest (%s): its module information "
           "header, records, strings and attribute lists go unchecked\n",
           boot_data_digest_key);
    return;
  }
  char found[md5_text_size];
  phys_md5_text(phys_address_of(mod_header), uint64_t(boot_data_end(mod_header) - mod_header),
                found);
  if (stored.length != boot_data_digest_length ||
      memcmp(found, stored.value, boot_data_digest_length) != 0)
    panic("-verify: the boot data is damaged: its module information header, records, strings "
          "and attribute lists have MD5 %s, the image attribute %s holds %.*s",
          found, boot_data_digest_key, int(stored.length < 40 ? stored.length : 40), stored.value);
  printf("  Verified the MD5 digest of the module information header, %u records, their strings "
         "and attribute lists\n",
         module_count());
}

void verify_module_digests() {
  unsigned n = module_count();
  for (unsigned i = 0; i < n; ++i) {
    const unsigned char *r = module_record(i);
    char found[md5_text_size];
    phys_md5_text(module_start(r), module_size(r), found);
    const char *stored = phys_string(phys_address_of(r) + le_read64(r + mi_md5_offset));
    if (strcmp(found, stored) != 0)
      panic("-verify: module %u (%s) is damaged: its data has MD5 %s, its record holds %.40s", i,
            phys_string(phys_address_of(r) + le_read64(r + mi_name_offset)), found, stored);
  }
  printf("  Verified the MD5 digests of %u modules\n", n);
}

// The region list drops ranges of a single byte; a module of one byte would
// then be unprotected and missing from the kernel's memory map. Its region
// also covers the byte behind it, which is the module's zero padding.
static Region module_region(unsigned long start, unsigned long size, Region::Type type,
                            short sub_type) {
  return Region::start_size(start, size == 1 ? 2 : size, module_region_name, type, sub_type,
                            false);
}

void Boot_modules_image_mode::reserve() {
  Region_list *regions = &regions_list;
  unsigned long header = phys_address_of(mod_header);
  regions->add(Region::start_size(header, modinfo_end - header, ".modinfo", Region::Boot, 0, false));
  for (unsigned i = 0; i < num_modules(); ++i) {
    Module_desc m = module(i, true);
    regions->add(module_region(m.start, m.end - m.start, Region::Boot, short(i)));
  }
}

Module_desc Boot_modules_image_mode::module(unsigned index, bool /*flag*/) const {
  const unsigned char *r = module_record(index);
  Module_desc d;
  d.start = module_start(r);
  d.end = d.start + module_size(r);
  d.name = phys_string(phys_address_of(r) + le_read64(r + mi_name_offset));
  const char *list = module_attrs(r);
  d.attrs = memcmp(list, attr_tag, sizeof attr_tag) == 0 ? list + sizeof attr_tag : nullptr;
  return d;
}

unsigned Boot_modules_image_mode::num_modules() const { return module_count(); }

bool Boot_modules_image_mode::module_for_node(const unsigned char *record, unsigned node) const {
  const char *list = module_attrs(record);
  if (memcmp(list, attr_tag, sizeof attr_tag) != 0) return true;
  Attr_value nodes = find_attr(list, nodes_key);
  if (!nodes.found || nodes.length == 0) return true;

  const char *end = nodes.value + nodes.length;
  for (const char *p = nodes.value; p;) {
    Nodes_item item = nodes_item_at(p, end);
    uint32_t first, last;
    if (!parse_nodes_item(item, first, last)) {
      printf("Invalid 'nodes' range: %.*s\n", int(item.length), item.text);
      return false;
    }
    if (first <= node && node <= last) return true;
    p = item.next;
  }
  return false;
}

int Boot_modules_image_mode::find_module(unsigned type, unsigned node) const {
  for (unsigned i = 0; i < num_modules(); ++i) {
    const unsigned char *r = module_record(i);
    if (module_type(r) == type && module_for_node(r, node)) return int(i);
  }
  return -1;
}

void Boot_modules_image_mode::sort_insert(unsigned index) {
  if (module_order.size() >= boot_image::module_sorter_slots) panic("too much modules for module sorter");
  unsigned long start = module(index, false).start;
  uint16_t *slot = module_order.slots;
  while (slot < module_order.free && module(*slot, false).start <= start) ++slot;
  memmove(slot + 1, slot, size_t(module_order.free - slot) * sizeof *slot);
  *slot = uint16_t(index);
  ++module_order.free;
}

void Boot_modules_image_mode::move_one(unsigned index, unsigned long dest, unsigned long src,
                                       unsigned long size) {
  if (dest != src) {
    printf("  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n", index, src, src + size - 1,
           dest, dest + size - 1, long(size));

    Region target(dest, dest + size - 1);
    if (!ram_list.contains(target)) panic("Panic: Would move outside of RAM");
    Region *occupied = regions_list.find(target);
    if (!occupied) occupied = find_known_firmware_range(target);
    if (occupied) {
      printf("ERROR: module target [%p-%p) overlaps\n", phys_ptr(dest),
             phys_ptr(dest + size - 1));
      occupied->print();
      regions_list.dump();
      panic("cannot move module");
    }
    unsigned long long to = to_loader(dest);
    phys_move(to, to_loader(src), size);
    phys_fill(to + size, 0, round_page(dest + size) - (dest + size));
  }
  regions_list.add(module_region(dest, size, Region::Root, 0));
}

void Boot_modules_image_mode::move_module(unsigned index, unsigned long dest) {
  Module_desc m = module(index, true);
  move_one(index, dest, m.start, m.end - m.start);
  unsigned char *r = module_record(index);
  le_write64(r + mi_start_offset, dest - phys_address_of(r));
}

static void drop_module_regions(Region_list *regions) {
  for (Region *r = regions->begin(); r < regions->end();) {
    if (r->name() == module_region_name)
      regions->remove(r);
    else
      ++r;
  }
}

namespace {

// One planned move: source and target of the module at one position of
// module_order.
struct Move {
  unsigned index;
  unsigned long src;
  unsigned long size;
  unsigned long dest;
  bool done;

  // Bytes the move writes: the data and the zero tail up to the page end.
  bool writes_over(const Move &o) const {
    if (dest == src) return false;
    return dest < o.src + o.size && o.src < round_page(dest + size);
  }
};

}  // namespace

// The module that a move would overwrite while it still waits to be moved,
// or null when the move is safe now.
static const Move *blocker_of(const Move *moves, const Move &m, unsigned n) {
  for (unsigned j = 0; j < n; ++j)
    if (&moves[j] != &m && !moves[j].done && m.writes_over(moves[j])) return &moves[j];
  return nullptr;
}

// Orders the moves so that no module is overwritten before it has moved:
// the first move of the preferred order that is safe goes next. A move that
// is safe stays safe, so this finds an order whenever one exists. Everything
// is decided before any byte moves.
static void order_moves(const Move *moves, Move **preferred, Move **plan, unsigned n) {
  for (unsigned step = 0; step < n; ++step) {
    Move *next = nullptr;
    for (unsigned j = 0; j < n && !next; ++j)
      if (!preferred[j]->done && !blocker_of(moves, *preferred[j], n)) next = preferred[j];
    if (!next) {
      for (unsigned j = 0; j < n; ++j) {
        const Move *m = preferred[j];
        const Move *b = m->done ? nullptr : blocker_of(moves, *m, n);
        if (b)
          printf("  module %02d { %lx-%lx } -> { %lx-%lx } would overwrite module %02d\n",
                 m->index, m->src, m->src + m->size - 1, m->dest, m->dest + m->size - 1, b->index);
      }
      panic("overlapping modules: no safe order of module moves");
    }
    next->done = true;
    plan[step] = next;
  }
}

void Boot_modules_image_mode::move_modules(unsigned long mod_addr) {
  unsigned n = num_modules();
  drop_module_regions(&regions_list);
  printf("  Moving up to %d modules behind %lx\n", n, mod_addr);

  unsigned long total = 0;
  for (unsigned i = 0; i < n; ++i) {
    Module_desc m = module(i, true);
    total += round_page(m.end - m.start);
  }

  unsigned long base = mem_manager->find_free_ram(total, mod_addr, ~0ull, page::size_exp);
  if (!base) {
    printf("fatal: could not find free RAM region for modules\n"
           "       need %lx bytes above %lx\n",
           total, mod_addr);
    ram_list.dump();
    regions_list.dump();
    loader_exit(5);
  }
  claim_memory(base, base + total - 1, Claim_use::Data);

  for (unsigned i = 0; i < n; ++i) sort_insert(i);

  // The plan lives on the stack (UEFI gives at least 128 KiB), so that it
  // takes no room in the image.
  Move moves[boot_image::module_sorter_slots];
  Move *plan[boot_image::module_sorter_slots];

  // Targets packed in address order behind base.
  unsigned long t = base;
  for (unsigned j = 0; j < n; ++j) {
    Module_desc m = module(module_order.slots[j], true);
    moves[j] = Move{module_order.slots[j], m.start, m.end - m.start, t, false};
    t += round_page(moves[j].size);
  }

  // Split: modules up to the first one above its target move up, highest
  // first; the rest move down, lowest first.
  unsigned k = 0;
  while (k < n && moves[k].src <= moves[k].dest) ++k;
  Move *preferred[boot_image::module_sorter_slots];
  unsigned p = 0;
  for (unsigned j = k; j-- > 0;) preferred[p++] = &moves[j];
  for (unsigned j = k; j < n; ++j) preferred[p++] = &moves[j];

  order_moves(moves, preferred, plan, n);
  for (unsigned step = 0; step < n; ++step) move_module(plan[step]->index, plan[step]->dest);
}

q9util_q9mod_info *Boot_modules_image_mode::construct_mbi(unsigned long mod_addr,
                                                          const Internal_module_list &mods) {
  unsigned long mod_count = module_count() + mods.count;
  ASSERT(mod_count >= 1);
  q9util_q9mod_info *mbi = allocate_mbi(mods);
  move_modules(mod_addr);

  Region_list *regions = &regions_list;
  for (Region *r = regions->begin(); r < regions->end(); ++r)
    if (r->name() == module_region_name) r->sub_type(7);
  regions->optimize();

  fill_mbi(mbi, mods);
  return mbi;
}
