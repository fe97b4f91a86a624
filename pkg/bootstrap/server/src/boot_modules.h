// The module provider for modules carried inside the loader image, and the
// module information block handed to the root task.
#pragma once

#include <stdint.h>

#include "include/boot_image_format.h"

struct Module_desc {
  unsigned long start;
  unsigned long end;
  const char *name;
  const char *attrs;  // first record behind the "ATTR" tag, or null
};

struct q9util_q9mod_entry {
  uint64_t flags;
  uint64_t start;
  uint64_t end;
  uint64_t cmdline;
};

struct q9util_q9mod_info {
  uint64_t reserved0;
  uint64_t reserved1;
  uint64_t mods_table;
  uint32_t mods_count;
  uint32_t padding;
  uint64_t reserved2;
  uint64_t reserved3;
};
static_assert(sizeof(q9util_q9mod_info) == 48, "block header layout");
static_assert(sizeof(q9util_q9mod_entry) == 32, "block entry layout");

class Internal_module {
public:
  virtual void fill_entry(q9util_q9mod_entry *entry) = 0;
  Internal_module *next = nullptr;
  const char *cmdline = nullptr;
};

struct Internal_module_list {
  Internal_module *first = nullptr;
  uint32_t count = 0;
};

// Module indexes in ascending order of their start address, filled by
// sort_insert during the relocation.
struct Module_order {
  uint16_t slots[boot_image::max_modules];
  uint16_t *free = slots;

  unsigned size() const { return unsigned(free - slots); }
  void clear() { free = slots; }
};
extern Module_order module_order;

class Boot_modules_image_mode {
public:
  virtual ~Boot_modules_image_mode() {}
  virtual void reserve();
  virtual Module_desc module(unsigned index, bool flag) const;
  virtual unsigned num_modules() const;
  virtual q9util_q9mod_info *construct_mbi(unsigned long mod_addr,
                                           const Internal_module_list &mods);
  virtual void move_module(unsigned index, unsigned long dest);
  virtual int find_module(unsigned type, unsigned node) const;

  bool module_for_node(const unsigned char *record, unsigned node) const;
  void sort_insert(unsigned index);
  void move_one(unsigned index, unsigned long dest, unsigned long src, unsigned long size);
  void move_modules(unsigned long mod_addr);
};

// Set by init_modules_infos.
extern unsigned char *mod_header;
extern unsigned long modinfo_end;
void init_modules_infos();

// Record access on mod_header.
unsigned module_count();
unsigned char *module_record(unsigned index);
unsigned module_index(const unsigned char *record);
unsigned long module_start(const unsigned char *record);
uint32_t module_size(const unsigned char *record);
unsigned module_type(const unsigned char *record);
const char *module_cmdline(const unsigned char *record);
const char *module_attrs(const unsigned char *record);  // the list, tag included
const char *loader_cmdline();

// An attribute value: address and length; found is false when the key is absent.
struct Attr_value {
  const char *value = nullptr;
  unsigned long length = 0;
  bool found = false;
};

// Looks key up in an attribute list that starts with its "ATTR" tag.
Attr_value find_attr(const char *list, const char *key);
// The same for the records behind the tag (as Module_desc::attrs points at).
Attr_value find_attr_in_records(const char *records, const char *key);

// The one name string of every module region; compared by pointer.
extern const char module_region_name[];
