// Loader memory in the map while the boot services stay: what another
// program owned (the kept foreign ranges) becomes a firmware area up to its
// last byte, the rest stays RAM from the byte behind it; a foreign range at
// either end of the entry, and a slot no longer counted, which is none.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "pkg/bootstrap/server/src/fw-uefi/efi_ram_map.h"
#include "support/console_test.h"
#include "support/ranges.h"

namespace {

constexpr unsigned long long Entry = 0x100000, Entry_last = 0x10ffff;

std::vector<Range> ranges(Region_list const &l) {
  std::vector<Range> v;
  for (Region const &r : l) v.push_back({r.begin(), r.end()});
  return v;
}

class Efi_area_bounds_test : public Console_test {};

TEST_F(Efi_area_bounds_test, ForeignPartsOfLoaderMemoryAreTheFirmwaresToTheirLastByte) {
  struct Case {
    const char *what;
    std::vector<Efi_foreign_memory::Range> kept;
    unsigned counted;
    std::vector<Range> ram, areas;
  } cases[] = {
      {"in the middle", {{0x104000, 0x105fff}}, 1,
       {{Entry, 0x103fff}, {0x106000, Entry_last}}, {{0x104000, 0x105fff}}},
      {"at the entry's start", {{Entry, 0x100fff}}, 1, {{0x101000, Entry_last}}, {{Entry, 0x100fff}}},
      {"at the entry's end", {{0x10f000, Entry_last}}, 1, {{Entry, 0x10efff}}, {{0x10f000, Entry_last}}},
      {"reaching below and above the entry", {{0xf0000, 0x11ffff}}, 1, {}, {{Entry, Entry_last}}},
      {"two that touch", {{0x104000, 0x104fff}, {0x105000, 0x105fff}}, 2,
       {{Entry, 0x103fff}, {0x106000, Entry_last}}, {{0x104000, 0x105fff}}},
      {"a slot no longer counted", {{0x104000, 0x104fff}, {0x108000, 0x108fff}}, 1,
       {{Entry, 0x103fff}, {0x105000, Entry_last}}, {{0x104000, 0x104fff}}},
      {"none", {}, 0, {{Entry, Entry_last}}, {}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = EfiLoaderData;
    d.PhysicalStart = Entry;
    d.NumberOfPages = 16;
    d.Attribute = EFI_MEMORY_WB;
    Efi_memory_map map;
    map.bytes = reinterpret_cast<unsigned char *>(&d);
    map.size = sizeof d;
    map.descriptor_size = sizeof d;
    Efi_foreign_memory foreign;
    for (auto const &r : c.kept) foreign.add(r.first, r.last, Efi_own_image{});
    foreign.count = c.counted;
    Region ram_slots[16], area_slots[16];
    Region_list ram, areas;
    ram.init(ram_slots, ram_slots + 16, "RAM");
    areas.init(area_slots, area_slots + 16, "areas");
    Region_list *full = nullptr;
    Efi_map_reading reading;
    reading.boot_services_kept = true;
    reading.foreign = &foreign;
    ASSERT_TRUE(efi_map_areas(map, &ram, &areas, &full, reading));
    EXPECT_EQ(ranges(ram), c.ram);
    EXPECT_EQ(ranges(areas), c.areas);
    for (Region const &a : areas) EXPECT_STREQ(a.name(), ".fw_boot");
  }
}

}  // namespace
