// Regions and region lists: construction, printing, insertion with its limits
// and overlap rules, overflow, merging, cutting out and ordered dump.

#include <string.h>

#include <string>
#include <vector>

#include "support/region_list_fixture.h"

namespace {

// --- Region ---------------------------------------------------------------

class Region_test : public Console_test {};

// The end is inclusive, begin + size - 1: 64 MB from 0x40000000 end at 0x43ffffff. In the last
// case begin + size is 2^64 and wraps to 0, yet the end must come out as all ones.
TEST_F(Region_test, StartSizeCoversSizeBytes) {
  struct Case {
    unsigned long long begin;
    unsigned long size;
    Range expected;
  } cases[] = {
      {0x1000, 0x1000, {0x1000, 0x1fff}},
      {0, 1, {0, 0}},
      {0x40000000, 64ul << 20, {0x40000000, 0x43ffffff}},
      {0xfffffffffffff000ull, 0x1000, {0xfffffffffffff000ull, ~0ull}},
  };
  for (auto const &c : cases) {
    Region r = Region::start_size(c.begin, c.size, ".ram", Region::Ram, 3, true);
    EXPECT_EQ((Range{r.begin(), r.end()}), c.expected);
    EXPECT_EQ(r.size(), c.size);
    EXPECT_STREQ(r.name(), ".ram");
    EXPECT_EQ(r.type(), Region::Ram);
    EXPECT_EQ(r.sub_type(), 3);
    EXPECT_TRUE(r.kip_flag());
  }
}

// The argument is a short but only its low byte is stored, so 0x107 reads back as 7 and -1 as
// 0xff. Both ways to build a region must cut it alike.
TEST_F(Region_test, SubTypeKeepsLowEightBits) {
  struct Case {
    short given;
    uint8_t stored;
  } cases[] = {{7, 7}, {0x107, 7}, {-1, 0xff}, {0x100, 0}};
  for (auto const &c : cases) {
    EXPECT_EQ(Region(1, 2, nullptr, Region::Root, c.given).sub_type(), c.stored) << c.given;
    EXPECT_EQ(Region::start_size(1, 2, nullptr, Region::Root, c.given).sub_type(), c.stored);
  }
}

TEST_F(Region_test, EndBelowBeginFailsTheConstructorAssertion) {
  // The end is one below the begin. Equal bounds are still valid and describe a region of one
  // byte.
  EXPECT_REBOOT(Region(0x2000, 0x1fff));
  EXPECT_EQ(without_line_numbers(output(), "src/region"), assertion_text(Ctor_fn, "_begin <= _end"));
}

TEST_F(Region_test, ZeroSizeFailsTheStartSizeAssertion) {
  // The size needs a check of its own, because begin + size - 1 is not below begin in every case:
  // from address 0, a size of 0 would wrap to all ones and describe the whole address space.
  EXPECT_REBOOT(Region::start_size(0x1000, 0));
  EXPECT_EQ(without_line_numbers(output(), "src/region"), assertion_text(Start_size_fn, "size > 0"));
}

TEST_F(Region_test, SizePastTheTopOfTheAddressSpaceFailsTheConstructorAssertion) {
  // One byte more than fits: 0xfffffffffffff000 + 0x1001 - 1 wraps to 0. The size itself is valid,
  // so it is the constructor that notices the end below the begin.
  EXPECT_REBOOT(Region::start_size(0xfffffffffffff000ull, 0x1001));
  EXPECT_EQ(without_line_numbers(output(), "src/region"), assertion_text(Ctor_fn, "_begin <= _end"));
}

TEST_F(Region_test, BoundSettersAssertOrder) {
  Region r(0x1000, 0x1fff);
  // Moving the begin up to the end is allowed and leaves one byte; one step further, to 0x2000,
  // breaks the order.
  r.begin(0x1fff);
  r.end(0x1fff);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_REBOOT(r.begin(0x2000));
  EXPECT_NE(output().find("Assertion `_begin <= _end' failed."), std::string::npos);
  EXPECT_NE(output().find("void Region::begin(long long unsigned int)"), std::string::npos);

  clear_output();
  // The second expected reboot in a test gets a key of its own.
  console.keys.push_back('k');
  // A new region, so the check of end does not depend on what the refused begin left behind in r.
  Region s(0x1000, 0x1fff);
  EXPECT_REBOOT(s.end(0xfff));
  EXPECT_NE(output().find("void Region::end(long long unsigned int): Assertion `_begin <= _end'"),
            std::string::npos);
}

// --- Printing -------------------------------------------------------------

TEST_F(Region_test, PrintRangeIsPaddedHexWithSize) {
  // Addresses and sizes are padded to nine hex digits. A longer value such as 1000000000 is
  // printed in full and widens its column instead of being cut.
  struct Case {
    Range r;
    const char *text;
  } cases[] = {
      {{0x1000, 0x1fff}, "  [     1000,      1fff] {     1000}"},
      {{0, 0x7fffffff}, "  [        0,  7fffffff] { 80000000}"},
      {{0x100000000ull, 0x1ffffffffull}, "  [100000000, 1ffffffff] {100000000}"},
      {{0x1000000000ull, 0x1000000fffull}, "  [1000000000, 1000000fff] {     1000}"},
  };
  for (auto const &c : cases) {
    clear_output();
    Region(c.r.begin, c.r.end).print_range();
    EXPECT_EQ(output(), c.text);
  }
}

TEST_F(Region_test, PrintShowsTypeAndPrintedName) {
  // A first word of 80 characters, longer than the 56 that are printed, so the module line below
  // must lose its first 24 characters as well as its arguments.
  std::string path80(80, 'p');
  path80.replace(0, 1, "/");
  std::string module = path80 + " arg1 arg2";
  struct Case {
    Region::Type type;
    const char *name;
    std::string text;
  } cases[] = {
      {Region::Gap, nullptr, "Gap    "},
      {Region::Kern, "/boot/kernel", "Kern   /boot/kernel"},
      {Region::Pager0, "pager.elf", "Pager0 pager.elf"},
      {Region::Boot, ".bootstrap", "Boot   bootstrap"},
      {Region::Root, ".mbi_rt", "Root   mbi_rt"},
      {Region::Arch, ".fw", "Arch   fw"},
      {Region::Ram, ".ram", "Ram    ram"},
      {Region::Info, "info page", "Info   info"},
      {Region::Root, module.c_str(), "Root   " + path80.substr(80 - 56)},
      {Region::Boot, ".", "Boot   "},
  };
  for (auto const &c : cases) {
    clear_output();
    // The type is padded to six characters plus a blank, so the names line up. One leading dot is
    // dropped from a name, and "." alone prints nothing. The sub type 5 and the set flag do not
    // appear in the text.
    Region(0x1000, 0x1fff, c.name, c.type, 5, true).print();
    EXPECT_EQ(output(), crlf("    [     1000,      1fff] {     1000} " + c.text + "\n"))
        << (c.name ? c.name : "(null)");
  }
}

// The word ends at the first blank; a tab or a newline belongs to it. The fallback is used for a
// null name alone: an empty name, or one that starts with a blank, prints nothing.
TEST_F(Region_test, PrintNameShowsTheTailOfTheFirstWord) {
  std::string path80 = "/" + std::string(79, 'a');
  // Lies before index 24, so it must not be printed. If it shows up, too many characters were
  // kept.
  path80[10] = 'X';
  path80[80 - 56] = 'T';  // first character that is shown
  // The two sides of the limit: 56 characters are printed whole, 57 lose the first one, the c.
  std::string p56(56, 'b'), p57 = "c" + std::string(56, 'd');
  struct Case {
    const char *name;
    const char *fallback;
    std::string text;
  } cases[] = {
      {nullptr, "[no name]", "[no name]"},
      {"", "fallback", ""},
      {" leading blank", "fallback", ""},
      {"rom/roottask", "x", "rom/roottask"},
      {"rom/roottask arg1 arg2", "x", "rom/roottask"},
      {"tab\tis part of the word", "x", "tab\tis"},
      {"new\nline word", "x", "new\nline"},
      {p56.c_str(), "x", p56},
      {p57.c_str(), "x", p57.substr(1)},
  };
  for (auto const &c : cases) {
    clear_output();
    print_name(c.name, c.fallback);
    EXPECT_EQ(output(), crlf(c.text)) << (c.name ? c.name : "(null)");
  }
  // The arguments must be cut off before the last 56 characters are counted. Otherwise " -arg"
  // would take five of them and the T would not come first.
  std::string module = path80 + " -arg";
  clear_output();
  print_name(module.c_str(), "x");
  std::string shown = path80.substr(80 - 56);
  EXPECT_EQ(shown.size(), 56u);
  EXPECT_EQ(shown[0], 'T');
  EXPECT_EQ(output(), shown);
}

// --- Insertion, limits ----------------------------------------------------

TEST_F(Region_list_test, InvalidRegionIsRefusedWithAWarning) {
  // The arguments after the slot count are the limit on the combined size, 1 MB here, and the
  // address limit, 1 GB. The region [0, 0] violates neither, so the warning is about the region
  // itself.
  use_slots(Slots, 1ull << 20, 1ull << 30);
  list.add(Region(0, 0, ".ram", Region::Ram));
  EXPECT_EQ(output(), crlf("  WARNING: trying to add invalid region to regions list.\n"));
  EXPECT_TRUE(ranges().empty());
  EXPECT_EQ(list.combined_size(), 0u);
}

// A region whose begin equals its end is skipped silently, both by add and by add_nolimitcheck.
// Only [0, 0] gets a warning, as the test above shows.
TEST_F(Region_list_test, OneByteRegionIsNotStoredAndCountsNothing) {
  list.add(Region(0x1000, 0x1fff));
  list.add(Region(5, 5));
  list.add_nolimitcheck(Region(0x3000, 0x3000), false);
  list.add_nolimitcheck(Region(0x1800, 0x1800), false);  // would overlap if stored
  EXPECT_EQ(output(), "");
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x1000, 0x1fff}}));
  // The 0x1000 bytes come from the first region alone; a skipped region must not use up any of the
  // size limit.
  EXPECT_EQ(list.combined_size(), 0x1000u);
}

// The limit is the first address that is not allowed. A region ending at 0x7fffffff is kept whole,
// one starting at 0x80000000 is dropped, and one that crosses the limit is cut to end at
// 0x7fffffff.
TEST_F(Region_list_test, AddressLimitDropsOrShortens) {
  const unsigned long long limit = 0x80000000;  // 2048 MB
  struct Case {
    Range in;
    std::vector<Range> stored;
    std::string text;
  } cases[] = {
      {{0x7fff0000, 0x7fffffff}, {{0x7fff0000, 0x7fffffff}}, ""},
      {{0x80000000, 0x80000fff},
       {},
       "  Dropping 'regions' region   [ 80000000,  80000fff] {     1000} due to 2048 MB address "
       "limit\n"},
      {{0x7ffff000, 0x80000000},
       {{0x7ffff000, 0x7fffffff}},
       "  Limiting 'regions' region   [ 7ffff000,  80000000] {     1001} to   [ 7ffff000,  "
       "7fffffff] {     1000} due to 2048 MB address limit\n"},
      {{0x40000000, ~0ull},
       {{0x40000000, 0x7fffffff}},
       "  Limiting 'regions' region   [ 40000000, ffffffffffffffff] {ffffffffc0000000} to   [ 40000000,  "
       "7fffffff] { 40000000} due to 2048 MB address limit\n"},
  };
  for (auto const &c : cases) {
    // Starts each case with an empty list, since the ranges of the cases would overlap each other.
    use_slots(Slots, ~0ull, limit);
    clear_output();
    list.add(Region(c.in.begin, c.in.end, ".ram", Region::Ram));
    EXPECT_EQ(ranges(), c.stored) << c.in;
    EXPECT_EQ(output(), crlf(c.text)) << c.in;
  }
}

TEST_F(Region_list_test, SizeLimitShortensTheSecondAndDropsTheThird) {
  use_slots(Slots, 512ull << 20);
  list.add(Region::start_size(0, 384ul << 20, ".ram", Region::Ram));
  EXPECT_EQ(output(), "");
  // 384 MB are counted already, which leaves 128 MB, or 0x8000000 bytes, of the 512. The region is
  // cut from 0x10000000 bytes to that size and ends at 0x47ffffff.
  list.add(Region::start_size(0x40000000, 256ul << 20, ".ram", Region::Ram));
  EXPECT_EQ(output(), crlf("  Limiting 'regions' region   [ 40000000,  4fffffff] { 10000000} to  "
                           " [ 40000000,  47ffffff] {  8000000} due to 512 MB size limit\n"));
  clear_output();
  // No room is left now, so the region is dropped rather than cut to nothing.
  list.add(Region::start_size(0x80000000, 1ul << 20, ".ram", Region::Ram));
  EXPECT_EQ(output(), crlf("  Dropping 'regions' region   [ 80000000,  800fffff] {   100000} due "
                           "to 512 MB size limit\n"));
  EXPECT_EQ(ranges(), (std::vector<Range>{{0, 0x17ffffff}, {0x40000000, 0x47ffffff}}));
  EXPECT_EQ(list.combined_size(), 512ull << 20);
}

// At the room the size limit leaves: a region of exactly that size is
// stored whole, one byte more is cut to it.
TEST_F(Region_list_test, SizeLimitAtTheRoomLeft) {
  const unsigned long long room = 0x100000;  // behind a first region of 1 MB, under 2 MB
  struct Case {
    Range in;
    std::vector<Range> stored;
    std::string text;
  } cases[] = {
      {{0x200000, 0x200000 + room - 1}, {{0, 0xfffff}, {0x200000, 0x2fffff}}, ""},
      {{0x200000, 0x200000 + room},
       {{0, 0xfffff}, {0x200000, 0x2fffff}},
       "  Limiting 'regions' region   [   200000,    300000] {   100001} to   [   200000,    "
       "2fffff] {   100000} due to 2 MB size limit\n"},
  };
  for (auto const &c : cases) {
    // With 2 MB allowed and 1 MB taken by the region added next, the room is the 0x100000 bytes
    // that the cases are built around.
    use_slots(Slots, 2ull << 20);
    list.add(Region(0, 0xfffff));
    clear_output();
    list.add(Region(c.in.begin, c.in.end));
    EXPECT_EQ(ranges(), c.stored) << c.in;
    EXPECT_EQ(output(), crlf(c.text)) << c.in;
  }
}

TEST_F(Region_list_test, SizeLimitCountsRemovedRegionsToo) {
  use_slots(Slots, 2ull << 20);
  list.add(Region::start_size(0, 1ul << 20));
  // Removing a region does not lower the combined size. After the next add the count stands at 2
  // MB although only 1 MB is stored, and the third region finds no room.
  list.remove(list.begin());
  list.add(Region::start_size(0x200000, 1ul << 20));
  EXPECT_EQ(output(), "");
  list.add(Region::start_size(0x400000, 1ul << 20));
  EXPECT_EQ(output(), crlf("  Dropping 'regions' region   [   400000,    4fffff] {   100000} due "
                           "to 2 MB size limit\n"));
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x200000, 0x2fffff}}));
}

TEST_F(Region_list_test, SizeLimitAppliesToTheWholeAddressSpace) {
  use_slots(Slots, 1ull << 20);
  // The whole address space has 2^64 bytes, and end - begin + 1 wraps to 0 in 64 bits. The limit
  // must still see it as too large and not as an empty region that fits.
  list.add(Region(0, ~0ull));
  EXPECT_EQ(ranges(), (std::vector<Range>{{0, 0xfffff}}));
  EXPECT_NE(output().find("to   [        0,     fffff] {   100000} due to 1 MB size limit"),
            std::string::npos);
}

// A limit of all ones is no limit, so even a region that ends at the very last address is neither
// cut nor reported.
TEST_F(Region_list_test, AllOnesMeansNoLimit) {
  list.add(Region(0xfffffffffffff000ull, ~0ull));
  list.add(Region(0, 0xffffffff));
  EXPECT_EQ(ranges(), (std::vector<Range>{{0, 0xffffffff}, {0xfffffffffffff000ull, ~0ull}}));
  // A new list is needed, because the whole address space would overlap the two regions just
  // stored.
  use_slots(Slots);
  list.add(Region(0, ~0ull));
  EXPECT_EQ(ranges(), (std::vector<Range>{{0, ~0ull}}));
  EXPECT_EQ(output(), "");
}

// Cutting at 0x180000 first leaves 0x80000 bytes, which fit into 1 MB, so there is a single
// message. In the other order the region would be cut to 1 MB first and then once more. The
// address limit is printed in whole megabytes, so 1.5 MB shows as 1.
TEST_F(Region_list_test, AddressLimitIsAppliedBeforeSizeLimit) {
  use_slots(Slots, 1ull << 20, 0x180000);
  list.add(Region(0x100000, 0x2fffff));
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x100000, 0x17ffff}}));
  EXPECT_EQ(output(),
            crlf("  Limiting 'regions' region   [   100000,    2fffff] {   200000} to   [   100000, "
                 "   17ffff] {    80000} due to 1 MB address limit\n"));
}

// --- Insertion, order and overlap -----------------------------------------

TEST_F(Region_list_test, RegionsAreKeptInAddressOrder) {
  // The same three ranges in ascending, descending and mixed order, which makes the insertion work
  // at the front, in the middle and at the end of the list.
  std::vector<std::vector<Range>> orders = {
      {{0x1000, 0x1fff}, {0x2000, 0x2fff}, {0x5000, 0x5fff}},
      {{0x5000, 0x5fff}, {0x2000, 0x2fff}, {0x1000, 0x1fff}},
      {{0x2000, 0x2fff}, {0x5000, 0x5fff}, {0x1000, 0x1fff}},
      {{0x1000, 0x1fff}, {0x5000, 0x5fff}, {0x2000, 0x2fff}},
  };
  for (auto const &order : orders) {
    use_slots(Slots);
    add_ranges(order);
    EXPECT_EQ(ranges(),
              (std::vector<Range>{{0x1000, 0x1fff}, {0x2000, 0x2fff}, {0x5000, 0x5fff}}));
    EXPECT_EQ(list.combined_size(), 0x3000u);
  }
  EXPECT_EQ(output(), "");
}

TEST_F(Region_list_test, StoringCopiesAllFields) {
  static const char name[] = "rom/pager.elf x";
  list.add(Region(0x3000, 0x3fff));
  // Added second but stored first, so the fields checked below have been through a move of the
  // region already present.
  list.add(Region(0x1000, 0x1fff, name, Region::Pager0, 0x1ff, true));
  Region const &r = *list.begin();
  EXPECT_EQ(r.begin(), 0x1000u);
  EXPECT_EQ(r.end(), 0x1fffu);
  // Compares pointers, not text. The list keeps the caller's pointer, so the string must live as
  // long as the list uses it.
  EXPECT_EQ(r.name(), name);
  EXPECT_EQ(r.type(), Region::Pager0);
  EXPECT_EQ(r.sub_type(), 0xff);
  EXPECT_TRUE(r.kip_flag());
}

TEST_F(Region_list_test, OverlapPanicsWithTheFullReport) {
  list.add(Region(0x1000, 0x1fff, ".bootstrap", Region::Boot));
  list.add(Region(0x4000, 0x4fff, "rom/kernel", Region::Kern));
  list.add(Region(0x8000, 0x8fff, ".mbi_rt", Region::Root, 7));
  // Shares 0x4800 to 0x4fff with the kernel. The report names the new region, the one it hits and
  // then the whole list, in which the new region does not appear because it was refused before
  // being stored.
  EXPECT_REBOOT(list.add(Region(0x4800, 0x5fff, "rom/pager.elf", Region::Pager0)));
  EXPECT_EQ(output(), crlf("  New region for list regions:\t    [     4800,      5fff] {     1800} "
                           "Pager0 rom/pager.elf\n"
                           "  overlaps with:         \t    [     4000,      4fff] {     1000} Kern "
                           "  rom/kernel\n"
                           "Regions of list 'regions'\n"
                           "    [     1000,      1fff] {     1000} Boot   bootstrap\n"
                           "    [     4000,      4fff] {     1000} Kern   rom/kernel\n"
                           "    [     8000,      8fff] {     1000} Root   mbi_rt\n"
                           "region overlap\n") +
                          reboot_tail());
}

TEST_F(Region_list_test, EveryKindOfOverlapIsDetected) {
  const Range stored = {0x4000, 0x4fff};
  // One shared byte at either end, a range inside the stored one, a range around it, and the same
  // range again.
  Range overlapping[] = {
      {0x3000, 0x4000}, {0x4fff, 0x5000}, {0x4100, 0x4200}, {0x3000, 0x6000}, {0x4000, 0x4fff}};
  for (Range const &o : overlapping) {
    use_slots(Slots);
    add_ranges({{0x1000, 0x1fff}, stored, {0x8000, 0x8fff}});
    clear_output();
    console.keys.push_back('k');
    EXPECT_REBOOT(list.add(Region(o.begin, o.end)));
    EXPECT_NE(output().find("region overlap"), std::string::npos) << o;
  }
  // Touching is not overlapping.
  use_slots(Slots);
  // The bounds are inclusive, so 0x3fff and 0x4000 are neighbours without a common byte. Both
  // sides of the stored region are tried.
  add_ranges({stored, {0x3000, 0x3fff}, {0x5000, 0x5fff}});
  EXPECT_EQ(ranges().size(), 3u);
}

TEST_F(Region_list_test, OverlapAllowedGoesInFrontOfTheRegionItOverlaps) {
  add_ranges({{0x1000, 0x1fff}, {0x4000, 0x4fff}, {0x8000, 0x8fff}});
  // Goes in front of [0x4000, 0x4fff] although it begins later. Once overlaps are allowed, the
  // list is therefore no longer strictly sorted by begin address.
  list.add(Region(0x4800, 0x5fff, ".fw", Region::Arch), true);
  list.add(Region(0x8000, 0x8fff, ".fw", Region::Arch), true);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x1000, 0x1fff},
                                          {0x4800, 0x5fff},
                                          {0x4000, 0x4fff},
                                          {0x8000, 0x8fff},
                                          {0x8000, 0x8fff}}));
  EXPECT_EQ(list.begin()[1].type(), Region::Arch);
  EXPECT_EQ(list.begin()[3].type(), Region::Arch);
  // Overlapping bytes are counted once for each region: three of 0x1000, one of 0x1800 and another
  // of 0x1000 make 0x5800.
  EXPECT_EQ(list.combined_size(), 0x5800u);
}

// --- add_joined -----------------------------------------------------------

const char Y_name[] = ".y";

// What add_joined leaves: a range already held whole stays as stored only
// where joining it anew would give the same list (same neighbours, order,
// attributes and limits); elsewhere the union replaces what it joins.
TEST_F(Region_list_test, AddJoinedOfAHeldRangeChangesOnlyWhatJoiningChanges) {
  struct Stored {
    Range range;
    const char *name;
    Region::Type type;
    // Names are compared as pointers, the same notion of equality that the list itself uses.
    bool operator==(Stored const &o) const {
      return range == o.range && name == o.name && type == o.type;
    }
  };
  struct Case {
    const char *name;
    unsigned long long max_combined, address_limit;
    // Builds the starting list. The lambdas capture nothing, so they convert to plain function
    // pointers.
    void (*set_up)(Region_list &);
    Region joined;
    std::vector<Stored> expected;
    const char *printed;  // the start of what add_joined printed, "" for nothing
  } cases[] = {
      {"HeldWhole", ~0ull, ~0ull,
       [](Region_list &l) { l.add(Region(0x1000, 0x1fff, X_name, Region::Boot)); },
       Region(0x1400, 0x14ff, X_name, Region::Boot),
       {{{0x1000, 0x1fff}, X_name, Region::Boot}}, ""},
      {"HeldAndTouchingAnother", ~0ull, ~0ull,
       [](Region_list &l) {
         l.add(Region(0x1000, 0x1fff, X_name, Region::Boot));
         // The joined range lies inside the first region and ends at 0x1fff, directly before this
         // one. Returning early because the range is held would leave the two apart; joining makes
         // them one.
         l.add(Region(0x2000, 0x2fff, X_name, Region::Boot));
       },
       Region(0x1f00, 0x1fff, X_name, Region::Boot),
       {{{0x1000, 0x2fff}, X_name, Region::Boot}}, ""},
      {"HeldAndOneByteShortOfAnother", ~0ull, ~0ull,
       [](Region_list &l) {
         l.add(Region(0x1000, 0x1fff, X_name, Region::Boot));
         // Address 0x2000 belongs to neither region, and this single missing byte is enough to
         // keep them separate.
         l.add(Region(0x2001, 0x2fff, X_name, Region::Boot));
       },
       Region(0x1f00, 0x1fff, X_name, Region::Boot),
       {{{0x1000, 0x1fff}, X_name, Region::Boot}, {{0x2001, 0x2fff}, X_name, Region::Boot}}, ""},
      {"HeldTwice", ~0ull, ~0ull,
       [](Region_list &l) {
         l.add(Region(0x1000, 0x1fff, X_name, Region::Boot));
         // A second copy of the same region can be stored only with overlap allowed. Joining
         // collapses the two into one.
         l.add(Region(0x1000, 0x1fff, X_name, Region::Boot), true);
       },
       Region(0x1400, 0x14ff, X_name, Region::Boot),
       {{{0x1000, 0x1fff}, X_name, Region::Boot}}, ""},
      {"HeldByTheNameWithAnotherType", ~0ull, ~0ull,
       [](Region_list &l) { l.add(Region(0x1000, 0x1fff, X_name, Region::Root)); },
       Region(0x1400, 0x14ff, X_name, Region::Boot),
       {{{0x1000, 0x1fff}, X_name, Region::Boot}}, ""},
      {"HeldBehindARegionOverlappingIt", ~0ull, ~0ull,
       [](Region_list &l) {
         l.add(Region(0x5000, 0x5fff, X_name, Region::Boot));
         // The order turns round when the range is joined: the union is inserted anew and goes in
         // front of the region it overlaps, as any insertion with overlap does.
         l.add(Region(0x1000, 0x8fff, Y_name, Region::Arch), true);  // stored first
       },
       Region(0x5100, 0x51ff, X_name, Region::Boot),
       {{{0x5000, 0x5fff}, X_name, Region::Boot}, {{0x1000, 0x8fff}, Y_name, Region::Arch}}, ""},
      {"HeldBehindARegionEndingJustBelowIt", ~0ull, ~0ull,
       [](Region_list &l) {
         l.add(Region(0x5000, 0x5fff, X_name, Region::Boot));
         // Ends one byte below 0x5000, so there is no overlap and the stored order is already the
         // one a new insertion would give.
         l.add(Region(0x1000, 0x4fff, Y_name, Region::Arch), true);
       },
       Region(0x5100, 0x51ff, X_name, Region::Boot),
       {{{0x1000, 0x4fff}, Y_name, Region::Arch}, {{0x5000, 0x5fff}, X_name, Region::Boot}}, ""},
      {"HeldBeforeARegionEndingBelowIt", ~0ull, ~0ull,
       [](Region_list &l) {
         l.add(Region(0x1000, 0x9fff, Y_name, Region::Arch));
         l.add(Region(0x5000, 0x5fff, X_name, Region::Boot), true);  // in front of it
         // Only the large region contains the cut range, so it is the one shortened, to [0x1000,
         // 0x2fff]. It now lies below its predecessor in the list, and joining has to put the two
         // back into address order.
         ASSERT_TRUE(l.sub(Region(0x3000, 0x9fff)));                // now it ends below
       },
       Region(0x5100, 0x51ff, X_name, Region::Boot),
       {{{0x1000, 0x2fff}, Y_name, Region::Arch}, {{0x5000, 0x5fff}, X_name, Region::Boot}}, ""},
      {"HeldBeforeARegionEndingBelowItAndOneAfter", ~0ull, ~0ull,
       [](Region_list &l) {
         l.add(Region(0x1000, 0x9fff, Y_name, Region::Arch));
         l.add(Region(0x5000, 0x5fff, X_name, Region::Boot), true);
         // A region after the two, so that the union has to land in the middle and not simply at
         // the end of the list.
         l.add(Region(0xa000, 0xafff, Y_name, Region::Arch));
         ASSERT_TRUE(l.sub(Region(0x3000, 0x9fff)));
       },
       Region(0x5100, 0x51ff, X_name, Region::Boot),
       {{{0x1000, 0x2fff}, Y_name, Region::Arch},
        {{0x5000, 0x5fff}, X_name, Region::Boot},
        {{0xa000, 0xafff}, Y_name, Region::Arch}},
       ""},
      {"HeldBeforeARegionEndingAtItsBegin", ~0ull, ~0ull,
       [](Region_list &l) {
         l.add(Region(0x1000, 0x9fff, Y_name, Region::Arch));
         l.add(Region(0x5000, 0x5fff, X_name, Region::Boot), true);
         // The large region now ends at 0x5000 and still shares that one byte with the other. They
         // overlap, so the joined region stays in front and nothing moves.
         ASSERT_TRUE(l.sub(Region(0x5001, 0x9fff)));
       },
       Region(0x5100, 0x51ff, X_name, Region::Boot),
       {{{0x5000, 0x5fff}, X_name, Region::Boot}, {{0x1000, 0x5000}, Y_name, Region::Arch}}, ""},
      {"StoredPastTheSizeLimit", 0x1000, ~0ull,
       [](Region_list &l) { l.add_nolimitcheck(Region(0x1000, 0x2000, X_name, Region::Boot), false); },
       Region(0x1400, 0x14ff, X_name, Region::Boot),
       {{{0x1000, 0x1fff}, X_name, Region::Boot}}, "  Limiting 'regions' region"},
      {"StoredAtTheSizeLimit", 0x1000, ~0ull,
       [](Region_list &l) { l.add(Region(0x1000, 0x1fff, X_name, Region::Boot)); },
       Region(0x1400, 0x14ff, X_name, Region::Boot),
       {{{0x1000, 0x1fff}, X_name, Region::Boot}}, ""},
      {"OthersAtTheSizeLimit", 0x1000, ~0ull,
       [](Region_list &l) {
         l.add(Region(0x1000, 0x1fff, X_name, Region::Boot));
         // Stored past a size limit that the first region already fills. Joining inserts it anew
         // with the limits applied, finds no room and drops it, though it was held before.
         l.add_nolimitcheck(Region(0x5000, 0x5fff, Y_name, Region::Boot), false);
       },
       Region(0x5100, 0x51ff, Y_name, Region::Boot),
       {{{0x1000, 0x1fff}, X_name, Region::Boot}}, "  Dropping 'regions' region"},
      {"OthersPastTheSizeLimit", 0x1000, ~0ull,
       [](Region_list &l) {
         // Here the remaining region alone is above the limit, 0x2000 against 0x1000. A room
         // computed as limit minus count would wrap to a huge value; the expected result is that
         // the other region is dropped.
         l.add_nolimitcheck(Region(0x1000, 0x2fff, X_name, Region::Boot), false);
         l.add_nolimitcheck(Region(0x5000, 0x5fff, Y_name, Region::Boot), false);
       },
       Region(0x5100, 0x51ff, Y_name, Region::Boot),
       {{{0x1000, 0x2fff}, X_name, Region::Boot}}, "  Dropping 'regions' region"},
      {"StoredPastTheAddressLimit", ~0ull, 0x10000,
       [](Region_list &l) { l.add_nolimitcheck(Region(0xf000, 0x10000, X_name, Region::Boot), false); },
       Region(0xf400, 0xf4ff, X_name, Region::Boot),
       {{{0xf000, 0xffff}, X_name, Region::Boot}}, "  Limiting 'regions' region"},
      {"StoredUpToTheAddressLimit", ~0ull, 0x10000,
       [](Region_list &l) { l.add(Region(0xf000, 0xffff, X_name, Region::Boot)); },
       Region(0xf400, 0xf4ff, X_name, Region::Boot),
       {{{0xf000, 0xffff}, X_name, Region::Boot}}, ""},
      {"OnlyPartlyHeld", ~0ull, ~0ull,
       [](Region_list &l) { l.add(Region(0x1000, 0x1fff, X_name, Region::Boot)); },
       Region(0x1800, 0x27ff, X_name, Region::Boot),
       {{{0x1000, 0x27ff}, X_name, Region::Boot}}, ""},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    use_slots(Slots, c.max_combined, c.address_limit);
    c.set_up(list);
    // Discards what the setup printed, so that only the messages of add_joined are compared.
    clear_output();
    // The count of sizes (which keeps what sub cut out) moves by the change
    // of what is stored.
    unsigned long long counted = list.combined_size(), total = 0;
    // Starts from minus the old sizes; adding the new ones below yields the change. The arithmetic
    // is unsigned, so a shrinking list gives a wrapped value, which still equals the wrapped
    // difference of the counts.
    for (Region const &r : list) total -= r.size();
    // True is expected in all cases, including those where a limit drops the range: the result
    // does not tell whether the range is stored.
    EXPECT_TRUE(list.add_joined(c.joined));
    std::vector<Stored> stored;
    for (Region const &r : list) {
      stored.push_back({{r.begin(), r.end()}, r.name(), r.type()});
      total += r.size();
    }
    std::string shown;
    for (Stored const &r : stored) shown += ::testing::PrintToString(r.range) + r.name + " ";
    EXPECT_TRUE(stored == c.expected) << shown;
    // Unlike remove, add_joined takes the sizes of the regions it replaces out of the count.
    // Without that, joining again and again would use up the size limit.
    EXPECT_EQ(list.combined_size() - counted, total);
    std::string printed = output();
    EXPECT_EQ(printed.substr(0, strlen(c.printed)), c.printed);
    // No expected text would match any output as a prefix, so silence needs this check of its own.
    EXPECT_EQ(printed.empty(), !*c.printed);
  }
}

// --- Overflow -------------------------------------------------------------

TEST_F(Region_list_test, FullListOfMergeableRegionsTakesMoreAfterOptimize) {
  use_slots(4);
  add_ranges({{0x1000, 0x1fff}, {0x2000, 0x2fff}, {0x3000, 0x3fff}, {0x8000, 0x8fff}});
  ASSERT_TRUE(list.full());
  // The list is full, so the insertion first merges what it can: the three touching regions become
  // one, which frees two slots. The new region has another name and stays separate.
  list.add(Region(0x10000, 0x10fff, ".y", Region::Boot));
  EXPECT_EQ(output(), "");
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x1000, 0x3fff}, {0x8000, 0x8fff}, {0x10000, 0x10fff}}));
}

TEST_F(Region_list_test, OverflowPanicsWhenOptimizeFreesNothing) {
  use_slots(3);
  // A whole page lies between each two neighbours, so merging frees nothing and the insertion has
  // to panic.
  add_ranges({{0x1000, 0x1fff}, {0x3000, 0x3fff}, {0x5000, 0x5fff}});
  EXPECT_REBOOT(list.add(Region(0x7000, 0x7fff)));
  EXPECT_EQ(output(), crlf("Bootstrap: add_nolimitcheck: Region overflow\n\n") + reboot_tail());
}

TEST_F(Region_list_test, OverflowAfterASuccessfulOptimize) {
  use_slots(3);
  add_ranges({{0x1000, 0x1fff}, {0x2000, 0x2fff}, {0x5000, 0x5fff}});
  list.add(Region(0x7000, 0x7fff, ".other", Region::Boot));  // optimize frees one slot
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x1000, 0x2fff}, {0x5000, 0x5fff}, {0x7000, 0x7fff}}));
  EXPECT_EQ(output(), "");
  // The list is full again, and its three regions are a page or more apart. That merging helped
  // once does not mean it helps the next time.
  EXPECT_REBOOT(list.add(Region(0x9000, 0x9fff, ".other", Region::Kern)));
  EXPECT_EQ(output(), crlf("Bootstrap: add_nolimitcheck: Region overflow\n\n") + reboot_tail());
}

// Takes the real lists with their static storage and fills them to the last slot. A change of
// either slot count has to be made here too.
TEST_F(Region_list_test, SystemListsHoldTheirSlotCountsAndNoMore) {
  struct Case {
    Region_list *list;
    Region *storage;
    unsigned slots;
    const char *name;
  } cases[] = {
      {&ram_list, ram_list_storage, 32, "RAM"},
      {&regions_list, regions_list_storage, 300, "regions"},
  };
  EXPECT_EQ(mem_manager->ram, &ram_list);
  EXPECT_EQ(mem_manager->regions, &regions_list);
  for (auto const &c : cases) {
    c.list->init(c.storage, c.storage + c.slots, c.name);
    // The regions start 0x2000 apart and are 0x1000 long. The free page between them keeps them
    // from being merged, so each one uses up a slot.
    for (unsigned i = 0; i < c.slots; ++i)
      c.list->add(Region::start_size(0x2000ull * i, 0x1000, c.name, Region::Ram));
    EXPECT_TRUE(c.list->full());
    EXPECT_EQ(c.list->end() - c.list->begin(), long(c.slots));
    clear_output();
    console.keys.push_back('k');
    // Lies far above the filled range, since the last region of the larger list starts at 299 *
    // 0x2000 = 0x256000. The failure is thus the lack of a slot and not an overlap.
    EXPECT_REBOOT(c.list->add(Region::start_size(0x100000000ull, 0x1000)));
    EXPECT_EQ(output(), crlf("Bootstrap: add_nolimitcheck: Region overflow\n\n") + reboot_tail());
    // These lists are global, so they are emptied again for whatever runs next.
    c.list->init(c.storage, c.storage + c.slots, c.name);
  }
}

// --- optimize -------------------------------------------------------------

TEST_F(Region_list_test, OptimizeMergesNeighboursWithinThePageRule) {
  struct Case {
    Range a, b;
    bool merged;
  } cases[] = {
      {{0x1000, 0x1fff}, {0x2000, 0x2fff}, true},   // touching
      {{0x1000, 0x1800}, {0x2800, 0x2fff}, true},   // gap inside shared page boundary
      {{0x1000, 0x1fff}, {0x3000, 0x3fff}, false},  // a whole page apart
      {{0x1000, 0x1000}, {0x2000, 0x2fff}, false},  // one byte: rounds up to itself
      {{0x1000, 0x1001}, {0x2000, 0x2fff}, true},
      {{0x1000, 0x1001}, {0x2fff, 0x3fff}, true},
      {{0x1000, 0x1001}, {0x3000, 0x3fff}, false},
  };
  for (auto const &c : cases) {
    use_slots(Slots);
    // The list's add skips regions of one byte, which the fourth case needs, so the ranges are
    // stored by this helper instead.
    store_exact(c.a);
    store_exact(c.b);
    list.optimize();
    if (c.merged)
      EXPECT_EQ(ranges(), (std::vector<Range>{{c.a.begin, c.b.end}})) << c.a << " " << c.b;
    else
      EXPECT_EQ(ranges(), (std::vector<Range>{c.a, c.b})) << c.a << " " << c.b;
  }
}

TEST_F(Region_list_test, OptimizeNeedsEqualAttributes) {
  static const char name_a[] = "rom/mod";
  static const char name_b[] = "rom/mod";  // same text, another string
  // Makes sure that the two names really are different pointers; otherwise the "name pointer" case
  // would prove nothing.
  ASSERT_NE(static_cast<const void *>(name_a), static_cast<const void *>(name_b));
  struct Case {
    const char *what;
    Region second;
    bool merged;
  } cases[] = {
      {"all equal", Region(0x2000, 0x2fff, name_a, Region::Boot, 1, false), true},
      {"type", Region(0x2000, 0x2fff, name_a, Region::Root, 1, false), false},
      {"sub_type", Region(0x2000, 0x2fff, name_a, Region::Boot, 2, false), false},
      {"kip_flag", Region(0x2000, 0x2fff, name_a, Region::Boot, 1, true), false},
      {"name pointer", Region(0x2000, 0x2fff, name_b, Region::Boot, 1, false), false},
      {"null name", Region(0x2000, 0x2fff, nullptr, Region::Boot, 1, false), false},
  };
  for (auto const &c : cases) {
    use_slots(Slots);
    list.add(Region(0x1000, 0x1fff, name_a, Region::Boot, 1, false));
    list.add(c.second);
    list.optimize();
    // The ranges touch in all cases, so the attributes alone decide. Equal text in another string
    // is not enough, because names are compared by address.
    EXPECT_EQ(ranges().size(), c.merged ? 1u : 2u) << c.what;
  }
}

TEST_F(Region_list_test, OptimizeMergesChainsAndKeepsOthers) {
  add_ranges({{0x1000, 0x1fff}, {0x2000, 0x2fff}, {0x3000, 0x3fff}});
  // Sits between the two groups with a different name and type. It touches both sides, yet it must
  // neither be merged nor let the groups join across it.
  list.add(Region(0x4000, 0x4fff, ".k", Region::Kern));
  add_ranges({{0x5000, 0x5fff}, {0x6000, 0x6fff}});
  unsigned long long combined = list.combined_size();
  list.optimize();
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x1000, 0x3fff}, {0x4000, 0x4fff}, {0x5000, 0x6fff}}));
  // The merged regions touch without a gap or an overlap, so the number of bytes covered stays the
  // same and so does the count.
  EXPECT_EQ(list.combined_size(), combined);
}

TEST_F(Region_list_test, OptimizeKeepsTheLargerEndOfOverlappingNeighbours) {
  // [0x1000, 0x1fff] stored with overlap allowed in front of [0x1000, 0x8fff].
  add_ranges({{0x1000, 0x8fff}});
  list.add(Region(0x1000, 0x1fff, X_name, Region::Boot), true);
  ASSERT_EQ(ranges(), (std::vector<Range>{{0x1000, 0x1fff}, {0x1000, 0x8fff}}));
  list.optimize();
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x1000, 0x8fff}}));

  use_slots(Slots);
  add_ranges({{0x2000, 0x2fff}});
  // Now the larger region comes first. Taking the end of the second one, which works above, would
  // shorten the result to 0x2fff here; the larger of the two ends has to win.
  list.add(Region(0x1000, 0x8fff, X_name, Region::Boot), true);
  list.optimize();
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x1000, 0x8fff}}));
}

// The end of the first region rounds up to 0xfffffffffffff000, the highest page address there is,
// which equals the begin of the second. The merge must work there and keep the end at all ones.
TEST_F(Region_list_test, OptimizeAtTheTopOfTheAddressSpace) {
  add_ranges({{0xffffffffffffe000ull, 0xffffffffffffefffull}, {0xfffffffffffff000ull, ~0ull}});
  list.optimize();
  EXPECT_EQ(ranges(), (std::vector<Range>{{0xffffffffffffe000ull, ~0ull}}));
}

// --- sub, find, contains --------------------------------------------------

TEST_F(Region_list_test, SubCutsRangesOutOfTheContainingRegion) {
  struct Case {
    const char *what;
    Range cut;
    bool result;
    std::vector<Range> left;
  } cases[] = {
      {"whole", {0x4000, 0x7fff}, true, {{0x1000, 0x1fff}, {0x9000, 0x9fff}}},
      {"head", {0x4000, 0x4fff}, true, {{0x1000, 0x1fff}, {0x5000, 0x7fff}, {0x9000, 0x9fff}}},
      {"tail", {0x7000, 0x7fff}, true, {{0x1000, 0x1fff}, {0x4000, 0x6fff}, {0x9000, 0x9fff}}},
      {"middle",
       {0x5000, 0x5fff},
       true,
       {{0x1000, 0x1fff}, {0x4000, 0x4fff}, {0x6000, 0x7fff}, {0x9000, 0x9fff}}},
      {"spanning two", {0x1800, 0x4800}, false, {{0x1000, 0x1fff}, {0x4000, 0x7fff}, {0x9000, 0x9fff}}},
      {"past the end", {0x7000, 0x8000}, false, {{0x1000, 0x1fff}, {0x4000, 0x7fff}, {0x9000, 0x9fff}}},
      {"in a gap", {0x2000, 0x3fff}, false, {{0x1000, 0x1fff}, {0x4000, 0x7fff}, {0x9000, 0x9fff}}},
  };
  for (auto const &c : cases) {
    use_slots(Slots);
    add_ranges({{0x1000, 0x1fff}, {0x4000, 0x7fff}, {0x9000, 0x9fff}});
    // Depending on where the range lies, the region is removed, loses its head or tail, or is
    // split in two. The split needs one more slot.
    EXPECT_EQ(list.sub(Region(c.cut.begin, c.cut.end)), c.result) << c.what;
    EXPECT_EQ(ranges(), c.left) << c.what;
  }
  EXPECT_EQ(output(), "");
}

TEST_F(Region_list_test, SubOfTheMiddleKeepsTheAttributesAndCountsTheCopy) {
  static const char name[] = "rom/roottask.elf";
  list.add(Region(0x4000, 0x7fff, name, Region::Root, 7, true));
  list.sub(Region(0x5000, 0x5fff));
  ASSERT_EQ(ranges(), (std::vector<Range>{{0x4000, 0x4fff}, {0x6000, 0x7fff}}));
  // The part above the cut is a new entry directly behind the shortened one, and it has to carry
  // over every attribute of the original.
  Region const &copy = list.begin()[1];
  EXPECT_EQ(copy.name(), name);
  EXPECT_EQ(copy.type(), Region::Root);
  EXPECT_EQ(copy.sub_type(), 7);
  EXPECT_TRUE(copy.kip_flag());
  // The cut does not lower the count, while the new upper part of 0x2000 bytes is added to it. The
  // result, 0x6000, is more than the 0x3000 bytes still stored.
  EXPECT_EQ(list.combined_size(), 0x4000u + 0x2000u);
}

// A single common byte is enough for find, while contains needs the probe to lie fully inside one
// region. The probe [0x1fff, 0x4000] touches the first two regions, so find gives the first and
// contains gives none.
TEST_F(Region_list_test, FindAndContainsReturnTheFirstMatch) {
  add_ranges({{0x1000, 0x1fff}, {0x4000, 0x7fff}, {0x9000, 0x9fff}});
  struct Case {
    Range probe;
    int found, contained;  // index into the list, -1 for none
  } cases[] = {
      {{0x0, 0xfff}, -1, -1},          {{0x0, 0x1000}, 0, -1},
      {{0x1fff, 0x4000}, 0, -1},       {{0x4000, 0x7fff}, 1, 1},
      {{0x5000, 0x5000}, 1, 1},        {{0x2000, 0x3fff}, -1, -1},
      {{0x7fff, 0x9000}, 1, -1},       {{0xa000, ~0ull}, -1, -1},
  };
  for (auto const &c : cases) {
    Region probe(c.probe.begin, c.probe.end);
    Region *f = list.find(probe), *in = list.contains(probe);
    // Pointers are turned into list indices, with -1 for null, so one comparison covers both a hit
    // and a miss.
    EXPECT_EQ(f ? int(f - list.begin()) : -1, c.found) << c.probe;
    EXPECT_EQ(in ? int(in - list.begin()) : -1, c.contained) << c.probe;
  }
}

TEST_F(Region_list_test, RemoveMovesTheRestUp) {
  add_ranges({{0x1000, 0x1fff}, {0x4000, 0x7fff}, {0x9000, 0x9fff}});
  list.remove(list.begin());
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x4000, 0x7fff}, {0x9000, 0x9fff}}));
  // This is the last entry, so nothing is left to move up; only the end of the list changes.
  list.remove(list.begin() + 1);
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x4000, 0x7fff}}));
  list.remove(list.begin());
  EXPECT_TRUE(ranges().empty());
}

// --- dump -----------------------------------------------------------------

TEST_F(Region_list_test, DumpPrintsInAscendingOrderWithoutReordering) {
  add_ranges({{0x1000, 0x5fff}, {0x8000, 0x8fff}});
  list.add(Region(0x3000, 0x3fff, ".fw", Region::Arch), true);   // stored first
  // Begins at the same address as the large region and is stored ahead of it. In the dump, regions
  // with equal begin addresses appear in their stored order, so fw2 comes before x.
  list.add(Region(0x1000, 0x1fff, ".fw2", Region::Arch), true);  // equal begin
  std::vector<Range> stored = ranges();
  ASSERT_EQ(stored, (std::vector<Range>{
                        {0x1000, 0x1fff}, {0x3000, 0x3fff}, {0x1000, 0x5fff}, {0x8000, 0x8fff}}));
  list.dump();
  EXPECT_EQ(output(), crlf("Regions of list 'regions'\n"
                           "    [     1000,      1fff] {     1000} Arch   fw2\n"
                           "    [     1000,      5fff] {     5000} Boot   x\n"
                           "    [     3000,      3fff] {     1000} Arch   fw\n"
                           "    [     8000,      8fff] {     1000} Boot   x\n"));
  // The sorted output must not come from sorting the list itself: the stored order, in which
  // overlapping regions go in front, has to survive a dump.
  EXPECT_EQ(ranges(), stored);
}

TEST_F(Region_list_test, DumpOfAnEmptyList) {
  // The heading is printed even when there is nothing to list.
  list.dump();
  EXPECT_EQ(output(), crlf("Regions of list 'regions'\n"));
}

// --- find_free and find_free_ram -------------------------------------------

}  // namespace
