/*
 * Checks the UEFI hand-over record and the state in which the firmware left the machine.
 * report_uefi_handover finds the record among the modules, then goes through its flags, memory
 * map, system table and interrupts in that order. The flag for boot services left runs through
 * nearly all of it: it decides whether boot services memory counts as RAM, which system table
 * pointers must be zero and whether interrupts may still arrive. The map is compared with the KIP
 * descriptors in both directions. The interrupt test briefly installs other vectors, under which
 * any other exception ends the run.
 */
#include "uefi_handover.h"

#include <stddef.h>

#include "checks.h"
#include "console.h"
#include "firmware_handover_layout.h"
#include "firmware_tables_layout.h"
#include "kip_layout.h"
#include "le_bytes.h"
#include "mbi_layout.h"
#include "standin.h"
#include "sysregs.h"

extern "C" char standin_vectors[];
// interrupts_in_a_wait reads this after a wait in which its own code does not write it; volatile
// makes the compiler load it again.
extern "C" volatile uint64_t standin_interrupts_taken;

namespace {

template <class T> const T *at(uint64_t a) { return reinterpret_cast<const T *>(uintptr_t(a)); }

// The word must end where the text's word ends: "left" matches "left psci=smc" but not "leftover".
bool same_word(const char *text, const char *word) {
  size_t n = 0;
  for (; word[n]; ++n)
    if (text[n] != word[n]) return false;
  return text[n] == 0 || text[n] == ' ' || text[n] == '\t';
}

bool same_string(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// The common reflected CRC-32, starting from all ones and inverted at the end, as UEFI table
// headers use it.
uint32_t crc32(const unsigned char *p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// ---- the record -------------------------------------------------------------

const unsigned char *find_record(const unsigned char *mbi) {
  // The search takes the first module whose command line is exactly the record's name; max_mods
  // bounds it whatever count the block states.
  unsigned count = le_read32(mbi + mbi::off_mods_count);
  for (unsigned i = 0; i < count && i < mbi::max_mods; ++i) {
    const unsigned char *e = mbi + mbi::header_size + i * mbi::entry_size;
    uint64_t cmdline = le_read64(e + mbi::e_cmdline);
    if (cmdline && same_string(at<char>(cmdline), handover::module_name)) return at<unsigned char>(le_read64(e + mbi::e_start));
  }
  return nullptr;
}

// The names double as the values accepted behind "psci=" in check_psci_expected.
const char *psci_name(uint32_t p) {
  switch (p) {
  case handover::Psci_smc: return "smc";
  case handover::Psci_hvc: return "hvc";
  case handover::Psci_not_stated: return "none";
  default: return "UNKNOWN";
  }
}

// ---- the firmware's memory map ----------------------------------------------

struct Efi_map {
  const unsigned char *first;
  // The stride is the descriptor size the firmware reported. It may exceed the fields read here,
  // so descriptors must be stepped by it and not by a structure's size.
  uint64_t count, stride;
};

struct Efi_desc {
  uint32_t type;
  // Both addresses are inclusive.
  uint64_t first, last, attributes;
};

Efi_desc efi_desc(const Efi_map &m, uint64_t i) {
  const unsigned char *d = m.first + i * m.stride;
  uint64_t start = le_read64(d + uefi::md_off_physical_start);
  uint64_t pages = le_read64(d + uefi::md_off_pages);
  // A start of 0x40000000 with 16 pages of 4 KiB ends at 0x4000ffff. With no pages, last falls
  // just below a nonzero start, which callers recognise by last < first.
  return {le_read32(d + uefi::md_off_type), start, start + (pages << uefi::page_shift) - 1,
          le_read64(d + uefi::md_off_attribute)};
}

// Memory a kernel may take as RAM: free memory, the loader's, and the boot
// services' once they are gone.
bool ram_type(uint32_t type, bool left) {
  // left tells whether the boot services were exited. Until then their memory is still in use and
  // is not RAM for the kernel.
  switch (type) {
  case uefi::Conventional_memory:
  case uefi::Loader_code:
  case uefi::Loader_data: return true;
  case uefi::Boot_services_code:
  case uefi::Boot_services_data: return left;
  default: return false;
  }
}

// The firmware's own areas that must stay described to the kernel: the
// boot services' too while they are kept.
bool firmware_area_type(uint32_t type, bool left) {
  // The counterpart of ram_type: boot services memory is a firmware area exactly while it is not
  // RAM.
  if (type == uefi::Boot_services_code || type == uefi::Boot_services_data) return !left;
  return type == uefi::Runtime_services_code || type == uefi::Runtime_services_data ||
         type == uefi::Acpi_reclaim_memory || type == uefi::Acpi_nvs_memory;
}

// The map descriptor of RAM type holding the address, or -1.
int64_t ram_desc_at(const Efi_map &m, uint64_t address, bool left) {
  for (uint64_t i = 0; i < m.count; ++i) {
    Efi_desc d = efi_desc(m, i);
    if (ram_type(d.type, left) && d.first <= address && address <= d.last && d.last >= d.first) return int64_t(i);
  }
  return -1;
}

// [first, last] lies inside map descriptors of RAM type, however many.
bool inside_map_ram(const Efi_map &m, uint64_t first, uint64_t last, bool left) {
  // Follows the range from descriptor to descriptor in whatever order the map lists them. For
  // 0x1800 to 0x2800 over 0x1000-0x1fff and 0x2000-0x2fff the cursor goes from 0x1800 to 0x2000,
  // where the end 0x2fff suffices. A gap ends it with false. Each step moves the cursor up, and
  // end + 1 cannot overflow because end is below last.
  for (uint64_t cursor = first;;) {
    int64_t i = ram_desc_at(m, cursor, left);
    if (i < 0) return false;
    uint64_t end = efi_desc(m, uint64_t(i)).last;
    if (end >= last) return true;
    cursor = end + 1;
  }
}

struct Kip_descs {
  // A view of the KIP's descriptor slots, two 64-bit words each. The first word holds the type and
  // the start address, separated by masks; the second is the inclusive last address.
  const unsigned char *first;
  unsigned slots;

  bool empty(unsigned i) const {
    return (le_read64(first + i * kip::mem_desc_size) | le_read64(first + i * kip::mem_desc_size + 8)) == 0;
  }
  unsigned type(unsigned i) const { return unsigned(le_read64(first + i * kip::mem_desc_size) & kip::md_type_mask); }
  uint64_t lo(unsigned i) const { return le_read64(first + i * kip::mem_desc_size) & kip::md_addr_mask; }
  uint64_t hi(unsigned i) const { return le_read64(first + i * kip::mem_desc_size + 8); }
};

// Every KIP RAM descriptor inside the map's RAM; none over a firmware area,
// and each firmware area under a descriptor that is not RAM.
void check_ram_against_map(const Efi_map &m, const Kip_descs &k, bool left) {
  bool inside = true, clear = true, described = true;
  for (unsigned i = 0; i < k.slots; ++i) {
    if (k.empty(i) || k.type(i) != kip::Md_conventional) continue;
    if (!inside_map_ram(m, k.lo(i), k.hi(i), left)) {
      inside = false;
      say("standin:   RAM descriptor %016lx - %016lx outside the map's RAM\n", k.lo(i), k.hi(i));
    }
  }
  for (uint64_t j = 0; j < m.count; ++j) {
    Efi_desc d = efi_desc(m, j);
    // RAM needs no check in this direction, and descriptors without pages cover nothing.
    if (ram_type(d.type, left) || d.last < d.first) continue;
    bool under_other = false;
    for (unsigned i = 0; i < k.slots; ++i) {
      // Two inclusive ranges are disjoint when one starts behind the other's end; what passes here
      // overlaps by at least one byte.
      if (k.empty(i) || k.lo(i) > d.last || d.first > k.hi(i)) continue;
      // Any overlap with a RAM descriptor counts against it, but an area is described only if a
      // single other descriptor covers it whole. Two that cover half each do not satisfy this.
      if (k.type(i) == kip::Md_conventional) clear = false;
      else if (k.lo(i) <= d.first && d.last <= k.hi(i)) under_other = true;
    }
    // Other types, such as memory-mapped I/O, may go undescribed; for them only the overlap with
    // RAM matters.
    if (firmware_area_type(d.type, left) && !under_other) {
      described = false;
      say("standin:   firmware area %016lx - %016lx (type %u) not described\n", d.first, d.last, d.type);
    }
  }
  expect(inside, "every RAM descriptor inside the map's RAM");
  expect(clear, "no RAM descriptor over memory the map keeps for the firmware");
  expect(described, left ? "runtime and ACPI areas described as such"
                         : "runtime, ACPI and boot-services areas described as such");
}

// The map's descriptors by kind, in pages.
void report_map(const Efi_map &m, bool left) {
  uint64_t ram = 0, boot = 0, runtime = 0, acpi = 0, other = 0;
  for (uint64_t i = 0; i < m.count; ++i) {
    Efi_desc d = efi_desc(m, i);
    uint64_t pages = (d.last - d.first + 1) >> uefi::page_shift;
    // Boot services come before the RAM test because ram_type also accepts them once the firmware
    // was left, and they would vanish into the first figure.
    if (d.type == uefi::Boot_services_code || d.type == uefi::Boot_services_data) boot += pages;
    else if (ram_type(d.type, left)) ram += pages;
    else if (d.type == uefi::Runtime_services_code || d.type == uefi::Runtime_services_data) runtime += pages;
    else if (d.type == uefi::Acpi_reclaim_memory || d.type == uefi::Acpi_nvs_memory) acpi += pages;
    else other += pages;
  }
  say("standin:   memory map: %lu descriptors, pages: %lu free or loader, %lu boot services, %lu runtime, "
      "%lu ACPI, %lu other\n",
      m.count, ram, boot, runtime, acpi, other);
}

// ---- the system table ---------------------------------------------------------

void report_system_table(uint64_t address, bool left) {
  const unsigned char *st = at<unsigned char>(address);
  // The address is tested first so that 0 is never read through.
  bool signed_ok = address && le_read64(st + uefi::hdr_off_signature) == uefi::system_table_signature;
  expect(signed_ok, "the system table signed \"IBI SYST\"");
  if (!signed_ok) return;
  uint32_t revision = le_read32(st + uefi::hdr_off_revision);
  uint32_t size = le_read32(st + uefi::hdr_off_header_size);
  uint64_t boot = le_read64(st + uefi::st_off_boot_services);
  uint64_t con_in = le_read64(st + uefi::st_off_con_in), con_out = le_read64(st + uefi::st_off_con_out);
  uint64_t runtime = le_read64(st + uefi::st_off_runtime_services);
  say("standin:   system table at %016lx: revision %u.%u, %lu configuration tables, runtime services %016lx\n",
      address, revision >> 16, revision & 0xffff, le_read64(st + uefi::st_off_table_count), runtime);
  say("standin:   boot services %016lx, ConIn %016lx, ConOut %016lx\n", boot, con_in, con_out);
  // The upper bound is the size of the buffer below, which must hold the whole header.
  expect(size >= uefi::system_table_size && size < 4096, "system table header size");
  if (size >= uefi::system_table_size && size < 4096) {
    // Static, so that 4 KiB do not go on the stack.
    static unsigned char copy[4096];
    for (uint32_t i = 0; i < size; ++i) copy[i] = st[i];
    // The CRC is defined with its own field as zero. Working on a copy leaves the firmware's table
    // unchanged.
    for (unsigned i = 0; i < 4; ++i) copy[uefi::hdr_off_crc32 + i] = 0;
    expect(crc32(copy, size) == le_read32(st + uefi::hdr_off_crc32), "system table CRC32");
  }
  expect(runtime != 0, "runtime services in the system table");
  if (left) {
    expect(boot == 0, "no boot services in the system table: the firmware was left");
    expect(con_in == 0 && con_out == 0, "no ConIn or ConOut: the firmware was left");
  } else {
    expect(boot != 0, "boot services in the system table: they were kept");
  }
}

// ---- interrupts -----------------------------------------------------------------

constexpr uint64_t daif_all = 0x3c0;  // D, A, I, F

uint64_t read_daif() {
  uint64_t v;
  asm volatile("mrs %0, daif" : "=r"(v));
  return v;
}

uint64_t counter() {
  uint64_t v;
  // The isb keeps the counter from being read ahead of earlier instructions.
  asm volatile("isb; mrs %0, cntvct_el0" : "=r"(v)::"memory");
  return v;
}

bool at_el2() { return current_el() == 2; }

// Installs a vector table at the current exception level and returns the previous one for
// restoring. The early-clobber "=&r" is needed because old is written before vbar is read, and the
// isb makes the new table effective before the return.
uint64_t swap_vectors(uint64_t vbar) {
  uint64_t old;
  if (at_el2()) asm volatile("mrs %0, vbar_el2; msr vbar_el2, %1; isb" : "=&r"(old) : "r"(vbar) : "memory");
  else asm volatile("mrs %0, vbar_el1; msr vbar_el1, %1; isb" : "=&r"(old) : "r"(vbar) : "memory");
  return old;
}

// The timers' control registers: ENABLE bit 0, IMASK bit 1, ISTATUS bit 2.
void report_timers() {
  uint64_t phys, virt;
  asm volatile("mrs %0, cntp_ctl_el0; mrs %1, cntv_ctl_el0" : "=r"(phys), "=r"(virt));
  say("standin:   timers: physical control %lx, virtual control %lx\n", phys, virt);
}

constexpr unsigned wait_ms = 30;
constexpr uint64_t max_polls = 50000000;  // the wait ends even if the counter stands still

// IRQ and FIQ unmasked for wait_ms under the stand-in's own vectors; the
// interrupts taken.
uint64_t interrupts_in_a_wait() {
  // The order matters: the vectors go in and the count is cleared before unmasking, and the old
  // vectors return only after masking. So no interrupt of the wait reaches the previous table.
  uint64_t old = swap_vectors(reinterpret_cast<uintptr_t>(standin_vectors));
  standin_interrupts_taken = 0;
  // Multiplying before dividing keeps precision: at 62500000 Hz, 30 ms are 1875000 ticks.
  uint64_t start = counter(), ticks = read_cntfrq() * wait_ms / 1000, polls = 0;
  asm volatile("msr daifclr, #3" ::: "memory");
  while (counter() - start < ticks && ++polls < max_polls) {}
  asm volatile("msr daifset, #3" ::: "memory");
  uint64_t taken = standin_interrupts_taken;
  swap_vectors(old);
  say("standin:   interrupts unmasked for %u ms under the stand-in's vectors%s: %lu taken\n", wait_ms,
      polls >= max_polls ? " (the counter stood still)" : "", taken);
  return taken;
}

void report_interrupt_state(uint64_t daif, bool left) {
  say("standin:   interrupt mask at entry %lx (%s)\n", daif, (daif & daif_all) == daif_all ? "all masked" : "NOT all masked");
  // While the boot services are kept, the mask and the interrupts taken are reported but not
  // judged.
  if (left) expect((daif & daif_all) == daif_all, "interrupts masked at entry");
  report_timers();
  uint64_t taken = interrupts_in_a_wait();
  if (left) expect(taken == 0, "no interrupt taken once the firmware was left");
  // Leaves all four exception masks set, whatever the state at entry was.
  asm volatile("msr daif, %0" ::"r"(read_daif() | daif_all) : "memory");
}

// ---- expectations -----------------------------------------------------------------

void check_exit_expected(bool left) {
  const char *want = find_word("exit=");
  if (!want) return;
  // A value other than "left" must be "kept", so a misspelt word fails instead of being ignored.
  if (same_word(want, "left")) expect(left, "the firmware was left (exit=left)");
  else expect(same_word(want, "kept") && !left, "the boot services were kept (exit=kept)");
}

void check_psci_expected(uint32_t psci) {
  const char *want = find_word("psci=");
  if (want) expect(same_word(want, psci_name(psci)), "the PSCI conduit as expected (psci=)");
}

}  // namespace

void report_uefi_handover(const Handover_view &v) {
  const unsigned char *r = find_record(v.mbi);
  if (!r) {
    say("standin:   no firmware hand-over record\n");
    // A missing record is a failure only when the command line states an "exit=" expectation.
    expect(!find_word("exit="), "a firmware hand-over record (module \"uefi\")");
    return;
  }
  uint32_t flags = le_read32(r + handover::off_flags), psci = le_read32(r + handover::off_psci);
  uint64_t map_size = le_read64(r + handover::off_map_size), stride = le_read64(r + handover::off_desc_size);
  uint32_t room = le_read32(r + handover::off_map_room);
  bool left = flags & handover::F_boot_services_left;
  say("standin: firmware hand-over record at %p: magic %08x version %u flags %x (%s%s)\n", r,
      le_read32(r + handover::off_magic), le_read32(r + handover::off_version), flags,
      left ? "boot services left" : "boot services kept", flags & handover::F_map_final ? ", final map" : "");
  expect(le_read32(r + handover::off_magic) == handover::magic, "hand-over record magic");
  expect(le_read32(r + handover::off_version) == handover::version, "hand-over record version");
  // Without the exit no map is final: the kernel may still change it.
  expect(bool(flags & handover::F_map_final) == left, "the map final exactly when the firmware was left");
  check_exit_expected(left);
  say("standin:   PSCI conduit %s, image handle %016lx, map key %lx\n", psci_name(psci),
      le_read64(r + handover::off_image_handle), le_read64(r + handover::off_map_key));
  expect(psci <= handover::Psci_hvc, "PSCI conduit known");
  check_psci_expected(psci);
  expect(le_read64(r + handover::off_image_handle) != 0, "image handle given");

  say("standin:   map %lu bytes of %u reserved, descriptor size %lu, version %u\n", map_size, room, stride,
      le_read32(r + handover::off_desc_version));
  // The stride's lower bound is tested before the remainder, which keeps a zero stride out of the
  // division as long as md_min_size is not zero. A map of 4800 bytes with stride 48 passes and
  // gives 100 descriptors, if the room suffices.
  bool map_ok = stride >= uefi::md_min_size && stride % 8 == 0 && map_size % stride == 0 && map_size <= room &&
                map_size > 0;
  expect(map_ok, "map size, descriptor size and room agree");
  // With inconsistent sizes the map is not read at all; the system table and interrupt checks
  // still run.
  if (map_ok) {
    Efi_map m = {r + handover::off_map, map_size / stride, stride};
    report_map(m, left);
    check_ram_against_map(m, {v.kip_descs, v.kip_slots}, left);
  }
  report_system_table(le_read64(r + handover::off_system_table), left);
  // Comes last because it unmasks interrupts: an unexpected exception there ends the run, with the
  // other reports already made.
  report_interrupt_state(v.daif_at_entry, left);
}

// Any exception other than an interrupt while the stand-in's vectors are in.
extern "C" [[noreturn]] void standin_unexpected_exception(uint64_t vector) {
  // The syndrome and return address are read from the registers of the current exception level.
  // The interrupted code is never resumed, so nothing is saved or restored.
  uint64_t esr, elr;
  if (at_el2()) asm volatile("mrs %0, esr_el2; mrs %1, elr_el2" : "=r"(esr), "=r"(elr));
  else asm volatile("mrs %0, esr_el1; mrs %1, elr_el1" : "=r"(esr), "=r"(elr));
  say("standin:   FAIL: exception at vector %lx, ESR %lx, ELR %lx\n", vector, esr, elr);
  say("standin: verdict: FAIL (an unexpected exception)\n");
  // semihosting_exit does not return, so the verdict has to be flushed before it.
  console_flush();
  semihosting_exit(standin::exit_fail);
}
