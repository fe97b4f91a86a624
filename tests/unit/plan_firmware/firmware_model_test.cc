// The plan's firmware model: a whole list of map ranges set at once gives
// the map that setting them one by one gives (later ranges win where they
// overlap), at the bounds of ranges and of the address space too.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "plan_firmware.h"

namespace {

using plan::Firmware_model;
using plan::Map_range;

// Unit of the page-numbered ranges below. The rows at the top of the address space use it
// directly, as in top - 4 * page + 1, the first byte of the last four pages.
constexpr uint64_t page = 4096;
// Range ends are inclusive, so a range can end here. An exclusive end would be 2^64, which wraps
// to 0 in a uint64_t.
constexpr uint64_t top = ~0ull;  // the last byte of the address space

constexpr uint32_t free_ram = EfiConventionalMemory;
constexpr uint32_t data = EfiBootServicesData;
constexpr uint32_t mmio = EfiMemoryMappedIO;

// Turns page numbers into inclusive byte bounds: first page 4, count 1 gives 0x4000 to 0x4fff. The
// count must be at least 1, as 0 would put the last byte before the first, or wrap it to the top
// for page 0.
Map_range pages(uint32_t type, uint64_t first_page, uint64_t count) {
  return {type, first_page * page, (first_page + count) * page - 1};
}

// The reference result: each range is set on the map left by those before it, so list order
// decides who wins an overlap.
std::vector<Map_range> one_by_one(const std::vector<Map_range> &before, const std::vector<Map_range> &later) {
  Firmware_model m;
  for (const Map_range &r : before) m.set(r);
  for (const Map_range &r : later) m.set(r);
  return m.ranges();
}

// The earlier ranges still go in singly, so both builders reach the same starting map and differ
// only in how the later list is applied.
std::vector<Map_range> at_once(const std::vector<Map_range> &before, const std::vector<Map_range> &later) {
  Firmware_model m;
  for (const Map_range &r : before) m.set(r);
  m.set_all(later);
  return m.ranges();
}

// Compares by position, so order and merging count as well as coverage. A size mismatch returns
// from this helper before want is indexed out of bounds, but the calling test goes on.
void expect_same(const std::vector<Map_range> &got, const std::vector<Map_range> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << "range " << i;
    EXPECT_EQ(got[i].first, want[i].first) << "range " << i;
    EXPECT_EQ(got[i].last, want[i].last) << "range " << i;
  }
}

// The before and later lists are in the order they are applied; want is in ascending address
// order, as the map is read back.
struct Case {
  const char *what;
  std::vector<Map_range> before, later, want;
};

// In "three deep", pages 0-9 are free, 2-7 become data and 4-5 mmio, so both outer ranges show
// again on each side: 0-1 free, 2-3 data, 4-5 mmio, 6-7 data, 8-9 free.
const Case cases[] = {
    {"nothing", {}, {}, {}},
    {"apart", {}, {pages(free_ram, 0, 2), pages(data, 4, 1)}, {pages(free_ram, 0, 2), pages(data, 4, 1)}},
    {"given out of order", {}, {pages(data, 4, 1), pages(free_ram, 0, 2)},
     {pages(free_ram, 0, 2), pages(data, 4, 1)}},
    {"touching, one type: merged", {}, {pages(free_ram, 0, 2), pages(free_ram, 2, 3)}, {pages(free_ram, 0, 5)}},
    {"a page apart, one type: kept apart", {}, {pages(free_ram, 0, 2), pages(free_ram, 3, 3)},
     {pages(free_ram, 0, 2), pages(free_ram, 3, 3)}},
    {"touching, two types", {}, {pages(free_ram, 0, 2), pages(data, 2, 3)},
     {pages(free_ram, 0, 2), pages(data, 2, 3)}},
    {"a later one inside: the earlier split", {}, {pages(free_ram, 0, 10), pages(data, 4, 2)},
     {pages(free_ram, 0, 4), pages(data, 4, 2), pages(free_ram, 6, 4)}},
    {"an earlier one inside: covered", {}, {pages(data, 4, 2), pages(free_ram, 0, 10)}, {pages(free_ram, 0, 10)}},
    {"the same range twice: the later wins", {}, {pages(data, 1, 1), pages(mmio, 1, 1)}, {pages(mmio, 1, 1)}},
    {"overlapping the first page of another", {}, {pages(free_ram, 4, 4), pages(data, 0, 5)},
     {pages(data, 0, 5), pages(free_ram, 5, 3)}},
    {"overlapping the last page of another", {}, {pages(free_ram, 0, 5), pages(data, 4, 4)},
     {pages(free_ram, 0, 4), pages(data, 4, 4)}},
    {"three deep", {}, {pages(free_ram, 0, 10), pages(data, 2, 6), pages(mmio, 4, 2)},
     {pages(free_ram, 0, 2), pages(data, 2, 2), pages(mmio, 4, 2), pages(data, 6, 2), pages(free_ram, 8, 2)}},
    {"the earlier uncovered again once the later ends", {}, {pages(free_ram, 0, 10), pages(data, 0, 3)},
     {pages(data, 0, 3), pages(free_ram, 3, 7)}},
    {"the present map below all given", {pages(free_ram, 0, 8)}, {pages(data, 2, 2)},
     {pages(free_ram, 0, 2), pages(data, 2, 2), pages(free_ram, 4, 4)}},
    {"the present map kept where nothing is given", {pages(mmio, 100, 1)}, {pages(free_ram, 0, 2)},
     {pages(free_ram, 0, 2), pages(mmio, 100, 1)}},
    {"a range to the top of the address space", {}, {{free_ram, top - 4 * page + 1, top}, {data, top - page + 1, top}},
     {{free_ram, top - 4 * page + 1, top - page}, {data, top - page + 1, top}}},
    {"a range to a page below the top", {}, {{free_ram, top - 4 * page + 1, top - page}, {data, top - page + 1, top}},
     {{free_ram, top - 4 * page + 1, top - page}, {data, top - page + 1, top}}},
    {"the whole address space", {}, {{free_ram, 0, top}, pages(data, 0, 1)},
     {pages(data, 0, 1), {free_ram, page, top}}},
};

TEST(Plan_firmware_model, AWholeListSetAtOnceGivesTheMapOfSettingItOneByOne) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both ways are held to the written-out map, since comparing them only with each other would
    // pass a mistake they share.
    expect_same(at_once(c.before, c.later), c.want);
    expect_same(one_by_one(c.before, c.later), c.want);
  }
}

// Lists drawn with a fixed seed over a few pages, so that they overlap,
// touch and nest in every way.
TEST(Plan_firmware_model, DrawnListsGiveTheSameMapEitherWay) {
  // The fixed seed makes a failure repeat when the test is run again.
  std::mt19937_64 draw(31);
  const uint32_t types[] = {free_ram, data, mmio};
  for (int n = 0; n < 400; ++n) {
    std::vector<Map_range> before, later;
    // Up to two earlier ranges, each starting on page 0 to 23 and 1 to 8 pages long, so none
    // reaches past page 30. The added 1 keeps the count from being zero.
    for (int i = int(draw() % 3); i > 0; --i) before.push_back(pages(types[draw() % 3], draw() % 24, 1 + draw() % 8));
    for (int i = int(draw() % 12); i > 0; --i) later.push_back(pages(types[draw() % 3], draw() % 24, 1 + draw() % 8));
    SCOPED_TRACE(n);
    expect_same(at_once(before, later), one_by_one(before, later));
  }
}

}  // namespace
