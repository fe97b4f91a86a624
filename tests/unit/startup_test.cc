// The boot driver on the host: a recording platform and module provider, RAM
// in host memory, small ELF images for kernel, root pager and root task. The
// real stages run in between (region lists, options, ELF loading, KIP and
// options discovery, KIP filling).
#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "fakes/fake_cpu.h"
#include "fakes/fake_loader_image.h"
#include "pkg/bootstrap/server/src/boot_modules.h"
#include "pkg/bootstrap/server/src/include/boot_image_format.h"
#include "pkg/bootstrap/server/src/include/kernel_options_layout.h"
#include "pkg/bootstrap/server/src/include/kip_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/include/mbi_layout.h"
#include "pkg/bootstrap/server/src/kernel_info.h"
#include "pkg/bootstrap/server/src/loader_image.h"
#include "pkg/bootstrap/server/src/startup.h"
#include "support/handoff_fixture.h"
#include "support/test_platform.h"

namespace {

// Thrown by the recording platform's start_kernel.
struct Kernel_started {
  uint64_t entry;
};

// Places inside the arena (offsets from its base).
constexpr uint64_t Kernel_at = 2 << 20;
constexpr uint64_t Pager_at = 4 << 20;
constexpr uint64_t Roottask_at = 6 << 20;
constexpr uint64_t Free_probe_at = 10 << 20;  // no region ever lies here
constexpr uint64_t Block_at = 20 << 20;
constexpr uint64_t Modules_at = 24 << 20;
constexpr uint64_t Module_slot = 512 << 10;

constexpr uint64_t Kernel_entry_offset = 0x40;
constexpr uint64_t Pager_entry_offset = 0x80;
constexpr uint64_t Roottask_entry_offset = 0xc0;
constexpr size_t Strings_at = 0x300;
constexpr size_t Desc_at = 0x400;
constexpr char Placeholder[] = "utest_opts=XXXXXXXX";

// Events of the platform and the module provider, with the amount of console
// output at the time, so that they can be merged with the printed lines.
struct Event {
  std::string name;
  size_t output_pos;
};

class Startup_test;

class Recording_provider : public Boot_modules_image_mode {
public:
  struct Module {
    unsigned type;
    unsigned node;
    std::string cmdline;
    uint64_t start;
    uint64_t size;
  };

  explicit Recording_provider(Startup_test &t) : test(t) {}

  void reserve() override;
  Module_desc module(unsigned index, bool) const override {
    auto const &m = modules.at(index);
    return {m.start, m.start + m.size, m.cmdline.c_str(), nullptr};
  }
  unsigned num_modules() const override { return unsigned(modules.size()); }
  q9util_q9mod_info *construct_mbi(unsigned long mod_addr, const Internal_module_list &) override;
  void move_module(unsigned, unsigned long) override {}
  int find_module(unsigned type, unsigned node) const override {
    for (size_t i = 0; i < modules.size(); ++i)
      if (modules[i].type == type && modules[i].node == node) return int(i);
    return -1;
  }

  Startup_test &test;
  std::vector<Module> modules;
  unsigned long received_mod_addr = 0;
  unsigned block_entries = 0;      // 0: one entry per module; more: padded with plain entries
  bool null_kernel_cmdline = false;
};

class Recording_platform : public Test_platform {
public:
  explicit Recording_platform(Startup_test &t) : test(t) {}

  void setup_ram() override;
  void after_ram_setup() override;
  void add_internal_modules(Internal_module_list &list) override;
  void reserve_cpu_boot_area() override;
  Boot_modules_image_mode *boot_modules() override { return &provider; }
  unsigned node_count() override { return nodes; }
  unsigned first_node_number() override { return first_node; }
  unsigned current_node() override { return current; }
  void setup_kernel_config(q9_kernel_info_t *kip) override;
  void finish_kernel_config(q9_kernel_info_t *kip) override;
  void fill_kernel_options(Kernel_options *options) override;
  void before_final_regions() override;
  bool leave_firmware(Final_memory *final) override;
  [[noreturn]] void start_kernel(unsigned long long entry) override;
  // What a board's init leaves: a UART description and its flags.
  void kernel_uart(unsigned char *out) const override {
    for (unsigned i = 0; i < kopts::uart_size; ++i) out[i] = board_uart[i];
  }
  uint32_t kernel_uart_flags() const override { return 0x700000; }

  static const unsigned char *uart_description() {
    static unsigned char bytes[kopts::uart_size];
    for (unsigned i = 0; i < kopts::uart_size; ++i) bytes[i] = uint8_t(0xa0 + i);
    return bytes;
  }
  const unsigned char *board_uart = uart_description();

  Startup_test &test;
  Recording_provider provider{test};
  unsigned nodes = 1;
  unsigned first_node = 0;
  unsigned current = 0;
  bool internal_list_empty = false;
  // What leave_firmware reports as the final memory, when it reports any.
  bool final_memory = false;
  Region final_ram_slots[4], final_area_slots[4];
  Region_list final_ram{final_ram_slots, final_ram_slots + 4, "RAM"};
  Region_list final_areas{final_area_slots, final_area_slots + 4, "firmware"};

  void reset() {
    final_memory = false;
    final_ram.init(final_ram_slots, final_ram_slots + 4, "RAM");
    final_areas.init(final_area_slots, final_area_slots + 4, "firmware");
    setup_ram_calls = 0;
    nodes = 1;
    first_node = 0;
    current = 0;
    internal_list_empty = false;
    provider.modules.clear();
    provider.received_mod_addr = 0;
    provider.block_entries = 0;
    provider.null_kernel_cmdline = false;
  }
};

// The text an assertion of the boot driver prints, with any line number.
bool has_startup_assertion(const std::string &out, const std::string &expr) {
  const std::string head = "pkg/bootstrap/server/src/startup:";
  const std::string tail = ": void startup(const char*): Assertion `" + expr + "' failed.\r\nAssertion\r\n";
  for (size_t p = out.find(head); p != std::string::npos; p = out.find(head, p + 1)) {
    size_t q = p + head.size(), digits = q;
    while (q < out.size() && isdigit((unsigned char)out[q])) ++q;
    if (q > digits && out.compare(q, tail.size(), tail) == 0) return true;
  }
  return false;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

void put_string(std::vector<uint8_t> &b, size_t &at, const char *s) {
  size_t n = strlen(s) + 1;
  memcpy(b.data() + at, s, n);
  at += n;
}

// A KIP page as a kernel image carries it: header fields, version and
// feature strings, an empty descriptor area.
std::vector<uint8_t> kip_page(unsigned node, const char *version, std::vector<const char *> features) {
  std::vector<uint8_t> p(kip::page, 0);
  le_write32(&p[kip::off_magic], kip::magic);
  le_write32(&p[kip::off_version], kip::version_expected);
  p[kip::off_strings_offset] = Strings_at / 16;
  p[kip::off_node] = uint8_t(node);
  le_write32(&p[kip::off_mem_desc_count], 64);
  le_write32(&p[kip::off_mem_desc_offset], Desc_at);
  size_t at = Strings_at;
  put_string(p, at, version);
  for (const char *f : features) put_string(p, at, f);
  p[at] = 0;
  return p;
}

std::vector<uint8_t> options_record(unsigned node) {
  std::vector<uint8_t> r(kopts::size, 0);
  le_write32(&r[kopts::off_magic], kopts::magic);
  le_write32(&r[kopts::off_version], kopts::version);
  le_write32(&r[kopts::off_node], node);
  return r;
}

class Startup_test : public Handoff_test {
  friend class Recording_provider;
  friend class Recording_platform;

protected:
  void SetUp() override {
    Handoff_test::SetUp();
    // Fresh state also when a table test runs the boot several times.
    console.out.clear();
    console.keys.assign({'k'});
    console.write_calls = 0;
    console.empty_reads = 0;
    events.clear();
    plat.reset();
    current_platform = &plat;
    fake_cpu.reset();
    mod_addr = boot_image::default_mod_addr;
    memcpy(&saved_image_info, &image_info, sizeof image_info);
    saved_code_start = fake_loader_image.code_start;
    // The loader image: outside the arena, like the loader outside the payload's RAM.
    fake_loader_image.code_start = 0x1000;
    le_write64(image_info_field(boot_image::ii_image_end), 0x200000);
  }

  void TearDown() override {
    memcpy(&image_info, &saved_image_info, sizeof image_info);
    fake_loader_image.code_start = saved_code_start;
    Handoff_test::TearDown();
  }

public:
  void record(const std::string &name) { events.push_back({name, output().size()}); }

  uint64_t next_module_start() { return arena.at(Modules_at + plat.provider.modules.size() * Module_slot); }

  void add_module(unsigned type, const std::string &cmdline, std::vector<uint8_t> const &image,
                  unsigned node = 0) {
    uint64_t start = next_module_start();
    ASSERT_LE(image.size(), Module_slot);
    memcpy(reinterpret_cast<void *>(start), image.data(), image.size());
    plat.provider.modules.push_back({type, node, cmdline, start, image.size()});
  }

  // A kernel with one code page, a KIP page per node and an options record
  // per node, all in one loaded segment, marked by the KIP and options headers.
  std::vector<uint8_t> kernel_image(std::vector<std::vector<uint8_t>> const &kips, unsigned records) {
    std::vector<uint8_t> bytes = pattern(kip::page, 0x11);
    for (auto const &k : kips) bytes.insert(bytes.end(), k.begin(), k.end());
    uint64_t options_at = bytes.size();
    for (unsigned n = 0; n < records; ++n) {
      auto r = options_record(n);
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    uint64_t base = arena.at(Kernel_at);
    return Elf_builder()
        .entry(base + Kernel_entry_offset)
        .load(base, bytes, bytes.size(), 0x1000, PF_R | PF_W | PF_X)
        .header(kip::pt_kip, base + kip::page, kips.size() * kip::page)
        .header(kip::pt_koptions, base + options_at, records * kopts::size)
        .build();
  }

  std::vector<uint8_t> task_image(uint64_t at, uint64_t entry_offset, uint8_t seed) {
    return Elf_builder().entry(arena.at(at) + entry_offset).load(arena.at(at), pattern(0x300, seed), 0x2000).build();
  }

  void add_kernel(const std::string &cmdline = "rom/kernel -serial_esc") {
    add_module(boot_image::Mod_kernel, cmdline, kernel_image({kip_page(0, "test kernel", {Placeholder})}, 1));
  }
  void add_pager(unsigned node = 0) {
    add_module(boot_image::Mod_pager0, "rom/pager", task_image(Pager_at, Pager_entry_offset, 0x22), node);
  }
  void add_roottask(unsigned node = 0) {
    add_module(boot_image::Mod_roottask, "rom/roottask arg", task_image(Roottask_at, Roottask_entry_offset, 0x33),
               node);
  }
  void add_standard_modules() {
    add_kernel();
    add_pager();
    add_roottask();
  }

  // Runs the boot driver; true when it reached start_kernel.
  bool boot(const char *cmdline) {
    try {
      startup(cmdline);
    } catch (const Kernel_started &k) {
      started_entry = k.entry;
      return true;
    }
    return false;
  }

  unsigned char *kip(unsigned node = 0) { return arena.ptr(Kernel_at + kip::page * (1 + node)); }
  unsigned char *options(unsigned node, unsigned kip_pages = 1) {
    return arena.ptr(Kernel_at + kip::page * (1 + kip_pages) + node * kopts::size);
  }
  std::string kip_strings(unsigned node = 0) {
    const unsigned char *s = kip(node) + 16 * kip(node)[kip::off_strings_offset];
    size_t n = 0;
    while (s[n] || s[n + 1]) ++n;
    return std::string(reinterpret_cast<const char *>(s), n + 1);
  }

  // The printed lines that begin with one of the prefixes, and the events,
  // in the order they happened.
  std::vector<std::string> milestones(std::vector<std::string> const &prefixes) {
    std::string out = output();
    std::vector<std::string> seq;
    size_t pos = 0, ev = 0;
    while (pos < out.size()) {
      size_t eol = out.find('\n', pos);
      size_t next = eol == std::string::npos ? out.size() : eol + 1;
      for (; ev < events.size() && events[ev].output_pos <= pos; ++ev) seq.push_back("@" + events[ev].name);
      std::string line = out.substr(pos, next - pos);
      for (auto const &p : prefixes)
        if (line.compare(0, p.size(), p) == 0) {
          seq.push_back(p);
          break;
        }
      pos = next;
    }
    for (; ev < events.size(); ++ev) seq.push_back("@" + events[ev].name);
    return seq;
  }

  bool printed(const std::string &line) { return output().find(crlf(line)) != std::string::npos; }

  Recording_platform plat{*this};
  std::vector<Event> events;
  uint64_t started_entry = 0;

private:
  Image_info saved_image_info = {};
  unsigned long saved_code_start = 0;
};

void Recording_provider::reserve() {
  test.record("reserve");
  for (auto const &m : modules)
    regions_list.add(Region::start_size(m.start, m.size, module_region_name, Region::Boot));
}

q9util_q9mod_info *Recording_provider::construct_mbi(unsigned long a, const Internal_module_list &) {
  test.record("construct_mbi");
  received_mod_addr = a;
  unsigned count = block_entries ? block_entries : unsigned(modules.size());
  unsigned char *block = test.arena.ptr(Block_at);
  uint64_t size = mbi::header_size + count * mbi::entry_size;
  std::vector<unsigned> order;
  for (int pass = 0; pass < 2; ++pass)
    for (unsigned i = 0; i < modules.size(); ++i)
      if ((modules[i].type >= 1 && modules[i].type <= 3) == (pass == 0)) order.push_back(i);
  unsigned char *strings = block + size;
  for (unsigned e = 0; e < count; ++e) {
    unsigned char *entry = block + mbi::header_size + e * mbi::entry_size;
    if (e >= order.size()) {
      le_write64(entry + mbi::e_start, test.arena.at(Free_probe_at));
      le_write64(entry + mbi::e_end, test.arena.at(Free_probe_at) + 1);
      continue;
    }
    auto const &m = modules[order[e]];
    le_write64(entry + mbi::e_flags, m.type);
    le_write64(entry + mbi::e_start, m.start);
    le_write64(entry + mbi::e_end, m.start + m.size);
    if (e == 0 && null_kernel_cmdline) continue;
    le_write64(entry + mbi::e_cmdline, reinterpret_cast<uint64_t>(strings));
    memcpy(strings, m.cmdline.c_str(), m.cmdline.size() + 1);
    strings += (m.cmdline.size() + 8) & ~size_t(7);
  }
  le_write64(block + mbi::off_mods_table, reinterpret_cast<uint64_t>(block) + mbi::header_size);
  le_write32(block + mbi::off_mods_count, count);
  uint64_t used = uint64_t(strings - block);
  regions_list.add(Region::start_size(reinterpret_cast<uint64_t>(block), (used + 0xfff) & ~0xfffull, ".mbi_rt",
                                      Region::Root, 7));
  return reinterpret_cast<q9util_q9mod_info *>(block);
}

void Recording_platform::setup_ram() {
  ++setup_ram_calls;
  test.record("setup_ram");
  ram_list.add(Region::start_size(test.arena.at(0), test.arena.size(), ".ram", Region::Ram));
}
void Recording_platform::after_ram_setup() { test.record("after_ram_setup"); }
void Recording_platform::add_internal_modules(Internal_module_list &list) {
  internal_list_empty = list.first == nullptr && list.count == 0;
  test.record("add_internal_modules");
}
void Recording_platform::reserve_cpu_boot_area() { test.record("reserve_cpu_boot_area"); }
void Recording_platform::setup_kernel_config(q9_kernel_info_t *kip) {
  test.record("setup_kernel_config " + std::to_string(kip->raw[kip::off_node]));
  Platform_arm::setup_kernel_config(kip);
}
void Recording_platform::finish_kernel_config(q9_kernel_info_t *kip) {
  test.record("finish_kernel_config " + std::to_string(kip->raw[kip::off_node]));
}
void Recording_platform::fill_kernel_options(Kernel_options *options) {
  test.record("fill_kernel_options " + std::to_string(le_read32(options->raw + kopts::off_node)));
  Platform_arm::fill_kernel_options(options);
}
void Recording_platform::before_final_regions() { test.record("before_final_regions"); }
bool Recording_platform::leave_firmware(Final_memory *final) {
  test.record("leave_firmware");
  final->ram = &final_ram;
  final->areas = &final_areas;
  return final_memory;
}
void Recording_platform::start_kernel(unsigned long long entry) {
  test.record("start_kernel");
  throw Kernel_started{entry};
}

}  // namespace

TEST_F(Startup_test, NormalBootRunsTheStagesInOrderAndStartsTheKernel) {
  add_standard_modules();
  ASSERT_TRUE(boot("bootstrap"));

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
  std::vector<std::string> prefixes;
  for (auto const &m : expected)
    if (m[0] != '@') prefixes.push_back(m);
  EXPECT_EQ(milestones(prefixes), expected);

  uint64_t kernel_entry = arena.at(Kernel_at) + Kernel_entry_offset;
  EXPECT_EQ(started_entry, kernel_entry);
  EXPECT_TRUE(printed("  Starting kernel rom/kernel at " + hex(kernel_entry) + "\n"));
  EXPECT_EQ(plat.setup_ram_calls, 1);
  EXPECT_TRUE(plat.internal_list_empty);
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
  plat.final_ram.add(Region(ram, ram + 0xfffff, ".ram", Region::Ram));
  plat.final_areas.add(Region(ram + 0x100000, ram + 0x10ffff, ".fw_runtime", Region::Arch, 1));
  ASSERT_TRUE(boot("bootstrap"));
  std::string out = output();
  EXPECT_EQ(out.find('\n', out.rfind("  Starting kernel ")), out.size() - 1)
      << "the start line is the last";
  const unsigned char *md = kip() + le_read32(kip() + kip::off_mem_desc_offset);
  EXPECT_EQ(le_read64(md), kip::md_first_word(kip::Md_conventional, 0, false, ram));
  EXPECT_EQ(le_read64(md + 8), ram + 0xfffff);
  bool area = false;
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
    if (p != std::string::npos) cmdline.replace(p, 5, "0x" + hex(arena.at(0)));
    ASSERT_TRUE(boot(cmdline.c_str()));
    EXPECT_EQ(plat.provider.received_mod_addr, c.mod_addr);
    EXPECT_EQ(plat.setup_ram_calls, c.setup_ram_calls);
    EXPECT_EQ(ram_list.combined_size(), c.ram_bytes);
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
  for (const char *cmdline : {"bootstrap -modaddr 0xffffffffffffffff", "bootstrap -modaddr -1"}) {
    SCOPED_TRACE(cmdline);
    TearDown();
    SetUp();
    add_standard_modules();
    EXPECT_REBOOT(boot(cmdline));
    EXPECT_EQ(output().find("  Scanning"), std::string::npos);
    EXPECT_TRUE(printed("Bogus '-modaddr 0xffffffffffffffff' parameter\n\n"));
    EXPECT_NE(output().find(reboot_tail()), std::string::npos);
    for (auto const &e : events) EXPECT_NE(e.name, "construct_mbi");
  }
}

// The physical address range is the processor's own (ID_AA64MMFR0_EL1.PARange).
TEST_F(Startup_test, MemRangeAboveThePhysicalAddressRangeStopsAtTheMemoryStage) {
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
      EXPECT_TRUE(printed("  RAM: 0000100000000000 - 000010001fffffff: 524288kB\n"));
      continue;
    }
    EXPECT_REBOOT(boot(line.c_str()));
    EXPECT_TRUE(printed("Bogus '-mem=0x20000000@0x100000000000' parameter: the range ends above the "
                        "processor's 40-bit physical address range\n"));
    EXPECT_EQ(plat.setup_ram_calls, 0);
    EXPECT_EQ(output().find("  RAM: "), std::string::npos);
  }
}

TEST_F(Startup_test, NoserialSilencesTheLoaderAndTellsTheKernel) {
  add_standard_modules();
  ASSERT_TRUE(boot("bootstrap -noserial"));
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.write_calls, 0u);
  EXPECT_EQ(get_console_device(), nullptr);
  EXPECT_EQ(le_read32(options(0) + kopts::off_flags), 0x700000u | kopts::F_noserial | kopts::F_serial_esc);
}

TEST_F(Startup_test, WaitAsksForAKeyBeforeTheBanner) {
  add_standard_modules();
  console.keys.assign({'x'});
  ASSERT_TRUE(boot("bootstrap -wait"));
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
  std::string line = out.substr(p + head.size(), out.find("\r\n", p + head.size()) - p - head.size());
  size_t digits = 0;
  while (digits < line.size() && isdigit((unsigned char)line[digits])) ++digits;
  EXPECT_GT(digits, 0u) << line;
  ASSERT_LT(digits + 1, line.size()) << line;
  EXPECT_EQ(line[digits], ' ') << line;
  size_t comma = line.find(", ", digits);
  ASSERT_NE(comma, std::string::npos) << line;
  EXPECT_GT(comma, digits + 1) << "a date between number and compiler: " << line;
  EXPECT_EQ(line.substr(comma + 2), __VERSION__);
}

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
  const Missing_case cases[] = {{false, true}, {true, false}, {false, false}};
  for (auto const &c : cases) {
    SCOPED_TRACE(testing::Message() << "pager " << c.pager << " roottask " << c.roottask);
    TearDown();
    SetUp();
    add_kernel();
    if (c.pager) add_pager();
    if (c.roottask) add_roottask();
    ASSERT_TRUE(boot("bootstrap"));
    const std::string pager_warning = "  WARNING: No pager0 module for node 0 -- setup might not boot!\n";
    const std::string roottask_warning = "  WARNING: No roottask module for node 0 -- setup might not boot!\n";
    EXPECT_EQ(printed(pager_warning), !c.pager);
    EXPECT_EQ(printed(roottask_warning), !c.roottask);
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
  EXPECT_EQ(kip_strings(0), std::string("test kernel\0utest_opts=XXXXXXXX\0", 32));
  EXPECT_TRUE(printed("  Starting kernel  at " + hex(arena.at(Kernel_at) + Kernel_entry_offset) + "\n"));
}

TEST_F(Startup_test, PresettingFillsOnlyWhatNoRegionCovers) {
  add_standard_modules();
  add_module(boot_image::Mod_plain, "rom/data", pattern(0x800, 0x44));
  // The loader's own image inside RAM: it is still in the list while presetting runs.
  constexpr uint64_t Loader_at = 12 << 20, Loader_size = 0x10000;
  fake_loader_image.code_start = arena.at(Loader_at);
  le_write64(image_info_field(boot_image::ii_image_end), arena.at(Loader_at + Loader_size));
  memset(arena.ptr(Loader_at), 0x5c, Loader_size);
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
  EXPECT_EQ(arena.ptr(Loader_at + Loader_size)[0], 0xaa);
  // Presetting runs before the final list print.
  std::string out = output();
  size_t preset = out.find("Presetting memory");
  ASSERT_NE(preset, std::string::npos);
  EXPECT_LT(preset, out.find("Regions of list 'regions'"));
}
