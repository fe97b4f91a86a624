// How much of the firmware's devicetree the generic board reads: the bytes
// the firmware's map describes from the tree on, without a gap. A tree whose
// total size is exactly those bytes is handed to the kernel, one byte more
// is not read at all; a map entry behind a hole does not count.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fakes/fake_efi_lib.h"
#include "fakes/recording_register_block.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_state.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "pkg/bootstrap/server/src/plat-generic/platform_generic.h"
#include "support/fdt_builder.h"
#include "support/loader_test.h"

namespace {

constexpr size_t Page = 4096;

class Generic_devicetree_bounds_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    efi_state = Efi_state{};
    efi_state.system_table = &fw.system_table;
    efi_state.device_tree = pages;
  }
  void TearDown() override {
    efi_state = Efi_state{};
    set_console_device(&console);
    Loader_test::TearDown();
  }
  // A tree without a UART whose header gives total bytes (zeros behind its
  // blocks), at the start of the pages.
  void place_tree(uint32_t total) {
    Fdt_bytes t = Fdt_builder().begin("").begin("memory@40000000").end().end().build();
    ASSERT_LE(t.size(), total);
    memset(pages, 0, sizeof pages);
    memcpy(pages, t.data(), t.size());
    put_be32(t, fdt::off_totalsize, total);
    memcpy(pages, t.data(), 8);
  }
  // The modules the board hands over: "devicetree" first when it read the tree.
  std::vector<std::string> modules() {
    Platform_generic board{&efi_state, &firmware_console};
    board.replace_uart_registers(&uart);
    board.init();
    set_console_device(&console);
    Internal_module_list list;
    board.add_internal_modules(list);
    std::vector<std::string> names;
    for (Internal_module *m = list.first; m; m = m->next) names.push_back(m->cmdline);
    return names;
  }
  uint64_t at(size_t offset) const { return reinterpret_cast<uintptr_t>(pages) + offset; }

  Fake_firmware fw;
  Recording_console firmware_console;
  Recording_register_block uart;
  alignas(4096) unsigned char pages[4 * Page];
};

TEST_F(Generic_devicetree_bounds_test, TheTreeIsReadUpToTheLastByteTheMapDescribes) {
  using Names = std::vector<std::string>;
  struct Case {
    const char *what;
    unsigned described_pages;  // from the tree on
    bool hole_then_page;       // a hole of one page, then one more page described
    uint32_t total;
    Names handed;
  } cases[] = {
      {"the tree fills the described pages", 2, false, 2 * Page, {"devicetree", "uefi"}},
      {"one byte more than they hold", 2, false, 2 * Page + 1, {"uefi"}},
      {"one page described, a tree of a page", 1, false, Page, {"devicetree", "uefi"}},
      {"a page behind a hole does not count", 1, true, 2 * Page, {"uefi"}},
      {"a tree within the pages before the hole", 1, true, Page - 8, {"devicetree", "uefi"}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    fw.memory_map.clear();
    fw.add_memory(EfiBootServicesData, at(0), c.described_pages);
    if (c.hole_then_page) fw.add_memory(EfiBootServicesData, at((c.described_pages + 1) * Page), 1);
    place_tree(c.total);
    EXPECT_EQ(modules(), c.handed);
  }
}

}  // namespace
