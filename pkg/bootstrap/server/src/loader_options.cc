// The loader's own command-line options, "-mem=" and the RAM print-out.
// Layer: modules [loader_modules].
#include "loader_options.h"

#include <stdio.h>
#include <string.h>

#include "boot_lists.h"

unsigned long long ram_limit(const char *cmdline) {
  const char *p = find_option(cmdline, "-maxmem=");
  if (!p) return ~0ull;
  unsigned long long megabytes = read_decimal(p + strlen("-maxmem="), nullptr);
  if (megabytes > (~0ull >> 20)) return ~0ull;
  return megabytes << 20;
}

// "-modaddr" followed by one separator and a number; as the very last text
// of the line it has no number and the default stays.
Loader_options read_loader_options(const char *cmdline) {
  Loader_options o;
  o.cmdline = cmdline;
  o.noserial = find_option(cmdline, "-noserial") != nullptr;
  o.wait = find_option(cmdline, "-wait") != nullptr;
  o.verify = find_option(cmdline, "-verify") != nullptr;
  o.ram_limit = ram_limit(cmdline);
  if (const char *p = find_option(cmdline, "-modaddr"))
    o.modaddr_given = read_option_number(p, strlen("-modaddr"), &o.modaddr);
  if (const char *p = find_option(cmdline, "-presetmem=")) {
    o.preset = true;
    o.preset_value = q9_uint8_t(read_number(p + strlen("-presetmem="), nullptr));
  }
  return o;
}

bool add_mem_options(const char *cmdline) {
  static const char option[] = "-mem=";
  const size_t option_len = sizeof(option) - 1;
  bool accepted = false;
  const char *pos = cmdline;
  while ((pos = find_option(pos, option))) {
    pos += option_len;
    unsigned long long size, start;
    const char *stop;
    if (parse_mem_size(pos, &size, &stop) || size == 0) continue;
    if (*stop != '@') continue;
    if (parse_mem_size(stop + 1, &start, &stop)) continue;
    ram_list.add(Region::start_size(start, size, ".ram", Region::Ram, 0, false));
    accepted = true;
  }
  return accepted;
}

void print_ram_list(bool with_total) {
  unsigned long long total = 0;
  for (Region const &r : ram_list) {
    unsigned long long size = r.end() - r.begin() + 1;
    printf("  RAM: %016llx - %016llx: %lldkB\n", r.begin(), r.end(), (long long)(size >> 10));
    total += size;
  }
  if (with_total) printf("  Total RAM: %lldMB\n", (long long)(total >> 20));
}
