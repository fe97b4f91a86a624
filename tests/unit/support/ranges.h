// Small helpers the unit tests share: an inclusive address range to write
// expected region lists and filled ranges with, and assertion reports with
// their line numbers left out.
#pragma once

#include <ctype.h>

#include <ostream>
#include <string>

struct Range {
  unsigned long long begin, end;  // inclusive
  bool operator==(const Range &o) const { return begin == o.begin && end == o.end; }
};

inline std::ostream &operator<<(std::ostream &os, const Range &r) {
  return os << std::hex << "[0x" << r.begin << ", 0x" << r.end << "]";
}

// Replaces the line number behind each "<file>:" by N.
inline std::string without_line_numbers(std::string s, const std::string &file) {
  const std::string key = file + ":";
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
    size_t digits = at + key.size(), end = digits;
    while (end < s.size() && isdigit(static_cast<unsigned char>(s[end]))) ++end;
    if (end > digits) s.replace(digits, end - digits, "N");
  }
  return s;
}
