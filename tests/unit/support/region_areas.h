// Regions as the tests compare them: range and sub-type (0 for RAM), for
// the RAM and firmware areas a memory map is read into.
#pragma once

#include <ostream>
#include <vector>

#include "pkg/bootstrap/server/src/region_list.h"

struct Area {
  unsigned long long begin, end;
  unsigned sub_type;  // 0 for RAM
  bool operator==(Area const &o) const {
    return begin == o.begin && end == o.end && sub_type == o.sub_type;
  }
};

inline std::ostream &operator<<(std::ostream &os, Area const &a) {
  return os << std::hex << "[" << a.begin << ", " << a.end << "] sub " << std::dec << a.sub_type;
}

// The list's regions in its order; none for a null list.
inline std::vector<Area> areas_of(Region_list const *list) {
  std::vector<Area> v;
  if (list)
    for (Region const &r : *list) v.push_back({r.begin(), r.end(), unsigned(r.sub_type())});
  return v;
}

inline std::vector<Area> areas_of(Region_list const &list) { return areas_of(&list); }
