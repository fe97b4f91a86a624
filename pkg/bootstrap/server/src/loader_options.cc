// The loader's command-line options, and the presetting of free RAM.
#include "loader_options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "boot_modules.h"
#include "firmware_regions.h"
#include "region.h"

bool is_white_space(char c) {
  // Compared as unsigned bytes: a signed char from 0x80 up must not match.
  unsigned char b = static_cast<unsigned char>(c);
  return b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r';
}

const char *find_option(const char *text, const char *option) {
  if (!text) return nullptr;
  for (const char *from = text;;) {
    const char *hit = strstr(from, option);
    if (!hit) return nullptr;
    if (hit == text || is_white_space(hit[-1])) return hit;
    from = hit + 1;
  }
}

static unsigned long long read_unsigned(const char *text, const char **end, int base) {
  char *stop = nullptr;
  unsigned long long v = strtoul(text, &stop, base);
  if (end) *end = stop;
  return v;
}

unsigned long long read_number(const char *text, const char **end) {
  return read_unsigned(text, end, 0);
}

unsigned long long read_decimal(const char *text, const char **end) {
  return read_unsigned(text, end, 10);
}

bool read_option_number(const char *option, size_t name_len, unsigned long long *value) {
  const char *separator = option + name_len;
  if (*separator == '\0') return false;
  *value = read_number(separator + 1, nullptr);
  return true;
}

int parse_mem_size(const char *text, unsigned long long *value, const char **end) {
  const char *stop;
  unsigned long long v = read_number(text, &stop);
  if (v == ~0ull) {
    *value = v;
    *end = stop;
    return 1;
  }
  unsigned shift = 0;
  switch (*stop) {
    case 'G': shift = 30; break;
    case 'M': shift = 20; break;
    case 'K':
    case 'k': shift = 10; break;
    default: break;
  }
  if (shift) {
    // A size that does not fit in 64 bits would wrap to a small one.
    if (v > (~0ull >> shift)) {
      *value = ~0ull;
      *end = stop;
      return 1;
    }
    v <<= shift;
    ++stop;
  }
  *value = v;
  *end = stop;
  return 0;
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
    mem_manager->ram->add(Region::start_size(start, size, ".ram", Region::Ram, 0, false));
    accepted = true;
  }
  return accepted;
}

void print_ram_list(bool with_total) {
  unsigned long long total = 0;
  for (Region const &r : *mem_manager->ram) {
    unsigned long long size = r.end() - r.begin() + 1;
    printf("  RAM: %016llx - %016llx: %lldkB\n", r.begin(), r.end(), (long long)(size >> 10));
    total += size;
  }
  if (with_total) printf("  Total RAM: %lldMB\n", (long long)(total >> 20));
}

void verbose_memset(unsigned long begin, unsigned long end, q9_uint8_t value) {
  ASSERT(begin <= end);
  printf("Presetting memory %16lx - %16lx to '0x%x'\n", begin, end, value);
  // Physical address 0 is RAM here; the board's build keeps accesses through
  // a null pointer (-fno-delete-null-pointer-checks). The last byte is
  // written apart so that [0, all ones] needs no size of 2^64.
  unsigned char *p = reinterpret_cast<unsigned char *>(begin);
  memset(p, value, end - begin);
  p[end - begin] = value;
}

namespace {

void preset_part(unsigned long long begin, unsigned long long end, void *value) {
  verbose_memset(begin, end, *static_cast<q9_uint8_t *>(value));
}

// A free range of RAM, less the memory the loader runs on and the modules
// that the root task is told about.
void preset_range(unsigned long long begin, unsigned long long end, q9_uint8_t value,
                  q9util_q9mod_info const *mbi) {
  for_each_unprotected_part(begin, end, mbi, preset_part, &value);
}

}  // namespace

void preset_free_ram(q9_uint8_t value, q9util_q9mod_info const *mbi) {
  for (Region const &ram : *mem_manager->ram) {
    unsigned long long b = ram.begin();
    unsigned long long e = ram.end();
    bool rest = true;  // false once a used region reaches the top of the address space
    for (Region const &used : *mem_manager->regions) {
      if (used.end() < b) continue;
      if (used.begin() > e) break;
      if (b < used.begin()) preset_range(b, used.begin() - 1, value, mbi);
      if (used.end() == ~0ull) {
        rest = false;
        break;
      }
      b = used.end() + 1;
    }
    if (rest && b <= e) preset_range(b, e, value, mbi);
  }
}
