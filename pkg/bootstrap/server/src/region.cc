// Address ranges: construction, bounds and printing.
// Layer: regions [loader_regions].
#include "region.h"

#include <stdio.h>

#include "support.h"

// --- Region ---------------------------------------------------------------

Region::Region(unsigned long long begin, unsigned long long end, const char *name, Type type,
               short sub_type, bool kip_flag)
    : _begin(begin), _end(end), _name(name), _type(type), _sub_type(uint8_t(sub_type)),
      _kip_flag(kip_flag) {
  ASSERT(_begin <= _end);
}

Region Region::start_size(unsigned long long begin, unsigned long size, const char *name,
                          Type type, short sub_type, bool kip_flag) {
  // Size 0 has to be caught here: with begin 0 the end would wrap to all ones and pass the
  // constructor's check.
  ASSERT(size > 0);
  // A range up to the top of the address space still works: begin + size wraps to 0, and the
  // subtraction gives all ones.
  return Region(begin, begin + size - 1, name, type, sub_type, kip_flag);
}

// Checked against the current end, so to move a range above its old end, set the end first.
void Region::begin(unsigned long long b) {
  _begin = b;
  ASSERT(_begin <= _end);
}

void Region::end(unsigned long long e) {
  _end = e;
  ASSERT(_begin <= _end);
}

const char *Region::type_name(Type t) {
  // Indexed by the numeric value of Type, so the order must follow the enum; padding keeps the
  // dump's columns aligned.
  static const char *const names[] = {"Gap   ", "Kern  ", "Pager0", "Boot  ",
                                      "Root  ", "Arch  ", "Ram   ", "Info  "};
  if (t < sizeof(names) / sizeof(names[0])) return names[t];
  return "??????";
}

void Region::print_range() const {
  // The full 64-bit range prints size 0, as 2^64 wraps.
  printf("  [%9llx, %9llx] {%9llx}", _begin, _end, size());
}

void Region::print() const {
  printf("  ");
  print_range();
  printf(" %s ", type_name(_type));
  if (_name) {
    if (_name[0] == '.')
      printf("%s", _name + 1);
    else
      print_name(_name, "");
  }
  printf("\n");
}

void print_name(const char *name, const char *fallback) {
  if (!name) {
    printf("%s", fallback);
    return;
  }
  // Module names are a path and arguments: show the tail of the path.
  const unsigned max_shown = 56;
  unsigned long len = 0;
  while (name[len] && name[len] != ' ') ++len;
  const char *start = len > max_shown ? name + (len - max_shown) : name;
  // The precision stops output at the word's end, where a space may stand instead of a terminator;
  // a 60-character word prints from its fifth character.
  printf("%.*s", int(name + len - start), start);
}
