#include "common.h"

#include <limits.h>
#include <unistd.h>

#include "pkg/bootstrap/server/src/md5.h"

namespace q9image {

std::string empty_md5() {
  Md5_state s;
  md5_init(&s);
  uint8_t d[md5_digest_size];
  md5_final(&s, d);
  char text[md5_text_size];
  md5_text(d, text);
  return text;
}

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(const std::string &s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u; };
  auto tail = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) { return at(k) >= lo && at(k) <= hi; };
  unsigned c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return tail(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    bool second = c == 0xe0 ? tail(1, 0xa0) : c == 0xed ? tail(1, 0x80, 0x9f) : tail(1);
    return second && tail(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    bool second = c == 0xf0 ? tail(1, 0x90) : c == 0xf4 ? tail(1, 0x80, 0x8f) : tail(1);
    return second && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

uint32_t utf8_value(const std::string &s, size_t i, size_t length) {
  static const unsigned lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  uint32_t v = static_cast<unsigned char>(s[i]) & lead_bits[length];
  for (size_t k = 1; k < length; ++k) v = v << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return v;
}

std::string program_directory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string p = path;
  return p.substr(0, p.rfind('/'));
}

}  // namespace q9image
