// The scan for the kernel info page at the edges of the loaded kernel: the
// magic word in the last four bytes of a Kern region is read (the page then
// runs on in the next region), one byte further it is not; a page start at
// the region's first byte or its last.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/kip_discovery.h"
#include "support/elf_builder.h"
#include "support/handoff_fixture.h"

namespace {

constexpr uint64_t Kernel = 0x200000;  // arena offset of the loaded kernel's first region
constexpr uint64_t Page = 0x1000;
constexpr uint64_t Kip_page = Kernel + 0x4000;  // the page start the magic lies at
constexpr uint64_t Image_offset = 0x1800000;

const char too_old[] = "could not find kernel info page, maybe your kernel is too old";

class Kip_scan_bounds_test : public Handoff_test {
protected:
  // The magic "Q9", 0xE6, "K" at offset, node 0.
  void put_magic(uint64_t offset) {
    static const unsigned char m[4] = {'Q', '9', 0xe6, 'K'};
    memcpy(arena.ptr(offset), m, 4);
    arena.ptr(offset)[0x19] = 0;
  }
  // A kernel without KIP program header: the scan looks for the page.
  Module_desc plain_kernel() {
    return arena.place(Image_offset, Elf_builder().load(arena.at(Kernel), {}, 0x10000).build(),
                       "rom/kernel");
  }
};

TEST_F(Kip_scan_bounds_test, TheMagicIsReadOnlyWhereAllFourBytesLieInOneKernRegion) {
  struct Case {
    const char *what;
    uint64_t first_end;  // one past the first Kern region, which starts at Kernel
    bool found;
  } cases[] = {
      {"magic in the region's last four bytes", Kip_page + 4, true},
      {"its last byte one past the region", Kip_page + 3, false},
      {"the region ends at the page start", Kip_page + 1, false},
      {"the next region starts at the page", Kip_page, true},
      {"the whole page in the region", Kip_page + Page, true},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    reset_memory();
    add_ram(0, Arena_size);
    // The loaded kernel runs on without a gap in a second region, which
    // holds the rest of the page.
    add_region(Kernel, c.first_end - Kernel, "rom/kernel", Region::Kern);
    add_region(c.first_end, Kip_page + 2 * Page - c.first_end, "rom/kernel", Region::Kern);
    put_magic(Kip_page);
    clear_output();
    if (c.found) {
      EXPECT_EQ(reinterpret_cast<uint64_t>(find_kip(plain_kernel(), 0, 0)), arena.at(Kip_page));
      EXPECT_EQ(output(), crlf("  found kernel info page at " + hex(arena.at(Kip_page)) + "\n"));
    } else {
      console.keys.push_back('k');
      EXPECT_REBOOT(find_kip(plain_kernel(), 0, 0));
      EXPECT_EQ(output(), panic_text(too_old));
    }
  }
}

TEST_F(Kip_scan_bounds_test, PageStartsAtTheRegionsEdgesAreLookedAt) {
  struct Case {
    const char *what;
    uint64_t begin, size;  // of the Kern region
    uint64_t magic;        // where the magic lies
    bool found;
  } cases[] = {
      {"at the region's first byte", Kip_page, 2 * Page, Kip_page, true},
      {"one page start before the region", Kip_page + 1, 2 * Page, Kip_page, false},
      {"the last page start, its page whole", Kip_page - Page, 2 * Page, Kip_page, true},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    reset_memory();
    add_ram(0, Arena_size);
    add_region(c.begin, c.size, "rom/kernel", Region::Kern);
    put_magic(c.magic);
    clear_output();
    if (c.found) {
      EXPECT_EQ(reinterpret_cast<uint64_t>(find_kip(plain_kernel(), 0, 0)), arena.at(c.magic));
    } else {
      console.keys.push_back('k');
      EXPECT_REBOOT(find_kip(plain_kernel(), 0, 0));
      EXPECT_EQ(output(), panic_text(too_old));
    }
  }
}

}  // namespace
