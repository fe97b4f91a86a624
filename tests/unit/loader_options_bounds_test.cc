// The "-mem=" and "-maxmem=" readers at their bounds: a range of one byte
// and one ending on the last byte of the address space are no wrap, one more
// byte is; the megabytes of "-maxmem=" that still fit in 64 bits and one more.
#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/boot_lists.h"
#include "pkg/bootstrap/server/src/loader_options.h"
#include "support/loader_test.h"
#include "support/ranges.h"

namespace {

constexpr unsigned long long All_ones = ~0ull;

class Mem_option_bounds_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    reset_lists();
  }
  void TearDown() override {
    reset_lists();
    Loader_test::TearDown();
  }
  static void reset_lists() {
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM", All_ones);
  }
  static std::vector<Range> ram_ranges() {
    std::vector<Range> v;
    for (Region const &r : ram_list) v.push_back({r.begin(), r.end()});
    return v;
  }
};

const char wraps[] = "parameter: the range runs past the end of the address space\n";

TEST_F(Mem_option_bounds_test, ARangeEndingOnTheLastByteDoesNotWrapOneByteMoreDoes) {
  struct Case {
    const char *line;
    unsigned pa_bits;
    const char *message;  // empty: accepted
    std::vector<Range> ram;
  } cases[] = {
      {"b -mem=1@0x40000000", 48, "", {}},  // one byte: no wrap, and no region either
      {"b -mem=2@0x40000000", 48, "", {{0x40000000, 0x40000001}}},
      {"b -mem=0x1000@0xfffffffffffff000", 64, "", {{0xfffffffffffff000, All_ones}}},
      {"b -mem=0x1001@0xfffffffffffff000", 64,
       "Bogus '-mem=0x1001@0xfffffffffffff000' ", {}},
      {"b -mem=0x10@0xfffffffffffffff0", 64, "", {{0xfffffffffffffff0, All_ones}}},
      {"b -mem=0x11@0xfffffffffffffff0", 64, "Bogus '-mem=0x11@0xfffffffffffffff0' ", {}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.line);
    reset_lists();
    clear_output();
    console.keys.assign({'k'});
    if (*c.message) {
      EXPECT_REBOOT(add_mem_options(read_loader_options(c.line), c.pa_bits));
      EXPECT_EQ(output(), panic_text(std::string(c.message) + wraps));
    } else {
      add_mem_options(read_loader_options(c.line), c.pa_bits);
      EXPECT_EQ(output(), "");
      EXPECT_EQ(ram_ranges(), c.ram);
    }
  }
}

TEST(Maxmem_bounds, MegabytesThatFitIn64BitsAndOneMore) {
  struct Case {
    const char *line;
    unsigned long long limit;
  } cases[] = {
      {"b -maxmem=17592186044415", 17592186044415ull << 20},  // 2^44 - 1 MB: the last that fits
      {"b -maxmem=17592186044416", All_ones},
      {"b -maxmem=1", 1ull << 20},
      {"b -maxmem=0", 0},
      {"b", All_ones},
  };
  for (auto const &c : cases) {
    EXPECT_EQ(ram_limit(c.line), c.limit) << c.line;
    EXPECT_EQ(read_loader_options(c.line).ram_limit, c.limit) << c.line;
  }
}

}  // namespace
