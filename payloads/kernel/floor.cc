// The floor measurement (floor.h).
#include "floor.h"

#include <stddef.h>

#include "console.h"

// The C library's routines, the same the loader links (PICOLIBC_LIBC).
extern "C" void *memmove(void *dest, const void *src, size_t n);
extern "C" void *memset(void *dest, int c, size_t n);

namespace {

// Reads the virtual counter. The isb keeps the read from running ahead of earlier instructions,
// and the memory clobber keeps the compiler from moving memory accesses across it.
uint64_t counter() {
  uint64_t v;
  asm volatile("isb; mrs %0, cntvct_el0" : "=r"(v)::"memory");
  return v;
}

const char *find_floor_word(const char *line) {
  static const char key[] = "floor=";
  for (const char *p = line; *p; ++p) {
    // A match counts at the line's start or behind a space or tab, so "xfloor=" is passed over.
    if (p != line && p[-1] != ' ' && p[-1] != '\t') continue;
    size_t i = 0;
    while (key[i] && p[i] == key[i]) ++i;
    if (!key[i]) return p + i;
  }
  return nullptr;
}

// One hexadecimal number followed by the separator (or the word's end).
bool read_hex(const char *&s, char separator, uint64_t *value) {
  uint64_t v = 0;
  const char *start = s;
  for (;; ++s) {
    unsigned d;
    if (*s >= '0' && *s <= '9') d = unsigned(*s - '0');
    else if (*s >= 'a' && *s <= 'f') d = unsigned(*s - 'a' + 10);
    else if (*s >= 'A' && *s <= 'F') d = unsigned(*s - 'A' + 10);
    else break;
    // Takes in one digit: "1f" gives 1, then 1 << 4 | 15 = 31.
    v = v << 4 | d;
  }
  *value = v;
  if (s == start) return false;
  // Steps s past the separator, so the next call starts at the next number.
  if (separator) return *s++ == separator;
  return *s == 0 || *s == ' ' || *s == '\t';
}

unsigned char *at(uint64_t a) { return reinterpret_cast<unsigned char *>(uintptr_t(a)); }

uint64_t chunk(uint64_t left) { return left < standin::floor_chunk ? left : standin::floor_chunk; }

// Each operation's counter ticks; the chunks are one call each.
uint64_t timed_move(uint64_t scratch, uint64_t bytes) {
  uint64_t t = counter();
  // 0x5000000 bytes (80 MiB) take calls of 32, 32 and 16 MiB; 0 bytes take none. The source lies
  // floor_chunk above the destination, so the two ranges of a call do not overlap.
  for (uint64_t left = bytes; left; left -= chunk(left))
    memmove(at(scratch), at(scratch + standin::floor_chunk), chunk(left));
  return counter() - t;
}

uint64_t timed_fill(uint64_t scratch, uint64_t bytes, int value) {
  uint64_t t = counter();
  for (uint64_t left = bytes; left; left -= chunk(left)) memset(at(scratch), value, chunk(left));
  return counter() - t;
}

}  // namespace

bool measure_floor(const char *kernel_cmdline) {
  const char *s = find_floor_word(kernel_cmdline);
  // Without the word there is nothing to measure, which counts as success.
  if (!s) return true;
  uint64_t scratch, move, zero, fill, value;
  // The calls share s and must run in the word's order, which || guarantees. VALUE has to fit the
  // one byte that memset stores.
  if (!read_hex(s, ':', &scratch) || !read_hex(s, ':', &move) || !read_hex(s, ':', &zero) ||
      !read_hex(s, ':', &fill) || !read_hex(s, 0, &value) || value > 0xff) {
    say("standin: floor: cannot read the floor= word\n");
    return false;
  }
  uint64_t move_ticks = timed_move(scratch, move);
  uint64_t zero_ticks = timed_fill(scratch, zero, 0);
  uint64_t fill_ticks = timed_fill(scratch, fill, int(value));
  say("standin: floor: memmove %lu bytes %lu ticks, memset 0 %lu bytes %lu ticks, memset 0x%lx %lu bytes %lu ticks\n",
      move, move_ticks, zero, zero_ticks, value, fill, fill_ticks);
  return true;
}
