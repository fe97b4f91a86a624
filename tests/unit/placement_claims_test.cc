// Every placement is claimed before it is written: the segments of an image
// as code when the image is reserved, in as few claims as their pages allow,
// the module information block and the packed modules as data.
#include <gtest/gtest.h>
#include <string.h>

#include "boot_image_fixture.h"
#include "pkg/bootstrap/server/src/elf_loader.h"
#include "pkg/bootstrap/server/src/firmware_regions.h"
#include "support/elf_builder.h"
#include "support/handoff_fixture.h"
#include "support/recording_claims.h"

using namespace boot_image;

namespace {

bool all_zero(unsigned long long begin, unsigned long long end) {
  for (auto p = reinterpret_cast<const unsigned char *>(begin); p <= reinterpret_cast<const unsigned char *>(end); ++p)
    if (*p) return false;
  return true;
}

class Image_claims_test : public Handoff_test {
protected:
  void SetUp() override {
    Handoff_test::SetUp();
    add_ram(0, 0x1000000);  // the lower 16 MiB; the images lie at 24 MiB
    claims.probe = [](unsigned long long b, unsigned long long e) { return !all_zero(b, e); };
  }
  Recording_claims claims;
};

TEST_F(Image_claims_test, SegmentsSharingOrTouchingPagesAreOneCodeClaimMadeAtTheReservation) {
  const uint64_t a = arena.at(0x200000);
  std::vector<uint8_t> bytes(0x80, 0x5a);
  auto image = Elf_builder()
                   .entry(a)
                   .load(a, bytes, 0x1800)                        // pages 0-1
                   .load(a + 0x1900, bytes, 0x100, 8, PF_R | PF_W)  // shares page 1
                   .load(a + 0x2000, bytes, 0x1000)                // touches: page 2
                   .load(a + 0x100000, bytes, 0x80)                // apart: its own claim
                   .load(a + 0x200000, {}, 0x2000)                 // only cleared
                   .build();
  Module_desc m = arena.place(0x1800000, image, "image.elf");
  reserve_binary(m, Region::Root, 0);
  std::vector<Recorded_claim> expected = {
      {a, a + 0x2fff, Claim_use::Code, false},
      {a + 0x100000, a + 0x100fff, Claim_use::Code, false},
      {a + 0x200000, a + 0x201fff, Claim_use::Code, false},
  };
  EXPECT_EQ(claims.calls, expected) << "claimed with the reservation, before anything else runs";
  load_binary(m, "[ROOTTASK]", 0);
  EXPECT_EQ(claims.calls, expected) << "the load claims nothing more";
  EXPECT_EQ(arena.ptr(0x200000)[0], 0x5a);
}

TEST_F(Image_claims_test, ARelocatedImageIsClaimedWhereItGoesAndNothingOutsideRamIsClaimed) {
  const uint64_t outside = arena.at(0x1400000);  // not RAM
  std::vector<uint8_t> bytes(0x40, 0x11);
  auto image = Elf_builder()
                   .entry(outside)
                   .load(outside, bytes, 0x3000, 0x1000)
                   .header(PT_DYNAMIC, outside + 0x100, 0x10)
                   .build();
  Module_desc m = arena.place(0x1800000, image, "image.elf");
  unsigned long long offset = reserve_binary(m, Region::Root, 0);
  ASSERT_NE(offset, 0u);
  ASSERT_EQ(claims.calls.size(), 1u);
  load_binary(m, "[ROOTTASK]", offset);
  ASSERT_EQ(claims.calls.size(), 1u);
  EXPECT_EQ(claims.calls[0], (Recorded_claim{outside + offset, outside + offset + 0x2fff, Claim_use::Code, false}));

  // At its own addresses it is outside RAM: no claim, and the copy reports it.
  reset_memory();
  add_ram(0, 0x1000000);
  claims.calls.clear();
  auto fixed = Elf_builder().entry(outside).load(outside, bytes, 0x1000).build();
  Module_desc f = arena.place(0x1800000, fixed, "fixed.elf");
  EXPECT_REBOOT(load_binary(f, "[ROOTTASK]", 0));
  EXPECT_TRUE(claims.calls.empty());
  EXPECT_NE(output().find("Binary outside memory"), std::string::npos);
}

TEST_F(Image_claims_test, AnImageThatMayMoveGoesClearOfPagesTheFirmwareTookInEarlierClaims) {
  const uint64_t at = arena.at(0x400000);
  std::vector<uint8_t> bytes(0x40, 0x22);
  // The firmware took the image's first page for itself during a claim
  // before; the loader learns it when it settles the claims.
  claims.on_settle = [at] { protect_firmware_range(at, at + 0xfff); };
  auto movable = Elf_builder().entry(at).load(at, bytes, 0x2000, 0x1000).header(PT_DYNAMIC, at + 0x100, 0x10).build();
  Module_desc m = arena.place(0x1800000, movable, "movable.elf");
  unsigned long long offset = reserve_binary(m, Region::Root, 0);
  EXPECT_GE(claims.settles, 1u);
  EXPECT_NE(offset, 0u) << "placed elsewhere";
  ASSERT_EQ(claims.calls.size(), 1u);
  EXPECT_FALSE(find_known_firmware_range(Region(claims.calls[0].begin, claims.calls[0].end)));

  // At a fixed address the claim itself is the check: no settling first.
  claims.calls.clear();
  unsigned settled = claims.settles;
  auto fixed = Elf_builder().entry(at + 0x100000).load(at + 0x100000, bytes, 0x1000).build();
  Module_desc f = arena.place(0x1a00000, fixed, "fixed.elf");
  EXPECT_EQ(reserve_binary(f, Region::Root, 0), 0u);
  EXPECT_EQ(claims.settles, settled);
  EXPECT_EQ(claims.calls.size(), 1u);
  reset_firmware_regions();
}

class Block_claims_test : public Boot_image_test {
protected:
  Recording_claims claims;
};

TEST_F(Block_claims_test, TheBlockAndThePackedModulesAreEachOneDataClaimBeforeTheyAreWritten) {
  arena_is_ram();
  load({module_input(Mod_kernel, "kernel", 0x3000), module_input(Mod_pager0, "pager", 0x800),
        module_input(Mod_plain, "data", 0x1001)});
  provider.reserve();
  // Arena refilled with a pattern: written means the first byte is no longer it.
  claims.probe = [this](unsigned long long b, unsigned long long) {
    return *reinterpret_cast<const unsigned char *>(b) != arena.fill;
  };
  q9util_q9mod_info *mbi = provider.construct_mbi(arena.addr(0x800000), Internal_module_list());
  unsigned long block = reinterpret_cast<unsigned long>(mbi);
  Module_desc first = provider.module(0, true);
  unsigned long packed = 0x3000 + 0x1000 + 0x2000;
  std::vector<Recorded_claim> expected = {
      {block, block + 0xfff, Claim_use::Data, false},
      {first.start, first.start + packed - 1, Claim_use::Data, false},
  };
  EXPECT_EQ(claims.calls, expected);
  EXPECT_TRUE(data_at(0, first.start));
}

}  // namespace
