// The boot driver's stages in their order, the final memory the board
// reads, the loader options and the banner (startup_fixture.h: the
// recording platform and images).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "startup_fixture.h"

namespace startup_tests {
namespace {

TEST_F(Startup_test, NormalBootRunsTheStagesInOrderAndStartsTheKernel) {
  add_standard_modules();
  ASSERT_TRUE(boot("bootstrap"));

  // Entries with '@' are calls that the recording platform saw, the others are beginnings of
  // printed lines. One list holds both, so the order between output and platform calls is checked
  // too. The kernel is loaded before setup_kernel_config, while pager and root task must be in
  // place before finish_kernel_config.
  std::vector<std::string> expected = {
      "Q9 Bootstrapper",
      "  Build: #",
      "@add_internal_modules",
      "@setup_ram",
      "  RAM: ",
      "  Total RAM: ",
      "@after_ram_setup",
      "@reserve_cpu_boot_area",
      "@reserve",
      "  Scanning rom/kernel",
      "  Scanning rom/pager",
      "  Scanning rom/roottask",
      "@construct_mbi",
      "  Loading rom/kernel",
      "  found node 0 kernel info page (via ELF)",
      "@setup_kernel_config 0",
      "  Loading rom/pager",
      "  Loading rom/roottask",
      "@finish_kernel_config 0",
      "  found node 0 kernel options (via ELF)",
      "  Pager0 config    node: 0",
      "  Roottask config  node: 0",
      "@fill_kernel_options 0",
      "@before_final_regions",
      "Regions of list 'regions'",
      "  Starting kernel rom/kernel at ",
      "@leave_firmware",
      "@start_kernel",
  };
  // Only the printed lines have to be named to milestones(). The platform calls are known by their
  // '@' and are left out here.
  std::vector<std::string> prefixes;
  for (auto const &m : expected)
    if (m[0] != '@') prefixes.push_back(m);
  EXPECT_EQ(milestones(prefixes), expected);

  uint64_t kernel_entry = arena.at(Kernel_at) + Kernel_entry_offset;
  EXPECT_EQ(started_entry, kernel_entry);
  EXPECT_TRUE(printed("  Starting kernel rom/kernel at " + hex(kernel_entry) + "\n"));
  EXPECT_EQ(plat.setup_ram_calls, 1);
  EXPECT_TRUE(plat.internal_list_empty);
  // No -modaddr was given, so this is the default address for the modules.
  EXPECT_EQ(plat.provider.received_mod_addr, 0x01100000u);

  // The KIP: entries of root pager and root task, the block's address.
  EXPECT_EQ(le_read64(kip() + kip::off_pager0_ip), arena.at(Pager_at) + Pager_entry_offset);
  EXPECT_EQ(le_read64(kip() + kip::off_roottask_ip), arena.at(Roottask_at) + Roottask_entry_offset);
  EXPECT_EQ(le_read64(kip() + kip::off_mbi_address), arena.at(Block_at));
  // The options record: the kernel command line's flag, the board's UART and flags.
  EXPECT_EQ(le_read32(options(0) + kopts::off_flags), 0x700000u | kopts::F_serial_esc);
  EXPECT_EQ(0, memcmp(options(0) + kopts::off_uart, plat.board_uart, kopts::uart_size));
  // The images are where their headers say, with their bytes.
  EXPECT_EQ(arena.ptr(Pager_at)[1], pattern(2, 0x22)[1]);
  EXPECT_EQ(arena.ptr(Roottask_at + 0x2ff)[0], pattern(0x300, 0x33)[0x2ff]);
  // The loader's own image is free again in the final list.
  for (Region *r = regions_list.begin(); r < regions_list.end(); ++r) EXPECT_STRNE(r->name(), ".bootstrap");
}

// The board reads its firmware's final memory after the last line: each
// KIP's RAM and Arch descriptors become that memory, nothing is printed.
TEST_F(Startup_test, TheFinalMemoryTheBoardReadsBecomesTheKipsRamAndAreas) {
  add_standard_modules();
  plat.final_memory = true;
  unsigned long long ram = arena.at(0);
  // Region ends are inclusive: ram + 0xfffff makes exactly 1 MiB of RAM. The area added next
  // begins at the following byte, so the two touch without overlapping.
  plat.final_ram.add(Region(ram, ram + 0xfffff, ".ram", Region::Ram));
  plat.final_areas.add(Region(ram + 0x100000, ram + 0x10ffff, ".fw_runtime", Region::Arch, 1));
  ASSERT_TRUE(boot("bootstrap"));
  std::string out = output();
  // The first line feed after the start of the last "Starting kernel" line must be the final
  // character of the output. Anything printed while the final memory is read would move the end
  // further away.
  EXPECT_EQ(out.find('\n', out.rfind("  Starting kernel ")), out.size() - 1)
      << "the start line is the last";
  const unsigned char *md = kip() + le_read32(kip() + kip::off_mem_desc_offset);
  // A descriptor is two 64-bit words. The first combines type, subtype and start address, the
  // second holds the last address, again inclusive.
  EXPECT_EQ(le_read64(md), kip::md_first_word(kip::Md_conventional, 0, false, ram));
  EXPECT_EQ(le_read64(md + 8), ram + 0xfffff);
  bool area = false;
  // Descriptor 0 is the RAM range checked above. No other one may be conventional memory, or RAM
  // from setup_ram would have survived beside the final range. The loop also looks for the Arch
  // area with its subtype 1.
  for (unsigned i = 1; i < le_read32(kip() + kip::off_mem_desc_count); ++i) {
    uint64_t w = le_read64(md + i * kip::mem_desc_size);
    EXPECT_NE(w & kip::md_type_mask, uint64_t(kip::Md_conventional)) << "one RAM range: " << i;
    area = area || w == kip::md_first_word(kip::Md_arch, 1, false, ram + 0x100000);
  }
  EXPECT_TRUE(area) << "the final area is described";
}

TEST_F(Startup_test, WithoutFinalMemoryTheKipKeepsItsFirstDescriptors) {
  add_standard_modules();
  ASSERT_TRUE(boot("bootstrap"));
  const unsigned char *md = kip() + le_read32(kip() + kip::off_mem_desc_offset);
  EXPECT_EQ(le_read64(md), kip::md_first_word(kip::Md_conventional, 0, false, arena.at(0)));
  EXPECT_EQ(le_read64(md + 8), arena.at(0) + arena.size() - 1) << "the RAM setup_ram gave";
}

struct Option_case {
  const char *cmdline;  // "{ram}" stands for the arena's address
  unsigned long mod_addr;
  int setup_ram_calls;
  unsigned long long ram_bytes;
};

TEST_F(Startup_test, LoaderOptionsTakeEffectWhereTheyShould) {
  // -modaddr is rounded up to a 4 KiB page: 0x01100001 becomes 0x01101000 and 5 becomes 0x1000. An
  // option without its value, or one that only ends in the name as "x-modaddr" does, leaves the
  // default. A -mem range replaces setup_ram, hence 0 calls, but the size suffix must be a capital
  // M: with "32m" setup_ram is still called.
  const Option_case cases[] = {
      {"bootstrap", 0x01100000, 1, Arena_size},
      {"", 0x01100000, 1, Arena_size},
      {"bootstrap -modaddr 0x01100001", 0x01101000, 1, Arena_size},
      {"bootstrap -modaddr=0x2000000", 0x2000000, 1, Arena_size},
      {"-modaddr 5", 0x1000, 1, Arena_size},
      {"bootstrap -modaddr", 0x01100000, 1, Arena_size},
      {"bootstrap x-modaddr 0x3000000", 0x01100000, 1, Arena_size},
      {"bootstrap -maxmem=16", 0x01100000, 1, 16ull << 20},
      // 2^44 MB would wrap to a limit of 0 bytes: taken as no limit.
      {"bootstrap -maxmem=17592186044416", 0x01100000, 1, Arena_size},
      {"bootstrap -maxmem=99999999999999999999", 0x01100000, 1, Arena_size},
      {"bootstrap -mem=32M@{ram}", 0x01100000, 0, Arena_size},
      {"bootstrap -mem=32m@{ram}", 0x01100000, 1, Arena_size},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.cmdline);
    TearDown();
    SetUp();
    add_standard_modules();
    std::string cmdline = c.cmdline;
    size_t p = cmdline.find("{ram}");
    // The arena's address is known only at run time, after SetUp, so it is put into the command
    // line here and not in the table.
    if (p != std::string::npos) cmdline.replace(p, 5, "0x" + hex(arena.at(0)));
    ASSERT_TRUE(boot(cmdline.c_str()));
    EXPECT_EQ(plat.provider.received_mod_addr, c.mod_addr);
    EXPECT_EQ(plat.setup_ram_calls, c.setup_ram_calls);
    EXPECT_EQ(ram_list.combined_size(), c.ram_bytes);
    // The printed total is in whole MB: a limit of 16 << 20 bytes shows as 16MB.
    EXPECT_TRUE(printed("  Total RAM: " + std::to_string(c.ram_bytes >> 20) + "MB\n"));
  }
}

TEST_F(Startup_test, NullCommandLineKeepsEveryDefault) {
  add_standard_modules();
  ASSERT_TRUE(boot(nullptr));
  EXPECT_EQ(plat.provider.received_mod_addr, 0x01100000u);
  EXPECT_EQ(plat.setup_ram_calls, 1);
  EXPECT_EQ(output().find("Presetting"), std::string::npos);
}

TEST_F(Startup_test, ModaddrOfAllOnesPanicsBeforeAnythingMoves) {
  // Rounding this address up to a page would wrap around to 0. "-1" reads as the same 64-bit
  // value, which is why both spellings expect the same message.
  for (const char *cmdline : {"bootstrap -modaddr 0xffffffffffffffff", "bootstrap -modaddr -1"}) {
    SCOPED_TRACE(cmdline);
    TearDown();
    SetUp();
    add_standard_modules();
    EXPECT_REBOOT(boot(cmdline));
    EXPECT_EQ(output().find("  Scanning"), std::string::npos);
    EXPECT_TRUE(printed("Bogus '-modaddr 0xffffffffffffffff' parameter\n\n"));
    EXPECT_NE(output().find(reboot_tail()), std::string::npos);
    // The module block must not have been built either: the bad address is refused before it is
    // used.
    for (auto const &e : events) EXPECT_NE(e.name, "construct_mbi");
  }
}

// The physical address range is the processor's own (ID_AA64MMFR0_EL1.PARange).
TEST_F(Startup_test, MemRangeAboveThePhysicalAddressRangeStopsAtTheMemoryStage) {
  // PARange 2 stands for 40 address bits and 5 for 48. The range under test starts at
  // 0x100000000000, which is 2^44: beyond 40 bits, within 48.
  const struct {
    uint64_t pa_range;
    bool boots;
  } cases[] = {{2, false}, {5, true}};
  for (auto const &c : cases) {
    SCOPED_TRACE(c.pa_range);
    TearDown();
    SetUp();
    add_standard_modules();
    fake_cpu.sysreg[int(Sysreg::ID_AA64MMFR0_EL1)] = c.pa_range;
    // The arena lies above 40 bits on the host: only with 48 bits is it RAM.
    std::string line = c.boots ? "bootstrap -mem=32M@0x" + hex(arena.at(0)) + " -mem=512M@0x100000000000"
                               : "bootstrap -mem=512M@0x100000000000";
    if (c.boots) {
      EXPECT_TRUE(boot(line.c_str()));
      // 512M is 0x20000000 bytes, so the last address is 0x10001fffffff and the size 524288kB.
      EXPECT_TRUE(printed("  RAM: 0000100000000000 - 000010001fffffff: 524288kB\n"));
      continue;
    }
    EXPECT_REBOOT(boot(line.c_str()));
    EXPECT_TRUE(printed("Bogus '-mem=0x20000000@0x100000000000' parameter: the range ends above the "
                        "processor's 40-bit physical address range\n"));
    // The bad range is fatal at once. The boot does not fall back to the platform's own RAM, and
    // no RAM line is printed.
    EXPECT_EQ(plat.setup_ram_calls, 0);
    EXPECT_EQ(output().find("  RAM: "), std::string::npos);
  }
}

TEST_F(Startup_test, NoserialSilencesTheLoaderAndTellsTheKernel) {
  add_standard_modules();
  ASSERT_TRUE(boot("bootstrap -noserial"));
  EXPECT_EQ(console.out, "");
  // The recorder counts only writes with at least one byte, so 0 means that nothing reached the
  // device.
  EXPECT_EQ(console.write_calls, 0u);
  EXPECT_EQ(get_console_device(), nullptr);
  // F_noserial is passed on from the loader's command line. F_serial_esc from the kernel's own
  // command line must survive next to it.
  EXPECT_EQ(le_read32(options(0) + kopts::off_flags), 0x700000u | kopts::F_noserial | kopts::F_serial_esc);
}

TEST_F(Startup_test, WaitAsksForAKeyBeforeTheBanner) {
  add_standard_modules();
  // assign() replaces the key that the fixture queues for the reboot prompt, so exactly one key is
  // there to be read.
  console.keys.assign({'x'});
  ASSERT_TRUE(boot("bootstrap -wait"));
  // rfind with position 0 can match only at the very start, so the prompt has to be the first
  // output and the banner has to follow it directly.
  EXPECT_EQ(output().rfind(crlf("\nQ9 Bootstrapper is waiting for key input to continue...\n"
                                "    ...going on.\n"
                                "\nQ9 Bootstrapper\n"),
                           0),
            0u);
  EXPECT_TRUE(console.keys.empty());
}

TEST_F(Startup_test, WaitWithoutConsoleNeitherPrintsNorWaits) {
  add_standard_modules();
  console.keys.assign({'x'});
  ASSERT_TRUE(boot("bootstrap -noserial -wait"));
  EXPECT_EQ(console.out, "");
  // The queued key is still there, and no read was tried on an empty queue: the console was not
  // asked at all.
  EXPECT_EQ(console.keys.size(), 1u);
  EXPECT_EQ(console.empty_reads, 0u);
}

TEST_F(Startup_test, BannerCarriesTheBuildLine) {
  add_standard_modules();
  ASSERT_TRUE(boot("bootstrap"));
  // "  Build: #<number> <date and time>, <compiler version>"
  const std::string head = "\r\nQ9 Bootstrapper\r\n  Build: #";
  std::string out = output();
  size_t p = out.find(head);
  ASSERT_NE(p, std::string::npos) << out;
  // Cuts out what lies between "#" and the end of the line, both excluded.
  std::string line = out.substr(p + head.size(), out.find("\r\n", p + head.size()) - p - head.size());
  size_t digits = 0;
  while (digits < line.size() && isdigit((unsigned char)line[digits])) ++digits;
  EXPECT_GT(digits, 0u) << line;
  // Makes sure that there is a character at index digits and another after it, so the accesses
  // below stay inside the string. For "12 <date>, <compiler>" digits is 2, the space is at index 2
  // and the comma can be at 4 at the earliest.
  ASSERT_LT(digits + 1, line.size()) << line;
  EXPECT_EQ(line[digits], ' ') << line;
  size_t comma = line.find(", ", digits);
  ASSERT_NE(comma, std::string::npos) << line;
  EXPECT_GT(comma, digits + 1) << "a date between number and compiler: " << line;
  // __VERSION__ here is that of the compiler building the test, so loader and test have to be
  // built with the same one.
  EXPECT_EQ(line.substr(comma + 2), __VERSION__);
}

}  // namespace
}  // namespace startup_tests
