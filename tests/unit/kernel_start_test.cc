// The kernel start: the data cache is cleaned over exactly what the loader
// wrote for the kernel, and the instruction cache invalidated behind the
// cleans, before the entry runs.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot_image_fixture.h"
#include "fakes/fake_cpu.h"
#include "pkg/bootstrap/server/src/ARCH-arm64/platform.h"
#include "pkg/bootstrap/server/src/boot_lists.h"
#include "pkg/bootstrap/server/src/elf_loader.h"
#include "support/elf_builder.h"
#include "support/loader_test.h"
#include "support/test_platform.h"

namespace {

// What the processor had been told to do when the kernel entry ran.
std::vector<Fake_cpu::Op> ops_at_entry;
int kernel_entries;
void returning_kernel() {
  ++kernel_entries;
  ops_at_entry = fake_cpu.ops;
}

struct Range {
  uintptr_t addr;
  size_t size;
  bool operator<(Range const &o) const { return addr != o.addr ? addr < o.addr : size < o.size; }
  bool operator==(Range const &o) const { return addr == o.addr && size == o.size; }
};

std::ostream &operator<<(std::ostream &os, Range const &r) {
  return os << std::hex << "[0x" << r.addr << ", +0x" << r.size << ")";
}

// The cleans of ops in address order; fails unless ops is nothing but
// cleans followed by one instruction cache invalidation.
std::vector<Range> cleans_then_icache(std::vector<Fake_cpu::Op> const &ops) {
  std::vector<Range> cleans;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i + 1 == ops.size()) {
      EXPECT_EQ(ops[i].what, "icache") << "the last operation before the entry";
    } else {
      EXPECT_EQ(ops[i].what, "clean") << "operation " << i;
      cleans.push_back({ops[i].addr, ops[i].size});
    }
  }
  EXPECT_FALSE(ops.empty()) << "no cache maintenance at all";
  std::sort(cleans.begin(), cleans.end());
  return cleans;
}

std::vector<Range> sorted(std::vector<Range> v) {
  std::sort(v.begin(), v.end());
  return v;
}

constexpr unsigned long page_end(unsigned long a) { return (a + 0xfff) & ~0xffful; }

// Modules at the places a test gives them.
class Listed_modules : public Boot_modules_image_mode {
public:
  Module_desc module(unsigned index, bool) const override { return list.at(index); }
  unsigned num_modules() const override { return unsigned(list.size()); }
  std::vector<Module_desc> list;
};

// A board whose loader reaches physical memory at another address.
class Offset_platform : public Test_platform {
public:
  unsigned long long phys_to_loader(unsigned long long a) override { return a + offset; }
  unsigned long long offset = 0;
};

class Kernel_start_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    fake_cpu.reset();
    ops_at_entry.clear();
    kernel_entries = 0;
    plat.modules = &modules;
    current_platform = &plat;
  }

  void TearDown() override {
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    Loader_test::TearDown();
  }

  void start() { EXPECT_REBOOT(plat.start_kernel(reinterpret_cast<unsigned long long>(&returning_kernel))); }

  Listed_modules modules;
  Offset_platform plat;
};

const char kernel_name[] = "rom/kernel";
const char pager_name[] = "rom/pager";
const char roottask_name[] = "rom/roottask";

TEST_F(Kernel_start_test, CleansWhatTheLoaderWroteForTheKernelThenInvalidatesTheInstructionCache) {
  struct Listed {
    unsigned long begin, size;
    const char *name;
    Region::Type type;
    short sub_type;
  };
  // The list as the boot leaves it: two kernel segments, root pager and root
  // task segments, the block, one further module that stays listed, the
  // loader's module records, a processor boot area and a board's region.
  const std::vector<Listed> list = {
      {0x200000, 0x3000, kernel_name, Region::Kern, 0},
      {0x204000, 0x10, kernel_name, Region::Kern, 0},
      {0x300000, 0x1800, pager_name, Region::Pager0, 0},
      {0x380000, 0x2345, roottask_name, Region::Root, 7},
      {0x900000, 0x1000, ".mbi_rt", Region::Root, 7},
      {0x1103000, 0x2001, module_region_name, Region::Root, 7},
      {0x4000000, 0x800, ".modinfo", Region::Boot, 0},
      {0x5000000, 0x1000, ".cpu_boot", Region::Root, 0},
      {0x6000000, 0x1000, ".arch", Region::Arch, 0},
      {0x7000000, 0x1000, ".info", Region::Info, 0},
  };
  // Kernel, root pager and root task images behind the placement address
  // (their regions released after loading), then the further module.
  const std::vector<Module_desc> moved = {
      {0x1100000, 0x1100800, "rom/kernel", nullptr},
      {0x1101000, 0x1101123, "rom/pager", nullptr},
      {0x1102000, 0x1103000, "rom/roottask", nullptr},
      {0x1103000, 0x1105001, "rom/data", nullptr},
  };
  const std::vector<Range> segments_and_block = {
      {0x200000, 0x3000}, {0x204000, 0x10}, {0x300000, 0x1800}, {0x380000, 0x2345}, {0x900000, 0x1000},
  };

  const struct {
    const char *what;
    unsigned long long offset;
    std::vector<Module_desc> modules;
    std::vector<Range> module_cleans;  // physical; each to the end of its last page
  } cases[] = {
      {"loader addresses are physical", 0, moved,
       {{0x1100000, 0x1000}, {0x1101000, 0x1000}, {0x1102000, 0x1000}, {0x1103000, 0x3000}}},
      {"loader addresses differ from physical", 0x40000000, moved,
       {{0x1100000, 0x1000}, {0x1101000, 0x1000}, {0x1102000, 0x1000}, {0x1103000, 0x3000}}},
      {"modules left in the image, at unaligned places", 0,
       {{0x4000840, 0x4000850, "rom/a", nullptr}, {0x4000f00, 0x4001000, "rom/b", nullptr}},
       {{0x4000840, 0x7c0}, {0x4000f00, 0x100}}},
      {"an empty module", 0, {{0x1100000, 0x1100000, "rom/empty", nullptr}}, {}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    clear_output();
    console.keys.assign({'k'});
    fake_cpu.reset();
    ops_at_entry.clear();
    kernel_entries = 0;
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    for (Listed const &l : list)
      regions_list.add(Region::start_size(l.begin, l.size, l.name, l.type, l.sub_type, false));
    plat.offset = c.offset;
    modules.list = c.modules;

    std::vector<Range> want;
    for (auto const *part : {&segments_and_block, &c.module_cleans})
      for (Range r : *part) want.push_back({uintptr_t(r.addr + c.offset), r.size});

    start();
    EXPECT_EQ(kernel_entries, 1);
    EXPECT_EQ(cleans_then_icache(ops_at_entry), sorted(want));
    EXPECT_EQ(output(), reboot_tail()) << "the maintenance prints nothing";
  }
}

TEST_F(Kernel_start_test, AKernelEntryThatReturnsEndsInTheRebootPromptAfterTheMaintenance) {
  start();
  EXPECT_EQ(kernel_entries, 1);
  ASSERT_EQ(ops_at_entry.size(), 1u) << "an empty list and no modules: nothing to clean";
  EXPECT_EQ(ops_at_entry[0].what, "icache");
  EXPECT_EQ(output(), reboot_tail());
}

// The real stages on host memory: modules protected and moved, the block
// built, three ELF images reserved and loaded. Every byte they changed for
// the kernel must be inside a cleaned range, and nothing else is cleaned.
class Kernel_start_boot_test : public Boot_image_test {
protected:
  static constexpr unsigned long Image_at = 0x100000;
  static constexpr unsigned long Kernel_at = 0x200000, Pager_at = 0x300000, Roottask_at = 0x380000;
  static constexpr unsigned long Mod_addr = 0x800000;

  void SetUp() override {
    Boot_image_test::SetUp();
    fake_cpu.reset();
    ops_at_entry.clear();
    kernel_entries = 0;
    platform.modules = &provider;
  }

  void TearDown() override {
    platform.modules = nullptr;
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
    Boot_image_test::TearDown();
  }

  std::vector<uint8_t> elf(unsigned long at, size_t filesz, uint64_t memsz, uint8_t seed) {
    std::vector<uint8_t> bytes(filesz);
    for (size_t i = 0; i < filesz; ++i) bytes[i] = uint8_t(seed + i * 13);
    return Elf_builder().entry(arena.addr(at)).load(arena.addr(at), bytes, memsz).build();
  }

  static q9image::Module_input with_data(q9image::Module_input m, std::vector<uint8_t> const &data) {
    m.data.assign(data.begin(), data.end());
    return m;
  }
};

TEST_F(Kernel_start_boot_test, EveryByteWrittenForTheKernelIsCleanedAndNothingElse) {
  using namespace boot_image;
  const uint64_t kernel_memsz = 0x3000, pager_memsz = 0x1000, roottask_memsz = 0x2345;
  std::vector<q9image::Module_input> mods = {
      with_data(module_input(Mod_kernel, "rom/kernel", 0, {}, "-serial_esc"), elf(Kernel_at, 0x1800, kernel_memsz, 1)),
      with_data(module_input(Mod_pager0, "rom/pager", 0), elf(Pager_at, 0x700, pager_memsz, 2)),
      with_data(module_input(Mod_roottask, "rom/roottask", 0), elf(Roottask_at, 0x900, roottask_memsz, 3)),
      module_input(Mod_plain, "rom/data", 0x2001),
  };
  arena_is_ram();
  load(mods, Image_at);
  // What the firmware left: the loader image in RAM, the rest untouched.
  std::vector<unsigned char> before(arena.at(0), arena.at(0) + arena.size());

  provider.reserve();
  unsigned long long offsets[3];
  const Region::Type types[3] = {Region::Kern, Region::Pager0, Region::Root};
  for (unsigned i = 0; i < 3; ++i) offsets[i] = reserve_binary(provider.module(i, true), types[i], i ? 0 : 0x200000);
  q9util_q9mod_info *mbi = provider.construct_mbi(arena.addr(Mod_addr), Internal_module_list());
  regions_list.optimize();
  const char *labels[3] = {"[KERNEL]", "[PAGER0]", "[ROOTTASK]"};
  for (unsigned i = 0; i < 3; ++i) load_binary(provider.module(i, true), labels[i], offsets[i]);
  for (unsigned long long o : offsets) ASSERT_EQ(o, 0u) << "the images load where their headers say";

  const Region *block = nullptr;
  for (Region *r = regions_list.begin(); r < regions_list.end(); ++r)
    if (r->name() && strcmp(r->name(), ".mbi_rt") == 0) block = r;
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->begin(), reinterpret_cast<unsigned long>(mbi));

  std::vector<Range> want = {
      {arena.addr(Kernel_at), kernel_memsz},
      {arena.addr(Pager_at), pager_memsz},
      {arena.addr(Roottask_at), roottask_memsz},
      {uintptr_t(block->begin()), size_t(block->size())},
  };
  for (unsigned i = 0; i < mods.size(); ++i) {
    Module_desc m = provider.module(i, true);
    ASSERT_GE(m.start, arena.addr(Mod_addr)) << "module " << i << " moved";
    ASSERT_EQ(m.end - m.start, mods[i].data.size());
    want.push_back({m.start, page_end(m.end) - m.start});
  }

  clear_output();
  EXPECT_REBOOT(platform.start_kernel(reinterpret_cast<unsigned long long>(&returning_kernel)));
  EXPECT_EQ(kernel_entries, 1);
  std::vector<Range> cleaned = cleans_then_icache(ops_at_entry);
  EXPECT_EQ(cleaned, sorted(want));

  // The loader's own image changes too (its module records follow the
  // moves), but the kernel never reads it.
  const unsigned long image_begin = arena.addr(Image_at), image_end = image_begin + image_file.size();
  unsigned long missed = 0, first_missed = 0;
  for (size_t off = 0; off < arena.size(); ++off) {
    if (*arena.at(off) == before[off]) continue;
    unsigned long a = arena.addr(off);
    if (a >= image_begin && a < image_end) continue;
    bool covered = std::any_of(cleaned.begin(), cleaned.end(),
                               [a](Range const &r) { return a >= r.addr && a - r.addr < r.size; });
    if (!covered && !missed++) first_missed = a;
  }
  EXPECT_EQ(missed, 0u) << "changed bytes outside every cleaned range, the first at arena offset 0x" << std::hex
                        << first_missed - arena.addr();
}

}  // namespace
