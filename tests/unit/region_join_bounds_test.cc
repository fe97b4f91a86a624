// Joining a range into a list of its kind (the RAM list and the firmware's
// areas read from its map): a range that touches or overlaps a neighbour of
// the same name becomes one region with it; a hole of a single byte keeps
// them apart, whichever side of the hole the new range lies on; the ends of
// the address space join like any other end.
#include <string>
#include <vector>

#include "support/region_list_fixture.h"

namespace {

const char Other_name[] = ".y";
constexpr unsigned long long Top = ~0ull;

class Region_join_bounds_test : public Region_list_test {};

TEST_F(Region_join_bounds_test, TouchingRangesJoinAndAOneByteHoleKeepsThemApart) {
  struct Case {
    const char *what;
    std::vector<Range> before;
    Range added;
    std::vector<Range> after;
  } cases[] = {
      {"follows without a gap", {{0x1000, 0x1fff}}, {0x2000, 0x2fff}, {{0x1000, 0x2fff}}},
      {"a hole of one byte behind the region", {{0x1000, 0x1fff}}, {0x2001, 0x2fff},
       {{0x1000, 0x1fff}, {0x2001, 0x2fff}}},
      {"precedes without a gap", {{0x2000, 0x2fff}}, {0x1000, 0x1fff}, {{0x1000, 0x2fff}}},
      {"a hole of one byte before the region", {{0x2000, 0x2fff}}, {0x1000, 0x1ffe},
       {{0x1000, 0x1ffe}, {0x2000, 0x2fff}}},
      {"overlaps one byte", {{0x1000, 0x1fff}}, {0x1fff, 0x2fff}, {{0x1000, 0x2fff}}},
      {"fills the hole between two", {{0x1000, 0x1fff}, {0x3000, 0x3fff}}, {0x2000, 0x2fff},
       {{0x1000, 0x3fff}}},
      {"the hole's last byte stays out", {{0x1000, 0x1fff}, {0x3000, 0x3fff}}, {0x2000, 0x2ffe},
       {{0x1000, 0x2ffe}, {0x3000, 0x3fff}}},
      {"the hole's first byte stays out", {{0x1000, 0x1fff}, {0x3000, 0x3fff}}, {0x2001, 0x2fff},
       {{0x1000, 0x1fff}, {0x2001, 0x3fff}}},
      {"from address 0", {{0x1000, 0x1fff}}, {0, 0xfff}, {{0, 0x1fff}}},
      {"from address 0 with a hole of one byte", {{0x1000, 0x1fff}}, {0, 0xffe},
       {{0, 0xffe}, {0x1000, 0x1fff}}},
      {"behind a region at 0", {{0, 1}}, {2, 0xfff}, {{0, 0xfff}}},
      {"to the top", {{0x1000, 0x1fff}}, {0x2000, Top}, {{0x1000, Top}}},
      {"to the top with a hole of one byte", {{0x1000, 0x1fff}}, {0x2001, Top},
       {{0x1000, 0x1fff}, {0x2001, Top}}},
      {"below a region that reaches the top", {{0x2000, Top}}, {0x1000, 0x1fff}, {{0x1000, Top}}},
      {"below one that reaches the top, with a hole", {{0x2000, Top}}, {0x1000, 0x1ffe},
       {{0x1000, 0x1ffe}, {0x2000, Top}}},
      {"up to a region at the top", {{Top - 1, Top}}, {0x1000, Top - 2}, {{0x1000, Top}}},
      {"up to a region at the top, with a hole", {{Top - 1, Top}}, {0x1000, Top - 3},
       {{0x1000, Top - 3}, {Top - 1, Top}}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    list.init(slots, slots + Slots, "regions");
    for (Range const &r : c.before) list.add(Region(r.begin, r.end, X_name, Region::Ram));
    EXPECT_TRUE(list.add_joined(Region(c.added.begin, c.added.end, X_name, Region::Ram)));
    EXPECT_EQ(ranges(), c.after);
  }
}

TEST_F(Region_join_bounds_test, RangesOfAnotherNameDoNotJoin) {
  list.add(Region(0x1000, 0x1fff, Other_name, Region::Arch));
  EXPECT_TRUE(list.add_joined(Region(0x2000, 0x2fff, X_name, Region::Arch)));
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x1000, 0x1fff}, {0x2000, 0x2fff}}));
}

TEST_F(Region_join_bounds_test, AFullListTakesARangeOnlyWhereItJoins) {
  use_slots(2);
  list.add(Region(0x1000, 0x1fff, X_name, Region::Ram));
  list.add(Region(0x4000, 0x4fff, X_name, Region::Ram));
  EXPECT_TRUE(list.add_joined(Region(0x2000, 0x2fff, X_name, Region::Ram)));
  EXPECT_FALSE(list.add_joined(Region(0x3001, 0x3ffe, X_name, Region::Ram)));
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x1000, 0x2fff}, {0x4000, 0x4fff}}));
  EXPECT_TRUE(list.add_joined(Region(0x3000, 0x3fff, X_name, Region::Ram)));
  EXPECT_EQ(ranges(), (std::vector<Range>{{0x1000, 0x4fff}}));
}

}  // namespace
