// The memory-size probe on a simulated RAM that repeats at its size.
#include <string>
#include <vector>

#include "fakes/fake_loader_image.h"
#include "fakes/fake_phys.h"
#include "pkg/bootstrap/server/src/loader_image.h"
#include "pkg/bootstrap/server/src/ram_scan.h"
#include "pkg/bootstrap/server/src/boot_lists.h"
#include "support/loader_test.h"

namespace {

const uint64_t Mib = 1ull << 20;
const uint64_t Gib = 1ull << 30;
// The scan writes this value at address 0 and looks for it at higher addresses. Finding it there
// means that the address wraps around to 0.
const uint64_t Marker = 0x12345678;

class Ram_scan_test : public Loader_test {
protected:
  // Both image ends are global state shared with other tests, so their values are saved here and
  // put back in TearDown.
  void SetUp() override {
    Loader_test::SetUp();
    saved_image_end = image_end();
    saved_loaded_end = fake_loader_image.loaded_image_end;
    fake_phys.reset();
    setup_ram_list(~0ull);
  }
  void TearDown() override {
    le_write64(image_info_field(boot_image::ii_image_end), saved_image_end);
    fake_loader_image.loaded_image_end = saved_loaded_end;
    fake_phys.reset();
    setup_ram_list(~0ull);
    Loader_test::TearDown();
  }

  // Initialising again also empties the list. Without that, a second scan would add a region
  // overlapping the first one.
  void setup_ram_list(unsigned long long max_size) {
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM", max_size);
  }
  // The scan starts behind the larger of the two ends: 3 MiB loaded and 5 MiB + 1 in the header
  // give a start at 8 MB.
  void set_image_ends(uint64_t loaded_end, uint64_t header_end) {
    fake_loader_image.loaded_image_end = loaded_end;
    le_write64(image_info_field(boot_image::ii_image_end), header_end);
  }
  void simulate_ram(uint64_t size, uint64_t fill) {
    // The reset comes first because it also drops the access log and would undo the settings that
    // follow.
    fake_phys.reset();
    fake_phys.ram_size = size;
    fake_phys.fill = fill;
  }

  uint64_t saved_image_end = 0;
  unsigned long saved_loaded_end = 0;
};

// start_mb and size_mb are in MB, while last is the inclusive end address as eight hex digits, so
// 64 MB goes with "03ffffff".
std::string scan_text(uint64_t start_mb, uint64_t size_mb, bool limited, const char *last) {
  return "  Scanning up to 2048 MB RAM, starting at offset " + std::to_string(start_mb) +
         "MB\n  Memory size is " + std::to_string(size_mb) + "MB" +
         (limited ? " (Limited by Scan)" : "") + " (00000000 - " + last + ")\n";
}

// The start is the image end rounded up to a power of two, at least 1 MB: 3 MiB gives 4, 4 MiB
// stays 4, 4 MiB + 1 gives 8. From there the address doubles until the marker shows up or 2 GiB is
// reached.
TEST_F(Ram_scan_test, SizeFollowsTheSimulatedRam) {
  struct Case {
    const char *what;
    uint64_t ram_size, loaded_end, header_end;
    uint64_t start_mb, size_mb;
    // True when the marker was found below 2 GiB. RAM of 2 GiB and of 4 GiB both report 2048
    // without the note, and so does an image end above 1 GiB, where no address is left to probe.
    bool limited;
    const char *last;
  } cases[] = {
      {"1 GiB, image to 3 MiB", Gib, 3 * Mib, 0x100000, 4, 1024, true, "3fffffff"},
      {"512 MiB", 512 * Mib, 3 * Mib, 0x100000, 4, 512, true, "1fffffff"},
      {"64 MiB", 64 * Mib, 3 * Mib, 0x100000, 4, 64, true, "03ffffff"},
      {"2 GiB", 2 * Gib, 3 * Mib, 0x100000, 4, 2048, false, "7fffffff"},
      {"4 GiB", 4 * Gib, 3 * Mib, 0x100000, 4, 2048, false, "7fffffff"},
      {"image end at 1.5 GiB", Gib, 3 * Gib / 2, 0x100000, 2048, 2048, false, "7fffffff"},
      {"header end above loaded end", Gib, 3 * Mib, 5 * Mib + 1, 8, 1024, true, "3fffffff"},
      {"image end on a power of two", Gib, 4 * Mib, 4 * Mib, 4, 1024, true, "3fffffff"},
      {"image end one past a power of two", Gib, 4 * Mib + 1, 0, 8, 1024, true, "3fffffff"},
      {"no image end", 4 * Mib, 0, 0, 1, 4, true, "003fffff"},
      {"image end at 1 GiB, 1 GiB of RAM", Gib, Gib, 0, 1024, 1024, true, "3fffffff"},
      {"image end above 1 GiB", Gib, Gib + 1, 0, 2048, 2048, false, "7fffffff"},
      {"image end at the top", Gib, ~0ul, ~0ull, 2048, 2048, false, "7fffffff"},
  };
  // Whatever the RAM held before must not matter, the marker value included.
  const uint64_t fills[] = {0, Marker, 0xdeadbeefcafef00dull};
  for (auto const &c : cases) {
    for (uint64_t fill : fills) {
      simulate_ram(c.ram_size, fill);
      set_image_ends(c.loaded_end, c.header_end);
      setup_ram_list(~0ull);
      clear_output();
      scan_ram();
      EXPECT_EQ(output(), crlf(scan_text(c.start_mb, c.size_mb, c.limited, c.last)))
          << c.what << ", fill " << std::hex << fill;
      ASSERT_EQ(ram_list.end() - ram_list.begin(), 1) << c.what;
      Region const &r = *ram_list.begin();
      EXPECT_EQ(r.begin(), 0u) << c.what;
      // Region ends are inclusive, so 4 MB ends at 0x3fffff.
      EXPECT_EQ(r.end(), c.size_mb * Mib - 1) << c.what;
      EXPECT_STREQ(r.name(), ".ram");
      EXPECT_EQ(r.type(), Region::Ram);
      EXPECT_EQ(r.sub_type(), 0);
      EXPECT_FALSE(r.kip_flag());
    }
  }
}

// The RAM starts out full of marker values, so a scan that did not clear its probe addresses first
// would stop at 4 MiB.
TEST_F(Ram_scan_test, AccessesClearThenMarkThenProbeInOrder) {
  simulate_ram(Gib, Marker);
  set_image_ends(3 * Mib, 0x100000);
  scan_ram();
  std::vector<Fake_phys::Access> expected;
  // Nine writes, 4 MiB to 1 GiB. The last one wraps to address 0 in 1 GiB of RAM.
  for (uint64_t a = 4 * Mib; a <= Gib; a <<= 1) expected.push_back({true, a, 0});
  // The marker has to follow the clearing, since the wrapped write to 1 GiB would otherwise erase
  // it.
  expected.push_back({true, 0, Marker});
  // Eight reads find zero; the ninth, at 1 GiB, returns the marker from address 0 and ends the
  // probe.
  for (uint64_t a = 4 * Mib; a < Gib; a <<= 1) expected.push_back({false, a, 0});
  expected.push_back({false, Gib, Marker});
  ASSERT_EQ(fake_phys.log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(fake_phys.log[i] == expected[i])
        << "access " << i << ": " << (fake_phys.log[i].write ? "write " : "read ") << std::hex
        << fake_phys.log[i].pa << " = " << fake_phys.log[i].value;
}

TEST_F(Ram_scan_test, NothingAtOrAboveTwoGibIsTouched) {
  struct Case {
    uint64_t ram_size, loaded_end;
    // The RAM is larger than the scan range, so no read finds the marker and the clearing and
    // probing passes have equal length. From 1 MiB to 1 GiB there are 11 powers of two.
    size_t accesses;
  } cases[] = {
      {4 * Gib, 3 * Mib, 9 + 1 + 9},  // 4 MiB .. 1 GiB, twice, and the marker
      {4 * Gib, 0, 11 + 1 + 11},      // 1 MiB .. 1 GiB
      {4 * Gib, 3 * Gib / 2, 1},      // the marker only
  };
  for (auto const &c : cases) {
    simulate_ram(c.ram_size, 0);
    set_image_ends(c.loaded_end, 0);
    setup_ram_list(~0ull);
    scan_ram();
    EXPECT_EQ(fake_phys.log.size(), c.accesses) << c.loaded_end;
    for (auto const &a : fake_phys.log) EXPECT_LT(a.pa, 2 * Gib);
    // With equal passes on both sides the marker write is the middle entry: index 9 of 19, or 11
    // of 23.
    EXPECT_TRUE(fake_phys.log.at(c.accesses > 1 ? c.accesses / 2 : 0) ==
                (Fake_phys::Access{true, 0, Marker}));
  }
}

// The limit belongs to the list, not to the scan. The scan still reports 1024 MB, and the region
// is cut to 512 MB when it is added.
TEST_F(Ram_scan_test, MaxmemLimitsTheProbedRegion) {
  simulate_ram(Gib, 0);
  set_image_ends(3 * Mib, 0);
  setup_ram_list(512 * Mib);
  scan_ram();
  EXPECT_EQ(output(),
            crlf(scan_text(4, 1024, true, "3fffffff") +
                 "  Limiting 'RAM' region   [        0,  3fffffff] { 40000000} to   [        0,  "
                 "1fffffff] { 20000000} due to 512 MB size limit\n"));
  ASSERT_EQ(ram_list.end() - ram_list.begin(), 1);
  EXPECT_EQ(ram_list.begin()->end(), 0x1fffffffu);
}

// A limit above the size found prints no extra line and leaves the region at its full 512 MB.
TEST_F(Ram_scan_test, MaxmemAboveTheProbedSizeChangesNothing) {
  simulate_ram(512 * Mib, 0);
  set_image_ends(3 * Mib, 0);
  setup_ram_list(1024 * Mib);
  scan_ram();
  EXPECT_EQ(output(), crlf(scan_text(4, 512, true, "1fffffff")));
  EXPECT_EQ(ram_list.begin()->end(), 0x1fffffffu);
}

}  // namespace
