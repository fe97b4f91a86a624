// The boot driver and the images it is given: a missing kernel, root pager
// or root task, the module block's bound, the nodes' numbers and KIPs, the
// kernel's command line and presetting (startup_fixture.h: the recording
// platform and images).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "startup_fixture.h"

namespace startup_tests {
namespace {

// Pager and root task are both added, so only the missing kernel can cause the reboot. The absent
// "  Scanning" line shows that the panic comes before the images are looked at.
TEST_F(Startup_test, MissingKernelPanicsBeforeAnyImageIsPlaced) {
  add_pager();
  add_roottask();
  EXPECT_REBOOT(boot("bootstrap"));
  EXPECT_NE(output().find(panic_text("No kernel module available")), std::string::npos);
  EXPECT_EQ(output().find("  Scanning"), std::string::npos);
}

struct Missing_case {
  bool pager;
  bool roottask;
};

TEST_F(Startup_test, MissingRootPagerOrRootTaskIsAWarningAndTheBootGoesOn) {
  // Each row leaves out at least one of the two modules. A row with both present would have no
  // warning to look for.
  const Missing_case cases[] = {{false, true}, {true, false}, {false, false}};
  for (auto const &c : cases) {
    SCOPED_TRACE(testing::Message() << "pager " << c.pager << " roottask " << c.roottask);
    // gtest calls SetUp once before the test and TearDown once after it, not per row. Tearing down
    // first and then setting up again gives each row a new start and keeps the calls paired with
    // gtest's own.
    TearDown();
    SetUp();
    add_kernel();
    if (c.pager) add_pager();
    if (c.roottask) add_roottask();
    ASSERT_TRUE(boot("bootstrap"));
    const std::string pager_warning = "  WARNING: No pager0 module for node 0 -- setup might not boot!\n";
    const std::string roottask_warning = "  WARNING: No roottask module for node 0 -- setup might not boot!\n";
    // Compared for equality with the module's absence, so a warning that shows up although the
    // module is there fails the test as well as one that is missing.
    EXPECT_EQ(printed(pager_warning), !c.pager);
    EXPECT_EQ(printed(roottask_warning), !c.roottask);
    // A module that was not given must leave 0 in its KIP field, not a stale or made-up entry
    // address.
    EXPECT_EQ(le_read64(kip() + kip::off_pager0_ip), c.pager ? arena.at(Pager_at) + Pager_entry_offset : 0);
    EXPECT_EQ(le_read64(kip() + kip::off_roottask_ip),
              c.roottask ? arena.at(Roottask_at) + Roottask_entry_offset : 0);
    if (!c.pager) {
      EXPECT_TRUE(printed("  Pager0 config    node: 0   ip:00000000\n"));
    }
    if (!c.roottask) {
      EXPECT_TRUE(printed("  Roottask config  node: 0   ip:00000000\n"));
    }
  }
}

TEST_F(Startup_test, ModuleBlockOf128EntriesPassesAnd129FailTheAssertion) {
  for (unsigned entries : {128u, 129u}) {
    SCOPED_TRACE(entries);
    TearDown();
    SetUp();
    add_standard_modules();
    plat.provider.block_entries = entries;
    // The bound is inclusive: 128 entries still boot, and 129 is the first count that must end in
    // the assertion.
    if (entries <= 128) {
      EXPECT_TRUE(boot("bootstrap"));
      continue;
    }
    EXPECT_REBOOT(boot("bootstrap"));
    EXPECT_TRUE(has_startup_assertion(output(), "mbi->mods_count <= 128")) << output();
  }
}

struct Node_case {
  unsigned nodes;
  unsigned current;
  const char *assertion;
};

TEST_F(Startup_test, NodeNumbersThePlatformGivesAreChecked) {
  // In the first row the platform claims to run on node 1, which is not the first node. In the
  // second the current node is fine and only the count is too large. Each row must stop at its own
  // assertion.
  const Node_case cases[] = {
      {1, 1, "plat->current_node() == first_node"},
      // More nodes than the boot driver keeps root pager and root task offsets for.
      {17, 0, "node_count <= max_nodes"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.assertion);
    TearDown();
    SetUp();
    add_standard_modules();
    plat.nodes = c.nodes;
    plat.current = c.current;
    EXPECT_REBOOT(boot("bootstrap"));
    EXPECT_TRUE(has_startup_assertion(output(), c.assertion)) << output();
  }
}

TEST_F(Startup_test, KernelWithoutKipForTheFirstNodePanics) {
  // The kernel does carry a KIP, but for node 5. A KIP under another node's number must not stand
  // in for the first node's.
  add_module(boot_image::Mod_kernel, "rom/kernel", kernel_image({kip_page(5, "test kernel", {Placeholder})}, 1));
  add_pager();
  add_roottask();
  EXPECT_REBOOT(boot("bootstrap"));
  EXPECT_NE(output().find(panic_text("No KIP found!")), std::string::npos);
}

TEST_F(Startup_test, EveryNodeWithAKipIsFilledAndOthersAreSkipped) {
  // Three nodes, KIPs for the first two: node 2 is skipped without a word.
  add_module(boot_image::Mod_kernel, "rom/kernel -nokdx -utest_opts=ab",
             kernel_image({kip_page(0, "test kernel", {Placeholder}), kip_page(1, "other", {})}, 2));
  add_pager();
  add_roottask();
  plat.nodes = 3;
  ASSERT_TRUE(boot("bootstrap"));

  for (unsigned node : {0u, 1u}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(le_read64(kip(node) + kip::off_mbi_address), arena.at(Block_at));
    // The value joins two sources: 0x700000 comes from the board's side, F_nokdx from "-nokdx" on
    // the kernel's command line. Both nodes must get both.
    EXPECT_EQ(le_read32(options(node, 2) + kopts::off_flags), 0x700000u | kopts::F_nokdx);
    EXPECT_EQ(0, memcmp(options(node, 2) + kopts::off_uart, plat.board_uart, kopts::uart_size));
  }
  // The second node's KIP has the first node's strings, placeholder filled.
  EXPECT_EQ(kip_strings(1), std::string("test kernel\0utest_opts=abXXXXXX\0", 32));
  EXPECT_EQ(kip_strings(0), kip_strings(1));
  EXPECT_TRUE(printed("  WARNING: No pager0 module for node 1 -- setup might not boot!\n"));
  EXPECT_TRUE(printed("  WARNING: No roottask module for node 1 -- setup might not boot!\n"));
  EXPECT_FALSE(printed("node 2"));
  EXPECT_EQ(le_read64(kip(1) + kip::off_pager0_ip), 0u);

  // The recorded platform calls are narrowed to those made per node. "_config" matches both
  // setup_kernel_config and finish_kernel_config. Node 0 must be finished and its options filled
  // before node 1 is begun.
  std::vector<std::string> per_node;
  for (auto const &e : events)
    if (e.name.find("_config") != std::string::npos || e.name.find("fill_kernel") != std::string::npos)
      per_node.push_back(e.name);
  EXPECT_EQ(per_node, (std::vector<std::string>{"setup_kernel_config 0", "finish_kernel_config 0",
                                                "fill_kernel_options 0", "setup_kernel_config 1",
                                                "finish_kernel_config 1", "fill_kernel_options 1"}));
}

TEST_F(Startup_test, NullKernelCommandLineReadsAsEmpty) {
  add_standard_modules();
  plat.provider.null_kernel_cmdline = true;
  ASSERT_TRUE(boot("bootstrap"));
  EXPECT_EQ(le_read32(options(0) + kopts::off_flags), 0x700000u);
  // "test kernel" with its NUL takes 12 bytes and the option string with its NUL 20, together 32.
  // The length is passed explicitly because the string would otherwise end at the first NUL.
  // Without options from the command line the eight X stay as they are.
  EXPECT_EQ(kip_strings(0), std::string("test kernel\0utest_opts=XXXXXXXX\0", 32));
  // Two spaces before "at": the name printed between them is empty.
  EXPECT_TRUE(printed("  Starting kernel  at " + hex(arena.at(Kernel_at) + Kernel_entry_offset) + "\n"));
}

TEST_F(Startup_test, PresettingFillsOnlyWhatNoRegionCovers) {
  add_standard_modules();
  // A fourth module beside the standard three. It lands in slot 3, where its last byte is checked
  // below.
  add_module(boot_image::Mod_plain, "rom/data", pattern(0x800, 0x44));
  // The loader's own image inside RAM: it is still in the list while presetting runs.
  constexpr uint64_t Loader_at = 12 << 20, Loader_size = 0x10000;
  // The start and the end of the loader's image are set in two places, the fake image's code_start
  // and the header's end field. Together they span 0x10000 bytes from 12 MiB, filled with 0x5c so
  // that an overwrite would show.
  fake_loader_image.code_start = arena.at(Loader_at);
  le_write64(image_info_field(boot_image::ii_image_end), arena.at(Loader_at + Loader_size));
  memset(arena.ptr(Loader_at), 0x5c, Loader_size);
  // Presetting works with bytes: of 0x1aa only the low byte 0xaa reaches memory.
  ASSERT_TRUE(boot("bootstrap -presetmem=0x1aa"));
  EXPECT_EQ(arena.ptr(Free_probe_at)[0], 0xaa);
  EXPECT_EQ(arena.ptr(0)[0], 0xaa);
  // Loaded segments (their zeroed tails included), the block and the modules keep their bytes.
  EXPECT_EQ(arena.ptr(Kernel_at)[0], pattern(1, 0x11)[0]);
  EXPECT_EQ(arena.ptr(Pager_at + 0x1fff)[0], 0);
  EXPECT_EQ(le_read64(arena.ptr(Block_at) + mbi::off_mods_table), arena.at(Block_at) + mbi::header_size);
  EXPECT_EQ(arena.ptr(Modules_at + 3 * Module_slot + 0x7ff)[0], pattern(0x800, 0x44)[0x7ff]);
  EXPECT_EQ(arena.ptr(Loader_at)[0], 0x5c);
  EXPECT_EQ(arena.ptr(Loader_at + Loader_size - 1)[0], 0x5c);
  // The first byte after the loader's image is free. Finding 0xaa here and 0x5c one byte earlier
  // pins the region's end exactly.
  EXPECT_EQ(arena.ptr(Loader_at + Loader_size)[0], 0xaa);
  // Presetting runs before the final list print.
  std::string out = output();
  size_t preset = out.find("Presetting memory");
  // Needed before the comparison: a missing line would give npos, which is larger than any
  // position.
  ASSERT_NE(preset, std::string::npos);
  EXPECT_LT(preset, out.find("Regions of list 'regions'"));
}

}  // namespace
}  // namespace startup_tests
