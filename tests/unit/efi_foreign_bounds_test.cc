// Another program's loader memory at start: the parts of a loader entry
// below and above the loader's own image become the firmware's, each up to
// the byte next to the image and no further; an image at either end of the
// entry, or right outside it, leaves one part or the whole entry. The kept
// ranges' overlap test at their first and last bytes, and their slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_efi_lib.h"
#include "pkg/bootstrap/server/src/boot_lists.h"
#include "pkg/bootstrap/server/src/firmware_regions.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_memory_map.h"
#include "support/loader_test.h"
#include "support/ranges.h"

namespace {

constexpr unsigned long long Entry = 0x100000, Entry_last = 0x10ffff;  // 16 pages of loader data

class Efi_foreign_bounds_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    reset_firmware_regions();
    efi_foreign_memory.count = 0;
  }
  void TearDown() override {
    reset_firmware_regions();
    efi_foreign_memory.count = 0;
    Loader_test::TearDown();
  }
  static std::vector<Range> firmware() {
    std::vector<Range> v;
    for (Region const &r : firmware_list) v.push_back({r.begin(), r.end()});
    return v;
  }
  static std::vector<Range> foreign() {
    std::vector<Range> v;
    for (unsigned i = 0; i < efi_foreign_memory.count; ++i)
      v.push_back({efi_foreign_memory.ranges[i].first, efi_foreign_memory.ranges[i].last});
    return v;
  }
};

TEST_F(Efi_foreign_bounds_test, ThePartsBesideTheImageEndNextToIt) {
  struct Case {
    const char *what;
    Efi_own_image own;
    std::vector<Range> parts;
  } cases[] = {
      {"in the middle", {0x104000, 0x105fff}, {{Entry, 0x103fff}, {0x106000, Entry_last}}},
      {"at the entry's start", {Entry, 0x101fff}, {{0x102000, Entry_last}}},
      {"at the entry's end", {0x10e000, Entry_last}, {{Entry, 0x10dfff}}},
      {"the whole entry", {Entry, Entry_last}, {}},
      {"right below the entry", {0xfe000, Entry - 1}, {{Entry, Entry_last}}},
      {"right above it", {Entry_last + 1, 0x111fff}, {{Entry, Entry_last}}},
      {"one page into it from below", {0xfe000, Entry + 0xfff}, {{Entry + 0x1000, Entry_last}}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    reset_firmware_regions();
    efi_foreign_memory.count = 0;
    Fake_firmware fw;
    fw.add_memory(EfiLoaderData, Entry, 16);
    protect_firmware_memory(&fw.boot_services, &c.own);
    EXPECT_EQ(firmware(), c.parts);
    EXPECT_EQ(foreign(), c.parts);
  }
}

TEST(Efi_foreign_memory_bounds, OverlapsFromAKeptRangesFirstToItsLastByte) {
  Efi_foreign_memory m;
  m.add(0x1000, 0x1fff, Efi_own_image{});
  // A range no longer kept stays in its slot: it is not one of them.
  m.add(0x8000, 0x8fff, Efi_own_image{});
  m.count = 1;
  struct Case {
    unsigned long long first, last;
    bool overlaps;
  } cases[] = {
      {0x1fff, 0x2fff, true},  {0x2000, 0x2fff, false}, {0, 0x1000, true},
      {0, 0xfff, false},       {0x1800, 0x1800, true},  {0x8000, 0x8fff, false},
  };
  for (auto const &c : cases)
    EXPECT_EQ(m.overlaps(c.first, c.last), c.overlaps) << std::hex << c.first << "-" << c.last;
}

// At the room's size every range is kept as it is; one more widens a kept
// range over its gap, so that no foreign page is lost.
TEST(Efi_foreign_memory_bounds, TheRangePastTheSlotsIsKeptByWideningOne) {
  auto first_of = [](unsigned i) { return 0x10000ull * (i + 1); };
  for (unsigned n : {unsigned(Efi_foreign_slots), unsigned(Efi_foreign_slots) + 1}) {
    SCOPED_TRACE(n);
    Efi_foreign_memory m;
    for (unsigned i = 0; i < n; ++i) m.add(first_of(i), first_of(i) + 0xfff, Efi_own_image{});
    EXPECT_EQ(m.count, unsigned(Efi_foreign_slots));
    for (unsigned i = 0; i < n; ++i) EXPECT_TRUE(m.overlaps(first_of(i), first_of(i) + 0xfff)) << i;
    unsigned gaps_covered = 0;
    for (unsigned i = 0; i + 1 < n; ++i) gaps_covered += m.overlaps(first_of(i) + 0x1000, first_of(i) + 0x1000);
    EXPECT_EQ(gaps_covered, n > unsigned(Efi_foreign_slots) ? 1u : 0u);
  }
}

}  // namespace
