// A bounded, ordered list of regions in storage its owner supplies.
// Layer: regions [loader_regions].
#pragma once

#include "region.h"

// A bounded list of regions in caller-supplied storage [first, max), kept in
// ascending order of begin. Every region's ends are inclusive (region.h). Limits of all ones mean no limit. Pointers into the list
// are valid until the list next changes.
class Region_list {
public:
  Region_list() = default;
  constexpr Region_list(Region *first, Region *max, const char *name)
      : _end(first), _max(max), _first(first), _name(name) {}

  void init(Region *first, Region *max, const char *name,
            unsigned long long max_combined_size = ~0ull,
            unsigned long long address_limit = ~0ull);

  // Refuses [0, 0] with a warning, drops or shortens at the limits (with a
  // message), then add_nolimitcheck.
  void add(Region const &r, bool may_overlap = false);
  // Stores nothing for a one-byte region; panics on overflow (after trying
  // optimize) and, unless may_overlap, on overlap with a full report.
  void add_nolimitcheck(Region const &r, bool may_overlap);
  // Joins r with every stored region of the same name that overlaps or
  // touches it and adds the union (overlap with other names allowed);
  // false, with nothing changed, when the list is full and r joins none.
  bool add_joined(Region r);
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
  bool holds_joined(Region const &r) const;
  bool fits_limits(Region const &r) const;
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
