// The loader's own command-line options, "-mem=" and the RAM print-out.
// Layer: modules [loader_modules].
#include "loader_options.h"

#include <stdio.h>
#include <string.h>

#include "boot_lists.h"

namespace {

// Turns the boot command line into a Loader_options value and later acts on its memory part.
// read_loader_options searches the line separately for each option and keeps values and offsets,
// not pointers into the text. It only classifies the "-mem=" ranges; add_mem_options, called later
// with that value, panics on bogus ones and puts the accepted ones into the shared ram_list, which
// print_ram_list reads.
const char *const no_text = "";
const char mem_option_name[] = "-mem=";

// The "-mem=" occurrence at option.
Mem_option read_mem_option(const char *line, const char *option) {
  Mem_option m;
  m.at = size_t(option - line);
  const char *text = option + strlen(mem_option_name);
  const char *stop;
  // parse_mem_size returns true on failure, so each later branch can rely on the numbers read
  // before it. Zero sizes must be sorted out before last(), which computes size - 1.
  if (parse_mem_size(text, &m.size, &stop)) {
    m.reading = Mem_option::Size_unreadable;
  } else if (m.size == 0) {
    m.reading = Mem_option::Size_zero;
  } else if (*stop != '@') {
    m.reading = Mem_option::No_at;
  } else if (parse_mem_size(stop + 1, &m.start, &stop)) {
    m.reading = Mem_option::Start_unreadable;
  } else if (m.last() < m.start) {
    m.reading = Mem_option::Wraps;
  }
  m.stop = size_t(stop - line);
  return m;
}

// The part of m that would enter the RAM list after its size limit: all of
// it, its beginning, or nothing (false: the list drops it).
bool entering_last(Mem_option const &m, unsigned long long *last) {
  unsigned long long used = ram_list.combined_size(), limit = ram_list.max_combined_size();
  if (used >= limit) return false;
  *last = m.size > limit - used ? m.start + (limit - used - 1) : m.last();
  return true;
}

// Either range would end the boot later, in the Region assertion or in a
// fault on the first access.
void refuse_bogus_mem_option(Mem_option const &m, unsigned pa_bits) {
  if (m.reading == Mem_option::Wraps)
    panic("Bogus '-mem=0x%lx@0x%lx' parameter: the range runs past the end of the address "
          "space\n",
          (unsigned long)m.size, (unsigned long)m.start);
  unsigned long long last;
  if (entering_last(m, &last) && last > physical_address_end(pa_bits))
    panic("Bogus '-mem=0x%lx@0x%lx' parameter: the range ends above the processor's %u-bit "
          "physical address range\n",
          (unsigned long)m.size, (unsigned long)m.start, pa_bits);
}

}  // namespace

Mem_option_walk::Mem_option_walk(const char *line) : line_(line ? line : no_text), pos_(line_) {}

// The next search starts right behind "-mem=", whatever the occurrence was.
bool Mem_option_walk::next(Mem_option *m) {
  const char *at = find_option(pos_, mem_option_name);
  if (!at) return false;
  *m = read_mem_option(line_, at);
  pos_ = at + strlen(mem_option_name);
  return true;
}

namespace {

unsigned long long limit_of_megabytes(unsigned long long megabytes) {
  // The largest count that still shifts without losing bits is 2^44 - 1; 512 gives 0x20000000.
  return megabytes > (~0ull >> 20) ? ~0ull : megabytes << 20;
}

}  // namespace

unsigned long long ram_limit(const char *cmdline) {
  const char *p = find_option(cmdline, "-maxmem=");
  return p ? limit_of_megabytes(read_decimal(p + strlen("-maxmem="), nullptr)) : ~0ull;
}

// "-modaddr" followed by one separator and a number; as the very last text
// of the line it has no number and the default stays.
Loader_options read_loader_options(const char *cmdline) {
  const char *line = cmdline ? cmdline : no_text;
  Loader_options o;
  o.noserial = find_option(line, "-noserial") != nullptr;
  o.wait = find_option(line, "-wait") != nullptr;
  o.verify = find_option(line, "-verify") != nullptr;
  o.keep_boot_services = find_option(line, "-keepbootservices") != nullptr;
  o.measure = find_option(line, "-measure") != nullptr;
  o.nomeasure = find_option(line, "-nomeasure") != nullptr;
  if (const char *p = find_option(line, "-maxmem=")) {
    const char *number = p + strlen("-maxmem="), *stop;
    o.ram_limit = limit_of_megabytes(read_decimal(number, &stop));
    o.maxmem_text = {size_t(number - line), size_t(stop - line)};
  }
  if (const char *p = find_option(line, "-modaddr")) {
    const char *stop = nullptr;
    o.modaddr_given = read_option_number(p, strlen("-modaddr"), &o.modaddr, &stop);
    if (stop) o.modaddr_text = {size_t(p - line) + strlen("-modaddr") + 1, size_t(stop - line)};
  }
  if (const char *p = find_option(line, "-presetmem=")) {
    o.preset = true;
    o.preset_value = q9_uint8_t(read_number(p + strlen("-presetmem="), nullptr));
  }
  o.line = line;
  return o;
}

bool add_mem_options(Loader_options const &options, unsigned pa_bits) {
  bool accepted = false;
  Mem_option m;
  for (Mem_option_walk walk(options.line); walk.next(&m);) {
    if (m.ignored()) continue;
    refuse_bogus_mem_option(m, pa_bits);
    ram_list.add(Region::start_size(m.start, m.size, ".ram", Region::Ram, 0, false));
    accepted = true;
  }
  return accepted;
}

void print_ram_list(bool with_total) {
  unsigned long long total = 0;
  for (Region const &r : ram_list) {
    // Region ends are inclusive: 0x1000 to 0x1fff is 0x1000 bytes, printed as 4kB.
    unsigned long long size = r.end() - r.begin() + 1;
    printf("  RAM: %016llx - %016llx: %lldkB\n", r.begin(), r.end(), (long long)(size >> 10));
    // Summed in bytes and shifted only at the end, so two 512kB regions make 1MB.
    total += size;
  }
  if (with_total) printf("  Total RAM: %lldMB\n", (long long)(total >> 20));
}
