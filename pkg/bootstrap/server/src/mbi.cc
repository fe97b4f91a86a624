// The module information block for the root task: where every module lies
// and its command line.
// Layer: modules [loader_modules].
#include "mbi.h"

#include <string.h>

#include "boot_image.h"
#include "boot_lists.h"
#include "firmware_hooks.h"
#include "page.h"
#include "phys_memory.h"
#include "support.h"

using namespace boot_image;

// Counts the NUL and rounds up to a multiple of 8: "abc" takes 8 bytes, an eight-character string
// 16. Sizing and filling both use it, so the strings fit the block exactly.
static unsigned long padded_length(const char *s) { return (strlen(s) + 1 + 7) & ~7ul; }

// A record without a command line takes no room, but an internal module's cmdline must not be
// null, as strlen reads it unchecked.
static unsigned long cmdlines_size(const Internal_module_list &mods) {
  unsigned long size = 0;
  for (unsigned i = 0; i < module_count(); ++i) {
    const char *c = module_cmdline(module_record(i));
    if (c) size += padded_length(c);
  }
  for (const Internal_module *m = mods.first; m; m = m->next) size += padded_length(m->cmdline);
  return size;
}

// The block's bytes behind its header: the entries and their command lines.
static unsigned long table_bytes;

static bool in_first_group(unsigned type) {
  return type == Mod_kernel || type == Mod_pager0 || type == Mod_roottask;
}

q9util_q9mod_info *allocate_mbi(const Internal_module_list &mods) {
  unsigned long mod_count = module_count() + mods.count;
  unsigned long content = sizeof(q9util_q9mod_info) + sizeof(q9util_q9mod_entry) * mod_count +
                          cmdlines_size(mods);
  unsigned long alloc = page::up(content);
  // Address 0 means that nothing was found, so a block can never lie there.
  unsigned long block = mem_manager->find_free_ram(alloc, 0, ~0ull, page::size_exp);
  if (!block) panic("fatal: could not allocate MBI memory: %lu bytes\n", alloc);
  regions_list.add(Region::start_size(block, alloc, ".mbi_rt", Region::Root, 7, false));
  claim_memory(block, block + alloc - 1, Claim_use::Data);

  // Zeroing leaves cmdline at 0 in the entries of modules that have none; fill_mbi relies on this
  // and skips the field.
  phys_fill(block, 0, content);
  auto *mbi = static_cast<q9util_q9mod_info *>(phys_view(block, content));
  mbi->mods_table = block + sizeof(q9util_q9mod_info);
  table_bytes = content - sizeof(q9util_q9mod_info);
  // Counts only the boot image's modules for now; fill_mbi raises it by one per internal module,
  // so it must run just once per block.
  mbi->mods_count = module_count();
  return mbi;
}

void fill_mbi(q9util_q9mod_info *mbi, const Internal_module_list &mods) {
  auto *entries = static_cast<q9util_q9mod_entry *>(phys_view(mbi->mods_table, table_bytes));
  // The strings start behind the entries of both kinds, so mods.count has to match the length of
  // the list.
  char *d = reinterpret_cast<char *>(entries + module_count() + mods.count);
  unsigned i = 0;
  static const bool groups[] = {true, false};
  // Two passes over the records sort them stably: types pager0, other, kernel come out as pager0,
  // kernel, other.
  for (bool first_group : groups) {
    for (unsigned index = 0; index < module_count(); ++index) {
      const unsigned char *r = module_record(index);
      if (in_first_group(module_type(r)) != first_group) continue;
      q9util_q9mod_entry &e = entries[i++];
      if (const char *c = module_cmdline(r)) {
        e.cmdline = phys_address_of(d);
        strcpy(d, c);
        d += padded_length(c);
      }
      e.start = module_start(r);
      e.end = e.start + module_size(r);
      e.flags = module_type(r);
    }
  }

  for (Internal_module *m = mods.first; m; m = m->next) {
    // The old count is the index of the next free entry, right behind the boot modules.
    q9util_q9mod_entry &e = entries[mbi->mods_count++];
    e.cmdline = phys_address_of(d);
    strcpy(d, m->cmdline);
    m->fill_entry(&e);
    // Set after fill_entry, so flags end up 0 whatever the module wrote there.
    e.flags = 0;
    d += padded_length(m->cmdline);
  }
}
