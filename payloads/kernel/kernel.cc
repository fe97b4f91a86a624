// The stand-in kernel: test equipment that stands where the microkernel would.
// Entered by the loader, it reports what it was handed (exception level, KIP
// with its memory descriptors and entry addresses, the module information
// block, the kernel options record, the filled feature placeholder, the boot
// cost), checks it, and ends the run with its verdict through semihosting.
//
// Expectations may be given as words of the kernel command line:
//   el=N  pager0_ip=ADDR  roottask_ip=ADDR  kopt_flags=VALUE  utest=TEXT
//   ram=BASE:SIZE  uart=KIND@BASE  uart_width=N  firmware=dt|acpi|none  (machine.h)
//   exit=left|kept  psci=smc|hvc|none  (uefi_handover.h)
//   mark=ADDR (where the loader keeps its first counter read: the start of
//              the boot cost when the firmware gives none)
//   preset=BYTE (the loader presets free RAM with BYTE: the free page below
//                the kernel then holds only BYTE; module data stays intact)
// Without them only what must hold for every boot is checked.
#include <stddef.h>
#include <stdint.h>

#include "checks.h"
#include "console.h"
#include "machine.h"
#include "kernel_options_layout.h"
#include "kip_layout.h"
#include "le_bytes.h"
#include "mbi_layout.h"
#include "standin.h"
#include "sysregs.h"
#include "boot_counter.h"
#include "floor.h"
#if STANDIN_MACHINE_FROM_LOADER
#include "tpm_log.h"
#include "uefi_handover.h"
#endif

// Only the addresses of these symbols mean anything. The start marks the end of the page that
// check_preset_below_kernel examines.
extern "C" char __image_start[], __image_end[];

namespace {

// Addresses in the handed-over structures are used as pointers unchanged, so they must be directly
// reachable by the running kernel.
template <class T> T *at(uint64_t a) { return reinterpret_cast<T *>(uintptr_t(a)); }

size_t str_len(const char *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The end of s differs from any remaining prefix character, so a short s is never read past its
// terminator.
bool starts_with(const char *s, const char *prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

unsigned checks_run;
unsigned checks_failed;
// Stays empty until standin_main has read the module block; find_word finds nothing before that.
const char *kernel_cmdline = "";

}  // namespace

// A failure is printed and counted but does not stop the run, so one boot shows all its failures.
// The result is returned for callers that want to branch on it.
bool expect(bool ok, const char *what) {
  ++checks_run;
  if (!ok) {
    ++checks_failed;
    say("standin:   FAIL: %s\n", what);
  }
  return ok;
}

// A key counts only at the start of the line or after a blank, so "el=" is not found inside
// "label=2". The first match wins. The result points into the command line and runs on to its end,
// so callers must stop at the next blank themselves.
const char *find_word(const char *key) {
  for (const char *p = kernel_cmdline; *p; ++p)
    if ((p == kernel_cmdline || is_blank(p[-1])) && starts_with(p, key)) return p + str_len(key);
  return nullptr;
}

// Reads up to the first character that is no digit of the base: "0x40:8" gives 0x40. Without any
// digit, as in "0x" or "abc", it returns false but still sets the value to 0.
bool parse_number(const char *s, uint64_t *value) {
  unsigned base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s += 2;
  uint64_t v = 0;
  bool any = false;
  for (;; ++s) {
    unsigned d;
    if (*s >= '0' && *s <= '9') d = unsigned(*s - '0');
    else if (base == 16 && *s >= 'a' && *s <= 'f') d = unsigned(*s - 'a' + 10);
    else if (base == 16 && *s >= 'A' && *s <= 'F') d = unsigned(*s - 'A' + 10);
    else break;
    v = v * base + d;
    any = true;
  }
  *value = v;
  return any;
}

// Without the word the value stays unwritten, so use it only after a true result.
bool expected_number(const char *key, uint64_t *value) {
  const char *v = find_word(key);
  return v && parse_number(v, value);
}

namespace {

// ---- small helpers ------------------------------------------------------

// The loader writes the KIP and the options record behind the compiler's
// back: read them only through pointers the compiler cannot see through.
template <class T> T *opaque(T *p) {
  // The empty assembly claims to change p, so the compiler can no longer tie it to the object it
  // knows and fold reads into the values from build time.
  asm volatile("" : "+r"(p));
  return p;
}

// The loop stops at the first difference or at the end of a; the last characters then match only
// when both strings have ended.
bool str_equal(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Ends are inclusive, so callers with an exclusive end pass end - 1. Modules at 0x1000-0x1fff and
// 0x2000-0x2fff only touch: 0x2000 <= 0x1fff is false, so there is no overlap.
bool ranges_overlap(uint64_t b1, uint64_t e1, uint64_t b2, uint64_t e2) { return b1 <= e2 && b2 <= e1; }

// The common reflected CRC-32, bit by bit without a table, so a host tool can compare the printed
// value with that of the module file. No bytes give 0.
uint32_t crc32(const uint8_t *p, uint64_t n) {
  uint32_t c = 0xffffffffu;
  for (uint64_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0 - (c & 1) is all ones when the low bit is set and 0 otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// ---- memory descriptors ---------------------------------------------------

struct Mem_desc {
  uint64_t first;
  // Inclusive: the address of the last byte, unlike the exclusive end of a Module.
  uint64_t last;
  unsigned type;
  unsigned sub_type;
  bool kip_flag;
};

// The first word packs the start address with type, sub-type and flag in bits outside the address
// mask; the second is the last address as it stands.
Mem_desc decode_desc(const unsigned char *d) {
  uint64_t w0 = le_read64(d), w1 = le_read64(d + 8);
  return {w0 & kip::md_addr_mask, w1, unsigned(w0 & kip::md_type_mask),
          unsigned((w0 >> kip::md_sub_type_shift) & 0xf), (w0 & kip::md_kip_flag_bit) != 0};
}

// A view into a KIP page, not a copy. With no slots set, covers and reserved_any both answer
// false.
struct Desc_table {
  const unsigned char *first = nullptr;
  unsigned slots = 0;

  Mem_desc get(unsigned i) const { return decode_desc(first + i * kip::mem_desc_size); }
  bool empty_slot(unsigned i) const {
    return le_read64(first + i * kip::mem_desc_size) == 0 && le_read64(first + i * kip::mem_desc_size + 8) == 0;
  }
  // True when a descriptor of the type (and sub-type and flag, when given) covers [b, e].
  bool covers(unsigned type, int sub_type, int flag, uint64_t b, uint64_t e) const {
    // One descriptor must span the whole range; neighbours are not joined. RAM given as 0-0xfff
    // and 0x1000-0x1fff does not cover 0x800-0x17ff.
    for (unsigned i = 0; i < slots; ++i) {
      if (empty_slot(i)) continue;
      Mem_desc d = get(i);
      if (d.type != type || d.first > b || d.last < e) continue;
      // A negative sub-type or flag matches every value.
      if (sub_type >= 0 && d.sub_type != unsigned(sub_type)) continue;
      if (flag >= 0 && d.kip_flag != (flag != 0)) continue;
      return true;
    }
    return false;
  }
  // True when a descriptor other than conventional RAM overlaps [b, e].
  bool reserved_any(uint64_t b, uint64_t e) const {
    for (unsigned i = 0; i < slots; ++i) {
      if (empty_slot(i)) continue;
      Mem_desc d = get(i);
      if (d.type != kip::Md_conventional && d.first <= e && b <= d.last) return true;
    }
    return false;
  }
};

// Set by report_descriptors for the node being reported; the module, preset and image checks after
// it rely on it.
Desc_table descs;

// ---- the module information block ----------------------------------------

struct Module {
  // flags holds the module type, end is exclusive, and cmdline is an address or 0 for none.
  uint64_t flags, start, end, cmdline;
};

// Both are set by report_module_block. The functions that walk the modules need that call first,
// and its limit on the count.
const unsigned char *mbi_block;
unsigned mbi_count;

Module module_entry(unsigned i) {
  const unsigned char *e = mbi_block + mbi::header_size + i * mbi::entry_size;
  return {le_read64(e + mbi::e_flags), le_read64(e + mbi::e_start), le_read64(e + mbi::e_end),
          le_read64(e + mbi::e_cmdline)};
}

bool holds_elf(const Module &m) {
  const uint8_t *h = at<const uint8_t>(m.start);
  // The size is tested first, so the magic is read only when a full 64-byte ELF64 header fits in
  // the module.
  return m.end - m.start >= 64 && h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F';
}

// The first module of the type, or -1.
int find_module_of_type(unsigned type) {
  for (unsigned i = 0; i < mbi_count; ++i)
    if (module_entry(i).flags == type) return int(i);
  return -1;
}

// ---- reports --------------------------------------------------------------

void report_exception_level() {
  unsigned el = current_el();
  say("standin: running at EL%u\n", el);
  uint64_t want;
  if (expected_number("el=", &want)) expect(el == want, "exception level as expected (el=)");
#if STANDIN_HYP
  expect(el >= 2, "a kernel with arm:hyp runs at EL2 or above");
#endif
}

void report_strings(const unsigned char *page) {
  // The offset is stored in units of 16 bytes: a stored 32 means byte 512 of the page.
  const char *s = reinterpret_cast<const char *>(page + 16 * page[kip::off_strings_offset]);
  say("standin:   version \"%s\"\n", s);
  expect(str_equal(s, standin::version_string), "version string unchanged");
  bool hyp = false, placeholder = false;
  // The feature strings follow the version back to back, each with its own terminator, and an
  // empty string ends the list.
  for (s += str_len(s) + 1; *s; s += str_len(s) + 1) {
    say("standin:   feature \"%s\"\n", s);
    if (str_equal(s, kip::hyp_feature)) hyp = true;
    if (!starts_with(s, kip::utest_placeholder)) continue;
    placeholder = true;
    const char *value = s + str_len(kip::utest_placeholder);
    // The value is filled in place, so a changed length would shift or cut the strings behind it.
    expect(str_len(value) == standin::placeholder_room, "placeholder keeps its length");
    if (const char *want = find_word("utest=")) {
      size_t n = 0;
      while (want[n] && !is_blank(want[n])) ++n;
      // A wanted text longer than the room fails at once, which also keeps the comparison inside
      // the placeholder. Only the wanted characters are compared, not what fills the rest.
      bool same = n <= standin::placeholder_room;
      for (size_t i = 0; same && i < n; ++i) same = value[i] == want[i];
      expect(same, "placeholder filled as expected (utest=)");
    }
  }
  expect(placeholder, "utest_opts placeholder present");
  expect(hyp == bool(STANDIN_HYP), "arm:hyp feature as built");
}

void report_descriptors(const unsigned char *page) {
  // Must run before report_module_block and check_loaded_image, which look ranges up in descs.
  descs.first = page + le_read32(page + kip::off_mem_desc_offset);
  descs.slots = le_read32(page + kip::off_mem_desc_count);
  expect(le_read32(page + kip::off_mem_desc_offset) == standin::mem_desc_at, "descriptor offset unchanged");
  expect(descs.slots == standin::mem_desc_slots, "descriptor count unchanged");
  unsigned used = 0, conventional = 0;
  bool ram_first = true, seen_other = false;
  for (unsigned i = 0; i < descs.slots; ++i) {
    if (descs.empty_slot(i)) continue;
    ++used;
    Mem_desc d = descs.get(i);
    const char *name = kip::md_type_name(d.type);
    say("standin:   mem desc %2u: %016lx - %016lx %s sub %u%s\n", i, d.first, d.last, name ? name : "UNKNOWN",
        d.sub_type, d.kip_flag ? " flag" : "");
    expect(name != nullptr, "descriptor type known");
    expect(d.first <= d.last, "descriptor range not reversed");
    // The last address is inclusive, so its low ten bits must all be set: 0x3fffffff passes,
    // 0x40000000 does not.
    expect((d.last & 0x3ff) == 0x3ff, "descriptor ends at a 1 KiB block end");
    if (d.type == kip::Md_conventional) {
      ++conventional;
      // One conventional descriptor behind any other type is enough to break the order; empty
      // slots in between do not matter.
      if (seen_other) ram_first = false;
    } else {
      seen_other = true;
    }
  }
  say("standin:   %u of %u descriptor slots used\n", used, descs.slots);
  expect(conventional > 0, "at least one conventional memory descriptor");
  expect(ram_first, "conventional descriptors come first");
  check_ram_given(descs.first, descs.slots);
}

// Compares the recorded values with the registers as they read now, so it has to run on the CPU
// that the KIP describes.
void report_cpu_ids(const unsigned char *page) {
  say("standin:   MIDR %016lx MPIDR %016lx\n", le_read64(page + kip::off_midr), le_read64(page + kip::off_mpidr));
  expect(le_read64(page + kip::off_midr) == read_midr(), "MIDR_EL1 recorded");
  expect(le_read64(page + kip::off_mpidr) == read_mpidr(), "MPIDR_EL1 recorded");
  expect(le_read64(page + kip::off_id_aa64pfr0) == read_id_aa64pfr0(), "ID_AA64PFR0_EL1 recorded");
  expect(le_read64(page + kip::off_id_aa64mmfr0) == read_id_aa64mmfr0(), "ID_AA64MMFR0_EL1 recorded");
}

void report_platform_name(const unsigned char *page) {
  const unsigned char *n = page + kip::off_platform_name;
  say("standin:   platform \"%s\"\n", reinterpret_cast<const char *>(n));
  // The initializer leaves the rest of the array zero, so comparing the full field also checks the
  // padding behind the name.
  static const kip::Platform_name want = {STANDIN_PLATFORM_NAME};
  bool same = true;
  for (size_t i = 0; i < kip::platform_name_size; ++i) same = same && n[i] == uint8_t(want.text[i]);
  expect(same, "platform name " STANDIN_PLATFORM_NAME ", zero-filled");
}

// An ELF module's data stays intact: the root task is told it is there, so
// presetting free RAM leaves it alone like every other listed module.
void check_elf_module_data(const Module &m) { expect(holds_elf(m), "ELF module data intact"); }

// With presetting, free RAM holds the preset byte: the page below the
// kernel's image, when it is RAM that no descriptor reserves.
void check_preset_below_kernel() {
  uint64_t preset;
  if (!expected_number("preset=", &preset)) return;
  uint64_t top = reinterpret_cast<uint64_t>(__image_start);
  // Without a whole page below the image the subtraction would wrap around.
  if (top < 4096) return;
  uint64_t b = top - 4096, e = top - 1;
  // Other descriptors may lie on top of a RAM descriptor, so RAM alone does not mean free: the
  // page must be inside RAM and touched by nothing else.
  if (!descs.covers(kip::Md_conventional, 0, 0, b, e) || descs.reserved_any(b, e)) {
    say("standin:   the page below the kernel is not free RAM: presetting not checked there\n");
    return;
  }
  const uint8_t *d = at<const uint8_t>(b);
  bool filled = true;
  for (uint64_t i = 0; filled && i < 4096; ++i) filled = d[i] == uint8_t(preset);
  say("standin:   free RAM below the kernel %s\n", filled ? "preset" : "NOT preset");
  expect(filled, "free RAM preset (preset=)");
}

// Sets the module globals and checks the block's header, each entry and the order of entries. It
// needs the descriptors of the same node, and the image checks need its result.
void report_module_block(uint64_t address) {
  mbi_block = at<const unsigned char>(address);
  mbi_count = le_read32(mbi_block + mbi::off_mods_count);
  say("standin: module information block at %016lx: %u modules\n", address, mbi_count);
  expect(le_read64(mbi_block + mbi::off_mods_table) == address + mbi::header_size, "mods_table behind the header");
  expect(le_read64(mbi_block + 0) == 0 && le_read64(mbi_block + 8) == 0 && le_read64(mbi_block + 32) == 0 &&
             le_read64(mbi_block + 40) == 0,
         "unused header words are 0");
  expect(mbi_count >= 1 && mbi_count <= mbi::max_mods, "module count between 1 and 128");
  // The bad count has been reported by now; the limit keeps the loops here and later within the
  // largest table.
  if (mbi_count > mbi::max_mods) mbi_count = mbi::max_mods;
  // The first address behind the entries: command lines may start here, and the block's fixed part
  // ends one byte before.
  uint64_t strings = address + mbi::header_size + mbi_count * mbi::entry_size;
  bool elf_group = true, order = true;
  for (unsigned i = 0; i < mbi_count; ++i) {
    Module m = module_entry(i);
    uint64_t size = m.end - m.start;
    const char *cmd = m.cmdline ? at<const char>(m.cmdline) : "";
    say("standin:   module %u: type %lu %016lx - %016lx size %lu crc32 %08x cmdline \"%s\"\n", i, m.flags, m.start,
        m.end, size, crc32(at<const uint8_t>(m.start), size), cmd);
    expect(m.flags <= 7, "module type in 0..7");
    expect(m.start < m.end, "module not empty");
    expect(m.cmdline == 0 || m.cmdline >= strings, "command line inside the block's string area");
    // Types 1 to 3 are kernel, root pager and root task. Once another type has been seen, a later
    // one of these breaks the order: types 1, 2, 0, 3 fail at the last entry.
    bool elf = m.flags >= 1 && m.flags <= 3;
    if (elf && !elf_group) order = false;
    if (!elf) elf_group = false;
    if (elf) check_elf_module_data(m);
    // Looking only at earlier entries tests each pair once. expect is called just for an overlap,
    // so the number of checks does not grow with the pairs.
    for (unsigned j = 0; j < i; ++j) {
      Module o = module_entry(j);
      if (ranges_overlap(m.start, m.end - 1, o.start, o.end - 1)) expect(false, "modules do not overlap");
    }
    if (!elf) {
      expect(descs.covers(kip::Md_boot, 7, -1, m.start, m.end - 1), "plain module covered by a boot descriptor");
    }
  }
  expect(order, "kernel, root pager and root task entries come first");
  expect(mbi_count >= 1 && module_entry(0).flags == 1, "entry 0 is the kernel");
  // Only the header and the entries are looked up, up to the byte before the string area.
  expect(descs.covers(kip::Md_boot, 7, -1, address, strings - 1), "block covered by a boot descriptor");
  expect(descs.covers(kip::Md_conventional, 0, 0, address, strings - 1), "block inside RAM");
}

struct Elf_image {
  const uint8_t *file;
  uint64_t entry;
  uint64_t phoff;
  unsigned phentsize, phnum;
};

struct Segment {
  uint32_t type, flags;
  uint64_t offset, paddr, filesz, memsz;
};

// Reads the fixed ELF64 header offsets, so call it only after holds_elf has said yes. The image
// points into the module's data and copies nothing.
Elf_image open_elf(const Module &m) {
  const uint8_t *f = at<const uint8_t>(m.start);
  return {f, le_read64(f + 24), le_read64(f + 32), le_read16(f + 54), le_read16(f + 56)};
}

Segment segment(const Elf_image &img, unsigned i) {
  // Steps by the entry size that the file states. The offsets are those of ELF64; the virtual
  // address at 16 is skipped because segments are placed by their physical address.
  const uint8_t *p = img.file + img.phoff + uint64_t(i) * img.phentsize;
  return {le_read32(p), le_read32(p + 4), le_read64(p + 8), le_read64(p + 24), le_read64(p + 32), le_read64(p + 40)};
}

constexpr uint32_t pt_load = 1;
constexpr uint32_t pf_x = 1, pf_w = 2;

// What differs between the three images: the descriptor that must cover their segments, with
// sub-type and flag as Desc_table::covers takes them, and how much of memory can be compared.
struct Image_check {
  const char *label;
  unsigned desc_type;
  int desc_sub_type;
  int desc_flag;
  bool writable_compared;  // false for the running kernel, whose data has changed
};

// Compares every loaded segment with the module's file, at the offset that
// the entry address implies, and checks the memory map around it.
void check_loaded_image(const Image_check &c, const Module &m, uint64_t ip) {
  if (!holds_elf(m)) {
    say("standin:   %s: entry %08lx; image not compared, its module data is gone\n", c.label, ip);
    return;
  }
  Elf_image img = open_elf(m);
  // Unsigned arithmetic makes a move downwards work too: entry 0x2000 loaded at 0x1000 gives an
  // offset that wraps, and adding it to physical address 0x2000 yields 0x1000 again.
  uint64_t offset = ip - img.entry;
  say("standin:   %s: entry %08lx, image entry %08lx, offset %lx\n", c.label, ip, img.entry, offset);
  // One result per property for the whole image. Those that start true are cleared by any bad
  // segment, while the entry needs just one executable segment around it.
  bool ip_in_code = false, contents = true, zeroed = true, mapped = true, in_ram = true, clear = true;
  for (unsigned i = 0; i < img.phnum; ++i) {
    Segment s = segment(img, i);
    // An empty segment must be skipped: its last address would come out one below its start.
    if (s.type != pt_load || s.memsz == 0) continue;
    uint64_t dest = s.paddr + offset, last = dest + s.memsz - 1;
    if ((s.flags & pf_x) && ip >= dest && ip <= last) ip_in_code = true;
    // The running kernel's writable segments are left out of the byte comparison, but the map and
    // overlap checks below still apply to them.
    if (c.writable_compared || !(s.flags & pf_w)) {
      const uint8_t *mem = at<const uint8_t>(dest);
      for (uint64_t k = 0; k < s.filesz; ++k) contents = contents && mem[k] == img.file[s.offset + k];
      // Memory beyond the file's bytes must be zero. With filesz 0x100 and memsz 0x180, bytes
      // 0x100 to 0x17f are looked at.
      if (c.writable_compared)
        for (uint64_t k = s.filesz; k < s.memsz; ++k) zeroed = zeroed && mem[k] == 0;
    }
    mapped = mapped && descs.covers(c.desc_type, c.desc_sub_type, c.desc_flag, dest, last);
    in_ram = in_ram && descs.covers(kip::Md_conventional, 0, 0, dest, last);
    // Every module counts, the image's own file included: a segment placed over module data would
    // have destroyed it.
    for (unsigned j = 0; j < mbi_count; ++j) {
      Module o = module_entry(j);
      if (ranges_overlap(dest, last, o.start, o.end - 1)) clear = false;
    }
    say("standin:     segment %016lx - %016lx file %lx mem %lx\n", dest, last, s.filesz, s.memsz);
  }
  expect(ip_in_code, "entry inside an executable segment");
  expect(contents, "loaded segments hold the module's bytes");
  expect(zeroed, "segment tails beyond the file are zero");
  expect(mapped, "segments covered by their memory descriptor");
  expect(in_ram, "segments inside RAM");
  expect(clear, "segments clear of every module's data");
}

void report_entry(const char *label, const char *key, unsigned type, uint64_t ip, const Image_check &c) {
  int idx = find_module_of_type(type);
  say("standin:   %s_ip %08lx%s\n", label, ip, idx < 0 ? " (no module)" : "");
  uint64_t want;
  if (expected_number(key, &want)) expect(ip == want, "entry address as expected");
  // Works both ways: a module without an entry address fails, and so does an address without a
  // module.
  expect((idx >= 0) == (ip != 0), "entry address given exactly when the module exists");
  if (idx >= 0 && ip != 0) check_loaded_image(c, module_entry(unsigned(idx)), ip);
}

void report_kernel_options(unsigned node) {
  // The records of the nodes lie one after another, so the node number selects the one to read.
  const unsigned char *r = opaque(__koptions_start) + node * kopts::size;
  const unsigned char *u = r + kopts::off_uart;
  uint32_t flags = le_read32(r + kopts::off_flags);
  say("standin: kernel options node %u at %p\n", node, r);
  say("standin:   magic %08x version %u flags %08x kmemsize %u tbuf_entries %u out_buf %u\n",
      le_read32(r + kopts::off_magic), le_read32(r + kopts::off_version), flags, le_read32(r + kopts::off_kmemsize),
      le_read32(r + kopts::off_tbuf_entries), le_read32(r + kopts::off_out_buf));
  say("standin:   uart clock %u baud %u irq %u shift %u access %u base %016lx\n", le_read32(u + kopts::uart_off_clock),
      le_read32(u + kopts::uart_off_baud), le_read16(u + kopts::uart_off_irq), u[kopts::uart_off_shift],
      u[kopts::uart_off_access], le_read64(u + kopts::uart_off_base));
  say("standin:   platform word %016lx kdx_cmd \"%s\"\n", le_read64(r + kopts::off_platform_word),
      reinterpret_cast<const char *>(r + kopts::off_kdx_cmd));
  expect(le_read32(r + kopts::off_magic) == kopts::magic, "options magic intact");
  expect(le_read32(r + kopts::off_version) == kopts::version, "options version intact");
  expect(le_read32(r + kopts::off_node) == node, "options node intact");
#if STANDIN_MACHINE_FROM_LOADER
  report_uart_description(r);
  report_firmware_description(r, mbi_block);
#else
  expect(le_read64(r + kopts::off_platform_word) == 0, "platform word 0");
  // All bits of the mask must be set, not just one of them, before the description is held to be
  // declared.
  if ((flags & kopts::F_uart_valid) == kopts::F_uart_valid)
    expect(u[kopts::uart_off_access] == 2 && le_read64(u + kopts::uart_off_base) != 0 &&
               le_read32(u + kopts::uart_off_baud) != 0,
           "declared UART description is memory-mapped with base and baud rate");
#endif
  uint64_t want;
  if (expected_number("kopt_flags=", &want)) expect(flags == want, "option flags as expected (kopt_flags=)");
}

// Kept from standin_main so that report_node can pass it on to the handover report.
uint64_t daif_at_entry;

// The order matters: descriptors first, then the module block, then the checks that use both.
void report_node(unsigned node, uint64_t self_entry) {
  const unsigned char *page = opaque(__kip_start) + node * kip::page;
  uint64_t mbi_address = le_read64(page + kip::off_mbi_address);
  say("standin: KIP node %u at %p: version %08x\n", node, page, le_read32(page + kip::off_version));
  expect(le_read32(page + kip::off_magic) == kip::magic, "KIP magic intact");
  expect(page[kip::off_node] == node, "KIP node intact");
  report_strings(page);
  report_cpu_ids(page);
  report_platform_name(page);
  report_descriptors(page);
  report_module_block(mbi_address);
  check_preset_below_kernel();
  // Pager and root task need a flagged descriptor and are compared in full; the kernel needs an
  // unflagged reserved one and is compared without its writable data.
  Image_check kernel = {"kernel", kip::Md_reserved, 0, 0, false};
  Image_check pager = {"pager0", kip::Md_pager0, 0, 1, true};
  Image_check roottask = {"roottask", kip::Md_boot, 7, 1, true};
  // No KIP field is used for the kernel's entry: the address comes from standin_main's own
  // argument.
  if (mbi_count >= 1) check_loaded_image(kernel, module_entry(0), self_entry);
  report_entry("pager0", "pager0_ip=", 2, le_read64(page + kip::off_pager0_ip), pager);
  report_entry("roottask", "roottask_ip=", 3, le_read64(page + kip::off_roottask_ip), roottask);
  report_kernel_options(node);
#if STANDIN_MACHINE_FROM_LOADER
  if (node == 0) report_uefi_handover({mbi_block, descs.first, descs.slots, daif_at_entry});
  if (node == 0) report_tpm_log(mbi_block);
#endif
}

void report_boot_cost(uint64_t counter_at_entry) {
  uint64_t freq = read_cntfrq();
  uint64_t start = test_firmware_loader_start_counter();
  const char *source = "from the firmware";
  // Where the firmware gives no start: the loader's own first counter read,
  // at the address "mark=" names (bench/).
  uint64_t mark;
  // The mark is only a fallback, used when the firmware gives no start value, and address 0 is
  // never read.
  if (start == 0 && expected_number("mark=", &mark) && mark != 0) {
    start = *at<volatile uint64_t>(mark);
    source = "the loader's first read";
  }
  say("standin: counter at kernel entry %lu, frequency %lu Hz\n", counter_at_entry, freq);
  // A start later than the entry cannot belong to this boot's measurement, and the subtraction
  // below would wrap.
  if (start == 0 || start > counter_at_entry) {
    say("standin: boot cost: unknown (no counter value from the firmware)\n");
    return;
  }
  uint64_t ticks = counter_at_entry - start;
  say("standin: counter at loader start %lu (%s)\n", start, source);
  // 62500 ticks at 62500000 Hz give 1000 us. A frequency of 0 prints 0 instead of dividing by it.
  say("standin: boot cost: %lu ticks from loader start to kernel entry (%lu us)\n", ticks,
      freq ? ticks * 1000000 / freq : 0);
}

}  // namespace

// Sets up console and command line, reports each filled node, then the costs and the verdict. The
// entry counter is passed in, so the time spent on printing and checking does not enter the boot
// cost.
extern "C" [[noreturn]] void standin_main(uint64_t self_entry, uint64_t counter_at_entry, uint64_t daif) {
  daif_at_entry = daif;
#if STANDIN_MACHINE_FROM_LOADER
  // Has to come before the first say, so that the opening lines already go to the UART that the
  // loader described.
  console_from_options(opaque(__koptions_start));
#endif
  say("\nstandin: Q9 stand-in kernel entered at %08lx\n", self_entry);
  const unsigned char *kips = opaque(__kip_start);
  // The command line is taken from the first node's KIP and must be known before the first
  // expected_number or find_word.
  uint64_t mbi_address = le_read64(kips + kip::off_mbi_address);
  if (mbi_address) {
    // Entry 0 is the kernel's; a null command line reads as empty.
    uint64_t cmdline = le_read64(at<unsigned char>(mbi_address) + mbi::header_size + mbi::e_cmdline);
    if (cmdline) kernel_cmdline = at<const char>(cmdline);
  }
  say("standin: kernel command line \"%s\"\n", kernel_cmdline);
  report_exception_level();
  for (unsigned node = 0; node < standin::nodes; ++node) {
    const unsigned char *page = kips + node * kip::page;
    // A node without a module block address is skipped; that is a failure only for node 0.
    if (le_read64(page + kip::off_mbi_address) == 0) {
      say("standin: KIP node %u not filled\n", node);
      expect(node != 0, "the first node's KIP is filled");
      continue;
    }
    report_node(node, self_entry);
  }
  report_boot_cost(counter_at_entry);
  // Runs before the verdict because an unreadable floor= word counts as a failed check.
  expect(measure_floor(kernel_cmdline), "floor measurement readable (floor=)");
  if (checks_failed)
    say("standin: verdict: FAIL (%u of %u checks failed)\n", checks_failed, checks_run);
  else
    say("standin: verdict: PASS (%u checks)\n", checks_run);
  // Ending the run right away could lose the verdict's last characters, which may still wait in
  // the UART.
  console_flush();
  semihosting_exit(checks_failed ? standin::exit_fail : standin::exit_pass);
}
