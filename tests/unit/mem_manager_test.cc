// The search for free blocks: in a region list, and in RAM clear of the
// regions list and the protected ranges.

#include "support/region_list_fixture.h"

namespace {

// The free-block search of one region list.
class Find_free_test : public Region_list_test {};

TEST_F(Find_free_test, FindFreeStepsByAlignment) {
  add_ranges({{0x200000, 0x2fffff}, {0x600000, 0x600fff}});
  struct Case {
    const char *what;
    // Both ends are inclusive: 0x300000 to 0x3fffff holds exactly 0x100000 bytes, so a size of
    // 0x100001 fails there.
    Range search;
    unsigned long long size;
    // Given as a power of two: 21 is 2 MiB, 12 is 4 KiB, and 0 allows any byte address.
    unsigned align;
    // 0 stands for "no block found". The last two cases need it near the top of the address space,
    // where a block end or an aligned start would wrap past 64 bits.
    unsigned long long found;
  } cases[] = {
      {"2 MiB aligned, first candidate taken", {0x80000, ~0ull}, 0x1000, 21, 0x400000},
      {"aligned candidate free", {0x80000, 0x1fffff}, 0x1000, 12, 0x80000},
      {"block ends right before a region", {0x100000, ~0ull}, 0x100000, 20, 0x100000},
      {"candidate moves behind the region", {0x200000, ~0ull}, 0x1000, 12, 0x300000},
      {"next candidate rounded to 2 MiB", {0x600000, ~0ull}, 0x1000, 21, 0x800000},
      {"block must fit the search range", {0x300000, 0x3fffff}, 0x100001, 0, 0},
      {"exact fit", {0x300000, 0x3fffff}, 0x100000, 0, 0x300000},
      {"alignment 0", {0x2fffff, ~0ull}, 1, 0, 0x300000},
      {"nothing below the top", {0xfffffffffff00000ull, ~0ull}, 0x200000, 12, 0},
      {"aligned start passes the top", {0xfffffffffffff001ull, ~0ull}, 1, 12, 0},
  };
  // In the first case 0x80000 rounds up to 0x200000, which is taken up to 0x2fffff; the next
  // address, 0x300000, rounds up to 0x400000, which is free.
  for (auto const &c : cases)
    EXPECT_EQ(list.find_free(Region(c.search.begin, c.search.end), c.size, c.align), c.found)
        << c.what;
}

TEST_F(Find_free_test, FindFreeFreeBlockAt2MiBAboveSearchStart) {
  EXPECT_EQ(list.find_free(Region(0x80000, ~0ull), 0x1000, 21), 0x200000u);
  // The region's inclusive end covers just the first byte of the former result, which is enough to
  // push the search on to the next 2 MiB boundary.
  list.add(Region(0x1ff000, 0x200000));
  EXPECT_EQ(list.find_free(Region(0x80000, ~0ull), 0x1000, 21), 0x400000u);
}

TEST_F(Find_free_test, FindFreeBehindARegionAtTheTop) {
  list.add(Region(0xfffffffffffff000ull, ~0ull));
  EXPECT_EQ(list.find_free(Region(0xffffffffffff0000ull, ~0ull), 0x1000, 12),
            0xffffffffffff0000ull);
  // The address behind this region wraps to 0, so the search must end as failed instead of
  // starting again at the bottom.
  EXPECT_EQ(list.find_free(Region(0xfffffffffffff000ull, ~0ull), 0x10, 4), 0u);
}

// An empty block is a caller's error, told apart from a search that finds nothing: it ends in the
// assertion, not in a result of 0.
TEST_F(Find_free_test, FindFreeOfSizeZeroFailsItsAssertion) {
  EXPECT_REBOOT(list.find_free(Region(0x1000, 0x2000), 0, 12));
  EXPECT_NE(output().find("Assertion `size > 0' failed."), std::string::npos);
}

// Gives a manager of its own three lists: RAM to search in, and two lists of ranges to avoid. The
// system lists stay untouched.
class Find_free_ram_test : public Region_list_test {
protected:
  void SetUp() override {
    Region_list_test::SetUp();
    ram.init(ram_slots, ram_slots + 4, "RAM");
    protected_ranges.init(protected_slots, protected_slots + 4, "protected");
    // The manager holds pointers, so what a test adds to a list later counts in the next search.
    manager.ram = &ram;
    manager.regions = &list;
    manager.protected_ranges = &protected_ranges;
  }
  Region ram_slots[4];
  Region protected_slots[4];
  Region_list ram;
  Region_list protected_ranges;
  Mem_manager manager;
};

// Protected ranges are not in the regions list, yet no block may overlap
// one; the search goes on behind it, and past a used region behind that.
TEST_F(Find_free_ram_test, KeepsClearOfTheProtectedRanges) {
  ram.add(Region(0x100000, 0x1fffff, ".ram", Region::Ram));
  protected_ranges.add(Region(0x100000, 0x17ffff, ".firmware", Region::Arch), true);
  EXPECT_EQ(manager.find_free_ram(0x1000, 0, ~0ull, 12), 0x180000u);
  list.add(Region(0x180000, 0x180fff, ".x", Region::Root));
  EXPECT_EQ(manager.find_free_ram(0x1000, 0, ~0ull, 12), 0x181000u);
  // Now the firmware ranges and the used page cover the whole RAM range, leaving no page to
  // return.
  protected_ranges.add(Region(0x181000, 0x1fffff, ".firmware", Region::Arch), true);
  EXPECT_EQ(manager.find_free_ram(0x1000, 0, ~0ull, 12), 0u);
}

// Address 0 already means failure. A 0x10000 byte request would fit this RAM only from 0; starting
// at 8 leaves 0xfff8 bytes, so it fails. With 4 KiB alignment the start goes from 8 up to 0x1000.
TEST_F(Find_free_ram_test, NeverReturnsAnAddressBelowEight) {
  ram.add(Region(0, 0xffff, ".ram", Region::Ram));
  struct Case {
    unsigned long long size, lowest;
    unsigned align;
    unsigned long long found;
  } cases[] = {
      {1, 0, 0, 8}, {8, 0, 3, 8}, {1, 3, 0, 8}, {1, 9, 0, 9}, {0x1000, 0, 12, 0x1000}, {0x10000, 0, 0, 0},
  };
  for (auto const &c : cases)
    EXPECT_EQ(manager.find_free_ram(c.size, c.lowest, ~0ull, c.align), c.found) << c.size;
}

TEST_F(Find_free_ram_test, TakesTheLowestFreeBlockInRam) {
  ram.add(Region(0x00000000, 0x0fffffff, ".ram", Region::Ram));
  ram.add(Region(0x40000000, 0x4fffffff, ".ram", Region::Ram));
  // Leaves only the last 64 KiB of the first RAM range free, from 0x0fff0000.
  list.add(Region(0x0, 0x0ffeffff, X_name, Region::Boot));
  struct Case {
    const char *what;
    // The highest address is inclusive and limits the block's last byte, not its start: 0x20000
    // bytes at 0x40000000 need 0x4001ffff.
    unsigned long long size, lowest, highest;
    unsigned long long found;
  } cases[] = {
      {"fits in the first", 0x10000, 0, ~0ull, 0x0fff0000},
      {"too big for the first", 0x20000, 0, ~0ull, 0x40000000},
      {"lowest inside the second", 0x1000, 0x41000000, ~0ull, 0x41000000},
      {"lowest between the two", 0x1000, 0x20000000, ~0ull, 0x40000000},
      {"lowest at the end of the first", 0x1000, 0x0fffffff, ~0ull, 0x40000000},
      {"highest clamps", 0x20000, 0, 0x40010000, 0},
      {"highest below the second", 0x20000, 0, 0x40000000, 0},
      {"highest allows the block", 0x20000, 0, 0x4001ffff, 0x40000000},
      {"nothing fits", 0x10000001, 0, ~0ull, 0},
  };
  for (auto const &c : cases)
    EXPECT_EQ(manager.find_free_ram(c.size, c.lowest, c.highest, 12), c.found) << c.what;
}

TEST_F(Find_free_ram_test, WithoutRamNothingIsFound) {
  EXPECT_EQ(manager.find_free_ram(0x1000, 0, ~0ull, 12), 0u);
}

TEST_F(Find_free_ram_test, SystemManagerSearchesTheSystemLists) {
  // The system manager works on the global lists, not on those of the fixture, so they are set up
  // here.
  ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
  regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
  ram_list.add(Region(0x100000, 0x1fffff, ".ram", Region::Ram));
  regions_list.add(Region(0x100000, 0x180fff, ".bootstrap", Region::Boot));
  EXPECT_EQ(mem_manager->find_free_ram(0x1000, 0, ~0ull, 12), 0x181000u);
  // Sets the global lists up afresh so that the regions added here do not reach later tests in the
  // same process. A failed EXPECT does not return, so this still runs.
  ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
  regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
}

}  // namespace
