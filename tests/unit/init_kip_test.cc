// Filling the KIP: the version check, the descriptor array's place and its
// slots, every kind of descriptor word, their order, the entry addresses, the
// module information block and the platform name.
#include <gmock/gmock.h>
#include <string.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/init_kip.h"
#include "support/elf_builder.h"
#include "support/loader_test.h"

namespace {

// Lies above 0x2f8, the lowest offset init_kip accepts, so the default page passes that check.
// With the default 64 slots of 16 bytes the array covers 0x300 to 0x6ff.
constexpr unsigned Desc_offset = 0x300;
// A nonzero pattern, so that a zero written by the code under test can be told from a byte it left
// alone.
constexpr unsigned char Fill = 0xa5;

// One memory descriptor as it lies in the page: the first word carries the start address with
// type, sub-type and flag in its low bits, the second the inclusive end.
struct Words {
  uint64_t first, last;
  bool operator==(const Words &o) const { return first == o.first && last == o.last; }
};

// Lets a failed comparison print both words in hex, where the type bits can be read off.
std::ostream &operator<<(std::ostream &os, const Words &w) {
  return os << std::hex << "{0x" << w.first << ", 0x" << w.last << "}";
}

// Fill repeated over all 16 bytes: what desc() returns for a slot nobody has written since
// reset_page().
const Words Untouched = {0xa5a5a5a5a5a5a5a5ull, 0xa5a5a5a5a5a5a5a5ull};

// Holds a fake kernel info page and the two region lists init_kip reads. A test fills ram and
// regions after reset_page(), calls run(), then looks at single descriptors or compares the whole
// page with a copy.
class Init_kip_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    reset_page();
  }

  // Returns page and lists to a known start, so a test looping over cases calls it before adding
  // regions; regions added earlier are dropped. Only the version, the slot count, the array offset
  // and the node byte differ from Fill.
  void reset_page(uint32_t version = 0x87004444, uint32_t offset = Desc_offset,
                  uint32_t slots = 64) {
    memset(page, Fill, sizeof page);
    le_write32(page + 8, version);
    le_write32(page + 168, slots);
    le_write32(page + 172, offset);
    // The node number that init_kip prints as "node: 2" in the entry lines.
    page[0x19] = 2;
    // Setting up a list again on the same storage empties it; without this, regions of the
    // previous case would show up as extra descriptors.
    ram.init(ram_slots, ram_slots + 32, "RAM");
    regions.init(region_slots, region_slots + 300, "regions");
  }

  void run() { init_kip(kip(), &bi, mbi, &ram, &regions); }

  q9_kernel_info_t *kip() { return reinterpret_cast<q9_kernel_info_t *>(page); }
  // Reads at the fixed Desc_offset, not at the offset stored in the page, so a test that moves the
  // array has to read the page directly.
  Words desc(unsigned i) {
    return {le_read64(page + Desc_offset + 16 * i), le_read64(page + Desc_offset + 16 * i + 8)};
  }

  // Twice the alignment in size, so whole-page comparisons also notice a write behind the first
  // 4096 bytes.
  alignas(4096) unsigned char page[8192];
  Region ram_slots[32];
  Region region_slots[300];
  Region_list ram, regions;
  boot_info_t bi = {0x100000, 0x4711000, 0x815000, kip::platform_name_zynqmp.text};
  // A made-up address with no block behind it; the tests expect just its value in the page, at
  // byte 448.
  q9util_q9mod_info *mbi = reinterpret_cast<q9util_q9mod_info *>(0x1234000ul);
};

// Eight digits with leading zeros, as the panic message prints the version; the ninth byte of the
// buffer is for the terminator.
static std::string version_text(uint32_t v) {
  char text[9];
  snprintf(text, sizeof text, "%08x", v);
  return text;
}

// Bits 16 to 23 of the version may hold anything, as 0x87034444 and 0x87ff4444 show. A difference
// in the low half (0x87004445) or in the top byte (0x86004444) is refused.
TEST_F(Init_kip_test, OnlyTheKernelsVersionWordIsAccepted) {
  struct Case {
    uint32_t version;
    bool accepted;
  } cases[] = {{0x87004444, true}, {0x87034444, true}, {0x87ff4444, true},
               {0x87004445, false}, {0x86004444, false}, {0x07004444, false}};
  for (auto const &c : cases) {
    SCOPED_TRACE(hex(c.version));
    reset_page(c.version);
    ram.add(Region(0, 0xfffff, ".ram", Region::Ram));
    // Taken after reset_page() and before run(), so the comparison below proves that a refused
    // version leaves every byte of the page as it was.
    std::vector<unsigned char> before(page, page + sizeof page);
    clear_output();
    if (c.accepted) {
      run();
      EXPECT_EQ(desc(0), (Words{0x1, 0xfffff}));
    } else {
      console.keys.push_back('k');
      EXPECT_REBOOT(run());
      EXPECT_EQ(output(), panic_text("cannot load kernels other than Tarvek (KIP version 0x" +
                                     version_text(c.version) + ", expected the 0x87004444 family)"));
      EXPECT_EQ(std::vector<unsigned char>(page, page + sizeof page), before);
    }
  }
}

// Checks both sides of the limit: 759 (0x2f7) panics and 760 (0x2f8) is the first offset accepted.
TEST_F(Init_kip_test, DescriptorsMayNotOverlapTheFixedPartOfThePage) {
  reset_page(0x87004444, 759);
  ram.add(Region(0, 0xfffff, ".ram", Region::Ram));
  EXPECT_REBOOT(run());
  EXPECT_EQ(output(), panic_text("Kernel info page: mem_desc_offset 0x2f7 lies inside the page's "
                                 "fixed fields; it must be at least 0x2f8"));
  // The bytes where the first descriptor would have gone still hold Fill, so the offset is checked
  // before the array is written.
  EXPECT_EQ(le_read64(page + 759), 0xa5a5a5a5a5a5a5a5ull);

  reset_page(0x87004444, 760);
  ram.add(Region(0, 0xfffff, ".ram", Region::Ram));
  run();
  // Read directly because desc() looks at Desc_offset, while this array starts at 760; the second
  // word follows 8 bytes later.
  EXPECT_EQ(le_read64(page + 760), 0x1u);
  EXPECT_EQ(le_read64(page + 768), 0xfffffu);
}

// The first word is the block-aligned start plus type in bits 0 to 3, sub-type in bits 4 to 7 and
// the flag as 0x100. The flagged root task with sub-type 7 at 0x1200 gives 0x1000 + 0x100 + 0x70 +
// 0xe = 0x117e.
TEST_F(Init_kip_test, EveryKindOfDescriptorWordForWord) {
  struct Case {
    const char *what;
    // Picks the list the region goes into, ram or regions.
    bool is_ram;
    // The sub-type reaches the word for Root, Arch and Info, cut to 4 bits, so 0x17 becomes 7. For
    // Kern, Pager0 and the unknown type it is dropped: the kernel with sub-type 5 still ends in
    // 0x002.
    Region region;
    // Addresses are rounded to 0x400 blocks. RAM shrinks to whole blocks, 0x1100-0x20ff becoming
    // 0x1400-0x1fff, so no part block is offered as memory. Other regions grow, 0x1200-0x12ff
    // becoming 0x1000-0x13ff. Ends are inclusive, so a region ending at 0x2000 takes in the block
    // up to 0x23ff.
    Words words;
  } cases[] = {
      {"RAM from 0", true, Region(0, 0x7fffffff, ".ram", Region::Ram), {0x1, 0x7fffffff}},
      {"RAM in part blocks", true, Region(0x1100, 0x20ff, ".ram", Region::Ram), {0x1401, 0x1fff}},
      {"root task", false, Region(0x1200, 0x12ff, "rt", Region::Root, 7, true), {0x117e, 0x13ff}},
      {"root task ending on a block start", false, Region(0x1000, 0x2000, "rt", Region::Root, 7, true),
       {0x117e, 0x23ff}},
      {"sub-type's low 4 bits", false, Region(0x1000, 0x1fff, "rt", Region::Root, 0x17, false),
       {0x107e, 0x1fff}},
      {"kernel", false, Region(0x200000, 0x2fffff, "k", Region::Kern, 5, false), {0x200002, 0x2fffff}},
      {"kernel with the flag", false, Region(0x200000, 0x2fffff, "k", Region::Kern, 0, true),
       {0x200102, 0x2fffff}},
      {"root pager", false, Region(0x300000, 0x300fff, "p", Region::Pager0, 4, true),
       {0x300103, 0x300fff}},
      {"firmware area", false, Region(0x400000, 0x4003ff, "a", Region::Arch, 3), {0x40003f, 0x4003ff}},
      {"information page", false, Region(0x500000, 0x500fff, "i", Region::Info, 2), {0x50002d, 0x500fff}},
      {"unknown type", false, Region(0x600000, 0x600fff, "u", Region::Type(9), 1), {0x600002, 0x600fff}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    reset_page();
    (c.is_ram ? ram : regions).add(c.region);
    run();
    EXPECT_EQ(desc(0), c.words);
    // One region must give exactly one descriptor.
    EXPECT_EQ(desc(1), Untouched);
  }
}

// Boot and Gap regions are skipped, and so is a Ram region in this list, since RAM descriptors
// come from the ram list. Slot 0 staying untouched shows that a skipped region takes up no slot.
TEST_F(Init_kip_test, LoaderImageGapsAndRamInTheRegionsListGetNoDescriptor) {
  regions.add(Region(0x1000, 0x1fff, ".modinfo", Region::Boot));
  regions.add(Region(0x3000, 0x3fff, ".bootstrap", Region::Boot));
  regions.add(Region(0x5000, 0x5fff, nullptr, Region::Gap));
  regions.add(Region(0x7000, 0x7fff, ".ram", Region::Ram));
  run();
  EXPECT_EQ(desc(0), Untouched);
}

// Two RAM regions and seven others give seven descriptors: the Boot and Gap entries drop out and
// their successors close up. The kernel therefore sits in slot 2 and the pager directly after it
// in slot 3.
TEST_F(Init_kip_test, RamComesFirstThenTheRegionsInListOrder) {
  ram.add(Region(0x0, 0xfffffff, ".ram", Region::Ram));
  ram.add(Region(0x40000000, 0x7fffffff, ".ram", Region::Ram));
  regions.add(Region(0x100000, 0x1fffff, "k", Region::Kern));
  regions.add(Region(0x200000, 0x2fffff, ".bootstrap", Region::Boot));
  regions.add(Region(0x300000, 0x3fffff, "p", Region::Pager0, 0, true));
  regions.add(Region(0x400000, 0x400fff, nullptr, Region::Gap));
  regions.add(Region(0x500000, 0x5fffff, "rt", Region::Root, 7, true));
  regions.add(Region(0x600000, 0x600fff, "a", Region::Arch, 1));
  regions.add(Region(0x700000, 0x700fff, "i", Region::Info, 0));
  run();
  const Words expected[] = {{0x1, 0xfffffff},         {0x40000001, 0x7fffffff},
                            {0x100002, 0x1fffff},     {0x300103, 0x3fffff},
                            {0x50017e, 0x5fffff},     {0x60001f, 0x600fff},
                            {0x70000d, 0x700fff},     Untouched};
  // Includes slot 7, which must still be untouched.
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(desc(i), expected[i]) << "descriptor " << i;
}

// Four descriptors are needed, two RAM plus kernel and root task; the Boot region does not count.
// Four slots are just enough, three are not.
TEST_F(Init_kip_test, NoDescriptorIsWrittenBeyondThePagesSlots) {
  struct Case {
    uint32_t slots;
    bool fits;
  } cases[] = {{4, true}, {3, false}, {0, false}};
  for (auto const &c : cases) {
    SCOPED_TRACE(c.slots);
    reset_page(0x87004444, Desc_offset, c.slots);
    ram.add(Region(0x0, 0xfffffff, ".ram", Region::Ram));
    ram.add(Region(0x40000000, 0x7fffffff, ".ram", Region::Ram));
    regions.add(Region(0x100000, 0x1fffff, "k", Region::Kern));
    regions.add(Region(0x200000, 0x2fffff, ".bootstrap", Region::Boot));
    regions.add(Region(0x500000, 0x5fffff, "rt", Region::Root, 7, true));
    std::vector<unsigned char> before(page, page + sizeof page);
    clear_output();
    if (c.fits) {
      run();
      EXPECT_EQ(desc(3), (Words{0x50017e, 0x5fffff}));
      EXPECT_EQ(desc(4), Untouched);
    } else {
      console.keys.push_back('k');
      EXPECT_REBOOT(run());
      // The message counts the regions that need a descriptor, 2, and not the 3 in the list.
      EXPECT_EQ(output(), panic_text("Kernel info page offers " + std::to_string(c.slots) +
                                     " memory descriptors, but 4 are needed (2 RAM, 2 regions)"));
      // Nothing is written even though some descriptors would have fitted: the need is counted
      // before the first write.
      EXPECT_EQ(std::vector<unsigned char>(page, page + sizeof page), before);
    }
  }
}

// Builds the expected page by applying each permitted change to a copy of the fresh one, then
// compares all 8192 bytes, so a stray write anywhere fails the test.
TEST_F(Init_kip_test, EntriesBlockAndPlatformNameAreWrittenAndNothingElse) {
  struct Case {
    boot_info_t bi;
    // Addresses are padded to eight hex digits but not cut: 0x123456789a is printed with all ten.
    const char *printed;
  } cases[] = {
      {{0x100000, 0, 0x815000},
       "  Pager0 config    node: 2   ip:00000000\n  Roottask config  node: 2   ip:00815000\n"},
      {{0x100000, 0x123456789a, 0x1234},
       "  Pager0 config    node: 2   ip:123456789a\n  Roottask config  node: 2   ip:00001234\n"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.printed);
    reset_page();
    ram.add(Region(0x0, 0xfffffff, ".ram", Region::Ram));
    std::vector<unsigned char> expected(page, page + sizeof page);
    le_write64(&expected[72], c.bi.pager0_entry);
    le_write64(&expected[136], c.bi.roottask_entry);
    le_write64(&expected[448], 0x1234000);
    // The name field is 16 bytes, and the bytes behind the name must be zeroed, not left at Fill.
    memcpy(&expected[480], "zynqmp\0\0\0\0\0\0\0\0\0\0", 16);
    le_write64(&expected[Desc_offset], 0x1);
    le_write64(&expected[Desc_offset + 8], 0xfffffff);
    bi = c.bi;
    // The assignment above replaced the whole structure, and the cases give no name, so it has to
    // be set again before run().
    bi.platform_name = kip::platform_name_zynqmp.text;
    clear_output();
    run();
    EXPECT_EQ(std::vector<unsigned char>(page, page + sizeof page), expected);
    EXPECT_EQ(output(), crlf(c.printed));
  }
}

// The board's name fills at most 15 bytes; byte 15 stays 0, and no name
// leaves the field zero.
TEST_F(Init_kip_test, PlatformNameIsCutToTheFieldAndEndsInZero) {
  struct Case {
    const char *name;
    const char *field;  // 16 bytes
  } cases[] = {
      {"abcdefghijklmno", "abcdefghijklmno\0"},
      {"abcdefghijklmnopq", "abcdefghijklmno\0"},
      {"", "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"},
      {nullptr, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    reset_page();
    ram.add(Region(0x0, 0xfffffff, ".ram", Region::Ram));
    bi.platform_name = c.name;
    run();
    // Both strings are built with an explicit length of 16; otherwise comparison would stop at the
    // first zero and miss leftover Fill bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(page + 480), 16), std::string(c.field, 16));
  }
}

// The second writing, from the firmware's final map: the RAM and Arch
// descriptors anew, the loader's own kept, in init_kip's order.
class Rewrite_kip_memory_test : public Init_kip_test {
protected:
  void SetUp() override {
    Init_kip_test::SetUp();
    final_ram.init(final_ram_slots, final_ram_slots + 32, "RAM");
    final_areas.init(final_area_slots, final_area_slots + 64, "firmware");
  }
  // A first writing: RAM, the kernel, an area, the module block, an area.
  unsigned first_writing(uint32_t slots = 64) {
    reset_page(0x87004444, Desc_offset, slots);
    ram.add(Region(0x40000000, 0x7effffff, ".ram", Region::Ram));
    regions.add(Region(0x40100000, 0x401fffff, "k", Region::Kern));
    regions.add(Region(0x50000000, 0x5000ffff, ".acpi_tables", Region::Arch, 2));
    regions.add(Region(0x60000000, 0x60008fff, ".uefi", Region::Root, 7));
    regions.add(Region(0x7f000000, 0x7f0fffff, ".fw_boot", Region::Arch, 5));
    return init_kip(kip(), &bi, mbi, &ram, &regions);
  }
  // Passes written by address: it goes in as the number of descriptors now in the page and comes
  // back as the new number after a success.
  bool rewrite() { return rewrite_kip_memory(kip(), &written, final_ram, final_areas); }

  Region final_ram_slots[32], final_area_slots[64];
  Region_list final_ram, final_areas;
  // Has to be set from first_writing() before rewrite() is called.
  unsigned written = 0;
};

// Two new RAM regions, two new areas and the kept kernel and module block make six. Each area is
// placed by address among the kept ones: 0x40000000 comes before the kernel at 0x40100000, while
// 0x50000000 falls between kernel and module block. The old area at 0x7f000000 disappears.
TEST_F(Rewrite_kip_memory_test, RamAndAreasAreWrittenAnewAroundTheLoadersOwn) {
  written = first_writing();
  ASSERT_EQ(written, 5u);
  // After the exit: the boot services' memory is RAM, a runtime area new.
  final_ram.add(Region(0x40000000, 0x4fffffff, ".ram", Region::Ram));
  final_ram.add(Region(0x50010000, 0x7fffffff, ".ram", Region::Ram));
  final_areas.add(Region(0x40000000, 0x4000ffff, ".fw_runtime", Region::Arch, 1));
  final_areas.add(Region(0x50000000, 0x5000ffff, ".acpi_tables", Region::Arch, 2));
  // Drops the entry lines that the first writing printed, so the check below sees the rewrite's
  // output alone.
  clear_output();
  EXPECT_TRUE(rewrite());
  EXPECT_EQ(output(), "") << "nothing printed: the firmware's console may be gone";
  EXPECT_EQ(written, 6u);
  const Words expected[] = {{0x40000001, 0x4fffffff}, {0x50010001, 0x7fffffff},
                            {0x4000001f, 0x4000ffff}, {0x40100002, 0x401fffff},
                            {0x5000002f, 0x5000ffff}, {0x6000007e, 0x60008fff},
                            Untouched};
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(desc(i), expected[i]) << "descriptor " << i;
}

// Rewriting from an unchanged map must reproduce the page byte for byte, which also covers the
// entry addresses, the block address and the platform name.
TEST_F(Rewrite_kip_memory_test, TheSameMemoryGivesTheSameDescriptors) {
  written = first_writing();
  std::vector<unsigned char> before(page, page + sizeof page);
  final_ram.add(Region(0x40000000, 0x7effffff, ".ram", Region::Ram));
  final_areas.add(Region(0x50000000, 0x5000ffff, ".acpi_tables", Region::Arch, 2));
  final_areas.add(Region(0x7f000000, 0x7f0fffff, ".fw_boot", Region::Arch, 5));
  EXPECT_TRUE(rewrite());
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(std::vector<unsigned char>(page, page + sizeof page), before);
}

// With one RAM region and no areas, three descriptors remain of five. The two slots given up are
// zeroed, so a reader going through all slots finds no old area there; slot 5 lies beyond the old
// count and is not touched.
TEST_F(Rewrite_kip_memory_test, FewerDescriptorsLeaveNoStaleOnesBehind) {
  written = first_writing();
  final_ram.add(Region(0x40000000, 0x7fffffff, ".ram", Region::Ram));
  EXPECT_TRUE(rewrite());
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(desc(0), (Words{0x40000001, 0x7fffffff}));
  EXPECT_EQ(desc(1), (Words{0x40100002, 0x401fffff}));
  EXPECT_EQ(desc(2), (Words{0x6000007e, 0x60008fff}));
  EXPECT_EQ(desc(3), (Words{0, 0}));
  EXPECT_EQ(desc(4), (Words{0, 0}));
  EXPECT_EQ(desc(5), Untouched) << "never written by the loader";
}

TEST_F(Rewrite_kip_memory_test, ASetThatDoesNotFitTheSlotsLeavesTheFirstWriting) {
  // The loader's two and the first writing's five fill 5 slots; the new set
  // needs 2 RAM + 2 own + n areas.
  for (unsigned areas : {1u, 2u}) {
    SCOPED_TRACE(areas);
    // Starts each round from a fresh page with exactly five slots, all of them in use.
    written = first_writing(5);
    std::vector<unsigned char> before(page, page + sizeof page);
    // first_writing() resets only the loader's own lists, so the final ones must be emptied here
    // or the second round would hold the first round's regions too.
    final_ram.init(final_ram_slots, final_ram_slots + 32, "RAM");
    final_areas.init(final_area_slots, final_area_slots + 64, "firmware");
    final_ram.add(Region(0x40000000, 0x4fffffff, ".ram", Region::Ram));
    final_ram.add(Region(0x50010000, 0x7fffffff, ".ram", Region::Ram));
    for (unsigned i = 0; i < areas; ++i)
      final_areas.add(Region(0x7f000000 + i * 0x100000, 0x7f0fffff + i * 0x100000, ".fw_runtime",
                             Region::Arch, 1));
    // One area needs 2 + 2 + 1 = 5 slots and fits; two need 6 and do not.
    bool fits = areas == 1;
    EXPECT_EQ(rewrite(), fits);
    // Holds in both rounds: the fitting set also has five descriptors, and a refused one must not
    // change the count.
    EXPECT_EQ(written, 5u);
    if (!fits) {
      EXPECT_EQ(std::vector<unsigned char>(page, page + sizeof page), before);
    }
  }
}

// Covers two refusals, a count larger than the slot number and an array offset inside the fixed
// fields. Both must return false without touching the page.
TEST_F(Rewrite_kip_memory_test, AKipItCannotTrustIsLeftAlone) {
  written = first_writing();
  std::vector<unsigned char> before(page, page + sizeof page);
  final_ram.add(Region(0x40000000, 0x7fffffff, ".ram", Region::Ram));
  unsigned more = 65;  // more than the page's slots say were written
  EXPECT_FALSE(rewrite_kip_memory(kip(), &more, final_ram, final_areas));
  le_write32(page + 172, 0x10);  // descriptors over the fixed fields
  EXPECT_FALSE(rewrite());
  // Undoes the test's own change to the offset, so that the comparison shows only what the rewrite
  // did.
  le_write32(page + 172, Desc_offset);
  EXPECT_EQ(std::vector<unsigned char>(page, page + sizeof page), before);
}

}  // namespace
