// Fixture for the kernel hand-off tests: an arena of host memory as RAM, the
// boot's RAM list and regions list set up fresh over it.
#pragma once

#include <stdio.h>

#include <string>

#include "elf_builder.h"
#include "loader_test.h"
#include "pkg/bootstrap/server/src/boot_lists.h"

// One line of a region print, "  " and the range, type and printed name, as
// printf writes it (crlf() gives the console's form).
inline std::string region_line(uint64_t begin, uint64_t end, const char *type, const char *name) {
  char buf[160];
  snprintf(buf, sizeof buf, "    [%9llx, %9llx] {%9llx} %s %s\n", (unsigned long long)begin,
           (unsigned long long)end, (unsigned long long)(end - begin + 1), type, name);
  return buf;
}

class Handoff_test : public Loader_test {
protected:
  static constexpr uint64_t Arena_size = 32ull << 20;

  void SetUp() override {
    Loader_test::SetUp();
    init_lists();
  }

  void init_lists() {
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
  }

  // Zero memory and empty lists, for the next case of a table.
  void reset_memory() {
    arena.clear();
    init_lists();
  }

  // GoogleTest reports failures on stdout, which the fixture records: text
  // dropped between the cases of a table goes to stderr once a case failed.
  void clear_output() {
    std::string dropped = output();
    if (HasFailure()) fprintf(stderr, "%s", dropped.c_str());
    Loader_test::clear_output();
  }

  // RAM from base + offset, size bytes.
  void add_ram(uint64_t offset, uint64_t size) {
    ram_list.add(Region::start_size(arena.at(offset), size, ".ram", Region::Ram));
  }
  void add_region(uint64_t offset, uint64_t size, const char *name, Region::Type type,
                  short sub_type = 0, bool kip_flag = false) {
    regions_list.add(Region::start_size(arena.at(offset), size, name, type, sub_type, kip_flag), true);
  }
  unsigned region_count() const { return unsigned(regions_list.end() - regions_list.begin()); }

  Test_arena arena{Arena_size};
};
