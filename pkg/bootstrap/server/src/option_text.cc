// Reading options out of a command line.
// Layer: support [loader_support].
#include "option_text.h"

#include <stdlib.h>
#include <string.h>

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
    // The test for the start of text comes first, because hit[-1] would lie before the string
    // there.
    if (hit == text || is_white_space(hit[-1])) return hit;
    // A hit inside a word is passed over and the search resumes one character later: for "-wait"
    // in "a-wait -wait", offset 1 is rejected and offset 7 returned.
    from = hit + 1;
  }
}

const char *find_text(const char *line, const char *text) { return strstr(line, text); }

const char *text_option_value(const char *line, const char *text) {
  const char *p = find_text(line, text);
  if (!p) return nullptr;
  p += strlen(text);
  // The result points into line and runs on to its end, so the caller must find where the value
  // stops; it may be empty.
  return (*p == ' ' || *p == '=') ? p + 1 : nullptr;
}

size_t word_length(const char *text) {
  size_t n = 0;
  while (text[n] && !is_white_space(text[n])) ++n;
  return n;
}

static unsigned long long read_unsigned(const char *text, const char **end, int base) {
  char *stop = nullptr;
  // Without any digits strtoul returns 0 and sets stop to text, which is how a caller can tell a
  // missing number from a zero.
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

bool read_option_number(const char *option, size_t name_len, unsigned long long *value,
                        const char **end) {
  const char *separator = option + name_len;
  if (*separator == '\0') return false;
  *value = read_number(separator + 1, end);
  return true;
}

int parse_mem_size(const char *text, unsigned long long *value, const char **end) {
  const char *stop;
  unsigned long long v = read_number(text, &stop);
  // This test comes before the suffix is looked at, so *end then points directly behind the
  // digits, at any suffix.
  if (v == ~0ull) {
    *value = v;
    *end = stop;
    return 1;
  }
  unsigned shift = 0;
  // Just one suffix character is taken: "4MB" gives 4 << 20 = 4194304 and leaves *end at "B". Any
  // other character means plain bytes and stays unread.
  switch (*stop) {
    case 'G': shift = 30; break;
    case 'M': shift = 20; break;
    case 'K':
    case 'k': shift = 10; break;
    default: break;
  }
  // For G the shift is 30, so the largest number accepted is 2^34 - 1.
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
