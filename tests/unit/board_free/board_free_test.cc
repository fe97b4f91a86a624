// The loader's core without any board: every library but the boards',
// linked whole, with a fake board in their place. That this links shows
// that nothing outside a board's folder names a board; the cases show that
// the core reaches a board only through Platform_arm: selection, the KIP's
// platform name and the reset at the end of a fatal path.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "pkg/bootstrap/server/src/ARCH-arm64/platform.h"
#include "pkg/bootstrap/server/src/boot_modules.h"
#include "pkg/bootstrap/server/src/include/kip_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/init_kip.h"
#include "pkg/bootstrap/server/src/reset.h"
#include "pkg/bootstrap/server/src/region_list.h"
#include "support/console_test.h"

namespace {

// A board as a new folder would add it: the platform and, as its second
// base, the module provider.
class Fake_board : public Platform_arm, public Boot_modules_image_mode {
public:
  Fake_board() : Platform_arm("fake-board") {}
  void init() override { ++init_calls; }
  void setup_ram() override {}
  Boot_modules_image_mode *boot_modules() override { return this; }
  bool probe() override { return true; }
  void reboot() override { ++reboots; }

  int init_calls = 0;
  int reboots = 0;
};

class Board_free_test : public Console_test {
protected:
  void SetUp() override {
    Console_test::SetUp();
    Platform_arm *const table[] = {nullptr, &board};
    select_platform(table, table + 2);
  }
  void TearDown() override {
    current_platform = nullptr;
    Console_test::TearDown();
  }

  Fake_board board;
};

TEST_F(Board_free_test, TheFakeBoardIsSelectedAndInitialisedOnce) {
  EXPECT_EQ(current_platform, &board);
  EXPECT_EQ(&selected_platform(), &board);
  EXPECT_EQ(board.init_calls, 1);
  EXPECT_EQ(board.boot_modules(), static_cast<Boot_modules_image_mode *>(&board));
}

// A panic ends in the reboot prompt and the selected board's reset.
TEST_F(Board_free_test, APanicResetsThroughTheSelectedBoard) {
  EXPECT_REBOOT(panic("stop"));
  EXPECT_EQ(board.reboots, 1);
  EXPECT_EQ(output(), panic_text("stop"));
}

// The KIP carries the board's name, not a fixed one.
TEST_F(Board_free_test, TheKernelInfoPageNamesTheFakeBoard) {
  alignas(4096) static unsigned char page[8192];
  memset(page, 0, sizeof page);
  le_write32(page + kip::off_version, kip::version_expected);
  le_write32(page + kip::off_mem_desc_count, 16);
  le_write32(page + kip::off_mem_desc_offset, 0x1000);
  Region ram_slots[4], region_slots[4];
  Region_list ram, regions;
  ram.init(ram_slots, ram_slots + 4, "RAM");
  regions.init(region_slots, region_slots + 4, "regions");
  boot_info_t bi = {0x100000, 0x200000, 0x300000, board.platform_name()};
  init_kip(reinterpret_cast<q9_kernel_info_t *>(page), &bi, nullptr, &ram, &regions);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(page + kip::off_platform_name)), "fake-board");
}

}  // namespace
