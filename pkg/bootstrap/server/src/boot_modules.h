// The module provider for modules carried inside the loader image:
// protection of the modules in the regions list, lookup by type and node,
// the relocation to one packed area and the module information block.
// Layer: modules [loader_modules].
#pragma once

#include <stdint.h>

#include "address_map.h"
#include "boot_image.h"
#include "mbi.h"
#include "module_attrs.h"
#include "module_desc.h"
#include "module_order.h"

class Boot_modules_image_mode {
public:
  virtual ~Boot_modules_image_mode() {}
  // Enters ".modinfo" and every module's image into the regions list.
  virtual void reserve();
  // The module's current place, name and attributes. The flag belongs to
  // the provider interface (the sorter passes false, everyone else true);
  // modules in the image have one place only, so this provider ignores it.
  virtual Module_desc module(unsigned index, bool flag) const;
  virtual unsigned num_modules() const;
  // The block: allocated, then the modules moved behind mod_addr, then filled.
  virtual q9util_q9mod_info *construct_mbi(unsigned long mod_addr,
                                           const Internal_module_list &mods);
  virtual void move_module(unsigned index, unsigned long dest);
  // The first module of the type whose "nodes" attribute takes node, or -1.
  virtual int find_module(unsigned type, unsigned node) const;

  bool module_for_node(const unsigned char *record, unsigned node) const;
  void sort_insert(unsigned index);
  void move_one(unsigned index, unsigned long dest, unsigned long src, unsigned long size);
  void move_modules(unsigned long mod_addr);
};

// Moves the image information header to run-time addresses, finds the
// module information header through the board's address map and checks it
// (boot_image.h). The provider reaches module memory through the same map.
// A sound loader command line with "-noserial" silences the console before
// the checks of the records. A header that is not 8-byte aligned fails an
// assertion.
void init_modules_infos(Address_map &addresses);
// The same with the map the call above stored.
void init_modules_infos();

// "-verify": the image's boot data digest (boot_image_format.h) against the
// module information header, the records and their strings and attribute
// lists as the image holds them; a mismatch stops the boot. An image without
// the digest gets a warning line. Run before anything reads the records.
void verify_boot_data();

// "-verify": the MD5 digest of every module's data against the text its
// record stores; a mismatch stops the boot naming the module and both
// digests. Run before the modules move.
void verify_module_digests();

// The one name string of every module region; compared by pointer.
extern const char module_region_name[];
