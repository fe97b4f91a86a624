// The module information block: placement, entry order and contents, the
// copied command lines, internal modules and the failure paths.
#include <stdio.h>

#include "boot_image_fixture.h"
#include "pkg/bootstrap/server/src/include/mbi_layout.h"

using namespace boot_image;

namespace {

// The blank is added only in front of arguments; a module without any gets its bare name, with
// nothing trailing.
std::string cmdline_of(const q9image::Module_input &m) { return m.args.empty() ? m.name : m.name + " " + m.args; }

// Bytes taken by a command line with its NUL, rounded up to a multiple of 8: a length of 7 gives
// 8, a length of 8 gives 16.
unsigned long padded(const std::string &s) { return (s.size() + 1 + 7) & ~7ul; }

class Construct_mbi_test : public Boot_image_test {
protected:
  // The image at 1 MiB, the whole arena as RAM, the modules protected; the
  // lowest free page is the arena's first.
  void prepare(const std::vector<q9image::Module_input> &mods) {
    arena_is_ram();
    load(mods);
    // Has to come after load, as it works on the loaded modules, and before construct_mbi, which
    // must not place the block on top of them.
    provider.reserve();
  }

  const unsigned char *block(const q9util_q9mod_info *mbi) { return reinterpret_cast<const unsigned char *>(mbi); }
  // Reads the raw little-endian bytes at a fixed offset instead of going through the struct, so
  // the test pins down the layout that a reader of the block relies on.
  uint64_t entry_field(const q9util_q9mod_info *mbi, unsigned i, size_t field) {
    return le_read64(block(mbi) + mbi::header_size + mbi::entry_size * i + field);
  }

  // The first region with this name, or null. A region may have no name, hence the check before
  // strcmp.
  const Region *region_named(const char *text) {
    for (Region *r = regions_list.begin(); r < regions_list.end(); ++r)
      if (r->name() && strcmp(r->name(), text) == 0) return r;
    return nullptr;
  }

  // Entries in the given record order, with their moved data and their
  // command lines packed behind the entries.
  void expect_entries(const q9util_q9mod_info *mbi, const std::vector<unsigned> &records) {
    const unsigned long b = reinterpret_cast<unsigned long>(mbi);
    EXPECT_EQ(le_read64(block(mbi) + mbi::off_mods_table), b + mbi::header_size);
    ASSERT_EQ(le_read32(block(mbi) + mbi::off_mods_count), records.size());
    // These fields must be zero; the one at 28 has 4 bytes, the others 8. Together with the 8-byte
    // table address and the 4-byte count they make up the 48-byte header.
    for (size_t f : {0ul, 8ul, 28ul, 32ul, 40ul}) EXPECT_EQ(le_read(block(mbi) + f, f == 28 ? 4 : 8), 0u) << f;
    // d is the address at which the next command line must start. The first one comes right behind
    // the entries: with 5 modules at 48 + 5 * 32 = 208 bytes into the block.
    unsigned long d = b + mbi::header_size + mbi::entry_size * records.size();
    for (unsigned i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      // i counts entries of the block, r is the module's record in the image; the two differ when
      // the ELF modules do not come first.
      const unsigned r = records[i];
      // Asked after the block was built, so this is the place the module was moved to. The end in
      // the entry is exclusive, start plus size.
      Module_desc m = provider.module(r, true);
      EXPECT_EQ(entry_field(mbi, i, mbi::e_flags), inputs[r].type);
      EXPECT_EQ(entry_field(mbi, i, mbi::e_start), m.start);
      EXPECT_EQ(entry_field(mbi, i, mbi::e_end), m.start + inputs[r].data.size());
      EXPECT_TRUE(data_at(r, m.start));
      // The modules must not lie below the address that was handed to construct_mbi.
      EXPECT_GE(m.start, arena.addr(0x800000));
      const std::string c = cmdline_of(inputs[r]);
      // Stops the test on a mismatch, because the next lines read memory at d.
      ASSERT_EQ(entry_field(mbi, i, mbi::e_cmdline), d);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(d)), c);
      // Begins at the terminating NUL, so that byte and the padding up to the next multiple of 8
      // are all checked.
      for (unsigned long p = d + c.size(); p < d + padded(c); ++p)
        EXPECT_EQ(*reinterpret_cast<const unsigned char *>(p), 0) << "padding at " << p - d;
      d += padded(c);
    }
  }
};

TEST_F(Construct_mbi_test, EntriesListTheElfModulesFirstInRecordOrder) {
  using q9image::Module_input;
  struct Case {
    const char *what;
    std::vector<Module_input> mods;
    // Record numbers in the order their entries must have. Kernel, pager and root task come first,
    // the rest follow, and each group keeps its record order: with the plain module as record 0
    // the result is 1, 2, 3, 0. Type 5 belongs to the rest.
    std::vector<unsigned> entries;
  };
  const Case cases[] = {
      {"kernel, pager, root task, two plain",
       {module_input(Mod_kernel, "bin/kernel", 0x3000, {}, "-verbose"), module_input(Mod_pager0, "pager", 0x800),
        module_input(Mod_roottask, "roottask", 0x1234, {}, "rom/init"), module_input(Mod_plain, "init.cfg", 0x40),
        module_input(Mod_plain, "hello", 0x2001)},
       {0, 1, 2, 3, 4}},
      {"plain first",
       {module_input(Mod_plain, "data", 0x10), module_input(Mod_kernel, "kernel", 0x100),
        module_input(Mod_pager0, "pager", 0x100), module_input(Mod_roottask, "rt", 0x100)},
       {1, 2, 3, 0}},
      {"a type 5 record among plain ones",
       {module_input(Mod_kernel, "kernel", 0x100), module_input(5, "five", 0x100),
        module_input(Mod_plain, "zero", 0x100), module_input(Mod_roottask, "rt", 0x100)},
       {0, 3, 1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left behind, since each case loads its own image.
    reset();
    prepare(c.mods);
    q9util_q9mod_info *mbi = provider.construct_mbi(arena.addr(0x800000), Internal_module_list());
    // The lowest free page of RAM, one page, a Root region of sub-type 7.
    EXPECT_EQ(reinterpret_cast<unsigned long>(mbi), arena.addr());
    const Region *r = region_named(".mbi_rt");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->begin(), arena.addr());
    EXPECT_EQ(r->size(), 0x1000u);
    EXPECT_EQ(r->type(), Region::Root);
    EXPECT_EQ(r->sub_type(), 7);
    expect_entries(mbi, c.entries);
    for (Region *m = regions_list.begin(); m < regions_list.end(); ++m)
      if (m->name() == module_region_name) {
        EXPECT_EQ(m->type(), Region::Root);
        EXPECT_EQ(m->sub_type(), 7);
      }
  }
}

TEST_F(Construct_mbi_test, CommandLinesArePaddedToEightBytes) {
  // "abc.bin" has 7 characters and takes 8 bytes; "abcd.bin" has 8 and takes 16.
  prepare({module_input(Mod_kernel, "abc.bin", 0x10), module_input(Mod_plain, "abcd.bin", 0x10),
           module_input(Mod_plain, "x", 0x10)});
  q9util_q9mod_info *mbi = provider.construct_mbi(arena.addr(0x800000), Internal_module_list());
  EXPECT_EQ(entry_field(mbi, 1, mbi::e_cmdline) - entry_field(mbi, 0, mbi::e_cmdline), 8u);
  EXPECT_EQ(entry_field(mbi, 2, mbi::e_cmdline) - entry_field(mbi, 1, mbi::e_cmdline), 16u);
  expect_entries(mbi, {0, 1, 2});
}

TEST_F(Construct_mbi_test, HundredTwentyEightModulesNeedTwoPages) {
  std::vector<q9image::Module_input> mods;
  char name[16];
  for (unsigned i = 0; i < 128; ++i) {
    snprintf(name, sizeof name, "mod%03u.bin", i);  // 10 characters, with 9 of arguments: 20
    // The only kernel is record 0, so the entry order equals the record order and the expected
    // list is simply 0 to 127.
    mods.push_back(module_input(i ? Mod_plain : Mod_kernel, name, 0x10, {}, "123456789"));
  }
  ASSERT_EQ(cmdline_of(mods[0]).size(), 20u);
  prepare(mods);
  q9util_q9mod_info *mbi = provider.construct_mbi(arena.addr(0x800000), Internal_module_list());
  // Each command line has 20 characters and takes 24 bytes. The sum is 48 + 4096 + 3072 = 7216
  // bytes, which rounds up to two pages.
  static_assert(48 + 128 * 32 + 128 * 24 > 4096, "the case needs more than a page");
  const Region *r = region_named(".mbi_rt");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size(), 0x2000u);
  std::vector<unsigned> all;
  for (unsigned i = 0; i < 128; ++i) all.push_back(i);
  expect_entries(mbi, all);
  // The content ends where the last command line's padding ends.
  EXPECT_EQ(entry_field(mbi, 127, mbi::e_cmdline) + 24, reinterpret_cast<unsigned long>(mbi) + 48 + 128 * 32 + 128 * 24);
}

class Fixed_internal_module : public Internal_module {
public:
  void fill_entry(q9util_q9mod_entry *e) override {
    e->start = 0x1234000;
    e->end = 0x1235000;
    // A value that must not survive: the test below expects 0 in the finished entry, while start
    // and end are kept as set here.
    e->flags = 9;
    ++calls;
  }
  int calls = 0;
};

TEST_F(Construct_mbi_test, InternalModulesFollowTheImageModules) {
  prepare({module_input(Mod_kernel, "kernel", 0x100), module_input(Mod_plain, "data", 0x100)});
  Fixed_internal_module internal;
  internal.cmdline = "internal mod";
  Internal_module_list list;
  list.first = &internal;
  // Here the count is set by hand and must match the chain that starts at first.
  list.count = 1;
  q9util_q9mod_info *mbi = provider.construct_mbi(arena.addr(0x800000), list);
  EXPECT_EQ(internal.calls, 1);
  ASSERT_EQ(mbi->mods_count, 3u);
  EXPECT_EQ(entry_field(mbi, 2, mbi::e_flags), 0u);
  EXPECT_EQ(entry_field(mbi, 2, mbi::e_start), 0x1234000u);
  EXPECT_EQ(entry_field(mbi, 2, mbi::e_end), 0x1235000u);
  const unsigned long c = entry_field(mbi, 2, mbi::e_cmdline);
  // The internal module's command line is packed behind those of the image's modules with the same
  // padding.
  EXPECT_EQ(c, entry_field(mbi, 1, mbi::e_cmdline) + padded("data"));
  EXPECT_STREQ(reinterpret_cast<const char *>(c), "internal mod");
  for (unsigned long p = c + strlen("internal mod"); p < c + padded("internal mod"); ++p)
    EXPECT_EQ(*reinterpret_cast<const unsigned char *>(p), 0);
  // Header, three entries, three padded command lines: the block's first bytes.
  const Region *r = region_named(".mbi_rt");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size(), 0x1000u);
  // The byte behind the last padding still has the arena's fill value: the rest of the page is not
  // written, so a reader must not expect zeros there.
  EXPECT_EQ(*reinterpret_cast<const unsigned char *>(c + padded("internal mod")), Arena::fill);
}

TEST_F(Construct_mbi_test, NoRamForTheBlockStopsBeforeAnyModuleMoves) {
  // All RAM is taken by the image and its modules.
  load({module_input(Mod_kernel, "kernel", 0x2000), module_input(Mod_plain, "data", 0x100)});
  provider.reserve();
  const unsigned long first = provider.module(0, true).start;
  const unsigned long end = provider.module(1, true).end;
  // RAM is exactly the span from the first module's start to the last one's end. The region's end
  // is inclusive, hence the - 1. No page is left for the block.
  ram_list.add(Region(first, end - 1, ".ram", Region::Ram));
  clear_output();
  EXPECT_REBOOT(provider.construct_mbi(arena.addr(0x800000), Internal_module_list()));
  EXPECT_EQ(output(), std::string("fatal: could not allocate MBI memory: 4096 bytes\r\n\r\n") + reboot_tail());
  // The block is allocated before any module is moved, so after the failure the modules are where
  // they were and no region for the block is left.
  EXPECT_EQ(provider.module(0, true).start, first);
  EXPECT_TRUE(data_at(0, first));
  EXPECT_EQ(region_named(".mbi_rt"), nullptr);
}

TEST_F(Construct_mbi_test, NoModuleAtAllFailsTheAssertion) {
  prepare({module_input(Mod_kernel, "kernel", 0x100)});
  // The count is overwritten in the loaded image only after reserve has run, so the failure can
  // only come from construct_mbi.
  le_write32(mod_header + mh_module_count, 0);
  EXPECT_REBOOT(provider.construct_mbi(arena.addr(0x800000), Internal_module_list()));
  const std::string out = output();
  // rfind with position 0 tests that the output starts with this text. The rest is searched for
  // separately, which leaves the line number between the two unchecked.
  EXPECT_EQ(out.rfind("pkg/bootstrap/server/src/boot_modules:", 0), 0u) << out;
  EXPECT_NE(out.find(": virtual q9util_q9mod_info* Boot_modules_image_mode::construct_mbi(long "
                     "unsigned int, const Internal_module_list&): Assertion `mod_count >= 1' "
                     "failed.\r\nAssertion\r\n" +
                     std::string(reboot_tail())),
            std::string::npos)
      << out;
}

}  // namespace
