// The abstract platform: selection from the platform table, kernel
// configuration in the KIP, the kernel options word, the processor boot
// area and the kernel start.
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "fakes/fake_cpu.h"
#include "pkg/bootstrap/server/src/ARCH-arm64/platform.h"
#include "pkg/bootstrap/server/src/boot_lists.h"
#include "pkg/bootstrap/server/src/reset.h"
#include "support/loader_test.h"
#include "support/test_platform.h"

namespace {

// A platform that records what current_platform was while its init ran.
class Probed_platform : public Test_platform {
public:
  explicit Probed_platform(bool applies) { probe_result = applies; }
  // The base init runs first, so its own effects are in place before current_platform is sampled.
  // The sample is taken inside init because a check made after select_platform returns could not
  // tell whether the pointer was set before or after the call.
  void init() override {
    Test_platform::init();
    current_during_init = current_platform;
  }
  Platform_arm *current_during_init = nullptr;
};

class Select_platform_test : public Loader_test {};

TEST_F(Select_platform_test, FirstPlatformThatAppliesIsSelectedAndInitialisedOnce) {
  // Two platforms for each answer, so the table order decides between equals and the wrong one of
  // a pair can be noticed.
  Probed_platform no1(false), no2(false), yes1(true), yes2(true);
  const struct {
    const char *what;
    std::vector<Platform_arm *> table;
    Probed_platform *selected;
  } cases[] = {
      {"null first entry", {nullptr, &yes1}, &yes1},
      {"first of two that apply", {&yes1, &yes2}, &yes1},
      {"behind one that does not apply", {&no1, nullptr, &yes2, &yes1}, &yes2},
      {"none applies", {&no1, nullptr, &no2}, nullptr},
      {"only null entries", {nullptr, nullptr}, nullptr},
      {"empty table", {}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The four platforms are shared by all cases, so their call counts start from zero each time.
    for (Probed_platform *p : {&no1, &no2, &yes1, &yes2}) p->init_calls = 0;
    // The table is passed as a half-open range. For the empty table both pointers are equal, so no
    // entry may be read.
    select_platform(c.table.data(), c.table.data() + c.table.size());
    // The case before "none applies" leaves yes2 current, so expecting null there also shows that
    // a search without a match clears the earlier selection.
    EXPECT_EQ(current_platform, c.selected);
    for (Probed_platform *p : {&no1, &no2, &yes1, &yes2}) {
      // All four platforms are checked, not just the selected one: with {yes1, yes2}, a search
      // that went on past yes1 would leave a count of 1 on yes2.
      EXPECT_EQ(p->init_calls, p == c.selected ? 1 : 0);
      if (p == c.selected) {
        EXPECT_EQ(p->current_during_init, p) << "set before init";
      }
    }
  }
}

TEST_F(Select_platform_test, PlatformRebootResetsThroughTheCurrentPlatform) {
  // The board's reboot, once; a board that did not reset returns, and the
  // reset path goes on (to the stop on the host).
  platform_reboot();
  EXPECT_EQ(platform.reboot_calls, 1);
  // The count goes from 1 to 2 here, so machine_reset goes through the board's reboot exactly once
  // before it ends in the stop.
  EXPECT_REBOOT(machine_reset());
  EXPECT_EQ(platform.reboot_calls, 2);
  // Without a selected board there is nothing to call.
  current_platform = nullptr;
  platform_reboot();
  EXPECT_EQ(platform.reboot_calls, 2);
}

// A KIP page with its version and feature strings at 16 * 0x40.
class Kernel_config_test : public Loader_test {
protected:
  static constexpr size_t strings_at = 0x400;

  void SetUp() override {
    Loader_test::SetUp();
    fake_cpu.reset();
    // The fill value makes untouched bytes recognisable, and it keeps stale zeros from ending the
    // string list by accident.
    memset(page, 0xa5, sizeof page);
    // The string offset is stored in units of 16 bytes: 0x400 / 16 = 0x40. It has to be written
    // after the memset, which would overwrite it.
    page[0x10] = strings_at / 16;
  }

  // Packs the strings back to back, each with its terminator: {"v", "smp"} becomes v, 0, s, m, p,
  // 0 and the closing 0. An empty string inside the list takes a single zero byte.
  void strings(const std::vector<std::string> &list) {
    size_t at = strings_at;
    for (const std::string &s : list) {
      memcpy(page + at, s.c_str(), s.size() + 1);
      at += s.size() + 1;
    }
    page[at] = 0;  // the list ends at an empty string
  }

  q9_kernel_info_t *kip() { return reinterpret_cast<q9_kernel_info_t *>(page); }

  alignas(4096) unsigned char page[4096];
  Test_platform plat;
};

// CurrentEL holds the exception level in bits 3:2, so EL2 reads as 8.
constexpr uint64_t current_el(unsigned el) { return uint64_t(el) << 2; }

// The first string is the version and is skipped whatever it says, even if it is empty or reads
// arm:hyp. After it, an empty string ends the list, so a feature behind one does not count.
TEST_F(Kernel_config_test, OnlyAnExactArmHypFeatureRequiresEl2) {
  const struct {
    const char *what;
    std::vector<std::string> strings;  // version string first
    EL_Support expected;
  } cases[] = {
      {"first feature", {"Q9 kernel 1.0", "arm:hyp"}, EL_Support::EL2},
      {"second feature", {"Q9 kernel 1.0", "smp", "arm:hyp"}, EL_Support::EL2},
      {"longer", {"Q9 kernel 1.0", "arm:hyp2", "arm:hyp_x"}, EL_Support::EL1},
      {"shorter", {"Q9 kernel 1.0", "arm:hy", "arm:"}, EL_Support::EL1},
      {"other case", {"Q9 kernel 1.0", "ARM:HYP"}, EL_Support::EL1},
      {"no features", {"Q9 kernel 1.0"}, EL_Support::EL1},
      {"version string only", {"arm:hyp"}, EL_Support::EL1},
      {"empty version string", {"", "arm:hyp"}, EL_Support::EL2},
      {"behind the end of the list", {"v", "smp", "", "arm:hyp"}, EL_Support::EL1},
  };
  // At EL2 a kernel that needs EL2 is accepted, so no case here runs into the panic.
  fake_cpu.sysreg[int(Sysreg::CurrentEL)] = current_el(2);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Wipes the strings of the previous case, which may have been longer than the ones written
    // next.
    memset(page + strings_at, 0xa5, 256);
    strings(c.strings);
    // Reset to Unknown so that the expected value must come from this call and not from the case
    // before.
    plat.kernel_type = EL_Support::Unknown;
    plat.setup_kernel_config(kip());
    EXPECT_EQ(plat.kernel_type, c.expected);
  }
  EXPECT_EQ(output(), "");
}

// Of the six combinations just one panics: a kernel with arm:hyp while the loader runs at EL1. A
// kernel without the feature is accepted at any of the three levels.
TEST_F(Kernel_config_test, El2KernelNeedsTheLoaderAtEl2OrAbove) {
  const struct {
    bool hyp;
    unsigned el;
    bool panics;
  } cases[] = {
      {true, 1, true},   {true, 2, false},  {true, 3, false},
      {false, 1, false}, {false, 2, false}, {false, 3, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "arm:hyp=" << c.hyp << " EL" << c.el);
    clear_output();
    console.keys = {'k'};
    // No wipe is needed between cases: {"v"} writes v, 0, 0, and the second zero overwrites the
    // first letter of an earlier arm:hyp, which ends the list there.
    strings(c.hyp ? std::vector<std::string>{"v", "arm:hyp"} : std::vector<std::string>{"v"});
    fake_cpu.sysreg[int(Sysreg::CurrentEL)] = current_el(c.el);
    if (c.panics) {
      EXPECT_REBOOT(plat.setup_kernel_config(kip()));
      EXPECT_EQ(output(), std::string("Kernel requires EL2 (virtualization) but running in EL1.\r\n") +
                              reboot_tail());
    } else {
      plat.setup_kernel_config(kip());
      EXPECT_EQ(output(), "");
    }
  }
}

TEST_F(Kernel_config_test, IdentificationRegistersGoToTheirOffsetsAndNowhereElse) {
  const struct {
    size_t offset;
    Sysreg reg;
  } table[] = {
      {0x1f8, Sysreg::MIDR_EL1},         {0x200, Sysreg::MPIDR_EL1},
      {0x208, Sysreg::REVIDR_EL1},       {0x210, Sysreg::ID_PFR0_EL1},
      {0x218, Sysreg::ID_PFR1_EL1},      {0x228, Sysreg::ID_DFR0_EL1},
      {0x230, Sysreg::ID_AFR0_EL1},      {0x238, Sysreg::ID_MMFR0_EL1},
      {0x240, Sysreg::ID_MMFR1_EL1},     {0x248, Sysreg::ID_MMFR2_EL1},
      {0x250, Sysreg::ID_MMFR3_EL1},     {0x258, Sysreg::ID_ISAR0_EL1},
      {0x260, Sysreg::ID_ISAR1_EL1},     {0x268, Sysreg::ID_ISAR2_EL1},
      {0x270, Sysreg::ID_ISAR3_EL1},     {0x278, Sysreg::ID_ISAR4_EL1},
      {0x280, Sysreg::ID_ISAR5_EL1},     {0x288, Sysreg::ID_ISAR6_EL1},
      {0x2a8, Sysreg::ID_AA64DFR0_EL1},  {0x2b0, Sysreg::ID_AA64DFR1_EL1},
      {0x2b8, Sysreg::ID_AA64ISAR0_EL1}, {0x2c0, Sysreg::ID_AA64ISAR1_EL1},
      {0x2c8, Sysreg::ID_AA64ISAR2_EL1}, {0x2d0, Sysreg::ID_AA64MMFR0_EL1},
      {0x2d8, Sysreg::ID_AA64MMFR1_EL1}, {0x2e8, Sysreg::ID_AA64PFR0_EL1},
      {0x2f0, Sysreg::ID_AA64PFR1_EL1},
  };
  // Distinct full 64-bit values, so a swapped or truncated register shows.
  for (int i = 0; i <= int(Sysreg::CurrentEL); ++i)
    fake_cpu.sysreg[i] = 0x8000000000000000ull | (uint64_t(i + 1) << 40) | (0x1234u + i);
  // The fill loop also put a pattern into CurrentEL, so a real level is restored after it. EL1 is
  // enough because the strings below do not ask for EL2.
  fake_cpu.sysreg[int(Sysreg::CurrentEL)] = current_el(1);
  strings({"v", "smp"});

  unsigned char expected[sizeof page];
  // The expected page is copied after the strings and their offset are in place, so it may differ
  // from the real one only by the registers in the table.
  memcpy(expected, page, sizeof page);
  for (const auto &r : table) {
    uint64_t v = fake_cpu.sysreg[int(r.reg)];
    // Registers are stored as eight little-endian bytes: 0x8000010000001234 appears as 34 12 00 00
    // 00 01 00 80.
    for (unsigned b = 0; b < 8; ++b) expected[r.offset + b] = uint8_t(v >> (8 * b));
  }

  plat.setup_kernel_config(kip());
  for (size_t i = 0; i < sizeof page; ++i)
    ASSERT_EQ(page[i], expected[i]) << "KIP byte 0x" << std::hex << i;
  // These are the 8-byte slots between 0x1f8 and 0x2f7 that the table leaves out; they must still
  // hold the fill value.
  for (size_t kept : {0x220, 0x290, 0x298, 0x2a0, 0x2e0})
    for (unsigned b = 0; b < 8; ++b) EXPECT_EQ(page[kept + b], 0xa5) << std::hex << kept + b;
}

// The copy of MIDR_EL1 is made to land on the platform's kernel_type, which
// then reads as Unknown: the one way the assertion behind the copy can fire.
struct Bare_platform : Platform_arm {
  void init() override {}
  void setup_ram() override {}
  Boot_modules_image_mode *boot_modules() override { return nullptr; }
  bool probe() override { return true; }
};

TEST_F(Kernel_config_test, AssertionOnAnUndecidedKernelType) {
  // With arm:hyp and the loader at EL2, the type is first decided as EL2 and the level check
  // passes, so control gets as far as the register copy.
  strings({"v", "arm:hyp"});
  fake_cpu.sysreg[int(Sysreg::CurrentEL)] = current_el(2);
  fake_cpu.sysreg[int(Sysreg::MIDR_EL1)] = uint64_t(EL_Support::Unknown);

  // Bare_platform has virtual functions and so is not standard layout, for which offsetof is not
  // guaranteed. The offset of kernel_type is therefore measured on a temporary object.
  alignas(Bare_platform) unsigned char probe_storage[sizeof(Bare_platform)];
  Bare_platform *probe = new (probe_storage) Bare_platform;
  const size_t field = reinterpret_cast<unsigned char *>(&probe->kernel_type) - probe_storage;
  probe->~Bare_platform();
  // The page is aligned to 4096 bytes, so this remainder alone decides whether the object placed
  // below is properly aligned.
  ASSERT_EQ((0x1f8 - field) % alignof(Bare_platform), 0u);
  ASSERT_LE(sizeof(Bare_platform), sizeof page - (0x1f8 - field));

  // Placed so that kernel_type lies at page + 0x1f8, where MIDR_EL1 is written. If the field were
  // 8 bytes into the object, the object would start at 0x1f0.
  Bare_platform *p = new (page + 0x1f8 - field) Bare_platform;
  EXPECT_REBOOT(p->setup_kernel_config(kip()));

  // file:line: function: Assertion `expr' failed.  -- the line number varies.
  const std::string file = "pkg/bootstrap/server/src/ARCH-arm64/platform:";
  const std::string rest =
      ": virtual void Platform_arm::setup_kernel_config(q9_kernel_info_t*): "
      "Assertion `kernel_type != EL_Support::Unknown' failed.\r\nAssertion\r\n" +
      std::string(reboot_tail());
  std::string out = output();
  ASSERT_EQ(out.compare(0, file.size(), file), 0) << out;
  // Skips the line number, so the rest can be compared exactly while the source line is free to
  // move.
  size_t digits = out.find_first_not_of("0123456789", file.size());
  ASSERT_NE(digits, file.size()) << "line number missing: " << out;
  EXPECT_EQ(out.substr(digits), rest);
}

TEST_F(Select_platform_test, FillKernelOptionsStoresEightZeroBytesAt0x2cAfterABarrier) {
  fake_cpu.reset();
  unsigned char raw[0xc0];
  memset(raw, 0xa5, sizeof raw);
  platform.fill_kernel_options(reinterpret_cast<Kernel_options *>(raw));
  // Only bytes 0x2c to 0x33 may become zero; the neighbours at 0x2b and 0x34 must keep the fill.
  for (size_t i = 0; i < sizeof raw; ++i)
    EXPECT_EQ(raw[i], i >= 0x2c && i < 0x34 ? 0 : 0xa5) << "byte 0x" << std::hex << i;
  // The operation log was emptied by the reset above, so the single barrier comes from this call.
  ASSERT_EQ(fake_cpu.ops.size(), 1u);
  EXPECT_EQ(fake_cpu.ops[0].what, "barrier");
}

TEST_F(Select_platform_test, ReserveCpuBootAreaAddsNothing) {
  Region storage[4];
  Region_list regions;
  regions.init(storage, storage + 4, "regions");
  // Only the region list is supplied. The other two members are null, so the call has to manage
  // without them.
  Mem_manager mm{nullptr, &regions, nullptr};
  Mem_manager *saved = mem_manager;
  mem_manager = &mm;
  platform.reserve_cpu_boot_area();
  // The global is put back before the checks, as mm and its list live on this stack frame.
  mem_manager = saved;
  EXPECT_EQ(regions.begin(), regions.end());
  EXPECT_EQ(output(), "");
}

// The kernel start: kernel_start_test.cc.

}  // namespace
