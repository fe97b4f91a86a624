// Boot images for the module tests: built by the image tool's library from a
// synthetic loader and loaded into a page-aligned host arena that also
// serves as the RAM of the test.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fakes/fake_loader_image.h"
#include "pkg/bootstrap/server/src/boot_lists.h"
#include "pkg/bootstrap/server/src/boot_modules.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/loader_image.h"
#include "support/loader_test.h"
#include "support/test_platform.h"
#include "tests/unit/support/synthetic_loader.h"
#include "tools/image-tool/image_reader.h"
#include "tools/image-tool/image_writer.h"
#include "tools/image-tool/pe_file.h"

// Host memory standing for RAM: page-aligned and filled with a marker byte,
// so that bytes the loader clears or leaves alone can be told apart.
class Arena {
public:
  static constexpr unsigned char fill = 0xee;
  explicit Arena(size_t size) : size_(size), p_(static_cast<unsigned char *>(aligned_alloc(4096, size))) {
    memset(p_, fill, size_);
  }
  ~Arena() { free(p_); }
  void refill() { memset(p_, fill, size_); }
  Arena(const Arena &) = delete;
  Arena &operator=(const Arena &) = delete;

  unsigned char *at(unsigned long offset) const { return p_ + offset; }
  unsigned long addr(unsigned long offset = 0) const { return reinterpret_cast<unsigned long>(p_) + offset; }
  size_t size() const { return size_; }

private:
  size_t size_;
  unsigned char *p_;
};

// Module contents that differ from module to module and from the arena fill.
inline q9image::Bytes module_bytes(unsigned seed, size_t size) {
  q9image::Bytes b(size);
  for (size_t j = 0; j < size; ++j) b[j] = uint8_t((seed * 37 + j * 11 + 1) % 251);
  return b;
}

inline q9image::Module_input module_input(unsigned type, const std::string &name, size_t size,
                                          std::vector<q9image::Attribute> attrs = {},
                                          const std::string &args = "") {
  q9image::Module_input m;
  m.type = type;
  m.name = name;
  m.args = args;
  m.attrs = std::move(attrs);
  static unsigned seed;
  m.data = module_bytes(++seed, size);
  return m;
}

class Boot_image_test : public Loader_test {
protected:
  static constexpr size_t arena_size = 16 << 20;

  void SetUp() override {
    Loader_test::SetUp();
    saved_loader_image = fake_loader_image;
    saved_image_info = image_info;
    reset();
  }

  // Empty lists and sorter, the arena refilled: for each case of a table.
  void reset() {
    module_order.clear();
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    arena.refill();
    console.keys.push_back('k');
  }

  void TearDown() override {
    mod_header = nullptr;
    modinfo_end = 0;
    fake_loader_image = saved_loader_image;
    image_info = saved_image_info;
    Loader_test::TearDown();
  }

  // Builds an image of the modules, copies it to the arena at image_offset
  // and gives the loader its image information header.
  void place(const std::vector<q9image::Module_input> &mods, unsigned long image_offset,
             const std::string &cmdline = boot_image::default_loader_cmdline) {
    q9image::Build_request req;
    req.loader = synthetic_loader();
    req.loader_cmdline = cmdline;
    req.modules = mods;
    req.image_attrs = {{"q9i:PT", "zynqmp"}};
    image_file = q9image::build_image(req).image;
    inputs = mods;
    image_offset_ = image_offset;
    memcpy(arena.at(image_offset), image_file.data(), image_file.size());
    size_t info = q9image::find_image_info(image_file, q9image::parse_pe(image_file));
    memcpy(&image_info, &image_file[info], sizeof image_info);
    fake_loader_image.image_base = arena.addr(image_offset);
    fake_loader_image.loaded_image_end = arena.addr(image_offset) + image_file.size();
  }

  // place, then the start-up step, which must pass.
  void load(const std::vector<q9image::Module_input> &mods, unsigned long image_offset = 0x100000,
            const std::string &cmdline = boot_image::default_loader_cmdline) {
    place(mods, image_offset, cmdline);
    init_modules_infos(*current_platform);
  }

  uint64_t info_field(size_t offset) { return le_read64(image_info_field(offset)); }
  unsigned char *image() { return arena.at(image_offset_); }

  // The whole arena is RAM.
  void arena_is_ram() { ram_list.add(Region(arena.addr(), arena.addr(arena.size()) - 1, ".ram", Region::Ram)); }

  // True when module i's data at address a equals its input.
  bool data_at(unsigned i, unsigned long a) {
    const q9image::Bytes &d = inputs[i].data;
    return memcmp(reinterpret_cast<const void *>(a), d.data(), d.size()) == 0;
  }

  Arena arena{arena_size};
  q9image::Bytes image_file;
  std::vector<q9image::Module_input> inputs;
  unsigned long image_offset_ = 0;
  Boot_modules_image_mode provider;
  // The tests fill the loader's globals; later tests expect them as built.
  Fake_loader_image saved_loader_image;
  Image_info saved_image_info;
};
