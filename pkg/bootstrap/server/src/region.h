// An address range with the attributes the kernel's memory map carries.
// Both ends are inclusive: [begin, end], so a range may end at the very top
// of the address space; size() is end - begin + 1.
// Layer: regions [loader_regions].
#pragma once

#include <stdint.h>

class Region {
public:
  enum Type : uint8_t { Gap = 0, Kern, Pager0, Boot, Root, Arch, Ram, Info };

  Region() = default;
  Region(unsigned long long begin, unsigned long long end, const char *name = nullptr,
         Type type = Gap, short sub_type = 0, bool kip_flag = false);
  static Region start_size(unsigned long long begin, unsigned long size,
                           const char *name = nullptr, Type type = Gap,
                           short sub_type = 0, bool kip_flag = false);

  unsigned long long begin() const { return _begin; }
  unsigned long long end() const { return _end; }
  void begin(unsigned long long b);
  void end(unsigned long long e);
  unsigned long long size() const { return _end - _begin + 1; }

  const char *name() const { return _name; }
  void name(const char *n) { _name = n; }
  Type type() const { return _type; }
  uint8_t sub_type() const { return _sub_type; }
  void sub_type(uint8_t s) { _sub_type = s; }
  bool kip_flag() const { return _kip_flag; }

  bool overlaps(const Region &o) const { return _end >= o._begin && o._end >= _begin; }
  bool contains(const Region &o) const { return _begin <= o._begin && _end >= o._end; }
  bool invalid() const { return _begin == 0 && _end == 0; }

  void print_range() const;
  void print() const;

  static const char *type_name(Type t);

private:
  unsigned long long _begin = 0;
  unsigned long long _end = 0;
  const char *_name = nullptr;
  Type _type = Gap;
  uint8_t _sub_type = 0;
  bool _kip_flag = false;
};

// Prints the last at most 56 characters of the first word of name, or the
// fallback when name is null.
void print_name(const char *name, const char *fallback);
