// Memory the loader runs on without owning it: the firmware's ranges and the
// loader's stack are kept clear of every placement (free-RAM search, images
// at their own addresses, module moves) and of presetting, which also spares
// every module the block lists. Nothing of it reaches the regions list.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot_image_fixture.h"
#include "pkg/bootstrap/server/src/elf_loader.h"
#include "pkg/bootstrap/server/src/firmware_regions.h"
#include "pkg/bootstrap/server/src/loader_options.h"
#include "pkg/bootstrap/server/src/preset.h"
#include "support/handoff_fixture.h"
#include "support/ranges.h"

using namespace boot_image;

namespace {

// The format must consume exactly two unsigned long long values, as %llx does. snprintf cuts
// longer text off at 159 characters.
std::string line(const char *fmt, unsigned long long a, unsigned long long b) {
  char buf[160];
  snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// The firmware list is global, so it is emptied on both sides of a test: ranges left behind would
// change where a later test's searches and moves end up. Tests name memory by arena offsets, and
// the two helpers below translate to and from real addresses.
class Firmware_memory_test : public Handoff_test {
protected:
  void SetUp() override {
    Handoff_test::SetUp();
    reset_firmware_regions();
  }
  void TearDown() override {
    reset_firmware_regions();
    Handoff_test::TearDown();
  }

  // Both ends are inclusive: {0x10000, 0x10fff} is one 4K page.
  void protect(Range r) { protect_firmware_range(arena.at(r.begin), arena.at(r.end)); }
  // Address 0 means nothing was found and stays 0. The arena's first byte would give 0 too, so a
  // case that expects a hit has to expect it at a higher offset.
  uint64_t offset_of(uint64_t address) const { return address ? address - arena.base() : 0; }
};

// --- the list itself -----------------------------------------------------------

TEST_F(Firmware_memory_test, NeighboursMergeAndOverlapsAreKept) {
  protect({0x10000, 0x10fff});
  protect({0x11000, 0x13fff});    // touches: one range
  protect({0x20000, 0x20fff});    // a page apart: its own range
  Region_list &list = firmware_list;
  // The first two calls meet at 0x10fff/0x11000 and count as one range, [0x10000, 0x13fff]; the
  // third call makes the second.
  EXPECT_EQ(list.end() - list.begin(), 2);
  // This starts inside the first range and ends past the second, so the result runs from the
  // lowest begin, 0x10000, to the highest end, 0x21fff.
  protect({0x12000, 0x21fff});    // over both: one range again
  ASSERT_EQ(list.end() - list.begin(), 1);
  EXPECT_EQ(list.begin()->begin(), arena.at(0x10000));
  EXPECT_EQ(list.begin()->end(), arena.at(0x21fff));
  // The probes are the first and last byte, the end of the old first range, and 0x18000, which
  // only the last call covers.
  for (uint64_t o : {0x10000ull, 0x13fffull, 0x18000ull, 0x21fffull})
    EXPECT_NE(find_firmware_range(Region(arena.at(o), arena.at(o))), nullptr) << std::hex << o;
  // One byte past the inclusive end, and below it the page right in front of the range: merging
  // must not widen the range at either side.
  EXPECT_EQ(find_firmware_range(Region(arena.at(0x22000), arena.at(0x22000))), nullptr);
  EXPECT_EQ(find_firmware_range(Region(arena.at(0xf000), arena.at(0xffff))), nullptr);
  for (Region const &r : list) EXPECT_EQ(r.type(), Region::Arch);
  EXPECT_EQ(region_count(), 0u) << "the regions list never sees firmware memory";
}

TEST_F(Firmware_memory_test, MoreSeparateRangesThanSlotsStayProtected) {
  // Every other page protected: twice as many separate ranges as slots.
  const unsigned ranges = 2 * Firmware_list_slots;
  // A stride of 0x2000 with 0x1000 protected leaves a free page between neighbours: i = 0 gives
  // [0x10000, 0x10fff] and i = 1 gives [0x12000, 0x12fff]. No two touch, so ordinary merging
  // cannot bring the count down.
  for (unsigned i = 0; i < ranges; ++i) protect({0x10000 + 0x2000ull * i, 0x10fff + 0x2000ull * i});
  Region_list &list = firmware_list;
  // Staying within the slots means that ranges were joined across the free pages between them.
  // Which ones are joined is left open, hence an upper bound and not an exact count.
  EXPECT_LE(list.end() - list.begin(), Firmware_list_slots);
  for (unsigned i = 0; i < ranges; ++i) {
    uint64_t o = 0x10000 + 0x2000ull * i;
    EXPECT_NE(find_firmware_range(Region(arena.at(o), arena.at(o + 0xfff))), nullptr) << std::hex << o;
  }
  // The list stays sorted and free of overlaps even after joining. Ends are inclusive, so the
  // comparison is strict.
  for (Region *r = list.begin(); r + 1 < list.end(); ++r) EXPECT_LT(r->end(), (r + 1)->begin());
  // Free pages between the ranges may be given up to save slots, but the memory in front of the
  // first range must not be.
  EXPECT_EQ(find_firmware_range(Region(arena.at(0xf000), arena.at(0xffff))), nullptr);
}

TEST_F(Firmware_memory_test, LoaderStackCoversTheGuaranteedStackBelowAndTheEntryFramesAbove) {
  // The end is the last byte of the page that holds frame + 0x100: 0x7fff1eff + 0x100 = 0x7fff1fff
  // stays in its page, while 0x7fff1f00 + 0x100 = 0x7fff2000 pulls in the next one. At the two
  // ends of the address space the range is cut at 0 and at ~0ull instead of wrapping round.
  struct Case {
    unsigned long long frame, begin, end;
  } cases[] = {
      {0x7fff1234, 0x7fff1000 - Loader_stack_size, 0x7fff1fff},
      {0x7fff1eff, 0x7fff1000 - Loader_stack_size, 0x7fff1fff},
      // Entry frames that reach into the next page.
      {0x7fff1f00, 0x7fff1000 - Loader_stack_size, 0x7fff2fff},
      {0x10000, 0, 0x10fff},
      {~0ull - 0x10, (~0ull - 0x10 - Loader_stack_size) & ~0xfffull, ~0ull},
  };
  for (auto const &c : cases) {
    // Without the reset the ranges of earlier cases would stay in the list and break the count of
    // one below.
    reset_firmware_regions();
    protect_loader_stack(c.frame);
    Region_list &list = firmware_list;
    ASSERT_EQ(list.end() - list.begin(), 1) << std::hex << c.frame;
    EXPECT_EQ(list.begin()->begin(), c.begin) << std::hex << c.frame;
    EXPECT_EQ(list.begin()->end(), c.end) << std::hex << c.frame;
  }
}

// --- free-RAM search -------------------------------------------------------------

TEST_F(Firmware_memory_test, FreeRamSearchKeepsClearOfFirmwareMemory) {
  // Ranges are inclusive arena offsets. In "regions and firmware in turn" the free gaps at
  // 0x101000 and 0x103000 are one page each, too small for 0x2000 bytes, so the search has to step
  // over region, firmware and region again to reach 0x105000. In "firmware reaching past the RAM
  // end" only the page at 0x10e000 is left above the lowest address, so there is no result.
  struct Case {
    const char *what;
    std::vector<Range> ram, used, firmware;
    uint64_t size, lowest;
    // A power of two given by its exponent: 12 asks for 4K pages, 16 for 64K. With firmware up to
    // 0x100fff, 16 moves the result on to 0x110000, where 12 would give 0x101000.
    unsigned align;
    uint64_t expected;  // offset, or 0 for none
  } cases[] = {
      {"nothing protected", {{0x100000, 0x1fffff}}, {}, {}, 0x2000, 0, 12, 0x100000},
      {"block behind the firmware", {{0x100000, 0x1fffff}}, {}, {{0x100000, 0x103fff}}, 0x2000, 0, 12,
       0x104000},
      {"alignment behind the firmware", {{0x100000, 0x1fffff}}, {}, {{0x100000, 0x100fff}}, 0x2000, 0,
       16, 0x110000},
      {"gap too small before the firmware", {{0x100000, 0x1fffff}}, {}, {{0x101000, 0x101fff}}, 0x2000,
       0, 12, 0x102000},
      {"regions and firmware in turn",
       {{0x100000, 0x1fffff}},
       {{0x100000, 0x100fff}, {0x104000, 0x104fff}},
       {{0x102000, 0x102fff}},
       0x2000, 0, 12, 0x105000},
      {"firmware to the RAM end: next RAM region",
       {{0x100000, 0x10ffff}, {0x200000, 0x20ffff}},
       {},
       {{0x108000, 0x10ffff}},
       0x10000, 0, 12, 0x200000},
      {"firmware reaching past the RAM end", {{0x100000, 0x10ffff}}, {}, {{0x10f000, 0x130fff}}, 0x2000,
       0x10e000, 12, 0},
      {"all RAM protected", {{0x100000, 0x10ffff}}, {}, {{0x0, 0x1fffff}}, 0x1000, 0, 12, 0},
      {"lowest address inside the firmware", {{0x100000, 0x1fffff}}, {}, {{0x140000, 0x14ffff}}, 0x1000,
       0x148000, 12, 0x150000},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    reset_memory();
    reset_firmware_regions();
    // add_ram and add_region take a start and a size, protect takes an inclusive end; hence the +
    // 1 here and none for the firmware.
    for (Range r : c.ram) add_ram(r.begin, r.end - r.begin + 1);
    for (Range u : c.used) add_region(u.begin, u.end - u.begin + 1, ".used", Region::Boot);
    for (Range f : c.firmware) protect(f);
    // A lowest offset of 0 is passed on as plain address 0, meaning no lower limit, and is not
    // turned into the arena's base.
    unsigned long long lowest = c.lowest ? arena.at(c.lowest) : 0;
    unsigned long long found = mem_manager->find_free_ram(c.size, lowest, ~0ull, c.align);
    EXPECT_EQ(offset_of(found), c.expected);
  }
}

// --- images at their own addresses ------------------------------------------------

TEST_F(Firmware_memory_test, ImageOverFirmwareMemoryStopsWithTheOverlapReport) {
  add_ram(0, Arena_size);
  // The middle page of the image, which takes [0x400000, 0x402fff]: neither its first nor its last
  // page touches firmware memory.
  protect({0x401000, 0x401fff});
  Module_desc mod = arena.place(0x1800000, Elf_builder().load(arena.at(0x400000), {}, 0x3000).build(),
                                "rom/kernel");
  EXPECT_REBOOT(reserve_binary(mod, Region::Kern, 0x200000));
  // The firmware range is reported like an ordinary region, with type Arch and the name
  // "firmware". The closing dump of the regions list has no entries, since the clash came from the
  // other list.
  EXPECT_EQ(output(), crlf("  Scanning rom/kernel\n"
                           "  New region for list regions:\t" +
                           region_line(arena.at(0x400000), arena.at(0x402fff), "Kern  ", "rom/kernel") +
                           "  overlaps with:         \t" +
                           region_line(arena.at(0x401000), arena.at(0x401fff), "Arch  ", "firmware") +
                           "Regions of list 'regions'\n") +
                          panic_text("region overlap"));
  EXPECT_EQ(region_count(), 0u);
}

TEST_F(Firmware_memory_test, RelocatableImageOverFirmwareMemoryMovesClearOfIt) {
  add_ram(0, Arena_size);
  add_region(0, 0x1000, ".bootstrap", Region::Boot);
  protect({0x1000, 0x2ffff});       // the lowest free block is the firmware's
  protect({0x400000, 0x400fff});    // and so is the image's own place
  uint64_t x = arena.at(0x400000);
  // The PT_DYNAMIC header sets this image apart from the one in the test before, which has to stay
  // at its address and panics.
  Module_desc mod = arena.place(0x1800000,
                                Elf_builder()
                                    .load(x, std::vector<uint8_t>(0x40, 7), 0x2000, 0x1000)
                                    .header(PT_DYNAMIC, x, 0x40)
                                    .build(),
                                "rom/task");
  unsigned long long offset = reserve_binary(mod, Region::Root, 0);
  // The image moves down, from 0x400000 to 0x30000, so the unsigned offset is a wrapped negative
  // number; adding it to x wraps back to the right address.
  EXPECT_EQ(x + offset, arena.at(0x30000));
  // Only .bootstrap and the moved image are listed; the two firmware ranges add nothing.
  ASSERT_EQ(region_count(), 2u);
  EXPECT_EQ(regions_list.begin()[1].begin(), arena.at(0x30000));
}

// --- presetting -------------------------------------------------------------------

// A block with module entries [start, end) at the given arena offsets.
struct Block {
  q9util_q9mod_info header{};
  // Room for four modules, and the constructor does not check the count. The header keeps the
  // address of this array, so a copied Block would still point at the entries of the original.
  q9util_q9mod_entry entries[4]{};

  Block(Test_arena const &arena, std::vector<Range> const &modules) {
    header.mods_table = reinterpret_cast<uint64_t>(entries);
    header.mods_count = uint32_t(modules.size());
    for (size_t i = 0; i < modules.size(); ++i) {
      entries[i].start = arena.at(modules[i].begin);
      // Entry ends are exclusive, Range ends inclusive, hence the + 1. An end of 0 marks an empty
      // entry, whose start and end are equal.
      entries[i].end = modules[i].end == 0 ? entries[i].start : arena.at(modules[i].end) + 1;
    }
  }
};

TEST_F(Firmware_memory_test, PresettingSparesFirmwareMemoryTheStackAndEveryListedModule) {
  const unsigned char fill = 0x3c;
  struct Case {
    const char *what;
    // The filled ranges serve as expected console output and as expected memory contents, so they
    // must be in ascending order. With nothing protected they are what the regions [0x1000,
    // 0x1fff] and [0x4000, 0x7fff] leave of 64K RAM. The empty entry at 0xe000 must not split a
    // range: [0xd000, 0xffff] stays whole.
    std::vector<Range> firmware, modules, filled;
    bool stack;  // a loader stack at 0x9000
  } cases[] = {
      {"nothing protected", {}, {}, {{0x0, 0x0fff}, {0x2000, 0x3fff}, {0x8000, 0xffff}}, false},
      {"firmware inside a gap", {{0x2000, 0x2fff}}, {}, {{0x0, 0x0fff}, {0x3000, 0x3fff}, {0x8000, 0xffff}},
       false},
      {"firmware over a used region's edge", {{0x3800, 0x8fff}}, {}, {{0x0, 0x0fff}, {0x2000, 0x37ff}, {0x9000, 0xffff}},
       false},
      {"stack from 0x9000 up", {}, {}, {{0x0, 0x0fff}, {0x2000, 0x3fff}, {0x8000, 0x8fff}}, true},
      {"modules the ELF loader released, and an empty entry",
       {},
       {{0x2100, 0x21ff}, {0xc000, 0xcfff}, {0xe000, 0}},
       {{0x0, 0x0fff}, {0x2000, 0x20ff}, {0x2200, 0x3fff}, {0x8000, 0xbfff}, {0xd000, 0xffff}},
       false},
      {"module inside firmware memory, listed out of order",
       {{0xb000, 0xcfff}},
       {{0xe000, 0xefff}, {0xb800, 0xb8ff}},
       {{0x0, 0x0fff}, {0x2000, 0x3fff}, {0x8000, 0xafff}, {0xd000, 0xdfff}, {0xf000, 0xffff}},
       false},
      {"all of the rest protected", {{0x0, 0xffff}}, {}, {}, false},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    reset_memory();
    reset_firmware_regions();
    // A background that differs from the fill value, so that untouched bytes can be told from
    // preset ones.
    memset(arena.ptr(0), 0x11, 0x10000);
    add_ram(0, 0x10000);
    add_region(0x1000, 0x1000, ".bootstrap", Region::Boot);
    add_region(0x4000, 0x4000, ".mbi_rt", Region::Root, 7);
    for (Range f : c.firmware) protect(f);
    // The protected range starts Loader_stack_size below the frame's page, so adding the size here
    // puts its begin at 0x9000.
    if (c.stack) protect_loader_stack(arena.at(0x9000) + Loader_stack_size);  // [0x9000, beyond RAM]
    Block block(arena, c.modules);
    clear_output();

    preset_free_ram(fill, &block.header);
    std::string expected;
    for (Range f : c.filled)
      expected += line("Presetting memory %16llx - %16llx to '0x3c'\r\n", arena.at(f.begin), arena.at(f.end));
    EXPECT_EQ(output(), expected);
    // Checking each byte catches a fill that stops short as well as one that runs over an edge,
    // whatever the console output claims. ASSERT ends the test at the first wrong byte instead of
    // reporting thousands.
    for (uint64_t o = 0; o < 0x10000; ++o) {
      bool in = false;
      for (Range f : c.filled) in = in || (o >= f.begin && o <= f.end);
      ASSERT_EQ(*arena.ptr(o), in ? fill : 0x11) << std::hex << o;
    }
  }
}

// --- module moves -----------------------------------------------------------------

class Firmware_module_move_test : public Boot_image_test {
protected:
  void SetUp() override {
    Boot_image_test::SetUp();
    reset_firmware_regions();
  }
  void TearDown() override {
    reset_firmware_regions();
    Boot_image_test::TearDown();
  }
};

TEST_F(Firmware_module_move_test, PackedModulesGoBehindFirmwareMemoryAtTheirAddress) {
  arena_is_ram();
  // 0x1800 bytes need two pages, so the kernel does not fit into the single free page at the
  // target address.
  load({module_input(Mod_kernel, "kernel", 0x1800), module_input(Mod_plain, "data", 0x3000)});
  provider.reserve();
  const unsigned long mod_addr = arena.addr(0x800000);
  // A page behind the address the stack begins, [+0x1000, +0x21fff], and
  // firmware data lies right behind it; the page in front is too small.
  protect_loader_stack(mod_addr + 0x1000 + Loader_stack_size);
  protect_firmware_range(mod_addr + 0x22000, mod_addr + 0x23fff);
  provider.move_modules(mod_addr);
  // The first page after stack and firmware is +0x24000. The kernel ends at +0x257ff, and the next
  // module starts on the following page boundary, +0x26000.
  EXPECT_EQ(provider.module(0, true).start, mod_addr + 0x24000);
  EXPECT_EQ(provider.module(1, true).start, mod_addr + 0x26000);
  EXPECT_TRUE(data_at(0, mod_addr + 0x24000));
  EXPECT_TRUE(data_at(1, mod_addr + 0x26000));
  EXPECT_EQ(*arena.at(0x800000), Arena::fill) << "nothing written below the target";
}

TEST_F(Firmware_module_move_test, TargetOverFirmwareMemoryPanicsWithTheFirmwareRange) {
  arena_is_ram();
  load({module_input(Mod_kernel, "k", 0x1000)});
  const unsigned long dest = arena.addr(0x800000);
  // The module's own 0x1000 bytes would end right in front of this range. The move below asks for
  // 0x1800, so its last 0x800 bytes fall into it.
  protect_firmware_range(dest + 0x1000, dest + 0x1fff);
  Module_desc m = provider.module(0, true);
  clear_output();
  EXPECT_REBOOT(provider.move_one(0, dest, m.start, 0x1800));
  std::string out = output();
  EXPECT_NE(out.find(crlf(region_line(dest + 0x1000, dest + 0x1fff, "Arch  ", "firmware"))), std::string::npos)
      << out;
  EXPECT_NE(out.find("cannot move module\r\n"), std::string::npos) << out;
  // The first target byte lies outside the firmware range and is still untouched: the check comes
  // before any copying, not when the copy reaches the range.
  EXPECT_EQ(*arena.at(0x800000), Arena::fill);
}

}  // namespace
