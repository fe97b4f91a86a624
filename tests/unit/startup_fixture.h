// The boot driver on the host, shared by the tests of its stages: a
// recording platform and module provider, RAM in host memory, small ELF
// images for kernel, root pager and root task. The real stages run in
// between (region lists, options, ELF loading, KIP and options discovery,
// KIP filling).
#pragma once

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

namespace startup_tests {

// Thrown by the recording platform's start_kernel.
struct Kernel_started {
  // The address that the boot driver handed to start_kernel; boot() copies it to started_entry.
  uint64_t entry;
};

// Places inside the arena (offsets from its base).
inline constexpr uint64_t Kernel_at = 2 << 20;
// The images for kernel, pager and root task are linked 2 MiB apart, so the kernel's code page,
// KIP pages and options records together must stay below this offset.
inline constexpr uint64_t Pager_at = 4 << 20;
inline constexpr uint64_t Roottask_at = 6 << 20;
inline constexpr uint64_t Free_probe_at = 10 << 20;  // no region ever lies here
inline constexpr uint64_t Block_at = 20 << 20;
// Module i lies at 24 MiB + i * 512 KiB, so the third starts at 25 MiB. The module block at 20 MiB
// has the 4 MiB below this for its entries and strings.
inline constexpr uint64_t Modules_at = 24 << 20;
inline constexpr uint64_t Module_slot = 512 << 10;

// The three entry offsets differ and lie inside the bytes the images carry, so a test can tell
// from an address which image it belongs to.
inline constexpr uint64_t Kernel_entry_offset = 0x40;
inline constexpr uint64_t Pager_entry_offset = 0x80;
inline constexpr uint64_t Roottask_entry_offset = 0xc0;
// Must be a multiple of 16, because the KIP header stores it divided by 16 in one byte: 0x300
// becomes 0x30. The strings with their terminators have to end before Desc_at, which leaves them
// 256 bytes.
inline constexpr size_t Strings_at = 0x300;
inline constexpr size_t Desc_at = 0x400;
inline constexpr char Placeholder[] = "utest_opts=XXXXXXXX";

// Events of the platform and the module provider, with the amount of console
// output at the time, so that they can be merged with the printed lines.
struct Event {
  std::string name;
  size_t output_pos;
};

// The provider and the platform refer to the fixture, which in turn contains the platform. Their
// methods that use the fixture are therefore defined after its class, at the end of the header.
class Startup_test;

// Serves the modules that the fixture's add_module has placed in the arena. They stay in their
// slots: move_module does nothing, and the addresses handed out are host addresses.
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
  // The end address is exclusive. The command line points into the stored string, so it holds only
  // as long as the module list is not changed. An index out of range throws from at().
  Module_desc module(unsigned index, bool) const override {
    auto const &m = modules.at(index);
    return {m.start, m.start + m.size, m.cmdline.c_str(), nullptr};
  }
  unsigned num_modules() const override { return unsigned(modules.size()); }
  q9util_q9mod_info *construct_mbi(unsigned long mod_addr, const Internal_module_list &) override;
  void move_module(unsigned, unsigned long) override {}
  // With several matches the lowest index wins; -1 means there is none.
  int find_module(unsigned type, unsigned node) const override {
    for (size_t i = 0; i < modules.size(); ++i)
      if (modules[i].type == type && modules[i].node == node) return int(i);
    return -1;
  }

  Startup_test &test;
  std::vector<Module> modules;
  unsigned long received_mod_addr = 0;
  unsigned block_entries = 0;      // 0: one entry per module; more: padded with plain entries
  // When set, construct_mbi leaves the command line pointer of entry 0 unwritten.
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

  // The bytes count up from 0xa0, so a shifted or shortened copy shows. The array is static, which
  // keeps the pointer valid beyond any one platform object.
  static const unsigned char *uart_description() {
    static unsigned char bytes[kopts::uart_size];
    for (unsigned i = 0; i < kopts::uart_size; ++i) bytes[i] = uint8_t(0xa0 + i);
    return bytes;
  }
  const unsigned char *board_uart = uart_description();

  Startup_test &test;
  // Has to be declared after test, because members are initialised in that order and the provider
  // binds to the same reference.
  Recording_provider provider{test};
  unsigned nodes = 1;
  unsigned first_node = 0;
  unsigned current = 0;
  bool internal_list_empty = false;
  // What leave_firmware reports as the final memory, when it reports any.
  bool final_memory = false;
  // Storage for the two lists below, four regions each; it has to live as long as they do.
  Region final_ram_slots[4], final_area_slots[4];
  Region_list final_ram{final_ram_slots, final_ram_slots + 4, "RAM"};
  Region_list final_areas{final_area_slots, final_area_slots + 4, "firmware"};

  // Brings the platform back to one node, without modules or final memory. Calling init again
  // starts the region lists afresh, and with the modules cleared the next one added goes into the
  // first slot again.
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
inline bool has_startup_assertion(const std::string &out, const std::string &expr) {
  // The line number between head and tail changes with every edit of the boot driver, so the
  // digits are skipped and at least one is required. A mismatch moves on to the next head, as the
  // output may hold several assertions.
  const std::string head = "pkg/bootstrap/server/src/startup:";
  const std::string tail = ": void startup(const char*): Assertion `" + expr + "' failed.\r\nAssertion\r\n";
  for (size_t p = out.find(head); p != std::string::npos; p = out.find(head, p + 1)) {
    size_t q = p + head.size(), digits = q;
    while (q < out.size() && isdigit((unsigned char)out[q])) ++q;
    if (q > digits && out.compare(q, tail.size(), tail) == 0) return true;
  }
  return false;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

// Copies the string with its terminator and moves the position past it: "ab" at 0x300 leaves
// 0x303. There is no bounds check, so the caller must leave enough room in the buffer.
inline void put_string(std::vector<uint8_t> &b, size_t &at, const char *s) {
  size_t n = strlen(s) + 1;
  memcpy(b.data() + at, s, n);
  at += n;
}

// A KIP page as a kernel image carries it: header fields, version and
// feature strings, an empty descriptor area.
inline std::vector<uint8_t> kip_page(unsigned node, const char *version, std::vector<const char *> features) {
  std::vector<uint8_t> p(kip::page, 0);
  le_write32(&p[kip::off_magic], kip::magic);
  le_write32(&p[kip::off_version], kip::version_expected);
  p[kip::off_strings_offset] = Strings_at / 16;
  p[kip::off_node] = uint8_t(node);
  le_write32(&p[kip::off_mem_desc_count], 64);
  le_write32(&p[kip::off_mem_desc_offset], Desc_at);
  // The strings follow one another, version first, and an empty string ends the list. kip_strings
  // relies on the resulting two zero bytes in a row.
  size_t at = Strings_at;
  put_string(p, at, version);
  for (const char *f : features) put_string(p, at, f);
  p[at] = 0;
  return p;
}

// Fields other than magic, version and node stay zero, so a nonzero value found there after a boot
// was written during it.
inline std::vector<uint8_t> options_record(unsigned node) {
  std::vector<uint8_t> r(kopts::size, 0);
  le_write32(&r[kopts::off_magic], kopts::magic);
  le_write32(&r[kopts::off_version], kopts::version);
  le_write32(&r[kopts::off_node], node);
  return r;
}

// A test adds modules, calls boot() and then looks at the loaded KIP and options pages, the
// printed text and the recorded events. startup() runs for real; the platform and the provider
// supply its surroundings and end it by an exception.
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
    // startup() takes just a command line, so the platform is handed over through this global.
    current_platform = &plat;
    fake_cpu.reset();
    mod_addr = boot_image::default_mod_addr;
    // The image info and the code start are globals shared with other tests. Both must be saved
    // before the writes below, or TearDown would put back this fixture's values.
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
  // Stores how much had been printed at this moment; milestones() needs that position to place the
  // event between the lines.
  void record(const std::string &name) { events.push_back({name, output().size()}); }

  uint64_t next_module_start() { return arena.at(Modules_at + plat.provider.modules.size() * Module_slot); }

  // The image is copied to the next free slot. One larger than a slot fails the assertion, which
  // returns from here with nothing copied or added, so a neighbouring module is not overwritten.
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
    // The order is one code page, the KIP pages, then the options records; kip() and options()
    // compute their addresses from this layout, so the three must change together.
    std::vector<uint8_t> bytes = pattern(kip::page, 0x11);
    for (auto const &k : kips) bytes.insert(bytes.end(), k.begin(), k.end());
    // Taken before the records are appended, when the size is still the offset of the first one.
    uint64_t options_at = bytes.size();
    for (unsigned n = 0; n < records; ++n) {
      auto r = options_record(n);
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    uint64_t base = arena.at(Kernel_at);
    // Load addresses are host addresses in the arena. The KIP and options headers mark ranges
    // inside the loaded segment and bring no bytes of their own.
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
  // The node just tags the module. Pagers for different nodes carry the same image, linked at the
  // same address; the same goes for the root task.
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
    // The recording start_kernel throws, which unwinds startup() to this point. If startup()
    // returns instead, the result is false and started_entry keeps its earlier value. Other
    // exceptions pass through to the test.
    try {
      startup(cmdline);
    } catch (const Kernel_started &k) {
      started_entry = k.entry;
      return true;
    }
    return false;
  }

  // Points into the loaded kernel, not the module it came from, so it shows what the boot changed.
  // The 1 skips the code page.
  unsigned char *kip(unsigned node = 0) { return arena.ptr(Kernel_at + kip::page * (1 + node)); }
  // kip_pages must be the number of KIP pages the kernel was built with. For node 1 of a kernel
  // with two, the record lies three pages and one record size past Kernel_at.
  unsigned char *options(unsigned node, unsigned kip_pages = 1) {
    return arena.ptr(Kernel_at + kip::page * (1 + kip_pages) + node * kopts::size);
  }
  std::string kip_strings(unsigned node = 0) {
    const unsigned char *s = kip(node) + 16 * kip(node)[kip::off_strings_offset];
    size_t n = 0;
    while (s[n] || s[n + 1]) ++n;
    // The terminators are kept: for "ab" and "c" the result is five bytes, with a zero after each
    // string.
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
      // An event recorded when this line had not begun goes before it; one recorded in the middle
      // of a line goes after that line. The "@" sets events apart from printed prefixes.
      for (; ev < events.size() && events[ev].output_pos <= pos; ++ev) seq.push_back("@" + events[ev].name);
      std::string line = out.substr(pos, next - pos);
      for (auto const &p : prefixes)
        if (line.compare(0, p.size(), p) == 0) {
          // Adds the prefix, not the line, so expected lists need no varying text. The first match
          // wins, so where one prefix begins another, the longer must come first.
          seq.push_back(p);
          break;
        }
      pos = next;
    }
    // Events recorded after the start of the last line are still left at this point.
    for (; ev < events.size(); ++ev) seq.push_back("@" + events[ev].name);
    return seq;
  }

  // Finds the text anywhere in the output, in its CRLF form, so part of a line matches too.
  bool printed(const std::string &line) { return output().find(crlf(line)) != std::string::npos; }

  // The fixture is not fully built here; that works because the platform and its provider merely
  // keep the reference.
  Recording_platform plat{*this};
  std::vector<Event> events;
  uint64_t started_entry = 0;

private:
  Image_info saved_image_info = {};
  unsigned long saved_code_start = 0;
};

inline void Recording_provider::reserve() {
  test.record("reserve");
  for (auto const &m : modules)
    regions_list.add(Region::start_size(m.start, m.size, module_region_name, Region::Boot));
}

inline q9util_q9mod_info *Recording_provider::construct_mbi(unsigned long a, const Internal_module_list &) {
  test.record("construct_mbi");
  received_mod_addr = a;
  // With three modules and block_entries 5, entries 3 and 4 are padding. A count below the number
  // of modules cuts off the last ones in the order.
  unsigned count = block_entries ? block_entries : unsigned(modules.size());
  unsigned char *block = test.arena.ptr(Block_at);
  uint64_t size = mbi::header_size + count * mbi::entry_size;
  std::vector<unsigned> order;
  // The first pass takes the modules of types 1 to 3, the second the rest, both in the order they
  // were added. Types 5, 1, 3 thus give the indices 1, 2, 0.
  for (int pass = 0; pass < 2; ++pass)
    for (unsigned i = 0; i < modules.size(); ++i)
      if ((modules[i].type >= 1 && modules[i].type <= 3) == (pass == 0)) order.push_back(i);
  // The command lines are packed right behind the entry table, so the table's size has to be known
  // first.
  unsigned char *strings = block + size;
  for (unsigned e = 0; e < count; ++e) {
    unsigned char *entry = block + mbi::header_size + e * mbi::entry_size;
    // A padding entry describes a single byte at a place no region covers, and has no command
    // line.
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
    // Rounds the length with its terminator up to 8 bytes, so the next string starts aligned:
    // "rom/pager" needs 10 and takes 16.
    strings += (m.cmdline.size() + 8) & ~size_t(7);
  }
  le_write64(block + mbi::off_mods_table, reinterpret_cast<uint64_t>(block) + mbi::header_size);
  le_write32(block + mbi::off_mods_count, count);
  uint64_t used = uint64_t(strings - block);
  // The region covers whole pages: 0x1c8 used bytes become 0x1000. The size is known only now,
  // after the strings are written.
  regions_list.add(Region::start_size(reinterpret_cast<uint64_t>(block), (used + 0xfff) & ~0xfffull, ".mbi_rt",
                                      Region::Root, 7));
  return reinterpret_cast<q9util_q9mod_info *>(block);
}

inline void Recording_platform::setup_ram() {
  ++setup_ram_calls;
  test.record("setup_ram");
  // The whole arena is one RAM region, so the offsets at the top of this header must lie within
  // its size.
  ram_list.add(Region::start_size(test.arena.at(0), test.arena.size(), ".ram", Region::Ram));
}
inline void Recording_platform::after_ram_setup() { test.record("after_ram_setup"); }
inline void Recording_platform::add_internal_modules(Internal_module_list &list) {
  internal_list_empty = list.first == nullptr && list.count == 0;
  test.record("add_internal_modules");
}
inline void Recording_platform::reserve_cpu_boot_area() { test.record("reserve_cpu_boot_area"); }
inline void Recording_platform::setup_kernel_config(q9_kernel_info_t *kip) {
  // The number comes from the KIP itself, so with several nodes the event shows whose page was
  // passed, as in "setup_kernel_config 1". The base class then does the real work.
  test.record("setup_kernel_config " + std::to_string(kip->raw[kip::off_node]));
  Platform_arm::setup_kernel_config(kip);
}
inline void Recording_platform::finish_kernel_config(q9_kernel_info_t *kip) {
  test.record("finish_kernel_config " + std::to_string(kip->raw[kip::off_node]));
}
inline void Recording_platform::fill_kernel_options(Kernel_options *options) {
  test.record("fill_kernel_options " + std::to_string(le_read32(options->raw + kopts::off_node)));
  Platform_arm::fill_kernel_options(options);
}
inline void Recording_platform::before_final_regions() { test.record("before_final_regions"); }
inline bool Recording_platform::leave_firmware(Final_memory *final) {
  test.record("leave_firmware");
  // Both lists are handed over in either case; final_memory alone decides whether the call reports
  // them as valid.
  final->ram = &final_ram;
  final->areas = &final_areas;
  return final_memory;
}
inline void Recording_platform::start_kernel(unsigned long long entry) {
  test.record("start_kernel");
  // Throwing keeps the promise not to return and gives control back to boot().
  throw Kernel_started{entry};
}

}  // namespace startup_tests
