// Address ranges and the bounded, ordered lists that hold them.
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

// A bounded list of regions in caller-supplied storage [first, max), kept in
// ascending order. Limits of all ones mean no limit. Pointers into the list
// are valid until the list next changes.
class Region_list {
public:
  void init(Region *first, Region *max, const char *name,
            unsigned long long max_combined_size = ~0ull,
            unsigned long long address_limit = ~0ull);

  // Refuses [0, 0] with a warning, drops or shortens at the limits (with a
  // message), then add_nolimitcheck.
  void add(Region const &r, bool may_overlap = false);
  // Stores nothing for a one-byte region; panics on overflow (after trying
  // optimize) and, unless may_overlap, on overlap with a full report.
  void add_nolimitcheck(Region const &r, bool may_overlap);
  // Cuts r out of the one stored region that contains it; false when none does.
  bool sub(Region const &r);
  // The first stored region that overlaps r, or null.
  Region *find(Region const &r);
  // The first stored region that contains r, or null.
  Region *contains(Region const &r);
  void remove(Region *r);
  // Merges neighbours of equal attributes (name pointers equal) that touch,
  // overlap or lie within the same page boundary.
  void optimize();
  // Prints the list in ascending order of begin.
  void dump();
  // The lowest block of size bytes aligned to 2^align_exp inside search that
  // overlaps no stored region, or 0.
  unsigned long long find_free(Region const &search, unsigned long long size,
                               unsigned align_exp);

  Region *begin() const { return _first; }
  Region *end() const { return _end; }
  const char *name() const { return _name; }
  unsigned long long combined_size() const { return _combined_size; }
  unsigned long long max_combined_size() const { return _max_combined_size; }
  unsigned long long address_limit() const { return _address_limit; }
  bool full() const { return _end == _max; }

private:
  bool apply_address_limit(Region &r) const;
  bool apply_size_limit(Region &r) const;

  Region *_end = nullptr;
  Region *_max = nullptr;
  Region *_first = nullptr;
  const char *_name = nullptr;
  unsigned long long _max_combined_size = ~0ull;
  unsigned long long _address_limit = ~0ull;
  unsigned long long _combined_size = 0;
};

// Both lists of the boot, for placement decisions.
class Mem_manager {
public:
  Region_list *ram;
  Region_list *regions;

  // The lowest free block in RAM (never below 8), or 0 when none fits.
  unsigned long long find_free_ram(unsigned long long size,
                                   unsigned long long lowest = 0,
                                   unsigned long long highest = ~0ull,
                                   unsigned align_exp = 12);
};

extern Mem_manager *mem_manager;

// Static storage of the two lists of the boot.
enum { Ram_list_slots = 32, Regions_list_slots = 300 };
extern Region ram_list_storage[Ram_list_slots];
extern Region regions_list_storage[Regions_list_slots];
extern Region_list ram_list;
extern Region_list regions_list;
