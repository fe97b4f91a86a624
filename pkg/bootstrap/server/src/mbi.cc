// The module information block for the root task: where every module lies
// and its command line.
#include <string.h>

#include "boot_modules.h"
#include "firmware_hooks.h"
#include "region.h"
#include "support.h"

using namespace boot_image;

static unsigned long padded_length(const char *s) { return (strlen(s) + 1 + 7) & ~7ul; }

static unsigned long cmdlines_size(const Internal_module_list &mods) {
  unsigned long size = 0;
  for (unsigned i = 0; i < module_count(); ++i) {
    const char *c = module_cmdline(module_record(i));
    if (c) size += padded_length(c);
  }
  for (const Internal_module *m = mods.first; m; m = m->next) size += padded_length(m->cmdline);
  return size;
}

static bool in_first_group(unsigned type) {
  return type == Mod_kernel || type == Mod_pager0 || type == Mod_roottask;
}

q9util_q9mod_info *Boot_modules_image_mode::construct_mbi(unsigned long mod_addr,
                                                          const Internal_module_list &mods) {
  unsigned long mod_count = num_modules() + mods.count;
  ASSERT(mod_count >= 1);

  unsigned long content = sizeof(q9util_q9mod_info) + sizeof(q9util_q9mod_entry) * mod_count +
                          cmdlines_size(mods);
  unsigned long alloc = (content + page_size - 1) & ~(page_size - 1);
  unsigned long block = mem_manager->find_free_ram(alloc, 0, ~0ull, 12);
  if (!block) panic("fatal: could not allocate MBI memory: %lu bytes\n", alloc);
  mem_manager->regions->add(Region::start_size(block, alloc, ".mbi_rt", Region::Root, 7, false));
  claim_memory(block, block + alloc - 1, Claim_use::Data);

  memset(reinterpret_cast<void *>(block), 0, content);
  auto *mbi = reinterpret_cast<q9util_q9mod_info *>(block);
  auto *entries = reinterpret_cast<q9util_q9mod_entry *>(block + sizeof(q9util_q9mod_info));
  mbi->mods_table = reinterpret_cast<uint64_t>(entries);
  mbi->mods_count = num_modules();

  move_modules(mod_addr);

  Region_list *regions = mem_manager->regions;
  for (Region *r = regions->begin(); r < regions->end(); ++r)
    if (r->name() == module_region_name) r->sub_type(7);
  regions->optimize();

  char *d = reinterpret_cast<char *>(entries + mod_count);
  unsigned i = 0;
  static const bool groups[] = {true, false};
  for (bool first_group : groups) {
    for (unsigned index = 0; index < num_modules(); ++index) {
      const unsigned char *r = module_record(index);
      if (in_first_group(module_type(r)) != first_group) continue;
      q9util_q9mod_entry &e = entries[i++];
      if (const char *c = module_cmdline(r)) {
        e.cmdline = reinterpret_cast<uint64_t>(d);
        strcpy(d, c);
        d += padded_length(c);
      }
      Module_desc m = module(index, true);
      e.start = m.start;
      e.end = m.start + module_size(r);
      e.flags = module_type(r);
    }
  }

  for (Internal_module *m = mods.first; m; m = m->next) {
    q9util_q9mod_entry &e = entries[mbi->mods_count++];
    e.cmdline = reinterpret_cast<uint64_t>(d);
    strcpy(d, m->cmdline);
    m->fill_entry(&e);
    e.flags = 0;
    d += padded_length(m->cmdline);
  }
  return mbi;
}
